/*
 * Validates the five runtime identity values and serializes them into a JSON object.
 * RuntimeIdentity::create checks its arguments in a fixed order: the runtime id, the environment
 * kind against that id, the release version against production or development, then the runtime
 * version and the semantic revision. It returns the first rule broken as an
 * INVALID_RUNTIME_IDENTITY error. non_empty is the shared blank check, and to_json writes the
 * stored fields under five fixed keys.
 */
#include "identity/identity.hpp"

#include "common/text.hpp"
#include "common/try.hpp"

namespace vk {
namespace {

// Every rule failure in create and non_empty is built here, so all of them carry the same
// InvalidRuntimeIdentity code.
ServerError identity_error(std::string message) {
  return ServerError(ServerErrorCode::InvalidRuntimeIdentity, std::move(message));
}

}  // namespace

// The value comes back exactly as passed, with no trimming. For label "release version" a blank
// value yields "release version must not be empty".
std::expected<std::string, ServerError> non_empty(std::string_view label, std::string value) {
  if (is_blank(value)) return std::unexpected(identity_error(std::string(label) + " must not be empty"));
  return value;
}

std::expected<RuntimeIdentity, ServerError> RuntimeIdentity::create(std::string runtime_id,
                                                                    std::string environment_kind,
                                                                    std::string runtime_version,
                                                                    std::optional<std::string> release_version,
                                                                    std::string semantic_revision) {
  // The comparison is exact and case-sensitive, so "Production" fails the check below. The
  // rejected id is embedded only after escape_control_characters.
  const bool production = runtime_id == "production";
  if (!production && runtime_id != "development") {
    return std::unexpected(identity_error("runtime id must be exactly 'development' or 'production', got '" +
                                          escape_control_characters(runtime_id) + "'"));
  }
  RuntimeIdentity identity;
  identity.environment_kind_ = VK_TRY(non_empty("environment kind", std::move(environment_kind)));
  // This compares against runtime_id while it is still intact. runtime_id is moved only at the end
  // of create, so moving it earlier would break this check.
  if (identity.environment_kind_ != runtime_id) {
    return std::unexpected(identity_error("environment kind must match runtime id"));
  }
  // A release version is required and must be non-blank for production. For development any value,
  // even an empty string, counts as defined and is refused.
  if (production) {
    if (!release_version) return std::unexpected(identity_error("production requires a release version"));
    identity.release_version_ = VK_TRY(non_empty("release version", std::move(*release_version)));
  } else if (release_version) {
    return std::unexpected(identity_error("development must not define a release version"));
  }
  identity.runtime_version_ = VK_TRY(non_empty("runtime version", std::move(runtime_version)));
  identity.semantic_revision_ = VK_TRY(non_empty("semantic revision", std::move(semantic_revision)));
  // The move is the last step, after every check that reads runtime_id.
  identity.runtime_id_ = std::move(runtime_id);
  return identity;
}

Json RuntimeIdentity::to_json() const {
  Json out = Json::object();
  out["environment_kind"] = environment_kind_;
  // An absent release is written as null rather than dropped, so the object always has all five
  // keys.
  out["release_version"] = release_version_ ? Json(*release_version_) : Json(nullptr);
  out["runtime_id"] = runtime_id_;
  out["runtime_version"] = runtime_version_;
  out["semantic_revision"] = semantic_revision_;
  return out;
}

}  // namespace vk
