// Table-driven CRC-32 (reflected polynomial 0xEDB88320). Callers start,
// continue and finish the register themselves: the update does no inversion.
// The table is built once by util_crc32_init before any thread starts; it is
// also built for the standard polynomial before main, and a repeated call
// with the same polynomial changes nothing.
#pragma once
#include <cstddef>
#include <cstdint>

extern const uint32_t* g_crc32_table;

void util_crc32_init(uint32_t polynomial);
uint32_t util_crc32_update(const void* data, size_t len, uint32_t crc);
