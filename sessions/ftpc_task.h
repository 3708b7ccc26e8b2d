// The FTP transport tasks (LinkKind 3): the fetch task of a node whose
// fetch link is FTP and the send task of a node whose send link is FTP (or
// of a pseudo queue entry for a script run). Neither talks FTP itself:
// each checks the online hours, brings the link up, logs in, writes a
// short script (the link's own lines, or lines made from its lock-file
// options) and runs it through the interpreter, which does every
// transfer. Then it writes the session history and finishes the queue.
//
// The script is written into a directory of its own, made for this run
// with mode 0700 inside the temporary directory, created exclusively and
// kept open while it runs, so no other user of a shared temporary
// directory can put another script in its place.
//
// The FtpConn lives in the task's session slot: the next FTP task of the
// batch reuses it (REIN to the same host), and ftpc_task_cleanup
// disconnects and frees it when the batch ends.
#pragma once
#include <string>

#include "core/cfg_nodes.h"

struct FileHandle;

// Task bodies (TaskArg*): fetch data = the node index, send data = the
// QueueNode pointer.
void* ftpc_fetch_task(void* task_arg);
void* ftpc_send_task(void* task_arg);
// Registers both bodies with their clean-up as kind 3.
bool ftpc_register_tasks();
// The kind-3 clean-up of the session slots (a kept FtpConn, or null).
void ftpc_task_cleanup(void* conn);

// The script a task runs for its link: the link's own lines, or the lines
// made from its options; send: "put", fetch: "get *". stale_hours is
// GeneralConfig.stale_file_hours.
std::string ftpc_script_text(const FtpLink& link, bool send, uint8_t stale_hours);

// A script file in a private directory.
struct FtpcScriptFile {
  std::string dir, path;
  FileHandle* file = nullptr;
};
// Makes the directory and the file with the text, rewound: false when it
// could not be made (nothing is left then).
bool ftpc_script_create(FtpcScriptFile* s, const char* temp_dir, const std::string& text);
void ftpc_script_remove(FtpcScriptFile* s);

// Seam: the task window (rows 2-18, hot key '1' + slot, group 1, separator
// lines at rows 3 and 7, view rows 8-16) with its title. Filled by the
// console window toolkit; until then the console is never on.
void* ftpc_task_window_seam(int slot_no, const char* title);
