// Clock in hundredths of a second with a wrap-safe deadline test, the
// idle-level sleep, process priority and DOS packed date and time words.
#pragma once
#include <cstdint>
#include <ctime>

// (seconds mod 2^24) * 100 + hundredths + offset.
int32_t os_ticks_now(int32_t offset);
// 1 when the deadline has passed: deadline - now is negative, or so far
// ahead (above 0x32000000) that it can only come from a wrap of the count.
int os_ticks_expired(int32_t deadline);
// The same test against a given tick value.
int os_ticks_expired_at(int32_t deadline, int32_t now);
// Sleeps only when level <= the configured idle level; level 0 always sleeps.
void os_sleep_ms(uint32_t ms, int level);
void os_set_priority();
time_t os_dostime_to_time(uint16_t dos_date, uint16_t dos_time);
// Times before 1980 give 1 January 1980 00:00:00, times after 2107 the last
// representable stamp, so the words never carry a wrapped year.
// The time a DOS stamp made from t stands for (DOS keeps even seconds),
// without the round trip through the local calendar; 0 for times before
// 1980, whose stamps are clamped.
int64_t os_time_dos_rounded(time_t t);
void os_time_to_dostime(time_t t, uint16_t* dos_date, uint16_t* dos_time);
