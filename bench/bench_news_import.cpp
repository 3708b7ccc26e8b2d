// The news import against suck on the same server: a private innd holds
// 10,000 articles of one group; kovaline (configured by kovconf from TOML)
// imports all of them over NNTP and gates each into an echomail packet,
// suck fetches the same articles into a directory, one file each. One
// run of each; prints both times and the ratio suck / kovaline (above 1:
// kovaline is faster).
//
//   build/bench_news_import   (as root; needs inn2 and suck)
//   KOV_BENCH_NEWS_COUNT changes the number of articles, KOV_BENCH_NEWS_TASKS
//   the number of import tasks kovaline runs on the server (1 by default).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/inn.h"

namespace {

const std::string kGroup = "kov.bench";
// Made absolute in main(), because the command that starts kovaline changes directory first.
std::string g_bin;   // where kovaline, kovconf and kov.dat lie
std::string g_root;  // scratch
kovtest::InnServer g_inn;
int g_count = 10000;
int g_tasks = 1;  // import tasks on the one server
// Zero means that the benchmark did not run; main() prints the ratio when both are above zero.
double g_kov_s = 0, g_suck_s = 0;
// Set by setup() when the server cannot be used. Both benchmarks then skip, and main() prints the
// text.
std::string g_error;

// Returns the exit status, or -1 when the command was ended by a signal or could not be started,
// so a comparison with 0 covers each kind of failure.
int shell(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The articles of the group, with a body of 40 lines each.
std::vector<std::string> articles() {
  std::string body;
  for (int l = 0; l < 40; ++l)
    body += "A line of the article body, long enough to look like news text " + std::to_string(l) + ".\n";
  std::vector<std::string> out;
  // The running number makes each Message-ID unique; a news server refuses an article whose ID it
  // already has.
  for (int i = 1; i <= g_count; ++i)
    out.push_back("From: Poster <poster@example.com>\nNewsgroups: " + kGroup + "\nSubject: Bench article " +
                  std::to_string(i) + "\nMessage-ID: <bench" + std::to_string(i) + "@example.com>\n\n" + body);
  return out;
}

// Checks the tools before it creates anything, then starts the server and fills the group. All of
// this happens outside the timed parts.
bool setup() {
  if (const char* c = std::getenv("KOV_BENCH_NEWS_COUNT")) g_count = std::atoi(c);
  // Clamped to 1 to 16: text or 0 gives 1, and 40 gives 16.
  if (const char* t = std::getenv("KOV_BENCH_NEWS_TASKS")) g_tasks = std::max(1, std::min(16, std::atoi(t)));
  std::string why = kovtest::inn_unavailable();
  if (!why.empty()) {
    g_error = why;
    return false;
  }
  if (access("/usr/bin/suck", X_OK) != 0) {
    g_error = "suck is not installed";
    return false;
  }
  char tmpl[] = "/tmp/kovbench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_root = tmpl;
  g_error = g_inn.start(g_root + "/inn", {kGroup});
  if (!g_error.empty()) return false;
  int posted = g_inn.post_all(articles());
  // A partial load counts as failure, since both programs are reported against g_count articles.
  if (posted != g_count) {
    g_error = "innd took " + std::to_string(posted) + " articles";
    return false;
  }
  return true;
}

// Writes two TOML files, has kovconf build both into one directory, and times a single kovaline
// process there. Everything up to the loop is preparation and stays out of the time.
void BM_kovaline(benchmark::State& state) {
  if (!g_error.empty()) {
    state.SkipWithError(g_error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  std::string d = g_root + "/kov";
  for (const char* sub : {"temp", "queue", "work", "sem", "netmail", "inbound", "secure", "log", "outbound"})
    std::filesystem::create_directories(d + "/" + sub);
  // Gives a quoted TOML string with a closing slash: p("temp") becomes the scratch path followed
  // by "/kov/temp/", quotes included.
  auto p = [&](const char* s) { return "\"" + d + "/" + s + "/\""; };
  // news_fetch_limit is written as the number of tasks minus one, so the default of one task gives
  // 0 and the maximum of 16 gives 15.
  std::string toml =
      "[general]\nsysop_name = \"Bench\"\nsystem_name = \"bench\"\nstamp = 1\nakas = [\"2:5020/100.0\"]\n"
      "temp_dir = " + p("temp") + "\nqueue_dir = " + p("queue") + "\nwork_dir = " + p("work") +
      "\nsemaphore_dir = " + p("sem") + "\nnetmail_dir = " + p("netmail") + "\ninbound_dir = " + p("inbound") +
      "\nsecure_inbound_dir = " + p("secure") + "\nlog_file = \"" + d + "/log/kovaline.log\"\nlog_mask = 0x3f\n"
      "mailer_kind = 1\nmailer_dir = " + p("outbound") + "\nmailer_sem_dir = " + p("sem") + "\n" +
      "news_fetch_limit = " + std::to_string(g_tasks - 1) + "\n";
  // The server entry carries the port that the private innd was given. The gateway entry refers to
  // it by index 0 and ties the newsgroup to the echo area NEWS.BENCH.
  std::string gw =
      "[gateway]\nakas = [\"2:5020/100\"]\ndefault_domain = \"fidonet.example\"\nkeep_msgid = true\n"
      "[[gateway.news_server]]\nname = \"inn\"\nsource = 0\nhost = \"127.0.0.1:" + std::to_string(g_inn.port) +
      "\"\ntimeout = 60\n[[gateway.entry]]\nkind = 7\naccount_mask = 1\npacket_mode = 2\nftn_addr = "
      "\"2:5020/200.0\"\narea = \"NEWS.BENCH\"\n[gateway.entry.news_area]\nmark = 0\nserver_index = 0\n"
      "entry_index = 65535\nnewsgroup = \"" + kGroup + "\"\n";
  FILE* f = std::fopen((g_root + "/kov.toml").c_str(), "w");
  std::fputs(toml.c_str(), f);
  std::fclose(f);
  f = std::fopen((g_root + "/gw.toml").c_str(), "w");
  std::fputs(gw.c_str(), f);
  std::fclose(f);
  // The steps stop at the first failure. Only standard output is discarded, so error messages of
  // kovconf still reach the terminal.
  if (shell(g_bin + "/kovconf build " + g_root + "/kov.toml " + d + " >/dev/null") != 0 ||
      shell(g_bin + "/kovconf build " + g_root + "/gw.toml " + d + " >/dev/null") != 0 ||
      shell("cp " + g_bin + "/kov.dat " + d + "/") != 0) {
    state.SkipWithError("kovconf failed");
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // An optional command placed in front of kovaline, such as a profiler or tracer; its own cost
    // is then part of the measured time.
    const char* wrap = std::getenv("KOV_BENCH_WRAP");
    int rc = shell("cd " + d + " && " + (wrap != nullptr ? std::string(wrap) + " " : std::string()) + g_bin +
                   "/kovaline -f n >/dev/null 2>&1");
    g_kov_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) state.SkipWithError("kovaline failed");
    // Hands the wall time to the library, which uses it because the benchmark is registered with
    // UseManualTime.
    state.SetIterationTime(g_kov_s);
  }
  state.counters["articles"] = g_count;
}

// Runs suck against the same server and group, with its own directories for data, messages and
// temporary files.
void BM_suck(benchmark::State& state) {
  if (!g_error.empty()) {
    state.SkipWithError(g_error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  std::string d = g_root + "/suck";
  for (const char* sub : {"data", "msgs", "tmp"}) std::filesystem::create_directories(d + "/" + sub);
  FILE* f = std::fopen((d + "/data/sucknewsrc").c_str(), "w");
  // The 0 is the last article number already seen, so suck starts from the beginning of the group.
  std::fprintf(f, "%s 0\n", kGroup.c_str());
  std::fclose(f);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // The program's output goes to suck.out in the scratch directory, where it can be read when
    // KOV_BENCH_KEEP is set.
    int rc = shell("cd " + d + " && /usr/bin/suck 127.0.0.1 -N " + std::to_string(g_inn.port) + " -dd " + d +
                   "/data -dm " + d + "/msgs -dt " + d + "/tmp -m -q >" + d + "/suck.out 2>&1");
    g_suck_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) state.SkipWithError("suck failed");
    state.SetIterationTime(g_suck_s);
  }
  state.counters["articles"] = g_count;
}

// Manual time is used because the work is done in child processes, which the library's CPU clock
// for this process would miss.
BENCHMARK(BM_kovaline)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_suck)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Prepares the server before the benchmarks run and removes everything afterwards. The programs
// are looked for beside this executable, so it has to be started by a path, as in the example
// above.
int main(int argc, char** argv) {
  g_bin = std::filesystem::absolute(std::filesystem::path(argv[0])).parent_path().string();
  setup();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_error.empty() && g_kov_s > 0 && g_suck_s > 0) {
    // Counts what suck stored, so the reader can see whether it fetched as many articles as were
    // posted. With the error code a missing directory gives a count of 0 instead of an exception.
    size_t files = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(g_root + "/suck/msgs", ec);
         it != std::filesystem::directory_iterator(); ++it)
      ++files;
    std::printf("news import of %d articles: kovaline (%d task%s) %.2f s, suck %.2f s (%zu files), "
                "ratio suck/kovaline %.2f\n",
                g_count, g_tasks, g_tasks == 1 ? "" : "s", g_kov_s, g_suck_s, files, g_suck_s / g_kov_s);
  } else if (!g_error.empty()) {
    std::printf("not run: %s\n", g_error.c_str());
  }
  // The server is stopped before its directory is removed. KOV_BENCH_KEEP keeps the files for
  // inspection but does not keep the server running.
  g_inn.stop();
  if (!g_root.empty() && std::getenv("KOV_BENCH_KEEP") == nullptr) std::filesystem::remove_all(g_root);
  return 0;
}
