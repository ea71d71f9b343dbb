/*
 * Maps a tool call's JSON argument object onto a service call request for a resolved operation.
 * Each key declared as an input goes to request.inputs, each declared as a parameter to
 * request.parameters, and its value is wrapped with the type "json". A key declared as both, or an
 * argument key declared as neither, fails the whole request. Both lists are then sorted by key, so
 * the request's order does not follow the order of the argument object.
 */
#include "semantic_authority/authority.hpp"

#include <algorithm>
#include <set>

namespace vk::semantic_authority {
namespace {

std::set<std::string> keys_of(const std::vector<ServiceInterfaceArgument>& declared) {
  std::set<std::string> keys;
  for (const ServiceInterfaceArgument& argument : declared) keys.insert(argument.key);
  return keys;
}

void sort_by_key(std::vector<ServiceArgument>& arguments) {
  std::ranges::stable_sort(arguments, {}, &ServiceArgument::key);
}

}  // namespace

std::expected<ServiceCallRequest, AuthorityError> service_request_from_tool_arguments(
    const ResolvedServiceOperation& operation, Json::object_t arguments) {
  const std::set<std::string> input_keys = keys_of(operation.interface.inputs);
  const std::set<std::string> parameter_keys = keys_of(operation.interface.parameters);
  // Checked over the declarations, so an operation declaring a key both ways is refused even when
  // the call does not pass that key.
  for (const std::string& key : input_keys) {
    if (parameter_keys.contains(key)) {
      return std::unexpected(AuthorityError::invalid_service_request("ambiguous tool argument key: " + key +
                                                                     " is declared as both input and parameter"));
    }
  }

  ServiceCallRequest request;
  request.protocol = kServiceCallProtocol;
  request.selection.capability = operation.capability;
  // `arguments` is taken by value, so each value is moved out rather than copied; an empty object
  // yields a request with empty lists.
  for (auto& [key, value] : arguments) {
    std::vector<ServiceArgument>* target = nullptr;
    if (input_keys.contains(key)) {
      target = &request.inputs;
    } else if (parameter_keys.contains(key)) {
      target = &request.parameters;
    } else {
      return std::unexpected(AuthorityError::invalid_service_request("unknown tool argument: " + key));
    }
    target->push_back(ServiceArgument{key, ServiceValue{"json", std::move(value)}});
  }
  // A stable sort keeps arguments with equal keys in the order they were taken from the object.
  sort_by_key(request.inputs);
  sort_by_key(request.parameters);
  return request;
}

}  // namespace vk::semantic_authority
