// Runs a resolved catalogue operation as a Python function in a child
// interpreter and checks the result envelope it prints.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "semantic_authority/backend.hpp"
#include "semantic_authority/error.hpp"
#include "semantic_authority/model.hpp"

namespace vk::semantic_authority::fuseki_backend {

/// Runs `operation` with the request's arguments and context; a result
/// envelope with "ok" false is a successful call with is_error set.
[[nodiscard]] std::expected<ToolResult, AuthorityError> invoke_resolved_service(
    const ResolvedServiceOperation& operation, const ServiceCallRequest& request);

/// The value of environment variable `name`, or BackendFailure "{name} is
/// required" / "{name} must not be empty".
[[nodiscard]] std::expected<std::string, AuthorityError> required_runtime_environment(std::string_view name);

/// Starts `interpreter -c <executor script> module function` in `source_root`,
/// feeds it `request_text` and returns its parsed standard output.
[[nodiscard]] std::expected<Json, AuthorityError> invoke_python_function(const std::string& interpreter,
                                                                        const std::string& source_root,
                                                                        const std::string& module,
                                                                        const std::string& function,
                                                                        const std::string& request_text);

/// Checks the envelope's protocol, "ok", "outputs", "diagnostics", "metadata".
[[nodiscard]] std::expected<void, AuthorityError> validate_service_result_envelope(const Json& envelope);

}  // namespace vk::semantic_authority::fuseki_backend
