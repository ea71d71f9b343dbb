// A loopback HTTP server for tests: answers each request with the next canned
// response and records what it was sent. A connection stays open for the
// next request unless its response says "Connection: close".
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
  int connection = 0;                  ///< which connection carried it: 1 for the first accepted, and so on
};

/// A canned "response" that answers nothing: the connection is closed once
/// the request was read, as a server does that closed an idle connection
/// just as a request came.
inline const std::string kDropConnection;

/// Serves the canned responses in order, one a request, on 127.0.0.1.
class CannedHttpServer {
 public:
  /// Starts listening; `responses` are raw HTTP response texts. Each is sent
  /// once `before_answer` (when given) returns, called when its request was read.
  explicit CannedHttpServer(std::vector<std::string> responses, std::function<void()> before_answer = {});
  /// Stops listening, ends the connection being served and joins the serving thread.
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  /// "http://127.0.0.1:{port}/catalogue/query".
  [[nodiscard]] std::string url() const;
  /// The requests served so far.
  [[nodiscard]] std::vector<CapturedRequest> requests() const;

 private:
  void serve();
  // Reads the next request: on the open connection, or on the next one
  // accepted when there is none or the client closed it; false when no
  // connection comes.
  bool next_request(CapturedRequest& request, int& ordinal);
  void end_connection();

  int listener_ = -1;
  int port_ = 0;
  std::vector<std::string> responses_;
  std::function<void()> before_answer_;
  mutable std::mutex mutex_;
  std::vector<CapturedRequest> requests_;
  int connection_ = -1;  // the connection being served (guarded by mutex_ once the thread runs)
  std::thread thread_;
};

/// A complete response with status `status` and body `body`, after which
/// the server closes the connection.
[[nodiscard]] std::string http_response(int status, const std::string& body);

/// As http_response, leaving the connection open for the next request.
[[nodiscard]] std::string kept_response(int status, const std::string& body);

}  // namespace vk::semantic_authority::fuseki_backend::test_support
