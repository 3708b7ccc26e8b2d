// What the tests of kovaline's own mail server share: the description of a
// node whose SMTP server listens on a port (server.kov, mail.kov,
// mailuser.kov as a sysop writes them for kovconf), the spool it fills,
// and a plain SMTP client that sends exactly the bytes it is given.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/system/harness.h"

namespace smtpdtest {

// The mail users of every test: a mailbox user fido (password secret), a
// disabled user sleepy, an alias of fido, a forward, and a type-4 pattern.
inline std::string users_toml() {
  return "[mailuser]\nstamp = 5\n"
         "[[mailuser.user]]\nname = \"fido\"\nfull_name = \"Fido Sysop\"\npassword = \"secret\"\n"
         "[[mailuser.user]]\nname = \"sleepy\"\ndisabled = true\npassword = \"secret\"\n"
         "[[mailuser.user]]\nname = \"postmaster\"\ntype = 1\ntarget = \"fido\"\n"
         "[[mailuser.user]]\nname = \"away\"\ntype = 2\nforward = \"fido@elsewhere.test\"\n";
}

// [server] with the SMTP server, and mail.kov for kov.test on port with
// the spool in spool_dir; `smtp_more` adds keys to [mail.smtp].
inline std::string mail_tables(uint16_t port, const std::string& spool_dir, const std::string& log_path,
                               const std::string& smtp_more = "", const std::string& dns = "127.0.0.1") {
  return "[server]\nsmtp_server = true\n\n[mail.pop3]\nmax_users = 100\n[mail.common]\nstamp = 1\n"
         "[mail.smtp]\nstamp = 1\nport = " + std::to_string(port) +
         "\nidle_minutes = 1\nmax_sessions = 20\nrelay_mode = 1\nspool_dir = \"" + spool_dir +
         "\"\nlog_path = \"" + log_path + "\"\nlog_mask = 0xffff\nlocal_domains = [\"kov.test\"]\n"
         "dns_servers = [\"" + dns + "\"]\n" + smtp_more + "\n" + users_toml();
}

// The spool's finished messages: the numbers (hex names) that have both
// files.
inline std::vector<std::string> spooled(const std::string& spool) {
  std::vector<std::string> out;
  for (const std::string& n : sys::names(spool)) {
    if (n.size() < 5 || n.compare(n.size() - 4, 4, ".dlv") != 0) continue;
    std::string base = n.substr(0, n.size() - 4);
    if (sys::exists(spool + "/" + base + ".msg")) out.push_back(base);
  }
  return out;
}

// A raw SMTP client over loopback.
class RawSmtp {
 public:
  explicit RawSmtp(uint16_t port) {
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
  ~RawSmtp() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSmtp(const RawSmtp&) = delete;
  RawSmtp& operator=(const RawSmtp&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  // One whole reply (its last line has a blank after the code): its code,
  // -1 on a time-out or a closed connection. The text in *text.
  int reply(std::string* text = nullptr, int ms = 15000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string all;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find("\r\n")) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        all += line + "\n";
        if (line.size() >= 4 && line[3] == '-') continue;
        if (text != nullptr) *text = all;
        return line.size() >= 3 ? std::atoi(line.substr(0, 3).c_str()) : -1;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return -1;
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return -1;
      buf_.append(b, size_t(n));
    }
  }
  // Sends a command line and reads its reply code.
  int cmd(const std::string& line, std::string* text = nullptr) {
    if (!send(line + "\r\n")) return -1;
    return reply(text);
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace smtpdtest
