// Split netmail: the SPLIT control line of a part and the joining of a
// complete set of parts into one message.
//
// Parts are read as a stream, line by line through a bounded buffer (a
// line longer than the buffer passes in pieces), so neither a huge part nor
// a hostile line grows memory; only the decisions about a line are made on
// its first piece.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fio.h"
#include "fido/msg.h"
#include "mailxport/mfetch.h"

namespace {

constexpr size_t kLine = 4096;
// Digits of one number of a part field: more cannot be a sane part count.
constexpr size_t kMaxDigits = 9;

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// The text of a stored netmail from the current position. A line ends
// after its CR and a LF right behind it; the text ends at a NUL or at the
// end of the file.
struct TextReader {
  FileHandle* f;
  long at = 0;  // text bytes handed out so far
  bool done = false;
  bool mid = false;     // the last piece did not end its line
  bool at_nul = false;  // the text ended at a NUL (not at the end of the file)

  // The next piece of at most cap bytes into buf; its length, 0 at the
  // end of the text. *starts: the piece begins a line.
  size_t next(char* buf, size_t cap, bool* starts) {
    *starts = !mid;
    size_t n = 0;
    bool ended = false;
    while (!done && n < cap) {
      int c = fio_getc(f);
      if (c == EOF || c == 0) {
        done = true;
        at_nul = c == 0;
        break;
      }
      buf[n++] = char(c);
      if (c == '\r') {
        if (n < cap) {
          int d = fio_getc(f);
          if (d == '\n')
            buf[n++] = '\n';
          else if (d != EOF)
            fio_ungetc(d, f);
        }
        ended = true;
        break;
      }
    }
    mid = n > 0 && !ended && !done;
    at += long(n);
    return n;
  }
};

// Whether the whole text was read: it ended at its NUL, or at the true end
// of the file and not at a read error.
bool read_whole(const TextReader& r) {
  if (r.at_nul) return true;
  struct stat st;
  return ::fstat(r.f->fd, &st) == 0 && long(MSG_HEADER_SIZE) + r.at >= long(st.st_size);
}

enum LineKind { kText, kTear, kOrigin, kKludge, kEmpty };

LineKind kind_of(const char* p, size_t n) {
  if (n > 0 && p[0] == '\x01') return kKludge;
  if ((n == 4 && std::memcmp(p, "---\r", 4) == 0) || (n == 5 && std::memcmp(p, "---\r\n", 5) == 0))
    return kTear;
  if ((n >= 9 && std::memcmp(p, " * Origin", 9) == 0) || (n >= 6 && std::memcmp(p, "Origin", 6) == 0))
    return kOrigin;
  if ((n == 1 && p[0] == '\r') || (n == 2 && p[0] == '\r' && p[1] == '\n')) return kEmpty;
  return kText;
}

// Where the tear line at the end of a part stands, with the Origin line
// right behind it: the text range [*from, *to), or *from = -1. The end is
// where nothing but control lines and empty lines follow.
bool find_tail(TextReader& r, long* from, long* to) {
  *from = -1;
  *to = -1;
  char buf[kLine];
  long c_from = -1, c_to = -1;
  int state = 0;         // 0 no tear line; 1 right behind one; 2 further behind it
  bool growing = false;  // the current line is the Origin line of the candidate
  bool starts;
  size_t n;
  while ((n = r.next(buf, sizeof buf, &starts)) > 0) {
    if (!starts) {
      if (growing) c_to = r.at;
      continue;
    }
    growing = false;
    long start = r.at - long(n);
    switch (kind_of(buf, n)) {
      case kTear:
        c_from = start;
        c_to = r.at;
        state = 1;
        break;
      case kOrigin:
        if (state == 1) {
          c_to = r.at;
          growing = true;
          state = 2;
        } else {
          state = 0;
        }
        break;
      case kKludge:
      case kEmpty:
        if (state != 0) state = 2;
        break;
      case kText:
        state = 0;
        break;
    }
  }
  if (!read_whole(r)) return false;
  if (state != 0) {
    *from = c_from;
    *to = c_to;
  }
  return true;
}

// Copies the text of part `part` (1-based) into out as the joined message
// wants it (see mbox_netmail_join). False when the part no longer carries
// the set's SPLIT line, cannot be read whole, a write failed or the joined
// text grew beyond its bound.
bool copy_part(TextReader& r, FileHandle* out, int part, long drop_from, long drop_to, const MboxSplit& set,
               long* written) {
  char buf[kLine];
  bool skip_line = false;
  bool split_seen = false;
  bool starts;
  size_t n;
  while ((n = r.next(buf, sizeof buf, &starts)) > 0) {
    long start = r.at - long(n);
    if (starts) {
      bool kludge = buf[0] == '\x01';
      skip_line = kludge && part > 1;
      MboxSplit s;
      size_t at = 0, len = 0;
      if (kludge && !split_seen && start < MBOX_SPLIT_HEAD && !r.mid &&
          mbox_split_parse(buf, n, &s, &at, &len)) {
        split_seen = true;
        if (s.id != set.id || s.total != set.total || s.part != part) return false;
        if (part == 1)
          for (size_t i = at; i < at + len; ++i)
            if (std::isdigit(static_cast<unsigned char>(buf[i]))) buf[i] = '0';
      }
    }
    bool dropped = drop_from >= 0 && start >= drop_from && start < drop_to;
    if (skip_line || dropped) continue;
    *written += long(n);
    if (*written > MBOX_JOIN_MAX) return false;
    if (fio_write(buf, 1, n, out) != n) return false;
  }
  return split_seen && read_whole(r);
}

}  // namespace

bool mbox_split_parse(const char* line, size_t len, MboxSplit* s, size_t* field_at, size_t* field_len) {
  if (line == nullptr || s == nullptr) return false;
  while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == '\n')) --len;
  constexpr size_t kHead = 7;  // ^A and "SPLIT:"
  if (len < kHead || line[0] != '\x01' || std::memcmp(line + 1, "SPLIT:", 6) != 0) return false;
  // The part field is the last word of the form digits/digits; the words
  // behind it (a row of '+' in the common form) are not part of it.
  size_t end = len;
  while (end > kHead) {
    while (end > kHead && blank(line[end - 1])) --end;
    size_t b = end;
    while (b > kHead && !blank(line[b - 1])) --b;
    if (b == end) break;
    const char* w = line + b;
    size_t wl = end - b;
    const char* slash = static_cast<const char*>(std::memchr(w, '/', wl));
    size_t d1 = slash != nullptr ? size_t(slash - w) : 0;
    size_t d2 = slash != nullptr ? wl - d1 - 1 : 0;
    bool field = slash != nullptr && d1 > 0 && d2 > 0;
    for (size_t i = 0; field && i < wl; ++i)
      if (i != d1 && !std::isdigit(static_cast<unsigned char>(w[i]))) field = false;
    if (!field) {
      end = b;
      continue;
    }
    if (d1 > kMaxDigits || d2 > kMaxDigits) return false;
    long part = std::strtol(std::string(w, d1).c_str(), nullptr, 10);
    long total = std::strtol(std::string(slash + 1, d2).c_str(), nullptr, 10);
    if (part < 1 || total < 1 || part > total || total > MBOX_SPLIT_MAX_PARTS) return false;
    s->id.assign(line + kHead, b - kHead);
    s->part = int(part);
    s->total = int(total);
    if (field_at != nullptr) *field_at = b;
    if (field_len != nullptr) *field_len = wl;
    return true;
  }
  return false;
}

bool mbox_split_of(const char* path, MboxSplit* s) {
  FileHandle* f = fio_open(path, "rbCssb");
  if (f == nullptr) return false;
  bool found = false;
  if (fio_seek(f, long(MSG_HEADER_SIZE), SEEK_SET) == 0) {
    TextReader r{f};
    char buf[kLine];
    bool starts;
    size_t n;
    while (!found && (n = r.next(buf, sizeof buf, &starts)) > 0) {
      if (r.at - long(n) >= MBOX_SPLIT_HEAD) break;
      if (starts && !r.mid && mbox_split_parse(buf, n, s)) found = true;
    }
  }
  fio_close(f);
  return found;
}

bool mbox_netmail_join(const std::vector<std::string>& parts, const MboxSplit& set, FileHandle* out) {
  if (out == nullptr || parts.empty() || set.total < 1 || parts.size() != size_t(set.total)) return false;
  long written = 0;
  for (size_t k = 0; k < parts.size(); ++k) {
    FileHandle* f = fio_open(parts[k].c_str(), "rbCssb");
    if (f == nullptr) return false;
    bool ok = true;
    if (k == 0) {
      uint8_t hdr[MSG_HEADER_SIZE];
      ok = fio_read(hdr, 1, sizeof hdr, f) == sizeof hdr && fio_write(hdr, 1, sizeof hdr, out) == sizeof hdr;
    }
    long from = -1, to = -1;
    if (ok && k + 1 < parts.size()) {
      ok = fio_seek(f, long(MSG_HEADER_SIZE), SEEK_SET) == 0;
      TextReader r{f};
      ok = ok && find_tail(r, &from, &to);
    }
    if (ok) ok = fio_seek(f, long(MSG_HEADER_SIZE), SEEK_SET) == 0;
    if (ok) {
      TextReader r{f};
      ok = copy_part(r, out, int(k + 1), from, to, set, &written);
    }
    fio_close(f);
    if (!ok) return false;
  }
  return fio_putc(0, out) != EOF;
}
