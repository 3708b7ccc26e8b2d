/*
 * Names, creates, finds and numbers the three-file jobs of a UUCP spool directory. A UucpSpool
 * carries directory, system, grade and layout, and job_name turns these plus a sequence number
 * into file names. An outgoing job goes from uucp_job_create through uucp_job_names to three
 * exclusive opens, and uucp_job_close must end it to release handles and names. For incoming jobs
 * uucp_find_job reads the execute files and, unless the layout is Unix, maps the data name through
 * uucp_dos_name. uucp_seq_next works apart from these, on a locked number file.
 */
#include "mailxport/uucp.h"

#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cfg_general.h"

namespace {

constexpr char kTypeLetters[3] = {'c', 'd', 'x'};
constexpr const char* kDosExt[3] = {"cmd", "dat", "xqt"};
// One more than the largest uint16_t, so a loop bounded by it sees each sequence number once,
// wherever it starts.
constexpr uint32_t kSeqCount = 65536;

std::string spool_path(const char* dir, const char* name) {
  return std::string(dir) + name;
}

bool exists_in(const char* dir, const char* name) {
  std::string p = spool_path(dir, name);
  // fio_exists may rewrite the name (path translation): give it room.
  char buf[512];
  if (p.size() >= sizeof buf) return true;  // an unusable name counts as taken
  std::memcpy(buf, p.c_str(), p.size() + 1);
  return fio_exists(buf) != 0;
}

// The name part shared by the DOS forms: grade, 'R' and the four digits,
// with the digits raised into letters for the letter-only layout.
std::string dos_base(char grade, uint16_t seq, bool letters) {
  char b[16];
  std::snprintf(b, sizeof b, "%cR%04X", grade, unsigned(seq));
  if (letters) {
    // Starts behind the grade, which stays as given. '0' to '9' become 'G' to 'P', clear of the
    // hex letters A to F, so numbers stay distinct: grade N with 0x1A2B gives NR1A2B, and NRHAIB
    // in letters.
    for (char* p = b + 1; *p != '\0'; ++p)
      if (*p >= '0' && *p <= '9') *p = char(*p + 23);
  }
  return b;
}

// The name tested for being free (final = false) or the final name of the
// job file of type t (0 command, 1 data, 2 execute).
std::string job_name(const UucpSpool* s, int t, uint16_t seq, bool final) {
  char b[64];
  switch (s->layout & UUCP_LAYOUT_MASK) {
    case UUCP_LAYOUT_UNIX: {
      char letter = final ? char(kTypeLetters[t] - 'a' + 'A') : kTypeLetters[t];
      // The system name is cut to six characters: example1 with grade N and 0x1a2b gives
      // c.examplNr1a2b for the test and C.examplNr1a2b as the final name.
      std::snprintf(b, sizeof b, "%c.%.6s%cr%04x", letter, s->system, s->grade, unsigned(seq));
      return b;
    }
    case UUCP_LAYOUT_DOS:
    case UUCP_LAYOUT_LETTERS: {
      bool letters = (s->layout & UUCP_LAYOUT_MASK) == UUCP_LAYOUT_LETTERS;
      std::string base = (letters ? "" : "0") + dos_base(s->grade, seq, letters);
      if (final) return base + "." + kDosExt[t];
      return base + "." + kTypeLetters[t] + "*";
    }
    default:
      return std::string();
  }
}

void free_names(char** c, char** d, char** x) {
  std::free(*c);
  std::free(*d);
  std::free(*x);
  *c = *d = *x = nullptr;
}

// The second blank-separated word of a line ("U user system").
std::string word(const char* line, int index) {
  const char* p = line;
  for (int i = 0;; ++i) {
    while (*p == ' ' || *p == '\t') ++p;
    const char* start = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    // index counts from 0, so index 2 of "U user host" is host. A line with too few words yields
    // an empty string, which the callers treat as missing.
    if (start == p) return std::string();
    if (i == index) return std::string(start, size_t(p - start));
  }
}

// A data file name from an execute file: it must stay a name within the
// spool directory.
bool safe_name(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

// Reads one execute file; true when it is a job of this spool, with the
// data file name in data_name.
bool read_exec_file(const UucpSpool* s, const char* name, bool is_mail, std::string* data_name) {
  std::string path = spool_path(s->dir, name);
  FileHandle* h = fio_open(path.c_str(), "rb");
  if (h == nullptr) return false;
  bool user = false, command = false;
  std::string system, data;
  char line[256];
  const char* want = is_mail ? "rmail" : "rnews";
  while (fio_gets_trim(line, h) != nullptr) {
    if (line[0] == 'U' && (line[1] == ' ' || line[1] == '\t')) {
      std::string sys = word(line, 2);
      // The whole system name must match, ignoring case, not only the six characters used in job
      // names. The spelling in the file is kept for uucp_dos_name.
      if (!sys.empty() && strcasecmp(sys.c_str(), s->system) == 0) {
        user = true;
        system = sys;
      }
    } else if (line[0] == 'F' && (line[1] == ' ' || line[1] == '\t')) {
      data = word(line, 1);
    } else if (line[0] == 'C' && (line[1] == ' ' || line[1] == '\t')) {
      std::string cmd = word(line, 1);
      if (cmd.compare(0, 5, want) == 0) command = true;
    }
  }
  fio_close(h);
  if (!user || !command || !safe_name(data)) return false;
  if ((s->layout & UUCP_LAYOUT_MASK) == UUCP_LAYOUT_UNIX) {
    *data_name = data;
  } else {
    char* dos = uucp_dos_name(data.c_str(), system.c_str());
    if (dos == nullptr) return false;
    *data_name = dos;
    std::free(dos);
  }
  return safe_name(*data_name);
}

}  // namespace

void uucp_spool_from_account(const MailAccount& account, UucpSpool* spool) {
  std::memset(spool, 0, sizeof *spool);
  std::snprintf(spool->dir, sizeof spool->dir, "%s", account.dir);
  std::snprintf(spool->system, sizeof spool->system, "%s", account.uucp_system);
  spool->grade = char(account.uucp_grade);
  spool->layout = account.uucp_layout;
}

int uucp_job_names(const UucpSpool* spool, char** cmd_name, char** data_name, char** exec_name, uint16_t* seq,
                   const char** job_id) {
  if (spool == nullptr || cmd_name == nullptr || data_name == nullptr || exec_name == nullptr ||
      seq == nullptr || job_id == nullptr)
    return 0;
  uint8_t layout = spool->layout & UUCP_LAYOUT_MASK;
  if (layout == 3) return 0;
  // *seq is 16 bits wide and wraps from 65535 to 0. On success it stays at the number found; after
  // a full round without success it is back at its start.
  for (uint32_t tries = 0; tries < kSeqCount; ++tries, ++*seq) {
    bool taken = false;
    for (int t = 0; t < 3 && !taken; ++t)
      taken = exists_in(spool->dir, job_name(spool, t, *seq, false).c_str());
    if (taken) continue;
    return uucp_job_names_at(spool, *seq, cmd_name, data_name, exec_name, job_id);
  }
  return 0;
}

int uucp_job_names_at(const UucpSpool* spool, uint16_t seq, char** cmd_name, char** data_name, char** exec_name,
                      const char** job_id) {
  uint8_t layout = spool->layout & UUCP_LAYOUT_MASK;
  if (layout == 3) return 0;
  *cmd_name = ::strdup(job_name(spool, 0, seq, true).c_str());
  *data_name = ::strdup(job_name(spool, 1, seq, true).c_str());
  *exec_name = ::strdup(job_name(spool, 2, seq, true).c_str());
  if (*cmd_name == nullptr || *data_name == nullptr || *exec_name == nullptr) {
    free_names(cmd_name, data_name, exec_name);
    return 0;
  }
  // The Unix id is the last six characters: C.examplNr1a2b gives Nr1a2b. DOS skips the leading 0
  // and keeps the extension, as in NR1A2B.cmd. The id is no string of its own and dies with
  // *cmd_name.
  size_t len = std::strlen(*cmd_name);
  if (layout == UUCP_LAYOUT_UNIX)
    *job_id = *cmd_name + (len >= 6 ? len - 6 : 0);
  else if (layout == UUCP_LAYOUT_DOS)
    *job_id = *cmd_name + 1;
  else
    *job_id = *cmd_name;
  return 1;
}

int uucp_job_create(const UucpSpool* spool, uint16_t* seq, UucpJob* job) {
  if (spool == nullptr || seq == nullptr || job == nullptr) {
    errno = EINVAL;
    return 0;
  }
  // From here on a failed call leaves null names and handles, so passing the job to uucp_job_close
  // afterwards does no harm.
  std::memset(job, 0, sizeof *job);
  if ((spool->layout & UUCP_LAYOUT_MASK) == 3) {
    errno = EINVAL;
    return 0;
  }
  std::snprintf(job->dir, sizeof job->dir, "%s", spool->dir);
  for (uint32_t tries = 0; tries < kSeqCount; ++tries) {
    if (!uucp_job_names(spool, &job->cmd_name, &job->data_name, &job->exec_name, seq, &job->job_id)) {
      errno = EEXIST;
      return 0;
    }
    char* names[3] = {job->cmd_name, job->data_name, job->exec_name};
    FileHandle* files[3] = {nullptr, nullptr, nullptr};
    int made = 0;
    int err = 0;
    for (; made < 3; ++made) {
      std::string p = spool_path(spool->dir, names[made]);
      files[made] = fio_open(p.c_str(), "wnb");
      if (files[made] == nullptr) {
        err = errno;
        break;
      }
    }
    if (made == 3) {
      job->cmd = files[0];
      job->data = files[1];
      job->exec = files[2];
      return 1;
    }
    // Undo only what this call created.
    for (int i = 0; i < made; ++i) {
      fio_close(files[i]);
      fio_delete_name(spool_path(spool->dir, names[i]).c_str());
    }
    free_names(&job->cmd_name, &job->data_name, &job->exec_name);
    job->job_id = nullptr;
    // Only a name collision makes the next number worth trying; another error, such as a missing
    // directory, would come back for each number.
    if (err != EEXIST) {
      errno = err;
      return 0;
    }
    // Someone took the number between the test and the create.
    ++*seq;
  }
  errno = EEXIST;
  return 0;
}

int uucp_job_close(UucpJob* job, bool remove) {
  if (job == nullptr) return 0;
  int r = 0;
  // Each handle is closed even if an earlier close failed. Files are closed before they are
  // deleted, and the names are freed last because the deletion needs them.
  FileHandle** files[3] = {&job->cmd, &job->data, &job->exec};
  for (FileHandle** f : files) {
    if (*f != nullptr && fio_close(*f) != 0) r = -1;
    *f = nullptr;
  }
  if (remove) {
    for (char* n : {job->cmd_name, job->data_name, job->exec_name})
      if (n != nullptr) fio_delete_name(spool_path(job->dir, n).c_str());
  }
  free_names(&job->cmd_name, &job->data_name, &job->exec_name);
  job->job_id = nullptr;
  return r;
}

int uucp_find_job(const UucpSpool* spool, char* path_buf, char* name_buf, FindData* find, bool is_mail) {
  if (spool == nullptr || path_buf == nullptr || name_buf == nullptr || find == nullptr) return 0;
  int r;
  // path_buf carries the state of the search between calls: empty starts one, anything else
  // continues it. The caller must leave the last result in it and pass the same find.
  if (path_buf[0] == '\0') {
    bool unix_names = (spool->layout & UUCP_LAYOUT_MASK) == UUCP_LAYOUT_UNIX;
    std::string pattern = std::string(spool->dir) + (unix_names ? "x.*" : "*.x*");
    r = os_find_first(pattern.c_str(), 0, find);
  } else {
    r = os_find_next(find);
  }
  for (; r == 0; r = os_find_next(find)) {
    std::string data;
    if (!read_exec_file(spool, find->name, is_mail, &data)) continue;
    if (data.size() >= UUCP_NAME_BUF || std::strlen(find->name) >= UUCP_NAME_BUF) continue;
    std::snprintf(name_buf, UUCP_NAME_BUF, "%s", find->name);
    std::snprintf(path_buf, UUCP_NAME_BUF, "%s", data.c_str());
    return 1;
  }
  // The search is closed only here, so after a return of 1 it stays open. Emptying path_buf makes
  // the next call start afresh.
  os_find_close(find);
  path_buf[0] = '\0';
  return 0;
}

char* uucp_dos_name(const char* unix_name, const char* system) {
  if (unix_name == nullptr) return nullptr;
  if (system == nullptr) system = "";
  char type = unix_name[0];
  const char* rest =
      (type != '\0' && unix_name[1] != '\0') ? unix_name + 2 : unix_name + std::strlen(unix_name);
  size_t sys_len = std::strlen(system);
  if (sys_len > 7) sys_len = 7;
  if (sys_len > 0 && std::strlen(rest) >= sys_len && strncasecmp(rest, system, sys_len) == 0) rest += sys_len;
  size_t len = std::strlen(rest);
  const char* tail = rest + (len > 7 ? len - 7 : 0);
  size_t tail_len = std::strlen(tail);
  // One bit for each of the last five characters, set for a lower-case letter, so names that
  // differ only in the case of those letters stay apart. D.hostA1b2c with system host leaves
  // A1b2c, bits 00101, and becomes 5A1b2c.D.
  unsigned bits = 0;
  for (size_t i = tail_len > 5 ? tail_len - 5 : 0; i < tail_len; ++i)
    bits = (bits << 1) | ((tail[i] >= 'a' && tail[i] <= 'z') ? 1u : 0u);
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  std::string out;
  out += kDigits[bits & 31];
  out.append(tail, tail_len);
  out += '.';
  if (type != '\0') out += type;
  return ::strdup(out.c_str());
}

int uucp_seq_next(const char* path, uint32_t start, uint32_t limit, bool (*taken)(uint32_t n, void* arg),
                  void* arg, uint32_t* out) {
  if (path == nullptr || taken == nullptr || out == nullptr) {
    errno = EINVAL;
    return 0;
  }
  FileHandle* h = fio_open(path, "+b");
  if (h == nullptr && errno != ENOENT) return 0;
  uint32_t n = start;
  if (h != nullptr) {
    // The lock goes with the open file: it ends when the handle is closed.
    while (::flock(h->fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int e = errno;
        fio_close(h);
        errno = e;
        return 0;
      }
    }
    // The lock covers the reading, the taken tests and the write. taken must therefore not call
    // this function for the same file, as it would wait for the lock held here.
    char line[32];
    unsigned long v = 0;
    // With limit 9999 a stored 41 leads to 42 and a stored 9999 to 0. An empty or non-numeric line
    // counts as 0, so 1 is tried first.
    if (fio_gets_trim(line, h) != nullptr) v = std::strtoul(line, nullptr, 10);
    n = v >= limit ? 0 : uint32_t(v + 1);
  }
  if (n > limit) n = 0;
  bool found = false;
  // There are limit + 1 numbers from 0 to limit. The 64-bit counter lets the loop end even when
  // limit is the largest uint32_t.
  for (uint64_t tries = 0; tries <= uint64_t(limit); ++tries) {
    if (!taken(n, arg)) {
      found = true;
      break;
    }
    n = n >= limit ? 0 : n + 1;
  }
  int ok = found ? 1 : 0;
  if (h != nullptr) {
    if (found) {
      char text[16];
      int len = std::snprintf(text, sizeof text, "%u\n", unsigned(n));
      // The flush must come before the cut, so that the buffered text is in the file when its
      // length is set. The cut removes the rest of a longer old number, as when 9999 gives way to
      // 0.
      if (fio_seek(h, 0, SEEK_SET) != 0 || fio_write(text, 1, size_t(len), h) != size_t(len) ||
          fio_flush(h) != 0 || ::ftruncate(h->fd, len) != 0)
        ok = 0;
    }
    int e = errno;
    if (fio_close(h) != 0) ok = 0;
    if (!ok) errno = e;
  }
  if (!found) errno = EEXIST;
  if (ok) *out = n;
  return ok;
}
