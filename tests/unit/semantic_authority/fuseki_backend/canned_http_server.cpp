#include "unit/semantic_authority/fuseki_backend/canned_http_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace vk::semantic_authority::fuseki_backend::test_support {
namespace {

std::string lower(std::string text) {
  // Each char goes through unsigned char because std::tolower is defined only for values an
  // unsigned char can hold, and a byte above 0x7F would otherwise be negative.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Counts this process's sockets connected to `port` on loopback, and whether
// every one of them is close-on-exec.
void inspect_client_sockets(int port, CapturedRequest& out) {
  DIR* dir = opendir("/proc/self/fd");
  // Without /proc the counters keep their defaults: zero sockets, close-on-exec true.
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    // getpeername fails on descriptors that are not connected sockets, so only IPv4 peers on the
    // server's port count; the server's accepted socket has the client's ephemeral port as its
    // peer and is skipped.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port)
      continue;
    ++out.client_sockets;
    // One descriptor without FD_CLOEXEC clears the flag for the whole request.
    if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) out.client_sockets_cloexec = false;
  }
  closedir(dir);
}

// Reads one request (head and Content-Length body) from `fd`.
CapturedRequest read_request(int fd) {
  std::string data;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  std::size_t body_length = 0;
  CapturedRequest request;
  // Loops until the head plus Content-Length bytes of body are buffered or the peer stops sending;
  // the head is parsed once, on the pass where the blank line first appears.
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string_view head(data.data(), head_end);
        // With no header lines line_end is npos, the request line is the whole head and the header
        // loop does not run.
        std::size_t line_end = head.find("\r\n");
        request.request_line = std::string(head.substr(0, line_end));
        while (line_end != std::string_view::npos) {
          const std::size_t start = line_end + 2;
          line_end = head.find("\r\n", start);
          const std::string_view line =
              head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
          const std::size_t colon = line.find(':');
          std::string_view value = line.substr(colon + 1);
          while (value.starts_with(' ')) value.remove_prefix(1);
          // A multimap keeps repeated header names; lower-cased names make the content-length
          // lookup case-insensitive.
          request.headers.emplace(lower(std::string(line.substr(0, colon))), std::string(value));
        }
        if (const auto length = request.headers.find("content-length"); length != request.headers.end())
          body_length = std::stoul(length->second);
      }
    }
    // Example: a 40-byte head with Content-Length 10 is complete at 54 bytes: 40 of head, 4 of
    // blank line, 10 of body. Without Content-Length the request ends at the blank line.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + body_length) break;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // On end of stream before any head, request_line stays empty, which next_request takes as the
    // client having closed.
    if (got <= 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  if (head_end != std::string::npos) request.body = data.substr(head_end + 4);
  return request;
}

}  // namespace

CannedHttpServer::CannedHttpServer(std::vector<std::string> responses, std::function<void()> before_answer)
    : responses_(std::move(responses)), before_answer_(std::move(before_answer)) {
  // SOCK_CLOEXEC keeps the listener out of any program this process executes.
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Port 0 lets the kernel choose; getsockname writes the chosen port back into address.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 8) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("bind");
  port_ = ntohs(address.sin_port);
  // The thread starts last, once listener_ and port_ are set.
  thread_ = std::thread([this] { serve(); });
}

CannedHttpServer::~CannedHttpServer() {
  // After this accept4 fails, so next_request returns false and serve ends.
  shutdown(listener_, SHUT_RDWR);  // wakes a pending accept
  {
    const std::lock_guard lock(mutex_);
    if (connection_ >= 0) shutdown(connection_, SHUT_RDWR);  // wakes a pending read
  }
  thread_.join();
  // The listener is closed only after the join, so serve never uses a closed descriptor.
  close(listener_);
}

std::string CannedHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/catalogue/query"; }

std::vector<CapturedRequest> CannedHttpServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

bool CannedHttpServer::next_request(CapturedRequest& request, int& ordinal) {
  if (connection_ >= 0) {
    request = read_request(connection_);
    // An empty request line means the client closed without sending another request; a new
    // connection is accepted instead.
    if (!request.request_line.empty()) return true;
    end_connection();
  }
  const int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) return false;
  {
    const std::lock_guard lock(mutex_);
    connection_ = accepted;
  }
  // The ordinal counts accepted connections, so requests on one kept connection share it.
  ++ordinal;
  request = read_request(connection_);
  return true;
}

void CannedHttpServer::end_connection() {
  const std::lock_guard lock(mutex_);
  close(connection_);
  connection_ = -1;
}

void CannedHttpServer::serve() {
  int ordinal = 0;
  for (const std::string& response : responses_) {
    CapturedRequest request;
    if (!next_request(request, ordinal)) return;
    request.connection = ordinal;
    // The snapshot is taken before answering, while the client still waits and its socket is open.
    inspect_client_sockets(port_, request);
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    // before_answer runs after the request is recorded and before any byte is sent.
    if (before_answer_) before_answer_();
    std::string_view rest = response;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; partial sends loop and
      // an error stops sending.
      const ssize_t put = send(connection_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (put <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(put));
    }
    // An empty response is kDropConnection: the connection closes with no reply.
    if (response.empty()) {
      end_connection();
    } else if (response.find("\r\nConnection: close\r\n") != std::string::npos) {
      // Half-closing and draining until the client closes lets the client read the whole response;
      // closing with unread input can make the kernel reset the connection instead.
      shutdown(connection_, SHUT_WR);
      char drain[256];
      while (read(connection_, drain, sizeof drain) > 0) {
      }
      end_connection();
    }
  }
  // A connection still open when the responses run out is closed.
  if (connection_ >= 0) end_connection();
}

std::string http_response(int status, const std::string& body) {
  // serve looks for exactly "\r\nConnection: close\r\n", which this header produces.
  return "HTTP/1.1 " + std::to_string(status) + " Canned\r\nContent-Type: application/sparql-results+json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string kept_response(int status, const std::string& body) {
  // Without a Connection header serve keeps the connection for the next request.
  return "HTTP/1.1 " + std::to_string(status) + " Canned\r\nContent-Type: application/sparql-results+json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace vk::semantic_authority::fuseki_backend::test_support
