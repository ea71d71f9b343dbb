/*
 * Writes one JSON line per request to a descriptor when VELLUMARK_LOG is "requests". begin records
 * both clocks, the id, the method and, for tools/call, the tool name, and it installs this log's
 * trace as the current one. finish removes the trace, adds the time, outcome, duration and
 * operation, and for tool methods the store and executor times, then writes the line. Each request
 * needs begin before finish. outcome_of reads the code both as error.code and as error.data.code,
 * the latter being where the standard profile's errors put their text code.
 */
#include "transport_stdio/request_log.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/io.hpp"

namespace vk {
namespace {

// Returns null for a non-object as well as for a missing key, so callers can chain lookups on any
// JSON without checks.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const Json::object_t&>();
  const auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

const std::string* string_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Milliseconds, to the microsecond.
double milliseconds(std::chrono::steady_clock::duration duration) {
  // Rounds to whole microseconds first. For example, 1234567 ns is 1234.567 µs, which rounds to
  // 1235 µs and gives 1.235.
  return std::round(std::chrono::duration<double, std::micro>(duration).count()) / 1000.0;
}

}  // namespace

// The precedence is a string error.code, then a string error.data.code, then error.code written as
// JSON, so -32601 gives "-32601". A result whose isError is true gives "tool-error".
std::string outcome_of(const Json* response) {
  if (response == nullptr) return "no-response";
  if (const Json* error = member(*response, "error")) {
    if (const std::string* code = string_member(*error, "code")) return *code;
    if (const Json* data = member(*error, "data")) {
      if (const std::string* code = string_member(*data, "code")) return *code;
    }
    if (const Json* code = member(*error, "code")) {
      std::string text;
      write_json(*code, text);
      return text;
    }
    return "error";
  }
  if (const Json* result = member(*response, "result")) {
    // Only a boolean true counts; a missing or false isError is "ok".
    if (const Json* is_error = member(*result, "isError"); is_error != nullptr && *is_error == true) {
      return "tool-error";
    }
  }
  return "ok";
}

std::string rfc3339_utc_millis(std::chrono::system_clock::time_point time) {
  // Flooring drops sub-millisecond digits rather than rounding, so 01.9996 seconds prints as
  // 01.999.
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(time);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(millis));
  const auto fraction = (millis.time_since_epoch() % std::chrono::seconds(1)).count();
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[40];
  const int length =
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                    parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(fraction));
  // snprintf returns a negative value on failure, which yields an empty string rather than a bad
  // length.
  return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::expected<std::optional<RequestLog>, ServerError> RequestLog::from_environment(int fd) {
  const char* value = std::getenv(std::string(kRequestLogVariable).c_str());
  // Unset or empty means no log, which is not an error; any other text than "requests" is refused.
  if (value == nullptr || *value == '\0') return std::optional<RequestLog>();
  if (std::string_view(value) != "requests") {
    return std::unexpected(
        ServerError(ServerErrorCode::StdioGatewayIneligible, "VELLUMARK_LOG must be \"requests\" or unset"));
  }
  return std::optional<RequestLog>(std::in_place, fd);
}

RequestLog::~RequestLog() {
  // Clears the pointer only if it still points at this trace, so another trace installed since
  // then is left in place.
  if (semantic_authority::current_request_trace() == &trace_) semantic_authority::set_current_request_trace(nullptr);
}

void RequestLog::begin(const Json& request) {
  received_ = std::chrono::system_clock::now();
  started_ = std::chrono::steady_clock::now();
  // Resets the trace per request, so store and executor times do not accumulate across requests.
  trace_ = {};
  semantic_authority::set_current_request_trace(&trace_);

  entry_ = Json::object();
  const Json* id = member(request, "id");
  // A request without an id is logged with a null id.
  entry_["id"] = id != nullptr ? *id : Json();
  const std::string* method = string_member(request, "method");
  entry_["method"] = method != nullptr ? Json(*method) : Json();

  // The tool layer's method, looking through a verified request.
  const std::string* tool_method = method;
  const Json* params = member(request, "params");
  // Looks through one level of "runtime/verified-request", taking the inner method and params for
  // tool detection.
  if (method != nullptr && *method == "runtime/verified-request" && params != nullptr) {
    tool_method = string_member(*params, "method");
    params = member(*params, "params");
  }
  tool_method_ = tool_method != nullptr && (*tool_method == "tools/list" || *tool_method == "tools/call");
  if (tool_method_ && *tool_method == "tools/call") {
    const std::string* name = params != nullptr ? string_member(*params, "name") : nullptr;
    // A tools/call without a string name is logged with an empty tool name.
    entry_["tool"] = name != nullptr ? *name : std::string();
  }
}

void RequestLog::finish(const Json* response) {
  // The duration is taken first, so the time spent building and writing the line is not counted.
  const auto duration = std::chrono::steady_clock::now() - started_;
  semantic_authority::set_current_request_trace(nullptr);

  entry_["time"] = rfc3339_utc_millis(received_);
  entry_["outcome"] = outcome_of(response);
  entry_["duration_ms"] = milliseconds(duration);
  if (!trace_.operation_iri.empty()) entry_["operation"] = trace_.operation_iri;
  if (tool_method_) {
    entry_["store_ms"] = milliseconds(trace_.store);
    entry_["executor_ms"] = milliseconds(trace_.executor);
  }
  std::string line;
  write_json(entry_, line);
  line.push_back('\n');
  (void)write_all(fd_, line);
}

}  // namespace vk
