// Queue files written behind the outbound scan. A scan of a large
// outbound makes thousands of new queues, and creating each one's .tq in
// turn costs the scan more than reading the whole outbound does. While
// the scanning thread has the writer on, a new queue that is held open
// (Q_ADD_KEEP_OPEN) keeps its records in memory with no file yet; when the
// hold ends they go to a writer thread, which creates the .tq with them in
// one write while the scan reads on. Nothing but the scan touches queue
// files while it holds the session lock, and whoever does reach for one
// (q_behind_wait) waits for its write first; the scan waits for every
// write before it lets sessions in again. The files are the ones the scan
// would have made itself, byte for byte.
#pragma once
#include <cstdint>
#include <vector>

#include "core/fio.h"

struct QueueNode;

// QueueNode::tq_state.
enum QueueTqState : uint8_t {
  Q_TQ_ON_DISK = 0,  // the .tq is there, or made the usual way when needed
  Q_TQ_BEHIND = 1,   // handed to the writer thread
  Q_TQ_LOST = 2,     // the writer could not make it (nothing left on disk)
};

// Turns the writer on and off for the calling thread (the scan). The end
// makes the files of queues still held, waits for every write and says
// which failed.
void q_behind_begin();
void q_behind_end();
// Whether the calling thread has the writer on.
bool q_behind_on();

// The stand-in held_file of a held queue whose .tq is not made yet. It
// has no descriptor: only q_held_append may be given it, and q_held_flush
// makes the real file in its place.
FileHandle* q_behind_unmade();
bool q_behind_is_unmade(const FileHandle* f);

// Hands a new queue's records (its whole .tq, from offset 0) to the
// writer thread.
void q_behind_hand(QueueNode* q, std::vector<uint8_t> data);
// Before a queue's .tq is opened, read or removed by name: a held queue
// with no file yet makes it now, one handed over waits until the writer
// is done with it, one the writer lost is logged and starts afresh. Costs
// nothing for a queue that was never held back.
void q_behind_wait(QueueNode* q);
// Waits until every handed-over write is done.
void q_behind_settle();
