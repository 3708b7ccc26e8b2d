// The px queue files of mailer type 13 in mailer_sem_dir: "pxobmail.dat"
// (133-byte records naming a packet in mailer_dir2) and "pxattach.dat", or
// "pxobfat.dat" with bit 0 of mailer_options (380-byte records naming
// files to attach). Both are locked by their first byte while they are
// read or written, by us and by the other mailer.
//
// A record taken by the scan is remembered on the node it was queued for
// (NodeRecord.outbound_items): while a session serves that node, status
// bit 0x40 tells the other mailer that we are sending it; the mark after
// sending sets the record done. A 0x40 left behind by a run of ours that
// ended without clearing it is cleared by the first scan of the next run,
// so that its items are not kept from being sent for ever.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/addr.h"
#include "core/rec.h"

struct FileHandle;
struct NodeRecord;

constexpr uint32_t PX_MAIL_SIZE = 133;
constexpr uint32_t PX_ATTACH_SIZE = 380;
constexpr uint32_t PX_DONE_MARK = 0xFFFFFFFF;  // the first word of a done record
constexpr uint16_t PX_MAGIC = 0x1234;          // 0 is taken too
constexpr size_t PX_NAME_SIZE = 12;
constexpr size_t PX_NAMES_SIZE = 256;    // length byte and up to 255 characters
constexpr size_t PX_CREATOR_SIZE = 96;
// Where the status word is.
constexpr uint32_t PX_MAIL_STATUS_OFF = 29;
constexpr uint32_t PX_ATTACH_STATUS_OFF = 12;

// Status bits.
constexpr uint32_t PX_DONE = 0x800;
constexpr uint32_t PX_IN_USE = 0x40;  // a session of ours sends it
constexpr uint32_t PX_HOLD = 0x1;
constexpr uint32_t PX_CRASH = 0x402;
constexpr uint32_t PX_REQUEST = 0x80;
constexpr uint32_t PX_DIRECT = 0x4;
constexpr uint32_t PX_DELETE = 0x20;
constexpr uint32_t PX_TRUNCATE = 0x4000;
// The status of the records we write.
constexpr uint32_t PX_ATTACH_STATUS = 0x120;
constexpr const char PX_CREATOR[] = "KOV";

enum PxKind : int { PX_KIND_MAIL = 0, PX_KIND_ATTACH = 1 };

struct PxMailRecord {
  uint32_t mark;  // PX_DONE_MARK once done
  uint8_t name[PX_NAME_SIZE];  // not NUL-terminated when it fills the field
  uint16_t zone, net, node, point;
  uint32_t status;
  uint16_t magic;
};
extern const RecTable g_px_mail_table;

struct PxAttachRecord {
  uint32_t mark;
  uint16_t zone, net, node, point;
  uint32_t status;
  uint8_t names[PX_NAMES_SIZE];  // length-prefixed, blank-separated
  uint16_t task;
  uint8_t creator[PX_CREATOR_SIZE];  // length-prefixed
  uint16_t magic;
};
extern const RecTable g_px_attach_table;

// The file names.
std::string ob_px_mail_path();
std::string ob_px_attach_path();

// Reads the next record of `kind` from the handle into buf (PX_MAIL_SIZE
// or PX_ATTACH_SIZE bytes, left as they are on disk): 1 when a whole
// record was read.
int ob_px_read_record(uint8_t* buf, FileHandle* f, int kind);

// The scanner of mailer type 13 (after the packets of mailer_dir).
void ob_px_scan();
// True until the first scan of the run has cleared the in-use bits a
// previous run left; tests set it again.
extern std::atomic<bool> g_ob_px_first_scan;

// Appends a record for `path` (at most 255 characters, no blank) to
// `dest` to the attach file: status PX_ATTACH_STATUS, our task number,
// creator PX_CREATOR. 1 when written.
int ob_px_attach(const char* path, const FtnAddr& dest);

// Sets (clears) the in-use bit of the records taken for the node, each
// only while it still names what was taken; clearing also forgets them.
void ob_px_flag_set(NodeRecord* node);
void ob_px_flag_clear(NodeRecord* node);
// Forgets the node's records without touching the files (queue drop).
void ob_px_list_free(NodeRecord* node);
