// Receipts: the receiving side writes receipt lines (in the sender's
// dialect: native, Ftn-, ALLFIX_ or Trans-) into receipt files that travel
// back through the send queue; the sending side applies the receipts it
// receives to the .rq records and queue.idx entries of the files it sent.
//
// Applying lines changes TransferFile records in an .rq and index entries
// in place: rcpt_apply_line holds g_rcpt_lock while it does, which keeps
// two lines of any fetch threads apart. Receipt files of one queue are
// appended under the same lock.
#pragma once
#include <cstdint>
#include <string>

#include "core/os_thread.h"

struct NodeRecord;    // core/cfg_nodes.h
struct ReceivedFile;  // fido/inb.h

extern OsMutex g_rcpt_lock;

// Receipt codes.
constexpr int RCPT_NEGATIVE = 0;
constexpr int RCPT_POSITIVE = 1;
constexpr int RCPT_CANCEL = 2;
constexpr int RCPT_ERROR = 3;

// Receipt dialects (ReceivedFile.flags bits 0-1).
constexpr int RCPT_NATIVE = 0;
constexpr int RCPT_FTN = 1;
constexpr int RCPT_ALLFIX = 2;
constexpr int RCPT_TRANS = 3;

constexpr const char RCPT_HEADER[] = "Kovi receipt";

// Main-table messages.
constexpr uint32_t RCPT_MSG_CANNOT_CREATE = 216;  // %s: id
constexpr uint32_t RCPT_MSG_WRITTEN = 217;
constexpr uint32_t RCPT_MSG_NEGATIVE = 218;
constexpr uint32_t RCPT_MSG_POSITIVE = 219;
constexpr uint32_t RCPT_MSG_CANCEL = 220;         // %s: id
constexpr uint32_t RCPT_MSG_UNKNOWN_LINE = 225;   // %s: the line
constexpr uint32_t RCPT_MSG_SHARED_NO_ID = 226;
constexpr uint32_t RCPT_MSG_SHARED_NO_ID2 = 227;
constexpr uint32_t RCPT_MSG_NO_FILE = 228;        // %s: 229, 230 or 231
constexpr uint32_t RCPT_MSG_NO_FILE_POS = 229;
constexpr uint32_t RCPT_MSG_NO_FILE_NEG = 230;
constexpr uint32_t RCPT_MSG_NO_FILE_OTHER = 231;
constexpr uint32_t RCPT_MSG_APPLIED = 232;
constexpr uint32_t RCPT_MSG_NOTHING_MARKED = 233;

// The receipt line (with its line feed) of a dialect for a code and id.
std::string rcpt_line(int dialect, int code, const char* id);
// The id a Trans- receipt is made of: an id ending in '@' is cut at its
// first '-'.
std::string rcpt_trans_id(const char* id);

// Writes one receipt line for the received file to its sender and queues
// it (per-file receipt) or collects it in the sender's receipt queue.
void rcpt_write(ReceivedFile* rf, int code);
// Queues the collected receipt files of this pass and releases their
// receipt queues.
void rcpt_flush_pending();
// 1 when the file was a native receipt file (applied and deleted), else 0.
int rcpt_read_file(const char* path, NodeRecord* sender);
// rcpt_read_file for the received-file processing hooks.
void rcpt_read_file_hook(const char* path, NodeRecord* sender);
// Applies one receipt line from the sender: 0, or 1 for an unmatched line
// marked 'm' (the line is then cut just before its status word).
int rcpt_apply_line(char* line, NodeRecord* sender);
