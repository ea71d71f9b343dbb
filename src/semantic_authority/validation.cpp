/*
 * Checks a service call request rule by rule and reports the first broken rule as an
 * InvalidServiceRequest error, built through invalid. validate_service_call_request applies the
 * rules that need no catalogue, calling validate_constraint and validate_arguments in turn.
 * validate_service_interface compares the same arguments with an operation's declared interface
 * through validate_argument_group. Checks run in a fixed order, so a request broken in several
 * places always reports the same first error.
 */
#include "semantic_authority/validation.hpp"

#include <set>
#include <string>

#include "common/text.hpp"
#include "common/try.hpp"

namespace vk::semantic_authority {
namespace {

// The only value kind accepted for constraints and arguments. The comparison is exact, so "JSON"
// is refused.
constexpr std::string_view kJsonKind = "json";

std::unexpected<AuthorityError> invalid(std::string detail) {
  return std::unexpected(AuthorityError::invalid_service_request(std::move(detail)));
}

// "{role}{middle}{tail}", e.g. "input" + " key must be non-empty".
std::string role_message(ArgumentRole role, std::string_view middle, std::string_view tail = {}) {
  std::string out(role_text(role));
  out += middle;
  out += tail;
  return out;
}

}  // namespace

// A colon anywhere is enough: "x:y" passes, "urn" fails, and blank text fails before the colon
// search.
bool is_iri_like(std::string_view text) noexcept { return !is_blank(text) && text.find(':') != std::string_view::npos; }

std::expected<void, AuthorityError> validate_service_call_request(const ServiceCallRequest& request) {
  if (request.protocol != kServiceCallProtocol) return invalid("protocol must be vk.service.call.v1");
  // A non-blank capability that lacks a colon gets this same message.
  if (!is_iri_like(request.selection.capability)) return invalid("capability must be non-empty");
  // Constraints are checked before inputs, and inputs before parameters.
  for (const ServiceConstraint& constraint : request.selection.constraints) VK_TRY(validate_constraint(constraint));
  VK_TRY(validate_arguments(ArgumentRole::Input, request.inputs));
  return validate_arguments(ArgumentRole::Parameter, request.parameters);
}

std::expected<void, AuthorityError> validate_service_interface(const ServiceCallRequest& request,
                                                               const ServiceInterface& interface) {
  VK_TRY(validate_argument_group(ArgumentRole::Input, request.inputs, interface.inputs));
  return validate_argument_group(ArgumentRole::Parameter, request.parameters, interface.parameters);
}

std::expected<void, AuthorityError> validate_constraint(const ServiceConstraint& constraint) {
  if (!is_iri_like(constraint.predicate)) return invalid("constraint predicate must be non-empty");
  if (is_blank(constraint.value.kind)) return invalid("constraint value kind must be non-empty");
  if (constraint.value.kind != kJsonKind) return invalid("unsupported constraint value kind: " + constraint.value.kind);
  return {};
}

std::expected<void, AuthorityError> validate_arguments(ArgumentRole role,
                                                       const std::vector<ServiceArgument>& arguments) {
  // The set holds views of the argument keys; they stay valid because `arguments` outlives the
  // loop.
  std::set<std::string_view> keys;
  for (const ServiceArgument& argument : arguments) {
    if (is_blank(argument.key)) return invalid(role_message(role, " key must be non-empty"));
    // insert's second member is false for a key already seen; two inputs keyed "x" give "duplicate
    // input key: x". This runs before the kind checks, so a repeated key is reported even when its
    // kind is also wrong.
    if (!keys.insert(argument.key).second) return invalid("duplicate " + role_message(role, " key: ", argument.key));
    if (is_blank(argument.value.kind)) return invalid(role_message(role, " value kind must be non-empty"));
    if (argument.value.kind != kJsonKind) {
      return invalid("unsupported " + role_message(role, " value kind: ", argument.value.kind));
    }
  }
  return {};
}

std::expected<void, AuthorityError> validate_argument_group(ArgumentRole role,
                                                            const std::vector<ServiceArgument>& arguments,
                                                            const std::vector<ServiceInterfaceArgument>& declared) {
  // The sent keys are gathered first so each required declaration becomes a set lookup. A missing
  // required parameter "limit" gives "missing required parameter: limit", reported before any
  // unknown argument.
  std::set<std::string_view> sent;
  for (const ServiceArgument& argument : arguments) sent.insert(argument.key);
  for (const ServiceInterfaceArgument& declaration : declared) {
    if (declaration.required && !sent.contains(declaration.key)) {
      return invalid("missing required " + role_message(role, ": ", declaration.key));
    }
  }
  // Each argument needs a declaration with the same key; the linear search takes the first match
  // when a key is declared twice. An input "x" of kind "json" declared with value_kind "text"
  // gives "input x must use value kind text".
  for (const ServiceArgument& argument : arguments) {
    const ServiceInterfaceArgument* declaration = nullptr;
    for (const ServiceInterfaceArgument& candidate : declared) {
      if (candidate.key == argument.key) {
        declaration = &candidate;
        break;
      }
    }
    if (declaration == nullptr) return invalid("unknown " + role_message(role, ": ", argument.key));
    if (argument.value.kind != declaration->value_kind) {
      return invalid(role_message(role, " ", argument.key) + " must use value kind " + declaration->value_kind);
    }
  }
  return {};
}

}  // namespace vk::semantic_authority
