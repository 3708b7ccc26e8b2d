#include "core/evt.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/cfg_events.h"
#include "core/cfg_general.h"
#include "core/fio.h"

void cfg_events_load() {
  g_cfg.events = nullptr;
  g_cfg.event_count = 0;
  std::string path = g_cfg_dir + "/events.kov";
  FileHandle* f = fio_open(path.c_str(), "rCs");
  if (f == nullptr) return;
  // The count is kept in a byte: a longer file is cut at the limit rather
  // than letting the count wrap.
  auto* table = static_cast<EventRecord*>(std::calloc(EVENT_MAX_COUNT + 1, sizeof(EventRecord)));
  if (table == nullptr) {
    fio_close(f);
    return;
  }
  uint32_t n = 0;
  uint8_t raw[EVENT_RECORD_SIZE];
  while (n < EVENT_MAX_COUNT && fio_read(raw, 1, sizeof raw, f) == sizeof raw) {
    rec_decode(g_event_record_table, raw, &table[n]);
    ++n;
  }
  fio_close(f);
  g_cfg.events = table;
  g_cfg.event_count = static_cast<uint8_t>(n);
}

void cfg_events_free() {
  std::free(g_cfg.events);
  g_cfg.events = nullptr;
  g_cfg.event_count = 0;
}

// ---- run state and scheduler seams (start-up side) ----

#include "core/cli.h"
#include "core/log.h"
#include "core/main_run.h"
#include "core/sys_state.h"
#include "core/sys_run.h"
#include "core/os_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

void evt_reset_run_state() {
  g_trim_log_now = 0;
  g_run_flags = 0;
  g_files_received = 0;
  g_bytes_received = 0;
  g_files_sent = 0;
  g_bytes_sent = 0;
  g_spool_sent_count = 0;
  g_spool_written_count = 0;
  g_mail_arrived = 0;
  g_news_count = 0;
  // A list that no send pass consumed would leak otherwise.
  cli_script_list_free(g_script_list);
  g_script_list = nullptr;
}

// ---- next run ----

namespace {

// Long enough for any weekday and any day 1-31 of a month to come round;
// a mask that still matches nothing selects no day at all.
constexpr int kDaySearchLimit = 400;

bool evt_repeats(const EventRecord* e) { return e->repeat_hours != 0 || e->repeat_minutes != 0; }

time_t evt_interval(const EventRecord* e) {
  return time_t(e->repeat_hours) * 3600 + time_t(e->repeat_minutes) * 60;
}

// Local wall time h:m on the calendar day of t plus `days`; mktime with
// tm_isdst -1 decides the offset, so days across a clock change keep their
// wall time.
time_t evt_local_at(time_t t, int days, int h, int m) {
  struct tm tm;
  localtime_r(&t, &tm);
  tm.tm_mday += days;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

bool evt_day_matches(const EventRecord* e, time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  if (e->day_mask & EVT_DAY_BY_MONTH) return (e->month_day_mask >> (tm.tm_mday - 1)) & 1u;
  return (e->day_mask >> tm.tm_wday) & 1u;
}

bool evt_selects_some_day(const EventRecord* e) {
  if (e->day_mask & EVT_DAY_BY_MONTH) return (e->month_day_mask & 0x7FFFFFFFu) != 0;
  return (e->day_mask & 0x7F) != 0;
}

void evt_never(EventRecord* e) {
  // Kept in the file: an enabled event with next_run 0 would be due at
  // every reload.
  e->next_run = 0;
  e->flags |= EVT_DISABLED;
  log_write(LOG_ERROR, "Event %c selects no day; disabled.", e->letter);
}

// First time from t on (t itself included) that lies on a matching day; the
// steps keep the event's start time. False when no day matches.
bool evt_first_matching_day(const EventRecord* e, time_t* t) {
  for (int i = 0; i <= kDaySearchLimit; ++i) {
    time_t c = i == 0 ? *t : evt_local_at(*t, i, e->start_hour, e->start_minute);
    if (evt_day_matches(e, c)) {
      *t = c;
      return true;
    }
  }
  return false;
}

void evt_store(EventRecord* e, time_t t) { e->next_run = t <= 0 ? 0 : uint32_t(t); }

}  // namespace

time_t evt_next_midnight_at(time_t now) { return evt_local_at(now, 1, 0, 0); }

void evt_step_next_at(EventRecord* e, time_t now) {
  if (!evt_selects_some_day(e)) {
    evt_never(e);
    return;
  }
  if (e->next_run == 0) {
    // Never scheduled: the next regular time, not a grid counted from 1970.
    time_t t = evt_local_at(now, 0, e->start_hour, e->start_minute);
    if (!evt_first_matching_day(e, &t)) {
      evt_never(e);
      return;
    }
    evt_store(e, t);
    if (t >= now) return;
  }
  time_t t = e->next_run;
  if (evt_repeats(e)) {
    time_t iv = evt_interval(e);
    // At least one interval, then up to now in one step.
    time_t k = t < now ? (now - t + iv - 1) / iv : 1;
    if (k < 1) k = 1;
    t += k * iv;
    // The slots of a day that does not match are all skipped: go straight
    // to the first slot of the next day.
    time_t limit = t + time_t(kDaySearchLimit) * 86400;
    while (!evt_day_matches(e, t)) {
      if (t > limit) {
        evt_never(e);
        return;
      }
      time_t midnight = evt_next_midnight_at(t);
      t += ((midnight - t + iv - 1) / iv) * iv;
    }
    evt_store(e, t);
    return;
  }
  // Once a day: the next calendar day at the start time, and never a day
  // that is already over, so that a stale next_run runs once, not once per
  // missed day.
  if (t > now) {
    t = evt_local_at(t, 1, e->start_hour, e->start_minute);
  } else {
    t = evt_local_at(now, 0, e->start_hour, e->start_minute);
    if (t <= now) t = evt_local_at(now, 1, e->start_hour, e->start_minute);
  }
  if (!evt_first_matching_day(e, &t)) {
    evt_never(e);
    return;
  }
  evt_store(e, t);
}

void evt_calc_next_at(EventRecord* e, time_t now) {
  if (e->flags & EVT_DISABLED) return;
  if (!evt_selects_some_day(e)) {
    evt_never(e);
    return;
  }
  time_t today = evt_local_at(now, 0, e->start_hour, e->start_minute);
  if ((e->flags & EVT_CATCH_UP) && e->next_run != 0 && !(e->flags & EVT_RECALCULATE)) {
    if (time_t(e->next_run) > now) return;
    time_t t = today;
    if (t <= now && evt_repeats(e)) {
      // The last slot at or before now: one missed run made up at once.
      time_t iv = evt_interval(e);
      t += ((now - t) / iv) * iv;
    }
    evt_store(e, t);
    return;
  }
  if (time_t(e->next_run) > now && !(e->flags & EVT_RECALCULATE)) return;
  e->flags &= uint8_t(~EVT_RECALCULATE);
  time_t t = today;
  if (!evt_first_matching_day(e, &t)) {
    evt_never(e);
    return;
  }
  evt_store(e, t);
  if (t < now) evt_step_next_at(e, now);
}

void evt_calc_next(EventRecord* event) { evt_calc_next_at(event, time(nullptr)); }
void evt_step_next(EventRecord* event) { evt_step_next_at(event, time(nullptr)); }

// ---- saving events.kov ----

bool cfg_events_save() {
  if (g_cfg.events == nullptr) return false;
  uint32_t count = g_cfg.event_count;
  if (count > EVENT_MAX_COUNT) {
    log_write(LOG_ERROR, "events.kov: only %u of %u events saved.", unsigned(EVENT_MAX_COUNT), unsigned(count));
    count = EVENT_MAX_COUNT;
  }
  std::string dir = g_cfg_dir + "/";
  std::string path = dir + "events.kov";
  std::string tmp(dir.size() + 32, '\0');
  FileHandle* f = nullptr;
  for (int tries = 0; tries < 10 && f == nullptr; ++tries) {
    fio_temp_name(tmp.data(), dir.c_str());
    f = fio_open(tmp.data(), "wnCs");
    if (f == nullptr && errno != EEXIST) break;
  }
  if (f == nullptr) {
    log_write(LOG_ERROR, "Cannot write events.kov: %s", std::strerror(errno));
    return false;
  }
  tmp.resize(std::strlen(tmp.c_str()));
  bool ok = true;
  uint8_t raw[EVENT_RECORD_SIZE];
  for (uint32_t i = 0; i < count && ok; ++i) {
    std::memset(raw, 0, sizeof raw);
    rec_encode(g_event_record_table, &g_cfg.events[i], raw);
    ok = fio_write(raw, 1, sizeof raw, f) == sizeof raw;
  }
  if (ok && fio_sync(f) != 0) ok = false;
  if (fio_close(f) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    int err = errno;
    ::unlink(tmp.c_str());
    log_write(LOG_ERROR, "Cannot write events.kov: %s", std::strerror(err));
    return false;
  }
  // The rename itself must survive a crash too.
  int dfd = ::open(g_cfg_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// ---- daily callbacks ----

namespace {

struct DailyEntry {
  EvtDailyFn fn;
  const char* arg;
};

std::vector<DailyEntry> g_daily_list;

bool daily_same_arg(const char* a, const char* b) {
  if (a == b) return true;
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

}  // namespace

void evt_daily_add(EvtDailyFn fn, const char* arg) {
  if (!g_resident || fn == nullptr) return;
  os_mutex_lock(&g_daily_cb_lock);
  bool found = false;
  for (const DailyEntry& d : g_daily_list)
    if (d.fn == fn && daily_same_arg(d.arg, arg)) found = true;
  if (!found) g_daily_list.push_back({fn, arg});
  os_mutex_unlock(&g_daily_cb_lock);
}

void evt_daily_remove(EvtDailyFn fn) {
  if (!g_resident) return;
  os_mutex_lock(&g_daily_cb_lock);
  for (auto it = g_daily_list.begin(); it != g_daily_list.end(); ++it) {
    if (it->fn == fn) {
      g_daily_list.erase(it);
      break;
    }
  }
  os_mutex_unlock(&g_daily_cb_lock);
}

void evt_daily_run_all() {
  os_mutex_lock(&g_daily_cb_lock);
  for (const DailyEntry& d : g_daily_list) d.fn(d.arg);
  os_mutex_unlock(&g_daily_cb_lock);
}

// ---- commands run without waiting ----

void* evt_command_thread(void* text) {
  char* copy = text != nullptr ? strdup(static_cast<const char*>(text)) : nullptr;
  if (copy != nullptr) {
    sys_run_program(0, copy);
    std::free(copy);
  }
  return nullptr;
}

// Filled by the event scheduler.
void* evt_scheduler_thread(void* run_control) {
  delete static_cast<RunControl*>(run_control);
  g_scheduler_stopped = 1;
  return nullptr;
}
