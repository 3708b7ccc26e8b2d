// The gateway's configuration (gateway.kov): its entries, their mail-account
// masks and the news areas with their temporary nodes. Loaded on first use,
// released once per processing cycle.
#pragma once
#include <cstdint>

// Seam: whether the gateway configuration is loaded right now (g_gate_cfg
// set). Filled by the gateway configuration; until then nothing is ever
// loaded.
bool gate_cfg_is_loaded();
// Seam: the OR of the account masks of every gateway entry. Filled by the
// gateway configuration (it acquires and reads gateway.kov); until then
// there are no gateway entries, so no accounts.
uint32_t gate_cfg_account_masks();
// Seam: frees the loaded gateway configuration so that the next use reads
// gateway.kov again. Filled by the gateway configuration.
void gate_cfg_release();

// Seam: the index of the news server of that name (ignoring case), or -1
// when there is none. Filled by the gateway configuration; until then there
// are no news servers.
int gate_news_find_server(const char* name);
// Seam: for every news area whose newsgroup matches `pattern` (null: every
// area) and, when server >= 0, that belongs to that news server: create the
// area's temporary node when missing and set (set 1) or clear its marks,
// polling with which bit 0 unless the entry is not polled by default, sending
// with which bit 8 unless it is not sent by default. Returns the number of
// areas visited. Filled by the gateway configuration; until then there are
// no news areas.
int gate_news_mark_areas(const char* pattern, int server, unsigned which, int set);
// Seam: GeneralConfig.cycle_flags bits 2-3 as the temporary nodes of the news
// areas ask: 0x08 when one is marked for sending, 0x04 when one is marked
// for polling. Filled by the gateway configuration; until then no area is
// marked.
uint8_t gate_news_run_switches();
