/*
 * Measures deadlines in hundredths of a second and converts DOS date and time words to and from
 * local calendar time. A deadline made by os_ticks_now with an offset is later checked by
 * os_ticks_expired against a fresh reading. The sleep and the process priority both follow the
 * idle level in g_cfg.
 */
#include "core/os_time.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <cerrno>

#include "core/cfg_general.h"

int32_t os_ticks_now(int32_t offset) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // The mask keeps the count at or below 1677721599, so it fits a positive int32_t before the
  // offset is added.
  uint32_t secs = static_cast<uint32_t>(tv.tv_sec) & 0xFFFFFFu;
  uint32_t t = secs * 100u + static_cast<uint32_t>(tv.tv_usec) / 10000u;
  // Unsigned so that a large offset wraps instead of overflowing.
  return static_cast<int32_t>(t + static_cast<uint32_t>(offset));
}

int os_ticks_expired_at(int32_t deadline, int32_t now) {
  int32_t d = static_cast<int32_t>(static_cast<uint32_t>(deadline) - static_cast<uint32_t>(now));
  // The limit is half the count's period of 1677721600: deadline 1677721500 seen at 50 gives
  // 1677721450, so it has expired.
  return (d < 0 || d > 0x32000000) ? 1 : 0;
}

int os_ticks_expired(int32_t deadline) { return os_ticks_expired_at(deadline, os_ticks_now(0)); }

void os_sleep_ms(uint32_t ms, int level) {
  if (level > static_cast<int>(g_cfg.idle_level)) return;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000u);
  ts.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
  // On a signal nanosleep stores the time left in ts, so the next round sleeps only the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void os_set_priority() {
  // A failure (no right to raise the priority) leaves the priority as it is.
  (void)setpriority(PRIO_PROCESS, 0, static_cast<int>(g_cfg.idle_level) * 5 - 5);
}

time_t os_dostime_to_time(uint16_t dos_date, uint16_t dos_time) {
  struct tm tm = {};
  tm.tm_mday = dos_date & 0x1F;
  tm.tm_mon = ((dos_date >> 5) & 0x0F) - 1;
  tm.tm_year = (dos_date >> 9) + 80;
  tm.tm_sec = (dos_time & 0x1F) * 2;
  tm.tm_min = (dos_time >> 5) & 0x3F;
  tm.tm_hour = dos_time >> 11;
  // With -1 mktime works out itself whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

int64_t os_time_dos_rounded(time_t t) {
  // 1980-01-02 00:00 UTC: after the first DOS day in every time zone.
  if (t < time_t(315619200)) return 0;
  return int64_t(t) - int64_t(t) % 2;
}

void os_time_to_dostime(time_t t, uint16_t* dos_date, uint16_t* dos_time) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
    *dos_date = (1 << 5) | 1;
    *dos_time = 0;
    return;
  }
  // The year has seven bits, so 127 means 2107; the 29 below stands for 58 seconds.
  if (tm.tm_year > 80 + 127) {
    *dos_date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    *dos_time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  *dos_date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  *dos_time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}
