// The queue session engine: every transport that sends queued files drives
// its session through these functions. They select and lock the next queue
// that matches the session, turn each queued file into a TransferFile (with
// a segment plan for e-mail links), stream it through the transport's
// callbacks in 9180-byte blocks while computing CRC-32 and MD5 (and
// enciphering when the destination asks for it), record each sent file in
// the queue's .rq together with a copy of the sent bytes, run the post-send
// actions and finish the queue with its receipt deadline.
//
// The .rq keeps the bytes as they were before encipherment: a resent file is
// read back from there and enciphered afresh, so the receiver always
// decrypts a stream that starts at the beginning of its own cipher context.
//
// Order after a sent file: the .rq record and the copy behind it are synced
// and the index entry rewritten before the source is released, so a crash
// never leaves a file that is neither in the outbound nor in the .rq.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "fido/q_store.h"

// Blocks handed to the transport.
constexpr uint32_t Q_BLOCK_SIZE = 9180;
// Segment plans of e-mail links never have more segments than this.
constexpr uint32_t Q_SEGMENT_LIMIT = TF_SEGMENTS_MAX;

// Per-file results of q_send_file (a transport's own failure code may also
// come back).
constexpr int QF_RESULT_SENT = 0;
constexpr int QF_RESULT_FAILED = 1;   // failed, or skipped by the operator
constexpr int QF_RESULT_ABORTED = 2;  // the operator aborted the transfer

// Session results (q_merge_result).
constexpr int QS_RESULT_NONE = 0;        // nothing sent yet
constexpr int QS_RESULT_ALL_FAILED = 1;  // every file failed
constexpr int QS_RESULT_PARTLY = 2;      // some files sent
constexpr int QS_RESULT_ALL_SENT = 3;    // every file sent

// q_select_next flags.
constexpr unsigned QSEL_LINK_KIND = 0x1;   // value: const uint8_t* send LinkKind
constexpr unsigned QSEL_ADDR = 0x2;        // value: const FtnAddr* first address
constexpr unsigned QSEL_ACCOUNT = 0x4;     // value: const uint32_t* MailLink.account_mask
constexpr unsigned QSEL_ANY_NODE = 0x8;    // ignore the selected-for-sending bit
constexpr unsigned QSEL_AT_CURSOR = 0x10;  // start at the cursor's queue itself
constexpr unsigned QSEL_SEND_LINK = 0x20;  // value: the send link record itself

// q_next_file flags.
constexpr unsigned QNF_PREV_FAILED = 0x7;  // any of these: the previous file was not sent
constexpr unsigned QNF_NO_FILTERS = 0x8;   // ignore hold, mail/file hold and crash-run filters

// Transfer-name filters: null-ended wildcard lists (include required when
// the masks are given; exclude may be null).
struct QueueMasks {
  const char* const* include;
  const char* const* exclude;
};

// Transport callbacks. The window is the transport's console window (a
// TuiWindow), passed through untouched; ctx is the transport's own value.
//   open:   before each segment (or the whole file): 0 go on, any other
//           value fails the segment with that code.
//   write:  each block, after encipherment: 0 go on, other = failure code.
//   finish: after the last block of a segment that did not fail; a value
//           greater than the current result becomes the result.
//   abort:  when a segment fails (code 0: open failed, 1: the segment
//           failed).
using QOpenFn = int (*)(void* window, TransferFile* file, void* ctx);
using QWriteFn = int (*)(const uint8_t* data, size_t len, void* ctx);
using QFinishFn = int (*)(void* window, TransferFile* file, void* ctx);
using QAbortFn = void (*)(int code, TransferFile* file, void* ctx);

struct TransferCallbacks {
  QOpenFn open;
  QWriteFn write;
  QFinishFn finish;
  QAbortFn abort;
  void* ctx;
};

// Selects and locks the next queue that matches: 1 with *cursor on it (the
// queue is prepared: packed when it has packing settings, indexed, records
// loaded, .rq opened), 0 when none is left (*cursor cleared). An empty
// cursor starts at the head of g_queue_list.
int q_select_next(unsigned flags, QueueNode** cursor, const void* value);
// Moves to the next queue of a run of equal queues (prepared unless it was
// already): 1, or 0 with the cursor back on the run's first queue.
int q_next_linked(QueueNode** cursor);
// Prepares the queue's .rq for the session (see the file comment). An .rq
// that already holds records (a queue taken again in the same cycle, or
// persistent copies) is kept and new records are linked behind its chain.
void q_open_rq(QueueNode* q);

// The next file to send: a record whose `transfer` member is the
// TransferFile (a type-3 record of the loaded .rq chain, or a record built
// for a QueueFile, whose `next` member then points at that QueueFile
// record and which q_after_send frees), or none when no file is left.
// Post-send actions met on the way are run (unless the previous file, by
// flags & QNF_PREV_FAILED, was not sent); other records are copied into the
// .rq when it records this session.
QueueRecord* q_next_file(QueueNode* q, unsigned flags, const QueueMasks* masks);
// Builds the TransferFile of a QueueFile for a destination.
void q_make_transfer_file(const QueueFile& qf, NodeRecord* node, TransferFile* out);
// The segment plan of an e-mail destination for a file of `size` bytes:
// fills segment_count, segment_size and the status bytes (one segment of
// the whole file when the link does not cut).
void q_plan_segments(const NodeRecord* node, uint64_t size, TransferFile* tf);

// Streams one file through the callbacks: the per-file result.
int q_send_file(QueueRecord* rec, QueueNode* q, void* window, int row, const TransferCallbacks* cb);
// Sends every file of the queue: the session result.
int q_send_all(QueueNode* q, void* window, int row, const TransferCallbacks* cb, const QueueMasks* masks);
// Bookkeeping after one file (binkp calls it when the peer confirms).
void q_after_send(QueueRecord* rec, QueueNode* q, int file_result);
// Runs one post-send action.
void q_run_action(const QueueAction& action);
// Ends the queue's part in the session.
void q_finish(QueueNode* q, int session_result);
// Merges a per-file result into the session result.
int q_merge_result(int accumulated, int file_result);

// The bytes of a file that q_send_file reads by path: like fio_read, but
// a short count before the end of the file is retried until the block is
// full or the file ends (so padding can only ever come at the end).
size_t q_read_block(FileHandle* f, uint8_t* buf, size_t want);

// Writes the queue's manifest before a directory or FTP session (the
// manifest writer of fido/mft).
void q_manifest_write(QueueNode* q);
