// events.kov as the configuration editor (or a damaged disk) leaves it:
// the input is the file. It loads as whole records (at most 255) and saves
// back byte for byte (a text field up to its end), and every event's next run is computed at load and
// after a start at a few moments of the year (both clock changes of a zone
// with summer time): after a start an event that still runs is due later,
// on a day its masks select.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/cfg_events.h"
#include "core/cfg_general.h"
#include "fuzz/fuzz_scratch.h"
#include "prog/evt.h"

namespace {

void fail(const char* what, int letter, time_t now) {
  std::fprintf(stderr, "fuzz_events_kov: %s (event %d at %lld)\n", what, letter, (long long)now);
  std::abort();
}

const std::string& path() {
  static const std::string p = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    g_cfg_dir = fuzz_scratch_dir("fuzz_events_kov");
    return g_cfg_dir + "/events.kov";
  }();
  return p;
}

bool day_selected(const EventRecord& e, time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  if (e.day_mask & EVT_DAY_BY_MONTH) return (e.month_day_mask >> (tm.tm_mday - 1)) & 1u;
  return (e.day_mask >> tm.tm_wday) & 1u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& file = path();
  if (!fuzz_write_file(file, data, size)) return 0;
  cfg_events_load();
  size_t want = std::min<size_t>(size / EVENT_RECORD_SIZE, EVENT_MAX_COUNT);
  if (g_cfg.event_count != want) fail("a record count other than the file's", -1, 0);
  if (want > 0) {
    if (!cfg_events_save()) fail("the table was not saved", -1, 0);
    const std::string saved = fuzz_read_file(file);
    if (saved.size() != want * EVENT_RECORD_SIZE) fail("the saved file has another length", -1, 0);
    // Every byte comes back but what lies behind the end of a text (its
    // NUL, or the last byte of its field).
    for (size_t r = 0; r < want; ++r) {
      const uint8_t* in = data + r * EVENT_RECORD_SIZE;
      const char* out = saved.data() + r * EVENT_RECORD_SIZE;
      size_t i = 0;
      while (i < EVENT_RECORD_SIZE) {
        size_t text_end = i == 14 ? 94 : i == 94 ? 254 : 0;
        if (text_end) {
          size_t len = strnlen(reinterpret_cast<const char*>(in + i), text_end - i - 1);
          if (std::memcmp(in + i, out + i, len) != 0 || std::memchr(out + i + len, 0, 1) == nullptr)
            fail("a text changed on saving", in[0], 0);
          i = text_end;
          continue;
        }
        if (uint8_t(out[i]) != in[i]) fail("a byte changed on saving", in[0], 0);
        ++i;
      }
    }
    cfg_events_free();
    cfg_events_load();
    if (!cfg_events_save() || fuzz_read_file(file) != saved)
      fail("a saved table does not load and save the same", -1, 0);
  }
  // 14 Nov 2023; 31 Mar 2024 02:30 (summer time begins); 27 Oct 2024
  // 02:30 (it ends); 29 Feb 2028.
  const time_t nows[] = {1700000000, 1711848600, 1729989000, 1835395200};
  for (unsigned i = 0; i < g_cfg.event_count; ++i) {
    for (time_t now : nows) {
      EventRecord e = g_cfg.events[i];
      evt_calc_next_at(&e, now);
      evt_step_next_at(&e, now);
      if (e.flags & EVT_DISABLED) continue;
      if (time_t(e.next_run) <= now) fail("a started event is due again at once", e.letter, now);
      // The last second the field holds stands for "later than it can say".
      if (e.next_run != UINT32_MAX && !day_selected(e, time_t(e.next_run)))
        fail("the next run lies on a day not selected", e.letter, now);
    }
  }
  cfg_events_free();
  return 0;
}
