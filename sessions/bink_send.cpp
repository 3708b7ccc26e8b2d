// The binkp send machine: the handshake lines we send, the files offered
// from the selected queues with their data, M_EOB, and what the peer says
// about our files (M_GOT, M_SKIP, M_GET).
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/md5.h"
#include "fido/mif_sem.h"
#include "fido/q_sess.h"
#include "sessions/bink_sess_state.h"

// Drives the sending half of a session as a state machine: bink_send_step acts on s.sstate once
// per call, from the handshake through S_NEXT and S_DATA to S_EOB and S_IDLE. Queues being sent
// stand in s.txqs, and files are drawn from the front one. An offered file stays in its queue's
// sent list and name index until bink_confirm settles it, so offering and settling overlap. A
// queue is closed only when it is exhausted and its sent list is empty, or at session end.
// bink_resend can pull the machine back to S_DATA for a file still listed.
void bink_txq_open(BinkSession& s, QueueNode* q) {
  BinkTxQueue t;
  t.q = q;
  mif_lock_extra(q->node);
  s.txqs.push_front(std::move(t));
}

// Hands the result merged over all the queue's files to q_finish and drops the lock taken in
// bink_txq_open. The iterator and references to the entry are dead afterwards, so callers copy
// what they still need first.
void bink_txq_close(BinkSession& s, std::list<BinkTxQueue>::iterator it) {
  q_finish(it->q, it->result);
  mif_unlock_extra(it->q->node);
  s.txqs.erase(it);
}

// Settles one offered file, as sent or as failed, and forgets it. The iterator f is invalid on
// return; the queue itself stays open even if this was its last file.
void bink_txq_file_done(BinkTxQueue& t, std::list<BinkSentFile>::iterator f, int failed) {
  t.result = q_merge_result(t.result, failed ? QF_RESULT_FAILED : QF_RESULT_SENT);
  if (!failed && !(g_cfg.debug_flags & 0x10)) {
    // The actions belonging to a file are the records that follow it, up to the next transfer or
    // file record. For an in-memory file the record directly behind it is passed over first. A
    // failed file runs no actions.
    QueueRecord* r = f->rec->next;
    if ((f->rec->transfer.flags & QF_IN_MEMORY) && r) r = r->next;
    for (; r; r = r->next) {
      uint8_t ty = q_record_type(*r);
      if (ty == QR_TRANSFER || ty == QR_FILE) break;
      if (ty == QR_ACTION) q_run_action(r->action);
    }
  }
  q_after_send(f->rec, t.q, failed ? QF_RESULT_FAILED : QF_RESULT_SENT);
  // Several offered files may share a name, so the index entry is picked by its iterator, not by
  // the name alone. This has to come before the erase from sent, which would invalidate both f and
  // f->name.
  auto [b, e] = t.sent_by_name.equal_range(f->name);
  for (; b != e; ++b)
    if (b->second == f) {
      t.sent_by_name.erase(b);
      break;
    }
  t.sent.erase(f);
}

// Harmless when no file is open, so it can be called before each switch to another file.
void bink_close_out(BinkSession& s) {
  if (s.out) fio_close(s.out);
  s.out = nullptr;
}

// Sends the next file of the selected queues, or M_EOB when none is left.
static void send_next_file(BinkSession& s) {
  while (!s.txqs.empty()) {
    BinkTxQueue& t = s.txqs.front();
    // An exhausted queue still in front is only waiting for the peer's answers; there is nothing
    // more to offer, and the loop falls through to S_EOB.
    if (t.exhausted) break;
    QueueRecord* rec = q_next_file(t.q, s.calling ? 1u : 9u, nullptr);
    if (!rec) {
      t.exhausted = true;
      QueueNode* cur = t.q;
      // Copied by value because the close below may destroy the entry t refers to.
      FtnAddr first = t.q->node && t.q->node->aka_count ? t.q->node->akas[0] : FtnAddr{};
      // With files still unanswered the queue stays in the list, and bink_confirm closes it after
      // the last answer.
      if (t.sent.empty()) bink_txq_close(s, s.txqs.begin());
      QueueNode* next = cur;
      if (q_select_next(QSEL_ADDR | (s.calling ? 0u : QSEL_ANY_NODE), &next, &first) && next) {
        bink_txq_open(s, next);
        if (!s.calling) s.rf.node = next->node;
        continue;
      }
      if (!s.calling) {
        // The answering side goes on to the peer's remaining addresses; s.countdown remembers how
        // far bink_select_first_queue and earlier calls got.
        if (QueueNode* q2 = bink_next_aka_queue(s.remote.data(), s.remote.size(), &s.countdown)) {
          bink_txq_open(s, q2);
          s.rf.node = q2->node;
          continue;
        }
      }
      break;
    }
    TransferFile& tf = rec->transfer;
    // A name the peer skipped earlier in this session is not offered again; its record is settled
    // as failed and the loop takes the next one.
    if (std::find(s.peer_skipped.begin(), s.peer_skipped.end(), tf.name) != s.peer_skipped.end()) {
      t.result = q_merge_result(t.result, QF_RESULT_FAILED);
      q_after_send(rec, t.q, QF_RESULT_FAILED);
      continue;
    }
    FileHandle* f = fio_open(tf.path.c_str(), "r");
    if (!f) {
      log_msg(LOG_ERROR, kMsgSendOpenFailed, tf.path.c_str());
      t.result = q_merge_result(t.result, QF_RESULT_FAILED);
      // The state remains S_NEXT, so the next step moves on to another file instead of ending the
      // batch.
      q_after_send(rec, t.q, QF_RESULT_FAILED);
      return;  // nothing this pass
    }
    // The size the file has now, in 64 bits: the queue's record keeps only
    // 32 (a larger file is stored as 0xFFFFFFFF).
    struct stat st {};
    int64_t size = fstat(f->fd, &st) == 0 ? int64_t(st.st_size) : int64_t(tf.size);
    tf.size = uint64_t(size);
    // Computed only when the record carries no checksums. tf.crc keeps the running value before
    // its final complement, which is applied when M_FILE is written: an empty file leaves
    // 0xFFFFFFFF here and is announced as 0. The read moves the file position, hence the seek back
    // to the start.
    if (s.crc && !(tf.flags & QF_CHECKSUMS)) {
      std::vector<uint8_t> b(65536);
      uint32_t c = 0xFFFFFFFFu;
      size_t n;
      while ((n = fio_read(b.data(), 1, b.size(), f)) > 0) c = util_crc32_update(b.data(), n, c);
      fio_seek(f, 0, SEEK_SET);
      tf.crc = c;
    }
    // The file's own time: the queue keeps it only to DOS precision.
    int64_t mtime = fstat(f->fd, &st) == 0 ? int64_t(st.st_mtime) : int64_t(tf.mtime);
    std::string args = bink_file_args(tf.name, size, mtime);
    char tail[40];
    // In NR mode the offset -1 asks the peer to name the start itself, and the machine waits in
    // S_WAIT_GET for its M_GET. Otherwise the data follows at once from offset 0.
    snprintf(tail, sizeof tail, " %d", s.nr ? -1 : 0);
    args += tail;
    if (s.crc) {
      snprintf(tail, sizeof tail, " %lx", (unsigned long)(~tf.crc & 0xFFFFFFFFu));
      args += tail;
    }
    bink_emit_cmd(s, M_FILE, args, true);
    s.activity = true;
    bink_progress_start(s, s.tx_prog, size, 0, msg(kMsgSending, tf.name.c_str(), long(size)));
    bink_close_out(s);
    s.out = f;
    s.out_size = size;
    s.out_pos = 0;
    s.cur_rec = rec;
    s.cur_tf = &tf;
    s.gets = 0;
    // The newest offer goes to the front, which find_sent relies on when a name was offered twice.
    // The index can hold list iterators because they stay valid while other entries come and go.
    t.sent.push_front(BinkSentFile{rec, tf.name, size, mtime});
    t.sent_by_name.emplace(tf.name, t.sent.begin());
    s.sstate = s.nr ? S_WAIT_GET : S_DATA;
    return;
  }
  s.sstate = S_EOB;
}

static void send_data(BinkSession& s) {
  if (!s.out) {
    s.sstate = S_NEXT;
    return;
  }
  // The limit is tested before each frame, so the buffer may overshoot it by up to one frame. If
  // it fills first, the state stays S_DATA and the next call continues at s.out_pos.
  while (s.out_pos < s.out_size && s.wire.size() < kWireTarget) {
    // With a frame size of 4096 and 10000 bytes left, the payloads are 4096, 4096 and 1808.
    size_t want = size_t(std::min<int64_t>(s.out_size - s.out_pos, s.frame));
    // Two bytes are kept for the frame header and the file is read straight in behind them. An
    // offset is kept rather than a pointer, since resize may move the buffer.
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
    bink_frame_build(s.wire.data() + base, BINK_DATA, int(got), bink_txc(s));
    s.out_pos += int64_t(got);
    if (s.hist) s.hist->bytes_sent += got;
    if (bink_progress_update(s, s.tx_prog, s.out_pos) == PROG_ABORT) {
      bink_end_session(s);
      return;
    }
  }
  if (s.out_pos >= s.out_size) {
    prog_finish(s.window, &s.tx_prog);
    bink_close_out(s);
    // An empty data frame closes the file. A file of zero bytes skips the loop above and sends
    // just this frame.
    size_t base = s.wire.size();
    s.wire.resize(base + 2);
    bink_frame_build(s.wire.data() + base, BINK_DATA, 0, nullptr);
    s.sstate = S_NEXT;
  }
}

static std::string time_line() {
  time_t now = time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  char buf[81];
  strftime(buf, sizeof buf, "TIME %Y/%m/%d %T", &lt);
  long off = lt.tm_gmtoff;
  char z[24];
  // The minutes use the absolute offset so that they carry no sign of their own: -12600 seconds
  // gives h = -3 and m = 30, printed as "-3:30".
  long h = off / 3600, m = (off < 0 ? -off : off) % 3600 / 60;
  snprintf(z, sizeof z, " %+02li:%02li", h, m);
  return std::string(buf) + z;
}

void bink_select_first_queue(BinkSession& s) {
  // Addresses are tried from the last to the first: with three of them the indexes are 2, 1, 0. If
  // none has a queue, s.txqs stays empty and S_NEXT leads directly to M_EOB.
  s.countdown = s.remote.size();
  if (QueueNode* q = bink_next_aka_queue(s.remote.data(), s.remote.size(), &s.countdown)) {
    s.rf.node = q->node;
    bink_txq_open(s, q);
  }
}

// States without a case, such as S_IDLE and S_WAIT_GET, send nothing; they are left when a peer's
// answer or a new batch changes s.sstate.
void bink_send_step(BinkSession& s) {
  switch (s.sstate) {
    case S_NUL: {
      std::string t;
      // One M_NUL line goes out per call, for indexes 0 to 6, before the addresses follow.
      switch (s.nul_index) {
        case 0:
          t = "OPT MB CRC";
          // The challenge comes from the answering side, as 16 bytes in 32 hex digits; the calling
          // side instead offers encryption if its node is set up for it.
          if (!s.calling) {
            char hex[40];
            for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", s.challenge[i]);
            t += " CRAM-MD5-";
            t += hex;
          } else if (bink_node_crypt(s.node)) {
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
      bink_emit_cmd(s, M_NUL, t, false);
      if (++s.nul_index > 6) s.sstate = S_ADR;
      break;
    }
    case S_ADR: {
      std::string t;
      // Addresses that do not fit one frame are spread over several M_ADR commands, with
      // s.own_index carrying the position between calls. The first address of a command is taken
      // whatever its length, so each command makes progress.
      while (s.own_index < g_cfg.aka_count && g_cfg.akas) {
        char a[64];
        addr_format_domain(a, g_cfg.akas[s.own_index]);
        std::string one = std::string(" ") + a;
        if (!strchr(a, '@') && !s.domain.empty()) one += "@" + s.domain;
        if (!t.empty() && t.size() + one.size() > size_t(s.frame) - 3) break;
        t += one;
        ++s.own_index;
      }
      bink_emit_cmd(s, M_ADR, t.empty() ? t : t.substr(1), false);
      if (s.own_index >= g_cfg.aka_count) s.sstate = S_PWD;
      break;
    }
    case S_PWD:
      // The caller waits for the peer's addresses before it sends its password, while the
      // answering side waits for the judgement of the password it received.
      if (s.calling && s.addr_seen) {
        std::string t;
        const char* pw = s.password ? s.password : "-";
        // No password is "-" as it stands: a digest keyed with "-" is a
        // password the peer does not know of.
        if (s.challenge_seen && strcmp(pw, "-") != 0) {
          std::vector<uint8_t> ch;
          // Two hex digits make one byte, so "0a1f" becomes 10 and 31. Decoding stops at the first
          // pair that is not hex, and an odd last digit is ignored.
          for (size_t i = 0; i + 1 < s.peer_challenge.size(); i += 2) {
            int a = bink_hexval(s.peer_challenge[i]), b = bink_hexval(s.peer_challenge[i + 1]);
            if (a < 0 || b < 0) break;
            ch.push_back(uint8_t(a * 16 + b));
          }
          char hex[33];
          hmac_md5_hex(ch.data(), ch.size(), pw, strlen(pw), hex);
          t = std::string("CRAM-MD5-") + hex;
        } else {
          t = pw;
        }
        bink_emit_cmd(s, M_PWD, t, false);
        s.sstate = S_OK;
      } else if (!s.calling && s.pwd_state != BINK_PWD_UNDECIDED) {
        // Our M_ADR is out and the caller's password judged.
        s.sstate = S_OK;
      }
      break;
    case S_OK:
      // A caller does nothing in this state, and an undecided password leaves it unchanged, so
      // repeated calls are harmless.
      if (s.calling || s.pwd_state == BINK_PWD_UNDECIDED) break;
      if (s.pwd_state == BINK_PWD_REFUSED) {
        bink_emit_err(s, kMsgBadPwd);
        bink_log_msg(s, LOG_ERROR, kMsgBadPwdStatus);
        bink_status(s, msg(kMsgBadPwdStatus));
        s.failed = true;
      } else if (s.pwd_state == BINK_PWD_UNLISTED) {
        bink_emit_err(s, kMsgUnlisted);
        bink_log_msg(s, LOG_DETAIL, kMsgUnlistedStatus);
        bink_status(s, msg(kMsgUnlistedStatus));
        s.failed = true;
      } else {
        // Secure only when both sides hold the password: a caller that
        // sent one we do not know is told so, and files it as non-secure.
        bink_emit_cmd(s, M_OK, s.secure ? "secure" : "non-secure", false);
        s.sstate = S_NEXT;
        s.rstate = R_BETWEEN;
        // M_OK is emitted while encryption is still inactive; the ciphers are then ready before
        // the first file is offered.
        if (s.crypt_req && !s.key.empty()) {
          s.crypt_active = true;
          bink_setup_ciphers(s);
        }
        // Must run before the first S_NEXT step, which would otherwise find no queue and end the
        // batch.
        bink_select_first_queue(s);
      }
      break;
    case S_NEXT: send_next_file(s); break;
    case S_DATA: send_data(s); break;
    case S_EOB:
      bink_emit_cmd(s, M_EOB, "", true);
      // Not necessarily the end: the session loop returns the machine to S_NEXT when another batch
      // is due, and an M_GET can bring it back to S_DATA.
      s.sstate = S_IDLE;
      break;
    case S_BADADDR:
      bink_emit_err(s, kMsgBadAddress);
      bink_status(s, msg(kMsgBadAddressStatus));
      s.failed = true;
      break;
    case S_BUSY:
      // A busy address is not a failed session for the peer: M_BSY.
      bink_emit_cmd(s, M_BSY, msg(kMsgBusy), true);
      // Lets the loop drain the buffered M_BSY before it ends the session.
      s.end_after_send = true;
      bink_status(s, msg(kMsgBadAddressStatus));
      s.failed = true;
      break;
    default: break;
  }
}

// ---- the peer's answers about our files

// Names at least this long may come back cut: binkd keeps 254 bytes.
constexpr size_t kCutNameMin = 200;

// The offered file an answer of the peer names: by its unescaped name, or,
// for a long name the peer cut, by the first bytes of exactly one offered
// name with the same size (and time, when given).
static bool find_sent(BinkSession& s, const BinkFileArgs& a, std::list<BinkTxQueue>::iterator* q,
                      std::list<BinkSentFile>::iterator* f) {
  for (auto it = s.txqs.begin(); it != s.txqs.end(); ++it) {
    auto [b, end] = it->sent_by_name.equal_range(a.name);
    if (b == end) continue;
    *q = it;
    *f = b->second;
    if (std::next(b) == end) return true;
    // The same name offered twice: the one offered last, as it stands first.
    for (auto e = it->sent.begin(); e != it->sent.end(); ++e)
      if (e->name == a.name) {
        *f = e;
        return true;
      }
  }
  // Shorter names must match exactly; guessing by prefix is reserved for names long enough to have
  // been cut.
  if (a.name.size() < kCutNameMin) return false;
  // The counter is reached only after the other conditions hold, so it counts real candidates, and
  // the iterators are stored for the first of them.
  int found = 0;
  for (auto it = s.txqs.begin(); it != s.txqs.end(); ++it)
    for (auto e = it->sent.begin(); e != it->sent.end(); ++e)
      if (e->name.size() > a.name.size() && e->name.compare(0, a.name.size(), a.name) == 0 && e->size == a.size &&
          (a.time == 0 || e->mtime == a.time) && found++ == 0) {
        *q = it;
        *f = e;
      }
  // Two candidates are ambiguous and count as not found. The iterators may have been set even so,
  // so callers may use them only when this returns true.
  return found == 1;
}

// M_GOT / M_SKIP: settles the offered file they name.
void bink_confirm(BinkSession& s, const char* text, bool skipped) {
  BinkFileArgs a;
  int rc = bink_parse_file_args(text, 2, &a);
  // An answer reported as having a bad name is still looked up; other parse errors are dropped
  // without a reply.
  if (rc != BINK_ARGS_OK && rc != BINK_ARGS_BAD_NAME) return;
  std::list<BinkTxQueue>::iterator it;
  std::list<BinkSentFile>::iterator f;
  if (!find_sent(s, a, &it, &f)) {
    bink_log_msg(s, LOG_ERROR, kMsgUnknownConfirm, a.name.c_str());
    bink_status(s, msg(kMsgUnknownConfirmStatus, a.name.c_str()));
    return;
  }
  if (s.cur_rec == f->rec) {
    // The peer settled the file being sent: stop sending it at once.
    bink_close_out(s);
    s.cur_rec = nullptr;
    s.cur_tf = nullptr;
    // Any other state is kept: if the data is already out and the machine has reached S_EOB or
    // S_IDLE, a late answer must not restart it.
    if (s.sstate == S_DATA || s.sstate == S_WAIT_GET) s.sstate = S_NEXT;
  }
  if (skipped) {
    // Recorded before the file is settled, because that call destroys the entry holding the name.
    s.peer_skipped.push_back(f->name);
    bink_log_msg(s, LOG_DETAIL, kMsgSkipped, a.name.c_str());
    bink_status(s, msg(kMsgSkippedStatus, a.name.c_str()));
  } else {
    bink_status(s, msg(kMsgGotStatus, a.name.c_str()));
  }
  bink_txq_file_done(*it, f, skipped ? 1 : 0);
  s.activity = true;
  // A queue that is not exhausted stays open even with no answers pending, since it may have more
  // files to offer.
  if (it->exhausted && it->sent.empty()) bink_txq_close(s, it);
}

// Answers M_GET: positions the named file at the requested offset, announces it again with M_FILE
// and resumes sending from there. A request without an offset is ignored.
void bink_resend(BinkSession& s, const char* text) {
  BinkFileArgs a;
  int rc = bink_parse_file_args(text, 4, &a);
  if ((rc != BINK_ARGS_OK && rc != BINK_ARGS_BAD_NAME) || !a.has_offset) return;
  std::list<BinkTxQueue>::iterator q;
  std::list<BinkSentFile>::iterator e;
  BinkSentFile* hit = find_sent(s, a, &q, &e) ? &*e : nullptr;
  if (!hit) {
    bink_log_msg(s, LOG_ERROR, kMsgGetUnknown, a.name.c_str());
    bink_status(s, msg(kMsgGetUnknownStatus, a.name.c_str()));
    return;
  }
  // A request for another file drops the one in progress and starts a fresh count of requests.
  if (s.cur_rec != hit->rec) {
    bink_close_out(s);
    s.cur_rec = hit->rec;
    s.cur_tf = &hit->rec->transfer;
    s.gets = 0;
  }
  if (++s.gets > kMaxGets) {
    bink_log_msg(s, LOG_ERROR, kMsgTooManyGets);
    bink_emit_err(s, kMsgTooManyGets);
    s.failed = true;
    return;
  }
  // The offset is held between 0 and the offered size. For a file of 1000 bytes, 1500 becomes
  // 1000, and send_data then sends only the closing empty frame.
  int64_t off = a.offset < 0 ? 0 : a.offset;
  if (off > hit->size) off = hit->size;
  // send_data closes the file after its last byte, so a request arriving later has to open it
  // again.
  if (!s.out) {
    s.out = fio_open(s.cur_tf->path.c_str(), "r");
    if (!s.out) {
      log_msg(LOG_ERROR, kMsgReopenFailed, s.cur_tf->path.c_str());
      bink_emit_err(s, kMsgReopenFailed);
      s.failed = true;
      return;
    }
  }
  fio_seek(s.out, off, SEEK_SET);
  // Restored from the offer because send_data lowers s.out_size when a read comes up empty.
  s.out_size = hit->size;
  s.out_pos = off;
  if (!s.nr) {
    bink_log_msg(s, LOG_DETAIL, kMsgResend, long(off));
    bink_status(s, msg(kMsgResendStatus, long(off)));
  }
  bink_progress_start(s, s.tx_prog, hit->size, off, msg(kMsgSending, hit->name.c_str(), long(hit->size)));
  std::string args = bink_file_args(hit->name, hit->size, hit->mtime);
  char tail[40];
  snprintf(tail, sizeof tail, " %" PRId64, off);
  args += tail;
  if (s.crc) {
    snprintf(tail, sizeof tail, " %lx", (unsigned long)(~s.cur_tf->crc & 0xFFFFFFFFu));
    args += tail;
  }
  // Queued replies are put on the wire ahead of what the send steps build next, so the peer sees
  // the new offset before the data that belongs to it.
  bink_queue_cmd(s, M_FILE, args);
  s.sstate = S_DATA;
}

// ---- handshake
