// Runs a resolved catalogue operation as a Python function in a child
// interpreter and checks the result envelope it prints.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel.hpp"
#include "common/json.hpp"
#include "semantic_authority/backend.hpp"
#include "semantic_authority/error.hpp"
#include "semantic_authority/fuseki_backend/bounds.hpp"
#include "semantic_authority/model.hpp"

namespace vk::semantic_authority::fuseki_backend {

struct ExecutorBounds;

/// Runs `operation` with the request's arguments and context within `bounds`,
/// stopping when `cancel` (may be null) says so; a result envelope with "ok"
/// false is a successful call with is_error set. The interpreter and the
/// source root are read afresh for each call (python_runtime_from_environment).
[[nodiscard]] std::expected<ToolResult, AuthorityError> invoke_resolved_service(
    const ResolvedServiceOperation& operation, const ServiceCallRequest& request, const ExecutorBounds& bounds,
    const CancelWatch* cancel = nullptr);

/// `value`, the text of runtime variable `name` (nothing when unset), or
/// BackendFailure "{name} is required" (unset or not UTF-8) / "{name} must not
/// be empty" (blank).
[[nodiscard]] std::expected<std::string, AuthorityError> required_runtime_value(std::string_view name,
                                                                                std::optional<std::string_view> value);

/// One Python function to run in a child interpreter, and what to feed it.
struct PythonFunctionCall {
  std::string interpreter;   ///< the Python interpreter to start
  std::string source_root;   ///< the child's working directory, above the service sources
  std::string module;        ///< the module to import
  std::string function;      ///< the function of `module` to call with the request
  std::string request_text;  ///< the request, written to the child's standard input
};

/// Where a call's Python runs: the interpreter and the source root, read from
/// the runtime's variables at each call (an operator may point them elsewhere
/// between calls); BackendFailure as required_runtime_value.
struct PythonRuntime {
  std::string interpreter;
  std::string source_root;
};
[[nodiscard]] std::expected<PythonRuntime, AuthorityError> python_runtime_from_environment();

/// Operator-chosen bounds on one executor run; an empty member means unbounded.
struct ExecutorBounds {
  std::optional<double> timeout_seconds;  ///< from the child's start to its exit
  std::string timeout_text;  ///< the timeout exactly as the operator wrote it, for the failure message
  /// Raw bytes the child may write to standard output and, separately, to
  /// standard error (the final line feed counts); one byte more fails the run.
  std::optional<std::uint64_t> max_output_bytes;
};

/// Both bounds from their variables' texts, the time bound first (unset =
/// unbounded); a blank, non-numeric, zero or negative value is BackendFailure
/// "{name} must be a positive number" / "{name} must be a positive integer".
/// With `default_max_output_bytes` (the transport's default), an unset output
/// bound is that default and 0 lifts it, as count_bound_from_text with a
/// fallback reads it.
[[nodiscard]] std::expected<ExecutorBounds, AuthorityError> executor_bounds_from_texts(
    std::optional<std::string_view> timeout, std::optional<std::string_view> max_output,
    std::optional<std::uint64_t> default_max_output_bytes = std::nullopt);

/// Starts `interpreter -c <executor script> module function` in `source_root`,
/// feeds it `request_text` and returns its parsed standard output, within
/// `bounds` and until `cancel` (may be null) says the request is cancelled.
[[nodiscard]] std::expected<Json, AuthorityError> invoke_python_function(const PythonFunctionCall& call,
                                                                         const ExecutorBounds& bounds,
                                                                         const CancelWatch* cancel = nullptr);

/// Checks the envelope's protocol, "ok", "outputs", "diagnostics", "metadata".
[[nodiscard]] std::expected<void, AuthorityError> validate_service_result_envelope(const Json& envelope);

}  // namespace vk::semantic_authority::fuseki_backend
