// The e-mail road at full speed: a file queued for an e-mail node, encoded
// and sent by the send task through the SMTP channel of a type-0 account
// into a small SMTP sink on 127.0.0.1 that reads every mail to its end and
// discards it (so that the figures are ours, not a mail server's disk).
//
// BM_MencOneMailVsCurl: 100 MB (KOV_BENCH_MENC_MB) as one base64 mail,
// against "base64 -w 60 FILE | curl --upload-file - smtp://..." into the
// same sink in the same run; ratio above 1: the send task is faster.
// BM_MencPartsPerSecond: 10 MB at part_limit 300 (about 780 mails over one
// connection): mails per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "core/log.h"
#include "core/net.h"
#include "prog/task_run.h"
#include "fido/q_add.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"
#include "mailxport/mail_out.h"
#include "mailxport/menc_hdr.h"
#include "mailxport/menc_send.h"

namespace {

// ---- the sink: enough SMTP for one client at a time, data discarded ----

struct Sink {
  // Stays -1 until start() opens the socket, which lets the destructor skip shutdown and close
  // when start() was not reached.
  int listen_fd = -1;
  uint16_t port = 0;
  // Raised before the "250 ok" for a mail goes out, so a sender that has had its reply finds its
  // mail already counted. send_once and curl_once rely on this when they subtract two readings.
  std::atomic<uint64_t> mails{0};
  std::atomic<uint64_t> data_bytes{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  // Binds to port 0 on loopback, so the kernel picks a free port, and reads that port back with
  // getsockname. The thread starts last because serve() needs the listening socket to be ready.
  bool start() {
    listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd, 8) != 0) return false;
    socklen_t al = sizeof a;
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &al);
    port = ntohs(a.sin_port);
    thread = std::thread([this] { serve(); });
    return true;
  }
  // The order matters: stop is set first, then shutdown wakes a blocked accept(), which makes
  // serve() see the flag and return. The descriptor is closed after the join, so its number cannot
  // be reused while the thread may still call accept() on it. A session in progress is waited for
  // until its client quits or hangs up.
  ~Sink() {
    stop = true;
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    if (listen_fd >= 0) ::close(listen_fd);
  }

  // MSG_NOSIGNAL turns a vanished client into a false result; without it SIGPIPE would end the
  // whole benchmark. A short send also counts as failure.
  static bool say(int fd, const char* text) {
    size_t n = std::strlen(text);
    return ::send(fd, text, n, MSG_NOSIGNAL) == ssize_t(n);
  }

  void serve() {
    while (!stop) {
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) {
        // A failed accept() ends the loop when the destructor caused it; after another error the
        // sink goes on waiting for clients.
        if (stop) return;
        continue;
      }
      session(fd);
      ::close(fd);
    }
  }

  // A parser with two modes: command lines are collected byte by byte, mail text is searched in
  // whole blocks. One read may hold several commands, or the end of a mail and the next command,
  // so pos walks through the buffer and the mode can change midway. line, tail and in_data live
  // outside the read loop because a command or the end mark may be split between reads.
  void session(int fd) {
    std::vector<char> buf(1 << 18);
    std::string line;
    bool in_data = false;
    // The end of data may straddle two reads: the last 4 bytes of the
    // previous read go in front of the search.
    char tail[5] = "\r\n\r\n";
    if (!say(fd, "220 sink ESMTP\r\n")) return;
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      size_t pos = 0;
      while (pos < size_t(n)) {
        if (in_data) {
          const char* start = buf.data() + pos;
          size_t left = size_t(n) - pos;
          // A match that begins in the carried tail.
          size_t end_at = SIZE_MAX;
          // The longest carried prefix ends first.
          for (size_t k = 4; k >= 1 && end_at == SIZE_MAX; --k) {
            // Example: the last read ended in "\r\n." and this one begins with "\r\n". At k = 3
            // the tail supplies three bytes and need is 2, so end_at becomes 2.
            size_t need = 5 - k;  // bytes of "\r\n.\r\n" still wanted from this read
            // The need <= left test comes first, so the comparison does not run past the bytes
            // received. tail + 4 - k addresses the last k carried bytes.
            if (need <= left && std::memcmp(tail + 4 - k, "\r\n.\r\n", k) == 0 &&
                std::memcmp(start, "\r\n.\r\n" + k, need) == 0)
              end_at = need;
          }
          // Searched when no mark began in the tail, since a straddling one would end earlier.
          // Adding 5 puts end_at behind the mark, where the next command starts.
          if (end_at == SIZE_MAX) {
            const void* hit = memmem(start, left, "\r\n.\r\n", 5);
            if (hit != nullptr) end_at = size_t(static_cast<const char*>(hit) - start) + 5;
          }
          if (end_at == SIZE_MAX) {
            data_bytes += left;
            // Four bytes are enough to carry: the mark has five, so one that is still incomplete
            // has at most four of them here.
            if (left >= 4) {
              std::memcpy(tail, start + left - 4, 4);
            } else {
              // A read shorter than four bytes shifts the tail instead of replacing it: with tail
              // "abcd" and the two new bytes "xy" it becomes "cdxy". Source and target can
              // overlap, hence memmove.
              std::memmove(tail, tail + left, 4 - left);
              std::memcpy(tail + 4 - left, start, left);
            }
            pos = size_t(n);
            continue;
          }
          // The count includes the five-byte end mark, or that part of it which came with this
          // read.
          data_bytes += end_at;
          pos += end_at;
          in_data = false;
          ++mails;
          if (!say(fd, "250 ok\r\n")) return;
          continue;
        }
        char c = buf[pos++];
        if (c != '\n') {
          line += c;
          continue;
        }
        // Dropping the CR here makes lines ended by a bare LF work as well.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // substr takes what there is, so an empty or short line gives a short cmd and falls
        // through to the general "250 ok" below. The upper-casing makes the verbs
        // case-insensitive; the uint8_t cast is needed because toupper is undefined for negative
        // char values.
        std::string cmd = line.substr(0, 4);
        for (char& ch : cmd) ch = char(std::toupper(uint8_t(ch)));
        line.clear();
        bool ok;
        if (cmd == "EHLO") {
          ok = say(fd, "250-sink\r\n250 8BITMIME\r\n");
        } else if (cmd == "DATA") {
          ok = say(fd, "354 go on\r\n");
          // Bytes left in the same read after the DATA line are taken as mail text from here on.
          in_data = true;
          // Without this the tail would still hold bytes of the previous mail. With it, an empty
          // mail that begins with ".\r\n" is recognized: k = 2 matches the carried "\r\n" and the
          // three bytes of this read complete the mark.
          std::memcpy(tail, "\r\n\r\n", 4);  // the text starts at a line start
        } else if (cmd == "QUIT") {
          say(fd, "221 bye\r\n");
          return;
        } else {
          // MAIL, RCPT, RSET and unknown verbs are accepted alike; the sink checks neither their
          // order nor their arguments.
          ok = say(fd, "250 ok\r\n");
        }
        if (!ok) return;
      }
    }
  }
};

// ---- the node, the account and the queue ----

struct Env {
  std::string dir;
  // The three pointers are null until init() allocates them, so the destructor can run after an
  // init() that failed early.
  NodeRecord* node = nullptr;
  NodeIndex* index = nullptr;
  MailLink* link = nullptr;
  // g_cfg points at this member and at own, so the Env must outlive every use of the
  // configuration; its destructor resets g_cfg for that reason.
  MailAccount account{};
  FtnAddr own{0, 2, 5020, 1, 0};
  Sink sink;

  // Builds the directories, starts the sink and fills the global configuration with one node, one
  // link and one account. The sink has to run before the account is filled in, because its port
  // becomes part of smtp_host. After a false return the object can still be destroyed normally.
  bool init() {
    char tmpl[] = "/tmp/kovbmenc.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir = tmpl;
    for (const char* sub : {"/queue", "/tmp", "/work"}) mkdir((dir + sub).c_str(), 0755);
    if (!sink.start()) return false;
    util_crc32_init(0xEDB88320u);
    // Starts from defaults, so nothing set by an earlier benchmark in this process carries over.
    g_cfg = GeneralConfig{};
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/queue/", dir.c_str());
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/tmp/", dir.c_str());
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/work/", dir.c_str());
    std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s/kov.log", dir.c_str());
    std::snprintf(g_cfg.sysop_name, sizeof g_cfg.sysop_name, "Joe Sysop");
    g_cfg.log_mask = LOG_ERROR;
    g_cfg.next_queue_number = 1;
    g_cfg.akas = &own;
    g_cfg.aka_count = 1;
    // calloc matches the std::free calls in the destructor and leaves every field not set below at
    // zero or null.
    node = static_cast<NodeRecord*>(std::calloc(1, sizeof(NodeRecord)));
    index = static_cast<NodeIndex*>(std::calloc(1, sizeof(NodeIndex)));
    link = static_cast<MailLink*>(std::calloc(1, sizeof(MailLink)));
    node->node_id = 1;
    node->akas = static_cast<FtnAddr*>(std::calloc(1, sizeof(FtnAddr)));
    node->akas[0] = addr_parse("2:5020/100");
    node->aka_count = 1;
    node->link_kinds = LINK_MAIL;
    node->flags = NODE_SELECTED_SEND;
    node->send_link = link;
    node->name = static_cast<char*>(std::calloc(1, NODE_NAME_SIZE));
    std::snprintf(node->name, NODE_NAME_SIZE, "Peer System");
    std::snprintf(link->address, sizeof link->address, "fido@kov.test");
    std::snprintf(link->subject, sizeof link->subject, "Fido mail");
    link->account_mask = 1;
    // Dialect and encoding share one byte, each shifted to its own place. Base64 is chosen so that
    // the work is comparable with the base64 program in the curl pipe.
    link->style = uint8_t((MDIAL_PLAIN << MLS_DIALECT_SHIFT) | (MENC_BASE64 << MLS_ENCODING_SHIFT));
    g_cfg.nodes = node;
    g_cfg.node_count = 1;
    g_node_index = index;
    account.type = MAT_POP3;
    std::snprintf(account.mail_user, sizeof account.mail_user, "fido");
    std::snprintf(account.mail_domain, sizeof account.mail_domain, "kov.test");
    std::snprintf(account.smtp_host, sizeof account.smtp_host, "127.0.0.1:%u", unsigned(sink.port));
    g_cfg.accounts = &account;
    g_cfg.account_count = 1;
    menc_out_install();
    // The destructor does not take the link down again, so a second Env in the same process finds
    // it up and skips the call.
    if (g_link_up == 0) net_go_online(60, 60, 0, nullptr);
    return true;
  }
  // The queue is shut down first, while node, index and link still exist. Both globals are then
  // cleared because they point into memory that is freed here or goes away with this object. The
  // log is closed before its directory is removed.
  ~Env() {
    q_end_run();
    q_shutdown();
    if (node != nullptr) {
      std::free(node->akas);
      std::free(node->name);
    }
    std::free(link);
    std::free(node);
    // init() leaves the slots zeroed and the run may fill them; free() accepts the null of an
    // unused slot.
    if (index != nullptr)
      for (NodeIndexSlot& slot : index->slots) std::free(slot.data);
    std::free(index);
    g_node_index = nullptr;
    log_close();
    g_cfg = GeneralConfig{};
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // Writes pseudo-random bytes from a fixed seed, so each run sends the same content. The chunk is
  // 2^17 values of 8 bytes, or 1 MiB, so 100 MB takes 100 writes; min() cuts the last one when the
  // size is no multiple of that.
  bool make_file(const std::string& path, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    std::mt19937_64 rng(7);
    std::vector<uint64_t> chunk(1 << 17);
    for (size_t done = 0; done < size;) {
      for (auto& v : chunk) v = rng();
      size_t n = std::min(size - done, chunk.size() * sizeof(uint64_t));
      if (std::fwrite(chunk.data(), 1, n, f) != n) {
        std::fclose(f);
        return false;
      }
      done += n;
    }
    // Buffered bytes may be written only at this point, so a full disk can first show up in the
    // result of fclose.
    return std::fclose(f) == 0;
  }

  // Queues the file and runs one send task over it through the task
  // runner: seconds, and the mails the sink took meanwhile.
  double send_once(const std::string& path, uint64_t* mails) {
    uint64_t before = sink.mails.load();
    // The clock starts before the file is queued, so the time covers the queue entry as well as
    // encoding and sending.
    auto t0 = std::chrono::steady_clock::now();
    QueueNode* q = q_add_files(&node->akas[0], path.c_str(), nullptr, Q_ADD_ADDR);
    // -1 is caught by the callers' test for a time of zero or less; *mails is left as the caller
    // set it.
    if (q == nullptr) return -1;
    std::vector<TaskRecord> tasks;
    task_append(tasks, LINK_MAIL, reinterpret_cast<uintptr_t>(q), TASK_OWNS_NOTHING);
    // Both tables are indexed by link kind and have just the mail slot filled, which is enough
    // because the batch holds a single LINK_MAIL task.
    TaskRoutine routines[TASK_SEND_KINDS] = {};
    TaskCleanup cleanups[TASK_SEND_KINDS] = {};
    routines[LINK_MAIL] = menc_send_task;
    cleanups[LINK_MAIL] = menc_send_cleanup;
    uint8_t limits[TASK_KIND_COUNT] = {};
    limits[LINK_MAIL] = 1;
    task_run_batch(tasks.data(), 1, 1, limits, routines, cleanups);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *mails = sink.mails.load() - before;
    return s;
  }

  double curl_once(const std::string& path, uint64_t* mails) {
    uint64_t before = sink.mails.load();
    // The shell reports the status of the last command in a pipe, here curl. The time includes the
    // start of the shell and of both programs.
    std::string cmd = "base64 -w 60 '" + path + "' | curl -s --max-time 600 --upload-file - smtp://127.0.0.1:" +
                      std::to_string(sink.port) + " --mail-from fido@kov.test --mail-rcpt fido@kov.test";
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *mails = sink.mails.load() - before;
    return s;
  }
};

// Returns bytes: 100 gives 104,857,600. An unset variable, text without a leading number, zero and
// negative values all give the fallback.
size_t env_mb(const char* name, long fallback) {
  const char* e = std::getenv(name);
  long mb = e != nullptr ? std::atol(e) : fallback;
  return size_t(mb > 0 ? mb : fallback) << 20;
}

// Both senders run in each iteration on the same file, so a change in machine load tends to touch
// both. The ratios come from the summed times, which weights long runs more than an average of
// single ratios would.
void BM_MencOneMailVsCurl(benchmark::State& state) {
  Env env;
  std::string file;
  size_t size = env_mb("KOV_BENCH_MENC_MB", 100);
  // The path is assigned inside the second operand on purpose: env.dir is empty until init() has
  // succeeded, and || evaluates from left to right.
  if (!env.init() || !env.make_file(file = env.dir + "/big.bin", size)) {
    state.SkipWithError("cannot set up");
    return;
  }
  if (std::system("command -v curl >/dev/null && command -v base64 >/dev/null") != 0) {
    state.SkipWithError("curl or base64 missing");
    return;
  }
  // No splitting: the check in the loop demands exactly one mail from each sender.
  env.link->part_limit = 0;
  double kov = 0, ref = 0;
  int runs = 0;
  for (auto _ : state) {
    uint64_t a_mails = 0, b_mails = 0;
    double a = env.send_once(file, &a_mails);
    double b = env.curl_once(file, &b_mails);
    if (a <= 0 || b <= 0 || a_mails != 1 || b_mails != 1) {
      state.SkipWithError("a send failed");
      return;
    }
    kov += a;
    ref += b;
    ++runs;
  }
  // Megabytes over all runs: three runs of 100 MB give 300, and if kov sums to 1.5 s the rate is
  // 200 MB/s.
  double mb = double(size) / double(1 << 20) * runs;
  state.counters["kov_MBps"] = mb / kov;
  state.counters["curl_MBps"] = mb / ref;
  state.counters["ratio"] = ref / kov;       // above 1: the send task is faster
  state.counters["time_ratio"] = kov / ref;  // kovaline time / curl time: 1 or less keeps up
  std::printf("one %zu MB mail: kovaline %.3f s, base64 | curl %.3f s, kov/curl time ratio %.2f\n", size >> 20,
              kov / runs, ref / runs, kov / ref);
  // The library divides this by its own loop time, which spans both senders, so kov_MBps and
  // curl_MBps are the figures to compare.
  state.SetBytesProcessed(int64_t(size) * runs);
}

void BM_MencPartsPerSecond(benchmark::State& state) {
  Env env;
  std::string file;
  size_t size = env_mb("KOV_BENCH_MENC_PARTS_MB", 10);
  if (!env.init() || !env.make_file(file = env.dir + "/parts.bin", size)) {
    state.SkipWithError("cannot set up");
    return;
  }
  // The figure in the file header fits 300 base64 lines of 60 characters: each carries 45 bytes,
  // so a mail holds 13,500, and 10,485,760 / 13,500 is about 777.
  env.link->part_limit = 300;
  double secs = 0;
  uint64_t mails = 0;
  for (auto _ : state) {
    uint64_t m = 0;
    double s = env.send_once(file, &m);
    // The number of parts is not fixed here; a run without a single mail counts as failed.
    if (s <= 0 || m == 0) {
      state.SkipWithError("the send failed");
      return;
    }
    secs += s;
    mails += m;
  }
  state.counters["mails"] = double(mails) / double(state.iterations());
  state.counters["mails_per_s"] = double(mails) / secs;
  state.SetBytesProcessed(int64_t(size) * int64_t(state.iterations()));
}

// A fixed count keeps the library from choosing its own number of iterations, each of which sends
// the whole file twice.
BENCHMARK(BM_MencOneMailVsCurl)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MencPartsPerSecond)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
