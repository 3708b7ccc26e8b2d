// Transfer names of packets and mail bundles, and packing a node's queue
// into archives with its configured archiver just before its session.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "fido/q_store.h"

struct NodePackSettings;

// Main-table messages.
constexpr uint32_t QP_MSG_NO_ARCHIVER = 434;  // %s: no archiver for the node
constexpr uint32_t QP_MSG_SENT_UNPACKED = 435;
constexpr uint32_t QP_MSG_PACK_FAILED = 437;
constexpr uint32_t QP_MSG_PACKED = 438;       // %s %s: address, transfer name
constexpr uint32_t QP_MSG_ARCHIVE_EXISTS = 625;  // %s: archive path

// The clock of this component (time(nullptr) unless a test sets another).
using QPackClock = time_t (*)();
extern QPackClock g_q_pack_clock;

// "%08lx.pkt" (or ".p2k" for the P2K packet format) from the time and tick
// count.
std::string q_packet_name(const NodeRecord* node);
// The ARCmail name for the node: net and node difference, weekday letters
// and the node's sequence character (which advances; the node record is
// marked changed).
std::string q_arcmail_name(NodeRecord* node);
// The pure part of q_arcmail_name: our address, the node's, today's
// weekday (0 Sunday) and the sequence character.
std::string q_arcmail_name_for(const FtnAddr& ours, const FtnAddr& theirs, int wday, char seq);
// For a packet or mail bundle, stores a generated transfer name in the
// QueueFile; other files keep theirs.
void q_bundle_name(QueueFile* qf, NodeRecord* node);
// Re-reads size, DOS stamp and mtime by path; when found also clears
// QF_OWN_NETMAIL. A file that is not found keeps its values. 1 found, 0 not.
int q_refresh_file_info(QueueFile* qf);
// The next archive path from the settings' template (in the work
// directory); *changed is set when the counter moved.
std::string q_name_from_template(NodePackSettings* ps, bool* changed);
// Packs the queue's files into archives and rewrites its .tq so that the
// archives are sent instead: 1 packed or nothing to do, 0 on failure (the
// .tq is then left as it was).
int q_pack_archives(QueueNode* q);
