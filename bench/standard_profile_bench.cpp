// The same responses built in the default and in the standard MCP profile:
// the "tools/list" line for 1,000 catalogue operations and a "tools/call"
// line, over an in-memory backend.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "common/json.hpp"
#include "fake_server.hpp"
#include "mcp/render_standard.hpp"
#include "transport_stdio/transport_stdio.hpp"

namespace {

constexpr std::size_t kOperations = 1'000;

// One response line per iteration, built by the given profile's handler.
template <bool kStandard>
void respond(benchmark::State& state, const vk::bench::FakeServer& server, const char* request_text) {
  const vk::Json request = *vk::parse_json(request_text);
  std::string out;
  for (auto _ : state) {
    out.clear();
    if constexpr (kStandard) {
      vk::write_json(*vk::handle_standard_request(server, request), out);
    } else {
      vk::write_json(vk::handle_request(server, request), out);
    }
    out.push_back('\n');
    benchmark::DoNotOptimize(out.data());
    vk::bench::forget_calls(server);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}

template <bool kStandard>
void BM_ProfileToolsList1000(benchmark::State& state) {
  respond<kStandard>(state, vk::bench::catalogue_server(kOperations),
                     R"({"id":1,"jsonrpc":"2.0","method":"tools/list"})");
}
BENCHMARK(BM_ProfileToolsList1000<false>)->Name("BM_ProfileToolsList1000/default")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProfileToolsList1000<true>)->Name("BM_ProfileToolsList1000/standard")->Unit(benchmark::kMicrosecond);

template <bool kStandard>
void BM_ProfileToolsCall(benchmark::State& state) {
  respond<kStandard>(state, vk::bench::fake_server(),
                     R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"name":"text_tool_000042",)"
                     R"("arguments":{"text":"Hello World"}}})");
}
BENCHMARK(BM_ProfileToolsCall<false>)->Name("BM_ProfileToolsCall/default")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProfileToolsCall<true>)->Name("BM_ProfileToolsCall/standard")->Unit(benchmark::kMicrosecond);

}  // namespace
