#include "updater/upd_gateway.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/le.h"
#include "updater/upd_file.h"

namespace {

constexpr unsigned kStringMax = 65536;         // a longer string is no configuration text
constexpr size_t kEntryMax = size_t(16) << 20;  // nor is an entry with its members of more
constexpr unsigned kNewsServerSize = 593;
constexpr unsigned kListSize = 54;
constexpr unsigned kMemberSize = 25;
constexpr uint8_t kKindList = 5;
constexpr uint8_t kKindMask = 0x0F;
constexpr uint8_t kKind7 = 7;

struct Layout {
  unsigned entry_size;
  unsigned strings;
  unsigned kind7_size;
  // Changes one entry from the old layout (entry_size bytes read) in place.
  void (*entry)(uint8_t* e);
};

bool get(FILE* f, std::string& out, size_t n) {
  size_t at = out.size();
  out.resize(at + n);
  return upd_read(f, out.data() + at, n);
}

bool get_string(FILE* f, std::string& out) {
  for (unsigned n = 0; n < kStringMax; ++n) {
    int c = std::fgetc(f);
    if (c == EOF) return false;
    out.push_back(char(c));
    if (c == 0) return true;
  }
  return false;
}

bool get_strings(FILE* f, std::string& out, unsigned n) {
  for (unsigned i = 0; i < n; ++i)
    if (!get_string(f, out)) return false;
  return true;
}

uint32_t get32(const std::string& s, size_t at) { return le_get32(reinterpret_cast<const uint8_t*>(s.data()) + at); }

// One entry at the old file's position with its list and members or its
// kind-7 record; written at `base` in the new file.
bool copy_entry(FILE* in, const Layout& from, const Layout& to, uint32_t base, std::string& out, uint32_t* old_next) {
  out.clear();
  uint8_t e[64] = {};
  if (!upd_read(in, e, from.entry_size)) return false;
  *old_next = le_get32(e);
  if (from.entry) from.entry(e);
  out.append(reinterpret_cast<char*>(e), to.entry_size);
  if (!get_strings(in, out, from.strings)) return false;
  out.append(to.strings - from.strings, '\0');
  uint8_t kind = e[5] & kKindMask;
  if (kind == kKindList) {
    size_t list = out.size();
    if (!get(in, out, kListSize)) return false;
    uint8_t flags = uint8_t(out[list + 53]);
    if (!get_strings(in, out, (flags & 0x10) ? 9 : 7)) return false;
    unsigned members = le_get16(reinterpret_cast<const uint8_t*>(out.data()) + list + 4);
    uint32_t next = get32(out, list);
    upd_put32(out, list, base + uint32_t(out.size()));
    for (unsigned m = 0; m < members; ++m) {
      if (!upd_seek(in, long(next))) return false;
      size_t at = out.size();
      if (!get(in, out, kMemberSize) || !get_strings(in, out, 2)) return false;
      next = get32(out, at);
      upd_put32(out, at, base + uint32_t(out.size()));
      if (out.size() > kEntryMax) return false;
    }
  } else if (kind == kKind7) {
    if (!get(in, out, from.kind7_size)) return false;
    // The two bytes 2.20 adds hold "none".
    out.append(to.kind7_size - from.kind7_size, '\xFF');
    if (!get_strings(in, out, 2)) return false;
  }
  upd_put32(out, 0, base + uint32_t(out.size()));
  return true;
}

// Where a header keeps the counts of the news servers (none before 2.19)
// and of the two header-name lists.
struct Counts {
  int news_at;
  unsigned lists_at;
};
constexpr Counts kCounts202{-1, 7};
constexpr Counts kCounts220{6, 8};

// The part every conversion shares once the header is written: AKAs,
// header names, news servers and the entries.
bool copy_body(FILE* in, FILE* out, const uint8_t* hdr, Counts at, const Layout& from, const Layout& to) {
  unsigned akas = le_get16(hdr), entries = le_get16(hdr + 2);
  unsigned news = at.news_at < 0 ? 0 : hdr[at.news_at], names = hdr[at.lists_at] + hdr[at.lists_at + 1];
  if (!upd_copy_records(in, out, akas, 10) || !upd_copy_records(in, out, names, 5)) return false;
  for (unsigned i = 0; i < names; ++i)
    if (!upd_copy_string(in, out)) return false;
  if (!upd_copy_records(in, out, news, kNewsServerSize)) return false;
  std::string e;
  for (unsigned i = 0; i < entries; ++i) {
    long base = upd_tell(out);
    uint32_t next = 0;
    if (base < 0 || !copy_entry(in, from, to, uint32_t(base), e, &next) || !upd_write(out, e.data(), e.size()))
      return false;
    // The next entry is where the old entry's chain points.
    if (i + 1 < entries && !upd_seek(in, long(next))) return false;
  }
  return true;
}

bool finish(FILE* in, FILE* out, bool ok) {
  if (ok) return upd_replace_file(in, out, "gateway.tmp", "gateway.kov");
  std::fclose(in);
  if (out) std::fclose(out);
  std::remove("gateway.tmp");
  return false;
}

void entry_v219(uint8_t* e) {
  std::memmove(e + 8, e + 7, 27);
  e[7] = (e[5] & 0x80) ? 0 : 2;
}

// Before 2.20 an entry has 34 bytes and seven strings. Kind-7 records are
// carried over as they are, so that nothing of an entry is dropped.
const Layout kV202{34, 7, 5, nullptr};
const Layout kV219{34, 7, 5, entry_v219};
const Layout kV219b2{35, 8, 5, nullptr};
const Layout kV220{35, 8, 7, nullptr};

}  // namespace

bool upd_gateway_v202_to_v219() {
  FILE* in = upd_open_read("gateway.kov");
  if (in == nullptr) return true;
  FILE* out = upd_create("gateway.tmp");
  uint8_t hdr[59] = {};
  bool ok = out != nullptr && upd_read(in, hdr, 55);
  if (ok) {
    hdr[3] = 0;
    hdr[4] = 0;
    ok = upd_write(out, hdr, sizeof hdr) && copy_body(in, out, hdr, kCounts202, kV202, kV202);
  }
  return finish(in, out, ok);
}

bool upd_gateway_v219_to_v220() {
  FILE* in = upd_open_read("gateway.kov");
  if (in == nullptr) return true;
  FILE* out = upd_create("gateway.tmp");
  uint8_t old[59], hdr[71] = {};
  bool ok = out != nullptr && upd_read(in, old, sizeof old);
  if (ok) {
    std::memcpy(hdr, old, 4);
    std::memcpy(hdr + 5, old + 4, 55);
    uint8_t f = hdr[55];
    hdr[55] = uint8_t(((f & 0x7E) << 1) | ((f & 1) + 1));
    ok = upd_write(out, hdr, sizeof hdr) && copy_body(in, out, hdr, kCounts220, kV219, kV220);
  }
  return finish(in, out, ok);
}

bool upd_gateway_v219b2_to_v220() {
  FILE* in = upd_open_read("gateway.kov");
  if (in == nullptr) return true;
  FILE* out = upd_create("gateway.tmp");
  uint8_t hdr[70];
  bool ok = out != nullptr && upd_read(in, hdr, sizeof hdr) && upd_write(out, hdr, sizeof hdr) &&
            upd_copy_string(in, out) && copy_body(in, out, hdr, kCounts220, kV219b2, kV220);
  return finish(in, out, ok);
}
