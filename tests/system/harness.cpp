/*
 * Runs real programs on one machine for the system tests: a scratch directory per test, child
 * processes with their output in files, and nodes and binkd peers configured inside that
 * directory. Constructors write directories and configuration first; run(), start(), serve() or
 * call() then launch the program through spawn(). Mail is queued through flow files, and results
 * are read back from logs and directories. Waiting is done by polling through wait_until(). A
 * Process owns its child and kills it when destroyed, so a test that ends early leaves none of
 * these children behind.
 */
#include "tests/system/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/peers.h"

namespace sys {

std::string program(const char* name) {
  return std::string(KOV_BINARY_DIR) + "/" + name;
}

// ---------------------------------------------------------------- files

std::string read(const std::string& path) {
  // A file that can't be opened reads as "", the same as an empty one; check exists() where the
  // difference matters.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream closes on return, so a program started afterwards sees the data.
void write(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

void append(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << data;
}

bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// -1 means the file can't be examined, which keeps it apart from an empty file's 0.
long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

void make_dirs(const std::string& path) {
  std::error_code ec;
  // The error_code form doesn't throw, and a directory that already exists is no error.
  std::filesystem::create_directories(path, ec);
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      out.emplace_back(e->d_name);
    }
    closedir(d);
  }
  // readdir gives no fixed order; sorting makes results repeatable. A directory that can't be
  // opened gives an empty list.
  std::sort(out.begin(), out.end());
  return out;
}

// The same seed gives the same bytes, so a failing transfer can be repeated; each byte is the low
// eight bits of one generator output.
std::string random_data(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(g());
  return s;
}

// The condition is tested before the deadline, so it runs at least once even with ms 0, and once
// more after the last sleep. With ms 50 the tests come at about 0, 20, 40 and 60 ms.
bool wait_until(const std::function<bool()>& cond, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---------------------------------------------------------------- processes

Process::Process(Process&& o) noexcept : pid(o.pid), output(std::move(o.output)), status(o.status) {
  // The source gives up the pid, otherwise its destructor would kill the child that now belongs
  // here.
  o.pid = -1;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The child held so far is killed and reaped before its pid is overwritten, as nothing could
    // reach it afterwards.
    kill_now();
    pid = o.pid;
    output = std::move(o.output);
    status = o.status;
    o.pid = -1;
  }
  return *this;
}

Process::~Process() {
  kill_now();
}

// Folds a wait status into one number as shells do: exit code 3 stays 3, death by SIGKILL (9)
// becomes 137.
static int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Also reaps the child: once waitpid reports its end, the status is saved and pid becomes -1,
// because the system may give that number to another process.
bool Process::running() {
  if (pid <= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid, &st, WNOHANG);
  if (r == pid) {
    status = decode_status(st);
    pid = -1;
    return false;
  }
  return r == 0;
}

// Returns the decoded status, or -1 when time runs out. The child is still running then, and the
// caller decides whether to kill it. Once the end has been collected, later calls return the saved
// status at once.
int Process::wait(int ms) {
  if (pid <= 0) return status;
  if (!wait_until([&] { return !running(); }, ms)) return -1;
  return status;
}

void Process::signal(int sig) {
  if (pid > 0) ::kill(pid, sig);
}

void Process::kill_now() {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int st = 0;
  // SIGKILL can't be caught, so this blocking wait ends soon; it leaves no zombie and records the
  // status, normally 137.
  if (waitpid(pid, &st, 0) == pid) status = decode_status(st);
  pid = -1;
}

// Starts argv[0] with stdin from /dev/null and both output streams going to one file. Failures in
// the child show up as exit codes: 126 when cwd can't be entered, 127 when the program can't be
// executed.
Process spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& output,
              const Env& env) {
  Process p;
  p.output = output;
  std::vector<char*> args;
  // These pointers refer to the strings in argv, and the array is built before the fork so the
  // child has nothing left to allocate for it.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be written twice.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // Opened after chdir, so a relative output path counts from cwd. O_APPEND keeps what an
    // earlier run wrote to the same file.
    int fd = open(output.empty() ? "/dev/null" : output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) {
      dup2(in, 0);
      close(in);
    }
    // Programs started by a test see no terminal and no proxy: Dante's
    // library with no configuration connects directly.
    setenv("SOCKS_CONF", "/dev/null", 0);
    unsetenv("TERM");
    // Applied last, so a test's own settings win over the defaults above. putenv keeps the pointer
    // it is given, hence the copy.
    for (const std::string& e : env.set) putenv(strdup(e.c_str()));
    // A new process group, so that whatever the program starts goes with it.
    setpgid(0, 0);
    // execv doesn't search PATH, so argv[0] has to be a path, such as program() returns.
    execv(args[0], args.data());
    _exit(127);
  }
  p.pid = pid;
  return p;
}

// Output goes through a file, not a pipe, so a talkative child can't block on a full pipe while
// this side just waits. Returns -1 on timeout, with the output written so far still in *out.
int run(const std::vector<std::string>& argv, const std::string& cwd, int ms, std::string* out,
        const Env& env) {
  char tmpl[] = "/tmp/kovsys-out.XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  Process p = spawn(argv, cwd, tmpl, env);
  int rc = p.wait(ms);
  // Killed before the file is read, so the child adds nothing more to it.
  if (rc == -1) p.kill_now();
  if (out != nullptr) *out = read(tmpl);
  unlink(tmpl);
  return rc;
}

uint16_t free_port() {
  return kovtest::free_port();
}

bool port_answers(uint16_t port) {
  return kovtest::port_answers(port);
}

// ---------------------------------------------------------------- addresses

Addr Addr::parse(const std::string& text) {
  Addr a;
  // Parts missing from the text keep the values Addr starts with: "2:5020/100" sets zone, net and
  // node and leaves point alone.
  std::sscanf(text.c_str(), "%u:%u/%u.%u", &a.zone, &a.net, &a.node, &a.point);
  return a;
}

std::string Addr::text() const {
  char b[64];
  std::snprintf(b, sizeof b, "%u:%u/%u.%u", zone, net, node, point);
  return b;
}

// Leaves out a zero point, so 2:5020/100.0 becomes 2:5020/100; the binkd configuration uses this
// form.
std::string Addr::short_text() const {
  char b[64];
  if (point != 0)
    std::snprintf(b, sizeof b, "%u:%u/%u.%u", zone, net, node, point);
  else
    std::snprintf(b, sizeof b, "%u:%u/%u", zone, net, node);
  return b;
}

// The BSO name of an address below `base` (the outbound of main_zone).
static std::string bso_path(const std::string& base, unsigned main_zone, const Addr& to, char flavour,
                            const char* ext_tail) {
  // Example with main zone 2, flavour 'f' and tail "lo": 2:5020/200 gives base/139c00c8.flo,
  // 2:5020/200.5 gives base/139c00c8.pnt/00000005.flo, and zone 1 would use base.001 as the
  // directory.
  std::string dir = base;
  if (to.zone != main_zone) {
    char z[8];
    std::snprintf(z, sizeof z, ".%03x", to.zone);
    dir += z;
  }
  char name[64];
  if (to.point != 0) {
    std::snprintf(name, sizeof name, "/%04x%04x.pnt", to.net, to.node);
    dir += name;
    std::snprintf(name, sizeof name, "/%08x.%c%s", to.point, flavour, ext_tail);
  } else {
    std::snprintf(name, sizeof name, "/%04x%04x.%c%s", to.net, to.node, flavour, ext_tail);
  }
  // Created here because the callers go on to append to the file, and opening it would fail
  // without its directory.
  make_dirs(dir);
  return dir + name;
}

// ---------------------------------------------------------------- kovaline nodes

std::string binkp_peer(const std::string& name, const std::string& addr, uint16_t port,
                       const std::string& password, const std::string& more) {
  std::string link = "host = \"127.0.0.1:" + std::to_string(port) +
                     "\"\ndomain = \"fidonet\"\ntimeout = 30\nframe_size = 4096\n";
  // `more` stands before the first sub-table, so plain key lines in it still belong to [[node]].
  // Fetching and sending share the same link settings.
  return "[[node]]\nname = \"" + name + "\"\nakas = [\"" + Addr::parse(addr).text() +
         "\"]\nfetch_kind = \"binkp\"\nsend_kind = \"binkp\"\nsecure = true\n" + more +
         "[node.secrets]\nsession_password = \"" + password + "\"\n[node.fetch_link]\n" + link +
         "[node.send_link]\n" + link + "\n";
}

std::string binkp_listener(uint16_t port, const std::string& more) {
  // As with a peer, `more` comes before the sub-table header so that its plain keys fall under
  // [server].
  return "[server]\nbinkp_listener = true\n" + more + "[server.binkp]\nport = " + std::to_string(port) +
         "\ndomain = \"fidonet\"\nframe_size = 4096\ntimeout = 30\n\n";
}

// Nearly all of these are named in the configuration the Node constructor writes; "files" holds
// the data queue_file() sends.
static const char* const kNodeDirs[] = {"temp",    "queue",  "work", "sem",      "netmail",
                                        "inbound", "secure", "log",  "outbound", "files"};

Node::Node(const std::string& root, const std::string& name, const NodeConf& conf)
    : root_(root), name_(name), dir_(root + "/" + name), addr_(Addr::parse(conf.addr)) {
  // The directories come first, since kovconf is run inside dir_ and writes its result there.
  for (const char* d : kNodeDirs) make_dirs(dir_ + "/" + d);
  auto p = [&](const char* d) { return "\"" + dir_ + "/" + d + "/\""; };
  std::string toml =
      "[general]\nsysop_name = \"Sysop of " + name + "\"\nsystem_name = \"" + name +
      "\"\nlocation = \"Loopback\"\nnodelist_flags = \"IBN\"\nstamp = 1\nakas = [\"" + addr_.text() +
      "\"]\n" + "temp_dir = " + p("temp") + "\nqueue_dir = " + p("queue") + "\nwork_dir = " + p("work") +
      "\nsemaphore_dir = " + p("sem") + "\nnetmail_dir = " + p("netmail") +
      "\ninbound_dir = " + p("inbound") + "\nsecure_inbound_dir = " + p("secure") + "\nlog_file = \"" + dir_ +
      "/log/kovaline.log\"\nlog_mask = 0x7f\nhistory_in_file = \"" + dir_ +
      "/log/in.his\"\nhistory_out_file = \"" + dir_ +
      "/log/out.his\"\nhistory_keep_lines = 100\nmailer_kind = 1\nmailer_dir = " + p("outbound") +
      "\nmailer_sem_dir = " + p("sem") + "\numask = 0o022\n" + conf.general + "\n" + conf.tables;
  // The description lies beside the node's directory, not in it, so it doesn't mix with the files
  // the programs use.
  std::string desc = root + "/" + name + ".toml";
  write(desc, toml);
  std::string out;
  int rc = sys::run({program("kovconf"), "build", desc, dir_}, dir_, 30000, &out);
  // A failed build doesn't throw; the message is kept for the test to check and print before it
  // runs the node.
  if (rc != 0) error_ = "kovconf build " + desc + ": " + out;
  std::filesystem::copy_file(program("kov.dat"), dir_ + "/kov.dat",
                             std::filesystem::copy_options::overwrite_existing);
}

std::string Node::flow_path(const std::string& to, char flavour) const {
  return bso_path(dir_ + "/outbound", addr_.zone, Addr::parse(to), flavour, "lo");
}

// Appends one line, so several files can wait in the same flow file. A prefix of 0 writes the bare
// path; '^' would give "^/path/file".
void Node::attach(const std::string& to, const std::string& file, char prefix, char flavour) const {
  std::string line = prefix ? std::string(1, prefix) + file : file;
  append(flow_path(to, flavour), line + "\n");
}

std::string Node::queue_file(const std::string& to, const std::string& name, const std::string& data,
                             char prefix, char flavour) const {
  std::string file = dir_ + "/files/" + name;
  // The data is written before the flow file names it, so a node already running doesn't pick up
  // an entry whose file is missing.
  write(file, data);
  attach(to, file, prefix, flavour);
  return file;
}

int Node::run(const std::vector<std::string>& options, int ms) {
  std::vector<std::string> argv{program("kovaline")};
  argv.insert(argv.end(), options.begin(), options.end());
  // output_ is replaced by each run, so it holds the text of the latest one.
  return sys::run(argv, dir_, ms, &output_);
}

// Returns without waiting for the program to be ready; use wait_log() or a port check for that. A
// process still held in proc_ is killed by the assignment.
void Node::start(const std::vector<std::string>& options, const Env& env) {
  std::vector<std::string> argv{program("kovaline")};
  argv.insert(argv.end(), options.begin(), options.end());
  proc_ = spawn(argv, dir_, dir_ + "/log/stdout.txt", env);
}

int Node::stop(int ms) {
  if (proc_.pid <= 0) return proc_.status;
  // Asks for an orderly exit through a semaphore file. If the node doesn't end in time it is
  // killed and -1 is returned, so a test can tell a hang from a normal exit.
  write(dir_ + "/sem/kovexit.now", "");
  int rc = proc_.wait(ms);
  if (rc == -1) proc_.kill_now();
  return rc;
}

std::string Node::log() const {
  return read(dir_ + "/log/kovaline.log");
}

int Node::log_count(const std::string& needle) const {
  std::string l = log();
  int n = 0;
  // Counts matches that don't overlap. The needle must not be empty, as the search advances by its
  // length.
  for (size_t at = l.find(needle); at != std::string::npos; at = l.find(needle, at + needle.size())) ++n;
  return n;
}

// Counts from the start of the log, which is read again on each poll; to wait for a second
// occurrence pass count 2, not 1.
bool Node::wait_log(const std::string& needle, int ms, int count) const {
  return wait_until([&] { return log_count(needle) >= count; }, ms);
}

// Lists what a finished session should have cleared away: everything in temp and work, but in the
// other three directories just names with a temporary suffix (in either case) or a leading '~', so
// received files don't count.
std::vector<std::string> Node::leftovers() const {
  std::vector<std::string> out;
  for (const char* d : {"temp", "work"})
    for (const std::string& n : names(dir_ + "/" + d)) out.push_back(std::string(d) + "/" + n);
  for (const char* d : {"queue", "inbound", "secure"})
    for (const std::string& n : names(dir_ + "/" + d)) {
      auto ends = [&](const char* e) {
        size_t l = std::strlen(e);
        return n.size() >= l && strcasecmp(n.c_str() + n.size() - l, e) == 0;
      };
      if (ends(".kvt") || ends(".tmp") || ends(".ttq") || ends(".tq") || ends(".part") || n[0] == '~')
        out.push_back(std::string(d) + "/" + n);
    }
  return out;
}

// ---------------------------------------------------------------- binkd

bool Binkd::installed() {
  return access("/usr/sbin/binkd", X_OK) == 0;
}

Binkd::Binkd(const std::string& root, const std::string& addr, const std::string& peer, uint16_t peer_port,
             const std::string& password, const std::string& extra)
    : dir_(root + "/binkd"), addr_(addr), peer_(peer) {
  port_ = free_port();
  for (const char* d : {"in", "inu", "tmp", "out"}) make_dirs(dir_ + "/" + d);
  // The password "-" stands for no password, and the -md option is then left out of the node line.
  Addr a = Addr::parse(addr);
  std::string conf =
      "domain fidonet " + dir_ + "/out " + std::to_string(a.zone) + "\naddress " + a.short_text() +
      "@fidonet\nsysname \"binkd peer\"\nsysop \"peer\"\nlocation \"Loopback\"\n"
      "nodeinfo 115200,TCP,BINKP\niport " +
      std::to_string(port_) + "\ninbound " + dir_ + "/in\ninbound-nonsecure " + dir_ + "/inu\ntemp-inbound " +
      dir_ + "/tmp\nlog " + dir_ + "/binkd.log\nloglevel 7\nconlog 0\npid-file " + dir_ +
      "/binkd.pid\n" + extra + "node " + Addr::parse(peer).short_text() + "@fidonet " +
      (password == "-" ? "" : "-md ") + "127.0.0.1:" + std::to_string(peer_port) + " " + password + " -\n";
  write(dir_ + "/binkd.conf", conf);
}

std::string Binkd::flow_path(const std::string& to, char flavour) const {
  return bso_path(dir_ + "/out", Addr::parse(addr_).zone, Addr::parse(to), flavour, "lo");
}

std::string Binkd::queue_file(const std::string& to, const std::string& name, const std::string& data) const {
  make_dirs(dir_ + "/files");
  std::string file = dir_ + "/files/" + name;
  write(file, data);
  // The '^' prefix asks for the file to be deleted once sent, so its absence afterwards is
  // expected.
  append(flow_path(to), "^" + file + "\n");
  return file;
}

bool Binkd::serve() {
  proc_ = spawn({"/usr/sbin/binkd", "-s", dir_ + "/binkd.conf"}, dir_, dir_ + "/binkd.out");
  // The wait also ends when binkd exits, so a bad configuration fails at once instead of after ten
  // seconds; the last running() tells the two outcomes apart.
  return wait_until([&] { return port_answers(port_) || !proc_.running(); }, 10000) && proc_.running();
}

int Binkd::call(int ms) {
  return sys::run(
      {"/usr/sbin/binkd", "-p", "-P", Addr::parse(peer_).short_text() + "@fidonet", dir_ + "/binkd.conf"},
      dir_, ms);
}

void Binkd::stop() {
  if (proc_.pid <= 0) return;
  // SIGTERM lets binkd close down by itself; SIGKILL follows after five seconds.
  proc_.signal(SIGTERM);
  if (proc_.wait(5000) == -1) proc_.kill_now();
}

std::string Binkd::log() const {
  return read(dir_ + "/binkd.log");
}

// ---------------------------------------------------------------- fixture

void SystemTest::SetUp() {
  char tmpl[] = "/tmp/kovsys.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  root_ = tmpl;
  // mkdtemp creates the directory with mode 0700; programs running under another user need to get
  // through it.
  chmod(root_.c_str(), 0755);
}

void SystemTest::TearDown() {
  // Empty when SetUp failed to create the directory; TearDown runs even then.
  if (root_.empty()) return;
  if (HasFailure()) {
    // What the programs wrote to their terminal: a crash says why only there.
    std::error_code ec;
    for (const auto& node : std::filesystem::directory_iterator(root_, ec)) {
      // Entries with no such log, like the .toml descriptions, read as "" and are skipped.
      std::string out = read(node.path().string() + "/log/stdout.txt");
      if (!out.empty()) std::printf("[ output   ] %s:\n%s\n", node.path().c_str(), out.c_str());
    }
    std::printf("[ kept     ] %s\n", root_.c_str());
    // After a failure the tree stays on disk, with its logs and configuration, for inspection.
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

::testing::AssertionResult same_file(const std::string& a, const std::string& b) {
  // Existence is checked first because read() gives "" for a missing file, and two missing files
  // would pass as equal.
  if (!exists(a)) return ::testing::AssertionFailure() << a << " is missing";
  if (!exists(b)) return ::testing::AssertionFailure() << b << " is missing";
  std::string x = read(a), y = read(b);
  if (x == y) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << a << " (" << x.size() << " bytes) and " << b << " (" << y.size() << " bytes) differ";
}

::testing::AssertionResult holds(const std::string& path, const std::string& data) {
  // Without this check a missing file would match an empty `data`.
  if (!exists(path)) return ::testing::AssertionFailure() << path << " is missing";
  std::string x = read(path);
  if (x == data) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << path << " holds " << x.size() << " bytes, not the " << data.size() << " expected";
}

}  // namespace sys
