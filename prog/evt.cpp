#include "prog/evt.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/cfg_events.h"
#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/lang.h"

namespace {

// Texts of the main table logged here.
constexpr uint32_t kMsgNoDay = 780;          // Event %c selects no day; disabled.
constexpr uint32_t kMsgEventsCut = 781;      // events.kov: only %u of %u events saved.
constexpr uint32_t kMsgStarting = 782;       // Starting event.
constexpr uint32_t kMsgRecalculating = 783;  // Recalculating.
constexpr uint32_t kMsgDone = 784;           // Done.
constexpr uint32_t kMsgEventBanner = 785;    // ----------  %s %c, %s (event label, letter, time)
constexpr uint32_t kMsgForcedBanner = 786;   // ----------  %s (text 544)
constexpr uint32_t kMsgCannotWrite = 767;    // Cannot write %s: %s

}  // namespace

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

// ---- run state and the scheduler thread ----

#include "prog/cli.h"
#include "core/log.h"
#include "prog/main_run.h"
#include "core/sys_state.h"
#include "core/sys_run.h"
#include "core/os_thread.h"
#include "core/con.h"
#include "prog/con_events.h"
#include "prog/con_history.h"
#include "prog/con_hooks.h"
#include "prog/con_mask.h"
#include "prog/con_queue.h"
#include "prog/con_screen.h"
#include "prog/con_servers.h"
#include "core/cfg_nodes.h"
#include "core/os_find.h"
#include "core/os_time.h"
#include "core/task.h"
#include "fido/mif_sem.h"
#include "fido/q_scan.h"
#include "fido/q_store.h"
#include "fido/route.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
  log_msg(LOG_ERROR, kMsgNoDay, e->letter);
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

// The field holds 32 bits: a time beyond them is kept at the last one
// rather than wrapped round into the past, where the event would be due
// at once.
void evt_store(EventRecord* e, time_t t) {
  e->next_run = t <= 0 ? 0 : t >= time_t(UINT32_MAX) ? UINT32_MAX : uint32_t(t);
}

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
    log_msg(LOG_ERROR, kMsgEventsCut, unsigned(EVENT_MAX_COUNT), unsigned(count));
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
    log_msg(LOG_ERROR, kMsgCannotWrite, path.c_str(), std::strerror(errno));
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
    log_msg(LOG_ERROR, kMsgCannotWrite, path.c_str(), std::strerror(err));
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


// ---- the scheduler thread ----

namespace {

constexpr uint32_t kTickMs = 200;

enum SchedEnd { SCHED_GO_ON, SCHED_END };

struct Sched {
  std::atomic<uint32_t>* flags;
  std::atomic<uint8_t>* state;
  uint32_t* poll_accounts;
  std::atomic<const char*>* text;
  EventRecord* chosen = nullptr;
  bool timed = false;
  bool recalc = true;
  bool main_busy = false;
  unsigned tick = 0;
  time_t next_midnight = 0;
  // Tables replaced by a reload: a command text handed to main may still
  // point into one, so they are freed only once main is idle again.
  std::vector<EventRecord*> retired;
  // The forced-run slot when events.kov gave no table.
  EventRecord spare{};
  // The status window (null with the console off).
  TuiWindow* window = nullptr;
};

// A key from the console, 0 when none was waiting.
int sched_read_key(Sched& s) {
  TuiKey k{};
  return con_read_key(s.window, &k, 0) != 0 ? tui_key_value(k) : 0;
}

std::string sched_sem(const char* name) { return std::string(g_cfg.semaphore_dir) + name; }

void sched_show_idle(Sched& s) {
  con_status_window_text(s.window, sys_status_text(93));
  sys_busy_sem_remove();
  s.main_busy = false;
}

void sched_free_retired(Sched& s) {
  for (EventRecord* t : s.retired) std::free(t);
  s.retired.clear();
}

void sched_reload(Sched& s) {
  bool busy = (s.flags->load() & RC_CYCLE) != 0;
  if (!busy) sched_free_retired(s);
  if (g_cfg.events != nullptr) s.retired.push_back(g_cfg.events);
  cfg_events_load();
  s.chosen = nullptr;
  for (unsigned i = 0; i < g_cfg.event_count; ++i) {
    EventRecord* e = &g_cfg.events[i];
    if ((e->flags & EVT_DISABLED) != 0) continue;
    if (s.chosen == nullptr || e->next_run < s.chosen->next_run) s.chosen = e;
  }
  s.timed = true;
  s.recalc = true;
  if (busy) {
    s.main_busy = true;
  } else {
    sched_show_idle(s);
  }
}

bool sched_due(const Sched& s) {
  return s.chosen != nullptr && !s.main_busy && time_t(s.chosen->next_run) <= time(nullptr);
}

std::string sched_time24(time_t t) {
  char buf[32];
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm);
  return buf;
}

int sched_kind(const EventRecord* e) { return (e->flags & EVT_KIND_MASK) >> EVT_KIND_SHIFT; }

// Starts the chosen event; the caller reloads afterwards. False when
// another program took kovbusy.0 since the idle check: it works on the
// outbound now, so nothing starts and a timed event stays due; the next
// idle check waits for that program and restarts, and the restarted
// scheduler starts the event.
bool sched_start(Sched& s) {
  EventRecord* e = s.chosen;
  log_msg(LOG_TRACE, kMsgStarting);
  if (sys_busy_sem_touch() == 0) return false;
  int kind = sched_kind(e);
  bool hand_over = true;
  if (s.recalc) {
    log_msg(LOG_TRACE, kMsgRecalculating);
    evt_reset_run_state();
    *s.poll_accounts = 0;
    std::string label = sys_status_text((kind & 1) != 0 ? 99 : 100);
    log_write_banner(msg(kMsgEventBanner, label.c_str(), e->letter, sched_time24(time(nullptr)).c_str()).c_str());
    log_msg(LOG_SESSION, 101, static_cast<const char*>(e->text));
  }
  // The spare slot carries no options: whoever forced the run has set what
  // it does (the rescan: the outbound pass; the mask prompt: node marks).
  bool spare = e == &s.spare || (g_cfg.events != nullptr && e == &g_cfg.events[g_cfg.event_count]);
  int index = spare ? -1 : int(e - g_cfg.events);
  if (kind == 1) {
    // Runs beside the mailer; nothing is handed to main.
    if (g_console_on.load()) {
      char* copy = strdup(e->text);
      if (copy != nullptr && !os_thread_start(evt_command_thread, 0, copy)) std::free(copy);
    } else {
      std::string copy = e->text;
      sys_run_program(0, copy.c_str());
    }
    hand_over = false;
  } else if (kind == 3) {
    s.text->store(e->text);
  } else {
    std::snprintf(g_cfg.arrival_semaphore, sizeof g_cfg.arrival_semaphore, "%s", e->semaphore);
    cfg_translate_path(g_cfg.arrival_semaphore, sizeof g_cfg.arrival_semaphore);
    g_cfg.run_between = (e->flags & EVT_RUN_BETWEEN) != 0;
    if ((e->flags & EVT_BETWEEN_AFTER_SESSIONS) != 0) {
      g_cfg.session_flags |= 0x40;
    } else {
      g_cfg.session_flags &= uint8_t(~0x40);
    }
    if (!spare && cli_apply_options(0, nullptr, s.poll_accounts, index) == 0) hand_over = false;
  }
  if (hand_over) {
    log_msg(LOG_TRACE, kMsgDone);
    s.flags->fetch_or(RC_CYCLE);
    s.main_busy = true;
    route_set_current_event(char(e->letter));
    // The state is stored last: main acts on it at once.
    s.state->store((kind & 1) != 0 ? RC_COMMAND : RC_RUN);
  }
  if (s.timed) {
    e->last_run = e->next_run;
    evt_step_next(e);
    cfg_events_save();
  }
  return true;
}

// Starts a run that no event asked for, in the spare slot: untimed and
// without recalculation. False as sched_start.
bool sched_start_spare(Sched& s) {
  EventRecord* slot = g_cfg.events != nullptr ? &g_cfg.events[g_cfg.event_count] : &s.spare;
  slot->flags = uint8_t(slot->flags & ~EVT_KIND_MASK);
  slot->letter = 0xFF;
  s.chosen = slot;
  s.timed = false;
  s.recalc = false;
  bool started = sched_start(s);
  sched_reload(s);
  return started;
}

// The forced crash run after a rescan queued crash mail.
void sched_forced_run(Sched& s) {
  g_new_outbound = 2;
  log_write_banner(msg(kMsgForcedBanner, sys_status_text(544)).c_str());
  g_run_flags = 1;
  // Not started: the crash-only mark must not make the next run one.
  if (!sched_start_spare(s)) g_new_outbound = 0;
}

void sched_rescan(Sched& s) {
  q_shutdown_compact();
  q_rescan_outbound();
  log_close();
  if (g_new_outbound != 0 && g_cfg.crash_now) sched_forced_run(s);
}

// Waits while another program holds kovbusy.0, then asks for a restart.
void sched_foreign_busy(Sched& s) {
  if (g_mta_state.load() != SRV_STATE_STOPPED) g_mta_state = SRV_STATE_STOP;
  g_bink_srv_stopped = 1;
  g_suspended = 1;
  cfg_nodes_close();
  for (;;) {
    con_status_window_text(s.window, sys_status_text(94));
    while (sys_busy_sem_foreign() && g_stop_requested.load() == 0) {
      con_status_window_update(s.window, 0, nullptr, 0);
      os_sleep_ms(1000, 0);
    }
    while (g_mta_state.load() != SRV_STATE_STOPPED && g_stop_requested.load() == 0) {
      con_status_window_text(s.window, sys_status_text(95));
      os_sleep_ms(kTickMs, 0);
    }
    os_sleep_ms(1000, 0);
    if (g_stop_requested.load() != 0 || !sys_busy_sem_foreign()) break;
  }
  s.state->store(RC_RESTART);
}

void sched_sleep(Sched& s) {
  std::string sleep_sem = sched_sem("kovsleep.now");
  std::string sleeping = sched_sem("sleeping.kov");
  con_status_window_text(s.window, sys_status_text(588));
  fio_create_empty(sleeping.c_str());
  log_close();
  while (fio_exists_name(sleep_sem.c_str()) && g_exit_requested.load() == 0 && g_stop_requested.load() == 0) {
    sched_read_key(s);
    os_sleep_ms(100, 0);
  }
  fio_delete_name(sleeping.c_str());
  con_status_window_text(s.window, sys_status_text(93));
}

// The event with this letter, disabled or not.
EventRecord* sched_event_by_letter(char letter) {
  for (unsigned i = 0; i < g_cfg.event_count; ++i)
    if (char(g_cfg.events[i].letter) == letter) return &g_cfg.events[i];
  return nullptr;
}

// Deletes every event?.now; the first whose letter names an event starts it.
EventRecord* sched_event_files() {
  std::string pattern = sched_sem("event?.now");
  FindData fd{};
  EventRecord* found = nullptr;
  std::vector<std::string> names;
  for (int r = os_find_first(pattern.c_str(), 0x27, &fd); r == 0; r = os_find_next(&fd)) names.emplace_back(fd.name);
  os_find_close(&fd);
  for (const std::string& name : names) {
    fio_delete_name(sched_sem(name.c_str()).c_str());
    if (found == nullptr && name.size() > 5) found = sched_event_by_letter(name[5]);
  }
  return found;
}

SchedEnd sched_exit(Sched& s, bool file) {
  std::string path = sched_sem("kovexit.now");
  log_msg(LOG_SESSION, 96, sys_status_text(file ? 97 : 98));
  fio_delete_name(path.c_str());
  g_exit_requested = 0;
  s.state->store(RC_EXIT);
  return SCHED_END;
}

bool sched_start_untimed(Sched& s, EventRecord* e) {
  s.chosen = e;
  s.timed = false;
  bool started = sched_start(s);
  sched_reload(s);
  return started;
}

SchedEnd sched_key(Sched& s, int key) {
  bool console = g_console_on.load();
  switch (key) {
    case CON_KEY_ALT_D:
      if (console) con_servers_menu();
      break;
    case CON_KEY_ALT_E:
      if (console) {
        int n = con_event_list();
        if (n > 0 && unsigned(n) <= g_cfg.event_count) sched_start_untimed(s, &g_cfg.events[n - 1]);
      }
      break;
    case CON_KEY_ALT_Q:
      if (!console) return sched_exit(s, false);
      con_queue_view();
      break;
    case CON_KEY_ALT_R:
      sched_rescan(s);
      break;
    case CON_KEY_ALT_S:
    case CON_KEY_ALT_F:
      if (console && con_mask_prompt(key == CON_KEY_ALT_F ? CON_MASK_POLL : CON_MASK_SEND, s.poll_accounts))
        sched_start_spare(s);
      break;
    case CON_KEY_ALT_X:
      return sched_exit(s, false);
    case CON_KEY_F8:
      if (console) con_history_view_run(g_cfg.history_out_file, 0);
      break;
    case CON_KEY_F9:
      if (console) con_history_view_run(g_cfg.history_in_file, 0);
      break;
    default:
      break;
  }
  return SCHED_GO_ON;
}

// One pass of the idle checks; SCHED_END when the thread must end.
SchedEnd sched_idle(Sched& s) {
  if (sys_busy_sem_foreign()) {
    sched_foreign_busy(s);
    return SCHED_END;
  }
  if (fio_exists_name(sched_sem("kovsleep.now").c_str())) sched_sleep(s);
  if (EventRecord* e = sched_event_files()) {
    char letter = char(e->letter);
    // A request that has to wait for another program is put back, so that
    // it is not lost but starts after the restart.
    if (!sched_start_untimed(s, e)) {
      std::string again = std::string("event") + letter + ".now";
      fio_create_empty(sched_sem(again.c_str()).c_str());
    }
    return SCHED_GO_ON;
  }
  bool exit_file = fio_exists_name(sched_sem("kovexit.now").c_str()) != 0;
  if (exit_file || g_exit_requested.load() != 0) return sched_exit(s, exit_file);
  int key = sched_read_key(s);
  if (key != 0) return sched_key(s, key);
  return SCHED_GO_ON;
}

std::mutex g_sched_wake_mutex;
std::condition_variable g_sched_wake;

bool sched_main_ends(const Sched& s) {
  return (s.flags->load() & RC_MAIN_EXITING) != 0 || g_stop_requested.load() != 0;
}

// One tick's sleep, ended early by evt_scheduler_wake: the program waits
// for this thread before it exits, and should not wait most of a tick for
// nothing.
void sched_tick_sleep(const Sched& s) {
  std::unique_lock<std::mutex> lock(g_sched_wake_mutex);
  g_sched_wake.wait_for(lock, std::chrono::milliseconds(kTickMs), [&s] { return sched_main_ends(s); });
}

void sched_non_resident(Sched& s) {
  while (!sched_main_ends(s)) {
    sched_tick_sleep(s);
    con_log_flush();
    const char* t = s.text->exchange(nullptr);
    if (t != nullptr) con_status_window_text(s.window, t);
  }
}

void sched_resident(Sched& s) {
  sched_reload(s);
  if (sched_due(s)) {
    sched_start(s);
    sched_reload(s);
  }
  for (;;) {
    if (g_stop_requested.load() != 0) return;
    os_sleep_ms(kTickMs, 0);
    con_log_flush();
    if (++s.tick % 4 == 0) {
      if (s.chosen != nullptr) {
        long left = long(time_t(s.chosen->next_run) - time(nullptr));
        con_status_window_update(s.window, char(s.chosen->letter), s.chosen->text, left < 0 ? 0 : left);
      } else {
        con_status_window_update(s.window, 0, nullptr, 0);
      }
      if (!s.main_busy && ((s.flags->load() & RC_WATCH_OUTBOUND) != 0 || g_cfg.crash_now) && mif_rescan_needed())
        sched_rescan(s);
    }
    if (s.main_busy) {
      sched_read_key(s);
      const char* t = s.text->exchange(nullptr);
      if (t != nullptr) con_status_window_text(s.window, t);
      if (g_exit_requested.load() != 0) {
        con_box(sys_status_text(491));
        g_exit_requested = 0;
      }
      if ((s.flags->load() & RC_CYCLE) == 0) sched_show_idle(s);
    } else if (sched_idle(s) == SCHED_END) {
      return;
    }
    if (time(nullptr) >= s.next_midnight) {
      evt_daily_run_all();
      s.next_midnight = evt_next_midnight_at(time(nullptr));
    }
    if (sched_due(s)) {
      sched_start(s);
      sched_reload(s);
    }
  }
}

}  // namespace

void evt_scheduler_wake() {
  // Taken, so that the flag set before is seen by a waiter that has just
  // tested it and not yet slept.
  { std::lock_guard<std::mutex> lock(g_sched_wake_mutex); }
  g_sched_wake.notify_all();
}

void* evt_scheduler_thread(void* run_control) {
  auto* rc = static_cast<RunControl*>(run_control);
  Sched s;
  s.flags = rc->flags;
  s.state = rc->state;
  s.poll_accounts = rc->poll_accounts;
  s.text = rc->text;
  // Every instance keeps its semaphore fresh: an old one counts as left
  // behind by a killed instance.
  os_thread_start(sys_instance_keepalive_thread, 0, nullptr);
  if (!task_thread_prologue(TASK_PROLOGUE_RUN_AS)) {
    delete rc;
    g_scheduler_stopped = 1;
    return nullptr;
  }
  s.next_midnight = evt_next_midnight_at(time(nullptr));
  if (g_resident != 0) {
    if (g_cfg.history_in_file[0] != '\0') evt_daily_add(evt_daily_trim_cb, g_cfg.history_in_file);
    if (g_cfg.history_out_file[0] != '\0') evt_daily_add(evt_daily_trim_cb, g_cfg.history_out_file);
  }
  con_status_window_create(&s.window);
  delete rc;
  s.flags->fetch_or(RC_SCHED_READY);
  if (g_resident != 0) {
    sched_resident(s);
  } else {
    sched_non_resident(s);
  }
  // The thread ends only while main is idle (or the program stops), so no
  // command text points into the replaced tables any more.
  sched_free_retired(s);
  con_status_window_close(s.window);
  g_scheduler_stopped = 1;
  return nullptr;
}
