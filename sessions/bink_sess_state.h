// The record of one binkp session, shared by its three parts: the frame
// layer (bink_frame.cpp: frames into the wire buffer, the reply FIFO), the
// send machine (bink_send.cpp: handshake lines, files offered, data, the
// peer's M_GOT / M_SKIP / M_GET) and the receive machine (bink_recv.cpp:
// the peer's handshake, files coming in, their completion). bink_sess.cpp
// owns the loop that drives them and the end of the session.
//
// Everything here runs in the session's own thread; nothing is locked. The
// record is private to the session: only the four files above include this
// header.
#pragma once
#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/con.h"
#include "core/cipher.h"
#include "core/lang.h"
#include "core/md5.h"
#include "core/stats.h"
#include "fido/inb.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"
#include "sessions/bink_sess.h"

// Main-table message numbers of the session.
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
// Log lines of the handshake (M_NUL and M_ADR texts) before the peer is
// known: a caller cannot fill the log by talking before it logs in.
constexpr int kHandshakeLogLines = 40;

// Texts of this session beyond the Part's numbered ones.
constexpr uint32_t kMsgStoredAs = 800;       // %s, %s: transfer name, name on disk
constexpr uint32_t kMsgCannotWrite = 801;    // %s, %s: transfer name, reason
constexpr uint32_t kMsgCaller = 802;         // %s, %s: a failure, the caller
constexpr uint32_t kMsgLogQuiet = 803;       // %s: the caller
constexpr uint32_t kMsgBadName = 804;        // %s: the name as sent (cut)
constexpr uint32_t kMsgNotAgreed = 805;      // %s, %s: transfer name, option
constexpr uint32_t kMsgCannotMove = 806;     // %s, %s, %s: transfer name, directory, reason
constexpr uint32_t kMsgNonSecure = 807;      // the peer calls the session non-secure
constexpr uint32_t kMsgOwnAddress = 808;     // %s: an address of ours or of zone 0
constexpr uint32_t kMsgBusyAddress = 809;    // %s: the address

// A file offered to the peer and not yet settled by M_GOT or M_SKIP.
struct BinkSentFile {
  QueueRecord* rec;
  std::string name;
  int64_t size;
  int64_t mtime;
};

// A received file that is whole and flushed, waiting in the work directory
// for the group it is committed with: synced, moved into the inbound, the
// inbound synced once for the group, and only then confirmed with M_GOT.
struct BinkPendingIn {
  FileHandle* f = nullptr;
  std::string work_path;
  ReceivedFile rf{};
  int64_t size = 0, time = 0;
};
// A group is committed when the peer has nothing more for us at the
// moment, at its M_EOB and at the end of the session, and at the latest
// after this many files, bytes or ticks (centiseconds), so that the peer
// never waits long for its M_GOTs.
constexpr size_t kCommitFiles = 128;
constexpr int64_t kCommitBytes = int64_t(64) << 20;
constexpr int kCommitTicks = 50;

// The MD5 of a large file being received, worked out by a thread of its
// own beside the session's: the data goes over in chunks, and the context
// comes back to the file's record only when the file is whole.
struct BinkDigest {
  pthread_t th{};
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> full;  // handed over, not yet digested
  std::vector<uint8_t> filling;           // the chunk being gathered
  bool closing = false;
  bool running = false;  // th is started and not yet joined
  Md5Ctx ctx{};
  // The file being received and, by the thread alone, the offset of the
  // next byte it digests and how far it has handed the file to the disk.
  int fd = -1;
  int64_t at = 0, written_out = 0;
  ~BinkDigest();
};
// Files from this size on are digested beside the session; the chunk
// handed over at a time, and how many may wait.
constexpr int64_t kDigestAsideFrom = int64_t(4) << 20;
// A file being received is handed to the disk every this many bytes.
constexpr int64_t kWriteBehind = int64_t(8) << 20;
constexpr size_t kDigestChunk = size_t(1) << 20;
constexpr size_t kDigestWaiting = 8;

// One selected queue with the files offered from it.
struct BinkTxQueue {
  QueueNode* q = nullptr;
  int result = QS_RESULT_NONE;
  bool exhausted = false;
  std::list<BinkSentFile> sent;  // offered, not yet confirmed
  // `sent` by name: thousands of files may be in flight, and each M_GOT
  // must not walk all of them.
  std::unordered_multimap<std::string, std::list<BinkSentFile>::iterator> sent_by_name;
};

enum BinkSendState { S_IDLE = 0, S_WAIT_GET = 3, S_NUL = 1, S_ADR = 7, S_PWD = 8, S_OK = 9, S_NEXT = 10,
                     S_DATA = 11, S_EOB = 13, S_BADADDR = 17, S_BUSY = 18 };
enum BinkRecvState { R_DONE = 0, R_HANDSHAKE = 1, R_BETWEEN = 2, R_FILE = 3 };

struct BinkSession {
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
  // Who called, for the answering side's log lines ("127.0.0.1").
  std::string peer;
  // Handshake lines an unauthenticated peer may still put into the log.
  int log_budget = kHandshakeLogLines;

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
  bool draining = false;  // a file was skipped while it came: its data is dropped
  bool heard = false;     // the peer has sent something
  bool peer_next_batch = false;  // the peer began its next batch before we ended ours
  bool peer_eob_ahead = false;   // ... and already ended it
  std::string peer_challenge;
  uint8_t challenge[16]{};
  int pwd_state = BINK_PWD_UNDECIDED;
  bool plain_pwd_note = false;
  // Both sides have the session password: the peer's files go to the
  // secure inbound. Answering: the caller's password matched ours;
  // calling: we sent one and the answer did not say "non-secure".
  bool secure = false;
  // An address of the peer was refused (ours, zone 0, busy, or not the one
  // called): the session ends with M_ERR / M_BSY, never with M_OK.
  bool addr_refused = false;

  std::vector<FtnAddr> remote;  // room for kMaxRemoteAddrs: never moves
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
  int64_t in_size = 0, in_time = 0, in_pos = 0;
  int64_t in_written_out = 0;  // up to here handed to the disk
  uint32_t in_crc_announced = 0;
  bool in_has_crc = false;
  int restarts = 0, crc_failures = 0;
  std::string work_dir;
  std::unique_ptr<BinkDigest> digest;  // null: digested on this thread
  std::vector<BinkPendingIn> pending_in;
  int64_t pending_bytes = 0;
  int32_t commit_deadline = 0;

  std::list<BinkTxQueue> txqs;
  QueueRecord* cur_rec = nullptr;
  TransferFile* cur_tf = nullptr;
  FileHandle* out = nullptr;
  int64_t out_size = 0, out_pos = 0;
  int gets = 0;
  bool failed = false;
  // Names the peer refused with M_SKIP in this session. Such a file stays
  // queued for a later session but is not offered again in this one: the
  // skip itself starts another batch, and offering the file there again
  // would make the two sides trade the same offer and skip forever.
  std::vector<std::string> peer_skipped;
  // The window's progress areas: one transfer each way.
  ProgressArea rx_prog{}, tx_prog{};
};

// ---- the session (bink_sess.cpp)

void bink_status(BinkSession& s, const std::string& text);
// A transfer in one of the progress areas; the area counts the bytes that
// move from `present` on.
void bink_progress_start(BinkSession& s, ProgressArea& a, int64_t total, int64_t present, const std::string& title);
int bink_progress_update(BinkSession& s, ProgressArea& a, int64_t pos);
// A failure of the session in the log: the calling side logs the text as
// it is, the answering side names the caller after it.
void bink_log_fail(BinkSession& s, int level, const std::string& text);
template <typename... Args>
void bink_log_msg(BinkSession& s, int level, uint32_t n, Args... args) {
  bink_log_fail(s, level, msg(n, args...));
}
void bink_end_session(BinkSession& s);
// The session's encryption key into both cipher contexts.
void bink_setup_ciphers(BinkSession& s);
// Whether a configured node asks for an enciphered session.
bool bink_node_crypt(const NodeRecord* n);

// ---- the frame layer (bink_frame.cpp)

// Case-insensitive prefix test of the option and command texts.
bool bink_istarts(const char* s, const char* prefix);
// The value of one hex digit, -1 for another character.
int bink_hexval(int c);

// The send cipher while encryption is on, else null.
CipherCtx* bink_txc(BinkSession& s);
// A reply frame through the FIFO (sent before what the send machine builds).
void bink_queue_cmd(BinkSession& s, uint8_t cmd, const std::string& text);
// A frame of the send machine, appended to the wire.
void bink_emit_cmd(BinkSession& s, uint8_t cmd, const std::string& text, bool encipher);
// M_ERR with a main-table message; the session ends once it is sent.
void bink_emit_err(BinkSession& s, uint32_t n);
// "name size time" of M_GOT, M_SKIP and the start of M_FILE / M_GET.
std::string bink_file_args(const std::string& name, int64_t size, int64_t time);
// Moves queued replies, then what the send machine builds, into the wire.
void bink_fill_wire(BinkSession& s);

// ---- the send machine (bink_send.cpp)

void bink_txq_open(BinkSession& s, QueueNode* q);
void bink_txq_close(BinkSession& s, std::list<BinkTxQueue>::iterator it);
void bink_txq_file_done(BinkTxQueue& t, std::list<BinkSentFile>::iterator f, int failed);
void bink_close_out(BinkSession& s);
// The first queue over the remote addresses, opened for sending.
void bink_select_first_queue(BinkSession& s);
// One step of the send state machine; it may append frames to the wire.
void bink_send_step(BinkSession& s);
// M_GOT / M_SKIP of a file we offered.
void bink_confirm(BinkSession& s, const char* text, bool skipped);
// M_GET: send a file again from an offset.
void bink_resend(BinkSession& s, const char* text);

// ---- the receive machine (bink_recv.cpp)

// Acts on the complete frame in s.rd.
void bink_dispatch(BinkSession& s);
// Commits the received files that wait for it, then queues their M_GOTs
// (or M_SKIP for each that could not be made safe).
void bink_commit_in(BinkSession& s);
// Whether the waiting files must be committed now, before more input.
bool bink_commit_due(const BinkSession& s);
