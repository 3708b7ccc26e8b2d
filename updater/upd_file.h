// The file routines of the configuration updater: reading the old files,
// writing their work files, and moving a step's work files into place.
//
// What survives a crash: a step writes every file it converts to a work
// file beside it (<base>.tmp, mode 0600, synced). Only when all of them are
// complete does the step's job list go to disk (kovupdate.job, written
// through kovupdate.new and a rename); the work files are then renamed over
// their files and the job list removed. A run that finds a job list finishes
// its renames before it looks at any version, so every file is either in its
// form before the step or after it, and general.kov, which carries the
// version, never says a step is done before all of that step's files are.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

constexpr size_t UPD_BUF_SIZE = 16384;

// The one work buffer: file names, records and copy blocks.
extern uint8_t* g_upd_buf;

// Tests only: when non-zero, the process kills itself (SIGKILL) at that
// numbered point where files change on disk, counted from 1.
extern unsigned g_upd_crash_at;
void upd_crash_point();

FILE* upd_open_read(const char* name);
// Creates (or empties) a file readable by its owner only.
FILE* upd_create(const char* name);
bool upd_read(FILE* f, void* dst, size_t n);
bool upd_write(FILE* f, const void* src, size_t n);
bool upd_seek(FILE* f, long off);
long upd_tell(FILE* f);

// Copies the rest of `from` to `to` in blocks until a read returns nothing.
bool upd_copy_rest(FILE* from, FILE* to);
// count records of size bytes, one read and one write each.
bool upd_copy_records(FILE* from, FILE* to, unsigned count, unsigned size);
// One NUL-terminated string, terminator included; at the end of the file a
// NUL is written and the copy stops. len (when given) gets its length.
bool upd_copy_string(FILE* from, FILE* to, size_t* len = nullptr);
// Flushes, syncs and closes a work file; false when any of it failed.
bool upd_close_work(FILE* f);
// Closes both files and enters the finished work file in the step's job:
// it replaces `name` when the step commits.
bool upd_replace_file(FILE* from, FILE* to, const char* work, const char* name);

// Moves the step's work files into place (see above); false when the job
// could not be written (the files are then left as they were).
bool upd_commit_job();
// Removes the step's work files after a failure.
void upd_drop_job();
// Finishes the renames of a job an earlier run left; false when it cannot.
bool upd_recover_job();

// Copies a file whole through a temporary name (mode 0600); false when the
// source cannot be opened or any write fails.
bool upd_copy_file(const char* from, const char* to);
bool upd_exists(const char* name);
// A little-endian u32 into a record being built.
void upd_put32(std::string& s, size_t at, uint32_t v);
// Syncs the current directory, so that renames in it are on disk.
bool upd_sync_dir();
