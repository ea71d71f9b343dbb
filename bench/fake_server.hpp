// The MCP server over the real authority and an in-memory backend, for
// benchmarks that must not wait on a store or a child process.
#pragma once

#include <cstdlib>
#include <utility>
#include <vector>

#include "catalogue_document.hpp"
#include "common/json.hpp"
#include "semantic_authority/authority.hpp"
#include "semantic_authority/fuseki_backend/candidate.hpp"
#include "semantic_authority/fuseki_backend/fold.hpp"
#include "support/fake_backend.hpp"
#include "gateway/tool_server.hpp"

namespace vk::bench {

using FakeServer = ServiceMcpServer<semantic_authority::BackendSemanticAuthority<testing_support::FakeBackend>>;

/// A server listing `operations` and answering every call with a small result.
inline FakeServer fake_server(std::vector<semantic_authority::ServiceOperationRecord> operations = {}) {
  namespace sa = semantic_authority;
  testing_support::FakeBackend backend;
  backend.operations = std::move(operations);
  backend.resolved = sa::ResolvedServiceOperation{
      "https://ironharbour.example/services/op-000042", "text_tool_000042",
      "https://ironharbour.example/ns/capability#text-tool-000042",
      sa::ServiceInterface{
          {{"text", "json", true, sa::ArgumentRole::Input}, {"locale", "json", false, sa::ArgumentRole::Input}},
          {{"mode", "json", false, sa::ArgumentRole::Parameter}},
          {{"result", "json", true, sa::ArgumentRole::Output}}},
      sa::ExecutionAffordance{"PythonFunctionExecutorV1", "textkit", "tool_000042"}};
  backend.result = sa::ToolResult{Json::parse(R"({"diagnostics":[],"metadata":{},"ok":true,)"
                                              R"("outputs":[{"key":"result","value":{"data":"done","kind":"json"}}],)"
                                              R"("protocol":"vk.service.result.v1"})"),
                                  false,
                                  {}};
  auto identity = RuntimeIdentity::create("development", "development", "1.0.0", std::nullopt, "rev-1");
  if (!identity) std::abort();
  return FakeServer(semantic_authority::BackendSemanticAuthority(std::move(backend)), std::move(*identity));
}

/// A server whose backend lists the operations the catalogue fold makes of
/// the sample document of `operations` operations, so every descriptor has
/// the real shape.
inline FakeServer catalogue_server(std::size_t operations) {
  namespace fb = semantic_authority::fuseki_backend;
  auto candidates = fb::fold_sparql_results(*parse_json(catalogue_result_text(operations)));
  if (!candidates) std::abort();
  return fake_server(fb::list_candidates(std::move(*candidates)));
}

/// Empties the backend's call log so long runs do not grow it.
inline void forget_calls(const FakeServer& server) { server.authority().backend().log->calls.clear(); }

}  // namespace vk::bench
