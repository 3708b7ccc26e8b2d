// Co-operation with the FidoNet mailer beside us: its scan, renumber,
// rescan and in-session semaphores, and the busy flags that keep both of
// us from serving one node at the same time.
//
// Which files exist and how they are named depends on the mailer type
// (g_cfg.mailer_kind). An empty name means the mailer has no such file;
// an empty mailer_sem_dir means no semaphores and no busy flags at all.
//
// Busy flags are created exclusively (O_CREAT|O_EXCL): a flag that already
// exists belongs to whoever made it, is never taken over and never removed
// by us, unless it is older than MIF_BUSY_STALE_SECS (then it is stale and
// deleted when met), or it carries the stamp of a kovaline that no longer
// runs (core/live_stamp.h: a killed kovaline left it; deleted when met, and
// at start by mif_remove_dead_flags, each with a log line).
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>

#include "core/addr.h"
#include "core/os_thread.h"

struct NodeRecord;

// Every name buffer handed to the functions below holds at least this.
constexpr size_t MIF_NAME_SIZE = 256;
// A busy flag not touched for this long is stale.
constexpr time_t MIF_BUSY_STALE_SECS = 43200;

// Seconds added to the clock the busy-flag age test reads: 0 in normal
// runs; tests move it to age flags without waiting half a day.
extern std::atomic<long> g_mif_clock_skew;

// When the outbound was last rescanned (end of the last scan, or the last
// rescan semaphore touch); 0 at start. Written by main and the scanning
// thread, read by the scheduler thread, hence atomic.
extern std::atomic<time_t> g_last_rescan_time;
// When the last outbound scan began, in nanoseconds of the wall clock the
// file system stamps files with; 0 at start. A change of the rescan
// semaphore dated at or after it may have come too late for that scan, so
// it asks for another: a rescan too many costs a scan, one too few leaves
// mail lying. Set through mif_rescan_scan_begins.
extern std::atomic<int64_t> g_rescan_scan_start_ns;

// Sessions and task sets running now. Changed only under g_session_lock
// (core/sys_state.h), which the outbound scan holds for its whole run; it
// is atomic so that the scan may poll it without the lock.
extern std::atomic<int> g_sessions_active;
// Non-zero while the outbound scan or the queue shutdown waits for the
// running sessions to end: new sessions wait until it is over, so that a
// steady stream of sessions cannot starve the scan.
extern std::atomic<int> g_scan_waiting;

// --- Names (each writes at most MIF_NAME_SIZE bytes to `out`) ---

// Copies `tmpl`, replacing each '#' by `format` ("%i" or "%s") and doubling
// each '%', so that the result is a format with one argument.
void mif_expand_template(const char* tmpl, char* out, const char* format);
// Translates the name in place (cfg_translate_path); a name without '/'
// gets mailer_sem_dir put in front. `name` holds MIF_NAME_SIZE bytes.
void mif_make_path(char* name);
void mif_scan_sem_name(char* out);
void mif_renum_sem_name(char* out);  // may hold wildcards
void mif_rescan_sem_name(char* out);
// Built even when mailer_sem_dir is empty; callers test mailer_sem_dir.
void mif_insession_sem_name(char* out, int task_number);
// The busy-flag name of an address for a task; task -1 gives the wildcard
// form that matches the flags of any task.
void mif_busy_name(char* out, const FtnAddr& addr, int task_number);

// --- Semaphores ---

void mif_scan_sem_create();
void mif_scan_sem_remove();
// 1 when a renumber semaphore (pattern) exists.
int mif_renum_sem_exists();
// 1 when the file exists and its modification or status-change time lies
// strictly between t and now.
int mif_file_changed_since(const char* path, time_t t);
// The co-operating mailer's outbound needs a rescan (interval passed, its
// rescan semaphore changed since the last scan began, its queue files or
// route.kov changed since the last rescan).
bool mif_rescan_needed();
// Called by the outbound scan as it begins (g_rescan_scan_start_ns).
void mif_rescan_scan_begins();
// Tells the mailer to rescan its outbound (we sent files): sets
// g_last_rescan_time to now and touches or creates the rescan semaphore.
// Our own touch is no reason for a rescan of ours; a change of someone
// else's that it covers up still is.
void mif_rescan_sem_touch();

// Bracket every session and task set: counted under g_session_lock; the
// in-session semaphore exists while the count is above 0.
void mif_session_enter();
void mif_session_leave();

// --- Busy flags of single addresses (binkp sessions, one per remote AKA) ---

// Results of mif_busy_create.
constexpr int MIF_BUSY_CREATED = 1;  // our flag: remove it with mif_busy_remove
constexpr int MIF_BUSY_NONE = 0;     // no flags in this set-up; nothing to remove
constexpr int MIF_BUSY_TAKEN = -1;   // the flag exists (someone else's) or cannot be made

// Creates this task's flag for `addr` exclusively. No lock taken.
int mif_busy_create(const FtnAddr& addr);
// Deletes this task's flag for `addr`; only for a flag mif_busy_create
// reported MIF_BUSY_CREATED for. 1 when a file was removed, else 0.
int mif_busy_remove(const FtnAddr& addr);
// 1 when a live flag of any task or program exists for `addr` (stale ones
// met on the way are deleted), else 0.
int mif_busy_check(const FtnAddr& addr);

// --- Node locks (busy flags for all AKAs of a node, counted) ---

// Takes the node's busy flags, or one more reference (NodeRecord.busy_refs)
// when it holds them. Always 1: a live flag of another program does not stop
// the lock, but such a flag is left to its owner and not removed by us.
int mif_node_lock(NodeRecord* node);
// Drops one reference; with the last one the flags this system created are
// deleted and the type's after-session step runs.
void mif_node_unlock(NodeRecord* node);
// The same for node `node` of the node table (g_cfg.nodes); out of range:
// nothing.
int mif_node_lock(int node);
void mif_node_unlock(int node);

// At start: removes the busy flags and the in-session semaphore that a
// killed kovaline left, in the semaphore directory and, for the BSO types,
// in the outbounds of every zone and their point directories. Flags
// without our stamp are left to their owners.
void mif_remove_dead_flags();

// The mailer type's extra steps around one node's traffic.
void mif_lock_extra(NodeRecord* node);
void mif_unlock_extra(NodeRecord* node);
