// Reading and writing request lines, handling them, and the request loop's
// throughput on "runtime/identity" lines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "fake_server.hpp"
#include "transport_stdio/transport_stdio.hpp"

namespace {

using vk::Json;

// A catalogue tool call with three arguments, as an agent host sends it.
constexpr std::string_view kCallLine =
    R"({"id":42,"jsonrpc":"2.0","method":"tools/call","params":{"name":"text_tool_000042","arguments":)"
    R"({"text":"The quick brown fox jumps over the lazy dog. Grüße aus Köln — naïve café.",)"
    R"("locale":"en-GB","mode":"exact"},"_meta":{"progressToken":7}}})";
constexpr std::string_view kIdentityLine = R"({"id":1,"jsonrpc":"2.0","method":"runtime/identity"})";

void BM_ReadRequestLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vk::parse_json(kCallLine));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCallLine.size()));
}
BENCHMARK(BM_ReadRequestLine);

void BM_WriteRequestLine(benchmark::State& state) {
  const Json request = *vk::parse_json(kCallLine);
  std::string out;
  for (auto _ : state) {
    out.clear();
    vk::write_json(request, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_WriteRequestLine);

// Writing numbers: 1000 doubles of all magnitudes, as a numeric result holds.
void BM_WriteNumberArray(benchmark::State& state) {
  Json numbers = Json::array();
  std::uint64_t bits = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 1000; ++i) {
    bits = bits * 6364136223846793005ULL + 1442695040888963407ULL;
    // Exponents spread over about 1e-20 .. 1e20, mantissas random.
    const auto exponent = static_cast<std::uint64_t>(1023 - 66 + static_cast<int>((bits >> 56) % 133));
    numbers.push_back(std::bit_cast<double>((exponent << 52) | (bits & 0xFFFFFFFFFFFFFULL)));
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    vk::write_json(numbers, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_WriteNumberArray);

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::int64_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoll(line.substr(field.size() + 1)) * 1024;
    }
  }
  std::abort();
}

// Returns freed memory to the system and starts the resident high-water mark
// afresh; the resident size at that point.
std::int64_t reset_peak_resident() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_bytes("VmRSS");
}

// Peak resident memory of reading one line of 1,000,000 small values of one
// kind, per byte of the line: `read_peak` while the value is built,
// `lifetime_peak` also while it is let go, by the library's destructor
// (second argument 0) or by release_json (1).
void BM_ManySmallValuesPeakMemory(benchmark::State& state) {
  static constexpr std::string_view kValues[] = {"{}", "[]", "0", "\"x\"", "{\"a\":0}"};
  const std::string_view value = kValues[state.range(0)];
  const bool released = state.range(1) != 0;
  std::string line = "[";
  for (int i = 0; i < 1'000'000; ++i) (line += value) += ',';
  line.back() = ']';
  std::int64_t read_peak = 0;
  std::int64_t lifetime_peak = 0;
  for (auto _ : state) {
    const std::int64_t before = reset_peak_resident();
    std::optional<Json> read(*vk::parse_json(line));
    read_peak = std::max(read_peak, status_bytes("VmHWM") - before);
    if (released) vk::release_json(*read);
    read.reset();
    lifetime_peak = std::max(lifetime_peak, status_bytes("VmHWM") - before);
  }
  const auto size = static_cast<double>(line.size());
  state.counters["read_peak"] = static_cast<double>(read_peak) / size;
  state.counters["lifetime_peak"] = static_cast<double>(lifetime_peak) / size;
  state.SetLabel(std::string(value) + (released ? " release_json" : " destructor"));
}
BENCHMARK(BM_ManySmallValuesPeakMemory)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Read, dispatch through the MCP server, authority and validation to an
// in-memory backend, and write the response line.
void BM_HandleToolCallLine(benchmark::State& state) {
  const auto server = vk::bench::fake_server();
  std::string out;
  for (auto _ : state) {
    out.clear();
    vk::write_json(vk::handle_request(server, *vk::parse_json(kCallLine)), out);
    benchmark::DoNotOptimize(out.data());
    vk::bench::forget_calls(server);
  }
}
BENCHMARK(BM_HandleToolCallLine);

// The request loop over 10,000 "runtime/identity" lines, from an in-memory
// file to /dev/null: the transport's cost per line including its system calls.
void BM_ServeIdentityLines(benchmark::State& state) {
  constexpr int kLines = 10'000;
  const auto server = vk::bench::fake_server();
  const int input = ::memfd_create("lines", 0);
  const int output = ::open("/dev/null", O_WRONLY);
  if (input < 0 || output < 0) std::abort();
  std::string lines;
  for (int i = 0; i < kLines; ++i) (lines += kIdentityLine) += '\n';
  if (::write(input, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) std::abort();
  for (auto _ : state) {
    ::lseek(input, 0, SEEK_SET);
    if (!vk::serve_json_lines(server, input, output)) std::abort();
  }
  ::close(input);
  ::close(output);
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["per_line"] =
      benchmark::Counter(kLines, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ServeIdentityLines)->Unit(benchmark::kMillisecond);

}  // namespace
