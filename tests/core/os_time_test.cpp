/*
 * Tests the tick clock, the sleep call and the conversion to and from DOS dates. Ticks are
 * hundredths of a second that start again at 0x64000000, so differences may need one full cycle
 * added. The sleep tests change the idle level in the global configuration through a guard that
 * puts it back. Upper time bounds leave room for a loaded machine.
 */
#include "core/os_time.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>

#include "core/cfg_general.h"

namespace {

// The tick count wraps after 2^24 seconds.
constexpr int32_t kWrap = 0x64000000;

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Sets the level for one scope. The destructor restores the old value on every way out, so later
// tests see the configuration they expect.
class IdleLevel {
 public:
  explicit IdleLevel(uint8_t level) : saved_(g_cfg.idle_level) { g_cfg.idle_level = level; }
  ~IdleLevel() { g_cfg.idle_level = saved_; }

 private:
  uint8_t saved_;
};

}  // namespace

TEST(OsTicksExpired, WrapAndDistanceCases) {
  // Half the wrap, 0x32000000, is the farthest a deadline may lie ahead. Deadlines are not reduced
  // at the wrap: kWrap + 50 seen from 10 is kWrap + 40 away, beyond the half, so it counts as
  // expired. In the last case the sum turns negative, yet modulo 2^32 it lies 50 ticks ahead.
  struct Case {
    int32_t deadline;
    int32_t now;
    int expired;
    const char* what;
  } cases[] = {
      {100, 50, 0, "ahead"},
      {100, 100, 0, "due now"},
      {100, 101, 1, "one tick late"},
      {50, 100, 1, "behind"},
      {0x32000000 + 10, 10, 0, "exactly the largest distance"},
      {0x32000000 + 11, 10, 1, "farther ahead than any real deadline"},
      // Made 1 s ahead just before the wrap: fine before, expired after it.
      {kWrap - 50 + 100, kWrap - 50, 0, "before the wrap"},
      {kWrap - 50 + 100, 10, 1, "just after the wrap"},
      // An old deadline from before the wrap stays expired after it.
      {kWrap - 1000, 500, 1, "stale across the wrap"},
      // A deadline whose sum passed the int32 range still counts as ahead.
      {static_cast<int32_t>(static_cast<uint32_t>(INT32_MAX) + 40u), INT32_MAX - 10, 0, "sum past int32"},
  };
  for (const Case& c : cases) EXPECT_EQ(os_ticks_expired_at(c.deadline, c.now), c.expired) << c.what;
}

TEST(OsTicksNow, HundredthsOfTheSecondsModulo2To24) {
  struct timeval tv;
  // Read before the ticks, so apart from the wrap the difference cannot be negative.
  gettimeofday(&tv, nullptr);
  int32_t t = os_ticks_now(0);
  // 2^24 seconds of 100 ticks make 0x64000000. Within a second, 370000 microseconds give 37 ticks.
  int64_t want = (static_cast<int64_t>(tv.tv_sec) % (1 << 24)) * 100 + tv.tv_usec / 10000;
  int64_t diff = t - want;
  if (diff < -kWrap / 2) diff += kWrap;  // the rare wrap between the two reads
  EXPECT_GE(diff, 0);
  EXPECT_LE(diff, 200);
  EXPECT_GE(t, 0);
  EXPECT_LT(t, kWrap);
}

TEST(OsTicksNow, OffsetMakesDeadlines) {
  int32_t a = os_ticks_now(0);
  int32_t d = os_ticks_now(500);
  EXPECT_GE(d - a, 500);
  EXPECT_LE(d - a, 700);
  EXPECT_EQ(os_ticks_expired(d), 0);
  EXPECT_EQ(os_ticks_expired(os_ticks_now(-100)), 1);
}

TEST(OsTicksNow, GrowsWithTime) {
  int32_t a = os_ticks_now(0);
  struct timespec ts = {0, 250 * 1000000L};
  nanosleep(&ts, nullptr);
  int32_t b = os_ticks_now(0);
  int32_t diff = b - a;
  if (diff < 0) diff += kWrap;
  // 250 ms are 25 ticks; one tick of slack is allowed.
  EXPECT_GE(diff, 24);
  EXPECT_LE(diff, 2000);  // generous: a loaded machine may stall us
}

TEST(OsSleep, IdleLevelZeroSpinsPollingLoops) {
  IdleLevel lvl(0);
  auto t0 = std::chrono::steady_clock::now();
  // If these calls slept they would take 1 s together. Less than 50 ms in total shows that not one
  // of them did.
  for (int i = 0; i < 20; ++i) os_sleep_ms(50, 1);
  EXPECT_LT(elapsed_ms(t0), 50) << "level 1 must not sleep at idle level 0";
  t0 = std::chrono::steady_clock::now();
  os_sleep_ms(10, 0);
  EXPECT_GE(elapsed_ms(t0), 10);
}

TEST(OsSleep, IdleLevelThreeSleepsAtEveryLevel) {
  IdleLevel lvl(3);
  for (int level = 0; level <= 3; ++level) {
    auto t0 = std::chrono::steady_clock::now();
    os_sleep_ms(10, level);
    EXPECT_GE(elapsed_ms(t0), 10) << "level " << level;
  }
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) os_sleep_ms(50, 4);
  EXPECT_LT(elapsed_ms(t0), 50) << "levels above the idle level never sleep";
}

TEST(OsDostime, January15th2003) {
  // The date 0x2E2F holds year 23 after 1980, month 1 and day 15; the time 0x6C00 holds hour 13,
  // minute 32 and second 0. In struct tm the year counts from 1900 and the month from 0.
  time_t t = os_dostime_to_time(0x2E2F, 0x6C00);
  struct tm want = {};
  want.tm_year = 103;
  want.tm_mon = 0;
  want.tm_mday = 15;
  want.tm_hour = 13;
  want.tm_min = 32;
  want.tm_sec = 0;
  // Leaves it to mktime to find out whether summer time applies in the local zone.
  want.tm_isdst = -1;
  EXPECT_EQ(t, mktime(&want));
  struct tm got;
  ASSERT_NE(localtime_r(&t, &got), nullptr);
  EXPECT_EQ(got.tm_year, 103);
  EXPECT_EQ(got.tm_mon, 0);
  EXPECT_EQ(got.tm_mday, 15);
  EXPECT_EQ(got.tm_hour, 13);
  EXPECT_EQ(got.tm_min, 32);
  EXPECT_EQ(got.tm_sec, 0);
  uint16_t d = 0, w = 0;
  os_time_to_dostime(t, &d, &w);
  EXPECT_EQ(d, 0x2E2F);
  EXPECT_EQ(w, 0x6C00);
}

TEST(OsDostime, RoundTripsAndHalvedSeconds) {
  struct Case {
    uint16_t date, time;
  } cases[] = {
      {0x0021, 0x0000},  // 1 January 1980 00:00:00
      {0x5B9F, 0xBF7D},  // 31 December 2025 23:59:58
      {0x2E2F, 0x6C00},
      {0x3A6C, 0x7B6F},  // 12 March 2009 15:27:30
  };
  for (const Case& c : cases) {
    uint16_t d = 0, w = 0;
    os_time_to_dostime(os_dostime_to_time(c.date, c.time), &d, &w);
    EXPECT_EQ(d, c.date) << std::hex << c.date;
    EXPECT_EQ(w, c.time) << std::hex << c.time;
  }
  // An odd second is rounded down to the even one below.
  uint16_t d = 0, w = 0;
  // Seconds are stored in units of two: 59 / 2 gives 29 in the low five bits, and the minute stays
  // 32.
  os_time_to_dostime(os_dostime_to_time(0x2E2F, 0x6C00) + 59, &d, &w);
  EXPECT_EQ(d, 0x2E2F);
  EXPECT_EQ(w, 0x6C00 | 29);
}

TEST(OsDostime, OutOfRangeYearsAreClamped) {
  uint16_t d = 1, w = 1;
  os_time_to_dostime(0, &d, &w);  // 1970 in every zone
  // The earliest date the format can hold: year field 0 for 1980, month 1, day 1. Both outputs
  // start at 1, so an untouched one would fail.
  EXPECT_EQ(d, 0x0021);
  EXPECT_EQ(w, 0);
}
