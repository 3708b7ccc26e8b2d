// The outbound queue viewer (Alt-Q): one line per queue, Enter shows the
// files of a queue with their flags. It works on copies: the live queue
// list is only walked, under g_session_lock and then g_queue_list_lock,
// to copy its entries out, and every chain is loaded into a private copy.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/addr.h"
#include "fido/q_store.h"

struct NodeRecord;

// One queue as the dialogs see it.
struct ConQueueCopy {
  QueueNode node;               // next, prev, current, index and held_file cleared
  QueueIndexRecord index;       // a copy of the index entry (QN_INDEXED), records cleared
  std::vector<FtnAddr> akas;    // the destination's addresses
};

// Every queue of g_queue_list, in list order.
std::vector<ConQueueCopy> con_queue_snapshot();
// The viewer's line of a queue (counts loaded from its chain when it has
// no index entry).
std::string con_queue_line(const ConQueueCopy& q);
// The viewer's lines of a queue's files.
std::vector<std::string> con_queue_file_lines(const ConQueueCopy& q);
// The names of a record's flags joined by ", ", at most 79 characters.
std::string con_queue_flag_names(uint32_t flags, bool queue_file);

void con_queue_view();
