// Queue files of other mailers as those mailers write them, built byte by
// byte at the offsets of their layouts, without the program's own field
// tables: a wrong offset on either side shows as a difference. Also a hex
// diff that names the bytes two versions of a file differ in.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace mq {

struct Addr4 {
  uint16_t zone, net, node, point;
};

// A record of `size` zero bytes with little-endian numbers and texts put at
// their offsets.
struct Bytes {
  std::string b;
  explicit Bytes(size_t size = 0) : b(size, '\0') {}
  void grow(size_t end) {
    if (b.size() < end) b.resize(end, '\0');
  }
  Bytes& u8(size_t off, uint8_t v) {
    grow(off + 1);
    b[off] = char(v);
    return *this;
  }
  Bytes& u16(size_t off, uint16_t v) {
    grow(off + 2);
    b[off] = char(v & 0xFF);
    b[off + 1] = char(v >> 8);
    return *this;
  }
  Bytes& u32(size_t off, uint32_t v) {
    grow(off + 4);
    for (int i = 0; i < 4; ++i) b[off + size_t(i)] = char((v >> (8 * i)) & 0xFF);
    return *this;
  }
  Bytes& raw(size_t off, const std::string& s) {
    grow(off + s.size());
    b.replace(off, s.size(), s);
    return *this;
  }
  // One length byte, then the text.
  Bytes& pstr(size_t off, const std::string& s) {
    u8(off, uint8_t(s.size()));
    return raw(off + 1, s);
  }
  Bytes& addr(size_t off, const Addr4& a) { return u16(off, a.zone).u16(off + 2, a.net).u16(off + 4, a.node).u16(off + 6, a.point); }
};

inline uint16_t get16(const std::string& s, size_t off) {
  return uint16_t(uint8_t(s[off]) | (uint8_t(s[off + 1]) << 8));
}
inline uint32_t get32(const std::string& s, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(s[off + size_t(i)]);
  return v;
}

// ---- filqueue.fd ----

inline std::string fdq_header(uint16_t count = 3) {
  Bytes h(1024);
  h.raw(0, "FrontDoor File Queue\x1a").u16(22, count).u32(36, 0);
  return h.b;
}
// A record: length word, 4 bytes not read, flags, time, then the address,
// the file and (when given) the third text, each length-prefixed.
inline std::string fdq_record(uint32_t flags, const std::string& addr, const std::string& file,
                              const std::string* third = nullptr, uint32_t time = 0x5F5E1000) {
  Bytes r(14);
  r.u32(2, 0xA5A5A5A5).u32(6, flags).u32(10, time);
  size_t pos = 14;
  r.pstr(pos, addr);
  pos += 1 + addr.size();
  r.pstr(pos, file);
  pos += 1 + file.size();
  if (third) {
    r.pstr(pos, *third);
    pos += 1 + third->size();
  }
  r.u16(0, uint16_t(pos - 2));
  return r.b;
}
// Offsets named by the layout: the flags of a record at `rec`.
constexpr size_t kFdqFlags = 6;

// ---- fidoque.dat ----

inline std::string fq_version(uint16_t v = 3) { return Bytes(2).u16(0, v).b; }
inline std::string fq_entry(const std::string& file, const std::string& addr, uint16_t flags) {
  Bytes e(128);
  e.raw(0, file).raw(80, addr).u16(105, flags).raw(107, "not read here");
  return e.b;
}
constexpr size_t kFqFlags = 105;

// ---- px ----

// Byte 4 and the bytes after the status are not read; they carry values
// here so that a reader that takes them shows.
inline std::string px_mail(const Addr4& a, const std::string& name, uint32_t status, uint32_t first = 1,
                           uint16_t magic = 0x1234) {
  Bytes r(133);
  r.u32(0, first).u8(4, uint8_t(name.size())).raw(5, name.substr(0, 12)).addr(17, a).u32(29, status);
  r.raw(40, "mail record tail").u16(131, magic);
  return r.b;
}
inline std::string px_attach(const Addr4& a, const std::string& names, uint32_t status,
                             const std::string& creator = "PX", uint16_t task = 7, uint32_t first = 1,
                             uint16_t magic = 0x1234) {
  Bytes r(380);
  r.u32(0, first).addr(4, a).u32(12, status).pstr(24, names).u16(280, task).pstr(282, creator).u16(378, magic);
  return r.b;
}
constexpr size_t kPxMailStatus = 29, kPxAttachStatus = 12;

// ---- qqueue.dat ----

inline std::string qq_record(const Addr4& a, uint8_t type, uint16_t flags, const std::string& names,
                             const std::string& password = "") {
  Bytes r(230);
  r.addr(0, a).u8(8, type).u16(9, flags).pstr(11, names).pstr(162, password);
  return r.b;
}

// ---- filqueue.apx ----

inline std::string apx_header() { return Bytes(8).raw(0, "APXQ\x01\x00\x00\x00").b; }
// A record: fixed part of 36 bytes, then the texts given (NUL-terminated)
// at the offsets they get; absent texts are 0xFFFF.
struct ApxTexts {
  const char* from = nullptr;
  const char* to = nullptr;
  const char* file = nullptr;
  const char* password = nullptr;
  const char* text = nullptr;
};
inline std::string apx_record(uint32_t flags, const Addr4& orig, const Addr4& dest, const ApxTexts& t) {
  Bytes r(36);
  r.u16(2, 0x0101).u32(4, flags).addr(8, orig).addr(16, dest).u16(34, 0x0202);
  std::string var;
  const char* texts[5] = {t.from, t.to, t.file, t.password, t.text};
  for (int i = 0; i < 5; ++i) {
    if (!texts[i]) {
      r.u16(24 + size_t(2 * i), 0xFFFF);
      continue;
    }
    r.u16(24 + size_t(2 * i), uint16_t(var.size()));
    var += texts[i];
    var += '\0';
  }
  r.raw(36, var);
  r.u16(0, uint16_t(36 + var.size()));
  return r.b;
}
constexpr size_t kApxFlags = 4;

// ---- comparing ----

// The offsets where two versions of a file differ (a length change counts
// from the shorter end).
inline std::vector<size_t> changed_bytes(const std::string& a, const std::string& b) {
  std::vector<size_t> out;
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) out.push_back(i);
  for (size_t i = n; i < (a.size() > b.size() ? a.size() : b.size()); ++i) out.push_back(i);
  return out;
}
// A readable list of the differences: "offset: before -> after" in hex.
inline std::string hex_diff(const std::string& a, const std::string& b) {
  std::string out;
  char line[64];
  for (size_t i : changed_bytes(a, b)) {
    int x = i < a.size() ? uint8_t(a[i]) : -1, y = i < b.size() ? uint8_t(b[i]) : -1;
    std::snprintf(line, sizeof line, "  %06zx: %02x -> %02x\n", i, x < 0 ? 0 : x, y < 0 ? 0 : y);
    out += line;
  }
  return out.empty() ? "  (no difference)\n" : out;
}
// Whether every changed offset lies in one of the [from, to) ranges.
inline bool only_in(const std::vector<size_t>& changed, const std::vector<std::pair<size_t, size_t>>& ranges) {
  for (size_t i : changed) {
    bool in = false;
    for (const auto& r : ranges) in = in || (i >= r.first && i < r.second);
    if (!in) return false;
  }
  return true;
}

}  // namespace mq
