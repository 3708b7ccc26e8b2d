/*
 * Moves 8-bit text from one character set to another through Unicode. cpage_load finds a
 * descriptor in codepage.dat, checks its bounds and gives the Charset the tables that the mode
 * bits ask for; the Charset owns them until cpage_free or the next load. cpage_translate then
 * needs a source loaded with CPAGE_TO_UNICODE and a target loaded with CPAGE_REVERSE, and
 * otherwise leaves the text as it is. A Charset must be zeroed before its first load, because
 * loading frees the pointers it finds there.
 */
#include "mailxport/cpage.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cfg_general.h"
#include "core/lang.h"
#include "core/le.h"
#include "core/log.h"

namespace {

constexpr size_t kTableSize = 1024;
constexpr size_t kNameSize = 20;
constexpr size_t kHeadSize = 62;
constexpr size_t kToUnicodeSize = 512;
constexpr size_t kPagesAt = kHeadSize + kToUnicodeSize;  // 574

struct DataFile {
  int fd = -1;
  off_t size = 0;
  std::string path;
  ~DataFile() {
    if (fd >= 0) close(fd);
  }
};

bool open_data(DataFile* f) {
  f->path = (g_cfg_dir.empty() ? std::string(".") : g_cfg_dir) + "/codepage.dat";
  f->fd = open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a file that does not exist leads to the installed copy; one that exists but cannot be
  // opened makes the call fail.
  if (f->fd < 0 && errno == ENOENT && g_lang_data_dir != nullptr) {
    f->path = std::string(g_lang_data_dir) + "/codepage.dat";
    f->fd = open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  struct stat st;
  if (f->fd < 0 || fstat(f->fd, &st) != 0) return false;
  f->size = st.st_size;
  return true;
}

bool read_at(const DataFile& f, off_t at, void* dst, size_t n) {
  // The length is compared with what remains after at, not added to it, so a large offset cannot
  // overflow the sum.
  if (at < 0 || at > f.size || off_t(n) > f.size - at) return false;
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(f.fd, static_cast<char*>(dst) + got, n - got, at + off_t(got));
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

void copy_name(char* dst, const uint8_t* src) {
  std::memcpy(dst, src, kNameSize);
  dst[kNameSize - 1] = '\0';
}

// The search starts at page 1 because cpage_translate takes page 0 directly. Null means the target
// set has no page for this high byte.
const uint8_t* page_for(const Charset* to, uint8_t high) {
  for (unsigned p = 1; p < to->page_count; ++p)
    if (to->page_data[p] == high) return to->pages[p];
  return nullptr;
}

}  // namespace

void cpage_free(Charset* cs) {
  std::free(cs->to_unicode);
  std::free(cs->page_data);
  cs->to_unicode = nullptr;
  cs->page_data = nullptr;
  cs->pages = nullptr;
  // CPAGE_F_ASCII, the names and the index stay; page_count 0 is what makes cpage_translate skip
  // the set.
  cs->flags &= uint8_t(~(CPAGE_F_TO_UNICODE | CPAGE_F_REVERSE));
  cs->page_count = 0;
}

int cpage_load(unsigned mode, const char* name, unsigned index, Charset* cs) {
  DataFile f;
  if (!open_data(&f)) return 0;
  cpage_free(cs);
  std::memset(cs, 0, sizeof *cs);
  uint8_t table[kTableSize];
  if (!read_at(f, 0, table, sizeof table)) {
    log_msg(LOG_ERROR, CPAGE_MSG_DAMAGED, f.path.c_str(), index);
    return 0;
  }
  bool by_name = (mode & CPAGE_BY_NAME_MASK) != 0;
  unsigned field = (mode & CPAGE_FIRST_NAME) ? 0 : kNameSize;
  uint8_t head[kHeadSize];
  uint32_t offset = 0;
  if (!by_name) {
    if (index >= kTableSize / 4) return 0;
    offset = le_get32(table + index * 4);
    if (offset == 0) return 0;
    // A descriptor cannot start inside the 1024-byte offset table, so a smaller offset means
    // damage.
    if (offset < kTableSize || !read_at(f, offset, head, sizeof head)) {
      log_msg(LOG_ERROR, CPAGE_MSG_DAMAGED, f.path.c_str(), index);
      return 0;
    }
  } else {
    if (name == nullptr) return 0;
    bool found = false;
    for (index = 0; index < kTableSize / 4 && !found; ++index) {
      offset = le_get32(table + index * 4);
      // In a search by name a 0 ends the list; in a lookup by index it only means that this set is
      // absent.
      if (offset == 0) return 0;
      if (offset < kTableSize || !read_at(f, offset, head, sizeof head)) {
        log_msg(LOG_ERROR, CPAGE_MSG_DAMAGED, f.path.c_str(), index);
        return 0;
      }
      char n[kNameSize];
      copy_name(n, head + field);
      found = strcasecmp(n, name) == 0;
    }
    if (!found) return 0;
    --index;
  }
  // With n = 3 the descriptor takes 574 + 3 + 3 * 256 = 1345 bytes from its offset.
  unsigned n = head[60];
  // Every byte the descriptor claims lies inside the file before any is used.
  if (n == 0 || off_t(offset) + off_t(kPagesAt + n + size_t(n) * 256) > f.size) {
    log_msg(LOG_ERROR, CPAGE_MSG_DAMAGED, f.path.c_str(), index);
    return 0;
  }
  // A load by name stores only the name that was searched for; the other stays empty after the
  // memset.
  if (by_name) {
    copy_name(field == 0 ? cs->first_name : cs->second_name, head + field);
  } else {
    copy_name(cs->first_name, head);
    copy_name(cs->second_name, head + kNameSize);
  }
  cs->index = uint8_t(index);
  cs->flags = head[61] & CPAGE_F_ASCII;
  if (mode & CPAGE_TO_UNICODE) {
    uint8_t raw[kToUnicodeSize];
    cs->to_unicode = static_cast<uint16_t*>(std::malloc(256 * sizeof(uint16_t)));
    if (cs->to_unicode == nullptr || !read_at(f, off_t(offset) + off_t(kHeadSize), raw, sizeof raw)) {
      cpage_free(cs);
      return 0;
    }
    for (int b = 0; b < 256; ++b) cs->to_unicode[b] = le_get16(raw + b * 2);
    cs->flags |= CPAGE_F_TO_UNICODE;
  }
  if (mode & CPAGE_REVERSE) {
    // One block: the high bytes, the pages, then the page pointers.
    size_t data = n + size_t(n) * 256;
    // Rounded up so that the pointers are aligned: with n = 3 and 8-byte pointers, data is 771 and
    // ptrs_at 776.
    size_t ptrs_at = (data + alignof(uint8_t*) - 1) / alignof(uint8_t*) * alignof(uint8_t*);
    uint8_t* block = static_cast<uint8_t*>(std::malloc(ptrs_at + n * sizeof(uint8_t*)));
    if (block == nullptr || !read_at(f, off_t(offset) + off_t(kPagesAt), block, data) || block[0] != 0) {
      std::free(block);
      if (block != nullptr) log_msg(LOG_ERROR, CPAGE_MSG_DAMAGED, f.path.c_str(), index);
      cpage_free(cs);
      return 0;
    }
    cs->page_data = block;
    cs->pages = reinterpret_cast<uint8_t**>(block + ptrs_at);
    for (unsigned p = 0; p < n; ++p) cs->pages[p] = block + n + size_t(p) * 256;
    cs->flags |= CPAGE_F_REVERSE;
  }
  cs->page_count = uint8_t(n);
  return 1;
}

void cpage_translate(char* buf, size_t len, const Charset* from, const Charset* to) {
  if (buf == nullptr || from == nullptr || to == nullptr) return;
  if (from->page_count == 0 || to->page_count == 0 || from->index == to->index) return;
  if (!(from->flags & CPAGE_F_TO_UNICODE) || !(to->flags & CPAGE_F_REVERSE)) return;
  bool ascii = (from->flags & CPAGE_F_ASCII) != 0;
  const uint8_t* cached = nullptr;
  unsigned cached_high = 0;
  for (size_t i = 0; i < len; ++i) {
    uint8_t b = uint8_t(buf[i]);
    if (ascii && b < 0x80) continue;
    uint16_t u = from->to_unicode[b];
    unsigned high = u >> 8;
    const uint8_t* page;
    // High byte 0 bypasses the cache, so Latin characters mixed into other text do not evict the
    // page in use.
    if (high == 0) {
      page = to->pages[0];
    } else {
      if (cached == nullptr || cached_high != high) {
        cached = page_for(to, uint8_t(high));
        cached_high = high;
      }
      page = cached;
    }
    buf[i] = page != nullptr ? char(page[u & 0xFF]) : '*';
  }
}
