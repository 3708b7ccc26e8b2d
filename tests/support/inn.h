// A private INN news server for the tests: innd on 127.0.0.1 and a free
// port, in a scratch directory of its own.
//
// How it is set up, and the traps met on the way (INN 2.7 of Debian):
// - Everything lives under the scratch root: etc/ (inn.conf, newsfeeds,
//   readers.conf, incoming.conf, storage.conf), db/ (active, history),
//   spool/, log/, run/ (the control sockets and innd.pid), tmp/. Nothing of
//   /etc/news is used: INNCONF points every program (innd, ctlinnd,
//   makedbz, and the nnrpd that innd forks) at etc/inn.conf, which names
//   every path* directory itself.
// - Only innd is started. A connection from a host that is not a feeding
//   peer (incoming.conf is empty) is handed to a forked nnrpd, which
//   greets "200 ... (posting ok)" and serves GROUP, XOVER, ARTICLE and
//   POST. No "MODE READER" is needed.
// - nnrpd must hand posts to innd through the local socket run/nntpin:
//   never set nnrpdposthost/nnrpdpostport to innd's own port. Then nnrpd
//   talks to innd over TCP, innd hands that connection to yet another
//   nnrpd, the poster still gets "240" and the article is silently lost.
// - A duplicate Message-ID is answered "441 435 Duplicate" by nnrpd.
// - innd (and makedbz, ctlinnd) started as root switch to the user news
//   on their own, so the whole tree is chowned to news first and the
//   directory around it made searchable; as any other user they refuse to
//   run. The fixture therefore needs root.
// - innd logs only through syslog, and there is no /dev/log here or in CI:
//   a failing start says nothing at all. To see why, preload a small
//   syslog() replacement that appends to a file -- never one that writes
//   to stderr, because the forked nnrpd's stderr is the client's socket
//   and the log lines then arrive as NNTP replies.
// - innd exits at once unless the active file holds "control",
//   "control.cancel" and "junk"; the history needs its dbz index
//   (makedbz -i -o on an empty history, run in db/: it takes the history
//   of its current directory, not of pathdb). "tradspool.map not found",
//   "no feeding sites" and a missing inn-secrets.conf are only warnings.
// - innd handles SIGTERM only when its main loop wakes (that can take
//   minutes on an idle server): stop it with "ctlinnd shutdown", which
//   wakes it; the fixture then waits at most 5 s and kills the process
//   group (innd and any nnrpd left) as the last resort.
// - nnrpd refuses readers ("400 load average too high") once the load
//   average passes nnrpdloadlimit (16 by default): a busy test machine
//   reaches that, so the limit is switched off (0).
// - Newsgroups: written into the active file before the start, or later
//   with "ctlinnd newgroup" on run/control (takes effect at once).
// - nnrpd adds Path:, Date:, Injection-Date:, Injection-Info: and Xref: to
//   a posted article: what ARTICLE gives back is not the posted text; the
//   posted headers and the body come back unchanged.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/peers.h"
#include "tests/support/scratch.h"

namespace kovtest {

constexpr const char* kInnd = "/usr/lib/news/bin/innd";
constexpr const char* kCtlinnd = "/usr/lib/news/bin/ctlinnd";
constexpr const char* kMakedbz = "/usr/lib/news/bin/makedbz";

// Empty when the fixture can run here, else why not (for GTEST_SKIP).
inline std::string inn_unavailable() {
  if (access(kInnd, X_OK) != 0 || access(kCtlinnd, X_OK) != 0) return "inn2 is not installed";
  if (geteuid() != 0) return "innd must be started as root (it becomes the user news)";
  if (getpwnam("news") == nullptr) return "no user news";
  return "";
}

struct InnServer {
  std::string root;
  uint16_t port = 0;
  pid_t pid = 0;
  // The readers' access letters; "I" lets a reader (INN's rnews among
  // them) hand articles over by IHAVE.
  std::string reader_access = "RPA";

  InnServer() = default;
  InnServer(const InnServer&) = delete;
  InnServer& operator=(const InnServer&) = delete;
  ~InnServer() { stop(); }

  std::string conf() const { return root + "/etc/inn.conf"; }

  // Starts innd under dir (made if missing) with the given newsgroups
  // (all open for posting). Empty when it answers on `port`, else why not.
  std::string start(const std::string& dir, const std::vector<std::string>& groups) {
    root = dir;
    port = free_port();
    if (port == 0) return "no free port";
    for (const char* sub : {"", "/etc", "/db", "/spool", "/spool/articles", "/spool/overview", "/spool/incoming",
                            "/spool/incoming/tmp", "/spool/outgoing", "/log", "/run", "/tmp"})
      mkdir((root + sub).c_str(), 0755);
    std::string p = std::to_string(port);
    write_file(conf(),
               "domain: kov.test\npathhost: inn.kov.test\nfromhost: kov.test\nserver: 127.0.0.1\n"
               "port: " + p + "\nbindaddress: 127.0.0.1\norganization: kovtest\nmta: \"/bin/true %s\"\n"
               "ovmethod: tradindexed\nhismethod: hisv6\nenableoverview: true\ncheckincludedtext: false\n"
               "noreader: false\nreaderswhenstopped: false\nlogsitename: false\nnnrpdloadlimit: 0\n"
               "pathnews: /usr/lib/news\npathbin: /usr/lib/news/bin\npathcontrol: /usr/lib/news/bin/control\n"
               "pathfilter: " + root + "/etc/filter\npathetc: " + root + "/etc\npathdb: " + root + "/db\n"
               "pathrun: " + root + "/run\npathlog: " + root + "/log\npathspool: " + root + "/spool\n"
               "patharticles: " + root + "/spool/articles\npathoverview: " + root + "/spool/overview\n"
               "pathincoming: " + root + "/spool/incoming\npathoutgoing: " + root + "/spool/outgoing\n"
               "pathtmp: " + root + "/tmp\npathhttp: " + root + "/tmp\n");
    mkdir((root + "/etc/filter").c_str(), 0755);
    write_file(root + "/etc/storage.conf", "method tradspool {\n    newsgroups: *\n    class: 0\n}\n");
    write_file(root + "/etc/readers.conf",
               "auth \"local\" {\n    hosts: \"127.0.0.1\"\n    default: \"<local>\"\n}\n"
               "access \"local\" {\n    users: \"<local>\"\n    newsgroups: \"*\"\n    access: " + reader_access + "\n}\n");
    write_file(root + "/etc/incoming.conf", "");
    write_file(root + "/etc/newsfeeds", "ME:*::\n");
    std::string active = "control 0000000000 0000000001 n\ncontrol.cancel 0000000000 0000000001 n\n"
                         "junk 0000000000 0000000001 n\n";
    for (const std::string& g : groups) active += g + " 0000000000 0000000001 y\n";
    write_file(root + "/db/active", active);
    for (const char* f : {"/db/active.times", "/db/newsgroups", "/db/history"}) write_file(root + f, "");
    const passwd* news = getpwnam("news");
    if (news == nullptr) return "no user news";
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec))
      if (lchown(e.path().c_str(), news->pw_uid, news->pw_gid) != 0) return "chown " + e.path().string();
    if (chown(root.c_str(), news->pw_uid, news->pw_gid) != 0) return "chown " + root;
    // The user news must reach root: the scratch directory around it is
    // made searchable (mkdtemp makes it 0700).
    std::string parent = std::filesystem::path(root).parent_path().string();
    struct stat ps {};
    if (stat(parent.c_str(), &ps) != 0 || chmod(parent.c_str(), (ps.st_mode & 07777) | 0711) != 0)
      return "chmod " + parent;
    if (run_tool(std::string(kMakedbz) + " -i -o") != 0) return "makedbz failed: " + read_file(root + "/tools.out");

    std::string out = root + "/innd.out", env = "INNCONF=" + conf();
    pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
      setpgid(0, 0);
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      putenv(env.data());
      execl(kInnd, kInnd, "-d", "-f", static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid, pid);
    for (int i = 0; i < 200; ++i) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = 0;
        return "innd ended at once (it logs only to syslog): " + read_file(out);
      }
      if (port_answers(port)) return "";
      usleep(50000);
    }
    stop();
    return "innd did not answer within 10 s";
  }

  // A shell command with INNCONF set to this server's configuration, run
  // in db/ (makedbz works on the history of its current directory): its
  // exit status.
  int run_tool(const std::string& cmd) const {
    std::string full = "cd '" + root + "/db' && INNCONF='" + conf() + "' " + cmd + " >>'" + root + "/tools.out' 2>&1";
    int st = std::system(full.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  bool newgroup(const std::string& group) const {
    return run_tool(std::string(kCtlinnd) + " -t 5 newgroup '" + group + "' y") == 0;
  }

  void stop() {
    if (pid <= 0) return;
    run_tool(std::string(kCtlinnd) + " -t 5 shutdown kovtest");
    int st = 0;
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = waitpid(pid, &st, WNOHANG) == pid;
      if (!gone) usleep(50000);
    }
    kill(-pid, SIGKILL);
    if (!gone) waitpid(pid, &st, 0);
    pid = 0;
  }

  // ---- a plain blocking client of the tests' own, to set up and check ----

  // A connection past the greeting, or -1.
  int connect_reader() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string greeting;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !line(fd, &greeting) ||
        greeting.rfind("200", 0) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static bool line(int fd, std::string* out) {
    out->clear();
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
      if (c == '\n') {
        if (!out->empty() && out->back() == '\r') out->pop_back();
        return true;
      }
      out->push_back(c);
    }
    return false;
  }
  static bool send_text(int fd, const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }

  // Posts an article given with LF line ends (dot-stuffed here): the
  // server's reply line to the article, or why it failed.
  std::string post(const std::string& article) const {
    int fd = connect_reader();
    if (fd < 0) return "no connection";
    std::string reply;
    if (!send_text(fd, "POST\r\n") || !line(fd, &reply) || reply.rfind("340", 0) != 0) {
      ::close(fd);
      return "POST: " + reply;
    }
    std::string wire;
    bool bol = true;
    for (char c : article) {
      if (bol && c == '.') wire += '.';
      if (c == '\n') wire += '\r';
      wire += c;
      bol = c == '\n';
    }
    if (!bol) wire += "\r\n";
    wire += ".\r\n";
    if (!send_text(fd, wire) || !line(fd, &reply)) reply = "no reply";
    send_text(fd, "QUIT\r\n");
    ::close(fd);
    return reply;
  }

  // "NNN ..." reply line of `cmd` after GROUP group, followed by the
  // multi-line text (unstuffed, LF line ends) when the reply is 2xx.
  std::string fetch(const std::string& group, const std::string& cmd) const {
    int fd = connect_reader();
    if (fd < 0) return "no connection";
    std::string reply, out;
    if (!group.empty() && (!send_text(fd, "GROUP " + group + "\r\n") || !line(fd, &reply))) {
      ::close(fd);
      return "GROUP: no reply";
    }
    if (send_text(fd, cmd + "\r\n") && line(fd, &reply)) {
      out = reply + "\n";
      if (reply.rfind("2", 0) == 0) {
        std::string l;
        while (line(fd, &l) && l != ".") out += (l.rfind("..", 0) == 0 ? l.substr(1) : l) + "\n";
      }
    }
    send_text(fd, "QUIT\r\n");
    ::close(fd);
    return out;
  }
};

}  // namespace kovtest
