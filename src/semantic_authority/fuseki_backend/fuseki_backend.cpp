#include "semantic_authority/fuseki_backend/fuseki_backend.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <utility>

#include "common/try.hpp"
#include "semantic_authority/fuseki_backend/executor.hpp"

namespace vk::semantic_authority::fuseki_backend {
namespace {

// ---------------------------------------------------------------------------
// Folding result rows

// Parses a schema text; a text that is not one JSON document becomes {}.
Json schema_from_text(std::string_view text) {
  auto parsed = parse_json(text);
  return parsed ? std::move(*parsed) : Json::object();
}

OperationCandidate new_candidate(std::string operation, const ResultRow& row) {
  OperationCandidate candidate;
  candidate.operation = std::move(operation);
  candidate.tool_name = std::string(binding(row, "toolName").value_or(""));
  if (auto title = binding(row, "title")) candidate.title = std::string(*title);
  candidate.description = std::string(binding(row, "description").value_or(""));
  if (auto schema = binding(row, "inputSchema")) candidate.input_schema = schema_from_text(*schema);
  if (auto schema = binding(row, "outputSchema")) candidate.output_schema = schema_from_text(*schema);
  return candidate;
}

void add_capability(OperationCandidate& candidate, const ResultRow& row) {
  auto capability = binding(row, "capability");
  if (!capability) return;
  if (std::ranges::find(candidate.capabilities, *capability) != candidate.capabilities.end()) return;
  candidate.capabilities.emplace_back(*capability);
}

void add_constraint(OperationCandidate& candidate, const ResultRow& row) {
  auto predicate = binding(row, "predicate");
  if (!predicate) return;
  const auto object_value = binding(row, "objectValue");
  const auto literal_value = binding(row, "literalValue");
  // Literal values held here are always JSON strings, so comparing their texts
  // compares them as JSON values.
  const bool seen = std::ranges::any_of(candidate.constraints, [&](const ResolvedConstraint& known) {
    return known.predicate == *predicate && known.object_value == object_value &&
           known.literal_value.has_value() == literal_value.has_value() &&
           (!literal_value || known.literal_value->get_ref<const std::string&>() == *literal_value);
  });
  if (seen) return;
  ResolvedConstraint constraint{std::string(*predicate), std::nullopt, std::nullopt};
  if (object_value) constraint.object_value = std::string(*object_value);
  if (literal_value) constraint.literal_value = Json(std::string(*literal_value));
  candidate.constraints.push_back(std::move(constraint));
}

void add_argument(OperationCandidate& candidate, const ResultRow& row) {
  auto role_name = binding(row, "argumentRole");
  auto key = binding(row, "argumentKey");
  auto value_kind = binding(row, "valueKind");
  if (!role_name || !key || !value_kind) return;

  ArgumentRole role;
  std::vector<ServiceInterfaceArgument>* list;
  if (*role_name == "input") {
    role = ArgumentRole::Input;
    list = &candidate.interface.inputs;
  } else if (*role_name == "parameter") {
    role = ArgumentRole::Parameter;
    list = &candidate.interface.parameters;
  } else if (*role_name == "output") {
    role = ArgumentRole::Output;
    list = &candidate.interface.outputs;
  } else {
    return;
  }
  if (std::ranges::find(*list, *key, &ServiceInterfaceArgument::key) != list->end()) return;

  const auto flag = binding(row, "requiredFlag");
  const bool required = flag && (*flag == "true" || *flag == "1");
  list->push_back(ServiceInterfaceArgument{std::string(*key), std::string(*value_kind), required, role});
}

void set_execution(OperationCandidate& candidate, const ResultRow& row) {
  auto protocol = binding(row, "executorProtocol");
  auto module = binding(row, "executorModule");
  auto function = binding(row, "executorFunction");
  if (!protocol || !module || !function) return;
  candidate.execution = ExecutionAffordance{std::string(*protocol), std::string(*module), std::string(*function)};
}

// ---------------------------------------------------------------------------
// Matching

// Whether one catalogue constraint satisfies one request constraint.
bool satisfies(const ResolvedConstraint& candidate, const ServiceConstraint& request) {
  if (candidate.predicate != request.predicate) return false;
  const Json& data = request.value.data;
  if (candidate.object_value) {
    const std::string_view text = data.is_string() ? std::string_view(data.get_ref<const std::string&>()) : "";
    return text == *candidate.object_value;
  }
  if (candidate.literal_value) {
    const std::string& literal = candidate.literal_value->get_ref<const std::string&>();
    if (data.is_string()) return data.get_ref<const std::string&>() == literal;
    const std::string written = to_json_text(data);
    std::string_view text = written;
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text == literal;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The HTTP exchange

constexpr std::string_view kQueryFailed = "Fuseki query failed: ";
constexpr std::string_view kNotSparqlJson = "Fuseki result was not SPARQL JSON: ";

struct CurlEasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) noexcept {
  try {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;  // makes the transfer fail with a write error
  }
}

// The client's connection sockets are close-on-exec, like every descriptor
// of the server, so no executor child can inherit one.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) noexcept {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

std::string curl_error_text(CURLcode code, const char* buffer) {
  return buffer[0] != '\0' ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

AuthorityError query_failed(std::string_view error) {
  return AuthorityError::backend_failure(std::string(kQueryFailed) + std::string(error));
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::string_view> binding(const ResultRow& row, std::string_view variable) {
  const auto entry = row.find(variable);
  if (entry == row.end() || !entry->second.is_object()) return std::nullopt;
  const auto value = entry->second.find("value");
  if (value == entry->second.end() || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

std::expected<std::vector<OperationCandidate>, AuthorityError> fold_sparql_results(const Json& document) {
  const Json* bindings = nullptr;
  if (document.is_object()) {
    const auto results = document.find("results");
    if (results != document.end() && results->is_object()) {
      const auto found = results->find("bindings");
      if (found != results->end() && found->is_array()) bindings = &*found;
    }
  }
  if (bindings == nullptr)
    return std::unexpected(AuthorityError::backend_failure("Fuseki result is missing results.bindings"));

  std::map<std::string, OperationCandidate, std::less<>> candidates;
  OperationCandidate* current = nullptr;  // rows arrive grouped by operation
  for (const Json& element : *bindings) {
    if (!element.is_object()) continue;
    const ResultRow& row = element.get_ref<const Json::object_t&>();
    const auto operation = binding(row, "operation");
    if (!operation) return std::unexpected(AuthorityError::backend_failure("Fuseki row is missing binding operation"));
    if (current == nullptr || current->operation != *operation) {
      auto entry = candidates.find(*operation);
      if (entry == candidates.end()) {
        std::string key(*operation);
        entry = candidates.emplace(key, new_candidate(key, row)).first;
      }
      current = &entry->second;
    }
    add_capability(*current, row);
    add_constraint(*current, row);
    add_argument(*current, row);
    set_execution(*current, row);
  }

  std::vector<OperationCandidate> ordered;
  ordered.reserve(candidates.size());
  for (auto& [iri, candidate] : candidates) ordered.push_back(std::move(candidate));
  return ordered;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '*') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::expected<Json, AuthorityError> query_catalogue(const std::string& endpoint) {
  if (!curl_ready()) return std::unexpected(query_failed("the HTTP client could not be initialised"));
  const std::unique_ptr<CURL, CurlEasyDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(query_failed("the HTTP client could not be initialised"));
  const std::unique_ptr<curl_slist, CurlListDeleter> headers(
      curl_slist_append(nullptr, "Accept: application/sparql-results+json"));
  if (!headers) return std::unexpected(query_failed("out of memory"));

  const std::string form = "query=" + form_urlencode(kCatalogueQuery);
  std::string body;
  char error_buffer[CURL_ERROR_SIZE] = {};

  CURL* curl = handle.get();
  // POSTFIELDS makes the request a POST with Content-Type
  // application/x-www-form-urlencoded; Accept is our only header of our own.
  CURLcode code = CURLE_OK;
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_URL, endpoint.c_str());
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (code == CURLE_OK)
    code = curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body);
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (code != CURLE_OK) return std::unexpected(query_failed(curl_error_text(code, error_buffer)));

  code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) return std::unexpected(query_failed("HTTP status " + std::to_string(status)));
  if (code != CURLE_OK) {
    // Once a status line has arrived, a failure is in reading the body.
    const std::string error = curl_error_text(code, error_buffer);
    if (status == 0) return std::unexpected(query_failed(error));
    return std::unexpected(AuthorityError::backend_failure(std::string(kNotSparqlJson) + error));
  }

  auto document = parse_json(body);
  if (!document) {
    return std::unexpected(AuthorityError::backend_failure(std::string(kNotSparqlJson) +
                                                           "Failed to read JSON: " + document.error().to_string()));
  }
  return std::move(*document);
}

// ---------------------------------------------------------------------------
// OperationCandidate

ToolDescriptor OperationCandidate::tool_descriptor() && {
  Json schema = std::move(input_schema);
  if (schema.is_object() && schema.empty()) {
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto* list : {&interface.inputs, &interface.parameters}) {
      for (const ServiceInterfaceArgument& argument : *list) {
        properties[argument.key] = Json::object();
        if (argument.required) required.push_back(argument.key);
      }
    }
    schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = std::move(required);
    schema["additionalProperties"] = false;
  }
  return ToolDescriptor{std::move(tool_name), std::move(description), std::move(schema), std::move(title),
                        std::move(output_schema)};
}

bool OperationCandidate::matches_request(const ServiceCallRequest& request) const {
  const std::string& capability = request.selection.capability;
  if (std::ranges::find(capabilities, capability) == capabilities.end()) return false;
  const auto& wanted = request.selection.constraints;
  if (wanted.empty()) return true;
  if (constraints.empty()) return false;
  return std::ranges::all_of(wanted, [this](const ServiceConstraint& request_constraint) {
    if (request_constraint.value.kind != "json") return false;
    return std::ranges::any_of(
        constraints, [&](const ResolvedConstraint& offered) { return satisfies(offered, request_constraint); });
  });
}

std::expected<ResolvedServiceOperation, AuthorityError> OperationCandidate::to_resolved_operation(
    std::string capability) const {
  if (!execution) {
    return std::unexpected(
        AuthorityError::backend_failure("service operation " + operation + " has no execution affordance"));
  }
  return ResolvedServiceOperation{operation, tool_name, std::move(capability), interface, *execution};
}

// ---------------------------------------------------------------------------
// Listing and resolution over candidates

std::vector<ServiceOperationRecord> list_candidates(std::vector<OperationCandidate> candidates) {
  std::vector<ServiceOperationRecord> records;
  records.reserve(candidates.size());
  for (OperationCandidate& candidate : candidates) {
    std::string iri = std::move(candidate.operation);
    records.push_back(ServiceOperationRecord{std::move(iri), std::move(candidate).tool_descriptor()});
  }
  return records;
}

std::expected<ResolvedServiceOperation, AuthorityError> resolve_request_among(
    const std::vector<OperationCandidate>& candidates, const ServiceCallRequest& request) {
  const OperationCandidate* match = nullptr;
  std::size_t count = 0;
  for (const OperationCandidate& candidate : candidates) {
    if (!candidate.matches_request(request)) continue;
    if (count++ == 0) match = &candidate;
  }
  if (count == 0) {
    return std::unexpected(
        AuthorityError::tool_not_found("no service operation matches capability " + request.selection.capability));
  }
  if (count > 1) {
    return std::unexpected(AuthorityError::backend_failure("service request resolved ambiguously to " +
                                                           std::to_string(count) + " operations"));
  }
  return match->to_resolved_operation(request.selection.capability);
}

std::expected<ResolvedServiceOperation, AuthorityError> resolve_tool_among(
    const std::vector<OperationCandidate>& candidates, std::string_view tool_name) {
  const OperationCandidate* match = nullptr;
  std::size_t count = 0;
  for (const OperationCandidate& candidate : candidates) {
    if (candidate.tool_name != tool_name) continue;
    if (count++ == 0) match = &candidate;
  }
  const std::string name(tool_name);
  if (count == 0) return std::unexpected(AuthorityError::tool_not_found(name));
  if (count > 1) {
    return std::unexpected(AuthorityError::backend_failure("service tool name " + name + " resolved ambiguously to " +
                                                           std::to_string(count) + " operations"));
  }
  if (match->capabilities.empty()) {
    return std::unexpected(AuthorityError::backend_failure("service tool " + name + " has no capability"));
  }
  if (match->capabilities.size() > 1) {
    return std::unexpected(AuthorityError::backend_failure("service tool " + name +
                                                           " has multiple capabilities and cannot be called as a "
                                                           "dynamic MCP tool without an explicit primary capability"));
  }
  return match->to_resolved_operation(match->capabilities.front());
}

// ---------------------------------------------------------------------------
// FusekiBackend

std::expected<FusekiBackend, AuthorityError> FusekiBackend::from_environment() {
  return FusekiBackend(VK_TRY(required_runtime_environment(kQueryEndpointVariable)));
}

std::expected<std::vector<OperationCandidate>, AuthorityError> FusekiBackend::operations() const {
  const Json document = VK_TRY(query_catalogue(query_endpoint_));
  return fold_sparql_results(document);
}

std::expected<std::vector<ServiceOperationRecord>, AuthorityError> FusekiBackend::list_service_operations() const {
  return list_candidates(VK_TRY(operations()));
}

std::expected<ResolvedServiceOperation, AuthorityError> FusekiBackend::resolve_service(
    const ServiceCallRequest& request) const {
  return resolve_request_among(VK_TRY(operations()), request);
}

std::expected<ResolvedServiceOperation, AuthorityError> FusekiBackend::resolve_service_tool(
    std::string_view tool_name) const {
  return resolve_tool_among(VK_TRY(operations()), tool_name);
}

std::expected<ToolResult, AuthorityError> FusekiBackend::invoke_resolved_service(
    const ResolvedServiceOperation& operation, const ServiceCallRequest& request) const {
  return fuseki_backend::invoke_resolved_service(operation, request);
}

}  // namespace vk::semantic_authority::fuseki_backend

namespace vk::semantic_authority {

std::expected<BackendSemanticAuthority<fuseki_backend::FusekiBackend>, AuthorityError>
semantic_authority_from_environment() {
  return BackendSemanticAuthority<fuseki_backend::FusekiBackend>(
      VK_TRY(fuseki_backend::FusekiBackend::from_environment()));
}

}  // namespace vk::semantic_authority
