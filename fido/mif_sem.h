// Co-operation with the FidoNet mailer beside us: its in-session, rescan
// and busy semaphores.
#pragma once
#include <ctime>

// When the outbound was last rescanned because the mailer asked for it.
extern time_t g_last_rescan_time;

// Seam: tells the mailer that we are in a session (its in-session
// semaphore) while a task set runs. Filled by the mailer co-operation.
void mif_session_enter();
// Seam: ends what mif_session_enter began.
void mif_session_leave();
// Seam: asks the mailer to rescan its outbound (we sent files).
void mif_rescan_sem_touch();
// Seam: releases one busy-flag reference of node `node` (its busy flag file
// goes when the last reference does) and lowers NodeRecord.busy_refs.
// Filled by the mailer co-operation; until then no busy flags are taken.
void mif_node_unlock(int node);
