// binkp session: the loop that drives the frame layer, the send machine
// and the receive machine over one socket, the answering side's password
// judgement, and the end of a session.
//
// Both roles share one loop. Output is collected into one wire buffer
// (queued replies first, then what the send state machine builds) and
// handed to the socket in one call; input is read in large pieces and cut
// into frames by BinkReader, so many small frames cost one system call.
// When neither direction can move, the loop waits in poll() for the socket
// (never a fixed sleep while data flows).
#include "sessions/bink_sess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/cfg_server.h"
#include "core/con.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/md5.h"
#include "core/os_time.h"
#include "core/sock.h"
#include "core/stats.h"
#include "core/sys_state.h"
#include "fido/mif_sem.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"
#include "fido/route.h"
#include "sessions/bink_sess_state.h"

// ---------------------------------------------------------------- passwords

int bink_password_matches(const char* received, const char* password, const uint8_t* challenge,
                          size_t challenge_len) {
  if (!received || !password) return 0;
  if (challenge && challenge_len && bink_istarts(received, "CRAM-MD5-")) {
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

void bink_status(BinkSession& s, const std::string& text) { bink_status_line(s.window, s.row, "%s", text.c_str()); }

void bink_progress_start(BinkSession& s, ProgressArea& a, int64_t total, int64_t present, const std::string& title) {
  a.total = uint64_t(total < 0 ? 0 : total);
  a.present = uint64_t(present < 0 ? 0 : present);
  a.total_known = 1;
  prog_start(s.window, &a, "%s", title.c_str());
}

int bink_progress_update(BinkSession& s, ProgressArea& a, int64_t pos) {
  a.done = uint64_t(pos) > a.present ? uint64_t(pos) - a.present : 0;
  return prog_update(s.window, &a);
}

void bink_end_session(BinkSession& s) { s.ended = true; }

void bink_log_fail(BinkSession& s, int level, const std::string& text) {
  if (s.calling) {
    log_write(level, "%s", text.c_str());
    return;
  }
  // Who called: the address of the connection, and the first FidoNet
  // address it presented once there is one.
  std::string who = s.peer.empty() ? "?" : s.peer;
  if (!s.remote.empty()) {
    char a[64];
    addr_format(a, s.remote[0]);
    who += std::string(", ") + a;
  }
  log_msg(level, kMsgCaller, text.c_str(), who.c_str());
}

void bink_setup_ciphers(BinkSession& s) {
  if (s.key.empty()) return;
  if (s.have_ctx) {
    cipher_free(&s.tx);
    cipher_free(&s.rx);
  }
  cipher_init(&s.tx, s.cipher_kind, s.key.c_str());
  cipher_init(&s.rx, s.cipher_kind, s.key.c_str());
  s.have_ctx = true;
}

bool bink_node_crypt(const NodeRecord* n) {
  return n && !(n->flags & NODE_TEMPORARY) && n->secrets && (n->secrets->flags & 0x01) && n->secrets->crypt_key &&
         n->secrets->crypt_key[0];
}

namespace {

thread_local int t_last_ok = 0;

bool busy(const BinkSession& s) {
  return s.sstate != S_IDLE || s.rstate != R_DONE || (s.mb && s.activity) || !s.txqs.empty() ||
         !s.pending_in.empty();
}

void run(BinkSession& s) {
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
        bink_txq_open(s, q);
      } else if (s.calling && s.node && s.node->aka_count) {
        QueueNode* cur = nullptr;
        if (q_select_next(QSEL_ADDR, &cur, &s.node->akas[0]) && cur) bink_txq_open(s, cur);
      }
      s.sstate = S_NEXT;
      if (!s.peer_next_batch) s.rstate = s.peer_eob_ahead ? R_DONE : R_BETWEEN;
      s.peer_eob_ahead = false;
      s.peer_next_batch = false;
      s.activity = false;
    }
    if (os_ticks_expired(s.deadline)) {
      bink_log_msg(s, LOG_ERROR, kMsgTimeout);
      bink_status(s, msg(kMsgTimeout));
      s.failed = true;
      return;
    }
    if (sock_window_abort_key(s.window)) return;
    if (bink_commit_due(s)) bink_commit_in(s);
    bink_fill_wire(s);
    bool progressed = false;
    if (s.wire_off < s.wire.size()) {
      ssize_t n = sock_send_nb(s.sock, s.wire.data() + s.wire_off, s.wire.size() - s.wire_off);
      if (n < 0) {
        bink_log_msg(s, LOG_ERROR, kMsgSocketError);
        bink_status(s, msg(kMsgSocketError));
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
      // A caller that closes before it said anything (a port probe) is no
      // failure worth an error line.
      bink_log_msg(s, n == -2 && !s.heard && !s.calling ? LOG_DETAIL : LOG_ERROR, m);
      bink_status(s, msg(m));
      s.failed = true;
      return;
    }
    if (n > 0) {
      progressed = true;
      s.heard = true;
      s.deadline = os_ticks_now(s.timeout_s * 100);
      size_t off = 0;
      while (off < size_t(n) && !s.ended && !s.end_after_send) {
        bool complete = false;
        off += bink_reader_feed(&s.rd, s.rbuf.data() + off, size_t(n) - off, &complete);
        if (complete) bink_dispatch(s);
      }
    } else if (!s.pending_in.empty()) {
      // The peer has nothing more for us now: commit what came, and let
      // the M_GOTs go out with the next send.
      bink_commit_in(s);
      progressed = true;
    }
    if (!progressed) {
      bool can_build = s.wire_off >= s.wire.size() && s.fifo.empty() &&
                       (s.sstate == S_DATA || s.sstate == S_NEXT || s.sstate == S_NUL || s.sstate == S_ADR ||
                        s.sstate == S_EOB || s.sstate == S_BADADDR || s.sstate == S_BUSY ||
                        (s.sstate == S_PWD && (s.calling ? s.addr_seen : s.pwd_state != 0)) ||
                        (s.sstate == S_OK && !s.calling && s.pwd_state != 0));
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
  BinkSession s;
  s.window = window;
  s.sock = sock;
  s.calling = password != nullptr;
  s.password = password;
  s.node = node;
  s.hist = history;
  s.row = s.calling ? 5 : 3;
  // Reserved once: the temporary node of an unknown caller points into it.
  s.remote.reserve(kMaxRemoteAddrs);
  if (!s.calling) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    char ip[INET_ADDRSTRLEN] = "";
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip) != nullptr)
      s.peer = ip;
  }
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
  if (s.calling && queue) bink_txq_open(s, queue);
  run(s);
  // Files that came whole still go into the inbound, whatever ended the
  // session: the peer offers them again only if their M_GOT never reached it.
  bink_commit_in(s);
  // Let the last replies (M_GOT above all) reach the peer before closing.
  if (!s.ended) {
    bink_fill_wire(s);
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
  bink_close_out(s);
  for (auto it = s.txqs.begin(); it != s.txqs.end();) {
    while (!it->sent.empty()) bink_txq_file_done(*it, it->sent.begin(), 1);
    auto next = std::next(it);
    bink_txq_close(s, it);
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
