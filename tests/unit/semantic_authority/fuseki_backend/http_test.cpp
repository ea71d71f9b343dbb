// The catalogue query over HTTP, against a canned loopback server, the
// connections kept between queries, its abandonment when the request is
// cancelled, and the backend's construction from the environment.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <semaphore>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel.hpp"
#include "common/unique_fd.hpp"
#include "os/http_client.hpp"
#include "semantic_authority/fuseki_backend/catalogue_query.hpp"
#include "semantic_authority/fuseki_backend/fuseki_backend.hpp"
#include "semantic_authority/fuseki_backend/http_transfer.hpp"
#include "unit/semantic_authority/fuseki_backend/canned_http_server.hpp"
#include "unit/semantic_authority/fuseki_backend/sparql_document.hpp"

namespace vk::semantic_authority::fuseki_backend {
namespace {

using test_support::CannedHttpServer;
using test_support::http_response;
using test_support::kDropConnection;
using test_support::kept_response;
using test_support::results;
using test_support::row;

// Operation b is listed before a, so the tests can see the sorted order. Each operation has one
// argument with a different role, one capability and a complete executor triple.
const Json kCatalogue = results({
    row({{"operation", "urn:op:b"},
         {"toolName", "count_words"},
         {"description", "Counts words"},
         {"capability", "urn:cap:count"},
         {"argumentRole", "input"},
         {"argumentKey", "text"},
         {"valueKind", "json"},
         {"requiredFlag", "true"},
         {"executorProtocol", "vk.service.executor.v1"},
         {"executorModule", "textkit"},
         {"executorFunction", "count_words"}}),
    row({{"operation", "urn:op:a"},
         {"toolName", "render"},
         {"description", "Renders"},
         {"capability", "urn:cap:render"},
         {"argumentRole", "parameter"},
         {"argumentKey", "format"},
         {"valueKind", "json"},
         {"executorProtocol", "vk.service.executor.v1"},
         {"executorModule", "docforge"},
         {"executorFunction", "render"}}),
});

// Reads the whole file in binary mode. A missing file yields an empty string, which the caller's
// ASSERT_FALSE catches.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Compares the compiled-in query text byte for byte with the fixture file. The test needs
// VK_SOURCE_DIR in its environment.
TEST(CatalogueQuery, IsTheCheckedInQueryText) {
  const char* source = std::getenv("VK_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "VK_SOURCE_DIR must point at the source tree";
  const std::string expected = read_file(std::string(source) + "/tests/fixtures/catalogue-query.rq");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(kCatalogueQuery, expected);
}

// Letters, digits and "-._*" are kept, and a space becomes '+'. Everything else is percent-encoded
// byte by byte with uppercase hex, including '~', non-ASCII bytes and control bytes. The last case
// is built with an explicit length of 2 so the NUL byte is part of the input.
TEST(FormUrlencode, KeepsUnreservedBytesAndEncodesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._*", "AZaz09-._*"},
      {"a b  c", "a+b++c"},
      {"~+%&=?/#", "%7E%2B%25%26%3D%3F%2F%23"},
      {"<urn:x> .\n{\"y\"}", "%3Curn%3Ax%3E+.%0A%7B%22y%22%7D"},
      {"\xC3\xA9\x7F", "%C3%A9%7F"},
      {std::string("\0\x1F", 2), "%00%1F"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(os::form_urlencode(text), encoded) << text;
}

// In one round trip the records come out sorted (a before b). The input schema of b is built from
// its required input "text": an empty schema under properties, a required list, and
// additionalProperties false. The captured request is then checked field by field.
TEST(QueryCatalogue, PostsTheFormEncodedQueryWithOnlyAnAcceptHeaderOfItsOwn) {
  CannedHttpServer server({http_response(200, to_json_text(kCatalogue))});
  const FusekiBackend backend(server.url());

  const auto records = backend.list_service_operations();
  ASSERT_TRUE(records.has_value()) << records.error().to_string();
  ASSERT_EQ(records->size(), 2U);
  EXPECT_EQ((*records)[0].operation_iri, "urn:op:a");
  EXPECT_EQ((*records)[1].operation_iri, "urn:op:b");
  EXPECT_EQ(to_json_text((*records)[1].descriptor.input_schema),
            R"({"additionalProperties":false,"properties":{"text":{}},"required":["text"],"type":"object"})");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  const auto& request = requests[0];
  EXPECT_EQ(request.request_line, "POST /catalogue/query HTTP/1.1");
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) names.insert(name);
  // The set comparison means the request carries exactly these four header names and no others of
  // the client's own.
  EXPECT_EQ(names, (std::set<std::string>{"accept", "content-length", "content-type", "host"}));
  EXPECT_EQ(request.headers.count("accept"), 1U);
  EXPECT_EQ(request.headers.find("accept")->second, "application/sparql-results+json");
  EXPECT_EQ(request.headers.find("content-type")->second, "application/x-www-form-urlencoded");
  EXPECT_EQ(request.body, "query=" + os::form_urlencode(kCatalogueQuery));
  // The encoded body starts with an encoded newline followed by a PREFIX line, so the query text
  // is sent as checked in, leading newline included.
  EXPECT_TRUE(request.body.starts_with("query=%0APREFIX+vkservice%3A+%3Chttps%3A%2F%2F")) << request.body;

  // The connection must not reach executor children.
  EXPECT_EQ(request.client_sockets, 1);
  EXPECT_TRUE(request.client_sockets_cloexec);
}

// Lists each open descriptor with its link target, sorted so that snapshots compare regardless of
// enumeration order. A link that cannot be read contributes an empty target instead of throwing.
std::vector<std::string> open_descriptors() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    out.push_back(entry.path().filename().string() + " " + std::filesystem::read_symlink(entry.path(), error).string());
  }
  std::ranges::sort(out);
  return out;
}

// The second call meets a 500, so both a successful and a failed exchange are checked for leaked
// descriptors. The comparison runs only after the server's scope has ended.
TEST(QueryCatalogue, LeavesNoDescriptorOpenAfterTheCall) {
  const std::vector<std::string> before = open_descriptors();
  {
    CannedHttpServer server({http_response(200, to_json_text(kCatalogue)), http_response(500, "")});
    const FusekiBackend backend(server.url());
    EXPECT_TRUE(backend.operations().has_value());
    EXPECT_FALSE(backend.operations().has_value());
  }  // the server has closed its side once it is gone
  EXPECT_EQ(open_descriptors(), before);
}

// Three different entry points each send their own request, with nothing cached between them. All
// three canned responses are consumed and three requests are recorded. The tool is found by its
// name, the operation by its capability.
TEST(QueryCatalogue, EveryCallIsAFreshExchange) {
  CannedHttpServer server({http_response(200, to_json_text(kCatalogue)), http_response(200, to_json_text(kCatalogue)),
                           http_response(200, to_json_text(kCatalogue))});
  const FusekiBackend backend(server.url());

  const auto by_tool = backend.resolve_service_tool("render");
  ASSERT_TRUE(by_tool.has_value()) << by_tool.error().to_string();
  EXPECT_EQ(by_tool->operation_iri, "urn:op:a");
  EXPECT_EQ(by_tool->capability, "urn:cap:render");

  ServiceCallRequest request;
  request.protocol = std::string(kServiceCallProtocol);
  request.selection.capability = "urn:cap:count";
  const auto by_request = backend.resolve_service(request);
  ASSERT_TRUE(by_request.has_value()) << by_request.error().to_string();
  EXPECT_EQ(by_request->operation_iri, "urn:op:b");
  EXPECT_EQ(by_request->execution, (ExecutionAffordance{"vk.service.executor.v1", "textkit", "count_words"}));

  const auto candidates = backend.operations();
  ASSERT_TRUE(candidates.has_value());
  EXPECT_EQ(candidates->size(), 2U);
  EXPECT_EQ(server.requests().size(), 3U);
}

// Each case gets its own server. A non-200 status fails whatever the body holds, even a valid
// catalogue under 404. Reader errors get the "not SPARQL JSON" prefix, while fold errors pass
// through unprefixed.
TEST(QueryCatalogue, FailuresNameWhatWentWrong) {
  const std::string missing_operation =
      to_json_text(results({row({{"operation", "urn:op:a"}}), row({{"toolName", "x"}})}));
  const std::pair<std::string, std::string> cases[] = {
      {http_response(500, "oops"), "Fuseki query failed: HTTP status 500"},
      {http_response(404, to_json_text(kCatalogue)), "Fuseki query failed: HTTP status 404"},
      {http_response(200, "<html>"),
       "Fuseki result was not SPARQL JSON: Failed to read JSON: expected value at line 1 column 1"},
      {http_response(200, ""),
       "Fuseki result was not SPARQL JSON: Failed to read JSON: EOF while parsing a value at line 1 column 0"},
      {http_response(200, R"({"results":{}} {})"),
       "Fuseki result was not SPARQL JSON: Failed to read JSON: trailing characters at line 1 column 16"},
      {http_response(200, R"({"head":{"vars":[]}})"), "Fuseki result is missing results.bindings"},
      {http_response(200, missing_operation), "Fuseki row is missing binding operation"},
  };
  for (const auto& [response, detail] : cases) {
    SCOPED_TRACE(detail);
    CannedHttpServer server({response});
    const auto candidates = FusekiBackend(server.url()).operations();
    ASSERT_FALSE(candidates.has_value());
    EXPECT_EQ(candidates.error(), AuthorityError::backend_failure(detail));
  }
}

// The server promises 100 bytes, sends fewer and closes. The status already arrived, so this
// counts as an unreadable result, not as a query failure.
TEST(QueryCatalogue, TransportFailuresCarryTheClientsDescription) {
  // A body cut short after the status line is a body that cannot be read.
  {
    CannedHttpServer server({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"results\""});
    const auto candidates = FusekiBackend(server.url()).operations();
    ASSERT_FALSE(candidates.has_value());
    EXPECT_EQ(candidates.error().kind, AuthorityError::Kind::BackendFailure);
    EXPECT_TRUE(candidates.error().detail.starts_with("Fuseki result was not SPARQL JSON: transfer closed"))
        << candidates.error().detail;
  }
  // Nothing listens on a port that was just released.
  int port = 0;
  {
    // Binding to port 0 makes the kernel pick a free port, which getsockname reads back. Closing
    // the socket leaves that port with no listener, so a connection to it is refused.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port = ntohs(address.sin_port);
    close(probe);
  }
  // The endpoints are a refused port, text that is no URL, and a URL with surrounding spaces,
  // which is not trimmed and so fails. Each detail must say something beyond the prefix.
  for (const std::string& endpoint : {"http://127.0.0.1:" + std::to_string(port) + "/ds/query",
                                      std::string("not a url"), std::string(" http://127.0.0.1:1/ds/query ")}) {
    SCOPED_TRACE(endpoint);
    const auto candidates = FusekiBackend(endpoint).operations();
    ASSERT_FALSE(candidates.has_value());
    EXPECT_EQ(candidates.error().kind, AuthorityError::Kind::BackendFailure);
    EXPECT_TRUE(candidates.error().detail.starts_with("Fuseki query failed: ")) << candidates.error().detail;
    EXPECT_GT(candidates.error().detail.size(), std::string_view("Fuseki query failed: ").size());
  }
}

TEST(QueryCatalogue, AFailureBeforeAnyBodyByteIsAQueryFailure) {
  // The HTTP client refuses a header line beyond its limit (100 KiB), the
  // status line included.
  const std::string huge(300 * 1024, 'p');
  const struct {
    std::string response;
    std::string detail;  // the whole failure text, or its start when it ends in "..."
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nX-Padding: " + huge + "\r\nContent-Length: 2\r\n\r\n{}",
       "Fuseki query failed: response headers too large"},
      {"HTTP/1.1 200 " + huge + "\r\nContent-Length: 2\r\n\r\n{}", "Fuseki query failed: response headers too large"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "Fuseki query failed: transfer closed..."},
  };
  for (const auto& [response, detail] : cases) {
    SCOPED_TRACE(detail);
    CannedHttpServer server({response});
    const auto candidates = FusekiBackend(server.url()).operations();
    ASSERT_FALSE(candidates.has_value());
    EXPECT_EQ(candidates.error().kind, AuthorityError::Kind::BackendFailure);
    // A detail ending in "..." is matched as a prefix of the actual text.
    if (detail.ends_with("...")) {
      EXPECT_TRUE(candidates.error().detail.starts_with(detail.substr(0, detail.size() - 3)))
          << candidates.error().detail;
    } else {
      EXPECT_EQ(candidates.error().detail, detail);
    }
  }
}

// Proxy settings in the environment are common on hosts; the query must
// still go straight to the store.
TEST(QueryCatalogue, NeverGoesThroughAProxy) {
  // The proxy answers with a different catalogue, so a request sent through it would yield the
  // single proxied operation. Each variable is cleared right after the call so that later cases
  // and tests do not see it.
  const Json other = results({row({{"operation", "urn:op:proxied"}, {"toolName", "proxied"}})});
  for (const char* variable : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
    SCOPED_TRACE(variable);
    CannedHttpServer store({http_response(200, to_json_text(kCatalogue))});
    CannedHttpServer proxy({http_response(200, to_json_text(other))});
    // Cutting at the path leaves the scheme, host and port, the form a proxy variable takes.
    const std::string proxy_url = proxy.url().substr(0, proxy.url().find("/catalogue"));
    setenv(variable, proxy_url.c_str(), 1);
    const auto records = FusekiBackend(store.url()).list_service_operations();
    unsetenv(variable);
    ASSERT_TRUE(records.has_value()) << records.error().to_string();
    ASSERT_EQ(records->size(), 2U);
    EXPECT_EQ((*records)[0].operation_iri, "urn:op:a");
    EXPECT_EQ(store.requests().size(), 1U);
    EXPECT_TRUE(proxy.requests().empty());
  }
}

// --- connections kept between queries ------------------------------------------

// The descriptors of this process a child would inherit.
std::set<int> inheritable_descriptors() {
  // A descriptor counts when fcntl reads its flags and FD_CLOEXEC is clear. The flags >= 0 check
  // skips a descriptor that closed during the scan, such as the iterator's own.
  std::set<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out.insert(fd);
  }
  return out;
}

// The connection numbers come from the server's capture of each request.
std::vector<int> connections_of(const std::vector<test_support::CapturedRequest>& requests) {
  std::vector<int> out;
  for (const auto& request : requests) out.push_back(request.connection);
  return out;
}

// The first two queries share connection 1. The third goes out on connection 1 too, meets
// kDropConnection, and is resent on connection 2, where it receives the other catalogue. That
// gives four recorded requests for three queries.
TEST(KeptConnections, QueriesShareOneConnectionAndResendWhenTheStoreDropsIt) {
  const std::set<int> inheritable = inheritable_descriptors();
  const Json other = results({row({{"operation", "urn:op:other"}, {"toolName", "other"}})});
  CannedHttpServer server({kept_response(200, to_json_text(kCatalogue)), kept_response(200, to_json_text(kCatalogue)),
                           kDropConnection, kept_response(200, to_json_text(other))});
  const FusekiBackend backend(server.url());
  for (const std::string_view first : {"urn:op:a", "urn:op:a", "urn:op:other"}) {
    const auto candidates = backend.operations();
    ASSERT_TRUE(candidates.has_value()) << candidates.error().to_string();
    ASSERT_FALSE(candidates->empty());
    EXPECT_EQ(candidates->front().operation, first);
  }
  // The third query went out on the kept connection, which the store closed
  // unanswered; it went out again on a new one.
  const auto requests = server.requests();
  EXPECT_EQ(connections_of(requests), (std::vector<int>{1, 1, 1, 2}));
  for (const auto& request : requests) EXPECT_TRUE(request.client_sockets_cloexec);
  // Neither the idle connection nor the client's own sockets reach a child.
  EXPECT_EQ(inheritable_descriptors(), inheritable);
}

TEST(KeptConnections, AnExchangeThatDidNotEndCleanlyLeavesNothingToTheNext) {
  // Valid JSON either way: a body whose rest reached the next query would
  // answer it with this catalogue, or with bytes that are no JSON at all.
  const std::string large = to_json_text(kCatalogue) + std::string(256 * 1024, ' ');
  using FirstExchange = std::function<void(const std::string& url, os::HttpConnections& connections)>;
  const struct {
    const char* name;
    std::string response;
    FirstExchange first;
  } cases[] = {
      {"let go midway", kept_response(200, large),
       [](const std::string& url, os::HttpConnections& connections) {
         // The fields in order are url, body, accept, a time bound, one further bound left unset,
         // a cancel watch, and the connection pool.
         const os::HttpPostRequest request{
             url, "query=x", "application/sparql-results+json", std::nullopt, std::nullopt, nullptr, &connections};
         auto post = os::HttpPost::start(request);
         ASSERT_TRUE(post.has_value()) << post.error().text;
         char buffer[16];
         // Sixteen bytes are read, then the post is dropped when the lambda returns, leaving most
         // of the body unread.
         EXPECT_EQ((*post)->read(buffer, sizeof buffer), sizeof buffer);
       }},
      {"body bound reached", kept_response(200, large),
       [](const std::string& url, os::HttpConnections& connections) {
         // The bounds are a time bound and then a byte bound; here 1024 bytes is exceeded by the
         // padded body.
         const auto candidates = query_catalogue(url, {std::nullopt, 1024}, nullptr, &connections);
         ASSERT_FALSE(candidates.has_value());
         EXPECT_EQ(candidates.error(),
                   AuthorityError::backend_failure("Fuseki query failed: response exceeded 1024 bytes"));
       }},
      {"time bound reached midway", "HTTP/1.1 200 Canned\r\nContent-Length: 100\r\n\r\n{\"head\"",
       [](const std::string& url, os::HttpConnections& connections) {
         const auto candidates = query_catalogue(url, {SecondsBound{1, "1"}, std::nullopt}, nullptr, &connections);
         ASSERT_FALSE(candidates.has_value());
         EXPECT_EQ(candidates.error(), AuthorityError::backend_failure("Fuseki query failed: timed out after 1 s"));
       }},
  };
  for (const auto& [name, response, first] : cases) {
    SCOPED_TRACE(name);
    const Json other = results({row({{"operation", "urn:op:other"}, {"toolName", "other"}})});
    CannedHttpServer server({response, kept_response(200, to_json_text(other))});
    os::HttpConnections connections;
    first(server.url(), connections);
    // No connection went back to the pool after the broken exchange, so the next query has to open
    // connection 2.
    EXPECT_EQ(connections.idle(), 0U);
    const auto candidates = query_catalogue(server.url(), {}, nullptr, &connections);
    ASSERT_TRUE(candidates.has_value()) << candidates.error().to_string();
    ASSERT_EQ(candidates->size(), 1U);
    EXPECT_EQ(candidates->front().operation, "urn:op:other");
    // The clean second exchange leaves its connection idle in the pool.
    EXPECT_EQ(connections.idle(), 1U);
    EXPECT_EQ(connections_of(server.requests()), (std::vector<int>{1, 2}));
  }
}

TEST(KeptConnections, KeepsNoMoreIdleThanItsCapacity) {
  CannedHttpServer server({http_response(200, "{}"), http_response(200, "{}"), http_response(200, "{}")});
  // All three posts start before any finishes, so each needs its own connection. After finishing
  // and releasing them, the pool with capacity 2 keeps only two idle.
  os::HttpConnections connections(2);
  std::vector<std::unique_ptr<os::HttpPost>> posts;
  for (int i = 0; i < 3; ++i) {
    const os::HttpPostRequest request{
        server.url(), "query=x", "application/sparql-results+json", std::nullopt, std::nullopt, nullptr, &connections};
    auto post = os::HttpPost::start(request);
    ASSERT_TRUE(post.has_value()) << post.error().text;
    posts.push_back(std::move(*post));
  }
  for (const auto& post : posts) {
    post->finish();
    EXPECT_TRUE(post->outcome().has_value());
  }
  posts.clear();
  EXPECT_EQ(connections.idle(), 2U);
}

TEST(KeptConnections, ThreadsQueryingAtOnceShareThem) {
  constexpr int kThreads = 4;
  constexpr int kQueries = 3;
  // One canned response for each of the 4 × 3 queries. The jthreads join at the end of the block,
  // before the count is checked.
  CannedHttpServer server(std::vector<std::string>(kThreads * kQueries, http_response(200, to_json_text(kCatalogue))));
  const FusekiBackend backend(server.url());
  std::atomic<int> answered = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int q = 0; q < kQueries; ++q)
          if (const auto candidates = backend.operations(); candidates.has_value() && candidates->size() == 2)
            ++answered;
      });
  }
  EXPECT_EQ(answered, kThreads * kQueries);
}

// --- cancellation -------------------------------------------------------------

// A store that takes connections and never answers: a loopback listener
// nobody accepts on, the kernel completing each handshake.
class SilentStore {
 public:
  // Binds an ephemeral loopback port and listens with a backlog of 8 without ever accepting, so
  // the kernel completes handshakes and the requests sit unanswered.
  SilentStore() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(listen(listener_.get(), 8), 0);
    EXPECT_EQ(getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/catalogue/query";
  }

  [[nodiscard]] const std::string& url() const { return url_; }

  // Whether the oldest connection not yet looked at has been closed by the
  // client: its bytes read, the end follows (within a generous guard).
  [[nodiscard]] bool next_connection_closed() const {
    // accept4 blocks until a connection is queued. Reading then drains the request: end of file
    // returns true, while an error or the 60-second timeout returns false.
    const UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.is_open()) return false;
    const timeval guard{.tv_sec = 60, .tv_usec = 0};
    setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(connection.get(), buffer, sizeof buffer);
      if (got <= 0) return got == 0;
    }
  }

 private:
  UniqueFd listener_;
  std::string url_;
};

// Adds one to the eventfd counter, making the descriptor readable.
void notify(int fd) {
  const std::uint64_t one = 1;
  ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
}

// Resets the counter. The result is ignored because a nonblocking read of a zero counter just
// fails.
void drain(int fd) {
  std::uint64_t count = 0;
  static_cast<void>(read(fd, &count, sizeof count));
}

TEST(QueryCancellation, AbandonsAnExchangeTheStoreHolds) {
  // The watch's descriptor is written by another thread: the first news
  // leaves the request running, the second cancels it.
  SilentStore store;
  const UniqueFd news(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(news.is_open());
  std::atomic<int> asked = 0;
  std::binary_semaphore first_asked(0);
  // The first call returns Running and releases the semaphore, which lets the canceller send the
  // second notice. Later calls return Cancelled.
  const CancelWatch watch{news.get(), [&] {
                            drain(news.get());
                            if (++asked > 1) return CancelState::Cancelled;
                            first_asked.release();
                            return CancelState::Running;
                          }};
  // The time bound only keeps a fault from hanging the test.
  const os::HttpPostRequest request{store.url(),  "query=x", "application/sparql-results+json", std::chrono::minutes(1),
                                    std::nullopt, &watch};
  auto post = os::HttpPost::start(request);
  ASSERT_TRUE(post.has_value()) << post.error().text;
  std::thread canceller([&] {
    notify(news.get());
    if (first_asked.try_acquire_for(std::chrono::minutes(1))) notify(news.get());
  });
  (*post)->await_body();
  const auto outcome = (*post)->outcome();
  canceller.join();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, os::HttpFailure::Kind::Cancelled) << outcome.error().text;
  EXPECT_EQ(asked, 2);
  // The connection is closed then, not when the exchange is let go.
  EXPECT_TRUE(store.next_connection_closed());

  // A cancellation already waiting when the query starts ends it at its first
  // wait, and the backend tells it as a cancellation, not a store fault.
  notify(news.get());
  const CatalogueBounds bounds{SecondsBound{60, "60"}, std::nullopt};
  const auto candidates = query_catalogue(store.url(), bounds, &watch);
  ASSERT_FALSE(candidates.has_value());
  EXPECT_EQ(candidates.error(), AuthorityError::backend_failure(std::string(kQueryCancelled)));
  EXPECT_TRUE(store.next_connection_closed());
}

TEST(QueryCancellation, AWatchThatStopsWatchingLetsTheQueryFinish) {
  // The descriptor stays readable, so a watch still watched would be asked
  // at every wait; the store answers only once the watch was asked.
  const UniqueFd news(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(news.is_open());
  std::atomic<int> asked = 0;
  std::binary_semaphore was_asked(0);
  const CancelWatch watch{news.get(), [&] {
                            if (++asked == 1) was_asked.release();
                            return CancelState::StopWatching;
                          }};
  // The server's hook waits for the semaphore before answering, so the watch must be consulted
  // while the query waits for a response.
  CannedHttpServer server({http_response(200, to_json_text(kCatalogue))},
                          [&] { EXPECT_TRUE(was_asked.try_acquire_for(std::chrono::minutes(1))); });
  const auto candidates = query_catalogue(server.url(), {}, &watch);
  ASSERT_TRUE(candidates.has_value()) << candidates.error().to_string();
  EXPECT_EQ(candidates->size(), 2U);
  EXPECT_EQ(asked, 1);
}

// --- construction over the handed-over endpoint -------------------------------

TEST(OverEndpoint, KeepsTheEndpointUntrimmedAndRefusesMissingOrBlankValues) {
  const std::string endpoint = " http://127.0.0.1:3030/ds/query\t";
  // Surrounding whitespace is kept, both by the backend and by the authority built over the same
  // value.
  const auto backend = FusekiBackend::over_endpoint(endpoint);
  ASSERT_TRUE(backend.has_value()) << backend.error().to_string();
  EXPECT_EQ(backend->query_endpoint(), endpoint);

  const auto authority = semantic_authority_over(endpoint);
  ASSERT_TRUE(authority.has_value());
  EXPECT_EQ(authority->backend().query_endpoint(), endpoint);

  // An absent value and one that is not valid UTF-8 (a lone 0xFF byte) are both reported as
  // missing. An empty or whitespace-only value, multibyte whitespace included, is reported as
  // empty.
  const std::pair<std::optional<std::string_view>, const char*> failures[] = {
      {std::nullopt, "VELLUMARK_FUSEKI_QUERY_ENDPOINT is required"},
      {"\xFF", "VELLUMARK_FUSEKI_QUERY_ENDPOINT is required"},
      {"", "VELLUMARK_FUSEKI_QUERY_ENDPOINT must not be empty"},
      {" \t\n\xE3\x80\x80", "VELLUMARK_FUSEKI_QUERY_ENDPOINT must not be empty"},
  };
  for (const auto& [value, detail] : failures) {
    SCOPED_TRACE(detail);
    // Both constructors refuse the same values with the same error.
    EXPECT_EQ(FusekiBackend::over_endpoint(value).error(), AuthorityError::backend_failure(detail));
    EXPECT_EQ(semantic_authority_over(value).error(), AuthorityError::backend_failure(detail));
  }
}

}  // namespace
}  // namespace vk::semantic_authority::fuseki_backend
