// Receipts for files sent and received.
#pragma once

// Seam: sends the receipts that are still pending. Filled by receipts;
// until then none are pending.
void rcpt_flush_pending();
