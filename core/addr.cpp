/*
 * Converts FidoNet addresses between text, struct and stored bytes, compares them, and looks up
 * domains and own addresses in g_cfg. Parsing resolves a domain name to its table index through
 * addr_find_domain, and formatting turns the index back into the name. Both comparisons serialise
 * their arguments with addr_write_le first, so their order is that of the stored bytes. The AKA
 * lookups return pointers into g_cfg.akas, which stay valid only as long as that table does.
 */
#include "core/addr.h"
#include "core/le.h"

#include <cstdio>
#include <cstring>

#include "core/cfg_general.h"

AddrCmpFn g_addr_cmp = addr_cmp_nodomain;

namespace {

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline unsigned char low(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// NUM_NONE means no number starts here, and addr_parse keeps what it has read so far; NUM_BAD
// voids the whole address. The caller's position moves on NUM_OK alone.
enum NumResult { NUM_OK, NUM_NONE, NUM_BAD };

// One unsigned 16-bit number as the text form allows it: leading white space
// skipped, then decimal digits only. A sign or a value above 65535 is an
// error rather than a wrapped number, since the text comes from remote mail
// and sessions.
NumResult parse_u16(const char** pp, uint16_t* out) {
  const char* p = *pp;
  while (is_space(*p)) ++p;
  if ((*p == '+' || *p == '-') && p[1] >= '0' && p[1] <= '9') return NUM_BAD;
  if (*p < '0' || *p > '9') return NUM_NONE;
  uint32_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + uint32_t(*p - '0');
    // Checking after each digit keeps v from overflowing: it is at most 65535 before a step, so at
    // most 655359 after it.
    if (v > 0xffff) return NUM_BAD;
  }
  *out = uint16_t(v);
  *pp = p;
  return NUM_OK;
}

// Comparisons run over the stored (little-endian) bytes, as the files hold them.
int cmp_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
  // The order is total but not numeric: node 256 is stored as 00 01 and sorts before node 1,
  // stored as 01 00.
  int r = std::memcmp(a, b, n);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// If name is the shorter one, its NUL differs from the entry's character and the loop returns
// before reading past it. An entry that fills its whole field needs no NUL.
bool domain_name_equal(const DomainEntry& e, const char* name) {
  size_t i = 0;
  for (; i < sizeof e.name && e.name[i]; ++i)
    if (low(e.name[i]) != low(name[i])) return false;
  return name[i] == '\0';
}

}  // namespace

FtnAddr addr_parse(const char* text) {
  FtnAddr a{};
  if (!text) return a;
  const char* p = text;
  uint16_t v[4] = {0, 0, 0, 0};
  static const char seps[3] = {':', '/', '.'};
  int count = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      // For "2:5020/1" the fourth round finds the end of the text instead of a dot and stops with
      // count 3, so the point becomes 0.
      if (*p != seps[i - 1]) break;
      ++p;
    }
    NumResult r = parse_u16(&p, &v[i]);
    if (r == NUM_BAD) return FtnAddr{};
    if (r == NUM_NONE) break;
    ++count;
  }
  if (count < 3) return a;
  a.zone = v[0];
  a.net = v[1];
  a.node = v[2];
  a.point = count == 4 ? v[3] : 0;
  if (const char* at = std::strchr(text, '@')) a.domain = addr_find_domain(at + 1, a.zone);
  return a;
}

// The longest text, 65535:65535/65535.65535, has 23 characters and fits the 24 bytes with its NUL.
char* addr_format(char* buf, const FtnAddr& a) {
  if (a.point)
    std::snprintf(buf, 24, "%u:%u/%u.%u", unsigned(a.zone), unsigned(a.net), unsigned(a.node),
                  unsigned(a.point));
  else
    std::snprintf(buf, 24, "%u:%u/%u", unsigned(a.zone), unsigned(a.net), unsigned(a.node));
  return buf;
}

char* addr_format_domain(char* buf, const FtnAddr& a) {
  int n = std::snprintf(buf, 24, "%u:%u/%u.%u", unsigned(a.zone), unsigned(a.net),
                        unsigned(a.node), unsigned(a.point));
  // A domain index the table does not hold (stale record, hostile input)
  // prints no name rather than reading past the table.
  if (a.domain && a.domain <= g_cfg.domain_count && g_cfg.domains) {
    const DomainEntry& e = g_cfg.domains[a.domain - 1];
    // n is at most 23, so the 29 bytes allowed here end within the 52 the caller provides.
    std::snprintf(buf + n, 29, "@%.*s", int(strnlen(e.name, sizeof e.name - 1)), e.name);
  }
  return buf;
}

int addr_cmp_nodomain(const FtnAddr& a, const FtnAddr& b) {
  uint8_t x[FTN_ADDR_SIZE], y[FTN_ADDR_SIZE];
  addr_write_le(x, a);
  addr_write_le(y, b);
  return cmp_bytes(x + 2, y + 2, 8);
}

// Domain 0 matches any domain, so equality is not transitive: domains 1 and 2 can both equal an
// address without a domain and still differ from each other. Don't sort a list that mixes the two
// kinds with it.
int addr_cmp(const FtnAddr& a, const FtnAddr& b) {
  if (a.domain == 0 || b.domain == 0) return addr_cmp_nodomain(a, b);
  uint8_t x[FTN_ADDR_SIZE], y[FTN_ADDR_SIZE];
  addr_write_le(x, a);
  addr_write_le(y, b);
  return cmp_bytes(x, y, FTN_ADDR_SIZE);
}

// One name may be listed for several zones: the entry with the same zone wins, else the first with
// that name. The result is 1-based, and 0 means not found.
uint16_t addr_find_domain(const char* name, uint16_t zone) {
  if (!name || !g_cfg.domains) return 0;
  uint16_t first = 0;
  for (unsigned i = 0; i < g_cfg.domain_count; ++i) {
    const DomainEntry& e = g_cfg.domains[i];
    if (!domain_name_equal(e, name)) continue;
    if (e.zone == zone) return uint16_t(i + 1);
    if (!first) first = uint16_t(i + 1);
  }
  return first;
}

void addr_set_domain_from_zone(FtnAddr* a) {
  if (!a || a->domain != 0 || !g_cfg.domains) return;
  for (unsigned i = 0; i < g_cfg.domain_count; ++i)
    if (g_cfg.domains[i].zone == a->zone) {
      a->domain = uint16_t(i + 1);
      return;
    }
}

// The zone map takes precedence over the AKA list, and in both the last match wins: with 2:5020/1
// and 2:5020/2 configured and no map entry, a zone 2 remote gets the second.
const FtnAddr* addr_find_aka(const FtnAddr& remote) {
  if (!g_cfg.akas) return nullptr;
  const FtnAddr* found = nullptr;
  if (g_cfg.zone_map)
    for (unsigned i = 0; i < g_cfg.zone_map_count; ++i) {
      const ZoneAkaMap& m = g_cfg.zone_map[i];
      // An entry naming an AKA the list does not have is skipped.
      if (m.zone == remote.zone && m.aka_index < g_cfg.aka_count) found = &g_cfg.akas[m.aka_index];
    }
  if (found) return found;
  for (unsigned i = 0; i < g_cfg.aka_count; ++i)
    if (g_cfg.akas[i].zone == remote.zone) found = &g_cfg.akas[i];
  return found;
}

const FtnAddr* addr_pick_aka(const FtnAddr& remote) {
  if (const FtnAddr* a = addr_find_aka(remote)) return a;
  return g_cfg.akas && g_cfg.aka_count ? &g_cfg.akas[0] : nullptr;
}

int addr_is_own_aka(const FtnAddr& a) {
  if (!g_cfg.akas) return 0;
  for (unsigned i = 0; i < g_cfg.aka_count; ++i)
    if (g_addr_cmp(a, g_cfg.akas[i]) == 0) return 1;
  return 0;
}

FtnAddr addr_read_le(const uint8_t* p) {
  return FtnAddr{le_get16(p), le_get16(p + 2), le_get16(p + 4), le_get16(p + 6), le_get16(p + 8)};
}

void addr_write_le(uint8_t* p, const FtnAddr& a) {
  le_put16(p, a.domain);
  le_put16(p + 2, a.zone);
  le_put16(p + 4, a.net);
  le_put16(p + 6, a.node);
  le_put16(p + 8, a.point);
}
