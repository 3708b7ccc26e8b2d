// Nodelist lookup: 10,000 random addresses looked up in a 30,000-node
// index of each kind, the 99th percentile of one lookup, against grep
// finding one node's line in the same nodelist text (its process start
// and one pass over the text: what a lookup without an index costs).
//
// Standalone: the index files are made under /tmp and removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "fido/ndl.h"
#include "fido/q_store.h"
#include "tests/support/nodelist_index.h"

namespace {

namespace fs = std::filesystem;

// There are far fewer greps than lookups because each one starts a shell and a process. 300
// samples still leave three at or above the 99th percentile.
constexpr size_t kNodes = 30000, kLookups = 10000, kGreps = 300;

// Empty until root() runs for the first time; main() removes the directory after the last
// benchmark.
std::string g_root;
// Every index is written from this list and every lookup is drawn from it, so each address asked
// for is in the index. root() fills it, so kind_dir() has to run before the list is used.
std::vector<ndlfix::Entry> g_nodes;

const std::string& root() {
  if (g_root.empty()) {
    char tmpl[] = "/tmp/kovbenchndl.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) g_root = tmpl;
    g_nodes = ndlfix::many(kNodes);
  }
  return g_root;
}

// An existing directory means the set was already written, so the grep benchmark and the fdx
// lookups share one set. The path ends in a slash because callers append file names directly.
std::string kind_dir(const char* kind, const std::function<void(const std::string&)>& write) {
  std::string d = root() + "/" + kind + "/";
  if (!fs::exists(d)) {
    fs::create_directories(d);
    write(d);
  }
  return d;
}

// Takes a copy, so sorting leaves the caller's samples alone. The index is p times the size, cut
// to an integer: 0.99 of 10,000 samples gives v[9900]. min() keeps p = 1 inside the array.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size())));
  return v[i];
}

void lookups(benchmark::State& state, const char* kind, const std::function<void(const std::string&)>& write) {
  std::string d = kind_dir(kind, write);
  std::snprintf(g_cfg.nodelist_dir, sizeof g_cfg.nodelist_dir, "%s", d.c_str());
  // The fixed seed gives every index kind the same sequence of addresses, and BM_GrepFloor the
  // same first 300 nodes.
  std::mt19937 rng(24);
  std::vector<double> us;
  size_t found = 0;
  for (auto _ : state) {
    us.clear();
    for (size_t i = 0; i < kLookups; ++i) {
      const ndlfix::Entry& e = g_nodes[rng() % g_nodes.size()];
      FtnAddr a{0, e.zone, e.net, e.node, e.point};
      // The clock encloses the lookup alone; drawing the address, storing the sample and freeing
      // the record stay outside.
      auto t0 = std::chrono::steady_clock::now();
      NodeRecord* r = ndl_lookup(a);
      auto t1 = std::chrono::steady_clock::now();
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      if (r != nullptr) ++found;
      q_temp_node_free(r);
    }
  }
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
  // Equals the number of lookups when every address was resolved; a lower figure means the times
  // include misses.
  state.counters["found"] = double(found);
}

// The lambda reads g_nodes when it is called, which is after root() has filled it.
void BM_Lookup_V7(benchmark::State& s) { lookups(s, "v7", [](const std::string& d) { ndlfix::write_v7(d, g_nodes); }); }
void BM_Lookup_Fdx(benchmark::State& s) { lookups(s, "fdx", [](const std::string& d) { ndlfix::write_fdx(d, g_nodes); }); }
void BM_Lookup_Idx(benchmark::State& s) { lookups(s, "idx", [](const std::string& d) { ndlfix::write_idx(d, g_nodes); }); }
void BM_Lookup_Sg(benchmark::State& s) { lookups(s, "sg", [](const std::string& d) { ndlfix::write_sg(d, g_nodes); }); }
void BM_Lookup_Gold(benchmark::State& s) { lookups(s, "gold", [](const std::string& d) { ndlfix::write_gold(d, g_nodes); }); }

// grep -F for one node's system name in the nodelist text of the fdx set.
void BM_GrepFloor(benchmark::State& state) {
  std::string d = kind_dir("fdx", [](const std::string& dir) { ndlfix::write_fdx(dir, g_nodes); });
  std::string list = d + "nodelist.123";
  std::mt19937 rng(24);
  std::vector<double> us;
  for (auto _ : state) {
    us.clear();
    for (size_t i = 0; i < kGreps; ++i) {
      const ndlfix::Entry& e = g_nodes[rng() % g_nodes.size()];
      // The commas on both sides make the name match a whole field, not part of a longer name.
      // With -m1 grep stops at the first hit, so the time depends on how far down the node stands.
      std::string cmd = "grep -F -m1 '," + e.system + ",' " + list + " >/dev/null";
      auto t0 = std::chrono::steady_clock::now();
      if (std::system(cmd.c_str()) != 0) state.SkipWithError("grep failed");
      auto t1 = std::chrono::steady_clock::now();
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
}

// Real time is needed because the work of grep happens in child processes, whose CPU time is not
// charged to this one. One iteration is enough, as it collects all the samples itself.
BENCHMARK(BM_GrepFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lookup_V7)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lookup_Fdx)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lookup_Idx)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lookup_Sg)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lookup_Gold)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the index files can be removed after the last
// benchmark.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (!g_root.empty()) fs::remove_all(g_root, ec);
  return 0;
}
