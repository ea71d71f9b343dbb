// Checks that a service call request is well formed, and that it fits the
// argument contract of the operation it resolved to. Every check is pure and
// stops at the first broken rule; failures are InvalidServiceRequest errors.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "semantic_authority/error.hpp"
#include "semantic_authority/model.hpp"

namespace vk::semantic_authority {

/// True when `text` is not blank and holds at least one colon anywhere.
[[nodiscard]] bool is_iri_like(std::string_view text) noexcept;

/// Protocol, capability, each constraint, then inputs and parameters.
[[nodiscard]] std::expected<void, AuthorityError> validate_service_call_request(const ServiceCallRequest& request);

/// The request's inputs and then its parameters against the interface's.
[[nodiscard]] std::expected<void, AuthorityError> validate_service_interface(const ServiceCallRequest& request,
                                                                             const ServiceInterface& interface);

/// IRI-like predicate, non-blank value kind, value kind exactly "json".
[[nodiscard]] std::expected<void, AuthorityError> validate_constraint(const ServiceConstraint& constraint);

/// Per entry: non-blank key, no repeated key, non-blank kind, kind exactly "json".
[[nodiscard]] std::expected<void, AuthorityError> validate_arguments(ArgumentRole role,
                                                                     const std::vector<ServiceArgument>& arguments);

/// Required declarations present (declared order), then every argument
/// declared with the same value kind (request order).
[[nodiscard]] std::expected<void, AuthorityError> validate_argument_group(
    ArgumentRole role, const std::vector<ServiceArgument>& arguments,
    const std::vector<ServiceInterfaceArgument>& declared);

}  // namespace vk::semantic_authority
