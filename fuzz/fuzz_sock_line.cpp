// The line readers on hostile input: the bytes go through a socket pair
// and are read back as lines by both readers. Besides memory safety, the
// lines read back must give the input again (without its CRs), no line may
// pass its buffer, and a cut line must be reported as cut.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/sock.h"

namespace {

constexpr size_t MAX_INPUT = 64 * 1024;

// A socket pair holding the whole text, its writing end shut.
bool feed(const std::string& text, int* reader) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
  int size = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = send(sv[0], text.data() + off, text.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  close(sv[0]);
  if (off != text.size()) {
    close(sv[1]);
    return false;
  }
  *reader = sv[1];
  sock_set_nonblocking(reader);
  return *reader >= 0;
}

void check_blocking_reader(const std::string& text, const std::string& expect) {
  int fd = -1;
  if (!feed(text, &fd)) return;
  std::string got;
  char line[SOCK_LINE_SIZE];
  for (size_t guard = 0; guard <= text.size() + 1; ++guard) {
    int r = sock_read_line(fd, line);
    size_t len = strnlen(line, SOCK_LINE_SIZE);
    if (len >= SOCK_LINE_SIZE || std::memchr(line, '\n', len) || std::memchr(line, '\r', len)) abort();
    if (r == SOCK_LINE_CUT && len != SOCK_LINE_SIZE - 1) abort();
    got.append(line, len);
    if (r == SOCK_LINE_OK) got += '\n';
    if (r == SOCK_LINE_CLOSED || r == SOCK_LINE_ERROR) break;
  }
  sock_close(&fd);
  if (got != expect) abort();
}

void check_nb_reader(const std::string& text, const std::string& expect, size_t room) {
  int fd = -1;
  if (!feed(text, &fd)) return;
  std::string got;
  std::string buf(room, '\0');
  char* cur = buf.data();
  for (size_t guard = 0; guard <= 2 * text.size() + 2; ++guard) {
    size_t left = room - size_t(cur - buf.data());
    int r = sock_read_line_nb(fd, &cur, left);
    if (cur < buf.data() || cur >= buf.data() + room || *cur != '\0') abort();
    if (r == SOCK_NB_PENDING) continue;
    size_t len = size_t(cur - buf.data());
    if (std::memchr(buf.data(), '\n', len) || std::memchr(buf.data(), '\r', len)) abort();
    got.append(buf.data(), len);
    if (r == SOCK_NB_LINE) got += '\n';
    cur = buf.data();
    if (r == SOCK_NB_CLOSED || r == SOCK_NB_ERROR) break;
  }
  sock_close(&fd);
  if (got != expect) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  g_sock_timeout = 100;
  // The first byte chooses the room of the non-blocking reader.
  size_t room = 2 + data[0] % 64;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1 < MAX_INPUT ? size - 1 : MAX_INPUT);
  // NULs would end the texts early; they are a byte like any other here.
  for (char& c : text)
    if (c == '\0') c = '\x01';
  std::string expect;
  for (char c : text)
    if (c != '\r') expect += c;
  check_blocking_reader(text, expect);
  check_nb_reader(text, expect, room);
  return 0;
}
