#include "semantic_authority/fuseki_backend/fuseki_backend.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <utility>

#include "common/try.hpp"
#include "semantic_authority/fuseki_backend/bounds.hpp"
#include "semantic_authority/fuseki_backend/curl_api.hpp"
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

// The candidates under assembly from the elements of results.bindings, fed
// one at a time whether the document was read whole or streamed.
class CandidateFold {
 public:
  // Folds one element; elements that are not objects are skipped.
  std::expected<void, AuthorityError> add(const Json& element) {
    if (!element.is_object()) return {};
    const ResultRow& row = element.get_ref<const Json::object_t&>();
    const auto operation = binding(row, "operation");
    if (!operation) return std::unexpected(AuthorityError::backend_failure("Fuseki row is missing binding operation"));
    if (current_ == nullptr || current_->operation != *operation) {
      auto entry = candidates_.find(*operation);
      if (entry == candidates_.end()) {
        std::string key(*operation);
        entry = candidates_.emplace(key, new_candidate(key, row)).first;
      }
      current_ = &entry->second;
    }
    add_capability(*current_, row);
    add_constraint(*current_, row);
    add_argument(*current_, row);
    set_execution(*current_, row);
    return {};
  }

  // The candidates ascending by operation IRI.
  std::vector<OperationCandidate> take() && {
    std::vector<OperationCandidate> ordered;
    ordered.reserve(candidates_.size());
    for (auto& [iri, candidate] : candidates_) ordered.push_back(std::move(candidate));
    return ordered;
  }

 private:
  std::map<std::string, OperationCandidate, std::less<>> candidates_;
  OperationCandidate* current_ = nullptr;  // rows arrive grouped by operation
};

// Folds the rows of results.bindings as the reader hands them over. The
// first failing row stops the folding; the reading goes on, since a document
// that is not JSON fails before any row does.
class FoldingSink final : public JsonElementSink {
 public:
  void array_begins() override {
    fold_ = CandidateFold();
    failure_.reset();
  }

  void element(Json&& value) override {
    if (failure_) return;
    if (auto added = fold_.add(value); !added) failure_ = std::move(added.error());
  }

  // The fold's outcome once the whole document was read.
  std::expected<std::vector<OperationCandidate>, AuthorityError> outcome() && {
    if (failure_) return std::unexpected(std::move(*failure_));
    return std::move(fold_).take();
  }

 private:
  CandidateFold fold_;
  std::optional<AuthorityError> failure_;
};

constexpr std::string_view kMissingBindings = "Fuseki result is missing results.bindings";
constexpr std::array<std::string_view, 2> kBindingsPath = {"results", "bindings"};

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
const std::string kOutOfMemory = "out of memory";

AuthorityError query_failed(std::string_view error) {
  return AuthorityError::backend_failure(std::string(kQueryFailed) + std::string(error));
}

// The client's connection sockets are close-on-exec, like every descriptor
// of the server, so no executor child can inherit one.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) noexcept {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// One POST of the catalogue query whose response body is pulled by the JSON
// reader: each read drives the transfer until body bytes arrive, so the
// body is never held whole. When the store sends faster than the reader
// reads, the transfer pauses until what arrived was read.
class CatalogueTransfer final : public JsonInput {
 public:
  // `timeout` bounds the query from connect to the last byte, `max_bytes`
  // the response body; either may be absent.
  CatalogueTransfer(const CurlApi& curl, std::optional<SecondsBound> timeout, std::optional<std::uint64_t> max_bytes)
      : curl_(curl), timeout_(std::move(timeout)), max_bytes_(max_bytes) {}
  ~CatalogueTransfer() override {
    if (multi_ != nullptr && easy_ != nullptr) curl_.multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_.easy_cleanup(easy_);
    if (multi_ != nullptr) curl_.multi_cleanup(multi_);
    if (headers_ != nullptr) curl_.slist_free_all(headers_);
  }
  CatalogueTransfer(const CatalogueTransfer&) = delete;
  CatalogueTransfer& operator=(const CatalogueTransfer&) = delete;

  // Sets the request up and starts it; the error as the caller reports it.
  std::expected<void, AuthorityError> start(const std::string& endpoint, std::string_view query) {
    easy_ = curl_.easy_init();
    multi_ = curl_.multi_init();
    if (easy_ == nullptr || multi_ == nullptr)
      return std::unexpected(query_failed("the HTTP client could not be initialised"));
    headers_ = curl_.slist_append(nullptr, "Accept: application/sparql-results+json");
    if (headers_ == nullptr) return std::unexpected(query_failed("out of memory"));

    form_ = "query=" + form_urlencode(query);
    // POSTFIELDS makes the request a POST with Content-Type
    // application/x-www-form-urlencoded; Accept is our only header of our own.
    CURLcode code = CURLE_OK;
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_.data());
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_URL, endpoint.c_str());
    // The store is reached directly, whatever proxy the environment names:
    // a proxy's answer would decide what runs.
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_PROXY, "");
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    if (code == CURLE_OK)
      code = curl_.easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_.size()));
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_POSTFIELDS, form_.c_str());
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CatalogueTransfer::receive);
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (code != CURLE_OK) return std::unexpected(query_failed(error_text(code)));
    if (timeout_) deadline_ = Clock::now() + bound_duration(*timeout_);
    const CURLMcode added = curl_.multi_add_handle(multi_, easy_);
    if (added != CURLM_OK) return std::unexpected(query_failed(curl_.multi_strerror(added)));
    return {};
  }

  // Drives the transfer until the first body bytes or its end; then the
  // status is known. A status of 400 or above, or a transfer that failed
  // before any body byte, is the call's failure.
  std::expected<void, AuthorityError> await_body() {
    while (unread() == 0 && !done_) step();
    if (status() >= 400) return std::unexpected(query_failed("HTTP status " + std::to_string(status())));
    return transport_outcome();
  }

  // Runs the transfer to its end, dropping the rest of the body, and
  // reports how it ended.
  std::expected<void, AuthorityError> finish() {
    while (!done_) {
      pending_.clear();
      offset_ = 0;
      step();
    }
    return transport_outcome();
  }

  std::size_t read(char* buffer, std::size_t capacity) override {
    while (unread() == 0) {
      pending_.clear();
      offset_ = 0;
      if (done_) return 0;
      step();
    }
    const std::size_t count = std::min(capacity, unread());
    std::memcpy(buffer, pending_.data() + offset_, count);
    offset_ += count;
    return count;
  }

 private:
  const CurlApi& curl_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string form_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  std::string pending_;  // body bytes received and not yet read
  std::size_t offset_ = 0;
  bool paused_ = false;
  bool done_ = false;
  std::optional<std::string> failure_;  // how the transfer failed, once done
  bool body_started_ = false;           // whether any body byte arrived
  bool bound_reached_ = false;          // whether failure_ is a bound that was reached
  bool out_of_memory_ = false;          // whether body bytes could not be kept
  std::optional<SecondsBound> timeout_;
  std::optional<std::uint64_t> max_bytes_;
  std::uint64_t body_bytes_ = 0;
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline_;

  // Ends the transfer on a bound; this failure wins over whatever the
  // client reports as the transfer is torn down.
  void reach_bound(std::string text) {
    if (failure_ && bound_reached_) return;
    failure_ = std::move(text);
    bound_reached_ = true;
  }

  std::size_t unread() const { return pending_.size() - offset_; }

  // How many unread body bytes make the transfer pause.
  static constexpr std::size_t kPauseAt = 64 * 1024;

  static std::size_t receive(char* data, std::size_t size, std::size_t count, void* self) noexcept {
    auto& transfer = *static_cast<CatalogueTransfer*>(self);
    if (transfer.unread() >= kPauseAt) {
      transfer.paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // the client keeps these bytes and hands them over again
    }
    const std::size_t bytes = size * count;
    try {
      if (transfer.max_bytes_ && bytes > *transfer.max_bytes_ - transfer.body_bytes_) {
        transfer.reach_bound("response exceeded " + std::to_string(*transfer.max_bytes_) + " bytes");
        return CURL_WRITEFUNC_ERROR;
      }
      transfer.pending_.append(data, bytes);
      transfer.body_bytes_ += bytes;
      transfer.body_started_ = true;
      return bytes;
    } catch (...) {
      transfer.out_of_memory_ = true;
      return 0;  // makes the transfer fail with a write error
    }
  }

  std::string error_text(CURLcode code) const {
    return error_buffer_[0] != '\0' ? std::string(error_buffer_.data()) : std::string(curl_.easy_strerror(code));
  }

  long status() const {
    long status = 0;
    curl_.easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  // One round: resume a paused transfer (which hands over the bytes held
  // back at once), or let the client work and wait for the socket when it
  // produced nothing and is not finished.
  void step() {
    int wait_ms = 1000;
    if (deadline_) {
      const auto left = *deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) {
        reach_bound("timed out after " + timeout_->text + " s");
        done_ = true;
        return;
      }
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
          wait_ms, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    if (paused_) {
      paused_ = false;
      if (const CURLcode code = curl_.easy_pause(easy_, CURLPAUSE_CONT); code != CURLE_OK) {
        failure_ = error_text(code);
        done_ = true;
      }
      return;
    }
    int running = 0;
    CURLMcode code = curl_.multi_perform(multi_, &running);
    if (code == CURLM_OK && running == 0) {
      int queued = 0;
      CURLcode result = CURLE_OK;
      while (const CURLMsg* message = curl_.multi_info_read(multi_, &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) result = message->data.result;
      if (result != CURLE_OK && !bound_reached_) failure_ = error_text(result);
      done_ = true;
      return;
    }
    if (code == CURLM_OK && unread() == 0) code = curl_.multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    if (code != CURLM_OK) {
      if (!bound_reached_) failure_ = curl_.multi_strerror(code);
      done_ = true;
    }
  }

  // A failed transfer: before any body byte (or on a bound) it is the query
  // that failed, after it the body that could not be read.
  std::expected<void, AuthorityError> transport_outcome() const {
    if (!failure_) return {};
    const std::string& what = out_of_memory_ && !bound_reached_ ? kOutOfMemory : *failure_;
    if (bound_reached_ || !body_started_) return std::unexpected(query_failed(what));
    return std::unexpected(AuthorityError::backend_failure(std::string(kNotSparqlJson) + what));
  }
};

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
    const auto results = document.find(kBindingsPath[0]);
    if (results != document.end() && results->is_object()) {
      const auto found = results->find(kBindingsPath[1]);
      if (found != results->end() && found->is_array()) bindings = &*found;
    }
  }
  if (bindings == nullptr) return std::unexpected(AuthorityError::backend_failure(std::string(kMissingBindings)));

  CandidateFold fold;
  for (const Json& element : *bindings) VK_TRY(fold.add(element));
  return std::move(fold).take();
}

std::expected<std::vector<OperationCandidate>, AuthorityError> read_sparql_results(JsonInput& input) {
  FoldingSink sink;
  const auto found = read_json_array_elements(input, kBindingsPath, sink);
  if (!found) {
    return std::unexpected(AuthorityError::backend_failure(std::string(kNotSparqlJson) + "Failed to read JSON: " +
                                                           found.error().to_string()));
  }
  if (!*found) return std::unexpected(AuthorityError::backend_failure(std::string(kMissingBindings)));
  return std::move(sink).outcome();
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

std::expected<std::vector<OperationCandidate>, AuthorityError> query_catalogue(const std::string& endpoint) {
  return query_catalogue(endpoint, kCatalogueQuery);
}

std::expected<std::vector<OperationCandidate>, AuthorityError> query_catalogue(const std::string& endpoint,
                                                                               std::string_view query) {
  auto timeout = VK_TRY(seconds_bound_from_environment(kCatalogueTimeoutVariable));
  const auto max_bytes = VK_TRY(count_bound_from_environment(kCatalogueMaxBytesVariable));
  const auto curl = curl_api();
  if (!curl) return std::unexpected(query_failed(curl.error()));
  try {
    CatalogueTransfer transfer(**curl, std::move(timeout), max_bytes);
    VK_TRY(transfer.start(endpoint, query));
    VK_TRY(transfer.await_body());
    std::expected<std::vector<OperationCandidate>, AuthorityError> candidates;
    try {
      candidates = read_sparql_results(transfer);
    } catch (const std::bad_alloc&) {
      // The rest of the body is not waited for: it may well never end.
      return std::unexpected(AuthorityError::backend_failure(std::string(kNotSparqlJson) + kOutOfMemory));
    }
    // A transfer that broke off is reported as such, whatever the reader made
    // of the bytes it got.
    VK_TRY(transfer.finish());
    return candidates;
  } catch (const std::bad_alloc&) {
    return std::unexpected(query_failed(kOutOfMemory));
  }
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
  std::string endpoint = VK_TRY(required_runtime_environment(kQueryEndpointVariable));
  const auto mode = catalogue_query_mode_from_environment();
  if (!mode) return std::unexpected(AuthorityError::backend_failure(mode.error()));
  return FusekiBackend(std::move(endpoint), *mode);
}

std::expected<std::vector<OperationCandidate>, AuthorityError> FusekiBackend::operations() const {
  return query_catalogue(query_endpoint_);
}

std::expected<std::vector<ServiceOperationRecord>, AuthorityError> FusekiBackend::list_service_operations() const {
  return list_candidates(VK_TRY(operations()));
}

std::expected<ResolvedServiceOperation, AuthorityError> FusekiBackend::resolve_service(
    const ServiceCallRequest& request) const {
  return resolve_request_among(VK_TRY(candidates_for(CatalogueSelector::Capability, request.selection.capability)),
                               request);
}

std::expected<ResolvedServiceOperation, AuthorityError> FusekiBackend::resolve_service_tool(
    std::string_view tool_name) const {
  return resolve_tool_among(VK_TRY(candidates_for(CatalogueSelector::ToolName, tool_name)), tool_name);
}

std::expected<std::vector<OperationCandidate>, AuthorityError> FusekiBackend::candidates_for(
    CatalogueSelector selector, std::string_view value) const {
  if (mode_ == CatalogueQueryMode::Full) return operations();
  // The exact stored term first; only when no operation carries it, the
  // slower comparison of every stored text, which also finds language-tagged
  // and typed literals.
  auto exact = VK_TRY(query_catalogue(query_endpoint_, targeted_catalogue_query(selector, value, TargetedMatch::ExactTerm)));
  if (!exact.empty()) return exact;
  return query_catalogue(query_endpoint_, targeted_catalogue_query(selector, value, TargetedMatch::Text));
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
