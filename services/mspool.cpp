/*
 * Writes, reads and removes the numbered files of the spool. A new message goes through a
 * SpoolDraft: mspool_begin opens it, mspool_write or mspool_copy_text fills it, and mspool_commit
 * or mspool_abort ends it and empties the draft. Small files that change go through
 * mspool_replace. The order of syncs, renames and unlinks is what keeps the spool consistent over
 * a crash, so steps must not be swapped.
 */
#include "services/mspool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/fio.h"
#include "core/le.h"
#include "services/mcfg.h"
#include "services/smtpd.h"
#include "services/smtpd_sess.h"

namespace {

constexpr int kCreateTries = 16;

// Closes even when the sync failed, so the handle is not leaked, and reports success only if both
// worked.
bool finish(FileHandle** f) {
  if (*f == nullptr) return false;
  bool ok = fio_sync(*f) == 0;
  if (fio_close(*f) != 0) ok = false;
  *f = nullptr;
  return ok;
}

// Keeps the slash: "a/1.sts" gives "a/". A bare name gives ".", which mspool_sync_dir can open.
std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

}  // namespace

std::string mspool_dir() {
  const SmtpdConfig* cfg = g_smtpd_cfg;
  return cfg != nullptr ? smtpd_spool_dir(*cfg) : std::string();
}

// dir must end with '/', as none is added: "spool/", 26 and ".msg" give "spool/1a.msg".
std::string mspool_path(const std::string& dir, uint32_t n, const char* ext) {
  char name[32];
  std::snprintf(name, sizeof name, "%x%s", n, ext);
  return dir + name;
}

bool mspool_begin(SpoolDraft* d, const std::string& dir, uint32_t (*new_msgno)()) {
  *d = SpoolDraft{};
  if (dir.empty()) return false;
  for (int tries = 0; tries < kCreateTries; ++tries) {
    uint32_t n = new_msgno != nullptr ? new_msgno() : mta_new_msgno();
    FileHandle* f = fio_open(mspool_path(dir, n, ".msg.tmp").c_str(), "wnb65536");
    if (f != nullptr) {
      d->dir = dir;
      d->number = n;
      d->msg = f;
      return true;
    }
    // A taken name is worth another number, up to kCreateTries times. Any other error would meet
    // the next number as well, so it ends the search.
    if (errno != EEXIST) break;
  }
  return false;
}

// The failure sticks: after one failed write later ones are refused, so no text can follow a gap.
// Writing 0 bytes succeeds on a sound draft.
bool mspool_write(SpoolDraft* d, const void* data, size_t n) {
  if (d->msg == nullptr || d->failed) return false;
  if (n > 0 && fio_write(data, 1, n, d->msg) != n) d->failed = true;
  return !d->failed;
}

bool mspool_write(SpoolDraft* d, const std::string& s) { return mspool_write(d, s.data(), s.size()); }

// `ok` carries the first failure through to the cleanup, so a draft marked failed is still closed
// and its files removed. The caller need not abort afterwards.
bool mspool_commit(SpoolDraft* d, const std::string& envelope) {
  if (d->msg == nullptr) return false;
  bool ok = !d->failed;
  if (!finish(&d->msg)) ok = false;
  std::string msg_tmp = mspool_path(d->dir, d->number, ".msg.tmp");
  std::string msg = mspool_path(d->dir, d->number, ".msg");
  std::string dlv_tmp = mspool_path(d->dir, d->number, ".dlv.tmp");
  if (ok) ok = ::rename(msg_tmp.c_str(), msg.c_str()) == 0;
  if (ok) {
    FileHandle* e = fio_open(dlv_tmp.c_str(), "wnb");
    ok = e != nullptr && fio_write(envelope.data(), 1, envelope.size(), e) == envelope.size();
    if (e != nullptr && !finish(&e)) ok = false;
    ok = ok && ::rename(dlv_tmp.c_str(), mspool_path(d->dir, d->number, ".dlv").c_str()) == 0;
    // Until the directory is synced the renames may not outlast a crash, so success is not
    // reported. The envelope is withdrawn before the message, keeping the queue from finding one
    // without the other.
    if (ok && !mspool_sync_dir(d->dir)) {
      ::unlink(mspool_path(d->dir, d->number, ".dlv").c_str());
      ok = false;
    }
    if (!ok) ::unlink(msg.c_str());
  }
  if (!ok) {
    ::unlink(msg_tmp.c_str());
    ::unlink(dlv_tmp.c_str());
  }
  *d = SpoolDraft{};
  return ok;
}

void mspool_abort(SpoolDraft* d) {
  if (d->msg != nullptr) fio_close(d->msg);
  // Number 0 means no file was created. An abort after a commit therefore does nothing.
  if (d->number != 0) ::unlink(mspool_path(d->dir, d->number, ".msg.tmp").c_str());
  *d = SpoolDraft{};
}

bool mspool_sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The temporary file lies beside the target, so the rename stays within one file system and swaps
// old for new in one step; a reader sees one or the other whole.
bool mspool_replace(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  FileHandle* f = fio_open(tmp.c_str(), "wcb");
  bool ok = f != nullptr && fio_write(data.data(), 1, data.size(), f) == data.size();
  if (f != nullptr && !finish(&f)) ok = false;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0 && mspool_sync_dir(dir_of(path));
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

void mspool_remove(const std::string& dir, uint32_t n) {
  ::unlink(mspool_path(dir, n, ".dlv").c_str());
  // Puts the envelope's removal on disk before the message goes; without it a crash could bring
  // the envelope back alone.
  mspool_sync_dir(dir);
  ::unlink(mspool_path(dir, n, ".msg").c_str());
  ::unlink(mspool_path(dir, n, ".sts").c_str());
}

// Time at offset 0, attempts at offset 4. The casts keep the bits, so negative values survive the
// round trip.
void mspool_status_encode(const SpoolStatus& st, uint8_t out[MSPOOL_STATUS_SIZE]) {
  le_put32(out, uint32_t(st.next));
  le_put16(out + 4, uint16_t(st.attempts));
}

void mspool_status_decode(const uint8_t in[MSPOOL_STATUS_SIZE], SpoolStatus* st) {
  st->next = int32_t(le_get32(in));
  st->attempts = int16_t(le_get16(in + 4));
}

int mspool_read_status(const std::string& path, SpoolStatus* st) {
  FileHandle* f = fio_open(path.c_str(), "rb");
  if (f == nullptr) return errno == ENOENT ? 0 : -1;
  uint8_t b[MSPOOL_STATUS_SIZE];
  bool ok = fio_read(b, 1, sizeof b, f) == sizeof b;
  fio_close(f);
  if (!ok) return -1;
  mspool_status_decode(b, st);
  return 1;
}

bool mspool_write_status(const std::string& path, const SpoolStatus& st) {
  uint8_t b[MSPOOL_STATUS_SIZE];
  mspool_status_encode(st, b);
  return mspool_replace(path, std::string(reinterpret_cast<const char*>(b), sizeof b));
}

// "a@x\r\nb@y\n\nc@z" gives sender a@x and recipients b@y and c@z; the last line needs no line
// end.
void mspool_parse_envelope(const std::string& text, SpoolEnvelope* env) {
  *env = SpoolEnvelope{};
  size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(at, end - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > MSPOOL_LINE_MAX) {
      // An overlong first line still uses up the sender's place, so the next line is not taken for
      // the sender.
      if (first) first = false;
      continue;
    }
    if (first) {
      env->sender = line;
      first = false;
    } else if (!line.empty() && env->rcpts.size() < MSPOOL_MAX_RCPTS) {
      env->rcpts.push_back(line);
    }
  }
}

bool mspool_read_envelope(const std::string& path, SpoolEnvelope* env) {
  FileHandle* f = fio_open(path.c_str(), "rb");
  if (f == nullptr) return false;
  // The most an envelope of taken lines can hold, and a little more.
  const size_t cap = (MSPOOL_MAX_RCPTS + 1) * (MSPOOL_LINE_MAX + 2);
  // Reading stops once cap is reached, which bounds the memory a huge file can take. The text may
  // pass cap by less than one buffer.
  std::string text;
  char buf[8192];
  size_t got;
  while ((got = fio_read(buf, 1, sizeof buf, f)) > 0 && text.size() < cap) text.append(buf, got);
  fio_close(f);
  mspool_parse_envelope(text, env);
  return true;
}

std::string mspool_envelope_text(const std::string& sender, const std::vector<std::string>& rcpts) {
  std::string out = sender + "\n";
  for (const std::string& r : rcpts) out += r + "\n";
  return out;
}

// A CR, a LF and a CR LF each end one line: ".a\rb\n" becomes "..a\r\nb\r\n". Both flags must be
// kept between calls, or a CR LF split over two pieces would count as two line ends.
void mspool_to_transmission(const char* data, size_t n, bool* at_line_start, bool* held_cr, std::string* out) {
  for (size_t i = 0; i < n; ++i) {
    char c = data[i];
    if (*held_cr) {
      *held_cr = false;
      out->append("\r\n");
      *at_line_start = true;
      // The LF belongs to the CR just written out. Any other byte goes on below as the first of a
      // new line, so its dot is still doubled.
      if (c == '\n') continue;
    }
    if (c == '\r') {
      *held_cr = true;
      continue;
    }
    if (c == '\n') {
      out->append("\r\n");
      *at_line_start = true;
      continue;
    }
    if (*at_line_start && c == '.') out->push_back('.');
    out->push_back(c);
    *at_line_start = false;
  }
}

// The flags live outside the loop, so line ends and leading dots are handled right across buffer
// borders. An empty file adds nothing. On failure the draft stays open for the caller to abort.
bool mspool_copy_text(FileHandle* in, SpoolDraft* d) {
  bool bol = true, cr = false;
  char buf[65536];
  std::string out;
  size_t got;
  while ((got = fio_read(buf, 1, sizeof buf, in)) > 0) {
    out.clear();
    mspool_to_transmission(buf, got, &bol, &cr, &out);
    if (!mspool_write(d, out)) return false;
  }
  out.clear();
  // A last line without its end gets one; so does a CR held back.
  if (cr || !bol) out = "\r\n";
  return mspool_write(d, out);
}
