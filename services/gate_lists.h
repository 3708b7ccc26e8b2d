// The gateway's mailing lists: kind-5 entries of gateway.kov, run by the
// list engine. This binds the engine to gateway.kov (members written in
// place, as for the mail server's lists) and to the gateway's send queue:
// spool numbers and spool pairs in the work directory, each pair queued
// for the mail destination of the list's entry (the robot's, for what the
// robot sends).
//
// Members go back only into the gateway.kov the lists were read from: a
// file that was replaced or changed since (another inode, size or time)
// is not written, its offsets would land in other records. A write of our
// own is remembered as the file's new state, so that the next write, and
// the news marks written back when the configuration is released, still
// find the file they expect.
#pragma once
#include <cstdint>

#include "services/list_rec.h"

struct FileHandle;
struct GateConfig;
struct GateEntry;

extern const ListStore g_gate_list_store;
extern const ListBackend g_gate_list_backend;

// Prints "name: description" for each kind-5 entry not hidden.
void gate_write_list_index(FileHandle* f);
// The list of the kind-5 entry whose local name is `name` (the part before
// an '@', ignoring case), locked until gate_release_list_cb; null when
// there is none.
MailListRecord* gate_find_list_cb(const char* name);
void gate_release_list_cb(MailListRecord* list);

// Fills in what the list of every kind-5 entry of cfg needs from its entry
// and its store (name, description, entry, store). Called by the loader.
void gate_lists_bind(GateConfig* cfg);

// The daily maintenance of the gateway lists (expiry requests, last
// notices, digests), with the domain of the first robot entry; nothing
// without a robot entry.
void gate_lists_periodic();

// Loads gateway.kov into a record of its own and tells whether a
// mailing-list entry has expiry days or digest days (the lists' daily
// maintenance must be registered then); the record is freed again.
bool gate_lists_need_daily();
