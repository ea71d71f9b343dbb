/*
 * Performs one blocking GET through libcurl and returns either the status with the whole body, or
 * an error text. CurlGet creates fresh easy and multi handles, sets the options, attaches the easy
 * handle and drives the multi loop until the transfer ends. Its write callback collects the body
 * into a string capped at max_bytes. The destructor releases whatever was created, on every path.
 * http_get loads the API, runs a stack CurlGet and turns allocation failures into "out of memory".
 */
#include "os/http_get.hpp"

#include <sys/socket.h>

#include <array>
#include <new>

#include "os/curl_api.hpp"

namespace vk::os {
namespace {

// Connection sockets are close-on-exec like every descriptor of the server.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) noexcept {
  // Passing SOCK_CLOEXEC with the type sets the flag atomically at creation.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

class CurlGet {
 public:
  CurlGet(const CurlApi& curl, std::size_t max_bytes) : curl_(curl), max_bytes_(max_bytes) {}
  ~CurlGet() {
    // The easy handle is detached from the multi handle before either is cleaned up. The header
    // list is freed last, after the easy handle that refers to it.
    if (attached_) curl_.multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_.easy_cleanup(easy_);
    if (multi_ != nullptr) curl_.multi_cleanup(multi_);
    if (headers_ != nullptr) curl_.slist_free_all(headers_);
  }
  CurlGet(const CurlGet&) = delete;
  CurlGet& operator=(const CurlGet&) = delete;

  std::expected<HttpGetResponse, std::string> run(const HttpGetRequest& request) {
    if (auto set = set_up(request); !set) return std::unexpected(std::move(set).error());
    const CURLMcode added = curl_.multi_add_handle(multi_, easy_);
    if (added != CURLM_OK) return std::unexpected(std::string(curl_.multi_strerror(added)));
    // Set only after a successful add, so the destructor removes the handle only from a multi
    // handle it is actually in.
    attached_ = true;
    const CURLcode result = transfer();
    // The flags set by receive come first, because the client itself reports those aborts only as
    // a generic write error.
    if (too_large_) return std::unexpected("response exceeded " + std::to_string(max_bytes_) + " bytes");
    if (out_of_memory_) return std::unexpected(std::string("out of memory"));
    if (result != CURLE_OK) return std::unexpected(error_text(result));
    HttpGetResponse response;
    curl_.easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(body_);
    return response;
  }

 private:
  const CurlApi& curl_;
  std::size_t max_bytes_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool attached_ = false;
  curl_slist* headers_ = nullptr;
  // The client writes into this buffer while the handle lives; the class is non-copyable, so its
  // address stays fixed.
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  std::string body_;
  bool too_large_ = false;
  bool out_of_memory_ = false;

  std::expected<void, std::string> set_up(const HttpGetRequest& request) {
    easy_ = curl_.easy_init();
    multi_ = curl_.multi_init();
    if (easy_ == nullptr || multi_ == nullptr)
      return std::unexpected(std::string("the HTTP client could not be initialised"));
    const std::string accept = "Accept: " + request.accept;
    headers_ = curl_.slist_append(nullptr, accept.c_str());
    if (headers_ == nullptr) return std::unexpected(std::string("out of memory"));
    // Each option is set only while all earlier ones succeeded; the first failure's code becomes
    // the error text.
    CURLcode code = curl_.easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_.data());
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    // Reached directly, whatever proxy the environment names.
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_PROXY, "");
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    // Redirects are not followed, so a 3xx answer comes back with its own status and body.
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    if (code == CURLE_OK)
      code = curl_.easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlGet::receive);
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (code != CURLE_OK) return std::unexpected(error_text(code));
    return {};
  }

  // Runs the transfer to its end; the client's result.
  CURLcode transfer() {
    while (true) {
      int running = 0;
      CURLMcode code = curl_.multi_perform(multi_, &running);
      if (code == CURLM_OK && running == 0) {
        int queued = 0;
        CURLcode result = CURLE_OK;
        // Drains every queued message, keeping only the completion result for this easy handle.
        while (const CURLMsg* message = curl_.multi_info_read(multi_, &queued)) {
          if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) result = message->data.result;
        }
        return result;
      }
      // Waits up to 1000 ms for socket activity before the next round; any multi error ends the
      // loop as CURLE_RECV_ERROR.
      if (code == CURLM_OK) code = curl_.multi_poll(multi_, nullptr, 0, 1000, nullptr);
      if (code != CURLM_OK) return CURLE_RECV_ERROR;
    }
  }

  static std::size_t receive(char* data, std::size_t size, std::size_t count, void* self) noexcept {
    auto& get = *static_cast<CurlGet*>(self);
    const std::size_t bytes = size * count;
    // Written as a subtraction so it cannot overflow, and body_ never exceeds max_bytes_. For
    // example, with max 10 and 8 bytes held, a 3-byte chunk fails because 3 > 2.
    if (bytes > get.max_bytes_ - get.body_.size()) {
      get.too_large_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    try {
      get.body_.append(data, bytes);
    } catch (const std::bad_alloc&) {
      get.out_of_memory_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
  }

  std::string error_text(CURLcode code) const {
    return error_buffer_[0] != '\0' ? std::string(error_buffer_.data()) : std::string(curl_.easy_strerror(code));
  }
};

}  // namespace

std::expected<HttpGetResponse, std::string> http_get(const HttpGetRequest& request) {
  try {
    const auto curl = curl_api();
    if (!curl) return std::unexpected(curl.error());
    CurlGet get(**curl, request.max_body_bytes);
    return get.run(request);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
}

}  // namespace vk::os
