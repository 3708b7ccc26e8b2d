/*
 * Finds a node by its address in whichever compiled nodelist index is present and turns the entry
 * into a heap-allocated NodeRecord. ndl_detect_index picks the format from the files in the
 * nodelist directory, and ndl_lookup hands the address to that format's reader. A reader does its
 * file access through File, walks the index to the offset of a text line, and passes that line to
 * ndl_parse_line, which splits it and builds a binkp link or, failing that, a mail link. Nothing
 * is cached between calls, and null stands alike for a missing file, a damaged index and an
 * unknown address.
 */
#include "fido/ndl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "core/le.h"
#include "core/util.h"

namespace {

// A B-tree deeper than this does not exist in any nodelist index; a walk
// that gets this far is going round a cycle.
constexpr int kMaxTreeSteps = 64;
// A page is one count byte followed by its entries; a larger count would put entries outside the
// page buffer.
constexpr uint32_t kFdxMaxEntries = (NDL_FDX_PAGE_SIZE - 1) / NDL_FDX_ENTRY_SIZE;
constexpr size_t kHostMax = 59;
constexpr size_t kMailAddressMax = 99;
constexpr size_t kSysopMax = 25;
constexpr int kSlots = 96;  // quarter hours of a day
// Holds 39 characters, so index 39, the highest a base-40 digit can reach, picks the terminating
// NUL and still stays inside the array.
constexpr const char kV7Alphabet[] = " EANROSTILCHBDMUGPKYWFVJXZQ-'0123456789";

// An index or nodelist file opened for reading, with its size: every read
// is checked to lie inside the file.
class File {
 public:
  // A failed open and anything but a regular file both leave h_ null and size_ 0, so callers may
  // skip ok(): the first positioned read then fails. The size is taken once here, and later bounds
  // checks use that value.
  File(const std::string& path, const char* mode) {
    h_ = fio_open(path.c_str(), mode);
    if (h_ == nullptr) return;
    struct stat st;
    if (::fstat(h_->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      fio_close(h_);
      h_ = nullptr;
      return;
    }
    size_ = int64_t(st.st_size);
  }
  ~File() {
    if (h_ != nullptr) fio_close(h_);
  }
  // A copy would close the same handle a second time.
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool ok() const { return h_ != nullptr; }
  int64_t size() const { return size_; }

  bool read_at(int64_t off, void* buf, size_t n) {
    // Comparing off with size_ - n rather than off + n with size_ keeps a huge offset from
    // overflowing; the test before it makes sure the difference is not negative.
    if (h_ == nullptr || off < 0 || int64_t(n) > size_ || off > size_ - int64_t(n)) return false;
    if (fio_seek(h_, long(off), SEEK_SET) != 0) return false;
    return fio_read(buf, 1, n, h_) == n;
  }
  // Up to n bytes at off (fewer at the end of the file): how many.
  size_t read_some(int64_t off, void* buf, size_t n) {
    if (h_ == nullptr || off < 0 || off >= size_) return 0;
    if (int64_t(n) > size_ - off) n = size_t(size_ - off);
    if (fio_seek(h_, long(off), SEEK_SET) != 0) return 0;
    return fio_read(buf, 1, n, h_);
  }
  // Continues from the current position, so a seek has to come first. The end of the file shows up
  // as a short read, which counts as failure.
  bool read_next(void* buf, size_t n) { return h_ != nullptr && fio_read(buf, 1, n, h_) == n; }
  bool seek(int64_t off) { return h_ != nullptr && off >= 0 && off <= size_ && fio_seek(h_, long(off), SEEK_SET) == 0; }
  // The text line at off, of up to NDL_LINE_MAX characters (the handle
  // must be buffered).
  bool line_at(int64_t off, char (&buf)[NDL_LINE_MAX + 1]) {
    if (off < 0 || off >= size_ || !seek(off)) return false;
    return fio_gets_trim(buf, h_) != nullptr;
  }
  bool next_line(char (&buf)[NDL_LINE_MAX + 1]) {
    return h_ != nullptr && fio_gets_trim(buf, h_) != nullptr;
  }

 private:
  FileHandle* h_ = nullptr;
  int64_t size_ = 0;
};

// An unset directory stays empty, which ndl_detect_index takes as "no nodelist"; otherwise the
// result ends in a slash, so that file names can simply be appended.
std::string dir_of_lists() {
  std::string d = g_cfg.nodelist_dir;
  if (!d.empty() && d.back() != '/') d += '/';
  return d;
}

// The leading 0 fills the one member that ndl_addr_compare does not look at.
FtnAddr key_of(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
  return FtnAddr{0, zone, net, node, point};
}

// The FDX page keys are stored high byte first, unlike the page numbers and references around
// them, which are little-endian.
uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// The text after the line's second comma (keyword and number removed).
char* after_second_comma(char* line) {
  // Returns a pointer into the caller's buffer: "Host,5020,Name,Town" gives "Name,Town". Null when
  // there are fewer than two commas.
  char* p = std::strchr(line, ',');
  if (p == nullptr) return nullptr;
  p = std::strchr(p + 1, ',');
  return p != nullptr ? p + 1 : nullptr;
}

// A path a nodelist compiler wrote into its index, made usable here.
std::string index_path(const char* text) {
  char path[CFG_PATH_SIZE];
  std::snprintf(path, sizeof path, "%s", text);
  cfg_translate_path(path, sizeof path);
  return path;
}

// With after_number false the offset must already point past the keyword and number, at the system
// name. A list that could not be opened has size 0 and fails in line_at. The line buffer is local,
// so ndl_parse_line has to copy whatever the record keeps.
NodeRecord* parse_from(File& f, int64_t off, bool after_number, const char* password) {
  char line[NDL_LINE_MAX + 1];
  if (!f.line_at(off, line)) return nullptr;
  // A comment line here means that the index does not fit this list.
  if (line[0] == ';') return nullptr;
  char* text = after_number ? after_second_comma(line) : line;
  if (text == nullptr) return nullptr;
  return ndl_parse_line(text, password);
}

// Allocates at least min_size bytes, zero-filled, so a short text still gets a buffer of the full
// field width; a longer text gets its own length plus the NUL. The caller owns the result, null
// when out of memory.
char* dup_text(const char* s, size_t min_size) {
  size_t n = std::strlen(s);
  char* out = static_cast<char*>(std::calloc(1, n + 1 > min_size ? n + 1 : min_size));
  if (out != nullptr) std::memcpy(out, s, n);
  return out;
}

// size counts the terminator and must be at least 1.
void copy_cut(char* dst, size_t size, const char* src, size_t len) {
  if (len > size - 1) len = size - 1;
  std::memcpy(dst, src, len);
  dst[len] = '\0';
}

// The flag's value: the text after "FLAG:" up to the next comma; empty
// when the flag has no ':'.
std::string flag_value(const char* at_flag, size_t flag_len) {
  const char* p = at_flag + flag_len;
  if (*p != ':') return "";
  ++p;
  return std::string(p, std::strcspn(p, ","));
}

// The flag ",NAME" standing as a whole flag in text (followed by ':', ','
// or the end), or null.
const char* find_flag(const char* text, const char* name) {
  size_t n = std::strlen(name);
  for (const char* p = std::strstr(text, name); p != nullptr; p = std::strstr(p + 1, name)) {
    char after = p[n];
    if (after == '\0' || after == ',' || after == ':') return p;
  }
  return nullptr;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Nodelist online hours are in UTC; the link's map is the local day.
int local_slot_shift() {
  time_t now = time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm) == nullptr) return 0;
  // The offset in force now is used, daylight saving included. The double modulo brings offsets
  // west of UTC into 0..95: three hours west is -12 quarters and becomes 84.
  long quarters = tm.tm_gmtoff / 900;
  return int(((quarters % kSlots) + kSlots) % kSlots);
}

// A capital letter is a full hour and a small one the half hour after it: 'A' is 0, 'a' is 2, 'C'
// is 8, 'x' is 94. Letters past X give 96 or more, which set_hours refuses.
int hour_slot(char c) {
  int up = std::toupper(static_cast<unsigned char>(c));
  int slot = 4 * (up - 'A');
  if (std::islower(static_cast<unsigned char>(c))) slot += 2;
  return slot;
}

// Sets one bit per quarter hour, moved from UTC to local time. ",TCE" covers slots 8 to 15, that
// is 02:00 to 04:00 UTC; one hour east of UTC the shift is 4 and bits 12 to 19 are set.
void set_hours(const char* text, uint8_t map[HOURS_MAP_SIZE]) {
  int shift = local_slot_shift();
  for (const char* p = std::strstr(text, ",T"); p != nullptr; p = std::strstr(p + 1, ",T")) {
    // The second letter is read only when the first is not the terminator, and p[4] below only
    // once both are letters, so a flag cut short by the end of the text is not read past.
    char x = p[2], y = x != '\0' ? p[3] : '\0';
    if (!std::isalpha(static_cast<unsigned char>(x)) || !std::isalpha(static_cast<unsigned char>(y))) return;
    if (p[4] != ',' && p[4] != '\0') return;
    int from = hour_slot(x), to = hour_slot(y);
    if (from < 0 || to < 0 || from > kSlots - 1 || to > kSlots - 1) return;
    // The end slot is excluded and the modulo carries a window over midnight: ",TWB" runs from 88
    // to 95 and on from 0 to 3. Two equal letters set nothing.
    for (int s = from; s != to; s = (s + 1) % kSlots) {
      int local = (s + shift) % kSlots;
      map[local / 8] = uint8_t(map[local / 8] | (1u << (local % 8)));
    }
  }
}

// The binkp host of a line: IBN:host[:port], or IBN:port / IBN with the
// host of INA: or of a system name that is a host name.
std::string binkp_host(const char* rest, const char* system, const char* ibn) {
  // A value made only of digits is a port, anything else a host that may carry its own port. So
  // IBN:24555 takes its host from INA or the system name and gets ":24555" appended, while a host
  // in IBN itself wins over INA.
  std::string v = flag_value(ibn, 4);
  std::string ina;
  if (const char* p = find_flag(rest, ",INA")) ina = flag_value(p, 4);
  std::string host;
  std::string port;
  if (!v.empty() && !all_digits(v)) {
    host = v;
  } else {
    port = v;
    if (!ina.empty())
      host = ina;
    else if (std::strchr(system, '.') != nullptr)
      host = system;
  }
  if (host.empty()) return "";
  if (!port.empty()) host += ":" + port;
  // The cut comes before the check, so that the text tested is exactly the text that will be
  // stored.
  if (host.size() > kHostMax) host.resize(kHostMax);
  return ndl_host_text_ok(host.c_str()) ? host : "";
}

// IBN is preferred to BND; both names are three letters long, so binkp_host can skip four
// characters, comma included, for either. False tells ndl_parse_line to try a mail link instead,
// and in that case the record has not been touched.
bool set_binkp_link(NodeRecord* n, const char* rest, const char* system) {
  const char* ibn = find_flag(rest, ",IBN");
  if (ibn == nullptr) ibn = find_flag(rest, ",BND");
  if (ibn == nullptr) return false;
  std::string host = binkp_host(rest, system, ibn);
  if (host.empty()) return false;
  auto* link = static_cast<BinkLink*>(std::calloc(1, sizeof(BinkLink)));
  if (link == nullptr) return false;
  copy_cut(link->host, sizeof link->host, host.c_str(), host.size());
  link->timeout = 60;
  link->frame_size = 4096;
  std::snprintf(link->domain, sizeof link->domain, "%s", "fidonet");
  set_hours(rest, link->hours);
  n->send_link = link;
  n->link_kinds = LINK_BINKP;
  return true;
}

// MailLink.style packs the encoding from bit 1 and the dialect from bit 3. IMI gives 1 << 3 = 8,
// IUC adds 1 << 1 and gives 10, and ITX gives (4 << 3) | (3 << 1) = 38.
constexpr uint8_t kStyleEncodingShift = 1;
constexpr uint8_t kStyleDialectShift = 3;
constexpr uint8_t kDialectSeat = 1;
constexpr uint8_t kDialectTransx = 4;
constexpr uint8_t kAccountNodelist = 0x20;  // MailAccount.type: given to nodes found in the nodelist

// The first flag found in the order IMI, IUC, ITX decides dialect and encoding. The address comes
// from that flag's value, then from IEM, then from a system name or location containing '@'.
// Without an '@' in the outcome the record stays without a link.
void set_mail_link(NodeRecord* n, const char* rest, const char* system, const char* location) {
  const char* flag = find_flag(rest, ",IMI");
  uint8_t dialect = kDialectSeat, encoding = 0;
  if (flag == nullptr && (flag = find_flag(rest, ",IUC")) != nullptr) encoding = 1;
  if (flag == nullptr && (flag = find_flag(rest, ",ITX")) != nullptr) {
    dialect = kDialectTransx;
    encoding = 3;
  }
  if (flag == nullptr) return;
  std::string address = flag_value(flag, 4);
  if (address.empty()) {
    if (const char* iem = find_flag(rest, ",IEM")) address = flag_value(iem, 4);
  }
  if (address.empty()) {
    if (std::strchr(system, '@') != nullptr)
      address = system;
    else if (std::strchr(location, '@') != nullptr)
      address = location;
  }
  if (address.find('@') == std::string::npos) return;
  auto* link = static_cast<MailLink*>(std::calloc(1, sizeof(MailLink)));
  if (link == nullptr) return;
  copy_cut(link->address, kMailAddressMax + 1, address.c_str(), address.size());
  link->style = uint8_t((dialect << kStyleDialectShift) | (encoding << kStyleEncodingShift));
  if (dialect == kDialectTransx)
    link->part_limit = 30000;
  else
    std::snprintf(link->subject, sizeof link->subject, "%s", "FTN mail");
  // The first account with the nodelist bit is chosen. The limit of 32 keeps the shift inside the
  // 32-bit constant; when no account qualifies, the mask stays 0.
  for (unsigned a = 0; a < g_cfg.account_count && a < 32 && g_cfg.accounts != nullptr; ++a) {
    if (g_cfg.accounts[a].type & kAccountNodelist) {
      link->account_mask = 1u << a;
      break;
    }
  }
  n->send_link = link;
  n->link_kinds = LINK_MAIL;
}

// Builds the part every record shares, without a link; ndl_parse_line adds that afterwards. The
// secrets are allocated only for a non-empty password, so n->secrets may be null.
NodeRecord* name_only_record(const char* name, const char* password) {
  auto* n = static_cast<NodeRecord*>(std::calloc(1, sizeof(NodeRecord)));
  if (n == nullptr) return nullptr;
  n->name = dup_text(name, NODE_NAME_SIZE);
  if (n->name == nullptr) {
    std::free(n);
    return nullptr;
  }
  if (password != nullptr && password[0] != '\0') {
    auto* s = static_cast<NodeSecrets*>(std::calloc(1, sizeof(NodeSecrets)));
    if (s != nullptr) s->session_password = dup_text(password, 0);
    n->secrets = s;
  }
  return n;
}

// The three characters of each little-endian word of a nodex.dat text.
std::string v7_unpack(const uint8_t* packed, size_t len) {
  std::string out;
  for (size_t i = 0; i + 1 < len; i += 2) {
    // Each word is a three-digit base-40 number, highest digit first: 1683 = 1 * 1600 + 2 * 40 + 3
    // unpacks to "EAN". An odd last byte is ignored.
    unsigned w = le_get16(packed + i);
    out += kV7Alphabet[(w / 1600) % 40];
    out += kV7Alphabet[(w / 40) % 40];
    out += kV7Alphabet[w % 40];
  }
  return out;
}

// Requires eight hex digits from position at, in either case; on failure *out is left alone. The
// caller also uses it to tell whether a record refers to a nodelist line at all.
bool hex8(const std::string& s, size_t at, uint32_t* out) {
  if (at + 8 > s.size()) return false;
  uint32_t v = 0;
  for (size_t i = at; i < at + 8; ++i) {
    char c = s[i];
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
            : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                                                        : -1;
    if (d < 0) return false;
    v = (v << 4) | uint32_t(d);
  }
  *out = v;
  return true;
}

// One nodex.ndx block: what was read of it (at most NDL_V7_BLOCK_READ
// bytes, zero-filled) and how much of it lies in the file.
struct V7Block {
  uint8_t b[NDL_V7_BLOCK_READ];
  size_t got;
};

// An entry starts with the key's offset in the block and its length. A six-byte key has no point
// and counts as point 0; of a longer key the first eight bytes are used. The bound is blk.got, not
// the buffer size, so that the zero filling is not taken for a key.
bool v7_key(const V7Block& blk, const uint8_t* entry, FtnAddr* key) {
  uint16_t off = le_get16(entry), len = le_get16(entry + 2);
  size_t need = len == 6 ? 6 : 8;
  if (len < 6 || size_t(off) + need > blk.got) return false;
  const uint8_t* k = blk.b + off;
  *key = key_of(le_get16(k), le_get16(k + 2), le_get16(k + 4), len == 6 ? 0 : le_get16(k + 6));
  return true;
}

}  // namespace

// The first difference in the order zone, net, node, point decides. The tree walks and the binary
// search rely on the index files being sorted in this same order.
int ndl_addr_compare(const FtnAddr& a, const FtnAddr& b) {
  const uint16_t x[4] = {a.zone, a.net, a.node, a.point};
  const uint16_t y[4] = {b.zone, b.net, b.node, b.point};
  for (int i = 0; i < 4; ++i) {
    if (x[i] < y[i]) return -1;
    if (x[i] > y[i]) return 1;
  }
  return 0;
}

// Accepts a host of dot-separated labels, each 1 to 63 letters, digits or hyphens and not starting
// with a hyphen, with an optional port from 1 to 65535. A colon with no port after it is refused.
bool ndl_host_text_ok(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  const char* colon = std::strchr(text, ':');
  size_t host_len = colon != nullptr ? size_t(colon - text) : std::strlen(text);
  if (host_len == 0 || host_len > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < host_len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(c) && c != '-') return false;
    if (c == '-' && label == 0) return false;
    if (++label > 63) return false;
  }
  // The loop finds an empty label only at the next dot, so a trailing dot has to be caught here.
  if (label == 0) return false;
  if (colon == nullptr) return true;
  const char* port = colon + 1;
  size_t n = std::strlen(port);
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
  if (n == 0 || n > 5) return false;
  unsigned long v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(port[i]))) return false;
    v = v * 10 + unsigned(port[i] - '0');
  }
  return v >= 1 && v <= 65535;
}

// The order is the precedence when several indexes lie side by side. imnode.ctl matters only
// together with nodelist.fdx, where it selects which private lists ndl_fdx_lookup opens.
int ndl_detect_index() {
  std::string d = dir_of_lists();
  // Without this, the names below would be looked up relative to the current directory.
  if (d.empty()) return NDL_NONE;
  auto has = [&](const char* name) { return fio_exists_name((d + name).c_str()) != 0; };
  if (has("nodex.ndx")) return NDL_V7;
  if (has("nodelist.fdx")) return has("imnode.ctl") ? NDL_FDX_IM : NDL_FDX;
  if (has("nodelist.idx")) return NDL_IDX;
  if (has("nodeindx.sg")) return NDL_SG;
  if (has("goldnode.gxn")) return NDL_GOLD;
  return NDL_NONE;
}

// The format is detected anew on each call, so an index compiled or replaced while the program
// runs is picked up.
NodeRecord* ndl_lookup(const FtnAddr& addr) {
  switch (ndl_detect_index()) {
    case NDL_FDX: return ndl_fdx_lookup(addr, NDL_FDX);
    case NDL_FDX_IM: return ndl_fdx_lookup(addr, NDL_FDX_IM);
    case NDL_V7: return ndl_v7_lookup(addr);
    case NDL_IDX: return ndl_idx_lookup(addr);
    case NDL_SG: return ndl_sg_lookup(addr);
    case NDL_GOLD: return ndl_gold_lookup(addr);
    default: return nullptr;
  }
}

// Descends the page tree from the root page named in the header. Entries at any level carry a
// reference, so the walk can end on an inner page; page number 0 means there is no child and the
// address is unknown.
NodeRecord* ndl_fdx_lookup(const FtnAddr& addr, int kind) {
  std::string d = dir_of_lists();
  File f(d + "nodelist.fdx", "rs");
  uint8_t hdr[NDL_FDX_HEADER_SIZE];
  if (!f.read_at(0, hdr, sizeof hdr)) return nullptr;
  char ext[4] = {};
  std::memcpy(ext, hdr + 257, 3);
  // The extension becomes part of a path: nothing but a plain extension.
  for (size_t i = 0; ext[i] != '\0'; ++i)
    if (!std::isalnum(static_cast<unsigned char>(ext[i]))) return nullptr;

  uint32_t page = le_get16(hdr + 8);
  uint32_t ref = 0;
  bool found = false;
  int64_t pages = f.size() / NDL_FDX_PAGE_SIZE;
  for (int steps = 0; page != 0 && !found; ++steps) {
    // The page count limits the walk as well, since a path without a cycle cannot visit more pages
    // than the file has.
    if (steps >= kMaxTreeSteps || steps >= pages) return nullptr;
    uint8_t pg[NDL_FDX_PAGE_SIZE];
    if (!f.read_at(int64_t(page) * NDL_FDX_PAGE_SIZE, pg, sizeof pg)) return nullptr;
    uint32_t n = pg[0];
    if (n == 0 || n > kFdxMaxEntries) return nullptr;
    // Preset to the child right of the last key, which applies when the address is greater than
    // every key on the page. The count was checked first because n - 1 would wrap round for 0.
    uint32_t next = le_get16(pg + 1 + NDL_FDX_ENTRY_SIZE * (n - 1) + 8);
    for (uint32_t k = 0; k < n; ++k) {
      const uint8_t* e = pg + 1 + NDL_FDX_ENTRY_SIZE * k;
      FtnAddr key = key_of(be16(e + 13), be16(e + 15), be16(e + 17), be16(e + 19));
      int c = ndl_addr_compare(addr, key);
      if (c == 0) {
        ref = le_get32(e + 4);
        found = true;
        break;
      }
      if (c < 0) {
        // The child left of a key is stored as the right child of the entry before it; for the
        // first key it is the word at the start of the entry area.
        next = k == 0 ? le_get16(pg + 1) : le_get16(e - NDL_FDX_ENTRY_SIZE + 8);
        break;
      }
    }
    page = next;
  }
  if (!found) return nullptr;
  const char* lists = kind == NDL_FDX_IM ? "im" : "fd";
  std::string path;
  if (ref & NDL_FDX_PRIVATE)
    path = d + lists + "net.pvt";
  else if (ref & NDL_FDX_POINT)
    path = d + lists + "point.pvt";
  else if (ref & NDL_FDX_NO_LINE)
    return nullptr;
  else
    path = d + "nodelist." + ext;
  // The flag bits have served to choose the file; what is left is the offset of the line in it.
  uint32_t off = ref & ~(NDL_FDX_NO_LINE | NDL_FDX_PRIVATE | NDL_FDX_POINT);
  File l(path, "rbs");
  return parse_from(l, off, false, nullptr);
}

// Walks nodex.ndx to a leaf, reads the record that leaf gives in nodex.dat and, if the record
// refers to one, the full nodelist line in nodex.dtp. The password from nodex.dat goes into the
// result either way.
NodeRecord* ndl_v7_lookup(const FtnAddr& addr) {
  std::string d = dir_of_lists();
  uint8_t dtp_head[5], control[6];
  File dtp(d + "nodex.dtp", "rs");
  if (!dtp.read_at(0, dtp_head, sizeof dtp_head)) return nullptr;
  uint32_t rec_off = 0;
  {
    File ndx(d + "nodex.ndx", "rs");
    if (!ndx.read_at(0, control, sizeof control)) return nullptr;
    uint32_t bsize = le_get16(control);
    if (bsize == 0) return nullptr;
    // Rounded up so that a partial last block counts too.
    int64_t blocks = ndx.size() / bsize + 1;
    int64_t block = int32_t(le_get32(control + 2));
    V7Block blk;
    for (int steps = 0;; ++steps) {
      if (steps >= kMaxTreeSteps || steps >= blocks || block < 0) return nullptr;
      std::memset(blk.b, 0, sizeof blk.b);
      blk.got = ndx.read_some(block * bsize, blk.b, sizeof blk.b);
      if (blk.got < 16) return nullptr;
      // The first long of a block is -1 in a leaf and the leftmost child in an inner block. Inner
      // entries take 12 bytes with the child at 8, leaf entries 8 bytes with the record offset at
      // 4.
      bool leaf = int32_t(le_get32(blk.b)) == -1;
      uint32_t c = le_get16(blk.b + 12);
      if (leaf) break;
      if (c == 0 || 16 + 12 * size_t(c) > blk.got) return nullptr;
      int64_t child = int32_t(le_get32(blk.b + 16 + 12 * (c - 1) + 8));
      for (uint32_t i = 1; i <= c; ++i) {
        FtnAddr key;
        const uint8_t* e = blk.b + 16 + 12 * (i - 1);
        if (!v7_key(blk, e, &key)) return nullptr;
        int cmp = ndl_addr_compare(addr, key);
        if (cmp > 0) continue;
        // A match in an inner block only guides the descent: it goes to the child right of the
        // key, and the record offset is taken from a leaf.
        if (cmp == 0)
          child = int32_t(le_get32(e + 8));
        else
          child = i == 1 ? int32_t(le_get32(blk.b)) : int32_t(le_get32(e - 12 + 8));
        break;
      }
      block = child;
    }
    uint32_t c = le_get16(blk.b + 12);
    if (16 + 8 * size_t(c) > blk.got) return nullptr;
    bool found = false;
    for (uint32_t i = 1; i <= c && !found; ++i) {
      const uint8_t* e = blk.b + 16 + 8 * (i - 1);
      FtnAddr key;
      if (!v7_key(blk, e, &key)) return nullptr;
      if (ndl_addr_compare(addr, key) == 0) {
        rec_off = le_get32(e + 4);
        found = true;
      }
    }
    if (!found) return nullptr;
  }

  File dat(d + "nodex.dat", "rs");
  uint8_t fixed[NDL_V7_DAT_FIXED];
  if (!dat.read_at(rec_off, fixed, sizeof fixed)) return nullptr;
  // Variable parts follow the fixed one, their lengths in its bytes: fixed[15] bytes are skipped,
  // then come fixed[16] bytes of password and fixed[20] bytes of packed text. A length byte is at
  // most 255, so the zeroed 256-byte password buffer keeps its terminator.
  int64_t at = int64_t(rec_off) + NDL_V7_DAT_FIXED + fixed[15];
  char password[256] = {};
  if (fixed[16] != 0 && !dat.read_at(at, password, fixed[16])) return nullptr;
  at += fixed[16];
  uint8_t packed[256];
  size_t take = fixed[20] < NDL_V7_TEXT_MAX ? fixed[20] : NDL_V7_TEXT_MAX;
  if (take != 0 && !dat.read_at(at, packed, take)) return nullptr;
  std::string text = v7_unpack(packed, take);

  // Position and length count unpacked characters, not packed bytes, so they are applied to text
  // and limited by its size.
  size_t name_at = fixed[17], name_len = fixed[18];
  std::string sysop;
  if (name_at < text.size()) sysop = text.substr(name_at, std::min({name_len, size_t(kSysopMax), text.size() - name_at}));
  while (!sysop.empty() && sysop.back() == ' ') sysop.pop_back();

  uint32_t dtp_off = 0;
  // The hex digits stand behind the fields whose lengths are in bytes 17, 18 and 19. Without them
  // there is no line to parse, and a record with just the sysop name is returned.
  if (hex8(text, size_t(fixed[17]) + fixed[18] + fixed[19], &dtp_off)) {
    int64_t line_at = int64_t(dtp_off) + dtp_head[3] + ((fixed[13] & 0x10) ? 0 : dtp_head[4]);
    uint8_t lb[2];
    if (!dtp.read_at(line_at, lb, 2)) return nullptr;
    uint16_t len = le_get16(lb);
    // The extra zero byte terminates the line, which is stored with a length and not a NUL.
    std::vector<char> line(size_t(len) + 1, '\0');
    if (len != 0 && !dtp.read_at(line_at + 2, line.data(), len)) return nullptr;
    // A NUL inside the line ends it, as any text reader would see it.
    char* rest = after_second_comma(line.data());
    if (rest == nullptr) return nullptr;
    return ndl_parse_line(rest, password);
  }
  if (sysop.empty()) return nullptr;
  return name_only_record(sysop.c_str(), password);
}

// The file holds a count and fixed-width list names, then a count of nets, all net keys, and after
// them all net values in the same order. The net's position among the keys therefore locates its
// value, which leads to a table of node keys and line offsets.
NodeRecord* ndl_idx_lookup(const FtnAddr& addr) {
  std::string d = dir_of_lists();
  std::string list_path;
  uint32_t line_off = 0;
  {
    File f(d + "nodelist.idx", "rbCss");
    uint8_t w[4];
    if (!f.read_at(0, w, 2)) return nullptr;
    uint32_t files = le_get16(w);
    int64_t counts_at = 2 + int64_t(NDL_IDX_NAME_SIZE) * files;
    if (!f.read_at(counts_at, w, 2)) return nullptr;
    uint32_t nets = le_get16(w);
    int64_t keys_at = counts_at + 2, values_at = keys_at + 4 * int64_t(nets);
    // Zone and net are packed as the file stores them: 2:5020 becomes 0x0002139C.
    uint32_t want_net = (uint32_t(addr.zone) << 16) | addr.net;
    if (!f.seek(keys_at)) return nullptr;
    int64_t j = -1;
    for (uint32_t i = 0; i < nets; ++i) {
      if (!f.read_next(w, 4)) return nullptr;
      if (le_get32(w) == want_net) {
        j = i;
        break;
      }
    }
    if (j < 0 || !f.read_at(values_at + 4 * j, w, 4)) return nullptr;
    uint32_t value = le_get32(w);
    // The top byte is the index of the list name, the low 24 bits the offset of the net's node
    // table: 0x01000400 means name 1 and a table at 1024.
    uint32_t name_index = value >> 24;
    if (name_index >= files) return nullptr;
    uint32_t want_node = (uint32_t(addr.node) << 16) | addr.point;
    if (!f.seek(value & 0xFFFFFFu)) return nullptr;
    bool found = false;
    uint32_t prev = 0;
    for (bool first = true;; first = false) {
      uint8_t r[8];
      if (!f.read_next(r, 8)) return nullptr;
      uint32_t key = le_get32(r);
      // Node keys rise within a net and the table has no count, so a smaller key means that the
      // next net's table has begun and the node is not listed.
      if (!first && key < prev) return nullptr;
      if (key == want_node) {
        line_off = le_get32(r + 4);
        found = true;
        break;
      }
      prev = key;
    }
    if (!found) return nullptr;
    char name[NDL_IDX_NAME_SIZE + 1] = {};
    if (!f.read_at(2 + int64_t(NDL_IDX_NAME_SIZE) * name_index, name, NDL_IDX_NAME_SIZE)) return nullptr;
    const char* p = name[0] == '+' ? name + 1 : name;
    if (p[0] == '\0') return nullptr;
    list_path = index_path(p);
  }
  File l(list_path, "rbs");
  return parse_from(l, line_off, true, nullptr);
}

// Scans the index from start to end, then reads a length-prefixed record from nodelist.sg. That
// record holds separate strings instead of a nodelist line, so a line is put together for
// ndl_parse_line.
NodeRecord* ndl_sg_lookup(const FtnAddr& addr) {
  std::string d = dir_of_lists();
  uint32_t off = 0;
  {
    File ix(d + "nodeindx.sg", "rbCs");
    if (!ix.ok() || !ix.seek(0)) return nullptr;
    bool found = false;
    uint8_t r[NDL_SG_RECORD_SIZE];
    while (!found && ix.read_next(r, sizeof r)) {
      FtnAddr key = key_of(le_get16(r), le_get16(r + 2), le_get16(r + 4), le_get16(r + 6));
      if (ndl_addr_compare(addr, key) == 0) {
        off = le_get32(r + 8);
        found = true;
      }
    }
    if (!found) return nullptr;
  }
  File sg(d + "nodelist.sg", "rb");
  uint8_t lb[2];
  if (!sg.read_at(off, lb, 2)) return nullptr;
  uint16_t len = le_get16(lb);
  std::vector<uint8_t> rec(len);
  if (len != 0 && !sg.read_at(int64_t(off) + 2, rec.data(), len)) return nullptr;
  std::string s[5];
  size_t at = 12;
  for (std::string& str : s) {
    // Both checks are needed: there must be a length byte at all, and the string it announces must
    // fit in what remains of the record.
    if (at >= rec.size()) return nullptr;
    size_t n = rec[at++];
    if (n > rec.size() - at) return nullptr;
    str.assign(reinterpret_cast<const char*>(rec.data() + at), n);
    // Cuts the string at an embedded NUL, which would otherwise end the assembled line early and
    // lose the fields after it.
    str.resize(std::strlen(str.c_str()));
    at += n;
  }
  // The parser wants system, location and sysop first; the empty field before s[4] puts a comma in
  // front of its first flag, as find_flag requires.
  std::string line = s[1] + "," + s[3] + "," + s[0] + "," + s[2] + ",," + s[4];
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  return ndl_parse_line(buf.data(), nullptr);
}

NodeRecord* ndl_gold_lookup(const FtnAddr& addr) {
  std::string d = dir_of_lists();
  uint32_t value = 0;
  {
    File gxa(d + "goldnode.gxa", "rb512Css");
    File gxn(d + "goldnode.gxn", "rbCss");
    if (!gxa.ok() || !gxn.ok()) return nullptr;
    // An empty file gives hi = -1, and the loop does not run.
    int64_t lo = 0, hi = gxa.size() / 4 - 1;
    bool found = false;
    while (lo <= hi && !found) {
      int64_t j = lo + (hi - lo) / 2;
      uint8_t w[4], r[NDL_GOLD_RECORD_SIZE];
      if (!gxa.read_at(j * 4, w, 4)) return nullptr;
      if (!gxn.read_at(int64_t(le_get32(w)) * NDL_GOLD_RECORD_SIZE, r, sizeof r)) return nullptr;
      FtnAddr key = key_of(le_get16(r + 4), le_get16(r + 6), le_get16(r + 8), le_get16(r + 10));
      int c = ndl_addr_compare(addr, key);
      if (c == 0) {
        value = le_get32(r);
        found = true;
      } else if (c < 0) {
        hi = j - 1;
      } else {
        lo = j + 1;
      }
    }
    if (!found) return nullptr;
  }
  uint32_t line_no = value >> 24;
  if (line_no == 0xFF) return nullptr;
  std::string list_path;
  {
    File gxl(d + "goldnode.gxl", "rbCss");
    if (!gxl.ok()) return nullptr;
    char line[NDL_LINE_MAX + 1];
    // Lines are counted from 0, so line_no + 1 of them are read and the last one stays in the
    // buffer.
    for (uint32_t k = 0; k <= line_no; ++k)
      if (!gxl.next_line(line)) return nullptr;
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = '\0';
    // The last blank and what follows it are dropped, leaving the path in front.
    if (char* blank = std::strrchr(line, ' ')) *blank = '\0';
    if (line[0] == '\0') return nullptr;
    list_path = index_path(line);
  }
  File l(list_path, "rbCss");
  return parse_from(l, value & 0xFFFFFFu, true, nullptr);
}

// Expects the text from the system name on and changes it in place: separators are overwritten and
// underscores in the sysop name become blanks. The record keeps copies, so the caller may discard
// the buffer at once. A line with no usable link flag still gives a record, with the name only.
NodeRecord* ndl_parse_line(char* line, const char* password) {
  if (line == nullptr) return nullptr;
  size_t len = std::strlen(line);
  while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == '\n')) line[--len] = '\0';

  char* pos = nullptr;
  char* system = util_strtok(line, ",", &pos);
  char* location = system != nullptr ? util_strtok(nullptr, ",", &pos) : nullptr;
  char* sysop = location != nullptr ? util_strtok(nullptr, ",", &pos) : nullptr;
  // Missing fields point at the terminator, so the code below sees empty strings instead of null.
  if (system == nullptr) system = line + len;
  if (location == nullptr) location = line + len;
  if (sysop == nullptr) sysop = line + len;
  for (char* p = sysop; *p != '\0'; ++p)
    if (*p == '_') *p = ' ';
  // The flags are searched with a comma in front of each.
  std::string rest = ",";
  // What follows the sysop is passed on uncut, phone and speed fields included; the flag searches
  // simply find no match in those.
  rest += pos != nullptr && sysop != line + len ? pos : "";

  NodeRecord* n = name_only_record(sysop, password);
  if (n == nullptr) return nullptr;
  if (!set_binkp_link(n, rest.c_str(), system)) set_mail_link(n, rest.c_str(), system, location);
  return n;
}
