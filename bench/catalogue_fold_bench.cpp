// Reading the store's answer to the catalogue query and folding it into
// operation candidates, at 10 to 10,000 operations (five rows each).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "catalogue_document.hpp"
#include "common/json.hpp"
#include "semantic_authority/fuseki_backend/candidate.hpp"
#include "semantic_authority/fuseki_backend/fold.hpp"

namespace {

namespace fb = vk::semantic_authority::fuseki_backend;

// Reports the cost per operation next to the time per document.
void per_operation(benchmark::State& state, std::size_t operations) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(operations));
  state.counters["per_op"] = benchmark::Counter(
      static_cast<double>(operations), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReadCatalogueDocument(benchmark::State& state) {
  const auto operations = static_cast<std::size_t>(state.range(0));
  const std::string text = vk::bench::catalogue_result_text(operations);
  for (auto _ : state) benchmark::DoNotOptimize(vk::parse_json(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  per_operation(state, operations);
}

void BM_FoldCatalogueDocument(benchmark::State& state) {
  const auto operations = static_cast<std::size_t>(state.range(0));
  const vk::Json document = *vk::parse_json(vk::bench::catalogue_result_text(operations));
  for (auto _ : state) {
    auto candidates = fb::fold_sparql_results(document);
    if (!candidates || candidates->size() != operations) std::abort();
    benchmark::DoNotOptimize(candidates);
  }
  per_operation(state, operations);
}

// The text handed over in pieces, as the HTTP client delivers a body.
class PiecewiseText final : public vk::JsonInput {
 public:
  explicit PiecewiseText(std::string_view text) : rest_(text) {}
  std::size_t read(char* buffer, std::size_t capacity) override {
    const std::size_t n = std::min({capacity, rest_.size(), std::size_t{16384}});
    std::copy_n(rest_.data(), n, buffer);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

// Text to listed tools: what a listing does with the body as it arrives,
// folding rows as they are read.
void BM_ReadFoldAndList(benchmark::State& state) {
  const auto operations = static_cast<std::size_t>(state.range(0));
  const std::string text = vk::bench::catalogue_result_text(operations);
  for (auto _ : state) {
    PiecewiseText input(text);
    auto candidates = fb::read_sparql_results(input);
    if (!candidates || candidates->size() != operations) std::abort();
    benchmark::DoNotOptimize(fb::list_candidates(std::move(*candidates)));
  }
  per_operation(state, operations);
}

BENCHMARK(BM_ReadCatalogueDocument)->RangeMultiplier(10)->Range(10, 10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FoldCatalogueDocument)->RangeMultiplier(10)->Range(10, 10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFoldAndList)->RangeMultiplier(10)->Range(10, 10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
