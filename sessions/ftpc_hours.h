// Online hours of FTP and binkp links: a 12-byte HoursMap of the local day
// in quarter hours. The quarter hour that starts at hour h and minute m is
// bit (h % 2) * 4 + m / 15 of byte h / 2 (bit 0 the least significant); a
// set bit opens the link. Twelve 0x00 or twelve 0xFF bytes are always open.
#pragma once
#include <cstdint>
#include <ctime>

#include "core/cfg_nodes.h"

// Nonzero when the current local quarter hour is open.
int ftpc_hours_open(const uint8_t map[HOURS_MAP_SIZE]);
// The same for the local time t.
int ftpc_hours_open_at(const uint8_t map[HOURS_MAP_SIZE], time_t t);
