// The binkp receive machine: the peer's handshake (options, addresses,
// password), the files it sends into the work directory, and their move
// into the inbound once complete.
#include <sys/stat.h>

#include <algorithm>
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
#include "fido/inb.h"
#include "fido/mif_sem.h"
#include "fido/q_sess.h"
#include "fido/route.h"
#include "sessions/bink_sess_state.h"

static void close_in(BinkSession& s, bool remove) {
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
  char buf[300];
  snprintf(buf, sizeof buf, "%s%lx", g_cfg.work_dir, (unsigned long)c);
  mkdir(buf, 0770);
  s.work_dir = buf;
}

static void skip_in(BinkSession& s) {
  bink_queue_cmd(s, M_SKIP, bink_file_args(s.rf.name, s.in_size, s.in_time));
  close_in(s, true);
  s.rstate = R_BETWEEN;
}

// Feeds the first n bytes of the open file through the checksums.
static void digest_prefix(BinkSession& s, long n) {
  s.rf.crc = 0xFFFFFFFFu;
  md5_init(&s.rf.md5);
  if (s.rf.node && s.rf.node->secrets && s.rf.node->secrets->session_password &&
      s.rf.node->secrets->session_password[0])
    md5_update(&s.rf.md5, s.rf.node->secrets->session_password, strlen(s.rf.node->secrets->session_password));
  fio_seek(s.in, 0, SEEK_SET);
  std::vector<uint8_t> b(65536);
  long left = n;
  while (left > 0) {
    size_t got = fio_read(b.data(), 1, size_t(std::min<long>(left, long(b.size()))), s.in);
    if (got == 0) break;
    s.rf.crc = util_crc32_update(b.data(), got, s.rf.crc);
    md5_update(&s.rf.md5, b.data(), got);
    left -= long(got);
  }
  fio_seek(s.in, n, SEEK_SET);
  s.in_pos = n;
}

static void complete_in(BinkSession& s) {
  bink_queue_cmd(s, M_GOT, bink_file_args(s.rf.name, s.in_size, s.in_time));
  s.activity = true;
  int rc = s.in ? fio_sync(s.in) : -1;
  if (s.in && fio_close(s.in) != 0) rc = -1;
  s.in = nullptr;
  s.rstate = R_BETWEEN;
  if (rc != 0) {
    log_msg(LOG_ERROR, kMsgWriteFailed);
    return;
  }
  char from[32] = "?";
  if (s.rf.node && s.rf.node->aka_count) addr_format(from, s.rf.node->akas[0]);
  log_msg(LOG_FILE, kMsgReceived, from, s.rf.name, (unsigned long)s.in_size);
  bink_status(s, msg(kMsgReceivedStatus, s.rf.name));
  fio_set_mtime(s.in_path.c_str(), time_t(s.in_time));
  char safe[kNameField];
  inb_safe_name(s.rf.name, safe, sizeof safe);
  char dst[256];
  snprintf(dst, sizeof dst, "%s%s", inb_inbound_dir(s.rf.node), safe);
  if (!inb_move_free(s.in_path.c_str(), dst)) {
    log_msg(LOG_ERROR, kMsgRecvOpenFailed, dst);
    s.in_path.clear();
    return;
  }
  s.in_path.clear();
  fio_set_mtime(dst, time_t(s.in_time));
  snprintf(s.rf.path, sizeof s.rf.path, "%s", dst);
  s.rf.size = uint32_t(s.in_size);
  inb_file_arrived(&s.rf, INB_SESSION);
}

// The partial of one announced file: name, size and time all go into its
// name, so a partial is only ever resumed for the very same file.
static std::string partial_path(BinkSession& s, const BinkFileArgs& a) {
  ensure_work_dir(s);
  char safe[kNameField];
  inb_safe_name(a.name.c_str(), safe, sizeof safe);
  char buf[512];
  snprintf(buf, sizeof buf, "%s/%s.%lx.%lx", s.work_dir.c_str(), safe, (unsigned long)a.size, (unsigned long)a.time);
  return buf;
}

static void start_in(BinkSession& s, const char* text) {
  s.restarts = 0;
  BinkFileArgs a;
  if (bink_parse_file_args(text, 4, &a) != 0) {
    log_msg(LOG_ERROR, kMsgBadFile);
    bink_emit_err(s, kMsgBadFile);
    s.rstate = R_BETWEEN;
    s.failed = true;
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
  s.in = fio_open(s.in_path.c_str(), exists ? "+ab65536" : "n+b65536");
  if (!s.in) {
    log_msg(LOG_ERROR, kMsgRecvOpenFailed, s.in_path.c_str());
    bink_queue_cmd(s, M_SKIP, bink_file_args(a.name, a.size, a.time));
    s.in_path.clear();
    return;
  }
  q_progress_start(s.window, s.calling ? 4 : 6, uint32_t(a.size), msg(kMsgReceiving, s.rf.name, a.size));
  struct stat st {};
  long have = fstat(s.in->fd, &st) == 0 ? long(st.st_size) : 0;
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
  s.rstate = R_FILE;
  s.discarding = false;
  if (have != a.offset) {
    char tail[32];
    snprintf(tail, sizeof tail, " %ld", have);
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
  long off = a.has_offset && a.offset >= 0 ? a.offset : 0;
  struct stat st {};
  long have = fstat(s.in->fd, &st) == 0 ? long(st.st_size) : 0;
  if (off > have || a.size != s.in_size || a.time != s.in_time) {
    skip_in(s);
    return;
  }
  fio_flush(s.in);
  digest_prefix(s, off);
  s.discarding = false;
  if (off == s.in_size) complete_in(s);
}

static void in_data(BinkSession& s, uint8_t* data, size_t len) {
  if (!s.in || s.discarding) return;
  if (s.in_pos + long(len) > s.in_size) {
    skip_in(s);
    return;
  }
  if (fio_write(data, 1, len, s.in) != len) {
    log_msg(LOG_ERROR, kMsgWriteFailed);
    bink_status(s, msg(kMsgWriteFailed));
    skip_in(s);
    return;
  }
  s.in_pos += long(len);
  if (s.hist) s.hist->bytes_received += uint32_t(len);
  s.rf.crc = util_crc32_update(data, len, s.rf.crc);
  md5_update(&s.rf.md5, data, len);
  if (q_progress_update(s.window, uint32_t(s.in_pos)) == 2) {
    bink_end_session(s);
    return;
  }
  if (s.in_pos == s.in_size) {
    q_progress_finish(s.window);
    if (s.in_has_crc && s.in_crc_announced != s.rf.crc) {
      log_msg(LOG_ERROR, kMsgCrcBad, s.rf.name);
      if (s.crc_failures >= 2) {
        log_msg(LOG_ERROR, kMsgCrcTooMany);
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


static void handle_opt(BinkSession& s, const char* text) {
  const char* p = text + 3;
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    const char* e = p;
    while (*e && *e != ' ') ++e;
    std::string tok(p, size_t(e - p));
    p = e;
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
    log_write(LOG_SCREEN | LOG_TRACE, "BinkP: %s", piece.c_str());
    bink_status(s, piece);
    t.erase(0, cut < t.size() ? cut + 1 : cut);
  }
}

static void handle_adr(BinkSession& s, const char* text) {
  s.addr_seen = true;
  const char* p = text;
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    const char* e = p;
    while (*e && *e != ' ') ++e;
    std::string tok(p, size_t(e - p));
    p = e;
    if (s.remote.size() >= kMaxRemoteAddrs) break;
    FtnAddr a = addr_parse(tok.c_str());
    if (a.zone == 0 || addr_is_own_aka(a)) {
      s.sstate = S_BADADDR;
      return;
    }
    bool dup = false;
    for (const FtnAddr& r : s.remote)
      if (g_addr_cmp(r, a) == 0) dup = true;
    if (dup) continue;
    if (mif_busy_check(a)) {
      s.sstate = S_BUSY;
      return;
    }
    int rc = mif_busy_create(a);
    if (rc == MIF_BUSY_TAKEN) {
      s.sstate = S_BUSY;
      return;
    }
    if (rc == MIF_BUSY_CREATED) s.busy_created.push_back(a);
    if (s.hist && s.hist->zone == 0) {
      s.hist->zone = a.zone;
      s.hist->net = a.net;
      s.hist->node = a.node;
      s.hist->point = a.point;
    }
    s.remote.push_back(a);
  }
  if (s.calling && s.node) {
    // The system we called must be among those that answered.
    bool found = false;
    for (unsigned i = 0; i < s.node->aka_count && !found; ++i)
      for (const FtnAddr& r : s.remote)
        if (addr_cmp_nodomain(r, s.node->akas[i]) == 0) found = true;
    if (!found) s.sstate = S_BADADDR;
    return;
  }
  if (!s.calling) {
    if (!s.temp_node) {
      s.temp_node = static_cast<NodeRecord*>(calloc(1, sizeof(NodeRecord)));
      s.temp_link = static_cast<BinkLink*>(calloc(1, sizeof(BinkLink)));
      if (!s.temp_node || !s.temp_link) return;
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
}

static void handle_pwd(BinkSession& s, const char* text) {
  BinkPwdJudgement j;
  bink_judge_password(s.remote.data(), s.remote.size(), text, s.challenge, sizeof s.challenge, s.srv_flags, &j);
  s.pwd_state = j.state;
  s.listed = j.listed;
  if (j.node) s.rf.node = j.node;
  if (j.state != BINK_PWD_REFUSED && j.plain_logged) log_msg(LOG_SESSION, kMsgOddPassword);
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

static void unexpected(BinkSession& s, int cmd) {
  if (s.calling) log_msg(LOG_ERROR, kMsgUnexpected, cmd);
  bink_status(s, msg(kMsgUnexpectedStatus, cmd));
}

void bink_dispatch(BinkSession& s) {
  BinkReader& r = s.rd;
  if (r.length == 0) return;
  if (s.crypt_active) cipher_decrypt(&s.rx, r.body.data(), r.length);
  r.body[r.length] = 0;
  if (!r.command) {
    if (s.rstate == R_FILE) in_data(s, r.body.data(), r.length);
    else if (s.rstate == R_HANDSHAKE) {
      if (s.calling) log_msg(LOG_DETAIL, kMsgDataInHandshake);
      bink_status(s, msg(kMsgDataInHandshakeStatus));
    } else if (s.rstate == R_BETWEEN) {
      if (s.calling) log_msg(LOG_ERROR, kMsgStrayData);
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
          if (!s.calling && s.pwd_state == BINK_PWD_UNDECIDED) {
            handle_pwd(s, text);
            s.sstate = S_OK;
          }
          break;
        case M_OK:
          if (s.calling && s.sstate == S_OK) {
            s.sstate = S_NEXT;
            s.rstate = R_BETWEEN;
            if (s.crypt_req && !s.key.empty()) {
              s.crypt_active = true;
              log_msg(LOG_TRACE, kMsgCrypt);
              bink_setup_ciphers(s);
            }
          }
          break;
        case M_ERR:
        case M_BSY:
          if (r.length > 1) {
            if (s.calling) log_msg(LOG_ERROR, kMsgPeerError, text);
            bink_status(s, msg(kMsgRemoteError, text));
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
            if (bink_parse_file_args(text, 4, &a) == 0 && a.name == s.rf.name) {
              restart_in(s, a);
              break;
            }
            if (s.calling) log_msg(LOG_ERROR, kMsgOtherFile);
            bink_status(s, msg(kMsgOtherFileStatus));
            close_in(s, false);
          }
          start_in(s, text);
          break;
        case M_EOB:
          if (s.rstate == R_BETWEEN) s.rstate = R_DONE;
          else if (s.in) {
            char tail[32];
            snprintf(tail, sizeof tail, " %ld", s.in_pos);
            bink_queue_cmd(s, M_GET, bink_file_args(s.rf.name, s.in_size, s.in_time) + tail);
            s.discarding = true;
          }
          break;
        case M_GOT: bink_confirm(s, text, false); break;
        case M_SKIP: bink_confirm(s, text, true); break;
        case M_GET: bink_resend(s, text); break;
        case M_ERR:
          if (s.calling) log_msg(LOG_ERROR, kMsgPeerError, text);
          bink_status(s, msg(kMsgRemoteError, text));
          s.failed = true;
          bink_end_session(s);
          break;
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
      } else if (cmd == M_GOT) bink_confirm(s, text, false);
      else if (cmd == M_SKIP) bink_confirm(s, text, true);
      else if (cmd == M_GET) bink_resend(s, text);
      else if (cmd == M_ERR) {
        s.failed = true;
        bink_end_session(s);
      }
      break;
  }
}
