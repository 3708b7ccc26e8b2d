// The binkp receive machine: the peer's handshake (options, addresses,
// password), the files it sends into the work directory, and their move
// into the inbound once complete.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/md5.h"
#include "core/os_time.h"
#include "fido/inb.h"
#include "fido/mif_sem.h"
#include "fido/q_sess.h"
#include "fido/route.h"
#include "sessions/bink_sess_state.h"

// ---- the MD5 of a large file, beside the session

static void* digest_thread(void* arg) {
  BinkDigest& d = *static_cast<BinkDigest*>(arg);
  std::unique_lock<std::mutex> lock(d.m);
  for (;;) {
    d.cv.wait(lock, [&d] { return !d.full.empty() || d.closing; });
    if (d.full.empty()) return nullptr;
    std::vector<uint8_t> chunk = std::move(d.full.front());
    d.full.pop_front();
    d.cv.notify_all();
    lock.unlock();
    md5_update(&d.ctx, chunk.data(), chunk.size());
    // What was digested was written before it was handed over: it goes to
    // the disk from this thread, not the session's. Bytes still in the
    // session's buffer are left to the commit's sync.
    d.at += int64_t(chunk.size());
    if (d.at - d.written_out >= kWriteBehind) {
      sync_file_range(d.fd, d.written_out, d.at - d.written_out, SYNC_FILE_RANGE_WRITE);
      d.written_out = d.at;
    }
    lock.lock();
  }
}

// Digests what was handed over and ends the thread.
static void digest_join(BinkDigest& d) {
  if (!d.running) return;
  {
    std::lock_guard<std::mutex> lock(d.m);
    if (!d.filling.empty()) d.full.push_back(std::move(d.filling));
    d.filling.clear();
    d.closing = true;
  }
  d.cv.notify_all();
  pthread_join(d.th, nullptr);
  d.running = false;
}

BinkDigest::~BinkDigest() { digest_join(*this); }

// From here on the file's data is digested beside the session, when it is
// large enough for that to pay; without a thread it stays on this one.
static void digest_end(BinkSession& s, bool keep);

static void digest_begin(BinkSession& s) {
  digest_end(s, false);
  if (s.in_size < kDigestAsideFrom) return;
  auto d = std::make_unique<BinkDigest>();
  d->ctx = s.rf.md5;
  d->fd = s.in->fd;
  d->at = d->written_out = s.in_pos;
  if (pthread_create(&d->th, nullptr, digest_thread, d.get()) != 0) return;
  d->running = true;
  s.digest = std::move(d);
}

static void digest_data(BinkSession& s, const uint8_t* data, size_t len) {
  if (!s.digest) {
    md5_update(&s.rf.md5, data, len);
    return;
  }
  BinkDigest& d = *s.digest;
  d.filling.insert(d.filling.end(), data, data + len);
  if (d.filling.size() < kDigestChunk) return;
  {
    std::unique_lock<std::mutex> lock(d.m);
    d.cv.wait(lock, [&d] { return d.full.size() < kDigestWaiting; });
    d.full.push_back(std::move(d.filling));
  }
  d.cv.notify_all();
  d.filling = std::vector<uint8_t>();
  d.filling.reserve(kDigestChunk + 65536);
}

// Ends digesting beside the session; with `keep` the file's record gets
// the context back (the file is whole), else it is dropped.
static void digest_end(BinkSession& s, bool keep) {
  if (!s.digest) return;
  std::unique_ptr<BinkDigest> d = std::move(s.digest);
  digest_join(*d);
  if (keep) s.rf.md5 = d->ctx;
}

static void close_in(BinkSession& s, bool remove) {
  digest_end(s, false);
  if (s.in) fio_close(s.in);
  s.in = nullptr;
  if (remove && !s.in_path.empty()) fio_delete_name(s.in_path.c_str());
  s.in_path.clear();
}

static void ensure_work_dir(BinkSession& s) {
  if (!s.work_dir.empty()) return;
  char a[32] = "0:0/0";
  if (!s.remote.empty()) addr_format(a, s.remote[0]);
  uint32_t c = util_crc32_update(a, strlen(a), 0xFFFFFFFFu);
  char buf[sizeof g_cfg.work_dir + 16];
  snprintf(buf, sizeof buf, "%s%lx", g_cfg.work_dir, (unsigned long)c);
  mkdir(buf, 0770);
  s.work_dir = buf;
}

static std::string in_args(const BinkSession& s) { return bink_file_args(s.rf.name, s.in_size, s.in_time); }

// The peer keeps the file and offers it again in a later session. Its
// data still on the way is dropped without a word.
static void skip_in(BinkSession& s) {
  bink_queue_cmd(s, M_SKIP, in_args(s));
  close_in(s, true);
  if (s.rstate == R_FILE) s.draining = true;
  s.rstate = R_BETWEEN;
}

// Feeds the first n bytes of the open file through the checksums.
static void digest_prefix(BinkSession& s, int64_t n) {
  s.rf.crc = 0xFFFFFFFFu;
  md5_init(&s.rf.md5);
  if (s.rf.node && s.rf.node->secrets && s.rf.node->secrets->session_password &&
      s.rf.node->secrets->session_password[0])
    md5_update(&s.rf.md5, s.rf.node->secrets->session_password, strlen(s.rf.node->secrets->session_password));
  fio_seek(s.in, 0, SEEK_SET);
  int64_t left = n;
  std::vector<uint8_t> b(left > 0 ? 65536 : 0);
  while (left > 0) {
    size_t got = fio_read(b.data(), 1, size_t(std::min<int64_t>(left, int64_t(b.size()))), s.in);
    if (got == 0) break;
    s.rf.crc = util_crc32_update(b.data(), got, s.rf.crc);
    md5_update(&s.rf.md5, b.data(), got);
    left -= int64_t(got);
  }
  fio_seek(s.in, long(n), SEEK_SET);
  s.in_pos = n;
  s.in_written_out = n;
}

// Where the peer's files go: the secure inbound only when both sides hold
// the session password.
static const char* inbound_of(const BinkSession& s, const NodeRecord* node) {
  return s.secure ? inb_inbound_dir(node) : g_cfg.inbound_dir;
}

static std::string base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static std::string dir_of(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? std::string(path, size_t(slash - path + 1)) : std::string();
}

// The file is whole. It is flushed, given its time, and its writing-out is
// started; it waits in the work directory to be committed with the others
// of its group (bink_commit_in). Whatever fails on the way is answered with
// M_SKIP, so that the peer keeps its file.
static void complete_in(BinkSession& s) {
  digest_end(s, true);
  s.rstate = R_BETWEEN;
  int err = 0;
  if (!s.in) {
    err = EBADF;
  } else {
    errno = 0;
    if (fio_flush(s.in) != 0) err = errno ? errno : EIO;
  }
  if (err != 0) {
    bink_log_msg(s, LOG_ERROR, kMsgCannotWrite, s.rf.name, strerror(err));
    bink_status(s, msg(kMsgWriteFailed));
    skip_in(s);
    return;
  }
  if (s.in_time != 0) {
    // The time goes on before the sync, so that it is made safe with the
    // data; the rename keeps it.
    struct timespec ts[2] = {{0, 0}, {time_t(s.in_time), 0}};
    futimens(s.in->fd, ts);
  }
  // Start writing the data out now: the commit's sync then mostly waits
  // for what is already on its way, for the whole group at once.
  sync_file_range(s.in->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (s.pending_in.empty()) s.commit_deadline = os_ticks_now(kCommitTicks);
  BinkPendingIn p;
  p.f = s.in;
  p.work_path = s.in_path;
  p.rf = s.rf;
  p.size = s.in_size;
  p.time = s.in_time;
  s.pending_in.push_back(std::move(p));
  s.pending_bytes += s.in_size;
  s.in = nullptr;
  s.in_path.clear();
  if (bink_commit_due(s)) bink_commit_in(s);
}

bool bink_commit_due(const BinkSession& s) {
  return !s.pending_in.empty() && (s.pending_in.size() >= kCommitFiles || s.pending_bytes >= kCommitBytes ||
                                   os_ticks_expired(s.commit_deadline));
}

// The group: every file synced, then moved into its inbound, then each
// inbound synced once; a file is confirmed only when all three held for it.
void bink_commit_in(BinkSession& s) {
  if (s.pending_in.empty()) return;
  std::vector<BinkPendingIn> group;
  group.swap(s.pending_in);
  s.pending_bytes = 0;
  // The data first, with one sync for the whole group (the files were
  // opened in the order they arrived), and only then the names.
  std::vector<FileHandle*> hs(group.size());
  for (size_t i = 0; i < group.size(); ++i) hs[i] = group[i].f;
  std::vector<int> err(group.size(), 0);
  fio_sync_group(hs.data(), hs.size(), err.data());
  for (size_t i = 0; i < group.size(); ++i) {
    errno = 0;
    if (fio_close(group[i].f) != 0 && err[i] == 0) err[i] = errno ? errno : EIO;
    group[i].f = nullptr;
  }
  std::vector<char> moved(group.size(), 0);
  std::vector<std::string> dirs;
  for (size_t i = 0; i < group.size(); ++i) {
    BinkPendingIn& g = group[i];
    std::string args = bink_file_args(g.rf.name, g.size, g.time);
    if (err[i] != 0) {
      bink_log_msg(s, LOG_ERROR, kMsgCannotWrite, g.rf.name, strerror(err[i]));
      bink_status(s, msg(kMsgWriteFailed));
      bink_queue_cmd(s, M_SKIP, args);
      fio_delete_name(g.work_path.c_str());
      continue;
    }
    char safe[kNameField];
    inb_safe_name(g.rf.name, safe, sizeof safe, INB_NAME_TRANSFER);
    const char* dir = inbound_of(s, g.rf.node);
    char dst[sizeof g.rf.path];
    int n = snprintf(dst, sizeof dst, "%s%s", dir, safe);
    if (n < 0 || size_t(n) >= sizeof dst) errno = ENAMETOOLONG;
    if (n < 0 || size_t(n) >= sizeof dst || !inb_move_free_unsynced(g.work_path.c_str(), dst, sizeof dst)) {
      // The whole file stays in the work directory: the peer's next offer
      // of it completes it there.
      bink_log_msg(s, LOG_ERROR, kMsgCannotMove, g.rf.name, dir, strerror(errno));
      bink_queue_cmd(s, M_SKIP, args);
      continue;
    }
    memcpy(g.rf.path, dst, sizeof dst);
    moved[i] = 1;
    std::string d = dir_of(dst);
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  }
  for (const std::string& d : dirs) {
    if (inb_sync_dir(d.c_str()) == 0) continue;
    int e = errno;
    // Not known to be safe: the peer keeps these files and sends them again.
    for (size_t i = 0; i < group.size(); ++i) {
      if (!moved[i] || dir_of(group[i].rf.path) != d) continue;
      moved[i] = 0;
      bink_log_msg(s, LOG_ERROR, kMsgCannotMove, group[i].rf.name, d.c_str(), strerror(e));
      bink_queue_cmd(s, M_SKIP, bink_file_args(group[i].rf.name, group[i].size, group[i].time));
    }
  }
  for (size_t i = 0; i < group.size(); ++i) {
    if (!moved[i]) continue;
    BinkPendingIn& g = group[i];
    bink_queue_cmd(s, M_GOT, bink_file_args(g.rf.name, g.size, g.time));
    char from[32] = "?";
    if (g.rf.node && g.rf.node->aka_count) addr_format(from, g.rf.node->akas[0]);
    log_msg(LOG_FILE, kMsgReceived, from, g.rf.name, (unsigned long)g.size);
    std::string stored = base_name(g.rf.path);
    if (stored != g.rf.name) log_msg(LOG_FILE, kMsgStoredAs, g.rf.name, stored.c_str());
    bink_status(s, msg(kMsgReceivedStatus, g.rf.name));
    g.rf.size = uint64_t(g.size);
    inb_file_arrived(&g.rf, INB_SESSION);
  }
  s.activity = true;
}

// The partial of one announced file: name, size and time all go into its
// name, so a partial is only ever resumed for the very same file. A name
// too long for that gives way, and the CRC of the whole name keeps two such
// names apart.
static std::string partial_path(BinkSession& s, const BinkFileArgs& a) {
  ensure_work_dir(s);
  char safe[kNameField];
  inb_safe_name(a.name.c_str(), safe, sizeof safe, INB_NAME_TRANSFER);
  char tail[64];
  snprintf(tail, sizeof tail, ".%" PRIx64 ".%" PRIx64, uint64_t(a.size), uint64_t(a.time));
  std::string name = safe;
  if (name.size() + strlen(tail) > NAME_MAX) {
    char crc[16];
    snprintf(crc, sizeof crc, ".%08x", unsigned(util_crc32_update(a.name.data(), a.name.size(), 0xFFFFFFFFu)));
    name.resize(NAME_MAX - strlen(tail) - strlen(crc));
    name += crc;
  }
  return s.work_dir + "/" + name + tail;
}

static void start_in(BinkSession& s, const char* text) {
  s.restarts = 0;
  s.draining = false;
  BinkFileArgs a;
  int rc = bink_parse_file_args(text, 4, &a);
  if (rc == BINK_ARGS_BAD_NAME) {
    // Refused by name alone: the link goes on with the peer's other files.
    std::string shown = a.name.substr(0, 120);
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20) c = '?';
    bink_log_msg(s, LOG_ERROR, kMsgBadName, shown.c_str());
    char tail[48];
    snprintf(tail, sizeof tail, " %" PRId64 " %" PRId64, a.size, a.time);
    bink_queue_cmd(s, M_SKIP, a.wire_name + tail);
    return;
  }
  if (rc != BINK_ARGS_OK) {
    bink_log_msg(s, LOG_ERROR, kMsgBadFile);
    bink_emit_err(s, kMsgBadFile);
    s.rstate = R_BETWEEN;
    s.failed = true;
    return;
  }
  if (!a.option.empty()) {
    // Compressed (or otherwise changed) data we never asked for: taking it
    // as the file would store something else than was sent.
    bink_log_msg(s, LOG_ERROR, kMsgNotAgreed, a.name.c_str(), a.option.c_str());
    bink_queue_cmd(s, M_SKIP, bink_file_args(a.name, a.size, a.time));
    return;
  }
  snprintf(s.rf.name, sizeof s.rf.name, "%s", a.name.c_str());
  s.in_size = a.size;
  s.in_time = a.time;
  s.in_crc_announced = a.has_crc ? ~a.crc : 0;
  s.in_has_crc = s.crc && a.has_crc;
  s.in_path = partial_path(s, a);
  snprintf(s.rf.path, sizeof s.rf.path, "%s", s.in_path.c_str());
  bool exists = fio_exists_name(s.in_path.c_str()) != 0;
  if (exists) {
    // The same name, size and time again while the first copy waits for
    // its commit: that one goes into the inbound first, this one starts anew.
    for (const BinkPendingIn& p : s.pending_in)
      if (p.work_path == s.in_path) {
        bink_commit_in(s);
        exists = fio_exists_name(s.in_path.c_str()) != 0;
        break;
      }
  }
  s.in = fio_open(s.in_path.c_str(), exists ? "+ab65536" : "n+b65536");
  if (!s.in) {
    bink_log_msg(s, LOG_ERROR, kMsgRecvOpenFailed, s.in_path.c_str());
    bink_queue_cmd(s, M_SKIP, bink_file_args(a.name, a.size, a.time));
    s.in_path.clear();
    return;
  }
  bink_progress_start(s, s.rx_prog, a.size, 0, msg(kMsgReceiving, s.rf.name, long(a.size)));
  struct stat st {};
  int64_t have = fstat(s.in->fd, &st) == 0 ? int64_t(st.st_size) : 0;
  if (have > a.size) {
    // Longer than the file can be: not ours after all, start again.
    fio_close(s.in);
    s.in = fio_open(s.in_path.c_str(), "+cb65536");
    if (!s.in) {
      skip_in(s);
      return;
    }
    have = 0;
  }
  if (s.in_has_crc) s.rf.flags |= RF_CRC_VALID; else s.rf.flags &= uint8_t(~RF_CRC_VALID);
  s.rf.announced_crc = s.in_crc_announced;
  digest_prefix(s, have);
  digest_begin(s);
  s.rx_prog.present = uint64_t(have);
  s.rstate = R_FILE;
  s.discarding = false;
  if (have != a.offset) {
    char tail[32];
    snprintf(tail, sizeof tail, " %" PRId64, have);
    bink_queue_cmd(s, M_GET, bink_file_args(a.name, a.size, a.time) + tail);
    s.discarding = true;
  } else if (have == a.size) {
    complete_in(s);
  }
}

static void restart_in(BinkSession& s, const BinkFileArgs& a) {
  if (++s.restarts > kMaxRestarts) {
    skip_in(s);
    return;
  }
  int64_t off = a.has_offset && a.offset >= 0 ? a.offset : 0;
  if (fio_flush(s.in) != 0) {
    bink_log_msg(s, LOG_ERROR, kMsgCannotWrite, s.rf.name, strerror(errno ? errno : EIO));
    skip_in(s);
    return;
  }
  struct stat st {};
  int64_t have = fstat(s.in->fd, &st) == 0 ? int64_t(st.st_size) : 0;
  if (off > have || a.size != s.in_size || a.time != s.in_time) {
    skip_in(s);
    return;
  }
  digest_end(s, false);
  digest_prefix(s, off);
  digest_begin(s);
  s.rx_prog.present = uint64_t(off);
  s.discarding = false;
  if (off == s.in_size) complete_in(s);
}

static void in_data(BinkSession& s, uint8_t* data, size_t len) {
  if (!s.in || s.discarding) return;
  if (s.in_pos + int64_t(len) > s.in_size) {
    skip_in(s);
    return;
  }
  errno = 0;
  if (fio_write(data, 1, len, s.in) != len) {
    bink_log_msg(s, LOG_ERROR, kMsgCannotWrite, s.rf.name, strerror(errno ? errno : EIO));
    bink_status(s, msg(kMsgWriteFailed));
    skip_in(s);
    return;
  }
  s.in_pos += int64_t(len);
  if (!s.digest && s.in_pos - s.in_written_out >= kWriteBehind) {
    // A large file goes out to the disk while it arrives, so that the
    // commit's sync finds little left to write (the digest thread does it
    // where there is one).
    if (fio_flush(s.in) != 0) {
      bink_log_msg(s, LOG_ERROR, kMsgCannotWrite, s.rf.name, strerror(errno ? errno : EIO));
      bink_status(s, msg(kMsgWriteFailed));
      skip_in(s);
      return;
    }
    sync_file_range(s.in->fd, s.in_written_out, s.in_pos - s.in_written_out, SYNC_FILE_RANGE_WRITE);
    s.in_written_out = s.in_pos;
  }
  if (s.hist) s.hist->bytes_received += len;
  s.rf.crc = util_crc32_update(data, len, s.rf.crc);
  digest_data(s, data, len);
  if (bink_progress_update(s, s.rx_prog, s.in_pos) == PROG_ABORT) {
    bink_end_session(s);
    return;
  }
  if (s.in_pos == s.in_size) {
    prog_finish(s.window, &s.rx_prog);
    if (s.in_has_crc && s.in_crc_announced != s.rf.crc) {
      bink_log_msg(s, LOG_ERROR, kMsgCrcBad, s.rf.name);
      if (s.crc_failures >= 2) {
        bink_log_msg(s, LOG_ERROR, kMsgCrcTooMany);
        bink_emit_err(s, kMsgCrcTooMany);
        s.failed = true;
        return;
      }
      ++s.crc_failures;
      skip_in(s);
      return;
    }
    complete_in(s);
  }
}

// The next blank-separated word of *p (moved behind it); false at the end.
static bool next_word(const char** p, std::string* word) {
  while (**p == ' ') ++*p;
  if (!**p) return false;
  const char* e = *p;
  while (*e && *e != ' ') ++e;
  word->assign(*p, size_t(e - *p));
  *p = e;
  return true;
}

static void handle_opt(BinkSession& s, const char* text) {
  const char* p = text + 3;
  std::string tok;
  while (next_word(&p, &tok)) {
    const char* t = tok.c_str();
    if (bink_istarts(t, "CRYPT-")) {
      s.crypt_req = true;
      const char* m = t + 6;
      if (s.calling) {
        if (bink_node_crypt(s.node)) {
          uint8_t kind = (s.node->secrets->flags & 0x02) ? CIPHER_SCRAMBLER : CIPHER_BLOWFISH;
          if ((kind == CIPHER_BLOWFISH && strcasecmp(m, "BLOWFISH-CFB64") == 0) ||
              (kind == CIPHER_SCRAMBLER && strcasecmp(m, "XSCODER") == 0)) {
            s.key = s.node->secrets->crypt_key;
            s.cipher_kind = kind;
          }
        }
      } else if (strcasecmp(m, "BLOWFISH-CFB64") == 0) {
        bink_queue_cmd(s, M_NUL, "OPT CRYPT-BLOWFISH-CFB64");
      } else if (strcasecmp(m, "XSCODER") == 0) {
        bink_queue_cmd(s, M_NUL, "OPT CRYPT-XSCODER");
      }
    } else if (bink_istarts(t, "CRAM-")) {
      const char* dash = strchr(t + 5, '-');
      if (!dash) continue;
      std::string algos(t + 5, size_t(dash - (t + 5)));
      size_t pos = 0;
      while (pos <= algos.size()) {
        size_t slash = algos.find('/', pos);
        std::string item = algos.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (strcasecmp(item.c_str(), "MD5") == 0) {
          s.challenge_seen = true;
          s.peer_challenge = dash + 1;
        }
        if (slash == std::string::npos) break;
        pos = slash + 1;
      }
    } else if (bink_istarts(t, "MB")) {
      s.mb = true;
      if (!s.calling) s.rf.flags |= RF_FREQ_ALLOWED;
    } else if (bink_istarts(t, "NR")) {
      log_msg(LOG_TRACE, kMsgNrMode);
      s.nr_wanted = false;
      if (!s.nr && !s.calling) bink_queue_cmd(s, M_NUL, "OPT NR");
      s.nr = true;
    } else if (bink_istarts(t, "CRC")) {
      s.crc = true;
    }
  }
}

static void handle_nul(BinkSession& s, const char* text) {
  if (bink_istarts(text, "OPT")) {
    handle_opt(s, text);
  } else if (bink_istarts(text, "VER ")) {
    const char* b = strstr(text, "binkp/");
    if (b && strchr(b, '.')) {
      int major = atoi(b + 6), minor = atoi(strchr(b, '.') + 1);
      if (uint16_t(major * 100 + minor) > 100) {
        s.mb = true;
        if (s.nr_wanted) s.nr = true;
      }
    }
  } else if (bink_istarts(text, "SYS ") && s.hist) {
    size_t n = std::min<size_t>(strlen(text + 4), HISTORY_NAME_MAX);
    memcpy(s.hist->name, text + 4, n);
    s.hist->name_len = uint8_t(n);
  }
}

// A handshake line into the log while the unauthenticated peer still has
// lines left; the first line beyond says that the rest goes unlogged.
static bool budget_allows(BinkSession& s) {
  if (s.rstate != R_HANDSHAKE) return true;
  if (s.log_budget > 0) {
    --s.log_budget;
    return true;
  }
  if (s.log_budget == 0) {
    --s.log_budget;
    bink_log_msg(s, LOG_SESSION, kMsgLogQuiet);
  }
  return false;
}

static void handshake_log(BinkSession& s, const char* text) {
  std::string t = text;
  for (char& c : t)
    if (c == '_') c = ' ';
  while (!t.empty()) {
    size_t cut = t.size();
    if (cut > 200) {
      size_t b = t.rfind(' ', 200);
      cut = b == std::string::npos ? t.size() : b;
    }
    std::string piece = t.substr(0, cut);
    if (budget_allows(s)) log_write(LOG_SCREEN | LOG_TRACE, "BinkP: %s", piece.c_str());
    bink_status(s, piece);
    t.erase(0, cut < t.size() ? cut + 1 : cut);
  }
}

// Why an address of the peer ends the session before the password.
enum AdrVerdict { ADR_OK, ADR_OURS, ADR_BUSY };

static AdrVerdict take_address(BinkSession& s, const FtnAddr& a) {
  char text[64];
  addr_format(text, a);
  if (a.zone == 0 || addr_is_own_aka(a)) {
    bink_log_msg(s, LOG_ERROR, kMsgOwnAddress, text);
    return ADR_OURS;
  }
  for (const FtnAddr& r : s.remote)
    if (g_addr_cmp(r, a) == 0) return ADR_OK;
  int rc = mif_busy_check(a) ? MIF_BUSY_TAKEN : mif_busy_create(a);
  if (rc == MIF_BUSY_TAKEN) {
    bink_log_msg(s, LOG_SESSION, kMsgBusyAddress, text);
    return ADR_BUSY;
  }
  if (rc == MIF_BUSY_CREATED) s.busy_created.push_back(a);
  if (s.hist && s.hist->zone == 0) {
    s.hist->zone = a.zone;
    s.hist->net = a.net;
    s.hist->node = a.node;
    s.hist->point = a.point;
  }
  s.remote.push_back(a);
  return ADR_OK;
}

// The answering side's record of an unknown caller. Its address list is the
// session's, whose room is reserved at the start: it never moves.
static void update_temp_node(BinkSession& s) {
  if (!s.temp_node) {
    s.temp_node = static_cast<NodeRecord*>(calloc(1, sizeof(NodeRecord)));
    s.temp_link = static_cast<BinkLink*>(calloc(1, sizeof(BinkLink)));
    if (!s.temp_node || !s.temp_link) {
      free(s.temp_node);
      free(s.temp_link);
      s.temp_node = nullptr;
      s.temp_link = nullptr;
      return;
    }
    s.temp_node->link_kinds = uint8_t(LINK_BINKP | (LINK_BINKP << NODE_LINK_FETCH_SHIFT));
    s.temp_node->flags = NODE_TEMPORARY;
    s.temp_node->packet_format = uint8_t(g_cfg.bundle_seq << NODE_BUNDLE_SEQ_SHIFT);
    s.temp_node->state = uint8_t((g_cfg.queue_flags >> 5) & 0x07);
    s.temp_node->fetch_link = s.temp_link;
    s.temp_node->send_link = s.temp_link;
    if (!s.rf.node) s.rf.node = s.temp_node;
  }
  s.temp_node->akas = s.remote.data();
  s.temp_node->aka_count = uint8_t(s.remote.size());
}

static void handle_adr(BinkSession& s, const char* text) {
  s.addr_seen = true;
  AdrVerdict verdict = ADR_OK;
  const char* p = text;
  std::string tok;
  while (verdict == ADR_OK && next_word(&p, &tok)) {
    if (s.remote.size() >= kMaxRemoteAddrs) break;
    verdict = take_address(s, addr_parse(tok.c_str()));
  }
  if (!s.calling) update_temp_node(s);
  if (verdict != ADR_OK) {
    // Final: neither a password nor a later address undoes it.
    s.sstate = verdict == ADR_OURS ? S_BADADDR : S_BUSY;
    s.addr_refused = true;
    return;
  }
  if (s.calling && s.node) {
    // The system we called must be among those that answered.
    bool found = false;
    for (unsigned i = 0; i < s.node->aka_count && !found; ++i)
      for (const FtnAddr& r : s.remote)
        if (addr_cmp_nodomain(r, s.node->akas[i]) == 0) found = true;
    if (!found) {
      bink_log_msg(s, LOG_ERROR, kMsgBadAddress);
      s.sstate = S_BADADDR;
      s.addr_refused = true;
    }
  }
}

static void handle_pwd(BinkSession& s, const char* text) {
  BinkPwdJudgement j;
  bink_judge_password(s.remote.data(), s.remote.size(), text, s.challenge, sizeof s.challenge, s.srv_flags, &j);
  s.pwd_state = j.state;
  s.listed = j.listed;
  s.secure = j.state == BINK_PWD_ACCEPTED && j.protected_;
  if (j.node) s.rf.node = j.node;
  if (j.state != BINK_PWD_REFUSED && j.plain_logged) bink_log_msg(s, LOG_SESSION, kMsgOddPassword);
  if (j.state == BINK_PWD_ACCEPTED && s.crypt_req && j.key_node >= 0) {
    NodeRecord* n = route_node_by_addr(s.remote[size_t(j.key_node)]);
    if (bink_node_crypt(n)) {
      s.key = n->secrets->crypt_key;
      s.cipher_kind = (n->secrets->flags & 0x02) ? CIPHER_SCRAMBLER : CIPHER_BLOWFISH;
    }
  }
  if (s.crypt_req) {
    if (!s.key.empty()) log_msg(LOG_TRACE, kMsgCrypt);
    else s.crypt_req = false;
  }
}

// M_OK of the answering peer: the session is secure when we presented a
// password and the peer does not call the session non-secure.
static void handle_ok(BinkSession& s, const char* text) {
  s.sstate = S_NEXT;
  s.rstate = R_BETWEEN;
  while (*text == ' ') ++text;
  bool have_pwd = s.password && s.password[0] && strcmp(s.password, "-") != 0;
  bool said_nonsecure = bink_istarts(text, "non-secure");
  s.secure = have_pwd && !said_nonsecure;
  if (have_pwd && said_nonsecure) log_msg(LOG_SESSION, kMsgNonSecure);
  if (s.crypt_req && !s.key.empty()) {
    s.crypt_active = true;
    log_msg(LOG_TRACE, kMsgCrypt);
    bink_setup_ciphers(s);
  }
}

static void unexpected(BinkSession& s, int cmd) {
  bink_log_msg(s, LOG_ERROR, kMsgUnexpected, cmd);
  bink_status(s, msg(kMsgUnexpectedStatus, cmd));
}

static void peer_error(BinkSession& s, const char* text) {
  bink_log_msg(s, LOG_ERROR, kMsgPeerError, text);
  bink_status(s, msg(kMsgRemoteError, text));
  s.failed = true;
  bink_end_session(s);
}

void bink_dispatch(BinkSession& s) {
  BinkReader& r = s.rd;
  if (r.length == 0) return;
  if (s.crypt_active) cipher_decrypt(&s.rx, r.body.data(), r.length);
  r.body[r.length] = 0;
  if (!r.command) {
    if (s.rstate == R_FILE) {
      in_data(s, r.body.data(), r.length);
    } else if (s.rstate == R_HANDSHAKE) {
      if (budget_allows(s)) bink_log_msg(s, LOG_DETAIL, kMsgDataInHandshake);
      bink_status(s, msg(kMsgDataInHandshakeStatus));
    } else if (s.rstate == R_BETWEEN && !s.draining) {
      bink_log_msg(s, LOG_ERROR, kMsgStrayData);
      bink_status(s, msg(kMsgStrayDataStatus));
    }
    return;
  }
  int cmd = r.body[0];
  const char* text = reinterpret_cast<const char*>(r.body.data() + 1);
  if (s.rstate != R_HANDSHAKE && cmd != M_EOB && cmd != M_NUL) s.activity = true;
  switch (s.rstate) {
    case R_HANDSHAKE:
      switch (cmd) {
        case M_NUL: handshake_log(s, text); handle_nul(s, text); break;
        case M_ADR: handshake_log(s, text); handle_adr(s, text); break;
        case M_PWD:
          // A refused address stays refused whatever the password says.
          if (!s.calling && s.pwd_state == BINK_PWD_UNDECIDED && !s.addr_refused) handle_pwd(s, text);
          break;
        case M_OK:
          if (s.calling && s.sstate == S_OK) handle_ok(s, text);
          break;
        case M_ERR:
        case M_BSY:
          if (r.length > 1) {
            bink_log_msg(s, LOG_ERROR, kMsgPeerError, text);
            bink_status(s, msg(kMsgRemoteError, text));
          } else {
            bink_log_msg(s, LOG_ERROR, kMsgPeerError, cmd == M_BSY ? "M_BSY" : "M_ERR");
          }
          s.failed = true;
          bink_end_session(s);
          break;
        default: break;
      }
      break;
    case R_BETWEEN:
    case R_FILE:
      switch (cmd) {
        case M_NUL: handle_nul(s, text); break;
        case M_FILE:
          if (s.rstate == R_FILE) {
            BinkFileArgs a;
            if (bink_parse_file_args(text, 4, &a) == BINK_ARGS_OK && a.option.empty() && a.name == s.rf.name) {
              restart_in(s, a);
              break;
            }
            bink_log_msg(s, LOG_ERROR, kMsgOtherFile);
            bink_status(s, msg(kMsgOtherFileStatus));
            close_in(s, false);
          }
          start_in(s, text);
          break;
        case M_EOB:
          if (s.rstate == R_BETWEEN) {
            bink_commit_in(s);
            s.rstate = R_DONE;
          } else if (s.in) {
            char tail[32];
            snprintf(tail, sizeof tail, " %" PRId64, s.in_pos);
            bink_queue_cmd(s, M_GET, in_args(s) + tail);
            s.discarding = true;
          }
          break;
        case M_GOT: bink_confirm(s, text, false); break;
        case M_SKIP: bink_confirm(s, text, true); break;
        case M_GET: bink_resend(s, text); break;
        case M_ERR: peer_error(s, text); break;
        default:
          if (s.rstate == R_BETWEEN) unexpected(s, cmd);
          break;
      }
      break;
    default:
      // In multi-batch the peer may start its next batch before our side
      // finished this one: keep what it sends for that batch.
      if (s.mb && cmd == M_EOB) {
        s.peer_eob_ahead = true;
      } else if (s.mb && cmd == M_FILE) {
        s.peer_next_batch = true;
        s.rstate = R_BETWEEN;
        start_in(s, text);
      } else if (cmd == M_GOT) {
        bink_confirm(s, text, false);
      } else if (cmd == M_SKIP) {
        bink_confirm(s, text, true);
      } else if (cmd == M_GET) {
        bink_resend(s, text);
      } else if (cmd == M_ERR) {
        peer_error(s, text);
      }
      break;
  }
}
