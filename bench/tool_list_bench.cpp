// Building the "tools/list" answer for 1,000 catalogue operations: the MCP
// server's listing over an in-memory backend, and the whole response line.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "common/json.hpp"
#include "fake_server.hpp"
#include "transport_stdio/transport_stdio.hpp"

namespace {

constexpr std::size_t kOperations = 1'000;

void BM_ListTools1000(benchmark::State& state) {
  const auto server = vk::bench::catalogue_server(kOperations);
  for (auto _ : state) {
    auto tools = server.list_tools(nullptr, nullptr);
    if (!tools || tools->size() != kOperations + 1) std::abort();
    benchmark::DoNotOptimize(tools);
    vk::bench::forget_calls(server);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kOperations));
}
BENCHMARK(BM_ListTools1000)->Unit(benchmark::kMicrosecond);

void BM_ToolsListResponse1000(benchmark::State& state) {
  const auto server = vk::bench::catalogue_server(kOperations);
  const vk::Json request = *vk::parse_json(R"({"id":1,"jsonrpc":"2.0","method":"tools/list"})");
  std::string out;
  for (auto _ : state) {
    out.clear();
    vk::write_json(vk::handle_request(server, request), out);
    out.push_back('\n');
    benchmark::DoNotOptimize(out.data());
    vk::bench::forget_calls(server);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kOperations));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_ToolsListResponse1000)->Unit(benchmark::kMicrosecond);

}  // namespace
