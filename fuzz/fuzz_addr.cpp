// Address text from remote mail and sessions: parsing must survive anything,
// and whatever parses must format and parse back to the same address.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/addr.h"
#include "core/cfg_general.h"

namespace {

DomainEntry g_domains[3];

void setup_domains() {
  static bool done = false;
  if (done) return;
  const struct {
    uint16_t zone;
    const char* name;
  } d[3] = {{1, "fidonet"}, {2, "OtherNet"}, {2, "fidonet"}};
  for (int i = 0; i < 3; ++i) {
    g_domains[i].zone = d[i].zone;
    std::strncpy(g_domains[i].name, d[i].name, sizeof g_domains[i].name - 1);
  }
  g_cfg.domains = g_domains;
  g_cfg.domain_count = 3;
  done = true;
}

bool same_numbers(const FtnAddr& a, const FtnAddr& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

void check_round_trip(const FtnAddr& a) {
  char buf[24 + 28 + 8];
  std::memset(buf, 0x5a, sizeof buf);
  addr_format_domain(buf, a);
  if (std::strlen(buf) >= 52) __builtin_trap();
  FtnAddr b = addr_parse(buf);
  if (!same_numbers(a, b)) __builtin_trap();
  if (a.domain && a.domain <= g_cfg.domain_count && b.domain == 0) __builtin_trap();
  addr_format(buf, a);
  if (std::strlen(buf) >= 24) __builtin_trap();
  FtnAddr c = addr_parse(buf);
  if (!same_numbers(a, c)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup_domains();
  std::string text(reinterpret_cast<const char*>(data), size);
  FtnAddr a = addr_parse(text.c_str());
  if (a.domain > g_cfg.domain_count) __builtin_trap();
  // All zeros is the failure result; anything else parsed.
  if (a.zone || a.net || a.node || a.point || a.domain) check_round_trip(a);
  // The stored form, including domain indexes no table holds.
  if (size >= FTN_ADDR_SIZE) {
    FtnAddr s = addr_read_le(data);
    uint8_t back[FTN_ADDR_SIZE];
    addr_write_le(back, s);
    if (std::memcmp(back, data, FTN_ADDR_SIZE) != 0) __builtin_trap();
    check_round_trip(s);
    addr_set_domain_from_zone(&s);
    if (addr_cmp(s, s) != 0 || addr_cmp_nodomain(s, a) != -addr_cmp_nodomain(a, s)) __builtin_trap();
  }
  return 0;
}
