// The event scheduler and its table of timed events (events.kov).
#pragma once
#include <ctime>

// Loads "<config dir>/events.kov" into g_cfg.events / g_cfg.event_count:
// as many whole 356-byte records as the file holds, at most 255, in a table
// with room for one more (the forced-run slot, zeroed). A missing file
// gives count 0 and no table. An earlier table is not freed here: a text
// handed to main may still point into it.
void cfg_events_load();
// Frees the event table and sets the count to 0.
void cfg_events_free();

struct EventRecord;
struct RunControl;

// Resets what one run does and counts: g_trim_log_now, g_run_flags, the run
// totals, the spool and news counters, g_mail_arrived; the script list is
// freed. At every event start with recalculation and by sys_runtime_init.
void evt_reset_run_state();
// The next run of an event at load (catch-up, recalculation): see
// evt_calc_next_at. An event whose days select no day is disabled with
// next_run 0 (it could never run, and an enabled next_run 0 is due at once).
void evt_calc_next(EventRecord* event);
// The next run after a timed start: always after the start, on a matching
// day; an event without a repeat interval moves by local calendar days.
void evt_step_next(EventRecord* event);
// The same with "now" given, so that the calendar rules can be checked.
void evt_calc_next_at(EventRecord* event, time_t now);
void evt_step_next_at(EventRecord* event, time_t now);
// The first local midnight after now (a calendar day, 23 or 25 hours on
// the days the clock changes).
time_t evt_next_midnight_at(time_t now);
// Writes the event table back to events.kov (at most 255 records) through a
// temporary file in the configuration directory, fsync and rename, so that
// a crash leaves either the old or the new table. Nothing is written when
// no table was loaded. True when the file was replaced.
bool cfg_events_save();
// A daily callback: called at local midnight with its argument when that is
// not null, else with null.
using EvtDailyFn = void (*)(const char* arg);
// Daily callbacks, resident mode only (add and remove do nothing otherwise).
// One entry per function and argument (the same pointer or equal text); the
// argument is kept as given and must outlive the entry.
void evt_daily_add(EvtDailyFn fn, const char* arg);
// Takes out the first entry with this function.
void evt_daily_remove(EvtDailyFn fn);
// Calls every entry once, under g_daily_cb_lock: a callback must not add or
// remove callbacks.
void evt_daily_run_all();
// Thread routine: copies the command text (a NUL-terminated string), runs
// it without waiting and ends. The child is reaped by sys_run_program.
void* evt_command_thread(void* text);
// The scheduler thread; its argument is a RunControl block from new,
// which the thread deletes after copying the pointers. Resident: it starts
// the events, watches the semaphore files and keys and runs the daily
// callbacks; otherwise it only shows main's status texts. It sets
// g_scheduler_stopped as it ends.
void* evt_scheduler_thread(void* run_control);
// Cuts the scheduler's tick short, so that an end main has just asked for
// (the end of a one-cycle run, a stop) is seen at once, not a tick later.
void evt_scheduler_wake();
