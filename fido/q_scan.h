// The outbound scan: the co-operating mailer's outbound, its netmail folder
// and the file boxes, scanned into the send queue.
#pragma once
#include <cstdint>

// What the last scan found: 0 nothing new, non-zero when it queued crash
// files; 2 marks a forced crash-only run (set by the scheduler). Written by
// main and the scheduler between cycles only.
extern uint8_t g_new_outbound;

// Seam: scans the outbound into the send queue. Filled by the outbound
// scan; until then nothing is queued.
void q_rescan_outbound();
