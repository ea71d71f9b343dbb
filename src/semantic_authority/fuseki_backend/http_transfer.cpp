#include "semantic_authority/fuseki_backend/http_transfer.hpp"

#include <cstddef>
#include <new>
#include <optional>
#include <utility>

#include "common/try.hpp"
#include "os/http_client.hpp"
#include "semantic_authority/fuseki_backend/bounds.hpp"
#include "semantic_authority/fuseki_backend/catalogue_query.hpp"
#include "semantic_authority/fuseki_backend/fold.hpp"

namespace vk::semantic_authority::fuseki_backend {
namespace {

constexpr std::string_view kQueryFailed = "Fuseki query failed: ";
const std::string kOutOfMemory = "out of memory";

AuthorityError query_failed(std::string_view error) {
  return AuthorityError::backend_failure(std::string(kQueryFailed) + std::string(error));
}

// A failed exchange: before any body byte (or on a bound) it is the query
// that failed, after it the body that could not be read. A cancelled
// exchange is no fault of the store's, and is not told as one.
AuthorityError exchange_failed(const os::HttpFailure& failure, const std::optional<SecondsBound>& timeout) {
  switch (failure.kind) {
    case os::HttpFailure::Kind::TimedOut: return query_failed("timed out after " + timeout->text + " s");
    case os::HttpFailure::Kind::BodyTooLarge: return query_failed(failure.text);
    case os::HttpFailure::Kind::Cancelled: return AuthorityError::backend_failure(std::string(kQueryCancelled));
    case os::HttpFailure::Kind::Transport: break;
  }
  if (!failure.body_started) return query_failed(failure.text);
  return AuthorityError::backend_failure(std::string(kNotSparqlJson) + failure.text);
}

// The response body as the JSON reader pulls it.
class BodyInput final : public JsonInput {
 public:
  explicit BodyInput(os::HttpPost& post) : post_(post) {}
  std::size_t read(char* buffer, std::size_t capacity) override { return post_.read(buffer, capacity); }

 private:
  os::HttpPost& post_;
};

}  // namespace

std::expected<std::vector<OperationCandidate>, AuthorityError> query_catalogue(const std::string& endpoint,
                                                                               const CatalogueBounds& bounds,
                                                                               const CancelWatch* cancel,
                                                                               os::HttpConnections* connections) {
  return query_catalogue(endpoint, bounds, kCatalogueQuery, cancel, connections);
}

std::expected<std::vector<OperationCandidate>, AuthorityError> query_catalogue(const std::string& endpoint,
                                                                               const CatalogueBounds& bounds,
                                                                               std::string_view query,
                                                                               const CancelWatch* cancel,
                                                                               os::HttpConnections* connections) {
  const auto& timeout = bounds.timeout;
  const auto max_bytes = bounds.max_bytes;
  try {
    os::HttpPostRequest request{endpoint,
                                "query=" + os::form_urlencode(query),
                                "application/sparql-results+json",
                                std::nullopt,
                                max_bytes,
                                cancel,
                                connections};
    if (timeout) request.timeout = bound_duration(*timeout);
    auto started = os::HttpPost::start(request);
    if (!started) return std::unexpected(exchange_failed(started.error(), timeout));
    os::HttpPost& post = **started;
    // The status is known once the body starts or the exchange ends; a
    // status of 400 or above, or an exchange that failed before any body
    // byte, is the call's failure.
    post.await_body();
    if (post.status() >= 400) return std::unexpected(query_failed("HTTP status " + std::to_string(post.status())));
    if (auto outcome = post.outcome(); !outcome) return std::unexpected(exchange_failed(outcome.error(), timeout));
    std::expected<std::vector<OperationCandidate>, AuthorityError> candidates;
    try {
      BodyInput body(post);
      candidates = read_sparql_results(body);
    } catch (const std::bad_alloc&) {
      // The rest of the body is not waited for: it may well never end.
      return std::unexpected(AuthorityError::backend_failure(std::string(kNotSparqlJson) + kOutOfMemory));
    }
    // An exchange that broke off is reported as such, whatever the reader
    // made of the bytes it got.
    post.finish();
    if (auto outcome = post.outcome(); !outcome) return std::unexpected(exchange_failed(outcome.error(), timeout));
    return candidates;
  } catch (const std::bad_alloc&) {
    return std::unexpected(query_failed(kOutOfMemory));
  }
}

}  // namespace vk::semantic_authority::fuseki_backend
