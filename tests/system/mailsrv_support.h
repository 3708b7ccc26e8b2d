// What the tests of kovaline's own mail services share: a node whose SMTP
// server, delivery, POP3 server and finger responder run on free ports
// with every store directory under the node (server.kov, mail.kov,
// mailuser.kov as a sysop writes them for kovconf), system accounts for
// the mailbox users, and a plain POP3 client.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/system/harness.h"

namespace mailsrv {

// A system account of that name (useradd -r -M), made when missing; the
// mailbox users' files belong to it.
inline bool ensure_account(const std::string& name, uid_t* uid = nullptr, gid_t* gid = nullptr) {
  for (int i = 0; i < 50; ++i) {
    if (struct passwd* pw = getpwnam(name.c_str())) {
      if (uid != nullptr) *uid = pw->pw_uid;
      if (gid != nullptr) *gid = pw->pw_gid;
      return true;
    }
    std::string cmd = "useradd -r -M -s /usr/sbin/nologin " + name + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) usleep(100 * 1000);
  }
  return false;
}

struct Ports {
  uint16_t smtp = 0, pop3 = 0, finger = 0;
};

// A mailbox user (type 0).
inline std::string mailbox_user(const std::string& name, const std::string& password, const std::string& more = "") {
  return "[[mailuser.user]]\nname = \"" + name + "\"\nfull_name = \"" + name + " Sysop\"\npassword = \"" + password +
         "\"\n" + more;
}

// The store directories of a node under dir.
inline void make_store(const std::string& dir) {
  for (const char* d : {"spool", "box", "users", "mbox", "txt", "pickup", "uucp"}) sys::make_dirs(dir + "/mail/" + d);
}

// [server] and mail.kov of a node with its mail services: local domain
// `domain`, spool and stores under dir/mail/, logs under dir/log/; the DNS
// server given (or via_relay_host with `relay`). smtp_more and common_more
// add keys to [mail.smtp] and [mail.common]; `users` the [[mailuser.user]]
// tables.
struct Tables {
  Ports ports;
  std::string dir;
  std::string domain = "kov.test";
  std::string users;
  std::string dns = "127.0.0.1";
  std::string relay;
  std::string smtp_more;
  std::string common_more;
  std::string server = "smtp_server = true\npop3_server = true\nfinger = true\n";
  std::string finger = "show_user = true\nshow_name = true\nshow_last_login = true\nshow_new_mail = true\nshow_plan = true\n";
  std::string text() const {
    std::string m = dir + "/mail/";
    std::string smtp = "[mail.smtp]\nstamp = 1\nport = " + std::to_string(ports.smtp) +
                       "\nidle_minutes = 1\nmax_sessions = 20\nrelay_mode = 1\nspool_dir = \"" + m +
                       "spool/\"\nlog_path = \"" + dir + "/log/mail.log\"\nlog_mask = 0xffff\nlocal_domains = [\"" +
                       domain + "\"]\nunreachable_minutes = 1\n";
    if (!relay.empty())
      smtp += "via_relay_host = true\nrelay_host = \"" + relay + "\"\n";
    else
      smtp += "dns_servers = [\"" + dns + "\"]\n";
    return "[server]\n" + server + "\n[mail.finger]\nstamp = 1\nport = " + std::to_string(ports.finger) +
           "\n" + finger + "[mail.pop3]\nstamp = 1\nport = " +
           std::to_string(ports.pop3) + "\nidle_minutes = 1\nmax_sessions = 10\nmax_users = 100\nlog_path = \"" + dir +
           "/log/pop3.log\"\nlog_mask = 0x7fff\n[mail.common]\nstamp = 1\nbox_dir = \"" + m + "box/\"\nuser_root = \"" +
           m + "users/\"\nmbox_dir = \"" + m + "mbox/\"\ntxt_dir = \"" + m + "txt/\"\npickup_dir = \"" + m +
           "pickup/\"\nuucp_dir = \"" + m + "uucp/\"\n" + common_more + "\n" + smtp + smtp_more +
           "\n[mailuser]\nstamp = 5\n" + users;
  }
};

// The index entries of a box file ("N.box", 17 bytes each).
inline size_t box_entries(const std::string& path) {
  long n = sys::file_size(path);
  return n < 0 ? 0 : size_t(n) / 17;
}

// A raw POP3 client over loopback.
class RawPop3 {
 public:
  explicit RawPop3(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawPop3() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPop3(const RawPop3&) = delete;
  RawPop3& operator=(const RawPop3&) = delete;
  bool ok() const { return fd_ >= 0; }
  // One line without its CR LF; false on a time-out or a closed connection.
  bool read_line(std::string* l, int ms = 15000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        *l = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return false;
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return false;
      buf_.append(b, size_t(n));
    }
  }
  std::string line(int ms = 15000) {
    std::string l;
    return read_line(&l, ms) ? l : std::string();
  }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // A command and its first reply line.
  std::string cmd(const std::string& c) {
    if (!send(c + "\r\n")) return "";
    return line();
  }
  // The lines of a multi-line answer after its first line, up to ".", with
  // the transparency dots taken off.
  std::vector<std::string> body() {
    std::vector<std::string> out;
    std::string l;
    while (read_line(&l) && l != ".") out.push_back(!l.empty() && l[0] == '.' ? l.substr(1) : l);
    return out;
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace mailsrv
