// A loopback HTTP server for tests: answers each connection with the next
// canned response and records what it was sent.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vk::semantic_authority::fuseki_backend::test_support {

/// One request as the server read it.
struct CapturedRequest {
  std::string request_line;                         ///< e.g. "POST /ds/query HTTP/1.1"
  std::multimap<std::string, std::string> headers;  ///< names lower-cased
  std::string body;
  int client_sockets = 0;              ///< sockets of this process connected to the server while serving
  bool client_sockets_cloexec = true;  ///< whether all of them were close-on-exec
};

/// Serves one connection per canned response, in order, on 127.0.0.1.
class CannedHttpServer {
 public:
  /// Starts listening; `responses` are raw HTTP response texts. Each is sent
  /// once `before_answer` (when given) returns, called when its request was read.
  explicit CannedHttpServer(std::vector<std::string> responses, std::function<void()> before_answer = {});
  /// Stops listening and joins the serving thread.
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  /// "http://127.0.0.1:{port}/catalogue/query".
  [[nodiscard]] std::string url() const;
  /// The requests served so far.
  [[nodiscard]] std::vector<CapturedRequest> requests() const;

 private:
  void serve();

  int listener_ = -1;
  int port_ = 0;
  std::vector<std::string> responses_;
  std::function<void()> before_answer_;
  mutable std::mutex mutex_;
  std::vector<CapturedRequest> requests_;
  std::thread thread_;
};

/// A complete response with status `status` and body `body`.
[[nodiscard]] std::string http_response(int status, const std::string& body);

}  // namespace vk::semantic_authority::fuseki_backend::test_support
