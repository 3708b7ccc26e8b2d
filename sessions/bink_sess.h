// One binkp/1.1 session over a connected TCP socket, for the calling and
// the answering side: handshake (information lines, addresses, password
// with optional CRAM-MD5, optional encryption), then the queued files of
// every address the peer presents go out while the peer's files come into
// the inbound, in one or more batches.
//
// The session runs single-threaded in the caller's thread on a
// non-blocking socket; it polls the socket and sleeps only when no I/O
// could progress, so a busy transfer is never capped by a fixed sleep.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/cipher.h"

struct NodeRecord;        // core/cfg_nodes.h
struct QueueNode;         // fido/q_store.h
struct HistoryRecord;     // core/stats.h
struct BinkLink;          // core/cfg_nodes.h
struct BinkServerConfig;  // core/cfg_server.h

// ---- frames ----
// Header: 2 bytes big-endian, bit 15 = command frame, bits 0-14 = length of
// the rest. Command frames carry the command byte and the argument text
// (no NUL on the wire); data frames carry file bytes.
constexpr uint16_t BINK_CMD_BIT = 0x8000;
constexpr uint16_t BINK_LEN_MASK = 0x7FFF;
constexpr uint16_t BINK_FRAME_MAX = 32767;
constexpr int BINK_DATA = 255;  // "command" value of a data frame

enum BinkCommand : uint8_t {
  M_NUL = 0,
  M_ADR = 1,
  M_PWD = 2,
  M_FILE = 3,
  M_OK = 4,
  M_EOB = 5,
  M_GOT = 6,
  M_ERR = 7,
  M_BSY = 8,
  M_GET = 9,
  M_SKIP = 10,
};

// Builds a frame in place: the text (command frames) lies at buf + 3, the
// data (data frames) at buf + 2. command is a BinkCommand or BINK_DATA;
// length is the rest of the frame, or -1 for strlen(buf + 3) + 1 (command
// frames only). With a cipher the body (everything after the header) is
// enciphered. The header is written, the command byte stored. Returns the
// total frame size (length + 2). A length above BINK_FRAME_MAX is cut to it.
size_t bink_frame_build(uint8_t* buf, int command, int length, CipherCtx* cipher);

// The frame size a link or listener asks for, made usable: 0 or above
// BINK_FRAME_MAX gives 4096 / BINK_FRAME_MAX.
uint16_t bink_clamp_frame_size(uint32_t configured);

// Incremental frame reader: bytes from the socket are fed in any pieces;
// complete frames come out one at a time. The body is kept with a
// terminating NUL so command texts can be read as strings.
struct BinkReader {
  uint8_t header[2]{};
  uint8_t header_have{};
  bool in_body{};
  bool command{};
  uint16_t length{};  // of the body
  uint16_t have{};    // body bytes present
  std::vector<uint8_t> body;  // grows by doubling from 8192, length + 1 bytes at least
};
// Consumes bytes from data until one frame is complete (*complete = true,
// the frame in r->command / r->length / r->body) or the input is used up.
// Returns the bytes consumed. After a complete frame the caller handles it
// and calls again with the rest (the reader starts the next frame itself).
size_t bink_reader_feed(BinkReader* r, const uint8_t* data, size_t len, bool* complete);

// ---- names and arguments ----
// The longest decoded file name a session accepts: the longest name a file
// system keeps. binkp itself puts no limit on names below the frame size.
constexpr size_t BINK_NAME_MAX = 255;

// Letters, digits and "@&=+%$-_.!()#|" stay; every other byte becomes
// "\xx" (backslash, two lowercase hex digits). out gets at most out_size - 1
// characters and a NUL; a name that does not fit is cut at a whole escape.
void bink_escape_name(const char* name, char* out, size_t out_size);
// The same into a string, never cut.
std::string bink_escape_name(const std::string& name);
// In place: "\xHH" and "\HH" (H hex digits) become one byte; everything
// else is copied. A backslash without two hex digits after it stays.
void bink_unescape_name(char* name);
// 1 when an unescaped received name may be stored: not empty, not "." or
// "..", no '/', no NUL inside (len is the decoded length), at most
// BINK_NAME_MAX bytes.
int bink_name_acceptable(const char* name, size_t len);

// The arguments of M_FILE, M_GOT, M_SKIP and M_GET: name (escaped, as on
// the wire), size, time, and offset (M_FILE, M_GET) and CRC (M_FILE with
// the CRC option). Sizes, times and offsets are 64-bit: files of 4 GiB and
// more are ordinary.
struct BinkFileArgs {
  std::string name;       // unescaped
  std::string wire_name;  // the name token as it came
  int64_t size = 0;
  int64_t time = 0;
  int64_t offset = 0;
  uint32_t crc = 0;
  bool has_offset = false;
  bool has_crc = false;
  // The first token after the offset that is no CRC: an extension of the
  // file command (a compression such as GZ or BZ2) that this side never
  // agreed to.
  std::string option;
};
// Results of bink_parse_file_args.
constexpr int BINK_ARGS_OK = 0;
constexpr int BINK_ARGS_BAD = -1;       // the text is malformed
constexpr int BINK_ARGS_BAD_NAME = -2;  // well formed, but the name cannot be stored
// Splits text at blanks. need: how many tokens must be present (2 for
// name + size, 3 with time, 4 with offset). Sizes and times must be
// non-negative decimal numbers; the offset may be -1 (NR mode); the CRC is
// hexadecimal. BINK_ARGS_BAD_NAME comes with every other field filled, so
// that the file can be refused by name.
int bink_parse_file_args(const char* text, int need, BinkFileArgs* out);

// ---- password judgement of the answering side ----
constexpr int BINK_PWD_UNDECIDED = 0;
constexpr int BINK_PWD_REFUSED = 1;
constexpr int BINK_PWD_ACCEPTED = 2;
constexpr int BINK_PWD_UNLISTED = 3;  // accepted, but the listener refuses unlisted systems

// 1 when `received` is the password: "CRAM-MD5-" + the HMAC-MD5 hex of the
// challenge keyed with it (case-insensitive), or the plain text
// (case-insensitive) when no challenge was offered or the text is plain.
int bink_password_matches(const char* received, const char* password, const uint8_t* challenge,
                          size_t challenge_len);

struct BinkPwdJudgement {
  int state = BINK_PWD_UNDECIDED;
  bool listed = false;           // some address is in the node table or the nodelist
  bool protected_ = false;       // some address had a password (all matched when accepted)
  NodeRecord* node = nullptr;    // the node table's record of the first matching address
  int key_node = -1;             // index into addrs of the node whose encryption key applies
  bool plain_logged = false;     // an unprotected caller sent a password other than "-"
};
// Judges the caller's M_PWD text against every presented address: each
// address whose node (node table, else nodelist) has a session password
// must match it, or the session is refused. Without any password: refused
// when srv_flags has BSRV_REQUIRE_PASSWORD, unlisted when it has
// BSRV_REFUSE_UNLISTED and no address is known, else accepted.
void bink_judge_password(const FtnAddr* addrs, size_t count, const char* received, const uint8_t* challenge,
                         size_t challenge_len, uint8_t srv_flags, BinkPwdJudgement* out);

// ---- the session ----
// Runs one session and closes the socket; returns the close result.
// Calling side: link = the node's BinkLink (const BinkLink*), password =
// the session password or "-", node given, queue may be null. Answering
// side: link = the listener's copy of BinkServerConfig (const
// BinkServerConfig*), password, node and queue null. window may be null
// (no console). history is filled (addresses, name, bytes, mark 0 for a
// failed session) but not written: the caller writes it.
int bink_session(void* window, int sock, const void* link, const char* password, NodeRecord* node,
                 QueueNode* queue, HistoryRecord* history);

// Formats a status line (at most 255 characters) and shows it at row of
// the session window ("%-75.75s") after scrolling its view; nothing
// without a window.
void bink_status_line(void* window, int row, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Picks the next queue over the remote addresses, counting *countdown down
// to 0: the first address with a queue (q_select_next, flags 10) gives it,
// selected and locked; else null. Stops when the servers are asked to stop.
QueueNode* bink_next_aka_queue(const FtnAddr* remote, size_t count, size_t* countdown);

// The result of the last session in this thread, for the calling tasks'
// bookkeeping and tests: 1 when both sides finished their batches.
int bink_last_session_ok();
