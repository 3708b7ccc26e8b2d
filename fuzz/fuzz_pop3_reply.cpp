// The POP3 client on hostile server input: reply lines, LIST and STAT
// replies, greeting stamps and message data in any split. Nothing is read
// or written out of bounds, the unstuffed data never exceeds its room, and
// the result does not depend on where the receives split the data.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "mailxport/pop3.h"

namespace {

void quiet_log(int, const char*, ...) {}

std::string unstuff_all(const uint8_t* data, size_t size, bool lf_only, size_t piece, size_t* used) {
  Pop3Unstuff u;
  u.lf_only = lf_only ? 1 : 0;
  std::string out;
  std::vector<char> o(piece + 3);
  *used = 0;
  for (size_t off = 0; off < size && u.done == 0; off += piece) {
    size_t n = size - off < piece ? size - off : piece;
    size_t produced = 0;
    size_t took = pop3c_unstuff(&u, reinterpret_cast<const char*>(data) + off, n, o.data(), &produced);
    if (produced > n + 3 || took > n || (took < n && u.done == 0)) abort();
    out.append(o.data(), produced);
    *used += took;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 60000) return 0;
  uint8_t mode = data[0];
  ++data;
  --size;

  // Message data: one pass whole and one in small pieces must agree.
  size_t used_whole, used_split;
  bool lf_only = (mode & 1) != 0;
  std::string whole = unstuff_all(data, size, lf_only, size == 0 ? 1 : size, &used_whole);
  std::string split = unstuff_all(data, size, lf_only, 1 + (mode >> 4), &used_split);
  if (whole != split || used_whole != used_split) abort();

  // The same bytes as reply lines, parsed as greeting, LIST and STAT.
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* stamp;
  size_t stamp_len;
  if (pop3c_apop_stamp(text.c_str(), &stamp, &stamp_len)) {
    if (stamp < text.c_str() || stamp + stamp_len > text.c_str() + text.size()) abort();
    char digest[33];
    pop3c_apop_digest(stamp, stamp_len, "secret", digest);
  }
  long sz;
  int count;
  pop3c_parse_list(text.c_str(), &sz);
  pop3c_parse_stat(text.c_str(), &count, &sz);

  // And through the reply reader on a socket that holds them.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int big = 1 << 18;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(fds[1], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fds[1]);
  Pop3Conn c;
  c.log = quiet_log;
  c.sock = fds[0];
  c.buf = static_cast<char*>(calloc(POP3C_BUF_SIZE, 1));
  // Each call takes one line; the closed end stops the loop.
  for (int i = 0; i < 100000 && c.sock >= 0; ++i) {
    if (pop3c_read_ok(&c) == 1) pop3c_parse_list(c.buf, &sz);
  }
  if (c.sock >= 0) close(c.sock);
  free(c.buf);
  return 0;
}
