// UUCP spool jobs: mail and news leave and enter through a spool directory
// as jobs of three files (command, data, execute). Three name layouts let
// the spool be shared with UUCP programs on different platforms.
//
// Several writers (our own send tasks, other instances, UUCP programs) put
// jobs into one spool, so a name found free may be taken before it is
// created: uucp_job_create creates the three files exclusively and moves on
// to the next sequence number when one of them appears in between.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/fio.h"
#include "core/os_find.h"

struct MailAccount;

// UucpSpool.layout bits 0-1.
constexpr uint8_t UUCP_LAYOUT_DOS = 0;
constexpr uint8_t UUCP_LAYOUT_UNIX = 1;
constexpr uint8_t UUCP_LAYOUT_LETTERS = 2;
constexpr uint8_t UUCP_LAYOUT_MASK = 0x03;

// Size of the path and name buffers of uucp_find_job.
constexpr size_t UUCP_NAME_BUF = 256;

// The spool settings of a UUCP mail account, the mail server or a news
// server.
struct UucpSpool {
  char dir[80];      // the spool directory, ending in '/'
  char system[100];  // the UUCP system name; 6 characters of it go into job names
  char grade;        // the job grade letter
  uint8_t layout;    // bits 0-1: 0 DOS names, 1 Unix names, 2 letter-only DOS names
};

// The spool of a UUCP mail account (type 1).
void uucp_spool_from_account(const MailAccount& account, UucpSpool* spool);

// Finds the first seq, from *seq on, for which none of the three job names
// exists in spool->dir (ignoring case; the DOS forms test any extension
// starting with the type letter). The final names are heap strings (free
// them); *job_id points into *cmd_name. 1 on success, 0 for layout 3 or
// when every sequence number is taken (nothing is allocated then).
int uucp_job_names(const UucpSpool* spool, char** cmd_name, char** data_name, char** exec_name, uint16_t* seq,
                   const char** job_id);

// The three final names of job seq, as uucp_job_names gives them, without
// testing whether they are free (the names of a job made earlier). 1, or 0
// for layout 3 or when memory runs out.
int uucp_job_names_at(const UucpSpool* spool, uint16_t seq, char** cmd_name, char** data_name, char** exec_name,
                      const char** job_id);

// A job whose three files have been created.
struct UucpJob {
  char dir[80];    // the spool directory the names belong to
  char* cmd_name;  // heap strings: the names within the spool directory
  char* data_name;
  char* exec_name;
  const char* job_id;  // points into cmd_name
  FileHandle* cmd;     // opened "wnbCs"; the caller writes, then closes (null after)
  FileHandle* data;
  FileHandle* exec;
};

// Names a job as uucp_job_names does and creates its three files in the
// spool directory, each exclusively: when one of them was created by
// someone else since the test, the files made so far are removed and the
// next seq is tried. 1 with all three open, 0 on failure (nothing is left
// behind, errno tells why).
int uucp_job_create(const UucpSpool* spool, uint16_t* seq, UucpJob* job);
// Closes what is still open and frees the names; with remove, deletes the
// three files first (a job given up). 0, or -1 when a close reported an
// error.
int uucp_job_close(UucpJob* job, bool remove);

// Finds the next incoming rmail (is_mail) or rnews job. The first call,
// with path_buf empty, starts a search of spool->dir through `find`; later
// calls continue it. On 1, name_buf holds the execute file's name and
// path_buf the data file's name (both UUCP_NAME_BUF bytes, names within
// the spool directory). 0 when no more jobs remain; the search is closed.
// Data names that would leave the spool directory are not taken.
int uucp_find_job(const UucpSpool* spool, char* path_buf, char* name_buf, FindData* find, bool is_mail);

// The DOS form of a Unix job file name (such as D.sysnameA1b2c), as a
// heap string: a base-32 digit for the lower-case letters among the last
// five characters, up to 7 characters of the name without the system
// name, '.', and the type letter.
char* uucp_dos_name(const char* unix_name, const char* system);

// A sequence file shared by spool writers (a decimal number on its first
// line), read, advanced and written back under an exclusive lock, so two
// writers never hand out one number. The file must exist; when it does not,
// start is used and no file is made. The stored number plus 1 (or start)
// is tried first; while taken(n, arg) says it is in use the next is
// tried, going back to 0 after limit. *out receives the number found, which
// is also written back. 1 on success, 0 when every number is taken or the
// file cannot be written (errno).
int uucp_seq_next(const char* path, uint32_t start, uint32_t limit, bool (*taken)(uint32_t n, void* arg),
                  void* arg, uint32_t* out);
