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

// Filled by the event scheduler.
void evt_calc_next(EventRecord* event) { (void)event; }

// Filled by the event scheduler.
void cfg_events_save() {}

// Filled by the event scheduler.
void evt_daily_add(EvtDailyFn fn, const char* arg) {
  (void)fn;
  (void)arg;
}

// Filled by the event scheduler.
void* evt_scheduler_thread(void* run_control) {
  delete static_cast<RunControl*>(run_control);
  g_scheduler_stopped = 1;
  return nullptr;
}
