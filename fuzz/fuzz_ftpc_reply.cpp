// What an FTP server sends, on hostile input: the bytes arrive on a
// control connection (a socket pair) and are read reply by reply until the
// stream ends; every reply line and every input line also goes through the
// listing parser. Besides memory safety: a reply code is what its first
// three characters say, a parsed name ends within its field, and a name
// that may become a local path holds no separator.
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cfg_general.h"
#include "sessions/fscr.h"
#include "sessions/ftpc.h"

namespace {

constexpr size_t MAX_INPUT = 64 * 1024;

void check_entry(const char* line, int column) {
  FtpcListEntry e;
  if (!ftpc_parse_list_line_at(line, column, &e, 1700000000)) return;
  if (strnlen(e.name, sizeof e.name) >= sizeof e.name) std::abort();
  if (fscr_remote_name_ok(e.name) && (std::strchr(e.name, '/') != nullptr || std::strcmp(e.name, "..") == 0))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MAX_INPUT) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    check_entry(line.c_str(), 0);
    check_entry(line.c_str(), int(line.size() % 40));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int bufsize = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  size_t off = 0;
  while (off < size) {
    ssize_t n = send(sv[0], data + off, size - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  close(sv[0]);
  FtpConn c;
  c.ctrl = sv[1];
  for (int i = 0; i < 10000 && c.ctrl >= 0; ++i) {
    if (ftpc_read_reply(&c) != 0) break;
    const char* b = c.buf;
    bool digits = std::isdigit(static_cast<unsigned char>(b[0])) &&
                  std::isdigit(static_cast<unsigned char>(b[1])) &&
                  std::isdigit(static_cast<unsigned char>(b[2]));
    int expect = digits ? (b[0] - '0') * 100 + (b[1] - '0') * 10 + (b[2] - '0') : 0;
    if (c.code != expect || strnlen(c.buf, FTPC_BUF_SIZE) >= 512) std::abort();
    check_entry(c.buf, 0);
  }
  ftpc_disconnect(&c);
  return 0;
}
