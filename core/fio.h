// The buffered file layer. Every data file of the system is opened through
// fio_open with a mode-letter string:
//   r read (default)   w O_WRONLY   + O_RDWR   c O_CREAT|O_TRUNC
//   e O_CREAT (keep contents)   n O_CREAT|O_EXCL
//   u as n, and retry under new free names written back into the caller's
//     buffer (which needs room for 12 more characters)
//   a seek to the end after opening (a positioning, not O_APPEND)
//   b buffered; digits right behind it give the size (default 4096)
//   C swallows the next character; s swallows a following r, w, c or b
// Created files get mode 0666 under the umask.
//
// A handle belongs to one thread at a time and carries no lock. fio_close
// reports a failed flush or close as -1, so a full disk never looks like
// success.
//
// Names as patterns or literally: fio_exists and fio_delete_wild take
// wildcard patterns (configured names); names that come from outside go
// through fio_exists_name and fio_delete_name, which match nothing but the
// name itself.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>

constexpr uint8_t FIO_BUFFERED = 0x01;
constexpr uint8_t FIO_WRITING = 0x02;
constexpr uint8_t FIO_READING = 0x04;
constexpr uint8_t FIO_EOF = 0x08;
constexpr uint8_t FIO_PUSHBACK = 0x10;
constexpr uint8_t FIO_SEEKED = 0x20;

struct FileHandle {
  int32_t fd;
  char* buf;  // buf_size + 1 bytes, null when unbuffered
  char* cur;
  uint32_t buf_size;
  uint32_t buf_pos;
  int64_t file_pos;  // 64 bits: files beyond 4 GiB keep exact positions
  uint32_t buf_len;
  int64_t seek_pos;
  int32_t pushback;
  uint8_t bits_left;
  uint8_t flags;
  uint8_t write_error;  // a drain failed since the last fio_close/fio_flush
};

FileHandle* fio_open(char* path, const char* mode);
// With `u` this overload cannot report the name it chose: it returns null.
FileHandle* fio_open(const char* path, const char* mode);
int fio_close(FileHandle* h);

size_t fio_read(void* dst, size_t size, size_t count, FileHandle* h);
size_t fio_write(const void* src, size_t size, size_t count, FileHandle* h);
// Writes len bytes at offset without moving the handle's position (pending
// output goes first; a read buffer holding those bytes is brought up to
// date). 0, or -1 when the write failed.
int fio_pwrite(FileHandle* h, int64_t offset, const void* src, size_t len);
int fio_getc(FileHandle* h);
int fio_putc(int c, FileHandle* h);
int fio_ungetc(int c, FileHandle* h);
int fio_read_bits(FileHandle* h, int n);
// Line input into a buffer whose size comes with it: at most
// buf.size() - 1 characters and the NUL. A line longer than that is cut
// and its rest comes with the next call. Pass an array as it is, or
// {pointer, size} (or std::span(array).first(n + 1)) for a shorter limit.
// Returns buf.data(), or null at the end of the file when nothing was read,
// for an unbuffered handle and for an empty buffer.
char* fio_gets(std::span<char> buf, FileHandle* h);
// fio_gets, then one trailing CR or LF removed.
char* fio_gets_trim(std::span<char> buf, FileHandle* h);
char* fio_read_line_dup(FileHandle* h);
int fio_printf(FileHandle* h, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int fio_vprintf(FileHandle* h, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));

int fio_seek(FileHandle* h, long offset, int whence);
long fio_tell(FileHandle* h);
int fio_eof(FileHandle* h);
// 0, or -1 when pending data or an earlier write since the last flush
// failed (the failure is reported once).
int fio_flush(FileHandle* h);
// Flush and fsync: the data is on disk when this returns 0.
int fio_sync(FileHandle* h);
// fio_sync for a group of files at once, with one sync of each file system
// they lie on where the kernel reports every file's write-back failure to
// such a sync, else one fsync each. The handles come in the order they were
// opened. errs[i] is 0 when file i is on disk, else its error number (a
// failure anywhere on a file system fails all the group's files on it).
void fio_sync_group(FileHandle* const* hs, size_t n, int* errs);
// Byte-range locks that do not wait: 0 when the range was taken (or given
// back), -1 when another handle, of this process or another, holds it.
// A length of 0 covers the rest of the file however far it grows. The
// lock ends at the latest when the handle is closed; a read-only handle
// takes a shared lock.
int fio_lock(FileHandle* h, long offset, long length);
int fio_unlock(FileHandle* h, long offset, long length);
// Cuts or extends the file to length bytes (pending writes flushed
// first): 1 on success, 0 on failure.
int fio_set_size(FileHandle* h, long length);

int fio_copy_stream(FileHandle* src, FileHandle* dst);
int fio_copy_rest(FileHandle* src, FileHandle* dst);
int fio_copy_n(FileHandle* src, FileHandle* dst, long n);
int fio_move(const char* src, const char* dst);
// Renames src to dst only while no file of that name exists, even one
// that appeared a moment ago: 0 on success, else the error number (EEXIST
// when the name is taken).
int fio_rename_noreplace(const char* src, const char* dst);
// Copies src over dst through a temporary name in dst's directory (fsync,
// rename); src is left alone. 1 on success; on failure dst is untouched and
// no temporary remains. The copy half of fio_move.
int fio_copy_over(const char* src, const char* dst);
// Moves src to the name in dst without ever replacing a file: when the
// name is taken, the names of the `u` letter are tried (dst, a buffer with
// room for 12 more characters, is left holding the name used). Across file
// systems the copy is made under a temporary name beside the target,
// synced and only then renamed, so that no partial file ever shows under
// the name, not even after a crash; the source goes once the copy is in
// place. 1 on success; 0 on failure, with the source kept, dst as asked and
// no temporary left.
int fio_move_unique(const char* src, char* dst);
int fio_create_empty(const char* path);
int fio_exists(char* path);
// 1 when a non-directory of exactly this name exists (no pattern, no
// path translation).
int fio_exists_name(const char* path);
uint32_t fio_temp_name(char* buf, const char* dir);
int fio_delete_wild(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Unlinks exactly this name: 1 when it was removed.
int fio_delete_name(const char* path);
void fio_set_mtime(const char* path, time_t t);
void fio_set_dostime(const char* path, uint16_t dos_date, uint16_t dos_time);
void fio_make_83_name(char* path);

// The name sequence of the `u` letter: each call rewrites path (a buffer with
// room for 12 more characters) to the next name to try; 0 when the sequence
// is used up. Start with a zeroed FioUnique.
struct FioUnique {
  uint8_t started;
  uint8_t arcmail;
  uint8_t last_round;  // ARCmail: on 00000000.su0; others: inbound.fil tried
  uint8_t finished;
  uint8_t width;       // digits written at pos
  uint32_t n;
  size_t ext;          // offset of the extension's first character
  size_t pos;          // offset of the counter
};
int fio_unique_step(FioUnique* u, char* path);
