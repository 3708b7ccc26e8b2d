/*
 * Tests a quarter-hour map against local time; a uniform map or a failed time conversion counts as
 * open.
 */
#include "sessions/ftpc_hours.h"

int ftpc_hours_open_at(const uint8_t map[HOURS_MAP_SIZE], time_t t) {
  bool all_clear = true, all_set = true;
  for (uint32_t i = 0; i < HOURS_MAP_SIZE; ++i) {
    if (map[i] != 0x00) all_clear = false;
    if (map[i] != 0xFF) all_set = false;
  }
  if (all_clear || all_set) return 1;
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 1;
  int h = tm.tm_hour, m = tm.tm_min;
  if (h < 0 || h > 23 || m < 0 || m > 59) return 1;
  // 13:20 reads byte 6, bit 1 * 4 + 1 = 5.
  return (map[h / 2] >> ((h % 2) * 4 + m / 15)) & 1;
}

int ftpc_hours_open(const uint8_t map[HOURS_MAP_SIZE]) {
  return ftpc_hours_open_at(map, time(nullptr));
}
