// The outbound scan: the co-operating mailer's outbound, its netmail folder
// and the file boxes, scanned into the send queue; and the mailer types
// that decide which of the other mailer's files are read and written.
//
// The send queue a scan builds lives for one run: the previous run's queue
// is dropped before every scan, and sources are marked (flow lines, list
// records) only by post-send actions, so an item that was never sent stays
// waiting in the other mailer's outbound.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/addr.h"

struct NodeRecord;

// What the last scan found: 0 nothing new, non-zero when it queued crash
// files; 2 marks a forced crash-only run (set by the scheduler). Written by
// main and the scheduler between cycles only.
extern uint8_t g_new_outbound;

// The kind of the co-operating mailer (GeneralConfig.mailer_kind, that is
// mailer_type >> 1). Values above MAILER_LAST select nothing anywhere and
// behave like MAILER_NONE.
enum MailerType : uint8_t {
  MAILER_ADDR_CRC = 0,       // semaphores and address-CRC busy flags only
  MAILER_BSO = 1,            // BSO outbound with zone and domain outbounds
  MAILER_QFILE = 2,          // "?-*.*" queue files
  MAILER_X_CRC = 3,          // semaphores only
  MAILER_TASK_CRC = 4,       // semaphores only
  MAILER_FILEBOX = 5,        // address-named file boxes, then a BSO outbound
  MAILER_DOTTED = 6,         // dotted-name files
  MAILER_NONE = 7,           // nothing
  MAILER_BSY_CRC = 8,        // rescan semaphore and busy flags only
  MAILER_BSO_NODOMAIN = 9,   // BSO outbound with zone outbounds only
  MAILER_ZONEDIR = 10,       // "zone*" directories
  MAILER_FIDOQUE = 11,       // fidoque.dat
  MAILER_PKT = 12,           // packets left in mailer_dir
  MAILER_PX = 13,            // packets, then the px queue files
  MAILER_FDQUEUE = 14,       // filqueue.fd
  MAILER_QQUEUE = 15,        // qqueue.dat
  MAILER_BSO_OPTIONAL = 16,  // BSO outbound, only when mailer_dir is set
  MAILER_APX = 17,           // *.qqq packets and filqueue.apx in the netmail folder
  MAILER_LAST = 17,
};

// The configured type, values above MAILER_LAST mapped to MAILER_NONE.
MailerType q_mailer_type();

// What a mailer type selects. A null member: the type has no such step.
struct MailerTypeOps {
  // The outbound scanner, run after the netmail folder and the file boxes.
  void (*scan)();
  // Asks the other mailer to send `path` to `dest` and delete it after.
  void (*attach)(const char* path, const FtnAddr& dest);
  // Frees what the scanner hung on NodeRecord.outbound_items, without
  // touching files (queue drop).
  void (*release)(NodeRecord* node);
  // Whether the netmail folder is scanned (every type but MAILER_APX).
  bool scan_netmail;
  // Starts reading the outbound ahead of the scanner, from before the
  // netmail folder is read (none: the scanner reads alone).
  void (*read_ahead)();
};

// The entry of a type; types above MAILER_LAST give MAILER_NONE's entry.
const MailerTypeOps* q_mailer_ops(unsigned type);

// One complete outbound scan (see the header comment). Callers ignore its
// result. Takes g_session_lock and waits, polling, until no session runs.
void q_rescan_outbound();

// Hands `path` to the other mailer for `dest` by the current type's writer;
// types without a writer do nothing and report nothing.
void ob_attach_dispatch(const char* path, const FtnAddr& dest);

// Frees the node's per-run outbound state by the current type (queue drop).
// Clears NodeRecord.outbound_items.
void q_scan_release_node(NodeRecord* node);

// The gateway configuration lives above this library: the program sets
// this to its release function so that a scan lets the gateway reload its
// configuration on next use. Null: nothing to release.
extern void (*g_q_scan_gate_release)();

// How long a scan waits for the other mailer's renumber semaphore to go, in
// ticks of 10 ms (6000: 60 s). Tests shorten it.
extern std::atomic<int32_t> g_q_renum_wait_ticks;
