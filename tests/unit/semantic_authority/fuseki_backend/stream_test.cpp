// Folding result rows as the response body is read, piece by piece, and
// over HTTP: the outcome is always that of parsing the whole body first and
// folding it after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "semantic_authority/fuseki_backend/fold.hpp"
#include "semantic_authority/fuseki_backend/fuseki_backend.hpp"
#include "support/piecewise_input.hpp"
#include "unit/semantic_authority/fuseki_backend/canned_http_server.hpp"
#include "unit/semantic_authority/fuseki_backend/sparql_document.hpp"

namespace vk::semantic_authority::fuseki_backend {
namespace {

using test_support::CannedHttpServer;
using test_support::http_response;
using test_support::results;
using test_support::row;

using Outcome = std::expected<std::vector<OperationCandidate>, AuthorityError>;

// Prefix of every detail for a body that is not JSON. parse_then_fold adds the parser's message
// after it, and the tests below build expected details from it, so the streamed reader must use
// the same wording.
const std::string kNotJson = "Fuseki result was not SPARQL JSON: Failed to read JSON: ";

using vk::test_support::PiecewiseInput;

// The body parsed whole, then folded.
Outcome parse_then_fold(const std::string& text) {
  // The reference outcome. A parse failure returns before any row is looked at, so a syntax fault
  // always beats a failing row.
  const auto document = parse_json(text);
  if (!document) return std::unexpected(AuthorityError::backend_failure(kNotJson + document.error().to_string()));
  return fold_sparql_results(*document);
}

// Turns an outcome into one line so a mismatch is readable in the test log. A failure gives its
// detail, and a success gives operation/tool_name pairs in result order. For example, kGoodA alone
// gives "candidates: urn:op:a/a".
std::string describe(const Outcome& outcome) {
  if (!outcome) return "error: " + outcome.error().detail;
  std::string out = "candidates:";
  for (const auto& candidate : *outcome) out += " " + candidate.operation + "/" + candidate.tool_name;
  return out;
}

// Builds a row with every binding a catalogue row carries. The inputSchema binding is a literal
// whose text is itself JSON.
Json operation_row(const std::string& iri, const char* tool, const char* capability) {
  Json out = row({{"toolName", tool},
                  {"capability", capability},
                  {"argumentRole", "input"},
                  {"argumentKey", "text"},
                  {"valueKind", "json"},
                  {"inputSchema", R"({"type":"object"})"}});
  // The operation binding is set after row() because it is a uri binding, while row() makes only
  // literals.
  out["operation"] = Json{{"type", "uri"}, {"value", iri}};
  return out;
}

const Json kGoodA = operation_row("urn:op:a", "a", "urn:cap:1");
const Json kGoodB = operation_row("urn:op:b", "b", "urn:cap:2");
// Has no operation binding, so folding it fails with "Fuseki row is missing binding operation", as
// the test further down checks.
const Json kNoOperation = row({{"toolName", "orphan"}});

TEST(ReadSparqlResults, AgreesWithParsingTheWholeBodyThenFolding) {
  // Mixes good rows with the non-object entries 7 and "x", plus a second row for urn:op:b with
  // another tool. Whatever folding makes of these, the streamed read must make the same.
  const std::string good = to_json_text(results({kGoodB, kGoodA, 7, "x", operation_row("urn:op:b", "z", "urn:cap:3")}));
  // The failing row sits between two good ones, so a good row is already folded when it is
  // reached.
  const std::string failing_row = to_json_text(results({kGoodA, kNoOperation, kGoodB}));
  const std::vector<std::string> bodies = {
      good,
      "\n  " + good + "\r\n",
      to_json_text(results(Json::array())),
      failing_row,
      R"({"head":{"vars":[]}})",
      R"({"results":{"bindings":{}}})",
      // No partial result once rows were folded, and a document that is not
      // JSON fails before a row does, wherever the fault comes.
      good.substr(0, good.size() - 1),
      good + " {}",
      failing_row.substr(0, failing_row.size() - 2) + ",]}",
      failing_row + "x",
      // A later duplicate member wins.
      R"({"results":{"bindings":[)" + to_json_text(kNoOperation) + R"(]},"results":{"bindings":[)" +
          to_json_text(kGoodA) + "]}}",
      R"({"results":{"bindings":[)" + to_json_text(kGoodA) + R"(],"bindings":5}})",
      R"({"results":{"bindings":[)" + to_json_text(kGoodA) + R"(],"bindings":[)" + to_json_text(kNoOperation) + "]}}",
  };
  for (const std::string& body : bodies) {
    const Outcome expected = parse_then_fold(body);
    // Piece sizes of 1 and 7 bytes split tokens and strings at many points. 1 << 20 is 1048576
    // bytes, more than any body here, so the whole body arrives at once.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << "piece " << piece << ": " << body);
      PiecewiseInput input(body, piece);
      const Outcome read = read_sparql_results(input);
      // Comparing the described forms first gives a readable diff; the next line then checks the
      // full outcomes, error kinds included.
      EXPECT_EQ(describe(read), describe(expected));
      EXPECT_EQ(read, expected);
    }
  }
}

TEST(ReadSparqlResults, ASyntaxErrorAnywhereWinsOverAFailingRow) {
  const std::string body = to_json_text(results({kGoodA, kNoOperation, kGoodB})) + "\n]";
  PiecewiseInput input(body, 3);
  EXPECT_EQ(describe(read_sparql_results(input)), "error: " + kNotJson + "trailing characters at line 2 column 1");
  // The trailing comma is the last character of a one-line text, so its column equals the string's
  // length.
  const std::string rows_then_fault = to_json_text(results({kGoodA, kGoodB})) + ",";
  PiecewiseInput truncated(rows_then_fault, 3);
  EXPECT_EQ(describe(read_sparql_results(truncated)),
            "error: " + kNotJson + "trailing characters at line 1 column " + std::to_string(rows_then_fault.size()));
  // The same rows with no syntax fault: only now does the row error come out.
  const std::string failing = to_json_text(results({kGoodA, kNoOperation, kGoodB}));
  PiecewiseInput valid(failing, 3);
  EXPECT_EQ(describe(read_sparql_results(valid)), "error: Fuseki row is missing binding operation");
}

// A catalogue of `operations` operations, two rows each, as the store sends it.
std::string large_catalogue(int operations) {
  Json rows = Json::array();
  for (int i = 0; i < operations; ++i) {
    // Each operation gets its own IRI, numbered upward from 100000.
    const std::string iri = "urn:op:" + std::to_string(100000 + i);
    rows.push_back(operation_row(iri, "tool", "urn:cap:x"));
    // Two rows share each IRI with different capabilities. The test below expects 3000 candidates
    // from 3000 operations, so both rows of an operation end up in one candidate.
    rows.push_back(operation_row(iri, "tool", "urn:cap:y"));
  }
  return to_json_text(results(std::move(rows)));
}

TEST(QueryCatalogueStreaming, LargeBodiesFoldAsWhenParsedWhole) {
  const std::string body = large_catalogue(3000);
  // Fails if the catalogue ever shrinks to 1 MiB or less.
  ASSERT_GT(body.size(), std::size_t{1} << 20);
  // A failing first row, and a fault in the body's very last byte.
  std::string bad_row_then_fault = body;
  // The first "[{" opens the bindings array, since head's vars is "[]". The failing row is
  // inserted right after that bracket, so it becomes the first row.
  bad_row_then_fault.insert(bad_row_then_fault.find("[{") + 1, to_json_text(kNoOperation) + ",");
  // Replaces the closing brace in the last byte with ']', which gives the "expected `,` or `}`"
  // fault.
  bad_row_then_fault.back() = ']';
  // The server answers three requests in order: the good catalogue, the faulty one, then a 500
  // carrying the good catalogue.
  CannedHttpServer server({http_response(200, body), http_response(200, bad_row_then_fault), http_response(500, body)});
  const FusekiBackend backend(server.url());

  const Outcome streamed = backend.operations();
  ASSERT_TRUE(streamed.has_value()) << streamed.error().to_string();
  EXPECT_EQ(streamed->size(), 3000U);
  EXPECT_EQ(streamed, parse_then_fold(body));

  const Outcome faulty = backend.operations();
  EXPECT_EQ(describe(faulty), describe(parse_then_fold(bad_row_then_fault)));
  // The syntax fault in the last byte wins, even though the failing row came first in the stream.
  EXPECT_TRUE(describe(faulty).starts_with("error: " + kNotJson + "expected `,` or `}`")) << describe(faulty);

  // The body is a valid catalogue, but the 500 status alone decides the outcome.
  EXPECT_EQ(describe(backend.operations()), "error: Fuseki query failed: HTTP status 500");
}

TEST(QueryCatalogueStreaming, ABodyCutShortFailsEvenWhenItsBytesAreACompleteDocument) {
  const std::string document = to_json_text(results({kGoodA}));
  // Content-Length promises 50 bytes more than are sent. The bytes that do arrive form a whole
  // document holding kGoodA, yet the read must fail with a transfer error and not return that
  // candidate.
  CannedHttpServer server(
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(document.size() + 50) + "\r\n\r\n" + document});
  const Outcome outcome = FusekiBackend(server.url()).operations();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().detail.starts_with("Fuseki result was not SPARQL JSON: transfer closed"))
      << outcome.error().detail;
}

}  // namespace
}  // namespace vk::semantic_authority::fuseki_backend
