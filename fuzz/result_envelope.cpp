// The executor result envelope check, against the documented order of checks:
// object, protocol, ok, outputs, diagnostics, metadata; the first that fails
// names the failure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/json.hpp"
#include "semantic_authority/fuseki_backend/executor.hpp"

using vk::Json;
using vk::fuzz::require;
using vk::semantic_authority::AuthorityError;

namespace {

// The detail the check must report for `envelope`, or "" when it must pass.
std::string expected_detail(const Json& envelope) {
  // A value that is not an object fails before any key is looked at; `[]` gets this detail.
  if (!envelope.is_object()) return "executor result must be an object";
  // True only when `key` is present and its value has the type named by the member-function
  // pointer, so a missing "ok" reports the boolean message.
  const auto is = [&envelope](const char* key, bool (Json::*type)() const noexcept) {
    const auto found = envelope.find(key);
    return found != envelope.end() && ((*found).*type)();
  };
  const auto protocol = envelope.find("protocol");
  // The protocol must be exactly this string; a missing or non-string protocol gets the same
  // detail.
  if (protocol == envelope.end() || *protocol != Json("vk.service.result.v1"))
    return "executor result protocol must be vk.service.result.v1";
  if (!is("ok", &Json::is_boolean)) return "executor result ok must be boolean";
  if (!is("outputs", &Json::is_array)) return "executor result outputs must be an array";
  if (!is("diagnostics", &Json::is_array)) return "executor result diagnostics must be an array";
  if (!is("metadata", &Json::is_object)) return "executor result metadata must be an object";
  // Members outside these five are never looked at, so extra keys leave an envelope valid.
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto envelope = vk::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  // Text that is not JSON returns -1, which libFuzzer takes to mean the input is not kept in the
  // corpus.
  if (!envelope) return -1;
  const auto checked = vk::semantic_authority::fuseki_backend::validate_service_result_envelope(*envelope);
  const std::string expected = expected_detail(*envelope);
  if (expected.empty()) {
    require(checked.has_value(), "refused a valid envelope");
    return 0;
  }
  require(!checked.has_value(), "accepted an invalid envelope");
  // A refused envelope must name, word for word, the first check in the model's order that fails.
  require(checked.error().kind == AuthorityError::Kind::BackendFailure, "envelope failure is not a backend failure");
  require(checked.error().detail == expected, "envelope failure names the wrong check");
  return 0;
}
