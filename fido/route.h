// The route file (route.kov in the configuration directory): where traffic
// for nodes without a direct link goes, which destinations are held, and
// the global mail and file holds. Read at the start of each outbound scan,
// released at its end; sections of the file can apply only while a given
// event runs.
//
// File: text, one rule per line (lines up to ROUTE_LINE_MAX characters,
// longer ones are cut there), leading blanks ignored, keywords matched
// case-insensitively at the start of the line:
//   route-to TARGET MASKS...   except MASKS...   hold MASKS...
//   unhold MASKS...   hold-mail   hold-files   unhold-mail   unhold-files
//   event LETTER
// Anything else is a comment.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/addr.h"

struct NodeRecord;

constexpr size_t ROUTE_LINE_MAX = 511;  // characters of a line that count
constexpr size_t ROUTE_MASK_MAX = 49;   // characters of one mask word; longer ones are refused
constexpr size_t ROUTE_MASKS_MAX = 512; // masks of one list

// RouteEntry.type
constexpr uint8_t ROUTE_TO = 0;
constexpr uint8_t ROUTE_HOLD = 1;
constexpr uint8_t ROUTE_UNHOLD = 2;

// The current event letter: none, or the forced send run.
constexpr uint8_t ROUTE_EVENT_NONE = 0;
constexpr uint8_t ROUTE_EVENT_FORCED = 0xFF;

using RouteMaskList = std::vector<std::string>;

// One rule, in file order.
struct RouteEntry {
  uint8_t type;
  FtnAddr target;                // ROUTE_TO only
  RouteMaskList masks;           // never empty in a loaded table
  RouteMaskList exceptions;      // may be empty
};

// The route table (guarded by g_route_lock, core/sys_state.h).
extern std::vector<RouteEntry> g_route_table;
// Global holds, cleared at each load and kept until the next one.
extern uint8_t g_route_hold_mail;
extern uint8_t g_route_hold_files;
// The running event's letter (ROUTE_EVENT_NONE, ROUTE_EVENT_FORCED or the
// letter), read by the next load and by route_is_held. Set by main, the
// control options and the scheduler thread.
extern std::atomic<uint8_t> g_route_event;
// The gateway lives above this library: its configuration sets this at
// start-up to its own-AKA test (1 when the address is one of the gateway's
// AKAs). Routing leaves mail to such an address alone. Null: no gateway.
extern int (*g_route_gate_own_aka)(const FtnAddr& a);

// Reads "<g_cfg_dir>/route.kov" into the table (a missing file leaves it
// empty). Returns 1.
int route_load();
// The same from a given file (route_load's work; also for tests).
int route_load_file(const char* path);
// Empties the table.
void route_free();
void route_entry_free(RouteEntry* e);

// Parses the blank-separated mask words of `text`, completes them and
// appends them to `list` (at most ROUTE_MASKS_MAX in all; more are dropped
// with message 484). A word longer than ROUTE_MASK_MAX is refused with
// message 485 and does not count. `context`: the address text that incomplete addresses
// are completed from (the route-to target), or null. Returns the number of
// masks added.
size_t route_parse_masks(const char* text, RouteMaskList* list, const char* context);

// Called when an event starts (its letter), for the forced send run
// (ROUTE_EVENT_FORCED) and when events end (0).
void route_set_current_event(char letter);

// 1 when mail for the address is held.
int route_is_held(const FtnAddr& addr);
// The target of the best route-to entry for `addr`, copied to *target:
// 1 when routed, 0 when not (target untouched). A copy rather than a
// pointer into the table, because the table goes away at the end of the
// scan while a caller may still hold the result.
int route_lookup(const FtnAddr& addr, FtnAddr* target);
// The address text the route masks are matched against: "%u:%u/%u.%u",
// then "@domain" when the address has a domain, or a bare "@" when domains
// are configured and it has none.
std::string route_addr_text(const FtnAddr& addr);

// The first configured node with an AKA equal to `addr` (g_addr_cmp), or
// null. Reads the node table without a lock.
NodeRecord* route_node_by_addr(const FtnAddr& addr);
// Its index in g_cfg.nodes, or -1.
int route_node_index_by_addr(const FtnAddr& addr);
