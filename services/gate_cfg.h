// The gateway's configuration (gateway.kov, records in core/cfg_gateway.h):
// loaded on first use, released once per processing cycle, and the small
// functions every part of the gateway shares.
//
// g_gate_cfg_lock (core/sys_state.h) guards only loading and freeing;
// readers take no lock. The release must not run while a task of the cycle
// still reads the configuration: the cycle releases it between cycles. A
// missing or unreadable file gives an empty configuration (no AKAs, no
// entries), which stays loaded until the next release.
//
// The only thing written back is the article mark of a news area whose
// mark changed, in place at the 7 bytes it was read from; with no changed
// area the file is never opened for writing.
#pragma once
#include <cstdint>
#include <string>

#include "core/cfg_gateway.h"

struct MailAccount;

extern GateConfig* g_gate_cfg;

// The loaded configuration, loading it when none is: never null (an empty
// record when the file is missing or unreadable, or memory ran out loading
// it).
GateConfig* gate_cfg_acquire();
// Frees the loaded configuration, writing back the changed news marks, so
// that the next use reads gateway.kov again.
void gate_cfg_release();
// Whether the gateway configuration is loaded right now (g_gate_cfg set).
bool gate_cfg_is_loaded();
// The OR of the account masks of every gateway entry (loads the
// configuration).
uint32_t gate_cfg_account_masks();

// Reads cfg_dir's gateway.kov into *cfg (zeroed first). False when the file
// cannot be opened (*cfg stays all zero). A file that ends early or holds
// an entry chain that loops keeps what was read whole before that point.
bool cfg_gateway_load(GateConfig* cfg);
bool cfg_gateway_load_from(const char* path, GateConfig* cfg);
// Frees everything the record holds (not the record) and zeroes it. The
// changed news marks are written back first, in place, to the file they
// were read from, unless that file has been replaced or changed since.
void cfg_gateway_free(GateConfig* cfg);
// Frees one entry's strings, overrides, list and news area (not the
// entry). `write` is the write-back handle shared by the entries of one
// release: opened on the first changed mark (when *write is null and a
// path is given; a null path writes nothing), closed by the caller.
struct FileHandle;
void cfg_gateway_entry_free(GateEntry* entry, FileHandle** write, const char* path);
// Frees an entry's overrides (not the record itself).
void cfg_gateway_area_free(GateOverrides* overrides);

// 1 when the address is one of the gateway AKAs (g_addr_cmp), else 0.
int gate_is_own_aka(const FtnAddr& a);
// 1 when netmail gatewaying is on and, when it is limited to own AKAs, the
// address is one of the system's own AKAs.
int gate_netmail_enabled(const FtnAddr& a);
// The index of the highest set bit (0 for 0 and 1).
unsigned gate_mask_to_index(uint32_t mask);
// Reads the labels "p<n>." "f<n>." "n<n>." "z<n>" (followed by "." or "@")
// at the start of the text, each optional, in that order; a label counts
// only with a non-zero number and its closing character, and the first one
// that does not count ends the scan. The rest of the text (up to a '>')
// is looked up as a domain name with the zone. Fields not found keep their
// values.
void gate_parse_pfnz(const char* text, FtnAddr* a);

// The settings as one conversion sees them: the global ones, with an
// entry's overrides applied over them. Points into the configuration; it
// owns nothing.
struct GateWork {
  GateSettings settings;
  const char* news_sender;
  const GateHeaderItem* headers_a;  // settings.inbound_header_count items
  const GateHeaderItem* headers_b;  // settings.outbound_header_count items
  uint8_t inbound_rule_count;
  uint8_t outbound_rule_count;
  const HdrRuleSet* inbound_rules;
  const HdrRuleSet* outbound_rules;
};
// The global settings of the loaded configuration.
void gate_work_init(GateWork* w, const GateConfig& cfg);
// The overrides over the working copy: the 56 settings, the news sender and
// both header lists; the rule lists only as the override flags say.
void gate_apply_overrides(GateWork* w, const GateOverrides& o);

// Undoes the percent (style 2) or bang (style 3) form of an address by the
// account's address style, in place: user%host@gateway becomes
// user@host.gateway. Styles 0 and 1 change nothing.
void gate_unhack_address(char* address, const MailAccount& account);
// The account's address style: bits 1-2 of MailAccount.flags2.
unsigned gate_addr_style(const MailAccount& account);
// Intake mode (flags2 bits 1-2) of entry number n (1-based); 0 for a
// number that names no entry.
int gate_entry_intake_mode(unsigned n);
// The entry's mail account (highest set bit of its mask), or null when the
// index is past the configured accounts.
MailAccount* gate_entry_account(const GateEntry& e);
// The entry's Internet domain: subdomain "." account domain, or the
// account domain alone when the subdomain is empty ("" without account).
std::string gate_entry_domain(const GateEntry& e);

// The index of the news server of that name (ignoring case), or -1.
int gate_news_find_server(const char* name);
// For every news area whose newsgroup matches `pattern` (null: every area)
// and, when server >= 0, that belongs to that server: makes the area's
// temporary node when missing and sets (set 1) or clears its marks,
// polling with which bit 0 unless the entry is not polled by default,
// sending with which bit 8 unless it is not sent by default. Returns the
// number of areas visited.
int gate_news_mark_areas(const char* pattern, int server, unsigned which, int set);
// GeneralConfig.cycle_flags bits 2-3 as the news areas' temporary nodes ask:
// 0x08 when one is marked for sending, 0x04 when one is marked for polling.
uint8_t gate_news_run_switches();

// Installs the gateway's hooks into the layers below (the route's own-AKA
// test). Called once at start-up.
void gate_cfg_install();
