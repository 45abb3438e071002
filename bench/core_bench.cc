/*
 * Times RenderEnvelope on a fixed three-field object, built once before the loop so that its
 * construction stays out of the figure.
 */
#include <benchmark/benchmark.h>

#include "core/response.h"

namespace {

void BM_EnvelopeSerialise(benchmark::State& state) {
  norla::core::Json data = norla::core::Json::object();
  data["id"] = "123456789012345678";
  data["name"] = "可口可乐 330ml";
  data["price"] = 3.5;
  for (auto _ : state) benchmark::DoNotOptimize(norla::core::RenderEnvelope(0, "success", &data, "req-1"));
}
BENCHMARK(BM_EnvelopeSerialise);

}  // namespace
