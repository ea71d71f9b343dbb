// Building the "tools/list" answer for 1,000 catalogue operations: the MCP
// server's listing over an in-memory backend, and the whole response line;
// and the server's CPU for 300 listings served over stdio, line by line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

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

// 300 "tools/list" lines of a catalogue of 25 operations served by the
// request loop, from an in-memory file to /dev/null, in each profile: the
// transport, the request record, the dispatch, the listing and the
// rendering, everything but the store. The figure to watch is CPU time per
// 300 listings.
template <vk::McpProfile Profile>
void BM_ServeToolsList300(benchmark::State& state) {
  constexpr int kLines = 300;
  constexpr std::size_t kCatalogue = 25;
  const auto server = vk::bench::catalogue_server(kCatalogue);
  const int input = ::memfd_create("lines", 0);
  const int output = ::open("/dev/null", O_WRONLY);
  if (input < 0 || output < 0) std::abort();
  std::string lines;
  for (int i = 0; i < kLines; ++i) {
    lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"})" + "\n";
  }
  if (::write(input, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) std::abort();
  for (auto _ : state) {
    ::lseek(input, 0, SEEK_SET);
    if (!vk::serve_json_lines(server, input, output, Profile)) std::abort();
    vk::bench::forget_calls(server);
  }
  ::close(input);
  ::close(output);
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_ServeToolsList300<vk::McpProfile::Default>)
    ->Name("BM_ServeToolsList300/default")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServeToolsList300<vk::McpProfile::Standard>)
    ->Name("BM_ServeToolsList300/standard")
    ->Unit(benchmark::kMillisecond);

}  // namespace
