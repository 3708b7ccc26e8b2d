// The buffered file layer driven by the input: the first bytes choose the
// buffer size and the file's contents, the rest a sequence of operations
// (getc, read, gets, ungetc, write, putc, printf, seek, read_bits, flush,
// eof). A plain model of the file follows every operation and checks each
// result, the position and, at the end, the file on disk. After a bit read
// the model no longer knows the exact position; it syncs again at the next
// absolute seek, taking the file's contents from disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/fio.h"

namespace {

// Runs one FileHandle and one Model side by side and aborts at the first difference. Input hands
// out the bytes that choose each step; an operation goes to the handle first and then, while
// synced holds, to the Model. The scratch directory and its one file are made on the first call
// and shared by later calls, each of which rewrites the file before opening it. The handle must be
// closed before the last comparison, since buffered bytes may reach the disk only then.
std::string g_dir;
std::string g_file;

void cleanup() {
  if (!g_file.empty()) ::unlink(g_file.c_str());
  if (!g_dir.empty()) ::rmdir(g_dir.c_str());
}

// abort() skips the atexit handlers, so after a failed check the scratch file stays on disk.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_fio: %s\n", what);
    std::abort();
  }
}

std::string read_file(const std::string& p) {
  std::string out;
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t next() {
    // An exhausted input yields zeros, so an operation whose arguments are cut off still runs.
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

struct Model {
  std::string data;
  long pos = 0;
  bool pending = false;
  int pb = 0;
  bool eof = false;
  bool buffered = true;
  bool synced = true;

  // A pushed-back character counts as unread, so the position is one lower but not below 0: pos 5
  // reports 4, pos 0 stays 0.
  long tell() const { return pending && pos > 0 ? pos - 1 : pos; }
  // One character for getc/gets: the push-back first, else the file.
  int next_char() {
    // pos stays as it is, since clearing pending already raises tell(). A pushed-back -1 looks
    // like the end to the caller but does not set eof.
    if (pending) {
      pending = false;
      return pb;
    }
    // A buffered handle that has met the end stays there until a seek, even if a write makes the
    // file longer; an unbuffered one looks again.
    if (buffered && eof) return -1;
    if (pos >= long(data.size())) {
      eof = true;
      return -1;
    }
    return static_cast<unsigned char>(data[size_t(pos++)]);
  }
  void write(const std::string& s) {
    long at = tell();
    pending = false;
    // A gap left by a seek past the end is filled with NULs: with 3 bytes of data and at = 5,
    // writing 2 bytes resizes to 7 and leaves bytes 3 and 4 zero.
    if (size_t(at) + s.size() > data.size()) data.resize(size_t(at) + s.size(), '\0');
    data.replace(size_t(at), s.size(), s);
    pos = at + long(s.size());
  }
  // Mirrors the line rules; returns false for a null result.
  bool gets(int n, std::string* line) {
    line->clear();
    // eof is tested before the push-back, so a character pushed back after the end stays pending
    // here.
    if (!buffered || n <= 0 || eof) return false;
    bool at_end = false;
    while (int(line->size()) < n) {
      int c = next_char();
      if (c < 0) {
        at_end = true;
        break;
      }
      if (c == '\n') {
        *line += '\n';
        break;
      }
      // The NUL is consumed but not stored, so a line may be empty without the result being null.
      if (c == 0) break;
      if (c == '\r') {
        // Setting eof for a CR in last place also keeps the next test from indexing past the data.
        // CR LF becomes a single '\n' and a lone CR is kept.
        if (pos >= long(data.size())) eof = true;
        if (!eof && data[size_t(pos)] == '\n') {
          ++pos;
          *line += '\n';
        } else {
          *line += '\r';
        }
        break;
      }
      *line += char(c);
    }
    return !(line->empty() && at_end);
  }
};

// Tiny sizes make operations cross buffer edges often. A cfg of 0x0C gives index 12 % 10 = 2, so
// size 3 and mode "+b3Cs".
constexpr uint32_t kBufSizes[] = {1, 2, 3, 4, 5, 7, 8, 16, 64, 4096};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_dir.empty()) {
    char tmpl[] = "/tmp/fuzz_fio.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 0;
    g_dir = tmpl;
    g_file = g_dir + "/f.dat";
    std::atexit(cleanup);
  }
  Input in{data, size};
  uint8_t cfg = in.next();
  // min takes in.n by reference and so compares with the count left after next() has used its
  // byte.
  size_t content_len = std::min<size_t>(in.next() * 4u, in.n);
  Model m;
  m.data.assign(reinterpret_cast<const char*>(in.p), content_len);
  in.p += content_len;
  in.n -= content_len;
  m.buffered = (cfg & 0x80) == 0;
  {
    int fd = ::open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    bool ok = ::write(fd, m.data.data(), m.data.size()) == ssize_t(m.data.size());
    ::close(fd);
    if (!ok) return 0;
  }
  char mode[32];
  if (m.buffered)
    std::snprintf(mode, sizeof mode, "+b%uCs", kBufSizes[(cfg & 0x7F) % (sizeof kBufSizes / sizeof kBufSizes[0])]);
  else
    std::snprintf(mode, sizeof mode, "+Cs");
  FileHandle* h = fio_open(g_file.c_str(), mode);
  check(h != nullptr, "open");

  char buf[64];
  for (int ops = 0; in.n > 0 && ops < 2000; ++ops) {
    uint8_t op = in.next() % 13;
    switch (op) {
      case 0: {
        int c = fio_getc(h);
        check(c >= -1 && c <= 255, "getc range");
        if (m.synced) check(c == m.next_char(), "getc value");
        break;
      }
      case 1: {
        // At most 4 * 15 = 60 bytes are asked for, which fits buf.
        size_t item = 1 + in.next() % 4;
        size_t count = in.next() % 16;
        size_t got = fio_read(buf, item, count, h);
        check(got <= count, "read count");
        if (m.synced) {
          std::string want;
          if (count > 0) {
            bool stop = false;
            if (m.pending) {
              m.pending = false;
              // A pushed-back -1 ends the read at once, with no bytes and without setting eof.
              if (m.pb < 0) stop = true;
              else want += char(m.pb);
            }
            if (!stop && !(m.buffered && m.eof)) {
              size_t avail = m.data.size() > size_t(m.pos) ? m.data.size() - size_t(m.pos) : 0;
              size_t take = std::min(avail, item * count - want.size());
              if (take > 0) want.append(m.data, size_t(m.pos), take);
              m.pos += long(take);
            }
            if (!stop && want.size() < item * count) m.eof = true;
          }
          // A partial item moves the position but is not counted: 7 bytes left with item 3 and
          // count 4 give 2 items, and 6 bytes are compared.
          check(got == want.size() / item, "read items");
          check(std::memcmp(buf, want.data(), got * item) == 0, "read bytes");
        }
        break;
      }
      case 2:
      case 12: {
        int n = op == 2 ? in.next() % 20 : 511;
        char line[512];
        const char* r;
        char* dup = nullptr;
        if (op == 2) {
          r = fio_gets(std::span(line).first(size_t(n) + 1), h);
        } else {
          dup = fio_read_line_dup(h);
          check(dup != nullptr, "line dup");
          r = dup;
        }
        if (r != nullptr) check(std::strlen(r) <= size_t(n), "gets length");
        if (m.synced) {
          std::string want;
          // Needed for both operations, as it also moves the model. At the end it leaves want
          // empty, which is what the duplicated line must then be, since that one is not null.
          bool have = m.gets(n, &want);
          if (op == 2)
            check((r != nullptr) == have && (!have || want == r), "gets value");
          else
            check(want == r, "line dup value");
        }
        std::free(dup);
        break;
      }
      case 3: {
        uint8_t b = in.next();
        int c = b == 0xFF ? -1 : b;
        int r = fio_ungetc(c, h);
        if (!m.buffered) {
          check(r == -2, "ungetc unbuffered");
        } else {
          check(r == c, "ungetc result");
          m.pending = true;
          m.pb = c;
        }
        break;
      }
      case 4:
      case 5:
      case 11: {
        std::string s;
        if (op == 4) {
          size_t len = in.next() % 40;
          for (size_t i = 0; i < len; ++i) s += char(in.next());
          check(fio_write(s.data(), 1, s.size(), h) == s.size(), "write");
        } else if (op == 5) {
          uint8_t c = in.next();
          s.assign(1, char(c));
          check(fio_putc(c, h) == c, "putc");
        } else {
          unsigned v = in.next();
          s = std::to_string(v);
          // The expected result is 1 whatever the number of digits written.
          check(fio_printf(h, "%u", v) == 1, "printf");
        }
        // An empty write must not reach the model, where it would drop the push-back and could
        // lengthen the file.
        if (m.synced && !s.empty()) m.write(s);
        break;
      }
      case 6: {
        int whence = in.next() % 3;
        long off = whence == 0 ? long(in.next()) : long(int8_t(in.next()));
        int r = fio_seek(h, off, whence);
        // The seek wrote out pending data, so the disk is current here.
        if (!m.synced && whence != 1) m.data = read_file(g_file);
        if (m.synced || whence != 1) {
          long base = whence == 0 ? 0 : whence == 1 ? m.tell() : long(m.data.size());
          long target = base + off;
          // A seek to a negative target must fail and leave the position, push-back and eof as
          // they were.
          check(r == (target < 0 ? 1 : 0), "seek result");
          if (r == 0) {
            m.pos = target;
            m.pending = false;
            m.eof = false;
            m.synced = true;
          }
        } else {
          check(r == 0 || r == 1, "seek result range");
        }
        break;
      }
      case 7:
        if (m.synced) check(fio_eof(h) == (m.eof || m.tell() >= long(m.data.size())), "eof");
        break;
      case 8:
      case 9: {
        int n = in.next() % 33;
        int v = fio_read_bits(h, n);
        if (!m.buffered || n == 0) {
          // No bits are consumed in these cases, so the model stays in step.
          check(v == 0, "read_bits zero");
        } else if (n > 31) {
          check(v == -1, "read_bits width");
        } else {
          // Width 31 has no upper test because 1 << 31 does not fit an int, and any non-negative
          // int is in range anyway.
          check(v == -1 || (v >= 0 && (n == 31 || v < (1 << n))), "read_bits range");
          m.synced = false;
        }
        break;
      }
      case 10:
        check(fio_flush(h) == 0, "flush");
        break;
    }
    long t = fio_tell(h);
    // One operation moves the furthest position by at most 127, so 2000 of them from at most 1020
    // bytes stay far below 1 << 20.
    check(t >= 0 && t <= (1L << 20), "tell bounds");
    if (m.synced) check(t == m.tell(), "tell value");
  }
  check(fio_close(h) == 0, "close");
  if (m.synced) check(read_file(g_file) == m.data, "file contents");
  return 0;
}
