// The system-test harness: kovaline nodes built the way a sysop builds
// them (a TOML description and the real kovconf), traffic queued the way
// the mailer beside kovaline queues it (BSO flow files, *.MSG), the
// programs run as separate processes, one cycle or resident, and real peers
// started on 127.0.0.1.
//
// Every wait has a deadline and polls a condition; nothing sleeps for a
// fixed time to let something happen.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sys {

// The built programs.
std::string program(const char* name);  // KOV_BINARY_DIR/name

// Files.
std::string read(const std::string& path);
void write(const std::string& path, const std::string& data);
void append(const std::string& path, const std::string& data);
bool exists(const std::string& path);
long file_size(const std::string& path);  // -1 when missing
void make_dirs(const std::string& path);
// The plain names in dir (no dot files), sorted.
std::vector<std::string> names(const std::string& dir);
// n bytes of a fixed pseudo-random sequence.
std::string random_data(size_t n, unsigned seed);

// Polls cond every 20 ms until it holds or ms have passed.
bool wait_until(const std::function<bool()>& cond, int ms);

// A program run in the background. Its standard output and error go to
// `output`. Killed when the object goes without having been waited for.
struct Process {
  pid_t pid = -1;
  std::string output;
  int status = -1;  // exit status once ended, 128 + signal when killed by one

  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  ~Process();

  bool running();
  // Waits until the program ends: its exit status, -1 when it still runs
  // after ms.
  int wait(int ms);
  void signal(int sig);
  // SIGKILL and reap.
  void kill_now();
};

struct Env {
  std::vector<std::string> set;  // "NAME=value"
};

Process spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& output,
              const Env& env = {});
// Runs a program to its end: the exit status, -1 when it did not end within
// ms (it is killed then). Output (stdout and stderr) in *out when given.
int run(const std::vector<std::string>& argv, const std::string& cwd, int ms, std::string* out = nullptr,
        const Env& env = {});

// A loopback port that was free a moment ago.
uint16_t free_port();
bool port_answers(uint16_t port);

// FidoNet addresses as the tests write them, "zone:net/node.point".
struct Addr {
  unsigned zone = 0, net = 0, node = 0, point = 0;
  static Addr parse(const std::string& text);
  std::string text() const;        // "2:5020/100.0"
  std::string short_text() const;  // "2:5020/100", ".1" only for points
};

// ---- kovaline nodes ----

// What a node's description holds besides the standard [general] part.
struct NodeConf {
  std::string addr;     // main address
  std::string general;  // more keys of [general] (lines)
  std::string tables;   // tables that follow [general]: [[general.account]], [[node]], [server], [[event]]
};

// A [[node]] table for a binkp peer reached at 127.0.0.1:port (both link
// records), secure with a session password.
std::string binkp_peer(const std::string& name, const std::string& addr, uint16_t port,
                       const std::string& password, const std::string& more = "");
// [server] with the binkp listener on port.
std::string binkp_listener(uint16_t port, const std::string& more = "");

class Node {
 public:
  // Makes root/name/ with the directories a node uses, writes root/name.toml
  // and builds it into root/name/ with kovconf; copies kov.dat there.
  Node(const std::string& root, const std::string& name, const NodeConf& conf);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  const Addr& addr() const { return addr_; }
  // Whether the configuration was built (kovconf's complaint otherwise).
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The BSO flow file the mailer writes for `to` with the flavour letter
  // ('f' normal, 'c' crash, 'h' hold, 'd' direct, 'i' immediate): the zone
  // outbound (outbound.zzz) for other zones, the point directory for
  // points.
  std::string flow_path(const std::string& to, char flavour = 'f') const;
  // Queues `file` for `to` as the mailer does: appends a line with the
  // prefix ('^' delete after sending, '#' truncate, 0 keep) to the flow
  // file.
  void attach(const std::string& to, const std::string& file, char prefix = '^', char flavour = 'f') const;
  // Writes a file into the node's files/ directory and queues it.
  std::string queue_file(const std::string& to, const std::string& name, const std::string& data,
                         char prefix = '^', char flavour = 'f') const;

  // One run of kovaline with the options, in the node's directory: the
  // exit status (-1: still running after ms, killed).
  int run(const std::vector<std::string>& options, int ms = 60000);
  const std::string& output() const { return output_; }
  // kovaline resident (or with any options) in the background.
  void start(const std::vector<std::string>& options = {"-da"}, const Env& env = {});
  // Ends a resident kovaline through kovexit.now: its exit status, -1 when
  // it did not end within ms (it is killed then).
  int stop(int ms = 30000);
  Process& process() { return proc_; }

  std::string log() const;
  // Waits until the log holds `needle` (count times); false after ms.
  bool wait_log(const std::string& needle, int ms, int count = 1) const;
  int log_count(const std::string& needle) const;

  // The files left where nothing should stay after a run: temporary, work
  // and partial files (temp/, work/, *.kvt, *.tmp in queue/, inbound
  // temporaries). Empty when clean.
  std::vector<std::string> leftovers() const;

 private:
  std::string root_, name_, dir_, error_, output_;
  Addr addr_;
  Process proc_;
};

// ---- binkd ----

// binkd as `addr` with its own directories under root/binkd/, calling or
// answering one kovaline node `peer` at 127.0.0.1:peer_port, with CRAM-MD5
// required and the password given; password "-" gives the node none (and
// no CRAM-MD5 requirement). `extra` lines go before the node line.
class Binkd {
 public:
  Binkd(const std::string& root, const std::string& addr, const std::string& peer, uint16_t peer_port,
        const std::string& password, const std::string& extra = "");
  static bool installed();
  uint16_t port() const { return port_; }
  std::string dir() const { return dir_; }
  std::string inbound() const { return dir_ + "/in"; }  // secure sessions
  std::string inbound_nonsecure() const { return dir_ + "/inu"; }
  std::string flow_path(const std::string& to, char flavour = 'f') const;
  std::string queue_file(const std::string& to, const std::string& name, const std::string& data) const;
  // binkd -s in the background until stop; false when it did not answer on
  // its port within 10 s.
  bool serve();
  // binkd -p -P peer: calls once and ends; its exit status.
  int call(int ms = 60000);
  void stop();
  std::string log() const;

 private:
  std::string dir_, addr_, peer_;
  uint16_t port_ = 0;
  Process proc_;
};

// ---- the test fixture ----

// A scratch directory per test: removed when the test passed, kept and
// named when it failed.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string root_;
};

// Whether the two files hold the same bytes; a readable reason when not.
::testing::AssertionResult same_file(const std::string& a, const std::string& b);
::testing::AssertionResult holds(const std::string& path, const std::string& data);

}  // namespace sys
