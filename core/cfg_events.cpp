/*
 * Lays out the stored event record as a table of offsets, widths and kinds, which is the single
 * place that ties the members of EventRecord to their bytes in the file.
 */
#include "core/cfg_events.h"

#include <cstddef>

namespace {

// The rows follow the file, not the struct: last_run starts at byte 6, where a compiler would
// normally pad. Bit rows name parts of a byte that also has a row of its own. With flags 0x62,
// kind (shift 5, width 2) is 3 and run_between is 1.
const RecField kEventFields[] = {
    REC_FIELD(EventRecord, letter, 0, 1, RK_U8),
    REC_FIELD(EventRecord, start_hour, 1, 1, RK_U8),
    REC_FIELD(EventRecord, start_minute, 2, 1, RK_U8),
    REC_FIELD(EventRecord, repeat_hours, 3, 1, RK_U8),
    REC_FIELD(EventRecord, repeat_minutes, 4, 1, RK_U8),
    REC_FIELD(EventRecord, day_mask, 5, 1, RK_U8),
    REC_BITS("sunday", 5, 1, 0, 1),
    REC_BITS("monday", 5, 1, 1, 1),
    REC_BITS("tuesday", 5, 1, 2, 1),
    REC_BITS("wednesday", 5, 1, 3, 1),
    REC_BITS("thursday", 5, 1, 4, 1),
    REC_BITS("friday", 5, 1, 5, 1),
    REC_BITS("saturday", 5, 1, 6, 1),
    REC_BITS("by_month_day", 5, 1, 7, 1),
    REC_FIELD(EventRecord, last_run, 6, 4, RK_U32),
    REC_FIELD(EventRecord, next_run, 10, 4, RK_U32),
    REC_FIELD(EventRecord, semaphore, 14, 80, RK_TEXT),
    REC_FIELD(EventRecord, text, 94, 160, RK_TEXT),
    REC_FIELD(EventRecord, month_day_mask, 254, 4, RK_U32),
    REC_FIELD(EventRecord, reserved_258, 258, 96, RK_BYTES),
    REC_FIELD(EventRecord, flags, 354, 1, RK_U8),
    REC_BITS("disabled", 354, 1, 0, 1),
    REC_BITS("run_between", 354, 1, 1, 1),
    REC_BITS("between_after_sessions", 354, 1, 2, 1),
    REC_BITS("catch_up", 354, 1, 3, 1),
    REC_BITS("recalculate", 354, 1, 4, 1),
    REC_BITS("kind", 354, 1, 5, 2),
    REC_FIELD(EventRecord, reserved_355, 355, 1, RK_BYTES),
};

}  // namespace

// The row count comes from the array, so a new row needs no change here.
const RecTable g_event_record_table = {"EventRecord", EVENT_RECORD_SIZE, kEventFields,
                                       sizeof kEventFields / sizeof kEventFields[0]};
