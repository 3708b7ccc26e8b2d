// The event scheduler and its table of timed events (events.kov).
#pragma once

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
// Seam: the next run of an event at load (catch-up, recalculation). Filled
// by the event scheduler; until then the stored next run is kept.
void evt_calc_next(EventRecord* event);
// Seam: writes the event table back to events.kov. Filled by the event
// scheduler; until then nothing in the table changes, so nothing is written.
void cfg_events_save();
// A daily callback: called at local midnight with its argument when that is
// not null, else with null.
using EvtDailyFn = void (*)(const char* arg);
// Seam: registers a daily callback (one entry per function and argument).
// Filled by the event scheduler; until then nothing runs at midnight.
void evt_daily_add(EvtDailyFn fn, const char* arg);
// Seam: the scheduler thread; its argument is a RunControl block from new,
// which the thread deletes after copying the pointers. Filled by the event
// scheduler; until then it sets g_scheduler_stopped and ends at once,
// without reporting ready: main then stops waiting for it, and a resident
// run waits for a signal.
void* evt_scheduler_thread(void* run_control);
