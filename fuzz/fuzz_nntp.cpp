// What a news server sends, on hostile input: the bytes arrive on a
// connection (a socket pair) and are read as replies until the stream
// ends, then again as the answer to ARTICLE, whose text goes to a file that
// is read back as an article header. Besides memory safety: a reply code is
// what its first three characters and the fourth say, a line stays within
// its buffer, and the article file is never longer than the input.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cfg_gateway.h"
#include "core/fio.h"
#include "fuzz/fuzz_scratch.h"
#include "services/news_head.h"
#include "services/news_nntp.h"

namespace {

constexpr size_t MAX_INPUT = 64 * 1024;

void quiet_log(int, const char*, ...) {}

// A connection whose peer has sent the input and nothing more.
bool feed(NewsConn* conn, int* peer, const uint8_t* data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
  int bufsize = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  size_t off = 0;
  while (off < size) {
    ssize_t n = send(sv[0], data + off, size - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  shutdown(sv[0], SHUT_WR);
  *peer = sv[0];
  conn->sock = sv[1];
  conn->timeout_ticks = 100;
  conn->log = quiet_log;
  return true;
}

const std::string& dir() {
  static const std::string d = fuzz_scratch_dir("fuzz_nntp");
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MAX_INPUT) return 0;
  int peer = -1;
  NewsConn conn;
  if (!feed(&conn, &peer, data, size)) return 0;
  for (int i = 0; i < 100000; ++i) {
    int code = news_nntp_read_reply(&conn);
    if (code < 0) break;
    if (strnlen(conn.line, NEWS_LINE_SIZE) >= NEWS_LINE_SIZE) std::abort();
    if (code != news_nntp_reply_code(conn.line)) std::abort();
    if (code != 0 && (std::strlen(conn.line) < 3 || conn.line[0] < '0' || conn.line[0] > '9')) std::abort();
    uint64_t n, f, l;
    news_nntp_parse_group(conn.line, &n, &f, &l);
    int inner = news_nntp_inner_code(conn.line);
    if (inner != 0 && code != 441) std::abort();
  }
  news_nntp_close(&conn, nullptr);
  close(peer);

  NewsConn art;
  if (!feed(&art, &peer, data, size)) return 0;
  std::string path = dir() + "/article";
  FileHandle* h = fio_open(path.c_str(), "c+b");
  if (h == nullptr) {
    close(peer);
    news_nntp_close(&art, nullptr);
    return 0;
  }
  news_nntp_article(&art, h, "1");
  news_nntp_close(&art, nullptr);
  close(peer);
  if (fio_tell(h) > long(size)) std::abort();
  fio_seek(h, 0, SEEK_SET);

  // Two news entries to mark.
  char g1[] = "kov.test", g2[] = "comp.lang.c";
  NewsAreaRecord areas[2] = {};
  areas[0].newsgroup = g1;
  areas[1].newsgroup = g2;
  std::vector<GateEntry> entries(2);
  for (int i = 0; i < 2; ++i) {
    entries[i].kind = GATE_KIND_NEWS;
    entries[i].news_area = &areas[i];
  }
  GateConfig cfg{};
  cfg.entries = entries.data();
  cfg.entry_count = 2;
  uint8_t marks[2] = {0, 0};
  NewsHead head;
  int r = news_read_head(&head, h, &cfg, marks);
  fio_close(h);
  if (head.subject.size() > NEWS_VALUE_MAX || head.from.size() > NEWS_VALUE_MAX) std::abort();
  if (r != NEWS_HEAD_GATEABLE && (marks[0] != 0 || marks[1] != 0)) std::abort();
  return 0;
}
