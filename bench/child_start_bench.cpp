// What starting a run costs under each containment: /bin/true run to its
// end, its output drained and everything it started ended. The containment
// is settled once a process, so the binary is run once per containment:
//
//   VK_BENCH_CONTAINMENT=namespace build/vk_child_start_bench
//   VK_BENCH_CONTAINMENT=tracked build/vk_child_start_bench
//
// (scripts/bench.sh runs both). With VK_BENCH_HIDE set to a file, that file
// is hidden from the runs, which adds a mount namespace to each.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "os/child_process.hpp"

namespace {

void run_true(benchmark::State& state) {
  const char* name = std::getenv("VK_BENCH_CONTAINMENT");
  const auto wanted = vk::os::containment_from_name(name != nullptr ? name : "namespace");
  std::vector<std::string> hidden;
  if (const char* file = std::getenv("VK_BENCH_HIDE"); file != nullptr) hidden.emplace_back(file);
  const auto in_force = vk::os::set_up_containment(wanted.value_or(vk::os::Containment::Namespace), hidden);
  state.SetLabel(std::string(vk::os::containment_name(in_force)) + (hidden.empty() ? "" : ", hiding a file"));
  const vk::os::ChildCommand command{
      .program = "/bin/true", .arguments = {}, .working_directory = "/", .environment = {}, .input = {}};
  for (auto _ : state) {
    auto run = vk::os::run_child(command, {});
    if (!run || run->wait_status != 0) state.SkipWithError("the run failed");
  }
}
BENCHMARK(run_true)->Unit(benchmark::kMicrosecond);

}  // namespace
