// binkp session: frames, handshake, transfer state machines, batches.
//
// Both roles share one loop. Output is collected into one wire buffer
// (queued replies first, then what the send state machine builds) and
// handed to the socket in one call; input is read in large pieces and cut
// into frames by BinkReader, so many small frames cost one system call.
// When neither direction can move, the loop waits in poll() for the socket
// (never a fixed sleep while data flows).
#include "sessions/bink_sess.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/cfg_server.h"
#include "core/con.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/md5.h"
#include "core/os_time.h"
#include "core/sock.h"
#include "core/stats.h"
#include "core/sys_state.h"
#include "fido/inb.h"
#include "fido/mif_sem.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"
#include "fido/route.h"

namespace {

// Main-table message numbers used here.
constexpr uint32_t kMsgTimeout = 1;
constexpr uint32_t kMsgBadPwd = 2;
constexpr uint32_t kMsgBadPwdStatus = 3;
constexpr uint32_t kMsgSending = 4;
constexpr uint32_t kMsgSendOpenFailed = 5;
constexpr uint32_t kMsgBadAddress = 6;
constexpr uint32_t kMsgBadAddressStatus = 7;
constexpr uint32_t kMsgClosed = 8;
constexpr uint32_t kMsgNrMode = 9;
constexpr uint32_t kMsgCrypt = 10;
constexpr uint32_t kMsgRemoteError = 12;
constexpr uint32_t kMsgDataInHandshake = 13;
constexpr uint32_t kMsgDataInHandshakeStatus = 14;
constexpr uint32_t kMsgRecvOpenFailed = 15;
constexpr uint32_t kMsgReceiving = 16;
constexpr uint32_t kMsgUnexpected = 17;
constexpr uint32_t kMsgUnexpectedStatus = 18;
constexpr uint32_t kMsgStrayData = 19;
constexpr uint32_t kMsgStrayDataStatus = 20;
constexpr uint32_t kMsgOtherFile = 21;
constexpr uint32_t kMsgOtherFileStatus = 22;
constexpr uint32_t kMsgSkipped = 23;
constexpr uint32_t kMsgSkippedStatus = 24;
constexpr uint32_t kMsgGotStatus = 25;
constexpr uint32_t kMsgUnknownConfirm = 26;
constexpr uint32_t kMsgUnknownConfirmStatus = 27;
constexpr uint32_t kMsgResend = 28;
constexpr uint32_t kMsgResendStatus = 29;
constexpr uint32_t kMsgGetUnknown = 30;
constexpr uint32_t kMsgGetUnknownStatus = 31;
constexpr uint32_t kMsgReceived = 32;
constexpr uint32_t kMsgReceivedStatus = 33;
constexpr uint32_t kMsgWriteFailed = 119;
constexpr uint32_t kMsgCrcBad = 221;
constexpr uint32_t kMsgBusy = 572;
constexpr uint32_t kMsgCrcTooMany = 589;
constexpr uint32_t kMsgUnlisted = 592;
constexpr uint32_t kMsgUnlistedStatus = 593;
constexpr uint32_t kMsgOddPassword = 601;
constexpr uint32_t kMsgSocketError = 626;
constexpr uint32_t kMsgTooManyGets = 627;
constexpr uint32_t kMsgReopenFailed = 630;
constexpr uint32_t kMsgPeerError = 631;
constexpr uint32_t kMsgBadFile = 638;

constexpr size_t kMaxRemoteAddrs = 64;
constexpr size_t kNameField = sizeof(ReceivedFile::name);
constexpr size_t kWireTarget = 65536;  // bytes collected per send call
constexpr size_t kRecvChunk = 65536;
constexpr int kMaxRestarts = 5;
constexpr int kMaxGets = 5;

const char kPlainChars[] = "@&=+%$-_.!()#|";

bool istarts(const char* s, const char* prefix) { return strncasecmp(s, prefix, strlen(prefix)) == 0; }

int hexval(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------- frames

size_t bink_frame_build(uint8_t* buf, int command, int length, CipherCtx* cipher) {
  if (length < 0) length = command == BINK_DATA ? 0 : int(strlen(reinterpret_cast<char*>(buf + 3)) + 1);
  if (length > BINK_FRAME_MAX) length = BINK_FRAME_MAX;
  uint16_t h = uint16_t(length) | (command == BINK_DATA ? 0 : BINK_CMD_BIT);
  buf[0] = uint8_t(h >> 8);
  buf[1] = uint8_t(h & 0xFF);
  if (command != BINK_DATA && length > 0) buf[2] = uint8_t(command);
  if (cipher && length > 0) cipher_encrypt(cipher, buf + 2, size_t(length));
  return size_t(length) + 2;
}

uint16_t bink_clamp_frame_size(uint32_t configured) {
  if (configured == 0) return 4096;
  return configured > BINK_FRAME_MAX ? BINK_FRAME_MAX : uint16_t(configured);
}

size_t bink_reader_feed(BinkReader* r, const uint8_t* data, size_t len, bool* complete) {
  *complete = false;
  size_t used = 0;
  while (used < len) {
    if (!r->in_body) {
      r->header[r->header_have++] = data[used++];
      if (r->header_have < 2) continue;
      uint16_t h = uint16_t(r->header[0] << 8 | r->header[1]);
      r->header_have = 0;
      r->command = (h & BINK_CMD_BIT) != 0;
      r->length = h & BINK_LEN_MASK;
      r->have = 0;
      size_t need = size_t(r->length) + 1;
      if (r->body.size() < need) {
        size_t n = r->body.empty() ? 8192 : r->body.size();
        while (n < need) n *= 2;
        r->body.resize(n);
      }
      if (r->length == 0) {
        r->body[0] = 0;
        *complete = true;
        return used;
      }
      r->in_body = true;
      continue;
    }
    size_t take = std::min(len - used, size_t(r->length - r->have));
    memcpy(r->body.data() + r->have, data + used, take);
    r->have = uint16_t(r->have + take);
    used += take;
    if (r->have == r->length) {
      r->body[r->length] = 0;
      r->in_body = false;
      *complete = true;
      return used;
    }
  }
  return used;
}

// ---------------------------------------------------------------- names

void bink_escape_name(const char* name, char* out, size_t out_size) {
  if (out_size == 0) return;
  size_t o = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    bool plain = isalnum(*p) || (strchr(kPlainChars, *p) != nullptr);
    size_t need = plain ? 1 : 3;
    if (o + need >= out_size) break;
    if (plain) {
      out[o++] = char(*p);
    } else {
      snprintf(out + o, 4, "\\%02x", *p);
      o += 3;
    }
  }
  out[o] = 0;
}

// Unescapes into out (room for the whole input); returns the decoded length
// (a decoded NUL is kept, so the caller can see it).
static size_t unescape_to(const char* in, char* out) {
  size_t o = 0;
  for (size_t i = 0; in[i];) {
    if (in[i] == '\\') {
      size_t j = i + 1;
      if (in[j] == 'x' || in[j] == 'X') {
        if (hexval(in[j + 1]) >= 0 && hexval(in[j + 2]) >= 0) {
          out[o++] = char(hexval(in[j + 1]) * 16 + hexval(in[j + 2]));
          i = j + 3;
          continue;
        }
      }
      if (hexval(in[j]) >= 0 && hexval(in[j + 1]) >= 0) {
        out[o++] = char(hexval(in[j]) * 16 + hexval(in[j + 1]));
        i = j + 2;
        continue;
      }
    }
    out[o++] = in[i++];
  }
  out[o] = 0;
  return o;
}

void bink_unescape_name(char* name) {
  std::string tmp(strlen(name) + 1, '\0');
  size_t n = unescape_to(name, tmp.data());
  memcpy(name, tmp.data(), n + 1);
}

int bink_name_acceptable(const char* name, size_t len) {
  if (len == 0 || len >= kNameField) return 0;
  if (memchr(name, 0, len) != nullptr) return 0;
  if (memchr(name, '/', len) != nullptr) return 0;
  if (strstr(name, "..") != nullptr) return 0;
  return 1;
}

static bool parse_long(const char* s, long* out, bool allow_minus_one) {
  if (!*s) return false;
  errno = 0;
  char* end = nullptr;
  long v = strtol(s, &end, 10);
  if (errno || *end) return false;
  if (v < 0 && !(allow_minus_one && v == -1)) return false;
  *out = v;
  return true;
}

int bink_parse_file_args(const char* text, int need, BinkFileArgs* out) {
  *out = BinkFileArgs{};
  std::vector<std::string> tok;
  const char* p = text;
  while (*p && tok.size() < 6) {
    while (*p == ' ') ++p;
    if (!*p) break;
    const char* s = p;
    while (*p && *p != ' ') ++p;
    tok.emplace_back(s, size_t(p - s));
  }
  if (int(tok.size()) < need || need < 2) return -1;
  std::string name(tok[0].size() + 1, '\0');
  size_t n = unescape_to(tok[0].c_str(), name.data());
  if (!bink_name_acceptable(name.c_str(), n)) return -1;
  out->name.assign(name.c_str(), n);
  if (!parse_long(tok[1].c_str(), &out->size, false) || out->size > long(UINT32_MAX)) return -1;
  if (tok.size() > 2 && !parse_long(tok[2].c_str(), &out->time, false)) {
    if (need >= 3) return -1;
  }
  if (tok.size() > 3) {
    if (!parse_long(tok[3].c_str(), &out->offset, true)) {
      if (need >= 4) return -1;
    } else {
      out->has_offset = true;
    }
  }
  if (tok.size() > 4) {
    char* end = nullptr;
    errno = 0;
    unsigned long c = strtoul(tok[4].c_str(), &end, 16);
    if (!errno && end && !*end && c <= 0xFFFFFFFFul) {
      out->crc = uint32_t(c);
      out->has_crc = true;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- passwords

int bink_password_matches(const char* received, const char* password, const uint8_t* challenge,
                          size_t challenge_len) {
  if (!received || !password) return 0;
  if (challenge && challenge_len && istarts(received, "CRAM-MD5-")) {
    char hex[33];
    hmac_md5_hex(challenge, challenge_len, password, strlen(password), hex);
    return strcasecmp(received + 9, hex) == 0;
  }
  return strcasecmp(received, password) == 0;
}

// The node table and nodelist look-ups of the judgement, replaceable by tests.
static NodeRecord* judge_node_by_addr(const FtnAddr& a) { return route_node_by_addr(a); }

void bink_judge_password(const FtnAddr* addrs, size_t count, const char* received, const uint8_t* challenge,
                         size_t challenge_len, uint8_t srv_flags, BinkPwdJudgement* out) {
  *out = BinkPwdJudgement{};
  bool refused = false;
  for (size_t i = 0; i < count; ++i) {
    NodeRecord* n = judge_node_by_addr(addrs[i]);
    const char* pw = nullptr;
    if (n) {
      out->listed = true;
      if (n->secrets && n->secrets->session_password && n->secrets->session_password[0])
        pw = n->secrets->session_password;
      if (!out->node) out->node = n;
    } else if (NodeRecord* t = ndl_lookup_temp(addrs[i])) {
      out->listed = true;
      std::string keep;
      if (t->secrets && t->secrets->session_password && t->secrets->session_password[0])
        keep = t->secrets->session_password;
      q_temp_node_free(t);
      if (!keep.empty()) {
        out->protected_ = true;
        if (!bink_password_matches(received, keep.c_str(), challenge, challenge_len)) refused = true;
      }
      continue;
    }
    if (!pw) continue;
    out->protected_ = true;
    if (bink_password_matches(received, pw, challenge, challenge_len)) {
      if (out->key_node < 0) out->key_node = int(i);
      if (out->node == nullptr || !(out->node->secrets && out->node->secrets->session_password &&
                                    out->node->secrets->session_password[0]))
        out->node = n;
    } else {
      refused = true;
    }
  }
  if (refused) {
    out->state = BINK_PWD_REFUSED;
    return;
  }
  if (out->protected_) {
    out->state = BINK_PWD_ACCEPTED;
  } else if (srv_flags & BSRV_REQUIRE_PASSWORD) {
    out->state = BINK_PWD_REFUSED;
    return;
  } else {
    out->state = BINK_PWD_ACCEPTED;
    if (!bink_password_matches(received, "-", challenge, challenge_len)) out->plain_logged = true;
  }
  if ((srv_flags & BSRV_REFUSE_UNLISTED) && !out->listed) out->state = BINK_PWD_UNLISTED;
}

// ---------------------------------------------------------------- status

// One line in the session window's scroll area.
static void bink_window_line(void* window, int row, const char* text) { con_win_line(window, row, text); }

void bink_status_line(void* window, int row, const char* fmt, ...) {
  if (!window) return;
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  char line[80];
  snprintf(line, sizeof line, "%-75.75s", buf);
  bink_window_line(window, row, line);
}

QueueNode* bink_next_aka_queue(const FtnAddr* remote, size_t count, size_t* countdown) {
  if (*countdown > count) *countdown = count;
  while (*countdown > 0 && g_stop_requested.load() == 0) {
    --*countdown;
    QueueNode* cur = nullptr;
    if (q_select_next(QSEL_ADDR | QSEL_ANY_NODE, &cur, &remote[*countdown]) && cur) return cur;
  }
  return nullptr;
}

// ---------------------------------------------------------------- session

namespace {

thread_local int t_last_ok = 0;

struct SentFile {
  QueueRecord* rec;
  std::string name;
  long size;
  long mtime;
};

struct TxQueue {
  QueueNode* q = nullptr;
  int result = QS_RESULT_NONE;
  bool exhausted = false;
  std::list<SentFile> sent;  // offered, not yet confirmed
};

enum SendState { S_IDLE = 0, S_WAIT_GET = 3, S_NUL = 1, S_ADR = 7, S_PWD = 8, S_OK = 9, S_NEXT = 10,
                 S_DATA = 11, S_EOB = 13, S_BADADDR = 17, S_BUSY = 18 };
enum RecvState { R_DONE = 0, R_HANDSHAKE = 1, R_BETWEEN = 2, R_FILE = 3 };

struct Session {
  void* window = nullptr;
  int sock = -1;
  bool calling = false;
  const char* password = nullptr;
  NodeRecord* node = nullptr;
  HistoryRecord* hist = nullptr;
  int timeout_s = 60;
  uint16_t frame = 4096;
  std::string domain;
  uint8_t srv_flags = 0;
  int row = 5;
  int32_t deadline = 0;

  std::vector<uint8_t> obuf;          // one frame under construction (frame + 4)
  std::vector<uint8_t> wire;          // bytes handed to the socket next
  size_t wire_off = 0;
  std::deque<std::vector<uint8_t>> fifo;
  bool end_after_send = false;
  bool ended = false;
  BinkReader rd;
  std::vector<uint8_t> rbuf;

  int sstate = S_NUL, rstate = R_HANDSHAKE;
  int nul_index = 0;
  size_t own_index = 0;
  bool challenge_seen = false, addr_seen = false, mb = false, nr_wanted = false, nr = false;
  bool activity = false, discarding = false, crypt_req = false, crypt_active = false, crc = false;
  bool listed = false;
  bool peer_next_batch = false;  // the peer began its next batch before we ended ours
  bool peer_eob_ahead = false;   // ... and already ended it
  std::string peer_challenge;
  uint8_t challenge[16]{};
  int pwd_state = BINK_PWD_UNDECIDED;
  bool plain_pwd_note = false;

  std::vector<FtnAddr> remote;
  std::vector<FtnAddr> busy_created;
  size_t countdown = 0;
  NodeRecord* temp_node = nullptr;
  BinkLink* temp_link = nullptr;

  std::string key;
  uint8_t cipher_kind = CIPHER_BLOWFISH;
  bool have_ctx = false;
  CipherCtx tx{}, rx{};

  ReceivedFile rf{};
  FileHandle* in = nullptr;
  std::string in_path;
  long in_size = 0, in_time = 0, in_pos = 0;
  uint32_t in_crc_announced = 0;
  bool in_has_crc = false;
  int restarts = 0, crc_failures = 0;
  std::string work_dir;

  std::list<TxQueue> txqs;
  QueueRecord* cur_rec = nullptr;
  TransferFile* cur_tf = nullptr;
  FileHandle* out = nullptr;
  long out_size = 0, out_pos = 0;
  int gets = 0;
  bool failed = false;
  // Names the peer refused with M_SKIP in this session. Such a file stays
  // queued for a later session but is not offered again in this one: the
  // skip itself starts another batch, and offering the file there again
  // would make the two sides trade the same offer and skip forever.
  std::vector<std::string> peer_skipped;
  // The window's progress areas.
  ProgressArea rx_prog{}, tx_prog{};
};

void status(Session& s, const std::string& text) { bink_status_line(s.window, s.row, "%s", text.c_str()); }

// A transfer in one of the progress areas; the area counts the bytes that
// move from `present` on.
void progress_start(Session& s, ProgressArea& a, long total, long present, const std::string& title) {
  a.total = uint64_t(total < 0 ? 0 : total);
  a.present = uint64_t(present < 0 ? 0 : present);
  a.total_known = 1;
  prog_start(s.window, &a, "%s", title.c_str());
}
int progress_update(Session& s, ProgressArea& a, long pos) {
  a.done = uint64_t(pos) > a.present ? uint64_t(pos) - a.present : 0;
  return prog_update(s.window, &a);
}

void end_session(Session& s) { s.ended = true; }

CipherCtx* txc(Session& s) { return s.crypt_active ? &s.tx : nullptr; }

// A reply frame through the FIFO.
void queue_cmd(Session& s, uint8_t cmd, const std::string& text) {
  std::vector<uint8_t> f(text.size() + 4);
  memcpy(f.data() + 3, text.c_str(), text.size() + 1);
  size_t n = bink_frame_build(f.data(), cmd, int(std::min<size_t>(text.size() + 1, BINK_FRAME_MAX)), txc(s));
  f.resize(n);
  s.fifo.push_back(std::move(f));
}

// A frame of the state machine, appended to the wire.
void emit_cmd(Session& s, uint8_t cmd, const std::string& text, bool encipher) {
  size_t len = std::min<size_t>(text.size() + 1, BINK_FRAME_MAX);
  size_t base = s.wire.size();
  s.wire.resize(base + len + 2);
  memcpy(s.wire.data() + base + 3, text.data(), len - 1);
  bink_frame_build(s.wire.data() + base, cmd, int(len), encipher ? txc(s) : nullptr);
  if (cmd != M_EOB && cmd != M_NUL && s.rstate != R_HANDSHAKE) s.activity = true;
}

void emit_err(Session& s, uint32_t n) {
  emit_cmd(s, M_ERR, msg(n), true);
  s.end_after_send = true;
}

std::string file_args(const std::string& name, long size, long time) {
  char esc[3 * 256 + 1];
  bink_escape_name(name.c_str(), esc, sizeof esc);
  char tail[64];
  snprintf(tail, sizeof tail, " %ld %ld", size, time);
  return std::string(esc) + tail;
}

void setup_ciphers(Session& s) {
  if (s.key.empty()) return;
  if (s.have_ctx) {
    cipher_free(&s.tx);
    cipher_free(&s.rx);
  }
  cipher_init(&s.tx, s.cipher_kind, s.key.c_str());
  cipher_init(&s.rx, s.cipher_kind, s.key.c_str());
  s.have_ctx = true;
}

bool node_crypt(const NodeRecord* n) {
  return n && !(n->flags & NODE_TEMPORARY) && n->secrets && (n->secrets->flags & 0x01) && n->secrets->crypt_key &&
         n->secrets->crypt_key[0];
}

// ---- send side

void txq_open(Session& s, QueueNode* q) {
  TxQueue t;
  t.q = q;
  mif_lock_extra(q->node);
  s.txqs.push_front(std::move(t));
}

void txq_close(Session& s, std::list<TxQueue>::iterator it) {
  q_finish(it->q, it->result);
  mif_unlock_extra(it->q->node);
  s.txqs.erase(it);
}

void txq_file_done(TxQueue& t, std::list<SentFile>::iterator f, int failed) {
  t.result = q_merge_result(t.result, failed ? QF_RESULT_FAILED : QF_RESULT_SENT);
  if (!failed && !(g_cfg.debug_flags & 0x10)) {
    QueueRecord* r = f->rec->next;
    if ((f->rec->transfer.flags & QF_IN_MEMORY) && r) r = r->next;
    for (; r; r = r->next) {
      uint8_t ty = q_record_type(*r);
      if (ty == QR_TRANSFER || ty == QR_FILE) break;
      if (ty == QR_ACTION) q_run_action(r->action);
    }
  }
  q_after_send(f->rec, t.q, failed ? QF_RESULT_FAILED : QF_RESULT_SENT);
  t.sent.erase(f);
}

void close_out(Session& s) {
  if (s.out) fio_close(s.out);
  s.out = nullptr;
}

// Sends the next file of the selected queues, or M_EOB when none is left.
void send_next_file(Session& s) {
  while (!s.txqs.empty()) {
    TxQueue& t = s.txqs.front();
    if (t.exhausted) break;
    QueueRecord* rec = q_next_file(t.q, s.calling ? 1u : 9u, nullptr);
    if (!rec) {
      t.exhausted = true;
      QueueNode* cur = t.q;
      FtnAddr first = t.q->node && t.q->node->aka_count ? t.q->node->akas[0] : FtnAddr{};
      if (t.sent.empty()) txq_close(s, s.txqs.begin());
      QueueNode* next = cur;
      if (q_select_next(QSEL_ADDR | (s.calling ? 0u : QSEL_ANY_NODE), &next, &first) && next) {
        txq_open(s, next);
        if (!s.calling) s.rf.node = next->node;
        continue;
      }
      if (!s.calling) {
        if (QueueNode* q2 = bink_next_aka_queue(s.remote.data(), s.remote.size(), &s.countdown)) {
          txq_open(s, q2);
          s.rf.node = q2->node;
          continue;
        }
      }
      break;
    }
    TransferFile& tf = rec->transfer;
    if (std::find(s.peer_skipped.begin(), s.peer_skipped.end(), tf.name) != s.peer_skipped.end()) {
      t.result = q_merge_result(t.result, QF_RESULT_FAILED);
      q_after_send(rec, t.q, QF_RESULT_FAILED);
      continue;
    }
    FileHandle* f = fio_open(tf.path.c_str(), "r");
    if (!f) {
      log_msg(LOG_ERROR, kMsgSendOpenFailed, tf.path.c_str());
      t.result = q_merge_result(t.result, QF_RESULT_FAILED);
      q_after_send(rec, t.q, QF_RESULT_FAILED);
      return;  // nothing this pass
    }
    struct stat st {};
    long size = fstat(f->fd, &st) == 0 ? long(st.st_size) : long(tf.size);
    if (size != long(tf.size)) tf.size = uint32_t(size);
    if (s.crc && !(tf.flags & QF_CHECKSUMS)) {
      std::vector<uint8_t> b(65536);
      uint32_t c = 0xFFFFFFFFu;
      size_t n;
      while ((n = fio_read(b.data(), 1, b.size(), f)) > 0) c = util_crc32_update(b.data(), n, c);
      fio_seek(f, 0, SEEK_SET);
      tf.crc = c;
    }
    // The file's own time: the queue keeps it only to DOS precision.
    long mtime = fstat(f->fd, &st) == 0 ? long(st.st_mtime) : long(tf.mtime);
    std::string args = file_args(tf.name, size, mtime);
    char tail[40];
    snprintf(tail, sizeof tail, " %d", s.nr ? -1 : 0);
    args += tail;
    if (s.crc) {
      snprintf(tail, sizeof tail, " %lx", (unsigned long)(~tf.crc & 0xFFFFFFFFu));
      args += tail;
    }
    emit_cmd(s, M_FILE, args, true);
    s.activity = true;
    progress_start(s, s.tx_prog, size, 0, msg(kMsgSending, tf.name.c_str(), size));
    close_out(s);
    s.out = f;
    s.out_size = size;
    s.out_pos = 0;
    s.cur_rec = rec;
    s.cur_tf = &tf;
    s.gets = 0;
    t.sent.push_front(SentFile{rec, tf.name, size, mtime});
    s.sstate = s.nr ? S_WAIT_GET : S_DATA;
    return;
  }
  s.sstate = S_EOB;
}

void send_data(Session& s) {
  if (!s.out) {
    s.sstate = S_NEXT;
    return;
  }
  while (s.out_pos < s.out_size && s.wire.size() < kWireTarget) {
    size_t want = size_t(std::min<long>(s.out_size - s.out_pos, s.frame));
    size_t base = s.wire.size();
    s.wire.resize(base + 2 + want);
    size_t got = fio_read(s.wire.data() + base + 2, 1, want, s.out);
    if (got == 0) {
      s.wire.resize(base);
      // The file shrank under us: the receiver will see a short file and
      // ask again or refuse it; do not announce bytes we do not have.
      s.out_size = s.out_pos;
      break;
    }
    s.wire.resize(base + 2 + got);
    bink_frame_build(s.wire.data() + base, BINK_DATA, int(got), txc(s));
    s.out_pos += long(got);
    if (s.hist) s.hist->bytes_sent += uint32_t(got);
    if (progress_update(s, s.tx_prog, s.out_pos) == PROG_ABORT) {
      end_session(s);
      return;
    }
  }
  if (s.out_pos >= s.out_size) {
    prog_finish(s.window, &s.tx_prog);
    close_out(s);
    size_t base = s.wire.size();
    s.wire.resize(base + 2);
    bink_frame_build(s.wire.data() + base, BINK_DATA, 0, nullptr);
    s.sstate = S_NEXT;
  }
}

std::string time_line() {
  time_t now = time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  char buf[81];
  strftime(buf, sizeof buf, "TIME %Y/%m/%d %T", &lt);
  long off = lt.tm_gmtoff;
  char z[24];
  long h = off / 3600, m = (off < 0 ? -off : off) % 3600 / 60;
  snprintf(z, sizeof z, " %+02li:%02li", h, m);
  return std::string(buf) + z;
}

void select_first_queue(Session& s) {
  s.countdown = s.remote.size();
  if (QueueNode* q = bink_next_aka_queue(s.remote.data(), s.remote.size(), &s.countdown)) {
    s.rf.node = q->node;
    txq_open(s, q);
  }
}

void send_step(Session& s) {
  switch (s.sstate) {
    case S_NUL: {
      std::string t;
      switch (s.nul_index) {
        case 0:
          t = "OPT MB CRC";
          if (!s.calling) {
            char hex[40];
            for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", s.challenge[i]);
            t += " CRAM-MD5-";
            t += hex;
          } else if (node_crypt(s.node)) {
            t += (s.node->secrets->flags & 0x02) ? " CRYPT-XSCODER" : " CRYPT-BLOWFISH-CFB64";
          }
          if (s.nr_wanted) t += " NR";
          break;
        case 1: t = std::string("SYS ") + g_cfg.system_name; break;
        case 2: t = std::string("ZYZ ") + g_cfg.sysop_name; break;
        case 3: t = std::string("LOC ") + g_cfg.location; break;
        case 4: t = std::string("NDL ") + g_cfg.nodelist_flags; break;
        case 5: t = time_line(); break;
        default: t = "VER Kovaline 2.24 Linux (binkp/1.1)"; break;
      }
      emit_cmd(s, M_NUL, t, false);
      if (++s.nul_index > 6) s.sstate = S_ADR;
      break;
    }
    case S_ADR: {
      std::string t;
      while (s.own_index < g_cfg.aka_count && g_cfg.akas) {
        char a[64];
        addr_format_domain(a, g_cfg.akas[s.own_index]);
        std::string one = std::string(" ") + a;
        if (!strchr(a, '@') && !s.domain.empty()) one += "@" + s.domain;
        if (!t.empty() && t.size() + one.size() > size_t(s.frame) - 3) break;
        t += one;
        ++s.own_index;
      }
      emit_cmd(s, M_ADR, t.empty() ? t : t.substr(1), false);
      if (s.own_index >= g_cfg.aka_count) s.sstate = S_PWD;
      break;
    }
    case S_PWD:
      if (s.calling && s.addr_seen) {
        std::string t;
        const char* pw = s.password ? s.password : "-";
        if (s.challenge_seen) {
          std::vector<uint8_t> ch;
          for (size_t i = 0; i + 1 < s.peer_challenge.size(); i += 2) {
            int a = hexval(s.peer_challenge[i]), b = hexval(s.peer_challenge[i + 1]);
            if (a < 0 || b < 0) break;
            ch.push_back(uint8_t(a * 16 + b));
          }
          char hex[33];
          hmac_md5_hex(ch.data(), ch.size(), pw, strlen(pw), hex);
          t = std::string("CRAM-MD5-") + hex;
        } else {
          t = pw;
        }
        emit_cmd(s, M_PWD, t, false);
        s.sstate = S_OK;
      }
      break;
    case S_OK:
      if (s.calling || s.pwd_state == BINK_PWD_UNDECIDED) break;
      if (s.pwd_state == BINK_PWD_REFUSED) {
        emit_err(s, kMsgBadPwd);
        log_msg(LOG_ERROR, kMsgBadPwdStatus);
        status(s, msg(kMsgBadPwdStatus));
        s.failed = true;
      } else if (s.pwd_state == BINK_PWD_UNLISTED) {
        emit_err(s, kMsgUnlisted);
        log_msg(LOG_DETAIL, kMsgUnlistedStatus);
        status(s, msg(kMsgUnlistedStatus));
        s.failed = true;
      } else {
        emit_cmd(s, M_OK, "", false);
        s.sstate = S_NEXT;
        s.rstate = R_BETWEEN;
        if (s.crypt_req && !s.key.empty()) {
          s.crypt_active = true;
          setup_ciphers(s);
        }
        select_first_queue(s);
      }
      break;
    case S_NEXT: send_next_file(s); break;
    case S_DATA: send_data(s); break;
    case S_EOB:
      emit_cmd(s, M_EOB, "", true);
      s.sstate = S_IDLE;
      break;
    case S_BADADDR:
      emit_err(s, kMsgBadAddress);
      status(s, msg(kMsgBadAddressStatus));
      s.failed = true;
      break;
    case S_BUSY:
      // A busy address is not a failed session for the peer: M_BSY.
      emit_cmd(s, M_BSY, msg(kMsgBusy), true);
      s.end_after_send = true;
      status(s, msg(kMsgBadAddressStatus));
      s.failed = true;
      break;
    default: break;
  }
}

// ---- receive side

void close_in(Session& s, bool remove) {
  if (s.in) fio_close(s.in);
  s.in = nullptr;
  if (remove && !s.in_path.empty()) fio_delete_name(s.in_path.c_str());
  s.in_path.clear();
}

void ensure_work_dir(Session& s) {
  if (!s.work_dir.empty()) return;
  char a[32] = "0:0/0";
  if (!s.remote.empty()) addr_format(a, s.remote[0]);
  uint32_t c = util_crc32_update(a, strlen(a), 0xFFFFFFFFu);
  char buf[300];
  snprintf(buf, sizeof buf, "%s%lx", g_cfg.work_dir, (unsigned long)c);
  mkdir(buf, 0770);
  s.work_dir = buf;
}

void skip_in(Session& s) {
  queue_cmd(s, M_SKIP, file_args(s.rf.name, s.in_size, s.in_time));
  close_in(s, true);
  s.rstate = R_BETWEEN;
}

// Feeds the first n bytes of the open file through the checksums.
void digest_prefix(Session& s, long n) {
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

void complete_in(Session& s) {
  queue_cmd(s, M_GOT, file_args(s.rf.name, s.in_size, s.in_time));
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
  status(s, msg(kMsgReceivedStatus, s.rf.name));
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
std::string partial_path(Session& s, const BinkFileArgs& a) {
  ensure_work_dir(s);
  char safe[kNameField];
  inb_safe_name(a.name.c_str(), safe, sizeof safe);
  char buf[512];
  snprintf(buf, sizeof buf, "%s/%s.%lx.%lx", s.work_dir.c_str(), safe, (unsigned long)a.size, (unsigned long)a.time);
  return buf;
}

void start_in(Session& s, const char* text) {
  s.restarts = 0;
  BinkFileArgs a;
  if (bink_parse_file_args(text, 4, &a) != 0) {
    log_msg(LOG_ERROR, kMsgBadFile);
    emit_err(s, kMsgBadFile);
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
    queue_cmd(s, M_SKIP, file_args(a.name, a.size, a.time));
    s.in_path.clear();
    return;
  }
  progress_start(s, s.rx_prog, a.size, 0, msg(kMsgReceiving, s.rf.name, a.size));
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
  s.rx_prog.present = uint64_t(have);
  s.rstate = R_FILE;
  s.discarding = false;
  if (have != a.offset) {
    char tail[32];
    snprintf(tail, sizeof tail, " %ld", have);
    queue_cmd(s, M_GET, file_args(a.name, a.size, a.time) + tail);
    s.discarding = true;
  } else if (have == a.size) {
    complete_in(s);
  }
}

void restart_in(Session& s, const BinkFileArgs& a) {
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
  s.rx_prog.present = uint64_t(off);
  s.discarding = false;
  if (off == s.in_size) complete_in(s);
}

void in_data(Session& s, uint8_t* data, size_t len) {
  if (!s.in || s.discarding) return;
  if (s.in_pos + long(len) > s.in_size) {
    skip_in(s);
    return;
  }
  if (fio_write(data, 1, len, s.in) != len) {
    log_msg(LOG_ERROR, kMsgWriteFailed);
    status(s, msg(kMsgWriteFailed));
    skip_in(s);
    return;
  }
  s.in_pos += long(len);
  if (s.hist) s.hist->bytes_received += uint32_t(len);
  s.rf.crc = util_crc32_update(data, len, s.rf.crc);
  md5_update(&s.rf.md5, data, len);
  if (progress_update(s, s.rx_prog, s.in_pos) == PROG_ABORT) {
    end_session(s);
    return;
  }
  if (s.in_pos == s.in_size) {
    prog_finish(s.window, &s.rx_prog);
    if (s.in_has_crc && s.in_crc_announced != s.rf.crc) {
      log_msg(LOG_ERROR, kMsgCrcBad, s.rf.name);
      if (s.crc_failures >= 2) {
        log_msg(LOG_ERROR, kMsgCrcTooMany);
        emit_err(s, kMsgCrcTooMany);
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

// M_GOT / M_SKIP: finds the offered file by its unescaped name.
void confirm(Session& s, const char* text, bool skipped) {
  BinkFileArgs a;
  if (bink_parse_file_args(text, 2, &a) != 0) return;
  for (auto it = s.txqs.begin(); it != s.txqs.end(); ++it) {
    for (auto f = it->sent.begin(); f != it->sent.end(); ++f) {
      if (f->name != a.name) continue;
      if (s.cur_rec == f->rec) {
        // The peer settled the file being sent: stop sending it at once.
        close_out(s);
        s.cur_rec = nullptr;
        s.cur_tf = nullptr;
        if (s.sstate == S_DATA || s.sstate == S_WAIT_GET) s.sstate = S_NEXT;
      }
      if (skipped) {
        s.peer_skipped.push_back(f->name);
        if (s.calling) log_msg(LOG_DETAIL, kMsgSkipped, a.name.c_str());
        status(s, msg(kMsgSkippedStatus, a.name.c_str()));
      } else {
        status(s, msg(kMsgGotStatus, a.name.c_str()));
      }
      txq_file_done(*it, f, skipped ? 1 : 0);
      s.activity = true;
      if (it->exhausted && it->sent.empty()) txq_close(s, it);
      return;
    }
  }
  if (s.calling) log_msg(LOG_ERROR, kMsgUnknownConfirm, a.name.c_str());
  status(s, msg(kMsgUnknownConfirmStatus, a.name.c_str()));
}

void resend(Session& s, const char* text) {
  BinkFileArgs a;
  if (bink_parse_file_args(text, 4, &a) != 0 || !a.has_offset) return;
  SentFile* hit = nullptr;
  for (TxQueue& t : s.txqs)
    for (SentFile& f : t.sent)
      if (f.name == a.name) hit = &f;
  if (!hit) {
    if (s.calling) log_msg(LOG_ERROR, kMsgGetUnknown, a.name.c_str());
    status(s, msg(kMsgGetUnknownStatus, a.name.c_str()));
    return;
  }
  if (s.cur_rec != hit->rec) {
    close_out(s);
    s.cur_rec = hit->rec;
    s.cur_tf = &hit->rec->transfer;
    s.gets = 0;
  }
  if (++s.gets > kMaxGets) {
    log_msg(LOG_ERROR, kMsgTooManyGets);
    emit_err(s, kMsgTooManyGets);
    s.failed = true;
    return;
  }
  long off = a.offset < 0 ? 0 : a.offset;
  if (off > hit->size) off = hit->size;
  if (!s.out) {
    s.out = fio_open(s.cur_tf->path.c_str(), "r");
    if (!s.out) {
      log_msg(LOG_ERROR, kMsgReopenFailed, s.cur_tf->path.c_str());
      emit_err(s, kMsgReopenFailed);
      s.failed = true;
      return;
    }
  }
  fio_seek(s.out, off, SEEK_SET);
  s.out_size = hit->size;
  s.out_pos = off;
  if (!s.nr) {
    if (s.calling) log_msg(LOG_DETAIL, kMsgResend, off);
    status(s, msg(kMsgResendStatus, off));
  }
  progress_start(s, s.tx_prog, hit->size, off, msg(kMsgSending, hit->name.c_str(), hit->size));
  std::string args = file_args(hit->name, hit->size, hit->mtime);
  char tail[40];
  snprintf(tail, sizeof tail, " %ld", off);
  args += tail;
  if (s.crc) {
    snprintf(tail, sizeof tail, " %lx", (unsigned long)(~s.cur_tf->crc & 0xFFFFFFFFu));
    args += tail;
  }
  queue_cmd(s, M_FILE, args);
  s.sstate = S_DATA;
}

// ---- handshake

void handle_opt(Session& s, const char* text) {
  const char* p = text + 3;
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    const char* e = p;
    while (*e && *e != ' ') ++e;
    std::string tok(p, size_t(e - p));
    p = e;
    const char* t = tok.c_str();
    if (istarts(t, "CRYPT-")) {
      s.crypt_req = true;
      const char* m = t + 6;
      if (s.calling) {
        if (node_crypt(s.node)) {
          uint8_t kind = (s.node->secrets->flags & 0x02) ? CIPHER_SCRAMBLER : CIPHER_BLOWFISH;
          if ((kind == CIPHER_BLOWFISH && strcasecmp(m, "BLOWFISH-CFB64") == 0) ||
              (kind == CIPHER_SCRAMBLER && strcasecmp(m, "XSCODER") == 0)) {
            s.key = s.node->secrets->crypt_key;
            s.cipher_kind = kind;
          }
        }
      } else if (strcasecmp(m, "BLOWFISH-CFB64") == 0) {
        queue_cmd(s, M_NUL, "OPT CRYPT-BLOWFISH-CFB64");
      } else if (strcasecmp(m, "XSCODER") == 0) {
        queue_cmd(s, M_NUL, "OPT CRYPT-XSCODER");
      }
    } else if (istarts(t, "CRAM-")) {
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
    } else if (istarts(t, "MB")) {
      s.mb = true;
      if (!s.calling) s.rf.flags |= RF_FREQ_ALLOWED;
    } else if (istarts(t, "NR")) {
      log_msg(LOG_TRACE, kMsgNrMode);
      s.nr_wanted = false;
      if (!s.nr && !s.calling) queue_cmd(s, M_NUL, "OPT NR");
      s.nr = true;
    } else if (istarts(t, "CRC")) {
      s.crc = true;
    }
  }
}

void handle_nul(Session& s, const char* text) {
  if (istarts(text, "OPT")) {
    handle_opt(s, text);
  } else if (istarts(text, "VER ")) {
    const char* b = strstr(text, "binkp/");
    if (b && strchr(b, '.')) {
      int major = atoi(b + 6), minor = atoi(strchr(b, '.') + 1);
      if (uint16_t(major * 100 + minor) > 100) {
        s.mb = true;
        if (s.nr_wanted) s.nr = true;
      }
    }
  } else if (istarts(text, "SYS ") && s.hist) {
    size_t n = std::min<size_t>(strlen(text + 4), HISTORY_NAME_MAX);
    memcpy(s.hist->name, text + 4, n);
    s.hist->name_len = uint8_t(n);
  }
}

void handshake_log(Session& s, const char* text) {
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
    status(s, piece);
    t.erase(0, cut < t.size() ? cut + 1 : cut);
  }
}

void handle_adr(Session& s, const char* text) {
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

void handle_pwd(Session& s, const char* text) {
  BinkPwdJudgement j;
  bink_judge_password(s.remote.data(), s.remote.size(), text, s.challenge, sizeof s.challenge, s.srv_flags, &j);
  s.pwd_state = j.state;
  s.listed = j.listed;
  if (j.node) s.rf.node = j.node;
  if (j.state != BINK_PWD_REFUSED && j.plain_logged) log_msg(LOG_SESSION, kMsgOddPassword);
  if (j.state == BINK_PWD_ACCEPTED && s.crypt_req && j.key_node >= 0) {
    NodeRecord* n = route_node_by_addr(s.remote[size_t(j.key_node)]);
    if (node_crypt(n)) {
      s.key = n->secrets->crypt_key;
      s.cipher_kind = (n->secrets->flags & 0x02) ? CIPHER_SCRAMBLER : CIPHER_BLOWFISH;
    }
  }
  if (s.crypt_req) {
    if (!s.key.empty()) log_msg(LOG_TRACE, kMsgCrypt);
    else s.crypt_req = false;
  }
}

void unexpected(Session& s, int cmd) {
  if (s.calling) log_msg(LOG_ERROR, kMsgUnexpected, cmd);
  status(s, msg(kMsgUnexpectedStatus, cmd));
}

void dispatch(Session& s) {
  BinkReader& r = s.rd;
  if (r.length == 0) return;
  if (s.crypt_active) cipher_decrypt(&s.rx, r.body.data(), r.length);
  r.body[r.length] = 0;
  if (!r.command) {
    if (s.rstate == R_FILE) in_data(s, r.body.data(), r.length);
    else if (s.rstate == R_HANDSHAKE) {
      if (s.calling) log_msg(LOG_DETAIL, kMsgDataInHandshake);
      status(s, msg(kMsgDataInHandshakeStatus));
    } else if (s.rstate == R_BETWEEN) {
      if (s.calling) log_msg(LOG_ERROR, kMsgStrayData);
      status(s, msg(kMsgStrayDataStatus));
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
              setup_ciphers(s);
            }
          }
          break;
        case M_ERR:
        case M_BSY:
          if (r.length > 1) {
            if (s.calling) log_msg(LOG_ERROR, kMsgPeerError, text);
            status(s, msg(kMsgRemoteError, text));
          }
          s.failed = true;
          end_session(s);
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
            status(s, msg(kMsgOtherFileStatus));
            close_in(s, false);
          }
          start_in(s, text);
          break;
        case M_EOB:
          if (s.rstate == R_BETWEEN) s.rstate = R_DONE;
          else if (s.in) {
            char tail[32];
            snprintf(tail, sizeof tail, " %ld", s.in_pos);
            queue_cmd(s, M_GET, file_args(s.rf.name, s.in_size, s.in_time) + tail);
            s.discarding = true;
          }
          break;
        case M_GOT: confirm(s, text, false); break;
        case M_SKIP: confirm(s, text, true); break;
        case M_GET: resend(s, text); break;
        case M_ERR:
          if (s.calling) log_msg(LOG_ERROR, kMsgPeerError, text);
          status(s, msg(kMsgRemoteError, text));
          s.failed = true;
          end_session(s);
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
      } else if (cmd == M_GOT) confirm(s, text, false);
      else if (cmd == M_SKIP) confirm(s, text, true);
      else if (cmd == M_GET) resend(s, text);
      else if (cmd == M_ERR) {
        s.failed = true;
        end_session(s);
      }
      break;
  }
}

bool busy(const Session& s) {
  return s.sstate != S_IDLE || s.rstate != R_DONE || (s.mb && s.activity) || !s.txqs.empty();
}

void fill_wire(Session& s) {
  if (s.wire_off == s.wire.size()) {
    s.wire.clear();
    s.wire_off = 0;
  }
  while (!s.fifo.empty() && s.wire.size() < kWireTarget) {
    s.wire.insert(s.wire.end(), s.fifo.front().begin(), s.fifo.front().end());
    s.fifo.pop_front();
  }
  if (!s.fifo.empty() || s.end_after_send) return;
  for (int i = 0; i < 64 && s.wire.size() < kWireTarget && !s.ended && !s.end_after_send; ++i) {
    int before = s.sstate;
    size_t had = s.wire.size();
    send_step(s);
    if (!s.fifo.empty()) break;
    if (s.wire.size() == had && s.sstate == before) break;
  }
}

void run(Session& s) {
  s.rbuf.resize(kRecvChunk);
  s.deadline = os_ticks_now(s.timeout_s * 100);
  for (;;) {
    if (s.ended) return;
    bool pending_out = s.wire_off < s.wire.size() || !s.fifo.empty();
    if (!busy(s) && !pending_out) {
      if (s.sstate == S_IDLE && s.rstate == R_DONE && s.txqs.empty() && s.mb && s.activity) {
        // unreachable: busy() covers it
      }
      return;
    }
    if (s.sstate == S_IDLE && (s.rstate == R_DONE || s.peer_next_batch) && s.txqs.empty() && s.mb &&
        (s.activity || s.peer_next_batch)) {
      // Another batch: something moved in this one.
      s.countdown = s.remote.size();
      if (QueueNode* q = bink_next_aka_queue(s.remote.data(), s.remote.size(), &s.countdown)) {
        s.rf.node = q->node;
        txq_open(s, q);
      } else if (s.calling && s.node && s.node->aka_count) {
        QueueNode* cur = nullptr;
        if (q_select_next(QSEL_ADDR, &cur, &s.node->akas[0]) && cur) txq_open(s, cur);
      }
      s.sstate = S_NEXT;
      if (!s.peer_next_batch) s.rstate = s.peer_eob_ahead ? R_DONE : R_BETWEEN;
      s.peer_eob_ahead = false;
      s.peer_next_batch = false;
      s.activity = false;
    }
    if (os_ticks_expired(s.deadline)) {
      if (s.calling) log_msg(LOG_ERROR, kMsgTimeout);
      status(s, msg(kMsgTimeout));
      s.failed = true;
      return;
    }
    if (sock_window_abort_key(s.window)) return;
    fill_wire(s);
    bool progressed = false;
    if (s.wire_off < s.wire.size()) {
      ssize_t n = sock_send_nb(s.sock, s.wire.data() + s.wire_off, s.wire.size() - s.wire_off);
      if (n < 0) {
        if (s.calling) log_msg(LOG_ERROR, kMsgSocketError);
        status(s, msg(kMsgSocketError));
        s.failed = true;
        return;
      }
      if (n > 0) {
        s.wire_off += size_t(n);
        progressed = true;
        s.deadline = os_ticks_now(s.timeout_s * 100);
      }
      if (s.wire_off == s.wire.size() && s.end_after_send && s.fifo.empty()) return;
    } else if (s.end_after_send && s.fifo.empty()) {
      return;
    }
    ssize_t n = sock_recv_nb(s.sock, s.rbuf.data(), s.rbuf.size());
    if (n < 0) {
      if (!busy(s) && s.wire_off >= s.wire.size() && s.fifo.empty()) return;
      uint32_t m = n == -2 ? kMsgClosed : kMsgSocketError;
      if (s.calling) log_msg(LOG_ERROR, m);
      status(s, msg(m));
      s.failed = true;
      return;
    }
    if (n > 0) {
      progressed = true;
      s.deadline = os_ticks_now(s.timeout_s * 100);
      size_t off = 0;
      while (off < size_t(n) && !s.ended && !s.end_after_send) {
        bool complete = false;
        off += bink_reader_feed(&s.rd, s.rbuf.data() + off, size_t(n) - off, &complete);
        if (complete) dispatch(s);
      }
    }
    if (!progressed) {
      bool can_build = s.wire_off >= s.wire.size() && s.fifo.empty() &&
                       (s.sstate == S_DATA || s.sstate == S_NEXT || s.sstate == S_NUL || s.sstate == S_ADR ||
                        s.sstate == S_EOB || s.sstate == S_BADADDR || s.sstate == S_BUSY ||
                        (s.sstate == S_PWD && s.addr_seen) || (s.sstate == S_OK && !s.calling && s.pwd_state != 0));
      if (!can_build) {
        struct pollfd p {};
        p.fd = s.sock;
        p.events = short(POLLIN | (s.wire_off < s.wire.size() ? POLLOUT : 0));
        poll(&p, 1, 100);
      }
    }
  }
}

}  // namespace

int bink_last_session_ok() { return t_last_ok; }

int bink_session(void* window, int sock, const void* link, const char* password, NodeRecord* node,
                 QueueNode* queue, HistoryRecord* history) {
  Session s;
  s.window = window;
  s.sock = sock;
  s.calling = password != nullptr;
  s.password = password;
  s.node = node;
  s.hist = history;
  s.row = s.calling ? 5 : 3;
  if (s.calling) {
    const BinkLink* bl = static_cast<const BinkLink*>(link);
    if (bl) {
      s.timeout_s = bl->timeout ? bl->timeout : 60;
      s.frame = bink_clamp_frame_size(bl->frame_size);
      s.domain.assign(bl->domain, strnlen(bl->domain, sizeof bl->domain));
      if (bl->flags & BLINK_OFFER_NR) s.nr_wanted = true;
    }
  } else {
    const BinkServerConfig* sc = static_cast<const BinkServerConfig*>(link);
    if (sc) {
      s.timeout_s = sc->timeout ? sc->timeout : 60;
      s.frame = bink_clamp_frame_size(sc->frame_size);
      s.domain.assign(sc->domain, strnlen(sc->domain, sizeof sc->domain));
      s.srv_flags = sc->flags;
    }
    // The challenge must not be guessable: the kernel's random source.
    if (getrandom(s.challenge, sizeof s.challenge, 0) != ssize_t(sizeof s.challenge)) {
      for (size_t i = 0; i < sizeof s.challenge; ++i) s.challenge[i] = uint8_t(arc4random());
    }
  }
  s.rf.node = node;
  if (history) {
    history->mark = 1;
    if (node && node->aka_count) {
      history->zone = node->akas[0].zone;
      history->net = node->akas[0].net;
      history->node = node->akas[0].node;
      history->point = node->akas[0].point;
    }
  }
  s.obuf.resize(size_t(s.frame) + 4);
  for (ProgressArea* a : {&s.rx_prog, &s.tx_prog}) {
    a->total_known = 1;
    a->bar_attr = con_color(4);
  }
  prog_init(s.window, &s.rx_prog, s.calling ? 4 : 6);
  prog_init(s.window, &s.tx_prog, s.calling ? 8 : 10);
  if (s.calling && queue) txq_open(s, queue);
  run(s);
  // Let the last replies (M_GOT above all) reach the peer before closing.
  if (!s.ended) {
    fill_wire(s);
    int32_t until = os_ticks_now(500);
    while (s.wire_off < s.wire.size() && !os_ticks_expired(until)) {
      ssize_t n = sock_send_nb(s.sock, s.wire.data() + s.wire_off, s.wire.size() - s.wire_off);
      if (n < 0) break;
      if (n == 0) {
        struct pollfd p {};
        p.fd = s.sock;
        p.events = POLLOUT;
        poll(&p, 1, 50);
      }
      s.wire_off += size_t(n);
    }
  }
  bool ok = s.sstate == S_IDLE && s.rstate == R_DONE && !s.failed;
  close_out(s);
  for (auto it = s.txqs.begin(); it != s.txqs.end();) {
    while (!it->sent.empty()) txq_file_done(*it, it->sent.begin(), 1);
    auto next = std::next(it);
    txq_close(s, it);
    it = next;
  }
  if (!s.work_dir.empty()) rmdir(s.work_dir.c_str());
  if (!ok && history) history->mark = 0;
  for (const FtnAddr& a : s.busy_created) mif_busy_remove(a);
  if (s.have_ctx) {
    cipher_free(&s.tx);
    cipher_free(&s.rx);
  }
  if (s.in) fio_close(s.in);  // a partial stays for a later resume
  if (s.rf.node == s.temp_node) s.rf.node = nullptr;
  free(s.temp_node);
  free(s.temp_link);
  t_last_ok = ok ? 1 : 0;
  return sock_close_blocking(&s.sock);
}
