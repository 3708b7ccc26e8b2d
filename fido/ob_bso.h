// Outbounds read by file name: the BSO layout (flow lists, packets and
// request lists named by hexadecimal address, zone and domain outbounds,
// point directories) and its "zone" directory variant, the "?-*.*" queue
// files, the dotted-name layout and address-named file boxes; and the
// writers that put a file into such an outbound.
//
// Every item found is queued with q_add_files. A source is changed only
// after its item was sent, by a post-send action recorded with
// q_add_action: a sent flow line gets '~' written over its first byte, a
// sent list line is blanked. A flow file is deleted only when none of its
// lines is live any more (empty or starting with '~'), and the purge after
// a session leaves a flow file whose size changed since the scan.
//
// Flow lines name arbitrary local files on purpose: the other mailer's
// outbound is trusted as the local system's own send list.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/addr.h"

struct FileHandle;
struct NodeRecord;
struct QueueNode;

// Longest flow or list line taken, without its line end. A longer line is
// not an item (it is reported and left as it is). Room for a path whose
// name is as long as a file system allows (255 bytes) behind a directory.
constexpr size_t OB_LINE_MAX = 1023;

// One flow file the scan took lines from, kept on the node's
// NodeRecord.outbound_items (newest first) until the purge after the
// node's session or the queue drop.
struct ObFlowItem {
  std::string path;
  long size;  // the file position after the last line read
  ObFlowItem* next;
};

// q_add_files flags of a flavour letter (c i h d o f n for BSO, c d h m n
// for the dotted layout; any case). `known` (when given) tells whether the
// letter is a flavour at all.
uint32_t ob_flavour_flags(char letter, bool dotted, bool* known = nullptr);

// --- Flow lines ---

enum ObLineKind : int {
  OB_LINE_DONE = 0,  // empty, or sent already ('~')
  OB_LINE_SEND = 1,  // a file to queue
};

struct ObFlowLine {
  int kind;
  uint32_t action;   // Q_ADD_DELETE, Q_ADD_TRUNCATE or 0
  const char* name;  // inside the parsed line, NUL-terminated there
};

// Parses one flow line (without its line end, NUL-terminated).
void ob_flow_parse_line(char* line, ObFlowLine* out);

// Results of ob_read_line.
enum ObReadResult : int {
  OB_READ_EOF = 0,       // nothing more
  OB_READ_LINE = 1,      // a line in buf (line end and trailing CR dropped)
  OB_READ_TOO_LONG = 2,  // a line longer than the buffer: skipped whole
  OB_READ_BAD = 3,       // a line holding a NUL byte: skipped whole
};
// Reads the next line of `f` into buf (size bytes, NUL-terminated); the
// offset where the line starts in *start. A last line without a line end
// counts as a line.
int ob_read_line(FileHandle* f, char* buf, size_t size, long* start);

// --- Scanners ---

// Mailer types 1, 5 (mailer_dir2), 9 and 16: the BSO outbound, its zone
// outbounds and (not type 9) the domain outbounds.
void ob_bso_scan();
// The read-ahead of a scan of the outbound (g_cfg.mailer_dir): a thread
// that reads its flow lists ahead of the scan and looks at the files they
// name (q_add_scan_look), so that the scan finds them looked at. The end
// stops it and waits for it; it may be called when none runs.
void ob_bso_read_ahead_begin();
void ob_bso_read_ahead_end();
// One BSO directory (no trailing '/'). `addr` is the working address:
// with a non-zero net the directory is a point directory of that node.
void ob_bso_scan_dir(const char* dir, FtnAddr* addr);
// Mailer type 10: mailer_dir + "zone*" directories.
void ob_zonedir_scan();
// Mailer type 2: "?-*.*" queue files in mailer_dir.
void ob_qfile_scan();
// Mailer type 6: dotted-name files in mailer_dir.
void ob_dotted_scan();
// Mailer type 5: address-named file boxes in mailer_dir.
void ob_filebox_scan();

// --- Writers ---

// Appends "^path" to the destination's flow file (types 1, 9, 10),
// creating the directories it needs. 1 when the line was written.
int ob_bso_attach(const char* path, const FtnAddr& dest);
// Appends "^path" to the dotted "N." list of the destination (type 6).
int ob_dotted_attach(const char* path, const FtnAddr& dest);
// Type 2 takes no attaches: accepts and does nothing.
int ob_qfile_attach(const char* path, const FtnAddr& dest);
// The flow file ob_bso_attach writes for `dest`, or empty when mailer_dir
// is not set.
std::string ob_bso_flow_path(const FtnAddr& dest);

// --- After sending ---

// Marks the flow line at `offset` of `flow_path` as sent by writing '~'
// over its first byte (synced), but only while that line still names
// `expected_path` by the rule the scanner read it with (prefix dropped, a
// bare name taken from the attach directory, the path translated, a
// wildcard name covering the path) and starts right at `offset`. true when
// it was marked; false when the file or the line changed meanwhile (the
// line is then left as it is) or cannot be written. `io_error`, when
// given, tells the two apart: 0 when the file is gone or its line changed,
// the errno when the file could not be opened, read or written.
bool ob_bso_mark_line(const char* flow_path, uint32_t offset, const char* expected_path, int* io_error = nullptr);

// --- After the session ---

// Deletes each remembered flow file of the node whose lines were all sent
// and whose size is still the one remembered; empties the list.
void ob_bso_purge_sent_flo(NodeRecord* node);
// Empties the list without touching files.
void ob_bso_free_flo_list(NodeRecord* node);

// --- What the scanners call ---

// The calls into the queue, the netmail writer and the archiver detection,
// taken through this table so that the scanners can be watched on their
// own. The defaults are q_add_files, q_add_action, q_close_held,
// msg_send_file_request and the archive detection.
struct ObQueueOps {
  QueueNode* (*add_files)(const void* dest, const char* names, const char* alias, uint32_t flags);
  void (*add_action)(QueueNode* q, uint8_t kind, const char* path, uint32_t offset, const void* data,
                     uint32_t length);
  void (*close_held)(QueueNode* q);
  QueueNode* (*send_request)(const char* request, const FtnAddr* dest);
  // The archive type code of the file (0 unknown).
  int (*arc_detect)(const char* path);
};
extern ObQueueOps g_ob_queue_ops;
// The defaults, to restore g_ob_queue_ops.
extern const ObQueueOps g_ob_queue_ops_default;
