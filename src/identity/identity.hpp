// RuntimeIdentity: which runtime this process serves. Built once from the
// validated manifest; its five-key JSON form is what every identity comparison
// compares.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "error/error.hpp"

namespace vk {

/// `value` unchanged when it is not blank, else INVALID_RUNTIME_IDENTITY
/// "{label} must not be empty".
[[nodiscard]] std::expected<std::string, ServerError> non_empty(std::string_view label, std::string value);

class RuntimeIdentity {
 public:
  /// Checks the five values in their fixed order; the first broken rule is the
  /// INVALID_RUNTIME_IDENTITY error returned. Values are kept untrimmed.
  [[nodiscard]] static std::expected<RuntimeIdentity, ServerError> create(std::string runtime_id,
                                                                          std::string environment_kind,
                                                                          std::string runtime_version,
                                                                          std::optional<std::string> release_version,
                                                                          std::string semantic_revision);

  [[nodiscard]] const std::string& runtime_id() const noexcept { return runtime_id_; }
  [[nodiscard]] const std::string& environment_kind() const noexcept { return environment_kind_; }
  [[nodiscard]] const std::string& runtime_version() const noexcept { return runtime_version_; }
  [[nodiscard]] const std::optional<std::string>& release_version() const noexcept { return release_version_; }
  [[nodiscard]] const std::string& semantic_revision() const noexcept { return semantic_revision_; }

  /// The five-key object; "release_version" is null when absent, never omitted.
  [[nodiscard]] Json to_json() const;

  friend bool operator==(const RuntimeIdentity&, const RuntimeIdentity&) = default;

 private:
  RuntimeIdentity() = default;

  std::string runtime_id_;
  std::string environment_kind_;
  std::string runtime_version_;
  std::optional<std::string> release_version_;
  std::string semantic_revision_;
};

}  // namespace vk
