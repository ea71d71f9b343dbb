/*
 * Renders an AuthorityError for people and for machines: to_string puts a kind-specific prefix
 * before the detail, and code gives one fixed tag per kind.
 */
#include "semantic_authority/error.hpp"

namespace vk::semantic_authority {

std::string AuthorityError::to_string() const {
  switch (kind) {
    case Kind::ToolNotFound: return "tool not found: " + detail;
    case Kind::InvalidServiceRequest: return "invalid service request: " + detail;
    case Kind::BackendFailure: return "backend error: " + detail;
  }
  // Reached only by a kind value outside the enumeration, which keeps its bare detail.
  return detail;
}

std::string_view AuthorityError::code() const noexcept {
  switch (kind) {
    case Kind::ToolNotFound: return "TOOL_NOT_FOUND";
    case Kind::InvalidServiceRequest: return "INVALID_SERVICE_REQUEST";
    case Kind::BackendFailure: return "AUTHORITY_BACKEND_ERROR";
  }
  return "AUTHORITY_BACKEND_ERROR";
}

}  // namespace vk::semantic_authority
