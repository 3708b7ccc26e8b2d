/*
 * Builds configuration text for an FTP server and drives that server from the client side. The two
 * text builders return table fragments that callers join into one configuration. FtpCtl holds one
 * control connection: its reads go through a shared buffer, so bytes that arrive early wait for
 * the next read, and replies are matched to commands by order alone. The remaining functions run
 * external clients as programs and prepare or inspect system accounts and file owners.
 */
#include "tests/system/ftpd_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace sys {

std::string ftpd_server(uint16_t port, const std::string& log_dir, const std::string& area,
                        const std::string& more) {
  // A key belongs to the nearest table header above it, so `more` has to come before
  // [[ftpserv.class]]; placed later, its lines would become settings of the class or its mount.
  return "[server]\nftp_server = true\n\n[ftpserv]\nport = " + std::to_string(port) +
         "\nmax_known = 50\nmax_email = 50\nmax_unknown = 50\nidle_minutes = 5\nname_ring_size = 20\n"
         "log_sessions = true\nlog_ftp = true\nlog_transfers = true\nlog_logins = true\nlog_dirs = true\n"
         "log_renames = true\nlog_commands = true\nsession_log = \"" +
         log_dir + "/ftpsess.log\"\nftp_log = \"" + log_dir + "/ftp.log\"\n" + more +
         "\n[[ftpserv.class]]\nclass_id = 1\n[[ftpserv.class.mount]]\nreal = \"" + area +
         "/\"\npath = \"/\"\n\n";
}

std::string ftpd_user(const std::string& name, int kind, const std::string& password, const std::string& more,
                      const std::string& path, const std::vector<std::string>& rights) {
  std::string t = "[[ftpuser]]\nname = \"" + name + "\"\nkind = " + std::to_string(kind) +
                  "\nclass_id = 1\nhome = \"/\"\n";
  // An empty password leaves the key out altogether instead of writing an empty one.
  if (!password.empty()) t += "password = \"" + password + "\"\n";
  // `more` precedes the rights header so that its keys stay with the user. The rights record comes
  // last, which lets a caller append further [[ftpuser.right]] tables for the same user.
  t += more + "[[ftpuser.right]]\npath = \"" + path + "\"\n";
  for (const std::string& r : rights) t += r + " = true\n";
  return t + "\n";
}

FtpCtl::FtpCtl(uint16_t port, const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  if (!from.empty()) {
    // The port stays 0, so the system picks a free one and only the source address is fixed.
    sockaddr_in b{};
    b.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &b.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FtpCtl::~FtpCtl() {
  if (fd_ >= 0) ::close(fd_);
}

bool FtpCtl::line(std::string* out) {
  // The deadline is set once for the whole line, so a server that trickles bytes cannot extend it.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    // Buffered text is served before the socket is touched: with "220 a\r\n230" held, this returns
    // "220 a" and keeps "230" for the next call.
    size_t lf = buf_.find('\n');
    if (lf != std::string::npos) {
      *out = buf_.substr(0, lf);
      if (!out->empty() && out->back() == '\r') out->pop_back();
      buf_.erase(0, lf + 1);
      return true;
    }
    if (fd_ < 0) return false;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) return false;
    char b[4096];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, size_t(n));
  }
}

std::string FtpCtl::reply() {
  std::string first;
  if (!line(&first)) return "";
  std::string all = first;
  if (first.size() >= 4 && first[3] == '-') {
    // A reply opened by "220-" ends at the first line starting with "220 ". If the connection ends
    // earlier, the lines received so far are returned.
    std::string end = first.substr(0, 3) + " ";
    std::string l;
    while (line(&l)) {
      all += "\n" + l;
      if (l.compare(0, 4, end) == 0) break;
    }
  }
  return all;
}

std::string FtpCtl::cmd(const std::string& l) {
  std::string out = l + "\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could kill
  // the test process. A later reply, such as the 226 after a transfer, must be read with reply()
  // before the next command, or it is taken for that command's answer.
  if (fd_ < 0 || ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) return "";
  return reply();
}

int FtpCtl::code(const std::string& r) {
  return r.size() >= 3 ? std::atoi(r.substr(0, 3).c_str()) : 0;
}

int FtpCtl::login(const std::string& user, const std::string& password) {
  int c = code(cmd("USER " + user));
  // Only 331 asks for a password; a user admitted or refused at USER returns that code, such as
  // 230 or 530.
  if (c != 331) return c;
  return code(cmd("PASS " + password));
}

bool FtpCtl::closed() {
  pollfd p{fd_, POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    if (::poll(&p, 1, 100) > 0) {
      char b[256];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return true;
      // Pending data does not mean the connection stays open, so reading goes on until the end
      // shows; the bytes are kept for reply().
      buf_.append(b, size_t(n));
    }
  }
  return false;
}

uint16_t FtpCtl::local_port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int lftp(uint16_t port, const std::string& user, const std::string& password, const std::string& commands,
         std::string* out, bool passive) {
  // The settings run before the caller's commands, and the final quit keeps lftp from staying at
  // its prompt.
  std::string setup =
      "set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 15; set ftp:passive-mode " +
      std::string(passive ? "on" : "off") + "; ";
  return run({"/usr/bin/lftp", "-u", user + "," + password, "-p", std::to_string(port), "-e",
              setup + commands + "; quit", "127.0.0.1"},
             "/", 120000, out);
}

int curl(const std::vector<std::string>& args, std::string* out) {
  // -s hides the progress meter, while -S still prints errors, so a failure leaves a message.
  std::vector<std::string> argv{"/usr/bin/curl", "-s", "-S", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, "/", 90000, out);
}

bool ftpd_system_account(const std::string& name, const std::string& password, uid_t* uid, gid_t* gid,
                         std::string* home) {
  for (int i = 0; i < 50; ++i) {
    if (struct passwd* pw = getpwnam(name.c_str())) {
      *uid = pw->pw_uid;
      *gid = pw->pw_gid;
      *home = pw->pw_dir;
      // The password is set on an existing account too, so earlier runs do not matter.
      std::string cmd = "echo '" + name + ":" + password + "' | chpasswd >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return false;
      make_dirs(*home);
      if (::chown(home->c_str(), *uid, *gid) != 0) return false;
      ::chmod(home->c_str(), 0755);
      return true;
    }
    // Parallel test processes may race on useradd: retry until it shows.
    std::string cmd = "useradd -m -s /usr/sbin/nologin " + name + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) usleep(100 * 1000);
  }
  return false;
}

uid_t owner_of(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link reports its target's owner.
  return ::stat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}

}  // namespace sys
