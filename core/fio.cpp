#include "core/fio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/log.h"
#include "core/os_find.h"
#include "core/os_time.h"
#include "core/util.h"
#include "core/wild.h"

namespace {

constexpr uint32_t kDefaultBufSize = 4096;
constexpr uint64_t kMaxBufSize = 1u << 30;
constexpr size_t kCopyChunk = 8192;
constexpr uint32_t kFilesOnly = 0x27;
constexpr char kDigits36[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr const char* kDayPrefix[7] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
constexpr unsigned int kRenameNoReplace = 1;  // RENAME_NOREPLACE of <linux/fs.h>

struct OpenMode {
  int flags;
  bool unique;
  bool to_end;
  bool buffered;
  uint32_t buf_size;
};

OpenMode parse_mode(const char* mode) {
  OpenMode m{0, false, false, false, kDefaultBufSize};
  int access = O_RDONLY;
  for (const char* p = mode; *p != '\0'; ++p) {
    switch (*p) {
      case 'w':
        if (access != O_RDWR) access = O_WRONLY;
        break;
      case '+':
        access = O_RDWR;
        break;
      case 'c':
        m.flags |= O_CREAT | O_TRUNC;
        break;
      case 'e':
        m.flags |= O_CREAT;
        break;
      case 'n':
        m.flags |= O_CREAT | O_EXCL;
        break;
      case 'u':
        m.flags |= O_CREAT | O_EXCL;
        m.unique = true;
        break;
      case 'a':
        m.to_end = true;
        break;
      case 'b': {
        m.buffered = true;
        uint64_t size = 0;
        while (p[1] >= '0' && p[1] <= '9') {
          if (size <= kMaxBufSize) size = size * 10 + uint64_t(p[1] - '0');
          ++p;
        }
        m.buf_size = size == 0 ? kDefaultBufSize : uint32_t(std::min(size, kMaxBufSize));
        break;
      }
      case 'C':
        if (p[1] != '\0') ++p;
        break;
      case 's':
        if (p[1] == 'r' || p[1] == 'w' || p[1] == 'c' || p[1] == 'b') ++p;
        break;
      default:
        break;
    }
  }
  m.flags |= access;
  return m;
}

size_t last_component(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? size_t(slash + 1 - path) : 0;
}

std::string dir_part(const char* path) { return std::string(path, last_component(path)); }

ssize_t read_some(int fd, void* dst, size_t len) {
  ssize_t n;
  do n = ::read(fd, dst, len);
  while (n < 0 && errno == EINTR);
  return n;
}

// Loops over partial transfers; stops at end of data or the first error.
size_t read_full(int fd, char* dst, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = read_some(fd, dst + got, len - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  return got;
}

size_t write_full(int fd, const char* src, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, src + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  return done;
}

// Writes out the pending bytes of a buffered handle in write mode. Data that
// cannot be written is dropped and the failure stays in write_error until
// fio_flush or fio_close reports it: a full disk must never look like success.
bool drain(FileHandle* h) {
  size_t pending = h->buf_pos;
  size_t done = write_full(h->fd, h->buf, pending);
  h->file_pos += int64_t(done);
  h->buf_pos = 0;
  h->cur = h->buf;
  if (done < pending) {
    h->write_error = 1;
    return false;
  }
  return true;
}

void drop_read_buffer(FileHandle* h) {
  h->flags &= uint8_t(~(FIO_READING | FIO_SEEKED));
  h->buf_len = 0;
  h->buf_pos = 0;
  h->cur = h->buf + 1;
}

void leave_write_mode(FileHandle* h) {
  if (h->flags & FIO_WRITING) {
    drain(h);
    h->flags &= uint8_t(~FIO_WRITING);
  }
}

// Pending write data goes out first, so switching to reading never loses it.
void begin_read(FileHandle* h) {
  if (h->flags & FIO_READING) {
    h->flags &= uint8_t(~FIO_SEEKED);
    return;
  }
  leave_write_mode(h);
  h->flags |= FIO_READING;
  h->buf_len = 0;
  h->buf_pos = 0;
  h->cur = h->buf + 1;
  h->bits_left = 8;
}

// Refills a used-up read buffer; false at end of data.
bool refill(FileHandle* h) {
  if (h->flags & FIO_EOF) return false;
  ssize_t n = read_some(h->fd, h->buf + 1, h->buf_size);
  h->buf_pos = 0;
  h->cur = h->buf + 1;
  if (n <= 0) {
    h->buf_len = 0;
    h->flags |= FIO_EOF;
    return false;
  }
  h->buf_len = uint32_t(n);
  h->file_pos += n;
  return true;
}

// Writing continues at the logical position (after reads, a seek inside the
// buffer or a push-back), not where the read-ahead left the descriptor.
bool begin_write(FileHandle* h) {
  if (h->flags & FIO_WRITING) return true;
  int64_t target = fio_tell(h);
  h->flags &= uint8_t(~FIO_PUSHBACK);
  h->pushback = 0;
  if (h->flags & FIO_READING) drop_read_buffer(h);
  if (target != h->file_pos) {
    off_t r = ::lseek(h->fd, off_t(target), SEEK_SET);
    if (r < 0) {
      h->write_error = 1;
      return false;
    }
    h->file_pos = r;
  }
  h->flags |= FIO_WRITING;
  h->buf_pos = 0;
  h->cur = h->buf;
  return true;
}

void after_seek(FileHandle* h) {
  h->flags &= uint8_t(~(FIO_EOF | FIO_PUSHBACK));
  h->pushback = 0;
  h->bits_left = 8;
}

FileHandle* open_with(char* path, const OpenMode& m) {
  int flags = m.flags | O_CLOEXEC;
  FioUnique seq{};
  int fd;
  for (;;) {
    fd = (flags & O_CREAT) ? ::open(path, flags, 0666) : ::open(path, flags);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    if (!m.unique || !fio_unique_step(&seq, path)) return nullptr;
  }
  auto* h = static_cast<FileHandle*>(std::calloc(1, sizeof(FileHandle)));
  if (h == nullptr) {
    ::close(fd);
    return nullptr;
  }
  h->fd = fd;
  h->bits_left = 8;
  if (m.buffered) {
    h->buf = static_cast<char*>(std::malloc(size_t(m.buf_size) + 1));
    if (h->buf == nullptr) {
      ::close(fd);
      std::free(h);
      return nullptr;
    }
    h->buf_size = m.buf_size;
    h->cur = h->buf + 1;
    h->flags = FIO_BUFFERED;
  }
  if (m.to_end) fio_seek(h, 0, 2);
  return h;
}

// RENAME_NOREPLACE, or link + unlink where the file system lacks it: both
// refuse a destination that exists, even one that appeared a moment ago.
// 0 on success, else the error number.
int rename_noreplace(const char* src, const char* dst) {
  if (::syscall(SYS_renameat2, AT_FDCWD, src, AT_FDCWD, dst, kRenameNoReplace) == 0) return 0;
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  if (::link(src, dst) != 0) return errno;
  if (::unlink(src) != 0) {
    e = errno;
    ::unlink(dst);
    return e;
  }
  return 0;
}

// Copies the open regular file `in` (of size `size` when opened) to `out`,
// syncs and closes `out`. True when every byte arrived on disk. A read error
// looks like the end of data to fio_read, so the amount read is checked.
bool copy_and_close(FileHandle* in, int64_t size, FileHandle* out) {
  bool ok = fio_copy_stream(in, out) == 0;
  if (fio_tell(in) < size) ok = false;
  if (fio_sync(out) != 0) ok = false;
  if (fio_close(out) != 0) ok = false;
  return ok;
}

FileHandle* open_regular_source(const char* src, int64_t* size) {
  FileHandle* in = fio_open(src, "rCs");
  if (in == nullptr) return nullptr;
  struct stat st;
  if (::fstat(in->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    fio_close(in);
    return nullptr;
  }
  *size = st.st_size;
  return in;
}

// A new temporary file of a free name in the directory of `beside`, opened
// for writing; its name is left in *name. Null when none can be made. The
// name is checked free, then created exclusively; another process may take
// it in between, so a few names are tried.
FileHandle* open_temp_beside(const char* beside, std::vector<char>* name) {
  std::string dir = dir_part(beside);
  name->assign(dir.size() + PATH_MAX, '\0');
  FileHandle* out = nullptr;
  for (int tries = 0; tries < 100 && out == nullptr; ++tries) {
    fio_temp_name(name->data(), dir.c_str());
    out = fio_open(name->data(), "wnCs");
    if (out == nullptr && errno != EEXIST) break;
  }
  return out;
}

// Renames src to the name in dst without replacing a file: when the name is
// taken, the names of the `u` letter are tried in turn and dst is left
// holding the one used. 0 on success, else the error number (EEXIST when
// every name is taken).
int rename_unique(const char* src, char* dst) {
  FioUnique seq{};
  for (;;) {
    int e = rename_noreplace(src, dst);
    if (e != EEXIST) return e;
    if (!fio_unique_step(&seq, dst)) return EEXIST;
  }
}

// Syncs the directory that holds path, so that a rename into it survives a
// crash.
void sync_dir_of(const char* path) {
  std::string dir = dir_part(path);
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool forbidden_83(char c) { return c == ':' || c == '*' || c == '<' || c == '>' || c == '\\' || c == '/'; }

int unique_step_arcmail(FioUnique* u, char* path, size_t comp) {
  if (u->n >= 288) {
    if (u->last_round) {
      u->finished = 1;
      return 0;
    }
    std::snprintf(path + comp, 13, "%08lx.su0", 0ul);
    u->last_round = 1;
    u->n = 0;
  }
  char* e = path + std::strlen(path) - 3;
  if (u->n < 36) {
    e[2] = kDigits36[u->n];
  } else {
    const char* day = kDayPrefix[u->n / 36 - 1];
    e[0] = day[0];
    e[1] = day[1];
    e[2] = kDigits36[u->n % 36];
  }
  ++u->n;
  return 1;
}

int unique_step_counter(FioUnique* u, char* path, size_t comp) {
  if (u->n > 46655) {
    if (u->last_round) {
      u->finished = 1;
      return 0;
    }
    std::memcpy(path + comp, "inbound.fil", 12);
    u->last_round = 1;
    return 1;
  }
  uint32_t v = u->n;
  for (int i = u->width; i-- > 0;) {
    path[u->pos + size_t(i)] = kDigits36[v % 36];
    v /= 36;
  }
  path[u->pos + u->width] = '\0';
  ++u->n;
  uint32_t limit = u->width == 1 ? 36 : u->width == 2 ? 1296 : 46656;
  if (u->n == limit && u->width < 3) {
    ++u->width;
    if (u->pos > u->ext) --u->pos;
  }
  return 1;
}

}  // namespace

int fio_unique_step(FioUnique* u, char* path) {
  if (u == nullptr || path == nullptr || u->finished) return 0;
  size_t comp = last_component(path);
  if (!u->started) {
    u->started = 1;
    fio_make_83_name(path);
    u->arcmail = util_wild_match(path + comp, "*.[smtwf][uoehra]?") ? 1 : 0;
    u->n = 0;
    if (!u->arcmail) {
      char* dot = std::strrchr(path + comp, '.');
      if (dot == nullptr) {
        size_t len = std::strlen(path);
        path[len] = '.';
        path[len + 1] = '\0';
        dot = path + len;
      }
      u->ext = size_t(dot + 1 - path);
      size_t ext_len = std::strlen(path + u->ext);
      u->pos = u->ext + (ext_len >= 3 ? 2 : ext_len);
      char c = path[u->pos];
      if (c >= '0' && c <= '9') u->n = uint32_t(c - '0');
      u->width = 1;
    }
  }
  return u->arcmail ? unique_step_arcmail(u, path, comp) : unique_step_counter(u, path, comp);
}

FileHandle* fio_open(char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  return open_with(path, parse_mode(mode));
}

FileHandle* fio_open(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  OpenMode m = parse_mode(mode);
  if (m.unique) return nullptr;
  // Without `u` the name is never written.
  return open_with(const_cast<char*>(path), m);
}

int fio_close(FileHandle* h) {
  if (h == nullptr) return -1;
  int r = fio_flush(h);
  std::free(h->buf);
  if (::close(h->fd) != 0) r = -1;
  std::free(h);
  return r;
}

size_t fio_read(void* dst, size_t size, size_t count, FileHandle* h) {
  if (h == nullptr || dst == nullptr || size == 0 || count == 0) return 0;
  if (count > SIZE_MAX / size) return 0;
  size_t want = size * count;
  char* out = static_cast<char*>(dst);
  if (h->buf == nullptr) {
    size_t got = read_full(h->fd, out, want);
    h->file_pos += int64_t(got);
    if (got < want) h->flags |= FIO_EOF;
    return got / size;
  }
  begin_read(h);
  size_t got = 0;
  if (h->flags & FIO_PUSHBACK) {
    h->flags &= uint8_t(~FIO_PUSHBACK);
    if (h->pushback < 0) return 0;
    out[got++] = char(h->pushback);
  }
  while (got < want) {
    size_t avail = h->buf_len - h->buf_pos;
    if (avail == 0) {
      if (h->flags & FIO_EOF) break;
      size_t rest = want - got;
      if (rest >= h->buf_size) {
        // Large blocks go straight to the caller; the buffer stays empty.
        size_t n = read_full(h->fd, out + got, rest);
        h->file_pos += int64_t(n);
        got += n;
        drop_read_buffer(h);
        if (n < rest) h->flags |= FIO_EOF;
        break;
      }
      if (!refill(h)) break;
      continue;
    }
    size_t take = std::min(avail, want - got);
    std::memcpy(out + got, h->buf + 1 + h->buf_pos, take);
    h->buf_pos += uint32_t(take);
    h->cur += take;
    got += take;
  }
  return got / size;
}

int fio_pwrite(FileHandle* h, int64_t offset, const void* src, size_t len) {
  if (h == nullptr || offset < 0 || (src == nullptr && len != 0)) return -1;
  if (len == 0) return 0;
  const char* in = static_cast<const char*>(src);
  if (h->buf != nullptr) {
    if (h->flags & FIO_WRITING) {
      if (!drain(h)) return -1;
    } else if (h->flags & FIO_READING) {
      int64_t start = h->file_pos - int64_t(h->buf_len);
      int64_t from = std::max(start, offset), to = std::min(h->file_pos, offset + int64_t(len));
      if (from < to) std::memcpy(h->buf + 1 + (from - start), in + (from - offset), size_t(to - from));
    }
  }
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(h->fd, in + done, len - done, off_t(offset + int64_t(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += size_t(n);
  }
  return 0;
}

size_t fio_write(const void* src, size_t size, size_t count, FileHandle* h) {
  if (h == nullptr || src == nullptr || size == 0 || count == 0) return 0;
  if (count > SIZE_MAX / size) return 0;
  size_t len = size * count;
  const char* in = static_cast<const char*>(src);
  if (h->buf == nullptr) {
    size_t done = write_full(h->fd, in, len);
    h->file_pos += int64_t(done);
    if (done < len) h->write_error = 1;
    return done / size;
  }
  if (!begin_write(h)) return 0;
  size_t room = h->buf_size - h->buf_pos;
  if (len <= room) {
    std::memcpy(h->buf + h->buf_pos, in, len);
    h->buf_pos += uint32_t(len);
    h->cur = h->buf + h->buf_pos;
    return count;
  }
  if (len >= h->buf_size) {
    // Large blocks bypass the buffer, after what is already waiting in it.
    if (!drain(h)) return 0;
    size_t done = write_full(h->fd, in, len);
    h->file_pos += int64_t(done);
    if (done < len) {
      h->write_error = 1;
      return done / size;
    }
    return count;
  }
  std::memcpy(h->buf + h->buf_pos, in, room);
  h->buf_pos = h->buf_size;
  if (!drain(h)) return 0;
  std::memcpy(h->buf, in + room, len - room);
  h->buf_pos = uint32_t(len - room);
  h->cur = h->buf + h->buf_pos;
  return count;
}

int fio_getc(FileHandle* h) {
  if (h == nullptr) return -1;
  if (h->buf == nullptr) {
    unsigned char c;
    if (read_some(h->fd, &c, 1) != 1) {
      h->flags |= FIO_EOF;
      return -1;
    }
    ++h->file_pos;
    return c;
  }
  begin_read(h);
  if (h->flags & FIO_PUSHBACK) {
    h->flags &= uint8_t(~FIO_PUSHBACK);
    return h->pushback;
  }
  if (h->buf_pos >= h->buf_len && !refill(h)) return -1;
  int c = static_cast<unsigned char>(h->buf[1 + h->buf_pos]);
  ++h->buf_pos;
  ++h->cur;
  return c;
}

int fio_putc(int c, FileHandle* h) {
  if (h == nullptr) return -1;
  unsigned char ch = static_cast<unsigned char>(c);
  if (h->buf == nullptr) {
    if (write_full(h->fd, reinterpret_cast<const char*>(&ch), 1) != 1) {
      h->write_error = 1;
      return -1;
    }
    ++h->file_pos;
    return ch;
  }
  if (!begin_write(h)) return -1;
  if (h->buf_pos >= h->buf_size && !drain(h)) return -1;
  h->buf[h->buf_pos++] = char(ch);
  h->cur = h->buf + h->buf_pos;
  return ch;
}

// The character is kept beside the buffer and counts as one position back;
// a second push-back replaces the pending one.
int fio_ungetc(int c, FileHandle* h) {
  if (h == nullptr || h->buf == nullptr) return -2;
  leave_write_mode(h);
  h->pushback = c < 0 ? -1 : (c & 0xFF);
  h->flags |= FIO_PUSHBACK;
  return c;
}

int fio_read_bits(FileHandle* h, int n) {
  if (h == nullptr || h->buf == nullptr || n <= 0) return 0;
  if (n > 31) return -1;
  begin_read(h);
  uint32_t result = 0;
  while (n > 0) {
    unsigned int byte;
    if (h->flags & FIO_PUSHBACK) {
      if (h->pushback < 0) {
        h->flags &= uint8_t(~FIO_PUSHBACK);
        return -1;
      }
      byte = unsigned(h->pushback);
    } else {
      if (h->buf_pos >= h->buf_len && !refill(h)) return -1;
      byte = static_cast<unsigned char>(h->buf[1 + h->buf_pos]);
    }
    int left = (h->bits_left >= 1 && h->bits_left <= 8) ? h->bits_left : 8;
    if (n >= left) {
      result = (result << left) | (byte & ((1u << left) - 1));
      n -= left;
      if (h->flags & FIO_PUSHBACK) {
        h->flags &= uint8_t(~FIO_PUSHBACK);
      } else {
        ++h->buf_pos;
        ++h->cur;
      }
      h->bits_left = 8;
    } else {
      result = (result << n) | ((byte >> (left - n)) & ((1u << n) - 1));
      h->bits_left = uint8_t(left - n);
      n = 0;
    }
  }
  return int(result);
}

char* fio_gets(std::span<char> dst, FileHandle* h) {
  if (dst.empty()) return nullptr;
  char* buf = dst.data();
  buf[0] = '\0';
  // Room for the characters and the NUL that ends them.
  const size_t n = dst.size() - 1;
  // Line input needs the read buffer (it looks one character ahead).
  if (h == nullptr || h->buf == nullptr || n == 0) return nullptr;
  if (h->flags & FIO_EOF) return nullptr;
  begin_read(h);
  size_t i = 0;
  bool at_end = false;
  while (i < n) {
    int c;
    if (h->flags & FIO_PUSHBACK) {
      h->flags &= uint8_t(~FIO_PUSHBACK);
      c = h->pushback;
      if (c < 0) {
        at_end = true;
        break;
      }
    } else {
      if (h->buf_pos >= h->buf_len && !refill(h)) {
        at_end = true;
        break;
      }
      c = static_cast<unsigned char>(h->buf[1 + h->buf_pos++]);
    }
    if (c == '\n') {
      buf[i++] = '\n';
      break;
    }
    if (c == '\0') break;
    if (c == '\r') {
      if (h->buf_pos >= h->buf_len) refill(h);
      if (h->buf_pos < h->buf_len && h->buf[1 + h->buf_pos] == '\n') {
        ++h->buf_pos;
        buf[i++] = '\n';
      } else {
        buf[i++] = '\r';
      }
      break;
    }
    buf[i++] = char(c);
  }
  buf[i] = '\0';
  h->cur = h->buf + 1 + h->buf_pos;
  if (i == 0 && at_end) return nullptr;
  return buf;
}

char* fio_gets_trim(std::span<char> buf, FileHandle* h) {
  char* r = fio_gets(buf, h);
  if (r != nullptr) {
    size_t len = std::strlen(r);
    if (len > 0 && (r[len - 1] == '\n' || r[len - 1] == '\r')) r[len - 1] = '\0';
  }
  return r;
}

char* fio_read_line_dup(FileHandle* h) {
  char line[512];
  const char* r = fio_gets(line, h);
  return ::strdup(r ? r : "");
}

int fio_printf(FileHandle* h, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = fio_vprintf(h, fmt, args);
  va_end(args);
  return r;
}

int fio_vprintf(FileHandle* h, const char* fmt, va_list args) {
  char text[1024];
  int len = std::vsnprintf(text, sizeof text, fmt, args);
  if (len < 0) return 0;
  size_t n = std::min(size_t(len), sizeof text - 1);
  if (n == 0) return 1;
  return fio_write(text, 1, n, h) == n ? 1 : 0;
}

// A target that cannot be reached leaves the handle as it was (only pending
// writes have gone out), so a failed seek never moves the position.
int fio_seek(FileHandle* h, long offset, int whence) {
  if (h == nullptr || whence < 0 || whence > 2) return 1;
  if (h->buf != nullptr) leave_write_mode(h);
  if (whence == 2) {
    off_t r = ::lseek(h->fd, off_t(offset), SEEK_END);
    if (r < 0) return 1;
    if (h->buf != nullptr) drop_read_buffer(h);
    h->file_pos = r;
    after_seek(h);
    return 0;
  }
  int64_t target;
  if (__builtin_add_overflow(whence == 0 ? int64_t(0) : int64_t(fio_tell(h)), int64_t(offset), &target) ||
      target < 0)
    return 1;
  if (h->buf != nullptr && (h->flags & FIO_READING)) {
    int64_t start = h->file_pos - int64_t(h->buf_len);
    if (target >= start && target <= h->file_pos) {
      // Inside the buffer: the record readers seek back and forth here, so
      // no system call.
      h->buf_pos = uint32_t(target - start);
      h->cur = h->buf + 1 + h->buf_pos;
      h->flags |= FIO_SEEKED;
      h->seek_pos = target;
      after_seek(h);
      return 0;
    }
  }
  off_t r = ::lseek(h->fd, off_t(target), SEEK_SET);
  if (r < 0) return 1;
  if (h->buf != nullptr) drop_read_buffer(h);
  h->file_pos = r;
  after_seek(h);
  return 0;
}

long fio_tell(FileHandle* h) {
  if (h == nullptr) return -1;
  int64_t p = h->file_pos;
  if (h->buf != nullptr) {
    if (h->flags & FIO_READING)
      p = h->file_pos - int64_t(h->buf_len) + int64_t(h->buf_pos);
    else if (h->flags & FIO_WRITING)
      p = h->file_pos + int64_t(h->buf_pos);
    if ((h->flags & FIO_PUSHBACK) && p > 0) --p;
  }
  return long(p);
}

int fio_eof(FileHandle* h) {
  if (h == nullptr) return 1;
  if (h->flags & FIO_EOF) return 1;
  struct stat st;
  if (::fstat(h->fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return fio_tell(h) >= st.st_size ? 1 : 0;
}

int fio_flush(FileHandle* h) {
  if (h == nullptr) return -1;
  bool ok = true;
  if (h->buf != nullptr && (h->flags & FIO_WRITING)) {
    ok = drain(h);
    h->flags &= uint8_t(~FIO_WRITING);
  }
  if (h->write_error) ok = false;
  h->write_error = 0;
  return ok ? 0 : -1;
}

int fio_sync(FileHandle* h) {
  if (h == nullptr) return -1;
  int r = fio_flush(h);
  // Special files that cannot be synchronised (EINVAL) hold nothing to commit.
  if (::fsync(h->fd) != 0 && errno != EINVAL) r = -1;
  return r;
}

namespace {

// syncfs reports the write-back errors of the file system's files only
// from Linux 5.8 on; before, it returns 0 whatever was lost.
bool syncfs_reports_errors() {
  static const bool yes = [] {
    struct utsname u {};
    if (uname(&u) != 0) return false;
    int major = 0, minor = 0;
    if (sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return yes;
}

}  // namespace

// One fsync per file makes the journal commit once per file. syncfs writes
// out and waits for the data and metadata of every file of a file system
// and commits it (journal and device cache) once: when it returns 0 each of
// the group's files on it is on disk. Its answer covers every write-back
// failure on that file system since the descriptor it is called on was
// opened; it is called on the group's file opened first there, so a failed
// write-back of any of them shows (another program's failure shows too and
// fails the group: the safe way round).
void fio_sync_group(FileHandle* const* hs, size_t n, int* errs) {
  std::vector<dev_t> devs(n, 0);
  bool by_fs = n > 1 && syncfs_reports_errors();
  for (size_t i = 0; i < n; ++i) {
    errs[i] = 0;
    errno = 0;
    if (fio_flush(hs[i]) != 0) errs[i] = errno ? errno : EIO;
    struct stat st {};
    if (hs[i] == nullptr || ::fstat(hs[i]->fd, &st) != 0 || !S_ISREG(st.st_mode)) by_fs = false;
    devs[i] = st.st_dev;
  }
  if (!by_fs) {
    for (size_t i = 0; i < n; ++i) {
      if (hs[i] == nullptr) continue;
      if (::fsync(hs[i]->fd) != 0 && errno != EINVAL && errs[i] == 0) errs[i] = errno ? errno : EIO;
    }
    return;
  }
  std::vector<char> done(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (done[i]) continue;
    int e = ::syncfs(hs[i]->fd) == 0 ? 0 : (errno ? errno : EIO);
    for (size_t j = i; j < n; ++j) {
      if (devs[j] != devs[i]) continue;
      done[j] = 1;
      if (errs[j] == 0) errs[j] = e;
    }
  }
}

namespace {

// Byte ranges are locked per open file description: another handle on the
// same file, in this process or in another one, finds the range taken, and
// the lock goes with the handle when it is closed. A handle open for
// reading only takes a shared lock.
int set_range_lock(FileHandle* h, long offset, long length, bool take) {
  if (h == nullptr || h->fd < 0 || offset < 0 || length < 0) return -1;
  int mode = fcntl(h->fd, F_GETFL);
  if (mode < 0) return -1;
  struct flock fl {};
  fl.l_type = short(!take ? F_UNLCK : (mode & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK);
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(offset);
  fl.l_len = off_t(length);
  int r;
  do {
    r = fcntl(h->fd, F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

}  // namespace

int fio_lock(FileHandle* h, long offset, long length) { return set_range_lock(h, offset, length, true); }

int fio_unlock(FileHandle* h, long offset, long length) { return set_range_lock(h, offset, length, false); }

int fio_set_size(FileHandle* h, long length) {
  if (h == nullptr || length < 0 || fio_flush(h) != 0) return 0;
  int r;
  do {
    r = ftruncate(h->fd, off_t(length));
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 1 : 0;
}

int fio_copy_stream(FileHandle* src, FileHandle* dst) {
  char chunk[kCopyChunk];
  for (;;) {
    size_t n = fio_read(chunk, 1, sizeof chunk, src);
    if (n == 0) return 0;
    if (fio_write(chunk, 1, n, dst) != n) return int(n);
  }
}

int fio_copy_rest(FileHandle* src, FileHandle* dst) {
  if (fio_copy_stream(src, dst) != 0) {
    log_msg(LOG_FATAL, 387);
    std::exit(255);
  }
  return 1;
}

int fio_copy_n(FileHandle* src, FileHandle* dst, long n) {
  char chunk[kCopyChunk];
  while (n > 0) {
    size_t want = size_t(std::min(n, long(sizeof chunk)));
    size_t got = fio_read(chunk, 1, want, src);
    if (got == 0) break;
    if (fio_write(chunk, 1, got, dst) != got) {
      log_msg(LOG_FATAL, 387);
      std::exit(255);
    }
    n -= long(got);
  }
  return 1;
}

int fio_copy_over(const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr) return 0;
  int64_t size = 0;
  FileHandle* in = open_regular_source(src, &size);
  if (in == nullptr) return 0;
  std::vector<char> tmp;
  FileHandle* out = open_temp_beside(dst, &tmp);
  if (out == nullptr) {
    fio_close(in);
    return 0;
  }
  bool ok = copy_and_close(in, size, out);
  fio_close(in);
  if (ok && ::rename(tmp.data(), dst) != 0) ok = false;
  if (!ok) ::unlink(tmp.data());
  return ok ? 1 : 0;
}

// Across file systems the copy is committed under dst before the source
// goes, so nothing is lost whatever fails.
int fio_rename_noreplace(const char* src, const char* dst) { return rename_noreplace(src, dst); }

int fio_move(const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr) return 0;
  if (::rename(src, dst) == 0) return 1;
  if (!fio_copy_over(src, dst)) return 0;
  return ::unlink(src) == 0 ? 1 : 0;
}

int fio_move_unique(const char* src, char* dst) {
  if (src == nullptr || dst == nullptr) return 0;
  std::string wanted = dst;
  int e = rename_unique(src, dst);
  if (e == 0) return 1;
  std::strcpy(dst, wanted.c_str());
  // Only another file system (or one that cannot rename) needs the copy;
  // a missing source or a name sequence that is used up does not.
  if (e == ENOENT || e == EEXIST) return 0;
  int64_t size = 0;
  FileHandle* in = open_regular_source(src, &size);
  if (in == nullptr) return 0;
  // The copy grows under a temporary name beside the target: a partial
  // file never shows under a name the inbound's readers take for a real
  // one, also not after a crash.
  std::vector<char> tmp;
  FileHandle* out = open_temp_beside(dst, &tmp);
  if (out == nullptr) {
    fio_close(in);
    return 0;
  }
  bool ok = copy_and_close(in, size, out);
  fio_close(in);
  if (ok && rename_unique(tmp.data(), dst) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.data());
    std::strcpy(dst, wanted.c_str());
    return 0;
  }
  // The new name is on disk before the source goes.
  sync_dir_of(dst);
  // When the source cannot go, the copy goes, so exactly one of them
  // remains.
  if (::unlink(src) != 0) {
    ::unlink(dst);
    std::strcpy(dst, wanted.c_str());
    return 0;
  }
  return 1;
}

int fio_create_empty(const char* path) {
  FileHandle* h = fio_open(path, "c+");
  if (h == nullptr) return 0;
  return fio_close(h) == 0 ? 1 : 0;
}

int fio_exists(char* path) {
  if (path == nullptr) return 0;
  cfg_translate_path(path);
  FindData fd{};
  int r = os_find_first(path, kFilesOnly, &fd);
  os_find_close(&fd);
  return r == 0 ? 1 : 0;
}

int fio_exists_name(const char* path) {
  if (path == nullptr) return 0;
  struct stat st;
  return ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode) ? 1 : 0;
}

uint32_t fio_temp_name(char* buf, const char* dir) {
  for (;;) {
    uint32_t v = util_unique_next();
    std::sprintf(buf, "%s%x.kvt", dir, v);
    cfg_translate_path(buf);
    // A look at the name itself: a pattern search would read the whole
    // directory for every name. Anything under the name, a directory or a
    // link too, keeps it taken; a name that cannot be looked at (no such
    // folder, no access) is given, and its open fails and says so.
    struct stat st;
    if (::lstat(buf, &st) != 0) return v;
  }
}

int fio_delete_wild(const char* fmt, ...) {
  char pattern[256];
  va_list args;
  va_start(args, fmt);
  int len = std::vsnprintf(pattern, sizeof pattern, fmt, args);
  va_end(args);
  // A pattern cut short could match other files than the caller meant.
  if (len < 0 || size_t(len) >= sizeof pattern) return 0;
  std::string dir = dir_part(pattern);
  int count = 0;
  FindData fd{};
  for (int r = os_find_first(pattern, kFilesOnly, &fd); r == 0; r = os_find_next(&fd)) {
    std::string path = dir + fd.name;
    if (::unlink(path.c_str()) == 0) ++count;
  }
  os_find_close(&fd);
  return count;
}

int fio_delete_name(const char* path) {
  if (path == nullptr) return 0;
  return ::unlink(path) == 0 ? 1 : 0;
}

void fio_set_mtime(const char* path, time_t t) {
  if (path == nullptr || t == 0) return;
  struct utimbuf times;
  times.actime = 0;
  times.modtime = t;
  ::utime(path, &times);
}

void fio_set_dostime(const char* path, uint16_t dos_date, uint16_t dos_time) {
  if (dos_date == 0 && dos_time == 0) return;
  fio_set_mtime(path, os_dostime_to_time(dos_date, dos_time));
}

void fio_make_83_name(char* path) {
  if (path == nullptr) return;
  char* comp = path + last_component(path);
  char out[13];
  size_t o = 0;
  for (const char* p = comp; *p != '\0' && *p != '.' && o < 8; ++p) out[o++] = forbidden_83(*p) ? '_' : *p;
  const char* dot = std::strrchr(comp, '.');
  if (dot != nullptr)
    for (const char* p = dot; *p != '\0' && o < 12; ++p) out[o++] = *p;
  out[o] = '\0';
  // Never longer than the component it replaces.
  std::memcpy(comp, out, o + 1);
}
