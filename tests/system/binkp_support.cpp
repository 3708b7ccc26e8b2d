/*
 * Starts a resident node, makes and compares files of gigabytes, and speaks binkp over a plain
 * socket for hand-made sessions. The builders raw_command and raw_data turn text into wire bytes,
 * RawPeer::send writes them, and read_some appends what comes back to in_. Nothing is removed from
 * in_, so got() and frames() parse the whole stream again at each call and see the full history of
 * the connection. The socket is opened once, in the constructor; after close() fd_ is -1 and both
 * sending and reading fail at once.
 */
#include "tests/system/binkp_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace sys {

// ---------------------------------------------------------------- nodes

::testing::AssertionResult start_resident(Node& n, uint16_t port) {
  if (!n.ok()) return ::testing::AssertionFailure() << n.error();
  n.start();
  if (wait_until([&] { return port_answers(port); }, 15000)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the listener does not answer\n" << n.log();
}

// ---------------------------------------------------------------- binkd

void binkd_attach(const Binkd& b, const std::string& to, const std::string& file) {
  append(b.flow_path(to), "^" + file + "\n");
}

// ---------------------------------------------------------------- big files

bool make_sparse(const std::string& path, uint64_t size, const std::string& head, const std::string& tail) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  // The length is set first, so what lies between head and tail stays a hole. size must be at
  // least tail.size(), or the unsigned offset wraps.
  bool ok = ::ftruncate(fd, off_t(size)) == 0 &&
            ::pwrite(fd, head.data(), head.size(), 0) == ssize_t(head.size()) &&
            ::pwrite(fd, tail.data(), tail.size(), off_t(size - tail.size())) == ssize_t(tail.size());
  // close stands first so that it runs even when a write failed; its own failure counts too.
  return ::close(fd) == 0 && ok;
}

::testing::AssertionResult same_content(const std::string& a, const std::string& b) {
  long sa = file_size(a), sb = file_size(b);
  if (sa < 0) return ::testing::AssertionFailure() << a << " is missing";
  if (sb < 0) return ::testing::AssertionFailure() << b << " is missing";
  if (sa != sb) return ::testing::AssertionFailure() << a << " has " << sa << " bytes, " << b << " " << sb;
  int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
  std::string ba(1 << 20, '\0'), bb(1 << 20, '\0');
  long at = 0;
  bool same = fa >= 0 && fb >= 0;
  while (same) {
    ssize_t na = ::read(fa, ba.data(), ba.size());
    ssize_t nb = ::read(fb, bb.data(), bb.size());
    if (na != nb || na < 0) {
      same = false;
      break;
    }
    if (na == 0) break;
    // at grows by whole equal blocks: with full reads, a difference at byte 1,500,000 is reported
    // as after 1048576 bytes.
    if (std::memcmp(ba.data(), bb.data(), size_t(na)) != 0) same = false;
    else at += na;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a << " and " << b << " differ after " << at << " bytes";
}

// ---------------------------------------------------------------- raw peer

std::string raw_command(int cmd, const std::string& text) {
  // The length counts the command byte, and the top bit marks a command: 300 bytes of text give
  // 301 = 0x12D, sent as 81 2D. Text may have 32766 bytes at most.
  size_t len = text.size() + 1;
  std::string f;
  f += char(0x80 | ((len >> 8) & 0x7F));
  f += char(len & 0xFF);
  f += char(cmd);
  return f + text;
}

std::string raw_data(const std::string& bytes) {
  std::string f;
  f += char((bytes.size() >> 8) & 0x7F);
  f += char(bytes.size() & 0xFF);
  return f + bytes;
}

std::vector<RawFrame> raw_frames(const std::string& wire) {
  std::vector<RawFrame> out;
  size_t at = 0;
  while (at + 2 <= wire.size()) {
    unsigned h = unsigned(uint8_t(wire[at])) << 8 | uint8_t(wire[at + 1]);
    size_t len = h & 0x7FFF;
    // A cut frame is not lost: once the rest has been appended to the stream, the next parse
    // returns it whole.
    if (at + 2 + len > wire.size()) break;
    RawFrame f;
    f.command = (h & 0x8000) != 0;
    // A command frame of length 0 has no command byte to read, so it keeps cmd at -1.
    if (f.command && len > 0) {
      f.cmd = uint8_t(wire[at + 2]);
      f.text = wire.substr(at + 3, len - 1);
    } else {
      f.text = wire.substr(at + 2, len);
    }
    out.push_back(f);
    at += 2 + len;
  }
  return out;
}

RawPeer::RawPeer(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
}

RawPeer::~RawPeer() { close(); }

void RawPeer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawPeer::send(const std::string& bytes) {
  size_t at = 0;
  while (fd_ >= 0 && at < bytes.size()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return fd_ >= 0;
}

// One read with a deadline: false when the connection closed or failed.
bool RawPeer::read_some(int ms) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // Silence counts as true, so the callers go on until their own deadline; false is kept for a
  // connection that is gone.
  if (::poll(&p, 1, ms) <= 0) return true;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  in_.append(buf, size_t(n));
  return true;
}

bool RawPeer::got(int cmd) const {
  for (const RawFrame& f : frames())
    if (f.command && f.cmd == cmd) return true;
  return false;
}

// A command that came earlier satisfies this at once, so it cannot be used to wait for a second
// one of the same kind.
bool RawPeer::wait_for(int cmd, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!got(cmd)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (!read_some(50)) return got(cmd);
  }
  return true;
}

bool RawPeer::wait_closed(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end)
    if (!read_some(50)) return true;
  return false;
}

bool RawPeer::login(const std::string& addr, int ms) {
  send(raw_command(RAW_NUL, "SYS raw peer") + raw_command(RAW_NUL, "VER rawpeer/1.0 binkp/1.1") +
       raw_command(RAW_ADR, addr) + raw_command(RAW_PWD, "-"));
  return wait_for(RAW_OK, ms);
}

}  // namespace sys
