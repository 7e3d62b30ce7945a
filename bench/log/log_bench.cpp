// The cost of log events that the filter turns away, against an empty loop body as anchor.
#include <benchmark/benchmark.h>

#include "platform/log/log.h"
#include "platform/log/subscriber.h"

namespace {

// Logging entirely off (the default): the macro is one relaxed load and a compare.
void BM_DisabledEvent(benchmark::State& state) {
  std::uint64_t i = 0;
  for (auto _ : state) {
    KESTRUNE_DEBUG("corvane::socket", "datagram sent", {"len", i}, {"peer", "10.0.0.2:4433"});
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_DisabledEvent);

// Logging on for another target at a more severe level: still one load and a compare.
void BM_DisabledEventWhileWarnIsOn(benchmark::State& state) {
  platform::log::ScopedSubscriber scope(platform::log::Filter::parse("cli=warn").value(), nullptr);
  std::uint64_t i = 0;
  for (auto _ : state) {
    KESTRUNE_DEBUG("corvane::socket", "datagram sent", {"len", i});
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_DisabledEventWhileWarnIsOn);

// A level the filter allows somewhere but not for this target: the filter walk decides.
void BM_FilteredByTarget(benchmark::State& state) {
  platform::log::ScopedSubscriber scope(platform::log::Filter::parse("cli=debug").value(), nullptr);
  std::uint64_t i = 0;
  for (auto _ : state) {
    KESTRUNE_DEBUG("corvane::socket", "datagram sent", {"len", i});
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_FilteredByTarget);

void BM_Anchor(benchmark::State& state) {
  std::uint64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(++i);
}
BENCHMARK(BM_Anchor);

}  // namespace

BENCHMARK_MAIN();
