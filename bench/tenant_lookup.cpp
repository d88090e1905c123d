// The tenant gate's lookup of a project's tenant at Core: a cache hit against
// a miss (one GET to Core). CORE_SERVICE_URL names a running kav-core that
// knows the project given as the first argument.
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/tenant_gate.hpp"

namespace {

std::string g_project = "bench";

void BM_TenantLookupCached(benchmark::State& state) {
  kav::core_project_tenant(g_project);
  for (auto _ : state) benchmark::DoNotOptimize(kav::core_project_tenant(g_project));
}
BENCHMARK(BM_TenantLookupCached);

void BM_TenantLookupMiss(benchmark::State& state) {
  for (auto _ : state) {
    kav::forget_project_tenants();
    benchmark::DoNotOptimize(kav::core_project_tenant(g_project));
  }
}
BENCHMARK(BM_TenantLookupMiss);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc > 1) g_project = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
