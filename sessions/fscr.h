// The FTP script language: every FTP exchange with a FidoNet node runs
// through a small line-oriented script. The FTP tasks write one into a
// private temporary file and run it here; a script may call others with
// `script`, and scripts named on the command line run the same way. The
// interpreter substitutes variables, keeps the IF/ELSE/ENDIF, FOR/LFOR and
// GOTO states and runs one command per line against the task's FTP
// connection, the local file system and the node's send queue; the file
// commands are in sessions/fscr_files.h.
//
// What callers may rely on:
// - Names that come from the server (FOR over a remote listing, the
//   entries of a mirror run, the files of a get) never become local paths
//   unchecked: a name holding '/', '\', a control byte, or that is "." or
//   "..", is passed over, and such names are never run through the path
//   translation of configured names.
// - RUN takes its words from the script text before substitution and
//   substitutes each word on its own, so a value with blanks or '<' / '>'
//   stays one argument and never turns into a redirection.
// - Nested scripts stop at FSCR_MAX_NESTING levels (a script that calls
//   itself ends there instead of exhausting the stack).
// - MIRROR and UPDATE switch the duplicate check off for their own files
//   only; the configuration is never changed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cfg_nodes.h"
#include "core/stats.h"

struct FtpConn;
struct FileHandle;
struct QueueNode;
struct FscrFetchState;

constexpr size_t FSCR_LINE_SIZE = 160;  // 159 characters and the NUL
constexpr size_t FSCR_DIR_SIZE = 256;
constexpr int FSCR_MAX_DEPTH = 10;    // IF nesting
constexpr int FSCR_MAX_NESTING = 16;  // nested script calls
constexpr int FSCR_MAX_ARGS = 99;

// FscrContext.flags
constexpr uint8_t FSCR_TASK_SCRIPT = 0x01;
constexpr uint8_t FSCR_MIRRORING = 0x02;
constexpr uint8_t FSCR_REWIND_LISTING = 0x04;
constexpr uint8_t FSCR_STOP = 0x08;
constexpr uint8_t FSCR_UPLOAD_OPEN = 0x10;

// Reserved statuses.
constexpr int FSCR_STATUS_QUIT = -1024;
constexpr int FSCR_STATUS_NO_FILE = -1025;

// The session context the task body fills and every command uses.
struct FscrContext {
  char* local_dir = nullptr;  // FSCR_DIR_SIZE bytes, '/'-terminated; empty: inbound_dir
  const char* inbound_dir = nullptr;
  FtpConn* conn = nullptr;
  void* window = nullptr;
  char* line_buf = nullptr;  // unused scratch of the tree downloads (kept for layout)
  FscrFetchState* fetch_state = nullptr;
  uint16_t entry_dos_date = 0;
  uint16_t entry_dos_time = 0;
  HistoryRecord* history = nullptr;
  uint8_t files_fetched = 0;
  uint8_t flags = 0;
  FtpLink* upload_link = nullptr;
  // Memory only: nesting of the running scripts, and the remote name of
  // the upload in progress (after the link's letter case).
  int nesting = 0;
  std::string upload_name;
};

struct FscrResult {
  int queue_result = 0;  // 0 nothing, 1 all failed, 2 partly, 3 all sent
  int status = 0;
  bool queue_handled = false;
};

// The include and except patterns of one command line.
struct FscrPatterns {
  std::vector<std::string> include;
  std::vector<std::string> except;
  // A name passes when it matches an include pattern and no except one.
  bool match(const char* name) const;
  bool empty() const { return include.empty(); }
};

// Runs a script. With FSCR_TASK_SCRIPT in ctx->flags, `script` is the path
// of a file written by a task; otherwise it is a path followed by up to 99
// blank-separated arguments (%1 ... %99). entry: the node's queue (send
// task) or null; node: the session's node.
FscrResult fscr_run(const char* script, FscrContext* ctx, QueueNode* entry, NodeRecord* node);
// A task script the task keeps open (it was created exclusively in a
// private directory): read from the start of `file`, which stays open.
FscrResult fscr_run_open(FileHandle* file, const char* path, FscrContext* ctx, QueueNode* entry,
                         NodeRecord* node);

// Variables: names compared without regard to case.
struct FscrVar {
  std::string name, value;
};
void fscr_var_add(const char* name, const char* value, std::vector<FscrVar>& vars);
void fscr_var_set(const char* name, const char* value, std::vector<FscrVar>& vars);
// The next usable line (see the language's comment rules) into buf
// (FSCR_LINE_SIZE bytes): 1, or 0 at the end of the file. *line_counter
// counts every physical line read.
int fscr_read_line(char* buf, FileHandle* f, int* line_counter);
// 1 when every character is a digit, '+' or '-' (also for "").
int fscr_is_number(const char* text);
// Substitutes %name, %% and the built-in names (wday, mday, hour, min,
// status) in line; the result is cut to 159 characters.
std::string fscr_substitute(const std::string& line, const std::vector<FscrVar>& vars, int status);
// A name from the server that may become part of a local path: not empty,
// not "." or "..", no '/', '\' or control byte.
bool fscr_remote_name_ok(const char* name);

// Seam: the executed line in the task window (scrolled, row 9, 75
// characters). Filled by the console window toolkit.
void fscr_window_line_seam(void* window, const char* text);
