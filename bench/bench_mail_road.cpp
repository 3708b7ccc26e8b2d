// The whole mail road against the standard tools, in one run through the
// same exim and dovecot: a file sent by one kovaline (`kovaline -s`,
// SEAT dialect, base64, through exim with SMTP AUTH) and fetched and
// decoded by a second one (`kovaline -f`, by POP3 from dovecot), against
// `base64 | curl smtp://` sending the same file as a MIME mail, `curl
// pop3://` fetching it and `munpack` decoding it. Both report the seconds
// from the start of sending until the decoded file is on disk, exim's
// delivery included; the kovaline case also reports the anchor's time and
// the ratio anchor / kovaline (above 1: kovaline is faster).
//
// Runs standalone as root with exim4, dovecot, curl and munpack (mpack)
// installed; the programs kovaline, kovconf and kov.dat are taken from the
// directory of this program. KOV_BENCH_MAIL_MB: the file size in MB
// (default 100). Each case also prints the time of its steps on standard
// error; KOV_BENCH_WRAP and KOV_BENCH_WRAP_FETCH are put before the
// sending and the fetching kovaline (a profiler, strace).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/mailchain.h"
#include "tests/support/scratch.h"

namespace {

using Clock = std::chrono::steady_clock;

long env_long(const char* name, long def) {
  const char* e = std::getenv(name);
  long v = e != nullptr ? std::atol(e) : def;
  return v > 0 ? v : def;
}

std::string here() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

bool same_files(const std::string& a, const std::string& b) {
  return sh("cmp -s '" + a + "' '" + b + "'") == 0;
}

// One node: its TOML description built by kovconf, with the account that
// sends through exim and fetches user@kov.test from dovecot, and the peer
// reached at peer_user@kov.test.
bool make_node(const std::string& dir, const std::string& addr, const std::string& user, const std::string& peer_addr,
               const std::string& peer_user, const kovtest::MailChain& chain) {
  for (const char* d : {"", "/inbound", "/secure", "/outbound", "/queue", "/temp", "/work", "/sem", "/netmail", "/log"})
    mkdir((dir + d).c_str(), 0755);
  auto p = [&](const char* d) { return "\"" + dir + "/" + d + "/\""; };
  std::string smtp = "127.0.0.1:" + std::to_string(chain.smtp_port);
  std::string pop3 = "127.0.0.1:" + std::to_string(chain.pop3_port);
  std::ofstream t(dir + ".toml");
  t << "[general]\nsysop_name = \"Sysop\"\nsystem_name = \"bench\"\nstamp = 1\nakas = [\"" << addr
    << "\"]\ntemp_dir = " << p("temp") << "\nqueue_dir = " << p("queue") << "\nwork_dir = " << p("work")
    << "\nsemaphore_dir = " << p("sem") << "\nnetmail_dir = " << p("netmail") << "\ninbound_dir = " << p("inbound")
    << "\nsecure_inbound_dir = " << p("secure") << "\nlog_file = \"" << dir << "/log/kovaline.log\"\nlog_mask = 0x3f\n"
    << "mailer_kind = 1\nmailer_dir = " << p("outbound") << "\nmailer_sem_dir = " << p("sem") << "\n\n"
    << "[[general.account]]\nname = \"isp\"\naccount_type = 0\nmail_user = \"" << user
    << "\"\nmail_domain = \"kov.test\"\nsmtp_host = \"" << smtp
    << "\"\nsmtp_user = \"fido\"\nsmtp_password = \"secret\"\npop3_host = \"" << pop3 << "\"\npop3_user = \"" << user
    << "\"\npop3_password = \"secret\"\nin_fetch_cycle = true\naccept_seat = true\n\n"
    << "[[node]]\nname = \"peer\"\nakas = [\"" << peer_addr << "\"]\nfetch_kind = \"mail\"\nsend_kind = \"mail\"\n"
    << "[node.fetch_link]\naccount_mask = 1\n[[node.fetch_link.rules]]\ntest = 1\nchain = 2\npattern = \"" << peer_user
    << "@kov.test\"\n[node.send_link]\naddress = \"" << peer_user
    << "@kov.test\"\nsubject = \"bench\"\ndialect = 1\nencoding = 0\naccount_mask = 1\n";
  t.close();
  std::string bin = here();
  if (sh("'" + bin + "/kovconf' build '" + dir + ".toml' '" + dir + "' >/dev/null 2>&1") != 0) return false;
  std::error_code ec;
  std::filesystem::copy_file(bin + "/kov.dat", dir + "/kov.dat", std::filesystem::copy_options::overwrite_existing, ec);
  return !ec;
}

struct Road {
  kovtest::MailChain chain;
  std::string root, file;
  size_t mb = 0;
  bool ok = false;
  double anchor_s = 0;

  Road() {
    mb = size_t(env_long("KOV_BENCH_MAIL_MB", 100));
    uid_t uid;
    gid_t gid;
    if (geteuid() != 0 || !ensure_test_account(&uid, &gid)) return;
    char tmpl[] = "/tmp/kovbenchmail.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    root = tmpl;
    chmod(root.c_str(), 0755);
    chain.exim_main = "message_size_limit = 0\n";
    if (!chain.start(root + "/chain", uid, gid).empty()) return;
    file = root + "/road.bin";
    std::ofstream f(file, std::ios::binary);
    std::mt19937_64 g(7);
    std::vector<uint64_t> chunk(1 << 17);
    for (size_t done = 0; done < mb << 20; done += chunk.size() * 8) {
      for (uint64_t& v : chunk) v = g();
      f.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size() * 8));
    }
    f.close();
    ok = make_node(root + "/a", "2:5020/100", "nodea", "2:5020/200", "nodeb", chain) &&
         make_node(root + "/b", "2:5020/200", "nodeb", "2:5020/100", "nodea", chain);
  }
  ~Road() {
    chain.stop();
    if (!root.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  }
  // Waits until exim has delivered what it took.
  void delivered() {
    for (int i = 0; i < 2000 && !kovtest::dir_names(chain.t + "/spool/input").empty(); ++i) usleep(5000);
  }
  void empty_box() { sh("rm -f " + chain.t + "/mail/nodeb/Maildir/new/* " + chain.t + "/mail/nodeb/Maildir/cur/*"); }
};

Road& road() {
  static Road r;
  return r;
}

// base64 | curl smtp://, curl pop3://, munpack.
double run_anchor(Road& r) {
  std::string d = r.root + "/anchor";
  std::filesystem::create_directories(d);
  std::string head = d + "/head.txt";
  std::ofstream(head) << "From: nodea@kov.test\r\nTo: nodeb@kov.test\r\nSubject: anchor\r\nMIME-Version: 1.0\r\n"
                         "Content-Type: application/octet-stream; name=\"road.bin\"\r\n"
                         "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"road.bin\"\r\n\r\n";
  std::string smtp = "smtp://127.0.0.1:" + std::to_string(r.chain.smtp_port);
  std::string pop3 = "pop3://nodeb:secret@127.0.0.1:" + std::to_string(r.chain.pop3_port) + "/1";
  auto t0 = Clock::now();
  bool ok = sh("(cat '" + head + "'; base64 '" + r.file + "') | curl -s --max-time 600 " + smtp +
               " --mail-from nodea@kov.test --mail-rcpt nodeb@kov.test --user fido:secret -T -") == 0;
  auto t1 = Clock::now();
  r.delivered();
  auto t2 = Clock::now();
  ok = ok && sh("curl -s --max-time 600 '" + pop3 + "' -o '" + d + "/mail.eml'") == 0;
  auto t3 = Clock::now();
  ok = ok && sh("cd '" + d + "' && munpack -q -f mail.eml >/dev/null 2>&1") == 0;
  std::fprintf(stderr, "anchor send %.2f deliver %.2f fetch %.2f munpack %.2f\n",
               std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
               std::chrono::duration<double>(t3 - t2).count(), std::chrono::duration<double>(Clock::now() - t3).count());
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ok = ok && same_files(r.file, d + "/road.bin");
  std::filesystem::remove_all(d);
  r.empty_box();
  return ok ? s : -1;
}

// kovaline -s on node A, exim's delivery, kovaline -f on node B.
double run_kovaline(Road& r) {
  std::string a = r.root + "/a", b = r.root + "/b";
  std::string src = a + "/road.bin";
  std::error_code ec;
  std::filesystem::copy_file(r.file, src, std::filesystem::copy_options::overwrite_existing, ec);
  // node 2:5020/200 in the main zone: outbound/139c00c8.flo
  std::ofstream(a + "/outbound/139c00c8.flo") << "^" << src << "\n";
  std::string bin = here();
  auto t0 = Clock::now();
  const char* wrap = std::getenv("KOV_BENCH_WRAP");
  bool ok = sh("cd '" + a + "' && " + (wrap ? wrap : "") + " '" + bin + "/kovaline' -s >/dev/null 2>&1") == 0;
  auto t1 = Clock::now();
  r.delivered();
  auto t2 = Clock::now();
  const char* wrap_f = std::getenv("KOV_BENCH_WRAP_FETCH");
  ok = ok && sh("cd '" + b + "' && " + (wrap_f ? wrap_f : "") + " '" + bin + "/kovaline' -f >/dev/null 2>&1") == 0;
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::fprintf(stderr, "kov send %.2f deliver %.2f fetch %.2f\n", std::chrono::duration<double>(t1 - t0).count(),
               std::chrono::duration<double>(t2 - t1).count(), std::chrono::duration<double>(Clock::now() - t2).count());
  ok = ok && same_files(r.file, b + "/inbound/road.bin");
  std::filesystem::remove(b + "/inbound/road.bin", ec);
  r.empty_box();
  return ok ? s : -1;
}

void BM_MailRoadAnchor(benchmark::State& state) {
  Road& r = road();
  if (!r.ok) {
    state.SkipWithError("needs root, exim4, dovecot, curl and munpack");
    return;
  }
  for (auto _ : state) {
    double s = run_anchor(r);
    if (s < 0) {
      state.SkipWithError("the anchor did not bring the file over");
      return;
    }
    state.SetIterationTime(s);
    r.anchor_s = s;
  }
  state.SetBytesProcessed(int64_t(r.mb << 20) * int64_t(state.iterations()));
}

void BM_MailRoadKovaline(benchmark::State& state) {
  Road& r = road();
  if (!r.ok) {
    state.SkipWithError("needs root, exim4, dovecot, curl and munpack");
    return;
  }
  double s = 0;
  for (auto _ : state) {
    s = run_kovaline(r);
    if (s < 0) {
      state.SkipWithError("kovaline did not bring the file over");
      return;
    }
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(int64_t(r.mb << 20) * int64_t(state.iterations()));
  state.counters["anchor_s"] = r.anchor_s;
  state.counters["ratio"] = r.anchor_s > 0 && s > 0 ? r.anchor_s / s : 0;
}

BENCHMARK(BM_MailRoadAnchor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_MailRoadKovaline)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
