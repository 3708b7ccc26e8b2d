/*
 * Writes the configuration text for the nodes under test, runs the mail servers they talk to, and
 * handles server mailboxes directly as Maildir files. A test joins the text of account() with that
 * of peer() or foreign_peer() and gives it to a Node; the account takes its ports from the chain,
 * so start_chain() has to succeed before mail can flow. deliver(), mails() and empty_mailboxes()
 * all work on the directories under chain.t, bypassing SMTP and POP3. CutProxy breaks a connection
 * after a set number of bytes, and run_measured() runs kovaline while recording its peak memory.
 */
#include "tests/system/mail_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/peers.h"
#include "tests/support/scratch.h"

namespace mailsys {

std::string account(const std::string& user, const kovtest::MailChain& chain, const std::string& more) {
  std::string smtp = "127.0.0.1:" + std::to_string(chain.smtp_port);
  std::string pop3 = "127.0.0.1:" + std::to_string(chain.pop3_port);
  // The extra text comes last, so plain keys in it still belong to this account, while a table
  // header in it closes the account.
  return "[[general.account]]\nname = \"isp\"\naccount_type = 0\nmail_user = \"" + user +
         "\"\nmail_domain = \"kov.test\"\nsmtp_host = \"" + smtp +
         "\"\nsmtp_user = \"fido\"\nsmtp_password = \"secret\"\npop3_host = \"" + pop3 + "\"\npop3_user = \"" +
         user + "\"\npop3_password = \"secret\"\nin_fetch_cycle = true\naccept_own = true\naccept_seat = true\n"
         "accept_fids = true\n" + more + "\n";
}

// The encoding goes in as raw lines of the send_link table, so one string can carry several keys,
// such as "encoding = 0\nftn_auth = true". send_kind must stay the last line before the first
// sub-table: the Ftn-Auth test inserts node keys and a table of secrets right after it.
std::string peer(const Peer& p) {
  std::string m = "account_mask = " + std::to_string(p.mask) + "\n";
  std::string to = p.address.empty() ? p.user + "@kov.test" : p.address;
  return "[[node]]\nname = \"" + p.name + "\"\nakas = [\"" + sys::Addr::parse(p.addr).text() +
         "\"]\nfetch_kind = \"mail\"\nsend_kind = \"mail\"\n[node.fetch_link]\n" + m +
         "[[node.fetch_link.rules]]\ntest = 1\nchain = 2\npattern = \"" + p.user + "@kov.test\"\n[node.send_link]\n" +
         "address = \"" + to + "\"\nsubject = \"" + p.subject + "\"\ndialect = " + std::to_string(p.dialect) + "\n" +
         p.encoding + "\npart_limit = " + std::to_string(p.part_limit) + "\n" + m + "\n";
}

// Has no send side, so fetch_kind is the last key of the node itself. The pattern is used as
// given, where peer() builds one from the user name.
std::string foreign_peer(const std::string& name, const std::string& addr, const std::string& pattern,
                         unsigned mask) {
  std::string m = "account_mask = " + std::to_string(mask) + "\n";
  return "[[node]]\nname = \"" + name + "\"\nakas = [\"" + sys::Addr::parse(addr).text() +
         "\"]\nfetch_kind = \"mail\"\n[node.fetch_link]\n" + m + "[[node.fetch_link.rules]]\ntest = 1\nchain = 2\n" +
         "pattern = \"" + pattern + "\"\n\n";
}

std::string mbox_account(const std::string& path) {
  return "[[general.account]]\nname = \"box\"\naccount_type = 12\nmail_user = \"nodeb\"\nmail_domain = \"kov.test\"\n"
         "dir = \"" + path + "\"\nin_fetch_cycle = true\n\n";
}

// Returns an empty string on success, otherwise the reason the chain cannot run. *root is set only
// once the directory exists, so after an earlier failure it keeps the caller's value.
std::string start_chain(kovtest::MailChain* chain, std::string* root) {
  if (access("/usr/sbin/exim4", X_OK) != 0 || access("/usr/sbin/dovecot", X_OK) != 0)
    return "exim4 and dovecot are needed";
  uid_t uid;
  gid_t gid;
  if (geteuid() != 0 || !ensure_test_account(&uid, &gid)) return "needs root and the test account";
  char tmpl[] = "/tmp/kovmail.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return "no scratch directory";
  *root = tmpl;
  // mkdtemp makes the directory with mode 0700, which would keep processes running as the test
  // account from reaching anything below it.
  chmod(root->c_str(), 0755);
  std::string why = chain->start(*root + "/chain", uid, gid);
  // A failed start may leave one server running. The directory stays, for stop_chain() to remove
  // or keep.
  if (!why.empty()) chain->stop();
  return why;
}

void stop_chain(kovtest::MailChain* chain, const std::string& root, bool keep) {
  chain->stop();
  if (root.empty()) return;
  if (keep) {
    std::printf("[ kept     ] %s\n", root.c_str());
    return;
  }
  // With an error code, remove_all reports a failure there instead of throwing during teardown.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

void empty_mailboxes(const kovtest::MailChain& chain) {
  for (const char* user : {"nodea", "nodeb"}) {
    for (const char* sub : {"/new", "/cur", "/tmp"}) {
      std::string d = chain.t + "/mail/" + user + "/Maildir" + sub;
      for (const std::string& f : sys::names(d)) unlink((d + "/" + f).c_str());
    }
  }
}

std::vector<std::string> mails(const kovtest::MailChain& chain, const char* user) {
  std::vector<std::string> out;
  // A mail moves from new to cur once the server has seen it, so both count as present; tmp holds
  // unfinished deliveries and is left out.
  for (const char* sub : {"/new", "/cur"}) {
    std::string d = chain.t + "/mail/" + user + "/Maildir" + sub;
    for (const std::string& f : sys::names(d)) out.push_back(d + "/" + f);
  }
  return out;
}

void deliver(const kovtest::MailChain& chain, const char* user, const std::string& text) {
  static unsigned counter = 0;
  std::string base = chain.t + "/mail/" + user + "/Maildir/";
  // The counter keeps names distinct when several mails are delivered within one second by the
  // same process.
  std::string name = std::to_string(std::time(nullptr)) + ".M" + std::to_string(++counter) + "P" +
                     std::to_string(getpid()) + ".kovtest";
  sys::write(base + "tmp/" + name, text);
  uid_t uid;
  gid_t gid;
  if (ensure_test_account(&uid, &gid) && chown((base + "tmp/" + name).c_str(), uid, gid) != 0) {
  }
  // The mail is written and given its owner in tmp first; the rename then shows it to the server
  // in one step, never half written.
  rename((base + "tmp/" + name).c_str(), (base + "new/" + name).c_str());
}

// ---------------------------------------------------------------- proxy

CutProxy::CutProxy(uint16_t target, uint64_t limit, bool to_server)
    : target_(target), limit_(limit), to_server_(to_server) {
  listen_fd_ = kovtest::listen_loopback(&port_);
  if (listen_fd_ >= 0) server_ = std::thread([this] { serve(); });
}

CutProxy::~CutProxy() {
  stop_ = true;
  // The accepting thread must end first, because it appends to pumps_ while the next loop walks
  // it.
  if (server_.joinable()) server_.join();
  for (std::thread& t : pumps_) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

void CutProxy::serve() {
  bool first = true;
  while (!stop_) {
    if (!kovtest::wait_readable(listen_fd_, 100, stop_)) continue;
    int c = accept(listen_fd_, nullptr, nullptr);
    if (c < 0) continue;
    // Only the first accepted connection can be cut, so a retry through the same proxy gets
    // through whole.
    bool may_cut = first;
    first = false;
    pumps_.emplace_back([this, c, may_cut] { pump(c, may_cut); });
  }
}

void CutProxy::pump(int client, bool may_cut) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(target_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (server >= 0) close(server);
    close(client);
    return;
  }
  uint64_t counted = 0;
  char buf[16384];
  pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  while (!stop_) {
    // The 100 ms timeout lets the loop notice stop_ on an idle connection.
    if (poll(p, 2, 100) <= 0) continue;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = p[i].fd, to = p[1 - i].fd;
      ssize_t n = recv(from, buf, sizeof buf, 0);
      if (n <= 0) {
        done = true;
        break;
      }
      // Index 0 is the client, so i == 0 means bytes on their way to the server; traffic the other
      // way is passed on uncounted.
      bool counts = may_cut && (i == 0) == to_server_;
      // Reaching the limit exactly also cuts. With a limit of 1000 and 900 counted, a read of 300
      // passes on 100 bytes and drops 200; a limit of 0 drops the first data entirely.
      if (counts && counted + uint64_t(n) >= limit_) {
        // Pass up to the limit, then cut both sides.
        size_t part = size_t(limit_ - counted);
        if (part > 0 && send(to, buf, part, MSG_NOSIGNAL) < 0) {
        }
        cut_ = true;
        done = true;
        break;
      }
      if (counts) counted += uint64_t(n);
      if (send(to, buf, size_t(n), MSG_NOSIGNAL) != n) done = true;
    }
    if (done) break;
  }
  close(server);
  close(client);
}

// ---------------------------------------------------------------- runs

int run_measured(sys::Node& node, const std::vector<std::string>& options, int ms, long* max_rss_kb) {
  *max_rss_kb = -1;
  std::vector<std::string> argv{sys::program("kovaline")};
  argv.insert(argv.end(), options.begin(), options.end());
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Exit code 127 stands for a child that could not enter the directory or start the program.
    if (chdir(node.dir().c_str()) != 0) _exit(127);
    std::string out = node.dir() + "/log/measured.txt";
    FILE* f = std::fopen(out.c_str(), "w");
    if (f != nullptr) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int st = 0;
    rusage ru{};
    // wait4 reports the usage of this one child, which the totals of getrusage over all children
    // would not.
    pid_t r = wait4(pid, &st, WNOHANG, &ru);
    if (r == pid) {
      *max_rss_kb = ru.ru_maxrss;
      // A child killed by a signal gives 128 plus its number, so SIGSEGV (11) gives 139.
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    }
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      // Reaps the killed child so no zombie remains; *max_rss_kb stays -1, as it does when fork
      // fails.
      wait4(pid, &st, 0, &ru);
      return -1;
    }
    usleep(20000);
  }
}

}  // namespace mailsys
