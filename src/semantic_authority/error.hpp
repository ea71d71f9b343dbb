// AuthorityError: the error type of the semantic authority, its validators and
// its backend. Every kind carries one detail text.
#pragma once

#include <string>
#include <string_view>

namespace vk::semantic_authority {

struct AuthorityError {
  enum class Kind { ToolNotFound, InvalidServiceRequest, BackendFailure };

  Kind kind;
  std::string detail;

  /// ToolNotFound with `detail`.
  [[nodiscard]] static AuthorityError tool_not_found(std::string detail) {
    return {Kind::ToolNotFound, std::move(detail)};
  }
  /// InvalidServiceRequest with `detail`.
  [[nodiscard]] static AuthorityError invalid_service_request(std::string detail) {
    return {Kind::InvalidServiceRequest, std::move(detail)};
  }
  /// BackendFailure with `detail`.
  [[nodiscard]] static AuthorityError backend_failure(std::string detail) {
    return {Kind::BackendFailure, std::move(detail)};
  }

  /// The display form: "tool not found: {detail}", "invalid service request:
  /// {detail}" or "backend error: {detail}".
  [[nodiscard]] std::string to_string() const;

  /// "TOOL_NOT_FOUND", "INVALID_SERVICE_REQUEST" or "AUTHORITY_BACKEND_ERROR".
  [[nodiscard]] std::string_view code() const noexcept;

  friend bool operator==(const AuthorityError&, const AuthorityError&) = default;
};

}  // namespace vk::semantic_authority
