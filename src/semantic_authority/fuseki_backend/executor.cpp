#include "semantic_authority/fuseki_backend/executor.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "common/os_error.hpp"
#include "common/runtime_variables.hpp"
#include "common/text.hpp"
#include "common/try.hpp"
#include "os/child_process.hpp"
#include "semantic_authority/fuseki_backend/vocabulary.hpp"

namespace vk::semantic_authority::fuseki_backend {
namespace {

using os::ChildBounds;
using os::ChildCommand;
using os::ChildFailure;

// Accepted either bare or prefixed with kServiceNamespace.
constexpr std::string_view kPythonFunctionExecutor = "PythonFunctionExecutorV1";
// Sent as "protocol" in every request body.
constexpr std::string_view kExecutorRequestProtocol = "vk.service.executor.v1";
// A result envelope's "protocol" must equal this text exactly.
constexpr std::string_view kResultProtocol = "vk.service.result.v1";

// Passed after "-c": reads the whole request before importing the catalogue
// module, then prints the function's envelope compactly on one line.
constexpr std::string_view kExecutorScript =
    "\n"
    "import json\n"
    "import importlib\n"
    "import sys\n"
    "\n"
    "module_name = sys.argv[1]\n"
    "function_name = sys.argv[2]\n"
    "request = json.load(sys.stdin)\n"
    "module = importlib.import_module(module_name)\n"
    "function = getattr(module, function_name)\n"
    "print(json.dumps(function(request), separators=(\",\", \":\")))\n";

// Every error this file reports is a backend failure carrying a readable detail.
AuthorityError failure(std::string detail) { return AuthorityError::backend_failure(std::move(detail)); }

// The `ironharbour/*/src` directories below the source root, sorted byte-wise
// and joined with ':'; unreadable entries are skipped.
std::string module_search_path(const std::string& source_root) {
  namespace fs = std::filesystem;
  std::vector<std::string> directories;
  std::error_code ec;
  // An error while opening or advancing the iterator simply ends the loop. A missing ironharbour
  // directory therefore yields an empty path, and PYTHONPATH is set to empty.
  for (fs::directory_iterator it(fs::path(source_root) / "ironharbour", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path candidate = it->path() / "src";
    std::error_code type_error;
    // The error_code overload returns false instead of throwing, so an entry whose type cannot be
    // read is skipped.
    if (fs::is_directory(candidate, type_error)) directories.push_back(utf8_lossy(candidate.native()));
  }
  // Sorting makes the search order independent of directory iteration order, which is unspecified.
  // For example, "alpha/src" always precedes "beta/src".
  std::ranges::sort(directories);
  std::string joined;
  for (const auto& directory : directories) {
    if (!joined.empty()) joined += ':';
    joined += directory;
  }
  return joined;
}

// The server's environment with PYTHONPATH replaced by `python_path`.
std::vector<std::string> child_environment(const std::string& python_path) {
  constexpr std::string_view kPrefix = "PYTHONPATH=";
  std::vector<std::string> environment;
  // Every existing PYTHONPATH entry, duplicates included, is dropped. All other variables are
  // copied in environ order, so exactly one PYTHONPATH reaches the child.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(kPrefix)) environment.emplace_back(*entry);
  }
  environment.push_back(std::string(kPrefix) + python_path);
  return environment;
}

// Each argument is serialised with to_json, keeping the caller's order.
Json argument_list(const std::vector<ServiceArgument>& arguments) {
  Json list = Json::array();
  for (const auto& argument : arguments) list.push_back(to_json(argument));
  return list;
}

Json executor_request(const ResolvedServiceOperation& operation, const ServiceCallRequest& request) {
  Json body = Json::object();
  body["arguments"] = Json::object();
  body["arguments"]["inputs"] = argument_list(request.inputs);
  body["arguments"]["parameters"] = argument_list(request.parameters);
  body["context"] = request.context;
  body["operation"] = Json::object();
  body["operation"]["capability"] = operation.capability;
  body["operation"]["iri"] = operation.operation_iri;
  body["operation"]["toolName"] = operation.tool_name;
  body["protocol"] = kExecutorRequestProtocol;
  return body;
}

// Turns the child-runner's failure stage into a message. The timeout message quotes timeout_text
// as originally written rather than the parsed seconds.
std::string failure_text(const ChildFailure& failure, const ExecutorBounds& bounds) {
  using Stage = ChildFailure::Stage;
  switch (failure.stage) {
    case Stage::Start: return "failed to start Python function executor: " + os_error_text(failure.error_number);
    case Stage::WriteInput: return "failed to write validation request: " + os_error_text(failure.error_number);
    case Stage::Collect: return "validation executor failed: " + os_error_text(failure.error_number);
    case Stage::TimedOut: return "Python function executor timed out after " + bounds.timeout_text + " s";
    case Stage::Cancelled: return "Python function executor cancelled";
    case Stage::OutputExceeded:
      return "Python function executor output exceeded " + std::to_string(bounds.max_output_bytes.value_or(0)) +
             " bytes";
  }
  // Reached only if the stage holds a value outside the enumerators above.
  return "validation executor failed";
}

}  // namespace

std::expected<ToolResult, AuthorityError> invoke_resolved_service(const ResolvedServiceOperation& operation,
                                                                  const ServiceCallRequest& request,
                                                                  const ExecutorBounds& bounds,
                                                                  const CancelWatch* cancel) {
  const std::string& protocol = operation.execution.protocol;
  // For example, both "PythonFunctionExecutorV1" and kServiceNamespace followed by that name
  // select the Python executor.
  if (protocol != kPythonFunctionExecutor &&
      protocol != std::string(kServiceNamespace) + std::string(kPythonFunctionExecutor)) {
    return std::unexpected(failure("unsupported executor protocol: " + protocol));
  }
  PythonFunctionCall call;
  // Read on each call, so a changed interpreter or source root takes effect without restarting.
  PythonRuntime runtime = VK_TRY(python_runtime_from_environment());
  call.source_root = std::move(runtime.source_root);
  call.interpreter = std::move(runtime.interpreter);
  call.module = operation.execution.module;
  call.function = operation.execution.function;
  call.request_text = to_json_text(executor_request(operation, request));

  Json envelope = VK_TRY(invoke_python_function(call, bounds, cancel));
  // Validation must come first. It guarantees "metadata" is an object for the merge below and "ok"
  // is a boolean, so get<bool> cannot throw.
  VK_TRY(validate_service_result_envelope(envelope));

  Json::object_t metadata;
  metadata["executor_protocol"] = protocol;
  metadata["resolved_operation_iri"] = operation.operation_iri;
  metadata["tool_name"] = operation.tool_name;
  // The three server keys overwrite any same-named keys the function returned; its other metadata
  // keys are kept.
  for (const auto& [key, value] : metadata) envelope["metadata"][key] = value;
  const bool is_error = !envelope["ok"].get<bool>();
  // A function reporting ok=false is still a successful invocation: it comes back as an
  // error-flagged ToolResult, not an AuthorityError.
  return ToolResult{std::move(envelope), is_error, std::move(metadata)};
}

std::expected<std::string, AuthorityError> required_runtime_value(std::string_view name,
                                                                  std::optional<std::string_view> value) {
  // A missing value and one that is not valid UTF-8 both get the "is required" message. A present
  // but blank value gets its own message.
  if (!value || !is_valid_utf8(*value)) return std::unexpected(failure(std::string(name) + " is required"));
  if (is_blank(*value)) return std::unexpected(failure(std::string(name) + " must not be empty"));
  return std::string(*value);
}

std::expected<ExecutorBounds, AuthorityError> executor_bounds_from_texts(
    std::optional<std::string_view> timeout, std::optional<std::string_view> max_output,
    std::optional<std::uint64_t> default_max_output_bytes) {
  ExecutorBounds bounds;
  // With no timeout text the bound stays empty, and the child then runs without a time limit.
  if (auto bound = VK_TRY(seconds_bound_from_text(kExecutorTimeoutVariable, timeout))) {
    bounds.timeout_seconds = bound->seconds;
    bounds.timeout_text = std::move(bound->text);
  }
  // With a default, missing text falls back to that default. Without one, the byte limit may stay
  // unset.
  bounds.max_output_bytes =
      default_max_output_bytes
          ? VK_TRY(count_bound_from_text(kExecutorMaxOutputVariable, max_output, *default_max_output_bytes))
          : VK_TRY(count_bound_from_text(kExecutorMaxOutputVariable, max_output));
  return bounds;
}

// The one read of the environment after start-up: each call takes the
// runtime's interpreter and source root as they are now.
std::expected<PythonRuntime, AuthorityError> python_runtime_from_environment() {
  // getenv is consulted anew on every call, so nothing is cached between invocations.
  const auto current = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return value;
  };
  PythonRuntime runtime;
  runtime.source_root = VK_TRY(required_runtime_value(kRuntimeSourceRootVariable, current(kRuntimeSourceRootVariable)));
  runtime.interpreter = VK_TRY(required_runtime_value(kPythonExecutableVariable, current(kPythonExecutableVariable)));
  return runtime;
}

std::expected<Json, AuthorityError> invoke_python_function(const PythonFunctionCall& call, const ExecutorBounds& bounds,
                                                           const CancelWatch* cancel) {
  // A NUL byte would cut the text short and run something else than named.
  const std::pair<const std::string*, const char*> texts[] = {{&call.interpreter, "interpreter path"},
                                                              {&call.source_root, "working directory"},
                                                              {&call.module, "module name"},
                                                              {&call.function, "function name"}};
  for (const auto& [text, what] : texts) {
    if (text->find('\0') != std::string::npos) {
      return std::unexpected(failure(std::string("failed to start Python function executor: ") + what +
                                     " contains U+0000, which cannot be passed to a program"));
    }
  }

  ChildBounds child_bounds;
  // Only the seconds are carried over; the child-runner gets a duration from bound_duration.
  if (bounds.timeout_seconds) child_bounds.run_time = bound_duration(SecondsBound{*bounds.timeout_seconds, {}});
  child_bounds.output_bytes = bounds.max_output_bytes;
  child_bounds.cancel = cancel;

  const ChildCommand command{
      .program = call.interpreter,
      .arguments = {"-c", std::string(kExecutorScript), call.module, call.function},
      .working_directory = call.source_root,
      .environment = child_environment(module_search_path(call.source_root)),
      .input = call.request_text,
  };
  auto run = os::run_child(command, child_bounds);
  if (!run) return std::unexpected(failure(failure_text(run.error(), bounds)));

  const int status = run->wait_status;
  // Any non-zero exit or death by signal fails the call. Standard output is then ignored, and the
  // trimmed standard error is put in the message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(failure("Python function executor exited with " + os::describe_wait_status(status) + ": " +
                                   std::string(trim_white_space(utf8_lossy(run->error_output)))));
  }
  // The whole standard output is parsed as one JSON value. The script prints one compact line for
  // it.
  auto parsed = parse_json(run->output);
  if (!parsed) {
    return std::unexpected(failure("Python function executor returned invalid JSON: " + parsed.error().to_string()));
  }
  return std::move(*parsed);
}

std::expected<void, AuthorityError> validate_service_result_envelope(const Json& envelope) {
  if (!envelope.is_object()) return std::unexpected(failure("executor result must be an object"));
  const auto member = [&envelope](const char* key) -> const Json* {
    const auto found = envelope.find(key);
    return found == envelope.end() ? nullptr : &*found;
  };
  const Json* protocol = member("protocol");
  if (protocol == nullptr || !protocol->is_string() || protocol->get_ref<const std::string&>() != kResultProtocol) {
    return std::unexpected(failure("executor result protocol must be " + std::string(kResultProtocol)));
  }
  // `is_kind` is a pointer to one of Json's type predicates, so each field is checked for presence
  // and kind in one step.
  const auto check = [&member](const char* key, bool (Json::*is_kind)() const noexcept,
                               const char* detail) -> std::expected<void, AuthorityError> {
    const Json* value = member(key);
    if (value == nullptr || !(value->*is_kind)()) return std::unexpected(failure(detail));
    return {};
  };
  VK_TRY(check("ok", &Json::is_boolean, "executor result ok must be boolean"));
  VK_TRY(check("outputs", &Json::is_array, "executor result outputs must be an array"));
  VK_TRY(check("diagnostics", &Json::is_array, "executor result diagnostics must be an array"));
  VK_TRY(check("metadata", &Json::is_object, "executor result metadata must be an object"));
  return {};
}

}  // namespace vk::semantic_authority::fuseki_backend
