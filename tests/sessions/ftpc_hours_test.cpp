// The online hours of FTP and binkp links.
#include "sessions/ftpc_hours.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

namespace {

std::time_t local_time(int hour, int minute) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 30;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(FtpcHours, EmptyOrFullMapIsAlwaysOpen) {
  uint8_t clear[HOURS_MAP_SIZE] = {};
  uint8_t full[HOURS_MAP_SIZE];
  std::memset(full, 0xFF, sizeof full);
  for (int h : {0, 7, 13, 23}) {
    EXPECT_EQ(ftpc_hours_open_at(clear, local_time(h, 10)), 1) << h;
    EXPECT_EQ(ftpc_hours_open_at(full, local_time(h, 50)), 1) << h;
  }
}

// Each case opens one quarter hour (byte, bit) and probes a minute inside
// it; the quarter hours on both sides stay closed.
TEST(FtpcHours, QuarterHourBits) {
  struct Case {
    int byte, bit, hour, minute;
  } cases[] = {
      {0, 0, 0, 0},   {0, 0, 0, 14},   {0, 3, 0, 59},   {0, 4, 1, 0},   {0, 7, 1, 45},
      {6, 6, 13, 30}, {11, 7, 23, 45}, {11, 7, 23, 59}, {5, 1, 10, 15},
  };
  for (const Case& c : cases) {
    uint8_t map[HOURS_MAP_SIZE] = {};
    map[c.byte] = uint8_t(1u << c.bit);
    EXPECT_EQ(ftpc_hours_open_at(map, local_time(c.hour, c.minute)), 1) << c.hour << ":" << c.minute;
    int start = c.hour * 60 + c.minute / 15 * 15;
    int before = start - 1, after = start + 15;
    if (before >= 0) {
      EXPECT_EQ(ftpc_hours_open_at(map, local_time(before / 60, before % 60)), 0)
          << c.hour << ":" << c.minute;
    }
    if (after < 24 * 60) {
      EXPECT_EQ(ftpc_hours_open_at(map, local_time(after / 60, after % 60)), 0) << c.hour << ":" << c.minute;
    }
  }
}

}  // namespace
