#include "semantic_authority/fuseki_backend/http_transfer.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "common/try.hpp"
#include "semantic_authority/fuseki_backend/bounds.hpp"
#include "semantic_authority/fuseki_backend/catalogue_query.hpp"
#include "semantic_authority/fuseki_backend/curl_api.hpp"
#include "semantic_authority/fuseki_backend/fold.hpp"

namespace vk::semantic_authority::fuseki_backend {
namespace {

constexpr std::string_view kQueryFailed = "Fuseki query failed: ";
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

std::expected<std::vector<OperationCandidate>, AuthorityError> query_catalogue(const std::string& endpoint,
                                                                               const CatalogueBounds& bounds) {
  return query_catalogue(endpoint, bounds, kCatalogueQuery);
}

std::expected<std::vector<OperationCandidate>, AuthorityError> query_catalogue(const std::string& endpoint,
                                                                               const CatalogueBounds& bounds,
                                                                               std::string_view query) {
  std::optional<SecondsBound> timeout = bounds.timeout;
  const auto max_bytes = bounds.max_bytes;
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

}  // namespace vk::semantic_authority::fuseki_backend
