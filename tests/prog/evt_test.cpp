/*
 * Checks when events fall due, how their table reaches the disk and comes back, how daily
 * callbacks are kept, and that commands started without waiting leave no zombies. The calendar
 * tests pass in the current time and fix the zone to Berlin, so results do not depend on the day
 * or place of the run. The table tests point g_cfg_dir at a scratch directory and go through the
 * global g_cfg. The callback list is global as well, so its fixture empties it before and after
 * each test.
 */
#include "prog/evt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_events.h"
#include "core/cfg_general.h"
#include "core/lang.h"
#include "prog/cli.h"
#include "core/os_thread.h"
#include "tests/support/scratch.h"

namespace {

// Local calendar of Europe/Berlin for the scope's life; the old zone comes
// back at the end. Only this test process is affected.
struct BerlinZone {
  // The C library takes the zone from TZ, and tzset makes it read the variable again. The old
  // value is copied into a string first, because setenv may invalidate the pointer that getenv
  // returned.
  BerlinZone() {
    const char* old = std::getenv("TZ");
    had_tz = old != nullptr;
    if (had_tz) old_tz = old;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  // An unset TZ is restored as unset, not as an empty string, which the C library treats
  // differently.
  ~BerlinZone() {
    if (had_tz)
      setenv("TZ", old_tz.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool had_tz = false;
  std::string old_tz;
};

class BerlinTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the zone file missing, the C library would quietly use UTC, and the daylight-saving
    // cases would fail for no visible reason.
    ASSERT_TRUE(std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) << "tzdata is needed";
  }
  // As a member it is in force before SetUp and the test body run, so local() gives Berlin times
  // everywhere in the test.
  BerlinZone zone_;
};

// Takes the month from 1 and the full year. The result depends on the zone in force at the call.
time_t local(int y, int mo, int d, int h, int mi, int s = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Lets mktime work out whether summer time applies on that date.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Makes failures readable, with the zone name telling winter from summer time. Seconds are left
// out, so two times compared through this are equal when they agree to the minute.
std::string show(time_t t) {
  // Zero stands for no time set, so it is not shown as a date in 1970.
  if (t == 0) return "0";
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %a %H:%M %Z", &tm);
  return buf;
}

// A repeat of 0 hours and 0 minutes means one start a day. Month days are not set here; cases that
// need them fill in month_day_mask afterwards.
EventRecord make_event(int h, int m, int rep_h, int rep_m, uint8_t days, uint8_t flags, time_t next) {
  EventRecord e {};
  e.letter = 'A';
  e.start_hour = uint8_t(h);
  e.start_minute = uint8_t(m);
  e.repeat_hours = uint8_t(rep_h);
  e.repeat_minutes = uint8_t(rep_m);
  e.day_mask = days;
  e.flags = flags;
  e.next_run = uint32_t(next);
  return e;
}

// One bit for each weekday with Sunday in bit 0, so Monday to Friday are bits 1 to 5: 2 + 4 + 8 +
// 16 + 32 = 0x3E.
constexpr uint8_t kAllDays = 0x7F;
constexpr uint8_t kWeekdays = 0x3E;  // Monday..Friday

// CALC stands for working out the next run when the table is loaded, STEP for moving on after a
// run.
enum Op { CALC, STEP };

// The event carries its old next run; want is the one expected once the operation has been done at
// the time in now.
struct NextCase {
  const char* name;
  Op op;
  EventRecord event;
  time_t now;
  time_t want;
};

using EvtNextRun = BerlinTime;

// The table is built inside the test because local() needs the Berlin zone. Slots count from the
// day's start: 08:00 every 2 hours gives 08, 10, 12 and 14, so at 13:30 catch-up picks 12:00,
// already due, and an event without it gets 14:00. A slot on a day that is not selected moves to
// the first slot of the next selected day: Friday 18:00 plus 6 hours is Saturday 00:00, so a
// weekday event goes to Monday 00:00.
TEST_F(EvtNextRun, CalendarTable) {
  // 2026-01-02 is a Friday; 2026-03-29 and 2026-10-25 are the Sundays the
  // clock changes in Berlin.
  const NextCase cases[] = {
      {"every 2 h from 08:00, started 08:05", STEP, make_event(8, 0, 2, 0, kAllDays, 0, local(2026, 1, 2, 8, 0)),
       local(2026, 1, 2, 8, 5), local(2026, 1, 2, 10, 0)},
      {"weekdays only, ran Friday", STEP, make_event(8, 0, 0, 0, kWeekdays, 0, local(2026, 1, 2, 8, 0)),
       local(2026, 1, 2, 8, 1), local(2026, 1, 5, 8, 0)},
      {"catch-up, repeating, two days back: the last slot, due at once", CALC,
       make_event(8, 0, 2, 0, kAllDays, EVT_CATCH_UP, local(2025, 12, 31, 10, 0)), local(2026, 1, 2, 13, 30),
       local(2026, 1, 2, 12, 0)},
      {"catch-up, once a day, two days back: today's start, due at once", CALC,
       make_event(8, 0, 0, 0, kAllDays, EVT_CATCH_UP, local(2025, 12, 31, 8, 0)), local(2026, 1, 2, 9, 0),
       local(2026, 1, 2, 8, 0)},
      {"catch-up, future next run kept", CALC,
       make_event(8, 0, 0, 0, kAllDays, EVT_CATCH_UP, local(2026, 1, 9, 8, 0)), local(2026, 1, 2, 9, 0),
       local(2026, 1, 9, 8, 0)},
      {"catch-up, today's start still to come", CALC,
       make_event(18, 0, 2, 0, kAllDays, EVT_CATCH_UP, local(2025, 12, 31, 8, 0)), local(2026, 1, 2, 9, 0),
       local(2026, 1, 2, 18, 0)},
      {"no catch-up, repeating, two days back: next regular slot", CALC,
       make_event(8, 0, 2, 0, kAllDays, 0, local(2025, 12, 31, 10, 0)), local(2026, 1, 2, 13, 30),
       local(2026, 1, 2, 14, 0)},
      {"no catch-up, once a day, two days back: tomorrow", CALC,
       make_event(8, 0, 0, 0, kAllDays, 0, local(2025, 12, 31, 8, 0)), local(2026, 1, 2, 9, 0),
       local(2026, 1, 3, 8, 0)},
      {"no catch-up, weekdays, loaded on Saturday: Monday", CALC,
       make_event(8, 0, 0, 0, kWeekdays, 0, local(2025, 12, 31, 8, 0)), local(2026, 1, 3, 9, 0),
       local(2026, 1, 5, 8, 0)},
      {"future next run kept without recalculation", CALC, make_event(8, 0, 0, 0, kAllDays, 0, local(2026, 2, 1, 8, 0)),
       local(2026, 1, 2, 9, 0), local(2026, 2, 1, 8, 0)},
      {"recalculation replaces a future next run", CALC,
       make_event(20, 0, 0, 0, kAllDays, EVT_RECALCULATE | EVT_CATCH_UP, local(2026, 2, 1, 8, 0)),
       local(2026, 1, 2, 9, 0), local(2026, 1, 2, 20, 0)},
      {"once a day, stale by years: one step lands after now", STEP,
       make_event(8, 0, 0, 0, kAllDays, 0, local(2020, 6, 1, 8, 0)), local(2026, 1, 2, 9, 0),
       local(2026, 1, 3, 8, 0)},
      {"once a day, stale, today's start to come", STEP, make_event(20, 0, 0, 0, kAllDays, 0, local(2020, 6, 1, 20, 0)),
       local(2026, 1, 2, 9, 0), local(2026, 1, 2, 20, 0)},
      {"repeating, stale by years: the next slot after now", STEP,
       make_event(8, 0, 2, 0, kAllDays, 0, local(2025, 12, 1, 8, 0)), local(2026, 1, 2, 9, 0),
       local(2026, 1, 2, 10, 0)},
      {"next run 0 at load: the next regular time", CALC, make_event(8, 0, 2, 0, kAllDays, 0, 0),
       local(2026, 1, 2, 9, 0), local(2026, 1, 2, 10, 0)},
      {"next run 0 after its run: the next regular time", STEP, make_event(8, 0, 2, 0, kAllDays, 0, 0),
       local(2026, 1, 2, 9, 0), local(2026, 1, 2, 10, 0)},
      {"next run 0 catch-up: regular time, not at once", CALC, make_event(20, 0, 0, 0, kAllDays, EVT_CATCH_UP, 0),
       local(2026, 1, 2, 9, 0), local(2026, 1, 2, 20, 0)},
      {"repeating on weekdays from Friday evening: Monday's first slot", STEP,
       make_event(0, 0, 6, 0, kWeekdays, 0, local(2026, 1, 2, 18, 0)), local(2026, 1, 2, 18, 1),
       local(2026, 1, 5, 0, 0)},
      {"spring forward: once a day keeps 08:00", STEP, make_event(8, 0, 0, 0, kAllDays, 0, local(2026, 3, 28, 8, 0)),
       local(2026, 3, 28, 8, 0, 30), local(2026, 3, 29, 8, 0)},
      {"fall back: once a day keeps 08:00", STEP, make_event(8, 0, 0, 0, kAllDays, 0, local(2026, 10, 24, 8, 0)),
       local(2026, 10, 24, 8, 0, 30), local(2026, 10, 25, 8, 0)},
      {"load on the spring-forward day", CALC, make_event(20, 0, 0, 0, kAllDays, 0, 0), local(2026, 3, 29, 12, 0),
       local(2026, 3, 29, 20, 0)},
      {"load on the fall-back day", CALC, make_event(20, 0, 0, 0, kAllDays, 0, 0), local(2026, 10, 25, 12, 0),
       local(2026, 10, 25, 20, 0)},
      {"day 31 only, from February", STEP,
       [] {
         EventRecord e = make_event(8, 0, 0, 0, EVT_DAY_BY_MONTH, 0, local(2026, 1, 31, 8, 0));
         // Day d of the month is bit d - 1, so bit 30 is the 31st. February has no such day, and
         // the search goes on to 31 March.
         e.month_day_mask = 1u << 30;
         return e;
       }(),
       local(2026, 2, 2, 9, 0), local(2026, 3, 31, 8, 0)},
      {"29 February in a leap year", CALC,
       [] {
         EventRecord e = make_event(8, 0, 0, 0, EVT_DAY_BY_MONTH, 0, 0);
         // Bit 28 is the 29th, which February has in 2028.
         e.month_day_mask = 1u << 28;
         return e;
       }(),
       local(2028, 2, 2, 9, 0), local(2028, 2, 29, 8, 0)},
  };
  for (const NextCase& c : cases) {
    // The functions change the event in place, so each case works on a copy.
    EventRecord e = c.event;
    if (c.op == CALC)
      evt_calc_next_at(&e, c.now);
    else
      evt_step_next_at(&e, c.now);
    EXPECT_EQ(show(time_t(e.next_run)), show(c.want)) << c.name;
    // Holds for every case: the request to recalculate is used up by the first calculation, and
    // none of these masks is empty enough to disable the event.
    EXPECT_EQ(e.flags & EVT_RECALCULATE, 0) << c.name;
    EXPECT_EQ(e.flags & EVT_DISABLED, 0) << c.name;
  }
}

TEST_F(EvtNextRun, DstStepsFollowTheCalendar) {
  EventRecord e = make_event(8, 0, 0, 0, kAllDays, 0, local(2026, 3, 28, 8, 0));
  evt_step_next_at(&e, local(2026, 3, 28, 8, 1));
  // The clock skips an hour in the night to 29 March, so 08:00 to 08:00 takes 23 hours. Adding a
  // fixed 86400 seconds would land on 09:00.
  EXPECT_EQ(time_t(e.next_run) - local(2026, 3, 28, 8, 0), 23 * 3600);
  e.next_run = uint32_t(local(2026, 10, 24, 8, 0));
  evt_step_next_at(&e, local(2026, 10, 24, 8, 1));
  // The night to 25 October has an hour twice, which makes it 25 hours.
  EXPECT_EQ(time_t(e.next_run) - local(2026, 10, 24, 8, 0), 25 * 3600);
  // Intervals stay intervals: 01:00 + 2 h on the spring-forward night is
  // 04:00 local.
  e = make_event(1, 0, 2, 0, kAllDays, 0, local(2026, 3, 29, 1, 0));
  // One hour after 01:00 the clock jumps from 02:00 to 03:00, and the second hour ends at 04:00.
  evt_step_next_at(&e, local(2026, 3, 29, 1, 5));
  EXPECT_EQ(show(time_t(e.next_run)), show(local(2026, 3, 29, 4, 0)));
  // Midnights are local midnights, 23 and 25 hours apart on those days.
  EXPECT_EQ(show(evt_next_midnight_at(local(2026, 3, 28, 12, 0))), show(local(2026, 3, 29, 0, 0)));
  EXPECT_EQ(evt_next_midnight_at(local(2026, 3, 29, 12, 0)) - local(2026, 3, 29, 0, 0), 23 * 3600);
  EXPECT_EQ(evt_next_midnight_at(local(2026, 10, 25, 12, 0)) - local(2026, 10, 25, 0, 0), 25 * 3600);
}

TEST_F(EvtNextRun, MaskSelectingNoDayIsDisabledNotSearchedForEver) {
  // Three ways to select no day: no weekday bit, month days with an empty mask, and only bit 31,
  // which would be a 32nd.
  EventRecord no_week = make_event(8, 0, 0, 0, 0, 0, local(2026, 1, 1, 8, 0));
  EventRecord no_month = make_event(8, 0, 2, 0, EVT_DAY_BY_MONTH, 0, local(2026, 1, 1, 8, 0));
  EventRecord day_32 = make_event(8, 0, 0, 0, EVT_DAY_BY_MONTH, 0, 0);
  day_32.month_day_mask = 1u << 31;
  EventRecord* all[] = {&no_week, &no_month, &day_32};
  auto t0 = std::chrono::steady_clock::now();
  for (EventRecord* e : all) {
    // One copy for each function, so that both meet the event as it was set up.
    EventRecord a = *e, b = *e;
    evt_calc_next_at(&a, local(2026, 1, 2, 9, 0));
    evt_step_next_at(&b, local(2026, 1, 2, 9, 0));
    for (EventRecord* r : {&a, &b}) {
      // Next run 0 together with the disabled flag marks an event that can never fall due.
      EXPECT_EQ(r->next_run, 0u);
      EXPECT_NE(r->flags & EVT_DISABLED, 0);
    }
  }
  // Guards against a search that ends only after walking through a great many days.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// next_run is 32 bits: a step past its last second stays there instead of
// wrapping round to 1970, which would make the event due at once.
TEST_F(EvtNextRun, StepBeyondThe32BitFieldDoesNotWrap) {
  const time_t now = local(2026, 1, 2, 9, 0);
  // The interval is 255 x 3600 + 59 x 60 = 921540 seconds, while only 60 are left before the
  // field's largest value.
  EventRecord repeating = make_event(8, 0, 255, 59, kAllDays, 0, 0);
  repeating.next_run = UINT32_MAX - 60;
  EventRecord daily = make_event(8, 0, 0, 0, kAllDays, 0, 0);
  daily.next_run = UINT32_MAX - 60;
  for (EventRecord* e : {&repeating, &daily}) {
    evt_step_next_at(e, now);
    EXPECT_EQ(e->next_run, UINT32_MAX);
    // An event stuck at the limit is not treated as one without a day; it stays enabled.
    EXPECT_EQ(e->flags & EVT_DISABLED, 0);
  }
}

TEST_F(EvtNextRun, DisabledEventUntouched) {
  // The recalculation request is set as well, to show that the disabled flag wins: neither the old
  // time nor the request is touched.
  EventRecord e = make_event(8, 0, 0, 0, kAllDays, EVT_DISABLED | EVT_RECALCULATE, local(2020, 1, 1, 8, 0));
  evt_calc_next_at(&e, local(2026, 1, 2, 9, 0));
  EXPECT_EQ(time_t(e.next_run), local(2020, 1, 1, 8, 0));
  EXPECT_EQ(e.flags, EVT_DISABLED | EVT_RECALCULATE);
}

TEST_F(EvtNextRun, CatchUpMakesUpOneRunOnly) {
  // Due once at load; after that run the next slot lies ahead.
  time_t now = local(2026, 1, 2, 13, 30);
  EventRecord e = make_event(8, 0, 2, 0, kAllDays, EVT_CATCH_UP, local(2025, 12, 31, 10, 0));
  evt_calc_next_at(&e, now);
  // The slots from 08:00 make this 12:00, the last one before 13:30, so the event is due.
  ASSERT_LE(time_t(e.next_run), now);
  // Does what the scheduler does at a timed start: the due time becomes the last run before the
  // step.
  e.last_run = e.next_run;
  evt_step_next_at(&e, now + 5);
  EXPECT_EQ(show(time_t(e.next_run)), show(local(2026, 1, 2, 14, 0)));
}

// ---- events.kov ----

class EvtSave : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    old_dir_ = g_cfg_dir;
    g_cfg_dir = dir_.path;
  }
  void TearDown() override {
    cfg_events_free();
    g_cfg_dir = old_dir_;
  }
  // Replaces the current table with n zeroed events. Letters start again at A after 26, but each
  // next_run is different, so a record can be recognised after loading.
  void make_table(unsigned n) {
    cfg_events_free();
    // Has room for the largest table and one more, whatever n is, so a test can change the count
    // without a new allocation.
    g_cfg.events = static_cast<EventRecord*>(std::calloc(EVENT_MAX_COUNT + 1, sizeof(EventRecord)));
    g_cfg.event_count = uint8_t(n);
    for (unsigned i = 0; i < n; ++i) {
      g_cfg.events[i].letter = uint8_t('A' + i % 26);
      g_cfg.events[i].next_run = 1000 + i;
    }
  }
  std::string read_all(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // Counts everything in the scratch directory, so a temporary file left behind shows up as a
  // second entry.
  size_t entries() {
    size_t n = 0;
    for (auto& d : std::filesystem::directory_iterator(dir_.path)) {
      (void)d;
      ++n;
    }
    return n;
  }
  ScratchDir dir_{"kovevt"};
  std::string old_dir_;
};

// Fixes the file layout byte by byte, independent of how the compiler lays out the structure. Each
// field gets a value of its own, so a swapped or shifted field is noticed.
TEST_F(EvtSave, PinnedBytesThroughTheTable) {
  make_table(1);
  EventRecord& e = g_cfg.events[0];
  e.letter = 'Q';
  e.start_hour = 8;
  e.start_minute = 30;
  e.repeat_hours = 2;
  e.repeat_minutes = 15;
  e.day_mask = 0x3E;
  e.last_run = 0x11223344;
  e.next_run = 0x55667788;
  std::strcpy(e.semaphore, "/tmp/sem");
  std::strcpy(e.text, "-p 2:999/1");
  e.month_day_mask = 0x80000001u;
  // The first and last of 96 reserved bytes, found at offsets 258 and 258 + 95 = 353. They have to
  // survive a save and a load.
  e.reserved_258[0] = 0xAB;
  e.reserved_258[95] = 0xCD;
  e.flags = 0x29;
  e.reserved_355 = 0x5A;
  ASSERT_TRUE(cfg_events_save());
  std::string b = read_all(dir_.file("events.kov"));
  ASSERT_EQ(b.size(), 356u);
  auto u8 = [&](size_t o) { return uint8_t(b[o]); };
  EXPECT_EQ(u8(0), 'Q');
  EXPECT_EQ(u8(1), 8);
  EXPECT_EQ(u8(2), 30);
  EXPECT_EQ(u8(3), 2);
  EXPECT_EQ(u8(4), 15);
  EXPECT_EQ(u8(5), 0x3E);
  // Numbers are stored with the low byte first, on every machine.
  EXPECT_EQ(b.substr(6, 4), std::string("\x44\x33\x22\x11", 4));
  EXPECT_EQ(b.substr(10, 4), std::string("\x88\x77\x66\x55", 4));
  // The length is given because the string contains its closing zero byte, which is part of the
  // check.
  EXPECT_EQ(b.substr(14, 9), std::string("/tmp/sem\0", 9));
  EXPECT_EQ(b.substr(94, 11), std::string("-p 2:999/1\0", 11));
  EXPECT_EQ(b.substr(254, 4), std::string("\x01\x00\x00\x80", 4));
  EXPECT_EQ(u8(258), 0xAB);
  EXPECT_EQ(u8(353), 0xCD);
  EXPECT_EQ(u8(354), 0x29);
  EXPECT_EQ(u8(355), 0x5A);
  // And back.
  EventRecord saved = e;
  // The reference e points into the table released here, which is why the record was copied first.
  cfg_events_free();
  cfg_events_load();
  ASSERT_EQ(g_cfg.event_count, 1);
  EXPECT_EQ(std::memcmp(&g_cfg.events[0], &saved, sizeof saved), 0);
}

TEST_F(EvtSave, RecalculatedFlagIsSavedCleared) {
  // This fixture does not set a zone, and the times below need one.
  BerlinZone zone;
  make_table(2);
  g_cfg.events[0] = make_event(20, 0, 0, 0, kAllDays, EVT_RECALCULATE, local(2026, 2, 1, 8, 0));
  g_cfg.events[1] = make_event(20, 0, 0, 0, kAllDays, 0, local(2026, 2, 1, 8, 0));
  // The first event is recalculated to 20:00 the same day. The second has a future time and no
  // request, so it keeps it.
  for (unsigned i = 0; i < 2; ++i) evt_calc_next_at(&g_cfg.events[i], local(2026, 1, 2, 9, 0));
  ASSERT_TRUE(cfg_events_save());
  cfg_events_free();
  cfg_events_load();
  ASSERT_EQ(g_cfg.event_count, 2);
  EXPECT_EQ(g_cfg.events[0].flags & EVT_RECALCULATE, 0);
  EXPECT_EQ(show(time_t(g_cfg.events[0].next_run)), show(local(2026, 1, 2, 20, 0)));
  EXPECT_EQ(show(time_t(g_cfg.events[1].next_run)), show(local(2026, 2, 1, 8, 0)));
}

TEST_F(EvtSave, ReplacedByRenameNoTemporaryLeft) {
  make_table(3);
  ASSERT_TRUE(cfg_events_save());
  struct stat a, b;
  ASSERT_EQ(stat(dir_.file("events.kov").c_str(), &a), 0);
  g_cfg.event_count = 2;
  ASSERT_TRUE(cfg_events_save());
  ASSERT_EQ(stat(dir_.file("events.kov").c_str(), &b), 0);
  // A different inode means that a new file took the place of the old one. Writing into the
  // existing file would have kept the number, and a crash half-way could have damaged the table.
  EXPECT_NE(a.st_ino, b.st_ino);
  // Two records, not three: the size follows the current count.
  EXPECT_EQ(b.st_size, 2 * 356);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(EvtSave, FailedWriteLeavesOldFileIntact) {
  make_table(2);
  ASSERT_TRUE(cfg_events_save());
  std::string before = read_all(dir_.file("events.kov"));
  // A file size limit makes the write fail even for root, like a full disk.
  make_table(10);
  // Saved so that it can be put back; the limit applies to the whole test process.
  struct rlimit old_lim;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_lim), 0);
  struct sigaction ign {}, old_act;
  // By default this signal ends the process. When it is ignored, the write returns an error
  // instead, and that is the path under test.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &old_act);
  struct rlimit lim = old_lim;
  // Ten records need 3560 bytes, so the write fails part of the way. Only the soft limit is
  // lowered, which leaves the process free to raise it again.
  lim.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  bool ok = cfg_events_save();
  // The limit and the signal go back before anything is checked, so a failed check cannot leave
  // them in force for later tests.
  setrlimit(RLIMIT_FSIZE, &old_lim);
  sigaction(SIGXFSZ, &old_act, nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(read_all(dir_.file("events.kov")), before);
  // The unfinished new file must be gone too, leaving only the old table.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(EvtSave, NoTableOrNoDirectoryWritesNothing) {
  make_table(1);
  ASSERT_TRUE(cfg_events_save());
  std::string before = read_all(dir_.file("events.kov"));
  cfg_events_free();
  // A table that failed to load must not wipe the file.
  EXPECT_FALSE(cfg_events_save());
  EXPECT_EQ(read_all(dir_.file("events.kov")), before);
  make_table(1);
  // A directory that does not exist: the save has to fail and must not create it.
  g_cfg_dir = dir_.file("missing");
  EXPECT_FALSE(cfg_events_save());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("missing")));
}

TEST_F(EvtSave, FullTableOf255) {
  // The largest count the 8-bit event_count can hold, giving a file of 255 x 356 = 90780 bytes.
  make_table(255);
  ASSERT_TRUE(cfg_events_save());
  EXPECT_EQ(std::filesystem::file_size(dir_.file("events.kov")), 255u * 356u);
  cfg_events_free();
  cfg_events_load();
  ASSERT_EQ(g_cfg.event_count, 255);
  // The last record, index 254, still has its 1000 + 254.
  EXPECT_EQ(g_cfg.events[254].next_run, 1254u);
}

// ---- daily callbacks ----

int g_calls_a = 0;
int g_calls_b = 0;
std::vector<std::string> g_args;
// Notes each argument in call order. Null is written out as a word, because a std::string cannot
// be made from a null pointer.
void daily_a(const char* arg) {
  ++g_calls_a;
  g_args.push_back(arg != nullptr ? arg : "(null)");
}
void daily_b(const char*) { ++g_calls_b; }

class EvtDaily : public ::testing::Test {
 protected:
  void SetUp() override {
    old_resident_ = g_resident;
    // Adding and removing work only in resident mode, so it has to be on before clear() is called.
    g_resident = 1;
    clear();
    g_calls_a = g_calls_b = 0;
    g_args.clear();
  }
  void TearDown() override {
    // Set again because a test may have turned it off, and clear() would then remove nothing.
    g_resident = 1;
    clear();
    g_resident = old_resident_;
  }
  static void clear() {
    // One call removes one entry, so it is repeated more often than any test here adds.
    for (int i = 0; i < 20; ++i) {
      evt_daily_remove(daily_a);
      evt_daily_remove(daily_b);
    }
  }
  uint8_t old_resident_ = 0;
};

TEST_F(EvtDaily, DuplicatesIgnoredEachCalledOnce) {
  char in_file[] = "in.his";
  std::string same_text = "in.his";
  evt_daily_add(daily_a, in_file);
  evt_daily_add(daily_a, in_file);
  // Same text at another address: entries are compared by their text, so this counts as a
  // duplicate.
  evt_daily_add(daily_a, same_text.c_str());
  evt_daily_add(daily_a, "out.his");
  evt_daily_add(daily_a, nullptr);
  evt_daily_add(daily_a, nullptr);
  evt_daily_add(daily_b, nullptr);
  evt_daily_run_all();
  // Seven calls leave four entries. Three are for daily_a, with "in.his", "out.his" and null, and
  // they run in the order they were added.
  EXPECT_EQ(g_calls_a, 3);
  EXPECT_EQ(g_calls_b, 1);
  EXPECT_EQ(g_args, (std::vector<std::string>{"in.his", "out.his", "(null)"}));
}

TEST_F(EvtDaily, RemoveTakesTheFirstWithThatFunction) {
  evt_daily_add(daily_a, "one");
  evt_daily_add(daily_b, nullptr);
  evt_daily_add(daily_a, "two");
  // Only the function is matched, not the argument, so "one" goes as the earlier of the two.
  evt_daily_remove(daily_a);
  evt_daily_run_all();
  EXPECT_EQ(g_args, std::vector<std::string>{"two"});
  EXPECT_EQ(g_calls_b, 1);
}

TEST_F(EvtDaily, NothingOutsideResidentMode) {
  evt_daily_add(daily_a, "kept");
  g_resident = 0;
  evt_daily_add(daily_b, nullptr);
  evt_daily_remove(daily_a);
  // Running the list does not depend on resident mode. The entry added earlier is still called,
  // which also proves that the removal did nothing.
  evt_daily_run_all();
  EXPECT_EQ(g_calls_b, 0);
  EXPECT_EQ(g_calls_a, 1);
}

// ---- commands without waiting ----

int zombie_children() {
  // Counts the ended children of this process that nobody has waited for, by reading the state and
  // parent of every process in /proc.
  int n = 0;
  std::string me = std::to_string(getpid());
  for (auto& d : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(d.path() / "stat");
    std::string line;
    // Skips entries that are not processes, and processes that ended while the directory was being
    // read.
    if (!f || !std::getline(f, line)) continue;
    // The program name stands in brackets and may itself contain spaces or brackets, so the fields
    // are read from after the last closing one.
    size_t p = line.rfind(')');
    if (p == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + p + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' &&
        std::to_string(ppid) == me)
      ++n;
  }
  return n;
}

TEST(EvtCommand, NoWaitRunsAreReaped) {
  ScratchDir dir("kovevtcmd");
  ASSERT_TRUE(dir.ok());
  std::vector<std::string> cmds;
  // The list is complete before the first thread starts. Each thread gets a pointer to a string's
  // characters, and adding more strings later could move them.
  for (int i = 0; i < 20; ++i) cmds.push_back("/usr/bin/touch " + dir.file("f" + std::to_string(i)));
  for (auto& c : cmds) ASSERT_TRUE(os_thread_start(evt_command_thread, 0, c.data()));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto all_there = [&] {
    for (int i = 0; i < 20; ++i)
      if (!std::filesystem::exists(dir.file("f" + std::to_string(i)))) return false;
    return true;
  };
  // The files appearing shows only that the commands did their work, not that their processes have
  // been collected yet.
  while (!all_there() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(all_there());
  // The threads may still be inside sys_run_program for a moment.
  int z = 0;
  // Up to 100 tries 50 ms apart, about five seconds, before a remaining zombie counts as a
  // failure.
  for (int i = 0; i < 100; ++i) {
    z = zombie_children();
    if (z == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(z, 0);
}

}  // namespace

// The scheduler's texts in the built language file take what the
// scheduler passes.
TEST(EvtTexts, TakeWhatTheSchedulerPasses) {
  // Each letter of sig stands for one argument the scheduler passes, in order: s for a string, u
  // for an unsigned number. An empty sig is a text printed without arguments.
  struct Case {
    uint32_t number;
    const char* sig;
  };
  const Case cases[] = {
      {780, "u"},    // an event that selects no day: its letter
      {781, "uu"},   // events.kov cut: the limit, the count
      {782, ""},     {783, ""}, {784, ""},
      {785, "sus"},  // event banner: label (text 99 or 100), letter, time
      {786, "s"},    // forced-run banner: text 544
      {767, "ss"},   // events.kov not written: path, reason
      {99, ""},      {100, ""}, {101, "s"}, {544, ""},
  };
  char* blob = nullptr;
  char** table = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(lang_read_section(KOV_TEST_DAT, LANG_MAIN, &blob, &table, &count), LANG_OK);
  for (const Case& c : cases) {
    const char* t = lang_text(table, count, c.number);
    // Ends the test on a missing text, because the checks below read through the pointer.
    ASSERT_NE(t, nullptr) << c.number;
    EXPECT_NE(t[0], '\0') << c.number;
    // A translation with placeholders that do not fit would make the formatting read wrong
    // arguments, so each one is compared with the list.
    EXPECT_TRUE(lang_format_ok(t, c.sig)) << c.number << " " << t;
  }
  lang_free_section(blob, table);
}
