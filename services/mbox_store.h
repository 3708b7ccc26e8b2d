// The local mailbox store: a message for a mailbox user (or a domain
// mailbox) is stored once per recipient in that user's mailbox and
// recorded in the user's index "N.box" (box_dir, N = the user's
// box_number in hex), a file of fixed 17-byte entries that the POP3
// server, finger and the mail intake read.
//
// How a message is stored is chosen for the whole server by the store kind
// (SmtpServerConfig.flags bits 3-5); each kind is one row of a table:
//   0 a numbered file per message in a directory per user, user_root/USER/N.msg
//   1 the data and execute files of a UUCP rmail job in uucp_dir
//   2 a numbered text file txt_dir/N.txt with a small envelope N.wrk
//   3 one Unix mbox file per user, mbox_dir/USER, appended
// Every stored message starts with a "From " envelope line, then the
// original header, three added lines (Return-Path, X-Rcpt, X-UIDL) and the
// blank line, then the body with "\n" line ends and the transparency dot
// of the spool removed; in an mbox a body line that would begin with
// "From " (after any '>') gets one more '>', and an empty line follows
// the message. What POP3 shows of a stored message (its "view") is the
// message without the envelope line, with that quoting undone and without
// the mbox's empty line; an entry's size is the view's size with CR LF line
// ends.
//
// Safety: the index is the truth. A message file is complete and synced
// before its entry is appended (synced), and the spool keeps the message
// until then, so a crash leaves at worst a stored file without an entry
// (never shown) or a second delivery, never a lost message. The purge
// removes message files before it rewrites the index, so a crash between
// leaves entries whose files are gone (marked deleted when opened), never
// a file that is lost to its entry. An mbox is appended with O_APPEND
// under an exclusive fcntl lock and compacted into a temporary file that
// is renamed over it; an entry whose offset no longer points at its
// message (a crash between the mbox's and the index's rename) is found
// again by its X-UIDL line.
//
// Locks: the mail user stays locked (its entry mutex in the user
// directory) for every delivery, POP3 session, expiry and intake of that
// user, so none of them overlap; g_mta_store_lock only serialises the
// choice of numbers and names. Files of a user are made and removed under
// the user's system account (services/mident.h); the index is written as
// root.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct FileHandle;
struct MailUserRecord;

constexpr size_t MBOX_ENTRY_SIZE = 17;
// MailBoxEntry.flags
constexpr uint8_t MBE_DELETED = 0x01;
constexpr uint8_t MBE_KIND_SHIFT = 1;
constexpr uint8_t MBE_KIND_MASK = 0x0E;
constexpr uint8_t MBE_NEW = 0x10;

enum MailStoreKind : uint8_t { MSK_DIR = 0, MSK_UUCP = 1, MSK_TXT = 2, MSK_MBOX = 3, MSK_COUNT = 4 };

struct MailBoxEntry {
  uint8_t flags = 0;
  int32_t size = 0;  // the view's size with CR LF line ends
  int32_t ref = 0;   // the message number, or the mbox offset of its "From " line
  int32_t time = 0;  // delivery time, the first half of the UIDL
  int32_t id = 0;    // the number (kind 3: the counter value), the second half
  uint8_t kind() const { return uint8_t((flags & MBE_KIND_MASK) >> MBE_KIND_SHIFT); }
  bool deleted() const { return (flags & MBE_DELETED) != 0; }
};

void mbox_entry_encode(const MailBoxEntry& e, uint8_t out[MBOX_ENTRY_SIZE]);
void mbox_entry_decode(const uint8_t in[MBOX_ENTRY_SIZE], MailBoxEntry* e);

// The user's index path ("" when the common settings are not loaded).
std::string muser_box_path(const MailUserRecord& rec);
// The entries of a user's index: their count (0 when there is no index), -1
// when it exists but cannot be read. A cut last entry is not taken.
int muser_box_read(const MailUserRecord& rec, std::vector<MailBoxEntry>* out);
// An open handle ("rb") on the entry's message, positioned at its "From "
// line; null when the entry is deleted or its file is missing (the entry
// is then marked deleted). May correct a kind-3 entry's ref.
FileHandle* muser_box_open_message(const MailUserRecord& rec, MailBoxEntry* e);
// Brings the offsets of kind-3 entries that no longer point at their
// messages (a crash between the mbox's and the index's rename) up to date,
// with one pass over the mbox for all of them; an entry not found stays as
// it is (opening it marks it deleted). For a reader that opens every entry.
void muser_box_locate(const MailUserRecord& rec, std::vector<MailBoxEntry>* entries);
// Removes the deleted messages and rewrites the index with the others:
// the message files of kinds 0-2 first (under the user's account), then
// the compacted mbox (a temporary renamed over it), then the index (as
// root, the same way). Entries whose files could not be removed are
// un-deleted and kept. *entries becomes the new index (kind-3 offsets
// corrected). False when anything was not removed or the index not
// written.
bool muser_box_purge(std::vector<MailBoxEntry>* entries, const MailUserRecord& rec);

// Stores spool message `number` for the mail user `user` (a name; the part
// after '@' is ignored): 1 done (stored, bounced for quota, run, or
// nothing to store), 0 to be tried again later.
int mta_deliver_local(const char* sender, const char* user, uint32_t number, const char* rcpt);

// Daily: marks deleted and purges what is older than keep_days in every
// mailbox.
void muser_box_expire();


// ---- the view of a stored message ----

// Lines read piece by piece, none held whole: LF ends a line, a CR right
// before it is dropped; a line longer than the buffer comes in several
// pieces.
struct StorePieces {
  FileHandle* f = nullptr;
  std::vector<char> buf;
  size_t pos = 0, len = 0;
  bool eof = false;
  bool at_start = true;
};
void store_pieces_begin(StorePieces* p, FileHandle* f);
// The next piece (without its line end): *starts when it begins a line,
// *ends when the line ends with it (also at the end of the file). False at
// the end.
bool store_pieces_next(StorePieces* p, const char** data, size_t* n, bool* starts, bool* ends);

// The view of a stored message, from a handle positioned at its "From "
// line, to the message's end: the end of its file, or in an mbox the next
// message (the entry's size is not trusted for that).
struct StoredView {
  StorePieces p;
  uint8_t kind = 0;
  bool skipping_from = true;
  bool held_empty = false;  // an mbox's empty line, shown once a line follows
  bool pending = false;     // the piece after a held empty line, still to show
  const char* pd = nullptr;
  size_t pn = 0;
  bool pe = false;
  bool done = false;
};
void stored_view_begin(StoredView* v, FileHandle* f, const MailBoxEntry& e);
// The next piece of view text, as store_pieces_next. False at the end.
bool stored_view_next(StoredView* v, const char** data, size_t* n, bool* starts, bool* ends);

// ---- pieces, pure so that they can be tested ----

struct StoreForm {
  std::string sender;
  std::string rcpt;
  time_t when = 0;
  uint32_t id = 0;
  bool mbox = false;
};
// Writes the stored form of a spool message (in, at its start) into out.
// The view's size (CR LF counted), or -1 when a write failed.
int64_t mstore_write_form(FileHandle* in, FileHandle* out, const StoreForm& form);
// Whether a text (at a line start) is a "From " line when its leading '>'
// are taken away: such lines get one more '>' in an mbox.
bool mstore_from_quoted(const char* data, size_t n);
// The "From " envelope line of a stored message.
std::string mstore_from_line(const std::string& sender, time_t when);
