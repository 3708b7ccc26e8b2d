// events.kov: the scheduler's timed events, 356-byte records one after the
// other with no header. The record count is kept in a byte, so a file holds
// at most 255 of them. Records are read and written through the field table.
#pragma once
#include <cstdint>

#include "core/rec.h"

constexpr uint32_t EVENT_RECORD_SIZE = 356;
constexpr uint32_t EVENT_MAX_COUNT = 255;

// EventRecord.day_mask
constexpr uint8_t EVT_DAY_BY_MONTH = 0x80;  // use month_day_mask instead of bits 0-6

// EventRecord.flags
constexpr uint8_t EVT_DISABLED = 0x01;
constexpr uint8_t EVT_RUN_BETWEEN = 0x02;
constexpr uint8_t EVT_BETWEEN_AFTER_SESSIONS = 0x04;
constexpr uint8_t EVT_CATCH_UP = 0x08;
constexpr uint8_t EVT_RECALCULATE = 0x10;
constexpr uint8_t EVT_KIND_SHIFT = 5;  // bits 5-6: 0 or 2 mailer run, 1 command, 3 command while the mailer waits
constexpr uint8_t EVT_KIND_MASK = 0x60;

struct EventRecord {
  uint8_t letter;  // 0xFF in the forced-run slot
  uint8_t start_hour;
  uint8_t start_minute;
  uint8_t repeat_hours;
  uint8_t repeat_minutes;  // both repeat fields 0: once a day
  uint8_t day_mask;        // bits 0-6 Sunday..Saturday
  uint32_t last_run;
  uint32_t next_run;
  char semaphore[80];
  char text[160];
  uint32_t month_day_mask;  // bit d - 1 for day d
  uint8_t reserved_258[96];  // kept so that saving the table writes them back
  uint8_t flags;
  uint8_t reserved_355;
};

extern const RecTable g_event_record_table;
