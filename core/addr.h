// FidoNet addresses: the one in-memory and on-disk form of zone:net/node.point
// with an optional domain, its text forms, comparisons and the choice of the
// own address (AKA) shown to a remote system.
//
// The stored form is 10 bytes, five little-endian u16 in the order domain,
// zone, net, node, point. Records are read and written through
// addr_read_le/addr_write_le, never by copying the struct.
#pragma once
#include <cstddef>
#include <cstdint>

struct FtnAddr {
  uint16_t domain;  // 1-based index into the domain table, 0 = none
  uint16_t zone;
  uint16_t net;
  uint16_t node;
  uint16_t point;  // 0 = the node itself
};

constexpr size_t FTN_ADDR_SIZE = 10;

// Parses "zone:net/node[.point][@domain]". Fewer than three numbers, or a
// number that does not fit 16 bits (including a sign), gives all zeros.
FtnAddr addr_parse(const char* text);

// "%u:%u/%u.%u", or "%u:%u/%u" for point 0. The buffer needs 24 bytes.
char* addr_format(char* buf, const FtnAddr& a);
// "%u:%u/%u.%u" always, then "@name" for a nonzero domain. 24 + 28 bytes.
char* addr_format_domain(char* buf, const FtnAddr& a);

int addr_cmp_nodomain(const FtnAddr& a, const FtnAddr& b);
int addr_cmp(const FtnAddr& a, const FtnAddr& b);
using AddrCmpFn = int (*)(const FtnAddr&, const FtnAddr&);
// The comparison in use; the configuration loader picks one of the two.
extern AddrCmpFn g_addr_cmp;

uint16_t addr_find_domain(const char* name, uint16_t zone);
void addr_set_domain_from_zone(FtnAddr* a);
// The own AKA to present to `remote`, or null when none is configured for its zone.
const FtnAddr* addr_find_aka(const FtnAddr& remote);
// addr_find_aka, else the main address.
const FtnAddr* addr_pick_aka(const FtnAddr& remote);
int addr_is_own_aka(const FtnAddr& a);

FtnAddr addr_read_le(const uint8_t* p);
void addr_write_le(uint8_t* p, const FtnAddr& a);
