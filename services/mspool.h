// The mail server's spool: every message it accepts, imports or makes lies
// in SmtpServerConfig.spool_dir as numbered files, N in lower-case hex:
// "N.msg" the RFC 822 message in its SMTP transmission form (CR LF line
// ends, a line that begins with '.' carries one more), "N.dlv" the envelope
// (the sender, empty for bounces, then one recipient a line, each ended by
// "\n"), "N.sts" when the next delivery is due and how often it was tried.
//
// Nothing shows under a final name before it is complete and on disk. A
// new pair is written as "N.msg.tmp" and "N.dlv.tmp", each synced, and
// renamed into place, the message first and the envelope last, the
// directory synced after: the delivery queue, which takes every ".dlv"
// that has its ".msg", never sees half a message, not even after a crash.
// An envelope or status file that changes is replaced the same way, and a
// finished message goes envelope first, so that no crash leaves an
// envelope naming a message that is gone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FileHandle;

constexpr size_t MSPOOL_STATUS_SIZE = 6;
// Longest envelope line taken (an address), without its line end.
constexpr size_t MSPOOL_LINE_MAX = 1000;
// Most recipients one envelope holds.
constexpr size_t MSPOOL_MAX_RCPTS = 10000;

// The spool directory of the server's settings, with its '/'; empty while
// the SMTP settings are not loaded.
std::string mspool_dir();
// dir + the number in hex + ext.
std::string mspool_path(const std::string& dir, uint32_t n, const char* ext);

// A new spool pair being written: its message lies under "N.msg.tmp".
struct SpoolDraft {
  std::string dir;
  uint32_t number = 0;
  FileHandle* msg = nullptr;
  bool failed = false;  // a write failed: the commit will refuse
};
// Takes a new number (from new_msgno, mta_new_msgno when null) and creates
// the message file. False when it cannot be created (the draft is empty
// then).
bool mspool_begin(SpoolDraft* d, const std::string& dir, uint32_t (*new_msgno)() = nullptr);
// Appends message text; a failure marks the draft failed.
bool mspool_write(SpoolDraft* d, const void* data, size_t n);
bool mspool_write(SpoolDraft* d, const std::string& s);
// Syncs and publishes the message, then the envelope text; false (and
// nothing left behind) when any step failed. The draft is empty after.
bool mspool_commit(SpoolDraft* d, const std::string& envelope);
// Drops a draft and its files.
void mspool_abort(SpoolDraft* d);

// Replaces path with data through "path.tmp": written, synced, renamed,
// the directory synced. False (the old file untouched) on failure.
bool mspool_replace(const std::string& path, const std::string& data);
bool mspool_sync_dir(const std::string& dir);
// Removes a message: its envelope first, then the message and the status.
void mspool_remove(const std::string& dir, uint32_t n);

// N.sts: i32 time of the next attempt (Unix seconds), i16 attempts made.
struct SpoolStatus {
  int32_t next = 0;
  int16_t attempts = 0;
};
// 1 read; 0 the file is missing; -1 it is short or unreadable.
int mspool_read_status(const std::string& path, SpoolStatus* st);
bool mspool_write_status(const std::string& path, const SpoolStatus& st);
void mspool_status_encode(const SpoolStatus& st, uint8_t out[MSPOOL_STATUS_SIZE]);
void mspool_status_decode(const uint8_t in[MSPOOL_STATUS_SIZE], SpoolStatus* st);

struct SpoolEnvelope {
  std::string sender;
  std::vector<std::string> rcpts;
};
// Reads an envelope: the first line is the sender, each further non-empty
// line a recipient. Lines longer than MSPOOL_LINE_MAX and recipients past
// MSPOOL_MAX_RCPTS are not taken. False when the file cannot be read.
bool mspool_read_envelope(const std::string& path, SpoolEnvelope* env);
// The same from text (tests and fuzzing).
void mspool_parse_envelope(const std::string& text, SpoolEnvelope* env);
// The envelope file's text.
std::string mspool_envelope_text(const std::string& sender, const std::vector<std::string>& rcpts);

// Copies text with any line ends into spool form: each line ended by CR
// LF, a leading '.' doubled. *at_line_start carries the state between
// pieces (start with true); a CR is held back in *held_cr until the next
// byte shows whether a LF follows. Appends to out.
void mspool_to_transmission(const char* data, size_t n, bool* at_line_start, bool* held_cr, std::string* out);
// Copies the rest of a text file into the draft in spool form (the
// pickup's and the importer's copy). False when a read or write failed.
bool mspool_copy_text(FileHandle* in, SpoolDraft* d);
