// POP3 intake from dovecot against curl on the same server in the same run:
// many small messages (messages per second) and one large message (MB/s).
// The intake runs the real reader loop (LIST, TOP, RETR of every message
// into a temporary file) with a dispatcher that keeps every mail, so the
// server holds the same messages for every run; curl fetches the same
// messages over one connection into files.
//
// Runs standalone as root: dovecot (package dovecot-pop3d) is set up in a
// fresh directory under /tmp and removed afterwards. Sizes by environment:
// KOV_BENCH_POP3_COUNT (default 1000), KOV_BENCH_POP3_KB (20),
// KOV_BENCH_POP3_BIG_MB (100).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/net.h"
#include "mailxport/mdisp.h"
#include "mailxport/mfetch.h"
#include "mailxport/pop3.h"
#include "tests/support/scratch.h"

namespace {

// Unset, non-numeric, zero and negative values all give the default, so the sizes used below are
// at least 1.
long env_long(const char* name, long def) {
  const char* e = std::getenv(name);
  long v = e != nullptr ? std::atol(e) : def;
  return v > 0 ? v : def;
}

// A private dovecot with two mailboxes. start() may fail at any step and leave things half made;
// stop() cleans up from whatever state pid and root show.
struct Server {
  std::string root;
  uint16_t port = 0;
  // Zero while no server process is known, which makes stop() skip the signals.
  pid_t pid = 0;
  long count = 0;
  long kb = 0;
  long big_mb = 0;
  // Set once a connection has succeeded; server() hands out the object on this flag alone.
  bool ok = false;

  // A mail of about `bytes` bytes in lines of 76 characters.
  static bool write_mail(const std::string& path, const std::string& subject, size_t bytes, uid_t uid, gid_t gid) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    std::string head = "From: ann@a.net\nTo: fido@kov.test\nSubject: " + subject + "\n\n";
    std::fwrite(head.data(), 1, head.size(), f);
    // 75 characters and the newline make the 76, and a block of 1024 such lines has 77,824 bytes.
    // A 20 KB mail therefore takes one cut block, and the last line may end early.
    std::string line(75, 'x');
    line += '\n';
    std::string block;
    for (int i = 0; i < 1024; ++i) block += line;
    // The header counts towards the size, so the file has exactly the requested length unless the
    // header alone is longer.
    size_t done = head.size();
    while (done < bytes) {
      size_t n = std::min(block.size(), bytes - done);
      if (std::fwrite(block.data(), 1, n, f) != n) break;
      done += n;
    }
    bool good = std::fclose(f) == 0 && done >= bytes;
    // The mail is written as root but the server reads it under the test account, so ownership has
    // to change.
    return good && chown(path.c_str(), uid, gid) == 0;
  }

  // Creates the mailboxes, picks a port, writes the configuration, starts dovecot and waits until
  // it answers. Root is needed to give files to the test account and to run the server.
  bool start() {
    count = env_long("KOV_BENCH_POP3_COUNT", 1000);
    kb = env_long("KOV_BENCH_POP3_KB", 20);
    big_mb = env_long("KOV_BENCH_POP3_BIG_MB", 100);
    if (access("/usr/sbin/dovecot", X_OK) != 0) {
      std::fprintf(stderr, "dovecot is not installed (package dovecot-pop3d)\n");
      return false;
    }
    uid_t uid;
    gid_t gid;
    if (geteuid() != 0 || !ensure_test_account(&uid, &gid)) {
      std::fprintf(stderr, "needs root and the test account\n");
      return false;
    }
    char tmpl[] = "/tmp/kovbpop3.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    root = tmpl;
    // mkdtemp creates the directory with mode 0700; the server processes under the test account
    // could not enter it without this.
    chmod(root.c_str(), 0755);
    mkdir((root + "/log").c_str(), 0755);
    // The user name is also the directory name, which the %u in mail_location relies on.
    for (const char* user : {"fido", "big"}) {
      std::string u = root + "/" + user;
      // Parents come before children because mkdir creates one level at a time; the empty string
      // stands for the user's own directory.
      for (const char* sub : {"", "/Maildir", "/Maildir/new", "/Maildir/cur", "/Maildir/tmp"}) {
        mkdir((u + sub).c_str(), 0755);
        if (chown((u + sub).c_str(), uid, gid) != 0) return false;
      }
    }
    // The index appears in the time part and again after the M, so every file name in the mailbox
    // is unique.
    for (long i = 0; i < count; ++i)
      if (!write_mail(root + "/fido/Maildir/new/" + std::to_string(1700000000 + i) + ".M" + std::to_string(i) + ".b",
                      "m" + std::to_string(i), size_t(kb) * 1024, uid, gid))
        return false;
    if (!write_mail(root + "/big/Maildir/new/1700000000.M0.b", "big", size_t(big_mb) << 20, uid, gid)) return false;
    kovtest::write_file(root + "/dovecot.passwd", "fido:{PLAIN}secret\nbig:{PLAIN}secret\n");

    // Binding to port 0 finds a free port number. The socket is closed again before dovecot
    // starts, as dovecot has to bind to that port itself.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
    ::close(fd);
    port = ntohs(a.sin_port);

    std::ofstream conf(root + "/dovecot.conf");
    // base_dir decides where master.pid appears, which the wait loop below reads. Plain-text
    // logins are allowed because the connection stays on loopback without TLS.
    conf << "protocols = pop3\nlisten = 127.0.0.1\nbase_dir = " << root << "/run\nstate_dir = " << root
         << "/state\nlog_path = " << root << "/log/dovecot.log\nssl = no\ndisable_plaintext_auth = no\n"
         << "auth_mechanisms = plain apop\nmail_location = maildir:" << root << "/%u/Maildir\n"
         << "default_internal_user = kovtest\ndefault_login_user = kovtest\nfirst_valid_uid = 1\n"
         << "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " << port
         << "\n  }\n}\npassdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << root
         << "/dovecot.passwd\n}\nuserdb {\n  driver = static\n  args = uid=kovtest gid=" << gid << " home=" << root
         << "/%u\n}\n";
    // Closing writes out the buffered text before dovecot reads the file.
    conf.close();
    std::string cmd = "/usr/sbin/dovecot -c " + root + "/dovecot.conf >" + root + "/start.out 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    // The start command returns while the server is still coming up, so this polls up to 200 times
    // at 50 ms, about 10 seconds. Ready means both a process number in master.pid and an accepted
    // connection. If the time runs out, pid may be set already, and stop() can still end the
    // process.
    for (int i = 0; i < 200; ++i) {
      usleep(50000);
      std::string p = kovtest::read_file(root + "/run/master.pid");
      pid = p.empty() ? 0 : pid_t(std::atoi(p.c_str()));
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in b{};
      b.sin_family = AF_INET;
      b.sin_port = htons(port);
      b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = pid > 0 && ::connect(s, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
      ::close(s);
      if (up) {
        ok = true;
        return true;
      }
    }
    return false;
  }

  // Waits up to 100 times 50 ms, about 5 seconds, for the process to go before its files are
  // deleted. pid and root are reset, so a second call, or one without a start, does nothing.
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) usleep(50000);
    }
    pid = 0;
    if (!root.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
    root.clear();
  }
};

Server g_server;
// Kept apart from Server::ok so that a failed start is not tried again by each benchmark.
bool g_started = false;

Server* server() {
  if (!g_started) {
    g_started = true;
    if (!g_server.start()) std::fprintf(stderr, "dovecot could not be set up\n");
  }
  return g_server.ok ? &g_server : nullptr;
}

// Results of the last run of each kind, for the ratios.
double g_secs[4];
// Set to zero by kov_intake and raised by fetch_and_keep; the benchmarks compare it with the
// number of messages expected.
long g_msgs_fetched;

// A dispatcher that fetches every accepted top whole (as the real one
// does) and keeps the mail on the server.
int fetch_and_keep(MailIntakeCtx* ctx, FileHandle* fh, int number, int complete) {
  if (!complete) {
    // The file holds the top of the message at this point and is emptied before the whole message
    // goes in. ftruncate does not move the file position, so the last seek is needed to start
    // writing at 0.
    if (fio_seek(fh, 0, SEEK_END) != 0 || ::ftruncate(fh->fd, 0) != 0 || fio_seek(fh, 0, SEEK_SET) != 0)
      return MBOX_STOP;
    // The cast holds because this function is installed just around mbox_read_pop3, whose link is
    // a POP3 connection.
    if (pop3c_retr(static_cast<Pop3Conn*>(ctx->link), number, fh) < 0) return MBOX_STOP;
  }
  // Reached after a successful fetch, so a failed message leaves the count short and the benchmark
  // reports it.
  ++g_msgs_fetched;
  return MBOX_KEEP;
}

// Resets the configuration, points the intake at one mailbox, swaps in fetch_and_keep and times a
// single call of the reader. The time covers connecting, logging in and all messages, but not this
// preparation.
double kov_intake(Server* s, const char* user, const std::string& work) {
  g_cfg = GeneralConfig{};
  g_cfg.dial_on_demand = false;
  g_cfg.log_mask = 0;
  g_cfg.io_timeout_extra = 0;
  if (g_link_up == 0) net_go_online(60, 60, 0, nullptr);
  std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/", work.c_str());
  std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/", work.c_str());
  // The hook is global: it is put back after the run, so later users get mbox_process_message
  // again.
  g_mbox_fetch_hooks.process = fetch_and_keep;
  MailAccount acc{};
  acc.type = MAT_POP3;
  std::snprintf(acc.pop3_host, sizeof acc.pop3_host, "127.0.0.1:%u", unsigned(s->port));
  std::snprintf(acc.pop3_user, sizeof acc.pop3_user, "%s", user);
  std::snprintf(acc.pop3_password, sizeof acc.pop3_password, "secret");
  MailIntakeCtx ctx{};
  ctx.account = &acc;
  g_msgs_fetched = 0;
  auto t0 = std::chrono::steady_clock::now();
  // No result is taken here; the callers judge the run by g_msgs_fetched.
  mbox_read_pop3(&ctx);
  auto t1 = std::chrono::steady_clock::now();
  g_mbox_fetch_hooks.process = mbox_process_message;
  return std::chrono::duration<double>(t1 - t0).count();
}

// curl over one connection: every URL of the config file in one process.
double curl_fetch(Server* s, const char* user, long first, long last, const std::string& out) {
  std::string cfg = out + "/curl.cfg";
  {
    // The inner block closes the stream, so the file is complete before curl opens it.
    std::ofstream f(cfg);
    // Messages are addressed by their number in the mailbox, from first to last inclusive, each
    // with its own output file.
    for (long n = first; n <= last; ++n)
      f << "url = \"pop3://" << user << ":secret@127.0.0.1:" << s->port << "/" << n << "\"\noutput = \"" << out
        << "/" << n << "\"\n";
  }
  std::string cmd = "curl -s --max-time 900 -K " + cfg + " >/dev/null 2>&1";
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  auto t1 = std::chrono::steady_clock::now();
  // A failed run gives -1, and the callers leave their entry in g_secs untouched.
  if (rc != 0) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

// Removes what an earlier run of the same name left, so old output cannot be mistaken for new. It
// lies under the server root and goes away with it in stop().
std::string fresh_dir(Server* s, const char* name) {
  std::string d = s->root + "/" + name;
  std::error_code ec;
  std::filesystem::remove_all(d, ec);
  mkdir(d.c_str(), 0700);
  return d;
}

void BM_Pop3IntakeKov(benchmark::State& state) {
  Server* s = server();
  if (s == nullptr) {
    state.SkipWithError("dovecot could not be set up");
    return;
  }
  std::string work = fresh_dir(s, "kov");
  // Iterations can repeat because the mail stays on the server. The array keeps the last time, so
  // the rates below describe the last iteration and not an average.
  for (auto _ : state) {
    double secs = kov_intake(s, "fido", work);
    state.SetIterationTime(secs);
    g_secs[0] = secs;
    if (g_msgs_fetched != s->count) state.SkipWithError("not every message was fetched");
  }
  state.counters["msgs_per_s"] = double(s->count) / g_secs[0];
  // 1000 messages of 20 KB are 20,000 / 1024, about 19.5 MB, divided by the seconds of the run.
  state.counters["MB_per_s"] = double(s->count) * double(s->kb) / 1024.0 / g_secs[0];
}

void BM_Pop3IntakeCurl(benchmark::State& state) {
  Server* s = server();
  if (s == nullptr) {
    state.SkipWithError("dovecot could not be set up");
    return;
  }
  std::string out = fresh_dir(s, "curl");
  for (auto _ : state) {
    // The server numbers the messages from 1, so this range covers the whole mailbox.
    double secs = curl_fetch(s, "fido", 1, s->count, out);
    if (secs < 0) {
      state.SkipWithError("curl failed");
      return;
    }
    state.SetIterationTime(secs);
    g_secs[1] = secs;
  }
  state.counters["msgs_per_s"] = double(s->count) / g_secs[1];
  state.counters["MB_per_s"] = double(s->count) * double(s->kb) / 1024.0 / g_secs[1];
}

void BM_Pop3BigKov(benchmark::State& state) {
  Server* s = server();
  if (s == nullptr) {
    state.SkipWithError("dovecot could not be set up");
    return;
  }
  std::string work = fresh_dir(s, "kovbig");
  for (auto _ : state) {
    double secs = kov_intake(s, "big", work);
    state.SetIterationTime(secs);
    g_secs[2] = secs;
    // The big mailbox holds a single message, so any other count means the run measured something
    // else.
    if (g_msgs_fetched != 1) state.SkipWithError("the message was not fetched");
  }
  state.counters["MB_per_s"] = double(s->big_mb) / g_secs[2];
}

void BM_Pop3BigCurl(benchmark::State& state) {
  Server* s = server();
  if (s == nullptr) {
    state.SkipWithError("dovecot could not be set up");
    return;
  }
  std::string out = fresh_dir(s, "curlbig");
  for (auto _ : state) {
    double secs = curl_fetch(s, "big", 1, 1, out);
    if (secs < 0) {
      state.SkipWithError("curl failed");
      return;
    }
    state.SetIterationTime(secs);
    g_secs[3] = secs;
  }
  state.counters["MB_per_s"] = double(s->big_mb) / g_secs[3];
}

// Manual time keeps setup steps, such as writing curl's URL list, out of the result, and counts
// the work of curl and dovecot as elapsed time.
BENCHMARK(BM_Pop3IntakeKov)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pop3IntakeCurl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pop3BigKov)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pop3BigCurl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

// Nothing has been started when unknown arguments end the program early; the server comes up with
// the first benchmark that asks for it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Time of curl over time of the intake (above 1: the intake is faster),
  // from the last run of each.
  if (g_secs[0] > 0 && g_secs[1] > 0)
    std::printf("small messages: kovaline %.3f s, curl %.3f s, kov/curl time ratio %.2f (curl/kov %.2f)\n",
                g_secs[0], g_secs[1], g_secs[0] / g_secs[1], g_secs[1] / g_secs[0]);
  // A time of zero means that the benchmark was filtered out or failed before storing one; the
  // line is then left out, which also avoids a division by zero.
  if (g_secs[2] > 0 && g_secs[3] > 0)
    std::printf("large message: kovaline %.3f s, curl %.3f s, kov/curl time ratio %.2f (curl/kov %.2f)\n", g_secs[2],
                g_secs[3], g_secs[2] / g_secs[3], g_secs[3] / g_secs[2]);
  benchmark::Shutdown();
  // Has to come after the last benchmark, since all of them share this server. It is harmless when
  // no benchmark started it.
  g_server.stop();
  return 0;
}
