// The DNS reply parser on hostile input: any bytes are parsed, matched
// against a query and turned into mail exchangers without reading outside
// the reply, without loops and with bounded names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "services/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  DnsReply r;
  if (!dns_parse_reply(data, size, &r)) return 0;
  for (const DnsRecord& rec : r.records)
    if (rec.name.size() > DNS_NAME_MAX || rec.target.size() > DNS_NAME_MAX) __builtin_trap();
  dns_reply_matches(r, r.id, "kov.test", DNS_TYPE_MX);
  std::vector<std::string> hosts, refs;
  int n = dns_mx_from_reply(r, {"mx.kov.test"}, &hosts, &refs);
  if (n > 0 && size_t(n) != hosts.size()) __builtin_trap();
  return 0;
}
