// The gateway's mailing lists.
#pragma once

// Seam: the daily maintenance of the gateway lists (expiry requests, last
// notices, digests). Filled by the gateway mailing lists; until then there
// are no lists.
void gate_lists_periodic();

// Loads gateway.kov into a record of its own and tells whether a
// mailing-list entry has expiry days (the lists' daily maintenance must be
// registered then); the record is freed again.
bool gate_lists_need_daily();
