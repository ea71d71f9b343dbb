#include "os/http_client.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "os/curl_api.hpp"

namespace vk::os {
namespace {

// Short enough to be kept without allocating.
constexpr std::string_view kOutOfMemory = "out of memory";

HttpFailure transport_failure(std::string text) { return HttpFailure{HttpFailure::Kind::Transport, std::move(text)}; }

// The client's connection sockets are close-on-exec, like every descriptor
// of the server, so no child process can inherit one.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) noexcept {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The sockets of this process that a child would inherit, ascending. Other
// threads' descriptors are only looked at through their flags and their
// /proc entry, never used.
std::vector<int> inheritable_sockets() {
  std::vector<int> found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  constexpr std::string_view kSocket = "socket:";
  std::array<char, 16> target{};
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{} || fd == dirfd(dir)) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    const std::string path = "/proc/self/fd/" + std::string(name);
    const ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length >= static_cast<ssize_t>(kSocket.size()) && std::string_view(target.data(), kSocket.size()) == kSocket)
      found.push_back(fd);
  }
  closedir(dir);
  std::ranges::sort(found);
  return found;
}

// A multi handle whose own sockets are close-on-exec too. The client opens a
// socket pair in every multi handle (to be woken while it waits) without
// that flag; a kept connection keeps its multi handle for as long as it is
// idle, so the pair is found (the sockets that appeared without the flag)
// and marked.
CURLM* new_multi(const CurlApi& curl) {
  const std::vector<int> before = inheritable_sockets();
  CURLM* multi = curl.multi_init();
  if (multi == nullptr) return nullptr;
  for (const int fd : inheritable_sockets())
    if (!std::ranges::binary_search(before, fd)) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return multi;
}

// An easy handle and the multi handle that drives it. The multi handle holds
// the connection cache, so the two are kept together.
struct CurlHandles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

void close_handles(const CurlApi& curl, CurlHandles handles) noexcept {
  if (handles.easy != nullptr) curl.easy_cleanup(handles.easy);
  if (handles.multi != nullptr) curl.multi_cleanup(handles.multi);
}

}  // namespace

struct HttpConnections::Pool {
  // Room for every idle handle is made at once, so that giving one back
  // never allocates.
  explicit Pool(std::size_t most) : capacity(most) { idle.reserve(most); }

  const std::size_t capacity;
  std::mutex mutex;
  std::vector<CurlHandles> idle;  // the most recently given back last

  // The most recently used idle handles (their connection is the likeliest
  // to be open still), or none.
  std::optional<CurlHandles> take() {
    const std::lock_guard lock(mutex);
    if (idle.empty()) return std::nullopt;
    const CurlHandles handles = idle.back();
    idle.pop_back();
    return handles;
  }

  // Keeps `handles` idle, or closes them when the pool is full.
  void give_back(const CurlApi& curl, CurlHandles handles) noexcept {
    {
      const std::lock_guard lock(mutex);
      if (idle.size() < capacity) {
        idle.push_back(handles);
        return;
      }
    }
    close_handles(curl, handles);
  }
};

HttpConnections::HttpConnections(std::size_t capacity) : pool_(std::make_unique<Pool>(capacity)) {}

HttpConnections::~HttpConnections() {
  if (pool_->idle.empty()) return;
  // Idle handles exist only once the client was loaded.
  if (const auto curl = curl_api())
    for (const CurlHandles handles : pool_->idle) close_handles(**curl, handles);
}

std::size_t HttpConnections::idle() const {
  const std::lock_guard lock(pool_->mutex);
  return pool_->idle.size();
}

class CurlPost final : public HttpPost {
 public:
  CurlPost(const CurlApi& curl, const HttpPostRequest& request)
      : curl_(curl),
        connections_(request.connections),
        timeout_(request.timeout),
        max_bytes_(request.max_body_bytes),
        cancel_(request.cancel != nullptr && request.cancel->fd >= 0 && request.cancel->poll ? request.cancel
                                                                                             : nullptr) {}
  // Gives the handles back to the pool when the exchange ended cleanly;
  // otherwise closes them, and with them the connection.
  ~CurlPost() override {
    if (attached_) curl_.multi_remove_handle(multi_, easy_);
    const CurlHandles handles{easy_, multi_};
    if (connections_ != nullptr && ended_cleanly()) {
      // Nothing of this exchange stays reachable from the kept handle.
      static_cast<void>(curl_.easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr));
      connections_->pool_->give_back(curl_, handles);
    } else {
      close_handles(curl_, handles);
    }
    if (headers_ != nullptr) curl_.slist_free_all(headers_);
  }
  CurlPost(const CurlPost&) = delete;
  CurlPost& operator=(const CurlPost&) = delete;

  // Sets the request up and starts it.
  std::expected<void, HttpFailure> start(const HttpPostRequest& request) {
    const auto kept = connections_ != nullptr ? connections_->pool_->take() : std::nullopt;
    if (kept) {
      easy_ = kept->easy;
      multi_ = kept->multi;
    } else {
      easy_ = curl_.easy_init();
      multi_ = new_multi(curl_);
    }
    if (easy_ == nullptr || multi_ == nullptr)
      return std::unexpected(transport_failure("the HTTP client could not be initialised"));
    const std::string accept = "Accept: " + request.accept;
    headers_ = curl_.slist_append(nullptr, accept.c_str());
    if (headers_ == nullptr) return std::unexpected(transport_failure(std::string(kOutOfMemory)));

    form_ = request.form;
    // POSTFIELDS makes the request a POST with Content-Type
    // application/x-www-form-urlencoded; Accept is our only header of our own.
    CURLcode code = CURLE_OK;
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_.data());
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    // The server is reached directly, whatever proxy the environment names:
    // a proxy's answer would be taken for the server's.
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_PROXY, "");
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    if (code == CURLE_OK)
      code = curl_.easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_.size()));
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_POSTFIELDS, form_.c_str());
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlPost::receive);
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlPost::header_line);
    if (code == CURLE_OK) code = curl_.easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    if (code != CURLE_OK) return std::unexpected(transport_failure(error_text(code)));
    if (timeout_) deadline_ = Clock::now() + *timeout_;
    const CURLMcode added = curl_.multi_add_handle(multi_, easy_);
    if (added != CURLM_OK) return std::unexpected(transport_failure(curl_.multi_strerror(added)));
    attached_ = true;
    return {};
  }

  void await_body() override {
    while (unread() == 0 && !done_) step();
  }

  long status() const override {
    long status = 0;
    curl_.easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  void finish() override {
    while (!done_) {
      pending_.clear();
      offset_ = 0;
      step();
    }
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

  // A failure that reached a bound is that bound; otherwise the client's
  // description, or "out of memory" when body bytes could not be kept.
  std::expected<void, HttpFailure> outcome() const override {
    if (!failure_) return {};
    try {
      if (bound_reached_) return std::unexpected(HttpFailure{bound_, *failure_});
      return std::unexpected(HttpFailure{HttpFailure::Kind::Transport,
                                         out_of_memory_ ? std::string(kOutOfMemory) : *failure_, body_started_});
    } catch (const std::bad_alloc&) {
      return std::unexpected(HttpFailure{HttpFailure::Kind::Transport, std::string(kOutOfMemory), body_started_});
    }
  }

 private:
  const CurlApi& curl_;
  HttpConnections* connections_;  // where the handles go back to; null: closed with the exchange
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool attached_ = false;  // whether easy_ is in multi_
  curl_slist* headers_ = nullptr;
  std::string form_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  std::string pending_;  // body bytes received and not yet read
  std::size_t offset_ = 0;
  bool paused_ = false;
  bool done_ = false;
  std::optional<std::string> failure_;  // how the transfer failed, once done
  bool body_started_ = false;           // whether any body byte arrived
  bool bound_reached_ = false;          // whether failure_ is a bound that was reached (or a cancellation)
  HttpFailure::Kind bound_ = HttpFailure::Kind::Transport;  // which one
  bool out_of_memory_ = false;                              // whether body bytes could not be kept
  bool headers_ended_ = false;  // whether the final response's header block ended
  std::optional<std::chrono::nanoseconds> timeout_;
  std::optional<std::uint64_t> max_bytes_;
  std::uint64_t body_bytes_ = 0;
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline_;
  const CancelWatch* cancel_;  // watched while the transfer waits; null once it holds no more news

  // Ends the transfer on a bound or a cancellation; this failure wins over
  // whatever the client reports as the transfer is torn down.
  void reach_bound(HttpFailure::Kind bound, std::string text) {
    if (failure_ && bound_reached_) return;
    failure_ = std::move(text);
    bound_reached_ = true;
    bound_ = bound;
  }

  std::size_t unread() const { return pending_.size() - offset_; }

  // Whether the exchange ran to its end without failing: the response was
  // read whole, so the connection holds nothing more of it.
  bool ended_cleanly() const { return done_ && !failure_ && !paused_; }

  // How many unread body bytes make the transfer pause.
  static constexpr std::size_t kPauseAt = 64 * 1024;

  static std::size_t receive(char* data, std::size_t size, std::size_t count, void* self) noexcept {
    auto& transfer = *static_cast<CurlPost*>(self);
    if (transfer.unread() >= kPauseAt) {
      transfer.paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // the client keeps these bytes and hands them over again
    }
    const std::size_t bytes = size * count;
    try {
      if (transfer.max_bytes_ && bytes > *transfer.max_bytes_ - transfer.body_bytes_) {
        transfer.reach_bound(HttpFailure::Kind::BodyTooLarge,
                             "response exceeded " + std::to_string(*transfer.max_bytes_) + " bytes");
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

  // Notes where the header block of each response (an interim one too) ends.
  static std::size_t header_line(char* data, std::size_t size, std::size_t count, void* self) noexcept {
    auto& transfer = *static_cast<CurlPost*>(self);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) transfer.headers_ended_ = false;
    if (line == "\r\n" || line == "\n") transfer.headers_ended_ = true;
    return size * count;
  }

  // How the transfer failed, as the client reports it. The client reports a
  // response header line beyond its limit as a failure to allocate (newer
  // releases as CURLE_TOO_LARGE, 100): while the header block is being read,
  // that is what such a failure names.
  std::string failure_text(CURLcode code) const {
    constexpr auto kTooLarge = static_cast<CURLcode>(100);
    if (!headers_ended_ && (code == CURLE_OUT_OF_MEMORY || code == kTooLarge)) return "response headers too large";
    return error_text(code);
  }

  std::string error_text(CURLcode code) const {
    return error_buffer_[0] != '\0' ? std::string(error_buffer_.data()) : std::string(curl_.easy_strerror(code));
  }

  // One round, ending the transfer as out of memory when a description of
  // how it went cannot be kept.
  void step() noexcept {
    try {
      step_once();
    } catch (const std::bad_alloc&) {
      out_of_memory_ = true;
      if (!failure_) failure_.emplace(kOutOfMemory);
      done_ = true;
    }
  }

  // One round: resume a paused transfer (which hands over the bytes held
  // back at once), or let the client work and wait for the socket when it
  // produced nothing and is not finished.
  void step_once() {
    int wait_ms = 1000;
    if (deadline_) {
      const auto left = *deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) {
        reach_bound(HttpFailure::Kind::TimedOut, "");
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
      if (result != CURLE_OK && !bound_reached_) failure_ = failure_text(result);
      done_ = true;
      return;
    }
    if (code == CURLM_OK && unread() == 0) code = wait(wait_ms);
    if (code != CURLM_OK) {
      if (!bound_reached_) failure_ = curl_.multi_strerror(code);
      done_ = true;
    }
  }

  // Waits up to `wait_ms` for the client's sockets, and for the request's
  // cancellation while it is watched. A cancellation abandons the transfer:
  // its connection is closed at once, whatever the server is doing.
  CURLMcode wait(int wait_ms) {
    curl_waitfd news{};
    unsigned int extra = 0;
    if (cancel_ != nullptr) {
      news = curl_waitfd{cancel_->fd, CURL_WAIT_POLLIN, 0};
      extra = 1;
    }
    const CURLMcode code = curl_.multi_poll(multi_, extra != 0 ? &news : nullptr, extra, wait_ms, nullptr);
    if (code != CURLM_OK || news.revents == 0) return code;
    switch (cancel_->poll()) {
      case CancelState::Running: break;
      case CancelState::StopWatching: cancel_ = nullptr; break;
      case CancelState::Cancelled:
        reach_bound(HttpFailure::Kind::Cancelled, "");
        curl_.multi_remove_handle(multi_, easy_);
        attached_ = false;
        done_ = true;
        break;
    }
    return code;
  }
};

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

std::expected<std::unique_ptr<HttpPost>, HttpFailure> HttpPost::start(const HttpPostRequest& request) {
  try {
    const auto curl = curl_api();
    if (!curl) return std::unexpected(transport_failure(curl.error()));
    auto post = std::make_unique<CurlPost>(**curl, request);
    if (auto started = post->start(request); !started) return std::unexpected(std::move(started.error()));
    return post;
  } catch (const std::bad_alloc&) {
    return std::unexpected(transport_failure(std::string(kOutOfMemory)));
  }
}

}  // namespace vk::os
