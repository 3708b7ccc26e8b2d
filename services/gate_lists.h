// The gateway's mailing lists.
#pragma once

// Seam: the daily maintenance of the gateway lists (expiry requests, last
// notices, digests). Filled by the gateway mailing lists; until then there
// are no lists.
void gate_lists_periodic();

// Seam: loads gateway.kov into a record of its own and tells whether a
// mailing-list entry has expiry days (the lists' daily maintenance must be
// registered then); the record is freed again. Filled by the gateway
// configuration; until then there are no lists (false).
bool gate_lists_need_daily();
