// Message decoding: the MIME parser, the dialect decoders and the driver
// that turns one accepted mail into files, receipts and a netmail.
#include "mailxport/mdec.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/md5.h"
#include "core/os_time.h"
#include "core/stats.h"
#include "fido/fix.h"
#include "fido/mft.h"
#include "fido/msg.h"
#include "fido/pkt.h"
#include "fido/ptl.h"
#include "fido/q_add.h"
#include "fido/q_store.h"
#include "fido/rcpt.h"
#include "mailxport/codec.h"
#include "mailxport/hdr.h"
#include "mailxport/mclass.h"
#include "mailxport/menc_hdr.h"
#include "mailxport/mfetch.h"
#include "mailxport/mfreq.h"

namespace {

int seam_gate_inet_to_ftn(MailClass*, FileHandle*, const std::vector<std::string>*) { return MDEC_RETRY; }

}  // namespace

// Seam: the gateway conversion fills its entry when it lands.
MdecHooks g_mdec_hooks{mdec_freq_command_hook, mdec_freq_help_hook, mdec_freq_resolve_hook, seam_gate_inet_to_ftn};

namespace {

// ---- small text helpers ----

bool starts_nocase(const char* s, const char* prefix) { return strncasecmp(s, prefix, std::strlen(prefix)) == 0; }

void copy_bounded(char* dst, size_t size, const char* src) {
  if (size == 0) return;
  size_t n = src != nullptr ? ::strnlen(src, size - 1) : 0;
  if (n > 0) std::memmove(dst, src, n);
  dst[n] = '\0';
}

void strip_line_end(char* s) {
  size_t n = std::strlen(s);
  while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) s[--n] = '\0';
}

std::string dir_with_slash(const char* dir) {
  std::string d = dir != nullptr ? dir : "";
  if (d.empty()) d = "./";
  if (d.back() != '/') d.push_back('/');
  return d;
}

uint32_t parse_hex32(const char* s) { return uint32_t(std::strtoul(s, nullptr, 16)); }

bool parse_hex_digest(const char* s, uint8_t out[16]) {
  for (int i = 0; i < 16; ++i) {
    int hi = 0, lo = 0;
    auto v = [](char c, int* o) {
      if (c >= '0' && c <= '9') *o = c - '0';
      else if (c >= 'a' && c <= 'f') *o = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') *o = c - 'A' + 10;
      else return false;
      return true;
    };
    if (!v(s[2 * i], &hi) || !v(s[2 * i + 1], &lo)) return false;
    out[i] = uint8_t(hi * 16 + lo);
  }
  return true;
}

void text_line(FileHandle* text, const char* s) {
  if (text != nullptr) fio_printf(text, "%s\r", s);
}

MailLink* mail_link_of(NodeRecord* node) {
  if (node == nullptr || cfg_node_send_kind(*node) != LINK_MAIL) return nullptr;
  return static_cast<MailLink*>(node->send_link);
}

bool seat_link(NodeRecord* node) {
  MailLink* l = mail_link_of(node);
  return l != nullptr && menc_link_dialect(*l) == MDIAL_SEAT;
}

const char* sender_text(const MailDecodeCtx* ctx) {
  if (ctx->node != nullptr && ctx->node->name != nullptr && ctx->node->name[0] != '\0') return ctx->node->name;
  return "?";
}

// The mail's data are unsound: logged, and the first reason kept for the
// line that names the mail when it is set aside.
void fault(MailDecodeCtx* ctx, const std::string& reason) {
  log_write(LOG_ERROR, "%s", reason.c_str());
  if (ctx->bad_reason.empty()) ctx->bad_reason = reason;
  ctx->flags |= MDEC_F_BAD;
}

// Whether decoded data whose CRC-32 register is reg match an announced
// CRC: our dialects print the register, other mailers the finished value.
bool crc_matches(uint32_t reg, uint32_t announced) { return announced == reg || announced == ~reg; }

std::string safe_name_of(const char* announced) {
  char safe[MDEC_NAME_MAX + 1];
  mdec_safe_name(announced, safe, sizeof safe);
  return safe;
}

int node_table_index(const NodeRecord* n) {
  if (n == nullptr || g_cfg.nodes == nullptr || n < g_cfg.nodes || n >= g_cfg.nodes + g_cfg.node_count) return -1;
  return int(n - g_cfg.nodes);
}

// A whole decoded file goes on to received-file processing and counts as
// received, as a file joined from segments does.
void hand_on(MailDecodeCtx* ctx) {
  uint32_t size = ctx->rf.size;
  inb_file_arrived(&ctx->rf, 0);
  if (ctx->cls != nullptr && (ctx->cls->marks & MC_MARK_GATEWAY) && ctx->cls->gate_entry != nullptr)
    ctx->gate_files.emplace_back(ctx->rf.path);
  stats_add_received(size, node_table_index(ctx->node));
}

// ---- boundaries ----

// 1 for "--boundary", 2 for the closing "--boundary--", else 0.
int boundary_kind(const char* line, const MailDecodeCtx* ctx) {
  if (ctx->boundary_len == 0) return 0;
  if (line[0] != '-' || line[1] != '-') return 0;
  if (std::strncmp(line + 2, ctx->boundary, ctx->boundary_len) != 0) return 0;
  const char* rest = line + 2 + ctx->boundary_len;
  if (rest[0] == '-' && rest[1] == '-') return 2;
  return 1;
}

// ---- the bytes of a part as they stand ----

// Pieces handed out: a physical line with its line end, or this much of a
// longer one (a boundary line always fits in the first piece).
constexpr size_t kRawPiece = 16384;

// Reads the mail from the current position in pieces that follow its
// lines, never past the context's byte window. A line ends at LF (its CR
// stays in front of it), and in the text of a *.MSG also at a lone CR.
struct RawReader {
  FileHandle* f;
  bool cr_ends;
  int64_t limit;  // file offset not to read past; -1 none
  std::vector<char> buf;
  size_t pos = 0;
  size_t len = 0;
  int64_t base;  // file offset of buf[0]
  bool eof = false;
  bool starts = true;  // the next piece begins a line

  RawReader(FileHandle* file, const MailDecodeCtx* ctx)
      : f(file),
        cr_ends((ctx->flags & MDEC_F_NETMAIL) != 0),
        limit(ctx->window_len > 0 ? ctx->window_start + ctx->window_len : -1),
        buf(4 * kRawPiece),
        base(fio_tell(file)) {}

  // At least `want` bytes buffered from pos, or all that are left.
  void fill(size_t want) {
    if (len - pos >= want || eof) return;
    std::memmove(buf.data(), buf.data() + pos, len - pos);
    base += int64_t(pos);
    len -= pos;
    pos = 0;
    while (len < want && !eof) {
      size_t room = buf.size() - len;
      if (limit >= 0) {
        int64_t left = limit - (base + int64_t(len));
        if (left <= 0) {
          eof = true;
          break;
        }
        room = std::min(room, size_t(left));
      }
      size_t got = fio_read(buf.data() + len, 1, room, f);
      if (got == 0) {
        eof = true;
        break;
      }
      len += got;
    }
  }
  // The next piece; *line_start tells whether it begins a line. False at
  // the end.
  bool next(const char** p, size_t* n, bool* line_start) {
    fill(kRawPiece + 1);
    if (pos >= len) return false;
    const char* s = buf.data() + pos;
    size_t k = std::min(len - pos, kRawPiece);
    if (const void* lf = std::memchr(s, '\n', k)) k = size_t(static_cast<const char*>(lf) - s) + 1;
    if (cr_ends) {
      if (const void* cr = std::memchr(s, '\r', k)) {
        size_t at = size_t(static_cast<const char*>(cr) - s) + 1;
        k = at < len - pos && s[at] == '\n' ? at + 1 : at;  // CR LF is one line end
      }
    }
    *p = s;
    *n = k;
    *line_start = starts;
    starts = s[k - 1] == '\n' || (cr_ends && s[k - 1] == '\r');
    pos += k;
    return true;
  }
  // The file is left right behind the last piece handed out.
  void done() { fio_seek(f, long(base + int64_t(pos)), SEEK_SET); }
};

// The line end at the end of a piece: CR LF, LF, or (cr_ends) a lone CR.
size_t eol_length(const char* p, size_t n, bool cr_ends) {
  if (n >= 2 && p[n - 2] == '\r' && p[n - 1] == '\n') return 2;
  if (n >= 1 && (p[n - 1] == '\n' || (cr_ends && p[n - 1] == '\r'))) return 1;
  return 0;
}

int raw_boundary_kind(const char* p, size_t n, const MailDecodeCtx* ctx) {
  size_t bl = ctx->boundary_len;
  if (bl == 0 || n < 2 + bl || p[0] != '-' || p[1] != '-' || std::memcmp(p + 2, ctx->boundary, bl) != 0) return 0;
  if (n >= 4 + bl && p[2 + bl] == '-' && p[3 + bl] == '-') return 2;
  return 1;
}

// Walks the bytes of a part body up to the enclosing boundary, the end of
// the window or of the mail. content(p, n, ends) gets each piece without
// its line end (ends: one follows); eol(p, n) gets that line end once the
// next line shows that it does not belong to the boundary (RFC 2046: the
// line end in front of a delimiter is part of it). Returns the boundary
// kind that ended the body, 0 at the end; the file is left behind the
// boundary line.
template <typename Content, typename Eol>
int walk_raw(FileHandle* mail, MailDecodeCtx* ctx, Content content, Eol eol) {
  RawReader r(mail, ctx);
  char held[2];
  size_t held_n = 0;
  const char* p;
  size_t n;
  bool start;
  int b = 0;
  while (r.next(&p, &n, &start)) {
    if (start && (b = raw_boundary_kind(p, n, ctx)) != 0) break;
    if (held_n != 0) eol(held, held_n);
    size_t e = eol_length(p, n, r.cr_ends);
    content(p, n - e, e != 0);
    std::memcpy(held, p + n - e, e);
    held_n = e;
  }
  if (b == 0 && held_n != 0) eol(held, held_n);
  r.done();
  return b;
}

// Decoded bytes on their way into a file: deciphered, digested, counted
// and written in large pieces.
struct BodySink {
  MailDecodeCtx* ctx;
  FileHandle* out;  // null: only digested
  bool failed = false;
  std::vector<uint8_t> buf;
  size_t len = 0;

  BodySink(MailDecodeCtx* c, FileHandle* o) : ctx(c), out(o), buf(65536) {
    ReceivedFile& rf = ctx->rf;
    rf.crc = 0xFFFFFFFFu;
    rf.size = 0;
    md5_init(&rf.md5);
    const NodeRecord* n = ctx->node;
    if (n != nullptr && n->secrets != nullptr && n->secrets->session_password != nullptr)
      md5_update(&rf.md5, n->secrets->session_password, std::strlen(n->secrets->session_password));
  }
  void put(const char* p, size_t n) {
    while (n > 0) {
      size_t k = std::min(n, buf.size() - len);
      std::memcpy(buf.data() + len, p, k);
      len += k;
      p += k;
      n -= k;
      if (len == buf.size()) flush();
    }
  }
  bool flush() {
    if (len != 0 && !failed) {
      ReceivedFile& rf = ctx->rf;
      if (ctx->cipher != nullptr) cipher_decrypt(ctx->cipher, buf.data(), len);
      rf.crc = util_crc32_update(buf.data(), len, rf.crc);
      md5_update(&rf.md5, buf.data(), len);
      rf.size += uint32_t(len);
      if (out != nullptr && fio_write(buf.data(), 1, len, out) != len) {
        log_msg(LOG_ERROR, 119);
        failed = true;
      }
    }
    len = 0;
    return !failed;
  }
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Quoted-printable data, decoded as the pieces of its lines come: blanks
// at the end of a line are transport padding, a '=' at its end a soft
// line break (no line end), "=XX" a byte; any other '=' stays as it is.
struct QpDecoder {
  explicit QpDecoder(BodySink* s) : sink(s) {}
  BodySink* sink;
  std::string carry;  // the end of a cut line that may still be an escape or padding
  bool soft = false;

  void decode(const char* t, size_t n) {
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
      int hi, lo;
      if (t[i] != '=' || i + 2 >= n || (hi = hex_digit(t[i + 1])) < 0 || (lo = hex_digit(t[i + 2])) < 0) continue;
      sink->put(t + from, i - from);
      char c = char(hi * 16 + lo);
      sink->put(&c, 1);
      i += 2;
      from = i + 1;
    }
    sink->put(t + from, n - from);
  }
  void content(const char* p, size_t n, bool ends) {
    std::string t = carry;
    t.append(p, n);
    carry.clear();
    size_t keep = t.size();
    // Blanks at the end are dropped when the line ends there; a long run
    // of them inside a cut line is data.
    while (keep > 0 && (t[keep - 1] == ' ' || t[keep - 1] == '\t') && (ends || t.size() - keep < 256)) --keep;
    if (ends) {
      soft = keep > 0 && t[keep - 1] == '=';
      decode(t.data(), soft ? keep - 1 : keep);
      return;
    }
    if (keep >= 1 && t[keep - 1] == '=') --keep;
    else if (keep >= 2 && t[keep - 2] == '=') keep -= 2;
    carry = t.substr(keep);
    decode(t.data(), keep);
  }
  void eol(const char* p, size_t n) {
    if (!soft) sink->put(p, n);
    soft = false;
  }
  // The end of the data: what a cut last line still held.
  void finish() {
    if (!carry.empty()) decode(carry.data(), carry.size());
    carry.clear();
  }
};

// ---- received files ----

// The directory a decoded whole file goes to: the secure inbound only for
// a secure sender whose mail has proved where it came from.
std::string inbound_for(const MailDecodeCtx* ctx) {
  if ((ctx->flags & MDEC_F_SECURE) && (ctx->flags & MDEC_F_PROVEN)) return dir_with_slash(g_cfg.secure_inbound_dir);
  return dir_with_slash(ctx->out_dir);
}

struct OpenFile {
  InbWriter w{};
  bool open = false;
  bool segment = false;
  char name[MDEC_NAME_MAX + 1]{};
};

// Opens the output of one decoded file under its safe name (a temporary
// name until it is complete). Logs message 580 and marks the context when
// it cannot be created.
bool file_open(MailDecodeCtx* ctx, OpenFile* of, const char* announced, bool segment) {
  mdec_safe_name(announced, of->name, sizeof of->name);
  ReceivedFile& rf = ctx->rf;
  rf.node = ctx->node;
  rf.flags = uint8_t((rf.flags & ~RF_DIALECT_MASK) | (ctx->receipt_dialect & RF_DIALECT_MASK));
  of->segment = segment;
  std::string dir = segment ? dir_with_slash(g_cfg.queue_dir) : dir_with_slash(ctx->out_dir);
  if (inb_recv_open(&of->w, dir.c_str(), of->name, &rf, nullptr) != 0) {
    log_msg(LOG_ERROR, MDEC_MSG_CANNOT_CREATE, (dir + of->name).c_str());
    ctx->flags |= MDEC_F_NO_OUTPUT | MDEC_F_FAILED;
    return false;
  }
  of->open = true;
  ctx->flags &= ~MDEC_F_NO_OUTPUT;
  return true;
}

void file_drop(OpenFile* of) {
  if (of->open) inb_recv_abort(&of->w);
  of->open = false;
}

bool md5_equal(const Md5Ctx& running, const uint8_t want[16]) {
  Md5Ctx copy = running;
  uint8_t got[16];
  md5_final(got, &copy);
  return std::memcmp(got, want, 16) == 0;
}

// The mail announced this file (or piece) under the sender's own id with
// its CRC: the manifest store learns of it before the file is checked, so
// that the check answers with a receipt for exactly that id.
void queue_announced(MailDecodeCtx* ctx) {
  const ReceivedFile& rf = ctx->rf;
  if (!(ctx->flags & MDEC_F_MANIFESTS) || !ctx->piece_crc_valid || rf.explicit_id[0] == '\0') return;
  ManifestEntry e;
  e.node_id = rf.node != nullptr ? rf.node->node_id : 0;
  e.crc = ctx->announced_piece_crc;
  e.id = rf.explicit_id;
  mft_queue_add(&e);
}

// The manifest check; the partial-file store keys on the file id, which
// the check must not take away (it looks names up in the name table of
// the manifests a directory session may be parsing).
int check_manifest(MailDecodeCtx* ctx) {
  if (!(ctx->flags & MDEC_F_MANIFESTS)) return 1;
  queue_announced(ctx);
  ReceivedFile& rf = ctx->rf;
  char file_id[sizeof rf.manifest_id];
  copy_bounded(file_id, sizeof file_id, rf.manifest_id);
  int keep = mft_check_received(&rf);
  if (rf.explicit_id[0] != '\0') copy_bounded(rf.manifest_id, sizeof rf.manifest_id, file_id);
  return keep;
}

// How the data of one part came out of its decoder.
enum PartVerdict {
  PART_OK,
  PART_BAD,         // did not decode
  PART_CUT,         // ended before its end (input or enclosing multipart over)
  PART_NOT_STORED,  // could not be written here (a local failure)
};

PartVerdict verdict_of(bool ok, const CodecEnd& end, int boundary, const MailDecodeCtx* ctx) {
  if (end.write_failed) return PART_NOT_STORED;
  if (!ok) return end.input_end ? PART_CUT : PART_BAD;
  // The multipart that holds the part never closed: the mail was cut.
  if ((boundary == 0 && ctx->boundary_len > 0) || end.partial_group) return PART_CUT;
  return PART_OK;
}

// Whether the decoded data match what the mail announced of them.
bool verify(MailDecodeCtx* ctx, const OpenFile* of) {
  const ReceivedFile& rf = ctx->rf;
  if (ctx->want_size && rf.size != ctx->want_size_value) {
    fault(ctx, msg(MDEC_MSG_BAD_SIZE, of->name, (unsigned long)rf.size, (unsigned long)ctx->want_size_value));
    return false;
  }
  if (ctx->want_crc && !crc_matches(rf.crc, ctx->want_crc_value)) {
    fault(ctx, msg(MDEC_MSG_BAD_CRC, of->name, (unsigned long)ctx->want_crc_value));
    return false;
  }
  return true;
}

void note_not_decoded(FileHandle* text, const char* intro) {
  if (text == nullptr) return;
  fio_printf(text, "%s\r", msg(MDEC_MSG_NOT_DECODED).c_str());
  fio_printf(text, "%s\r", msg(MDEC_MSG_PART_FAILED, intro != nullptr ? intro : "").c_str());
}

// Finishes a decoded file: checks it, commits it and hands it on. 1 when
// the file was taken. Nothing that did not decode completely, or does not
// match its announced size and CRC, goes anywhere.
int file_finish(MailDecodeCtx* ctx, OpenFile* of, PartVerdict v, const char* intro, FileHandle* text) {
  ReceivedFile& rf = ctx->rf;
  if (!of->open) return 0;
  if (v == PART_OK && !verify(ctx, of)) {
    // A node that checks its files against manifests is told, so that the
    // file comes again.
    v = PART_BAD;
    check_manifest(ctx);
  } else if (v == PART_BAD || v == PART_CUT) fault(ctx, msg(v == PART_CUT ? MDEC_MSG_BAD_CUT : MDEC_MSG_BAD_PART, of->name));
  if (v != PART_OK) {
    file_drop(of);
    if (v == PART_NOT_STORED) ctx->flags |= MDEC_F_FAILED;
    note_not_decoded(text, intro);
    return 0;
  }
  // The Ftn-Auth digest covers the whole file and starts with the node's
  // session password: a match proves the sender (and a correct key when
  // the data were enciphered).
  if (!of->segment && ctx->seat_auth_valid) {
    const NodeRecord* n = ctx->node;
    bool keyed = n != nullptr && n->secrets != nullptr && n->secrets->session_password != nullptr &&
                 n->secrets->session_password[0] != '\0';
    if (md5_equal(rf.md5, ctx->seat_auth)) {
      if (keyed) ctx->flags |= MDEC_F_PROVEN;
    } else if (ctx->flags & MDEC_F_DECRYPT) {
      // A wrong key or forged data: never into the secure inbound.
      ctx->flags &= ~MDEC_F_PROVEN;
    }
  }
  if (inb_recv_commit(&of->w) != 0) {
    of->open = false;
    log_msg(LOG_ERROR, MDEC_MSG_CANNOT_CREATE, of->w.tmp_path);
    ctx->flags |= MDEC_F_FAILED;
    return 0;
  }
  of->open = false;
  if (ctx->dos_date != 0 || ctx->dos_time != 0) fio_set_dostime(rf.path, ctx->dos_date, ctx->dos_time);
  if (ctx->history != nullptr) ctx->history->bytes_received += rf.size;
  ctx->files++;
  ctx->flags |= MDEC_F_HANDLED;
  if (of->segment) {
    copy_bounded(rf.name, sizeof rf.name, of->name);
    if (!mdec_segment_ok(rf.segment_no, rf.segment_count)) {
      fault(ctx, msg(MDEC_MSG_BAD_SEGMENT, of->name,
                     (std::to_string(rf.segment_no) + " of " + std::to_string(rf.segment_count)).c_str()));
      fio_delete_name(rf.path);
      return 0;
    }
    if (check_manifest(ctx) == 0) {
      fio_delete_name(rf.path);
      return 0;
    }
    // A segment's Ftn-Auth digest covers the whole file: the join checks
    // it with the session password, so it proves the sender there.
    const NodeRecord* n = ctx->node;
    bool keyed = n != nullptr && !(ctx->flags & MDEC_F_TEMP_NODE) && n->secrets != nullptr &&
                 n->secrets->session_password != nullptr && n->secrets->session_password[0] != '\0';
    bool proven = (ctx->flags & MDEC_F_PROVEN) || (keyed && (rf.flags & RF_MD5_VALID));
    uint32_t no = rf.segment_no, count = rf.segment_count;
    int r = ptl_store_segment(&rf, nullptr, proven);
    if (r == PTL_FAILED) ctx->flags |= MDEC_F_FAILED;
    if (r == PTL_REFUSED)
      fault(ctx, msg(MDEC_MSG_BAD_SEGMENT, of->name, (std::to_string(no) + " of " + std::to_string(count)).c_str()));
    return r == PTL_STORED;
  }
  log_msg(LOG_FILE, MDEC_MSG_FILE_DECODED, rf.name, (unsigned long)rf.size);
  if (check_manifest(ctx) == 0) {
    fio_delete_name(rf.path);
    return 0;
  }
  // Proven mail from a secure node goes to the secure inbound.
  std::string target = inbound_for(ctx);
  if (target != dir_with_slash(ctx->out_dir)) {
    char dst[256];
    std::snprintf(dst, sizeof dst, "%s%s", target.c_str(), of->name);
    if (inb_move_free(rf.path, dst, sizeof dst) == 1) copy_bounded(rf.path, sizeof rf.path, dst);
  }
  mdec_note_file(ctx);
  hand_on(ctx);
  return 1;
}

// What the SEAT lines announced applies to the next file only.
void seat_reset(MailDecodeCtx* ctx) {
  ctx->seat_file[0] = '\0';
  ctx->seat_file_id[0] = '\0';
  ctx->seat_seg_id[0] = '\0';
  ctx->rf.flags &= uint8_t(~RF_CRC_VALID);
  ctx->seat_seg_no = 0;
  ctx->seat_seg_count = 0;
  ctx->seat_auth_valid = false;
  ctx->seat_seg_crc_valid = false;
  ctx->seat_seg_bad[0] = '\0';
  ctx->want_crc = false;
  ctx->want_size = false;
}

// An impossible "Ftn-Seg:" value refuses the file it announces.
bool seat_segment_refused(MailDecodeCtx* ctx, const char* announced) {
  if (ctx->seat_seg_bad[0] == '\0') return false;
  fault(ctx, msg(MDEC_MSG_BAD_SEGMENT, safe_name_of(announced).c_str(), ctx->seat_seg_bad));
  return true;
}

// Prepares the ReceivedFile for a file whose data follow.
void rf_prepare(MailDecodeCtx* ctx) {
  ReceivedFile& rf = ctx->rf;
  rf.node = ctx->node;
  rf.size = 0;
  rf.path[0] = '\0';
  // The file id keeps the segments of one file together; the receipt names
  // the piece that came (for a whole file both ids are the same).
  copy_bounded(rf.manifest_id, sizeof rf.manifest_id, ctx->seat_file_id);
  copy_bounded(rf.explicit_id, sizeof rf.explicit_id,
               ctx->seat_seg_id[0] != '\0' ? ctx->seat_seg_id : ctx->seat_file_id);
  if (ctx->seat_seg_crc_valid && ctx->seat_seg_count > 1) ctx->announced_piece_crc = ctx->seat_seg_crc;
  else if (rf.flags & RF_CRC_VALID) ctx->announced_piece_crc = rf.announced_crc;
  ctx->piece_crc_valid = (ctx->seat_seg_crc_valid && ctx->seat_seg_count > 1) || (rf.flags & RF_CRC_VALID);
  rf.segment_no = ctx->seat_seg_no;
  rf.segment_count = ctx->seat_seg_count;
  if (ctx->seat_auth_valid) {
    std::memcpy(rf.announced_md5, ctx->seat_auth, 16);
    rf.flags |= RF_MD5_VALID;
  }
  // The CRC the data must come to: a segment's own, else the file's.
  ctx->want_size = false;
  ctx->want_crc = false;
  if (ctx->seat_seg_count > 1) {
    ctx->want_crc = ctx->seat_seg_crc_valid;
    ctx->want_crc_value = ctx->seat_seg_crc;
  } else if (rf.flags & RF_CRC_VALID) {
    ctx->want_crc = true;
    ctx->want_crc_value = rf.announced_crc;
  } else if (ctx->seat_seg_crc_valid) {
    ctx->want_crc = true;
    ctx->want_crc_value = ctx->seat_seg_crc;
  }
  // The X-FIDS- lines of the header describe the mail's (first) file.
  if (ctx->fids_have & 1) {
    ctx->want_size = true;
    ctx->want_size_value = ctx->fids_size;
  }
  if (ctx->fids_have & 2) {
    ctx->want_crc = true;
    ctx->want_crc_value = ctx->fids_crc;
  }
  ctx->fids_have = 0;
}

bool is_segment(const MailDecodeCtx* ctx) { return ctx->rf.segment_count > 1; }

// GeneralConfig.misc_flags2: received files go through the duplicate
// check, which looks at their MD5.
constexpr uint8_t kDupeCheck = 0x04;

// Whether the MD5 of the file being decoded is looked at: by the Ftn-Auth
// proof, the manifest check, the duplicate check, or the store of segments.
bool md5_wanted(const MailDecodeCtx* ctx) {
  return ctx->seat_auth_valid || is_segment(ctx) || (ctx->flags & MDEC_F_MANIFESTS) != 0 ||
         (g_cfg.misc_flags2 & kDupeCheck) != 0;
}

// ---- the part header ----

struct PartInfo {
  int kind;
  int encoding;
  std::string name;     // the name the part announces, before it is made safe
  std::string ct_name;  // Content-Type's "name", taken when the disposition names none
};

// Reads one header line into `line`: of a line longer than the line reader
// takes, the head is kept and the rest passed over, so that no header line
// grows the text or the header without bound.
bool read_header_line(FileHandle* mail, char* line, MailDecodeCtx* ctx) {
  if (mdec_read_bounded(mail, line, ctx) == nullptr) return false;
  if (ctx->line_cut) {
    char rest[MDEC_LINE_MAX + 1];
    while (ctx->line_cut && mdec_read_bounded(mail, rest, ctx) != nullptr) {
    }
  }
  ctx->line_cut = false;
  return true;
}

// Reads the part header up to its empty line, continuations joined (at
// most MDEC_HEADER_MAX characters each), and interprets it. The line after
// the header is left in `line`; false at the end of the mail.
bool read_part_header(FileHandle* mail, FileHandle* text, char* line, MailDecodeCtx* ctx, PartInfo* pi) {
  std::string hdr;
  bool have = read_header_line(mail, line, ctx);
  bool in_netmail_partial = false;
  std::string cd_name;
  bool cd_named = false;
  auto interpret = [&](std::string& h) {
    if (h.empty()) return;
    if (!(ctx->flags & MDEC_F_NO_PART_HDRS)) text_line(text, h.c_str());
    if (in_netmail_partial) return;
    std::vector<char> buf(h.begin(), h.end());
    buf.push_back('\0');
    char* s = buf.data();
    hdr_strip_comments(s);
    if (strncasecmp(s, "Content-Type:", 13) == 0) {
      const char* v = s + 14;
      // The type stands right after the colon and one blank.
      if (h.size() < 15 || h[13] != ' ' || h[14] == ' ' || h[14] == '\t' || std::strlen(s) < 14 || s[13] != ' ') return;
      if (strncasecmp(v, "message", 7) == 0) {
        if (std::strlen(s) >= 22 + 7 && strncasecmp(s + 22, "partial", 7) == 0 &&
            !(ctx->options & MDEC_OPT_KEEP_PARTIAL)) {
          pi->kind = MDEC_KIND_PARTIAL;
          if (const char* p = hdr_param(s, "id")) hdr_read_token(p, ctx->partial_id, MDEC_ID_MAX);
          if (const char* p = hdr_param(s, "number")) ctx->partial_number = uint32_t(std::strtoul(p, nullptr, 10));
          if (const char* p = hdr_param(s, "total")) ctx->partial_total = uint32_t(std::strtoul(p, nullptr, 10));
          if (ctx->flags & MDEC_F_NETMAIL) in_netmail_partial = true;
        } else {
          pi->kind = MDEC_KIND_MESSAGE;
        }
      } else if (strncasecmp(v, "multipart", 9) == 0) {
        pi->kind = MDEC_KIND_MULTI;
        ctx->default_kind = (std::strlen(s) >= 24 + 6 && strncasecmp(s + 24, "digest", 6) == 0) ? MDEC_KIND_MESSAGE
                                                                                               : MDEC_KIND_TEXT;
        ctx->boundary[0] = '\0';
        ctx->boundary_len = 0;
        if (const char* p = hdr_param(s, "boundary"))
          ctx->boundary_len = hdr_read_token(p, ctx->boundary, MDEC_BOUNDARY_MAX);
      } else {
        pi->kind = strncasecmp(v, "text", 4) == 0 ? MDEC_KIND_TEXT : MDEC_KIND_ATTACH;
        hdr_param_text(s, "name", &pi->ct_name);
      }
    } else if (strncasecmp(s, "Content-transfer-encoding:", 26) == 0) {
      pi->encoding = mdec_transfer_encoding(s + 26);
    } else if (strncasecmp(s, "Content-Disposition:", 20) == 0) {
      cd_named = hdr_param_text(s, "filename", &cd_name) || hdr_param_text(s, "name", &cd_name);
    } else if (strncasecmp(s, "MIME-Version:", 13) == 0) {
      ctx->flags |= MDEC_F_MIME;
    } else if (strncasecmp(s, "X-FIDS-File-Size:", 17) == 0) {
      ctx->fids_size = uint32_t(std::strtoul(s + 17, nullptr, 10));
      ctx->fids_have |= 1;
    } else if (strncasecmp(s, "X-FIDS-File-CRC:", 16) == 0) {
      ctx->fids_crc = parse_hex32(s + 16);
      ctx->fids_have |= 2;
    }
  };
  while (have && line[0] != '\0') {
    if (boundary_kind(line, ctx) != 0) break;  // a part without header or body
    hdr = line;
    for (;;) {
      have = read_header_line(mail, line, ctx);
      if (!have || (line[0] != ' ' && line[0] != '\t')) break;
      size_t room = hdr.size() < size_t(MDEC_HEADER_MAX) ? size_t(MDEC_HEADER_MAX) - hdr.size() : 0;
      hdr.append(line, std::min(room, std::strlen(line)));
    }
    interpret(hdr);
  }
  // The gateway reads the mail's header block from the text up to its
  // empty line: the first header read is the mail's own.
  if (ctx->cls != nullptr && (ctx->cls->marks & MC_MARK_GATEWAY) && !ctx->gate_header_ended) {
    text_line(text, "");
    ctx->gate_header_ended = true;
  }
  pi->name = cd_named && !cd_name.empty() ? cd_name : pi->ct_name;
  for (char& c : pi->name)
    if (c == '/') c = '-';
  if (pi->name.size() >= MDEC_ANNOUNCED_MAX) pi->name = pi->name.substr(pi->name.size() - (MDEC_ANNOUNCED_MAX - 1));
  return have;
}

// ---- body walkers ----

// Copies lines into the text up to the enclosing boundary. Returns the
// boundary kind that ended it (0 at the end of the mail).
int copy_to_boundary(FileHandle* mail, FileHandle* text, char* line, MailDecodeCtx* ctx, bool write) {
  while (mdec_read_bounded(mail, line, ctx) != nullptr) {
    int b = boundary_kind(line, ctx);
    if (b) return b;
    if (write) text_line(text, line);
  }
  return 0;
}

// Skips lines after a decoder stopped, unless the line it stopped at is
// already the boundary.
int skip_after_decoder(FileHandle* mail, FileHandle* text, char* line, MailDecodeCtx* ctx) {
  int b = boundary_kind(line, ctx);
  if (b) return b;
  return copy_to_boundary(mail, text, line, ctx, false);
}

int parse_depth(FileHandle* mail, FileHandle* text, char* line, size_t size, MailDecodeCtx* ctx);

// A named attachment in base64, quoted-printable, 7bit or 8bit. All but
// base64 are taken from the bytes as they stand.
int attachment(FileHandle* mail, FileHandle* text, char* line, MailDecodeCtx* ctx, const PartInfo& pi) {
  bool nowhere = (ctx->options & MDEC_OPT_ATTACH_MASK) != 0;
  if (!nowhere) fio_printf(text, "%s\r", msg(MDEC_MSG_FILE_LINE, pi.name.c_str()).c_str());
  rf_prepare(ctx);
  const char* announced = ctx->seat_file[0] != '\0' ? ctx->seat_file : pi.name.c_str();
  bool refused = !nowhere && seat_segment_refused(ctx, announced);
  OpenFile of;
  bool opened = !nowhere && !refused && file_open(ctx, &of, announced, is_segment(ctx));
  FileHandle* out = opened ? of.w.out : nullptr;
  int b = 0;
  PartVerdict v = PART_OK;
  if (pi.encoding == MDEC_TE_BASE64) {
    CodecEnd end{};
    end.skip_md5 = !md5_wanted(ctx);
    bool ok = codec_decode_part(line, mail, out, MENC_BASE64, &ctx->rf, ctx->cipher, nullptr, &end) == 1;
    b = skip_after_decoder(mail, text, line, ctx);
    v = verdict_of(ok, end, b, ctx);
  } else {
    BodySink sink(ctx, out);
    if (pi.encoding == MDEC_TE_QP) {
      QpDecoder qp(&sink);
      b = walk_raw(
          mail, ctx, [&](const char* p, size_t n, bool ends) { qp.content(p, n, ends); },
          [&](const char* p, size_t n) { qp.eol(p, n); });
      qp.finish();
    } else {
      b = walk_raw(
          mail, ctx, [&](const char* p, size_t n, bool) { sink.put(p, n); },
          [&](const char* p, size_t n) { sink.put(p, n); });
    }
    CodecEnd end{};
    end.write_failed = !sink.flush();
    v = verdict_of(true, end, b, ctx);
  }
  if (opened) file_finish(ctx, &of, v, pi.name.c_str(), text);
  seat_reset(ctx);
  return b;
}

// The header fields of a mail or part as they stand (line ends and
// continuation lines included), one field at a time; a field longer than
// kFieldMax is passed over whole.
constexpr size_t kFieldMax = 65536;

struct FieldCollector {
  std::string cur;
  bool dropped = false;
  bool at_start = true;
  bool done = false;  // the empty line that ends the header came

  // The lower-cased name of a field.
  static std::string name_of(const std::string& f) {
    std::string n;
    for (char c : f) {
      if (c == ':' || c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
      n.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    }
    return n;
  }
  template <typename Emit>
  void flush(Emit emit) {
    if (!cur.empty() && !dropped) emit(cur);
    cur.clear();
    dropped = false;
  }
  template <typename Emit>
  void content(const char* p, size_t n, bool ends, Emit emit) {
    if (at_start) {
      if (n == 0 && ends) {
        flush(emit);
        done = true;
        return;
      }
      if (n > 0 && p[0] != ' ' && p[0] != '\t') flush(emit);
    }
    add(p, n);
    at_start = false;
  }
  void eol(const char* p, size_t n) {
    add(p, n);
    at_start = true;
  }
  void add(const char* p, size_t n) {
    if (dropped) return;
    if (cur.size() + n > kFieldMax) {
      dropped = true;
      cur.clear();
      return;
    }
    cur.append(p, n);
  }
};

// Fields the joined message takes from the first piece's enclosed message;
// the others come from its enclosing message (RFC 2046 5.2.2.1).
bool enclosed_field(const std::string& name) {
  return name.compare(0, 8, "content-") == 0 || name == "subject" || name == "message-id" || name == "encrypted" ||
         name == "mime-version";
}

// Writes the fields of the mail's own header that the joined message of a
// set of message/partial pieces keeps, and notes their names. The file
// position is restored.
bool write_outer_fields(FileHandle* mail, MailDecodeCtx* ctx, FileHandle* out, std::vector<std::string>* names) {
  long back = fio_tell(mail);
  if (fio_seek(mail, long(ctx->mail_start), SEEK_SET) != 0) return false;
  MailDecodeCtx plain = MailDecodeCtx{};
  plain.flags = ctx->flags & MDEC_F_NETMAIL;
  RawReader r(mail, &plain);
  FieldCollector fc;
  bool ok = true;
  auto emit = [&](const std::string& f) {
    std::string n = FieldCollector::name_of(f);
    if (enclosed_field(n)) return;
    names->push_back(n);
    if (fio_write(f.data(), 1, f.size(), out) != f.size()) ok = false;
  };
  const char* p;
  size_t n;
  bool start;
  while (!fc.done && r.next(&p, &n, &start)) {
    size_t e = eol_length(p, n, r.cr_ends);
    fc.content(p, n - e, e != 0, emit);
    if (e != 0 && !fc.done) fc.eol(p + n - e, e);
  }
  if (!fc.done) fc.flush(emit);
  fio_seek(mail, back, SEEK_SET);
  return ok;
}

// A message/partial piece: its body, as it stands, goes into the
// partial-file store, which joins the pieces into "<record>.in" of the
// queue directory. The first piece is stored with the header the joined
// message needs: the enclosing message's fields and the enclosed one's
// content fields (and those the enclosing message does not have).
int partial_piece(FileHandle* mail, FileHandle* text, char* line, MailDecodeCtx* ctx) {
  if (!mdec_segment_ok(ctx->partial_number, ctx->partial_total) || ctx->partial_id[0] == '\0') {
    fault(ctx, msg(MDEC_MSG_BAD_SEGMENT, ctx->partial_id[0] != '\0' ? ctx->partial_id : "message/partial",
                   (std::to_string(ctx->partial_number) + " of " + std::to_string(ctx->partial_total)).c_str()));
    return copy_to_boundary(mail, text, line, ctx, false);
  }
  ReceivedFile saved = ctx->rf;
  ReceivedFile& rf = ctx->rf;
  std::memset(&rf, 0, sizeof rf);
  rf.node = ctx->node;
  copy_bounded(rf.manifest_id, sizeof rf.manifest_id, ctx->partial_id);
  rf.segment_no = ctx->partial_number;
  rf.segment_count = ctx->partial_total;
  OpenFile of;
  int b = 0;
  if (!file_open(ctx, &of, "partial.msg", true)) {
    b = copy_to_boundary(mail, text, line, ctx, false);
    ctx->rf = saved;
    return b;
  }
  bool ok = true;
  uint64_t bytes = 0;
  FileHandle* out = of.w.out;
  std::string last_eol = "\n";  // the line end the piece's lines use
  bool at_line_end = true;       // what was written so far ends a line
  auto put = [&](const char* p, size_t n) {
    if (n == 0) return;
    if (fio_write(p, 1, n, out) != n) ok = false;
    bytes += n;
    at_line_end = p[n - 1] == '\n' || ((ctx->flags & MDEC_F_NETMAIL) && p[n - 1] == '\r');
  };
  std::vector<std::string> outer;
  bool first = ctx->partial_number == 1;
  if (first && !write_outer_fields(mail, ctx, out, &outer)) ok = false;
  FieldCollector fc;
  fc.done = !first;
  auto emit = [&](const std::string& f) {
    std::string n = FieldCollector::name_of(f);
    if (enclosed_field(n) || std::find(outer.begin(), outer.end(), n) == outer.end()) put(f.data(), f.size());
  };
  b = walk_raw(
      mail, ctx,
      [&](const char* p, size_t n, bool ends) {
        if (fc.done) {
          put(p, n);
          return;
        }
        fc.content(p, n, ends, emit);
      },
      [&](const char* p, size_t n) {
        last_eol.assign(p, n);
        if (fc.done) put(p, n);
        else fc.eol(p, n);
      });
  if (!fc.done) fc.flush(emit);
  // The pieces join line to line: the line end of a piece's last line
  // went with the boundary, or with the end of the POP3 data.
  if (!at_line_end) put(last_eol.data(), last_eol.size());
  rf.size = uint32_t(std::min<uint64_t>(bytes, 0xFFFFFFFFu));
  if (ok && inb_recv_commit(&of.w) == 0) {
    of.open = false;
    rf.name[0] = '\0';  // a split mail has no name
    if (ctx->history != nullptr) ctx->history->bytes_received += rf.size;
    // Unnamed: joined into the queue and decoded again, proof and all.
    int r = ptl_store_segment(&rf, nullptr, (ctx->flags & MDEC_F_PROVEN) != 0);
    if (r == PTL_FAILED) ctx->flags |= MDEC_F_FAILED;
    if (r == PTL_STORED) ctx->flags |= MDEC_F_HANDLED;
    if (r == PTL_REFUSED)
      fault(ctx, msg(MDEC_MSG_BAD_SEGMENT, ctx->partial_id,
                     (std::to_string(ctx->partial_number) + " of " + std::to_string(ctx->partial_total)).c_str()));
  } else {
    file_drop(&of);
    ctx->flags |= MDEC_F_FAILED;
  }
  ctx->rf = saved;
  return b;
}

// Reads the "section n of m ... of file name" intro into the context.
bool section_intro(MailDecodeCtx* ctx, const char* line, char* name, size_t size) {
  uint32_t n = 0, m = 0;
  if (!mdec_parse_section(line, &n, &m)) return false;
  const char* f = strcasestr(line, "of file ");
  if (f == nullptr) return false;
  f += 8;
  size_t len = std::strcspn(f, " \t");
  copy_bounded(name, size, std::string(f, len).c_str());
  ctx->seat_seg_no = n;
  ctx->seat_seg_count = m;
  return true;
}

// A text part in 7bit, 8bit or quoted-printable.
int text_part(FileHandle* mail, FileHandle* text, char* line, size_t size, MailDecodeCtx* ctx, int encoding) {
  ctx->robot_status = 1;
  bool passing = false;
  bool robot_lines = false;
  int b = 0;
  uint8_t attach_mode = ctx->options & MDEC_OPT_ATTACH_MASK;
  bool pass_encoded = (ctx->options & MDEC_OPT_PASS_ENCODED) != 0;
  char section_name[80] = "";
  while (mdec_read_bounded(mail, line, ctx) != nullptr) {
    b = boundary_kind(line, ctx);
    if (b) break;
    if (encoding == MDEC_TE_QP) {
      size_t n = hdr_qp_decode(line);
      line[n] = '\0';
      for (size_t i = 0; i < n; ++i)
        if (line[i] == '\0') line[i] = ' ';
    }
    if (passing) {
      if (strncasecmp(line, "end", 3) == 0) passing = false;
      continue;
    }
    bool intros = attach_mode != 1;
    if (intros && starts_nocase(line, "begin ") && mdec_intro_kind(line) == 1) {
      if (pass_encoded) {
        passing = true;
        continue;
      }
      text_line(text, line);
      mdec_open_part(ctx, line, mail, text, MENC_DETECT);
      continue;
    }
    if (intros && starts_nocase(line, "Kov encoding: ")) {
      if (pass_encoded) {
        passing = true;
        continue;
      }
      text_line(text, line);
      mdec_open_part(ctx, line, mail, text, MENC_B85);
      continue;
    }
    if (intros && starts_nocase(line, "section ") && section_intro(ctx, line, section_name, sizeof section_name)) {
      if (pass_encoded) {
        passing = true;
        continue;
      }
      // The data follow after the "begin" line of the first section, or
      // straight away in the later ones.
      text_line(text, line);
      copy_bounded(ctx->seat_file, sizeof ctx->seat_file, section_name);
      mdec_open_part(ctx, line, mail, text, MENC_UUE);
      continue;
    }
    // The robot's "uuencode" is a command, not the wrapping of a section.
    bool robot_word = (ctx->flags & MDEC_F_FREQ) && strcasecmp(line, "uuencode") == 0;
    if ((starts_nocase(line, "uuencod") && !robot_word) || std::strncmp(line, "--- cut here ---", 16) == 0) continue;
    if (strcasecmp(line, "table") == 0) {
      // The next line is the character table of the following section.
      if (mdec_read_bounded(mail, line, ctx) == nullptr) break;
      copy_bounded(ctx->custom_table, sizeof ctx->custom_table, line);
      fio_printf(text, "table\r%s\r", ctx->custom_table);
      continue;
    }
    text_line(text, line);
    if (starts_nocase(line, "ALLFIX_MSG_ID:")) {
      mdec_allfix(ctx, mail, text, line);
      continue;
    }
    if (starts_nocase(line, "ALLFIX_ACK:") || starts_nocase(line, "ALLFIX_ERR:")) {
      if (ctx->node != nullptr && !(ctx->flags & MDEC_F_TEMP_NODE)) rcpt_apply_line(line, ctx->node);
      continue;
    }
    if (starts_nocase(line, "Ftn-")) {
      if (pass_encoded) {
        passing = true;
        continue;
      }
      mdec_seat_header(ctx, line);
      continue;
    }
    if (line[0] != '\0' && (ctx->flags & MDEC_F_FREQ)) {
      robot_lines = true;
      if (g_mdec_hooks.freq_command(ctx, line)) ctx->freq_request_seen = true;
    } else if (line[0] != '\0' && (ctx->flags & MDEC_F_FIX) && ctx->robot_file != nullptr) {
      fix_command(line, ctx->node, ctx->robot_file);
    }
  }
  (void)size;
  if (robot_lines) ctx->freq_lines_seen = true;
  if ((ctx->flags & MDEC_F_FREQ) && robot_lines && !ctx->freq_request_seen) g_mdec_hooks.freq_help(ctx);
  return b;
}

// A base64 text part: decoded into a work file, then walked again as a
// part body.
int base64_text(FileHandle* mail, FileHandle* text, char* line, size_t size, MailDecodeCtx* ctx) {
  char path[300];
  std::snprintf(path, sizeof path, "%s%x.kvt", dir_with_slash(g_cfg.work_dir).c_str(),
                unsigned(util_crc32_update(&ctx, sizeof ctx, uint32_t(std::time(nullptr)) ^ uint32_t(getpid()))));
  FileHandle* tmp = fio_open(path, "n+bCs");
  if (tmp == nullptr) {
    log_msg(LOG_ERROR, MDEC_MSG_CANNOT_CREATE, path);
    ctx->flags |= MDEC_F_FAILED;
    return copy_to_boundary(mail, text, line, ctx, false);
  }
  fio_write("\n", 1, 1, tmp);
  ReceivedFile scratch{};
  codec_decode_part(line, mail, tmp, MENC_BASE64, &scratch, nullptr, nullptr);
  int b = skip_after_decoder(mail, text, line, ctx);
  fio_seek(tmp, 0, SEEK_SET);
  char saved_b[MDEC_BOUNDARY_MAX + 1];
  std::memcpy(saved_b, ctx->boundary, sizeof saved_b);
  size_t saved_len = ctx->boundary_len;
  int64_t ws = ctx->window_start, wl = ctx->window_len;
  ctx->boundary_len = 0;
  ctx->boundary[0] = '\0';
  ctx->window_len = 0;
  char inner_line[MDEC_LINE_MAX + 1];
  // The decoded text is a body without header: walk it as text.
  ctx->depth++;
  text_part(tmp, text, inner_line, sizeof inner_line, ctx, MDEC_TE_7BIT);
  ctx->depth--;
  std::memcpy(ctx->boundary, saved_b, sizeof saved_b);
  ctx->boundary_len = saved_len;
  ctx->window_start = ws;
  ctx->window_len = wl;
  fio_close(tmp);
  fio_delete_name(path);
  (void)size;
  return b;
}

// A multipart body: preamble, parts, epilogue.
int multipart(FileHandle* mail, FileHandle* text, char* line, size_t size, MailDecodeCtx* ctx, char* inner,
              size_t inner_len, int inner_default) {
  char outer[MDEC_BOUNDARY_MAX + 1];
  std::memcpy(outer, ctx->boundary, sizeof outer);
  size_t outer_len = ctx->boundary_len;
  int outer_default = ctx->default_kind;
  auto use = [&](const char* b, size_t len) {
    std::memcpy(ctx->boundary, b, MDEC_BOUNDARY_MAX + 1);
    ctx->boundary_len = len;
  };
  int result = 0;
  // Preamble up to the first inner boundary (or the outer one: then the
  // multipart had no parts).
  bool done = false;
  bool pass_encoded = (ctx->options & MDEC_OPT_PASS_ENCODED) != 0;
  while (!done) {
    if (mdec_read_bounded(mail, line, ctx) == nullptr) {
      // Not one part came: the mail was cut, or what it holds is not where
      // its header says (such as ALLFIX lines behind a MIME header).
      fault(ctx, msg(MDEC_MSG_BAD_CUT, "multipart"));
      use(outer, outer_len);
      ctx->default_kind = outer_default;
      return 0;
    }
    use(inner, inner_len);
    int bi = boundary_kind(line, ctx);
    use(outer, outer_len);
    int bo = boundary_kind(line, ctx);
    if (bi == 1) break;
    if (bi == 2) {
      done = true;
      break;
    }
    if (bo) {
      ctx->default_kind = outer_default;
      return bo;
    }
    text_line(text, line);
    if (!pass_encoded && starts_nocase(line, "Ftn-")) mdec_seat_header(ctx, line);
  }
  // Body parts.
  while (!done) {
    use(inner, inner_len);
    ctx->default_kind = inner_default;
    int b = parse_depth(mail, text, line, size, ctx);
    if (b == 0) {
      use(outer, outer_len);
      ctx->default_kind = outer_default;
      return 0;
    }
    if (b == 2) break;
  }
  // Epilogue up to the enclosing boundary.
  use(outer, outer_len);
  ctx->default_kind = outer_default;
  result = copy_to_boundary(mail, text, line, ctx, false);
  return result;
}

// One part: its header and its body. Returns the enclosing boundary kind
// that ended it (0 at the end of the mail).
int parse_depth(FileHandle* mail, FileHandle* text, char* line, size_t size, MailDecodeCtx* ctx) {
  PartInfo pi{};
  pi.kind = ctx->default_kind;
  pi.encoding = MDEC_TE_7BIT;
  char outer[MDEC_BOUNDARY_MAX + 1];
  std::memcpy(outer, ctx->boundary, sizeof outer);
  size_t outer_len = ctx->boundary_len;
  ctx->partial_id[0] = '\0';
  ctx->partial_number = ctx->partial_total = 0;
  bool have = read_part_header(mail, text, line, ctx, &pi);
  char inner[MDEC_BOUNDARY_MAX + 1];
  std::memcpy(inner, ctx->boundary, sizeof inner);
  size_t inner_len = ctx->boundary_len;
  int inner_default = ctx->default_kind;
  std::memcpy(ctx->boundary, outer, sizeof outer);
  ctx->boundary_len = outer_len;
  if (pi.kind == MDEC_KIND_MULTI && inner_len == 0) pi.kind = MDEC_KIND_MESSAGE;  // no boundary: keep as text
  if (!have) return 0;
  // The header stopped at a boundary line of the enclosing multipart.
  if (int b = boundary_kind(line, ctx)) return b;

  bool too_deep = ctx->depth >= MDEC_DEPTH_MAX;
  if (too_deep && (pi.kind == MDEC_KIND_MULTI || (pi.kind == MDEC_KIND_TEXT && pi.encoding == MDEC_TE_BASE64)))
    return copy_to_boundary(mail, text, line, ctx, true);

  uint8_t attach_mode = ctx->options & MDEC_OPT_ATTACH_MASK;
  if (pi.kind == MDEC_KIND_ATTACH && pi.name.empty() && attach_mode != 1) {
    pi.name = MDEC_ATTACHED_NAME;
    log_msg(LOG_ERROR, MDEC_MSG_ATTACHED);
  }
  if ((pi.kind == MDEC_KIND_ATTACH || pi.kind == MDEC_KIND_TEXT) && !pi.name.empty()) {
    if (pi.encoding == MDEC_TE_UUE || pi.encoding == MDEC_TE_XXE) {
      while (mdec_read_bounded(mail, line, ctx) != nullptr) {
        if (int b = boundary_kind(line, ctx)) return b;
        if (std::strncmp(line, "begin ", 6) == 0) {
          copy_bounded(ctx->seat_file, sizeof ctx->seat_file, pi.name.c_str());
          mdec_open_part(ctx, line, mail, text, pi.encoding == MDEC_TE_UUE ? MENC_UUE : MENC_XXE);
          return skip_after_decoder(mail, text, line, ctx);
        }
      }
      return 0;
    }
    return attachment(mail, text, line, ctx, pi);
  }
  switch (pi.kind) {
    case MDEC_KIND_PARTIAL:
      return partial_piece(mail, text, line, ctx);
    case MDEC_KIND_MULTI: {
      ctx->depth++;
      int b = multipart(mail, text, line, size, ctx, inner, inner_len, inner_default);
      ctx->depth--;
      return b;
    }
    case MDEC_KIND_ATTACH:
    case MDEC_KIND_MESSAGE:
      return copy_to_boundary(mail, text, line, ctx, true);
    default:
      break;
  }
  if (pi.encoding == MDEC_TE_BASE64) return base64_text(mail, text, line, size, ctx);
  if (pi.encoding == MDEC_TE_UUE || pi.encoding == MDEC_TE_XXE) return copy_to_boundary(mail, text, line, ctx, false);
  return text_part(mail, text, line, size, ctx, pi.encoding);
}

}  // namespace

// ---------------------------------------------------------------------------

char* mdec_read_bounded(FileHandle* mail, char* buf, MailDecodeCtx* ctx) {
  if (mail == nullptr || buf == nullptr) return nullptr;
  buf[0] = '\0';
  int limit = MDEC_LINE_MAX;
  if (ctx != nullptr && ctx->window_len > 0) {
    int64_t left = ctx->window_start + ctx->window_len - int64_t(fio_tell(mail));
    if (left <= 0) return nullptr;
    if (left < limit) limit = int(left);
  }
  if (fio_gets({buf, size_t(limit) + 1}, mail) == nullptr) return nullptr;
  size_t n = std::strlen(buf);
  if (ctx != nullptr) ctx->line_cut = n == 0 || (buf[n - 1] != '\n' && buf[n - 1] != '\r');
  strip_line_end(buf);
  return buf;
}

void mdec_slash_to_dash(char* name) {
  if (name == nullptr) return;
  for (; *name; ++name)
    if (*name == '/') *name = '-';
}

void mdec_note_file(MailDecodeCtx* ctx) {
  if (ctx == nullptr || !(ctx->flags & MDEC_F_MANIFESTS)) return;
  ctx->file_paths.emplace_back(ctx->rf.path);
}

void mdec_safe_name(const char* name, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  std::string s = name != nullptr ? name : "";
  for (char& c : s)
    if (c == '/') c = '-';
  // Only the last component of other path forms.
  size_t cut = s.find_last_of("\\:");
  if (cut != std::string::npos) s = s.substr(cut + 1);
  std::string r;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') r.push_back(char(c));
    else r.push_back('_');
  }
  // No "..": a run of dots becomes one.
  std::string d;
  for (char c : r)
    if (!(c == '.' && !d.empty() && d.back() == '.')) d.push_back(c);
  if (!d.empty() && (d[0] == '.' || d[0] == '-')) d[0] = '_';
  size_t cap = std::min(MDEC_NAME_MAX, size - 1);
  if (d.size() > cap) {
    size_t dot = d.rfind('.');
    std::string ext = (dot != std::string::npos && d.size() - dot <= 8) ? d.substr(dot) : std::string();
    d = d.substr(0, cap - ext.size()) + ext;
  }
  bool useful = false;
  for (char c : d)
    if (std::isalnum(static_cast<unsigned char>(c))) useful = true;
  if (!useful) d = MDEC_ATTACHED_NAME;
  copy_bounded(out, size, d.c_str());
}

int mdec_parse_section(const char* line, uint32_t* n, uint32_t* m) {
  if (line == nullptr || strncasecmp(line, "section ", 8) != 0) return 0;
  const char* p = line + 8;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
  char* e = nullptr;
  unsigned long a = std::strtoul(p, &e, 10);
  if (strncasecmp(e, " of ", 4) != 0) return 0;
  p = e + 4;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
  unsigned long b = std::strtoul(p, &e, 10);
  if (a > 0xFFFFFFFFul || b > 0xFFFFFFFFul) return 0;
  *n = uint32_t(a);
  *m = uint32_t(b);
  return 1;
}

int mdec_intro_kind(const char* line) {
  if (line == nullptr) return 0;
  if (strncasecmp(line, "begin ", 6) == 0) {
    for (int i = 6; i < 9; ++i)
      if (line[i] < '0' || line[i] > '7') return 0;
    if (line[9] != ' ' || line[10] == '\0') return 0;
    return 1;
  }
  if (strncasecmp(line, "Kov encoding: ", 14) == 0) return line[14] != '\0' ? 2 : 0;
  uint32_t n = 0, m = 0;
  if (mdec_parse_section(line, &n, &m) && strcasestr(line, "of file ") != nullptr) return 3;
  return 0;
}

bool mdec_segment_ok(uint32_t n, uint32_t total) { return n >= 1 && n <= total && total <= PTL_SEGMENTS_MAX; }

int mdec_transfer_encoding(const char* value) {
  if (value == nullptr) return MDEC_TE_7BIT;
  std::string v = value;
  for (char& c : v) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (v.find("8bit") != std::string::npos || v.find("binary") != std::string::npos) return MDEC_TE_8BIT;
  if (v.find("quoted-printable") != std::string::npos) return MDEC_TE_QP;
  if (v.find("7bit") != std::string::npos) return MDEC_TE_7BIT;
  if (v.find("base64") != std::string::npos) return MDEC_TE_BASE64;
  if (v.find("x-uue") != std::string::npos) return MDEC_TE_UUE;
  if (v.find("x-xxe") != std::string::npos) return MDEC_TE_XXE;
  return MDEC_TE_7BIT;
}

int mdec_mime_parse(FileHandle* mail, FileHandle* text, char* line, size_t size, MailDecodeCtx* ctx) {
  if (mail == nullptr || line == nullptr || ctx == nullptr || size < size_t(MDEC_LINE_MAX) + 1) return 0;
  int b = parse_depth(mail, text, line, size, ctx);
  return b == 2 ? 1 : 0;
}

namespace {

// One section of a multi-section uuencode: its data lines (after the
// "begin" line of the first section, up to "end", the cut line, the
// boundary or the end of the mail) are gathered into a work file that
// ends with "end", and decoded from there.
int section_decode(MailDecodeCtx* ctx, char* line, FileHandle* mail, FileHandle* out, CodecEnd* end) {
  *end = CodecEnd{};
  char path[300];
  std::snprintf(path, sizeof path, "%s%x.kvs", dir_with_slash(g_cfg.work_dir).c_str(),
                unsigned(util_crc32_update(&ctx, sizeof ctx, uint32_t(std::time(nullptr)) ^ uint32_t(getpid()))));
  FileHandle* tmp = fio_open(path, "n+bCs");
  if (tmp == nullptr) {
    log_msg(LOG_ERROR, MDEC_MSG_CANNOT_CREATE, path);
    ctx->flags |= MDEC_F_FAILED;
    end->write_failed = true;
    return 0;
  }
  bool wrote = true;
  bool ended = false;  // the section ended at its "end" or cut line
  while (mdec_read_bounded(mail, line, ctx) != nullptr) {
    if (boundary_kind(line, ctx) != 0) break;
    if (std::strcmp(line, "end") == 0 || std::strncmp(line, "--- cut here ---", 16) == 0) {
      ended = true;
      break;
    }
    if (line[0] == '\0' || strncasecmp(line, "begin ", 6) == 0) continue;
    if (fio_printf(tmp, "%s\n", line) < 0) wrote = false;
  }
  fio_printf(tmp, "end\n");
  int ok = 0;
  if (wrote && fio_flush(tmp) == 0) {
    fio_seek(tmp, 0, SEEK_SET);
    copy_bounded(line, CODEC_LINE_BUF, "section");
    ok = codec_decode_part(line, tmp, out, MENC_UUE, &ctx->rf, ctx->cipher, nullptr, end);
    // The "end" this function adds closes any section; one that ran into
    // the end of the mail instead of its own end was cut.
    end->input_end = !ended;
    if (!ended) ok = 0;
  } else {
    ctx->flags |= MDEC_F_FAILED;
    end->write_failed = true;
  }
  fio_close(tmp);
  fio_delete_name(path);
  return ok;
}

}  // namespace

int mdec_open_part(MailDecodeCtx* ctx, char* line, FileHandle* mail, FileHandle* text, uint8_t encoding) {
  if (ctx == nullptr || line == nullptr || mail == nullptr) return 0;
  char intro[CODEC_LINE_BUF];
  copy_bounded(intro, sizeof intro, line);
  char name[MDEC_ANNOUNCED_MAX] = "";
  uint8_t enc = encoding;
  bool section = false;
  if (strncasecmp(line, "begin ", 6) == 0 && mdec_intro_kind(line) == 1) {
    copy_bounded(name, sizeof name, line + 10);
  } else if (strncasecmp(line, "Kov encoding: ", 14) == 0) {
    copy_bounded(name, sizeof name, line + 14);
    enc = MENC_B85;
  } else if (strncasecmp(line, "section ", 8) == 0) {
    section = true;
    copy_bounded(name, sizeof name, ctx->seat_file);
  } else {
    return 0;
  }
  if (ctx->seat_file[0] != '\0' && !section && encoding != MENC_DETECT) copy_bounded(name, sizeof name, ctx->seat_file);
  mdec_slash_to_dash(name);
  CodecEnd end{};
  auto decode_to_nowhere = [&] {
    ReceivedFile scratch{};
    if (section) return section_decode(ctx, line, mail, nullptr, &end);
    return codec_decode_part(line, mail, nullptr, enc, &scratch, nullptr, nullptr, &end);
  };
  if (ctx->options & MDEC_OPT_ATTACH_MASK) {
    int ok = decode_to_nowhere();
    seat_reset(ctx);
    return ok;
  }
  rf_prepare(ctx);
  bool seg = section ? ctx->rf.segment_count != 1 : is_segment(ctx);
  if (section && seg) {
    // Sections of one uuencoded file are joined by the partial-file store
    // under an id made of the file name.
    ctx->rf.manifest_id[0] = '\0';
    ctx->rf.explicit_id[0] = '\0';
    ctx->rf.announced_crc = 0;
    ctx->rf.flags &= uint8_t(~RF_CRC_VALID);
    ctx->want_crc = false;
    if (!mdec_segment_ok(ctx->rf.segment_no, ctx->rf.segment_count)) {
      fault(ctx, msg(MDEC_MSG_BAD_SEGMENT, safe_name_of(name).c_str(),
                     (std::to_string(ctx->rf.segment_no) + " of " + std::to_string(ctx->rf.segment_count)).c_str()));
      decode_to_nowhere();
      seat_reset(ctx);
      return 0;
    }
  }
  OpenFile of;
  if (seat_segment_refused(ctx, name) || !file_open(ctx, &of, name, seg)) {
    decode_to_nowhere();
    seat_reset(ctx);
    return 0;
  }
  int ok;
  if (section) {
    ok = section_decode(ctx, line, mail, of.w.out, &end);
  } else {
    const char* table = ctx->custom_table[0] != '\0' && enc == MENC_DETECT ? ctx->custom_table : nullptr;
    ok = codec_decode_part(line, mail, of.w.out, enc, &ctx->rf, ctx->cipher, table, &end);
    ctx->custom_table[0] = '\0';
  }
  if (seg && section) copy_bounded(ctx->rf.name, sizeof ctx->rf.name, of.name);
  // These encodings end at their own end line: the enclosing multipart
  // does not decide.
  int r = file_finish(ctx, &of, verdict_of(ok == 1, end, 1, ctx), intro, text);
  seat_reset(ctx);
  return r;
}

// ---- SEAT ----

namespace {

void seat_receipt(MailDecodeCtx* ctx, const char* line, const char* value) {
  log_write(LOG_TRACE, "%s", line);
  // Receipts that change the sender's link settings count only in mail
  // that proved its sender.
  bool proven = (ctx->flags & MDEC_F_PROVEN) != 0 && ctx->node != nullptr && !(ctx->flags & MDEC_F_TEMP_NODE);
  MailLink* link = mail_link_of(ctx->node);
  bool seat = seat_link(ctx->node);
  const char* code = value;
  while (*code == ' ') ++code;
  if (strncasecmp(code, "uk", 2) == 0 && (code[2] == ' ' || code[2] == '\0')) {
    log_msg(LOG_ERROR, MDEC_MSG_RCPT_UNKNOWN, code);
    if (proven && seat && link != nullptr) {
      const char* what = code + 2;
      while (*what == ' ') ++what;
      if (starts_nocase(what, "Ftn-")) what += 4;
      uint8_t bit = starts_nocase(what, "Auth") ? MLO_FTN_AUTH : starts_nocase(what, "Crypt") ? MLO_FTN_CRYPT
                                                       : starts_nocase(what, "Freq")    ? MLO_FREQ_LINES
                                                                                        : 0;
      if (bit != 0 && (link->options & bit)) {
        link->options &= uint8_t(~bit);
        link->style |= MLS_SEAT_CHANGED;
        log_msg(LOG_DETAIL, MDEC_MSG_RCPT_OPTION_OFF, what);
      }
    }
    return;
  }
  if (strncasecmp(code, "ue", 2) == 0 && (code[2] == ' ' || code[2] == '\0')) {
    log_msg(LOG_ERROR, MDEC_MSG_RCPT_ENCODING);
    if (proven && seat && link != nullptr) {
      link->style = uint8_t((link->style & ~(MLS_ENCODING_MASK | MLS_B85)) | (MENC_UUE << MLS_ENCODING_SHIFT));
      link->options &= uint8_t(~MLO_ENCODING_OK);
      link->style |= MLS_SEAT_CHANGED;
      log_msg(LOG_DETAIL, MDEC_MSG_RCPT_TO_UUE);
    }
    return;
  }
  // Plain receipt lines only mark our own queue entries of this node.
  if (ctx->node == nullptr || (ctx->flags & MDEC_F_TEMP_NODE)) return;
  std::string buf = line;
  if (strncasecmp(code, "um", 2) == 0 && (code[2] == ' ' || code[2] == '\0')) {
    log_msg(LOG_ERROR, MDEC_MSG_RCPT_UM);
    std::string nak = std::string("Ftn-Receipt: Nak") + (code + 2);
    std::vector<char> b(nak.begin(), nak.end());
    b.push_back('\0');
    rcpt_apply_line(b.data(), ctx->node);
    log_msg(LOG_ERROR, MDEC_MSG_RCPT_UM_TEXT, nak.c_str());
    return;
  }
  std::vector<char> b(buf.begin(), buf.end());
  b.push_back('\0');
  if (rcpt_apply_line(b.data(), ctx->node) == 1) {
    ReceivedFile copy = ctx->rf;
    const char* id = std::strstr(b.data(), "Ftn-Receipt:");
    id = id != nullptr ? id + 12 : b.data();
    while (*id == ' ') ++id;
    copy_bounded(copy.manifest_id, sizeof copy.manifest_id, id);
    copy.node = ctx->node;
    rcpt_write(&copy, RCPT_CANCEL);
  }
}

void seat_answer(MailDecodeCtx* ctx, const char* text) {
  if (ctx->node == nullptr) return;
  ReceivedFile copy = ctx->rf;
  copy.node = ctx->node;
  copy_bounded(copy.manifest_id, sizeof copy.manifest_id, text);
  copy.flags = uint8_t((copy.flags & ~RF_DIALECT_MASK) | RCPT_FTN);
  rcpt_write(&copy, RCPT_ERROR);
}

void seat_set_option(MailDecodeCtx* ctx, uint8_t bit) {
  MailLink* link = mail_link_of(ctx->node);
  if (link == nullptr || !seat_link(ctx->node) || !(ctx->flags & MDEC_F_PROVEN)) return;
  if (!(link->options & bit)) {
    link->options |= bit;
    link->style |= MLS_SEAT_CHANGED;
  }
}

}  // namespace

void mdec_seat_header(MailDecodeCtx* ctx, const char* line) {
  if (ctx == nullptr || line == nullptr || strncasecmp(line, "Ftn-", 4) != 0) return;
  const char* key = line + 4;
  auto val = [&](size_t n) {
    const char* v = key + n;
    while (*v == ' ' || *v == '\t') ++v;
    return v;
  };
  if (starts_nocase(key, "Crc32:")) {
    ctx->rf.announced_crc = parse_hex32(val(6));
    ctx->rf.flags |= RF_CRC_VALID;
  } else if (starts_nocase(key, "Receipt:")) {
    seat_receipt(ctx, line, val(8));
  } else if (starts_nocase(key, "File-ID:")) {
    copy_bounded(ctx->seat_file_id, sizeof ctx->seat_file_id, val(8));
  } else if (starts_nocase(key, "File:")) {
    copy_bounded(ctx->seat_file, sizeof ctx->seat_file, val(5));
    mdec_slash_to_dash(ctx->seat_file);
    ctx->seat_files_announced++;
  } else if (starts_nocase(key, "Freq:")) {
    g_mdec_hooks.freq_resolve_line(ctx->node, val(5));
    seat_set_option(ctx, MLO_FREQ_LINES);
  } else if (starts_nocase(key, "Seg-Crc32:")) {
    ctx->seat_seg_crc = parse_hex32(val(10));
    ctx->seat_seg_crc_valid = true;
  } else if (starts_nocase(key, "Seg-ID:")) {
    copy_bounded(ctx->seat_seg_id, sizeof ctx->seat_seg_id, val(7));
  } else if (starts_nocase(key, "Seg:")) {
    // "n-m": 1-1 is a whole file; anything else must be a segment the
    // partial-file store can take, or the file it announces is refused.
    const char* v = val(4);
    char* e = nullptr;
    long n = std::strtol(v, &e, 10);
    long m = -1;
    if (e != v && *e == '-') {
      const char* w = e + 1;
      m = std::strtol(w, &e, 10);
      if (e == w) m = -1;
    }
    ctx->seat_seg_no = 0;
    ctx->seat_seg_count = 0;
    ctx->seat_seg_bad[0] = '\0';
    if (m > 1 && n >= 1 && m <= long(PTL_SEGMENTS_MAX) && mdec_segment_ok(uint32_t(n), uint32_t(m))) {
      ctx->seat_seg_no = uint32_t(n);
      ctx->seat_seg_count = uint32_t(m);
    } else if (!(n == 1 && m == 1)) {
      std::snprintf(ctx->seat_seg_bad, sizeof ctx->seat_seg_bad, "%.30s", v);
    }
  } else if (starts_nocase(key, "Cancel:")) {
    // Dropping partial files is honoured only from proven mail.
    if ((ctx->flags & MDEC_F_PROVEN) && ctx->node != nullptr) ptl_drop(val(7));
  } else if (starts_nocase(key, "Error:")) {
    log_write(LOG_ERROR, "%s", line);
  } else if (starts_nocase(key, "Auth:")) {
    if (parse_hex_digest(val(5), ctx->seat_auth)) ctx->seat_auth_valid = true;
    seat_set_option(ctx, MLO_FTN_AUTH);
  } else if (starts_nocase(key, "Crypt:")) {
    const char* v = val(6);
    const NodeSecrets* sec = ctx->node != nullptr ? ctx->node->secrets : nullptr;
    int kind = strncasecmp(v, "blowfish", 8) == 0 ? CIPHER_BLOWFISH : strncasecmp(v, "x-scoder", 8) == 0 ? CIPHER_SCRAMBLER : -1;
    if (kind < 0 || sec == nullptr || sec->crypt_key == nullptr) {
      log_msg(LOG_ERROR, MDEC_MSG_CRYPT_UNKNOWN, v);
      if (ctx->cipher != nullptr) {
        cipher_free(ctx->cipher);
        ctx->cipher = nullptr;
        ctx->flags &= ~MDEC_F_DECRYPT;
      }
      seat_answer(ctx, (std::string("CA ") + v).c_str());
    } else {
      if (ctx->cipher != nullptr) cipher_free(ctx->cipher);
      cipher_init(&ctx->cipher_store, uint8_t(kind), sec->crypt_key);
      ctx->cipher = &ctx->cipher_store;
      ctx->flags |= MDEC_F_DECRYPT;
      log_msg(LOG_ERROR, MDEC_MSG_CRYPT, v);
    }
    seat_set_option(ctx, MLO_FTN_CRYPT);
  } else if (starts_nocase(key, "Date:")) {
    time_t t = time_t(std::strtoll(val(5), nullptr, 16));
    os_time_to_dostime(t, &ctx->dos_date, &ctx->dos_time);
  } else if (starts_nocase(key, "Encoding:")) {
    // The data announce their own encoding; nothing to keep.
  } else {
    log_msg(LOG_ERROR, MDEC_MSG_SEAT_UNKNOWN, line);
    seat_answer(ctx, (std::string("UK ") + line).c_str());
  }
}

void mdec_seat_header(MailDecodeCtx* ctx, const HdrNode* node) {
  if (node == nullptr || node->name == nullptr) return;
  std::string line = std::string(node->name) + " " + (node->value != nullptr ? node->value : "");
  mdec_seat_header(ctx, line.c_str());
}

// ---- netmail into the fetch task's packet ----

namespace {

// One message into the fetch task's packet when netmail goes into packets:
// P2K form in a P2K packet, else packed; first_line (not in P2K form)
// heads the text. 1 written, 0 no packet to write to, -1 a failed write
// (the packet is cut back to where the message began).
int packet_message(MailDecodeCtx* ctx, FileHandle* body, const char* from, const char* to, uint32_t flags,
                   const char* subject, const char* date, const FtnAddr* orig, const FtnAddr* dest,
                   const char* first_line) {
  MailIntakeCtx* ic = ctx->cls != nullptr ? ctx->cls->ctx : nullptr;
  if (!g_cfg.netmail_as_packets || ic == nullptr || ic->packet == nullptr) return 0;
  FileHandle* p = ic->packet;
  int form = (g_cfg.mail_pkt_type & 0x03) == PKT_FORMAT_P2K ? MSG_FORM_P2K : MSG_FORM_PACKED;
  long at = fio_tell(p);
  fio_seek(body, 0, SEEK_SET);
  bool ok = msg_write_header(form, p, from, to, &flags, subject, date, orig, dest, nullptr) == 1;
  if (ok && first_line != nullptr && form != MSG_FORM_P2K) ok = fio_printf(p, "%s\r", first_line) == 1;
  if (ok) ok = msg_copy_text(body, p, form) == 1;
  if (ok) ok = fio_flush(p) == 0;
  if (!ok) {
    fio_flush(p);
    fio_set_size(p, at);
    fio_seek(p, at, SEEK_SET);
    return -1;
  }
  ic->flags |= MBOX_CTX_PACKET_USED;
  return 1;
}

}  // namespace

// ---- FidoNet messages carried in TransX and ALLFIX mail ----

namespace {

struct CarriedMsg {
  std::string from, to, subject, date;
  FtnAddr orig{}, dest{};
  uint32_t attr = 0;
};

// The attributes a carried message keeps: what describes the message
// (private, crash, file request, receipt requests), never how another
// system handled its copy.
constexpr uint32_t kCarriedAttrMask = 0x7803;

// A temporary file of the work directory for a carried message's text.
FileHandle* carried_open(char* path) {
  std::string dir = dir_with_slash(g_cfg.work_dir);
  fio_temp_name(path, dir.c_str());
  FileHandle* f = fio_open(path, "n+bCs");
  if (f == nullptr) log_msg(LOG_ERROR, MDEC_MSG_CANNOT_CREATE, path);
  return f;
}

// Writes the carried message (text in body, read from its start) as a
// netmail when it is addressed to one of this system's addresses: into
// the fetch task's packet when netmail goes into packets and the packet
// takes it, else into the netmail folder. False after a local failure.
bool carried_netmail(MailDecodeCtx* ctx, const CarriedMsg& m, FileHandle* body) {
  if (!addr_is_own_aka(m.dest)) return true;
  const char* subject = m.subject.c_str();
  const char* date = m.date.empty() ? nullptr : m.date.c_str();
  uint32_t flags = (m.attr & kCarriedAttrMask) | 0x0001u;
  int in_packet = packet_message(ctx, body, m.from.c_str(), m.to.c_str(), flags, subject, date, &m.orig, &m.dest,
                                 nullptr);
  if (in_packet < 0) return false;
  if (in_packet == 1) {
    log_msg(LOG_DETAIL, MDEC_MSG_NETMAIL_PACKET, m.from.c_str());
    return true;
  }
  if (g_cfg.netmail_dir[0] == '\0') return true;
  fio_seek(body, 0, SEEK_SET);
  MsgNetmailDraft d;
  if (msg_netmail_begin(&d) != 1) return false;
  bool ok = msg_write_header(MSG_FORM_STORED, d.file, m.from.c_str(), m.to.c_str(), &flags, subject, date,
                             &m.orig, &m.dest, nullptr) == 1 &&
            msg_copy_text(body, d.file, MSG_FORM_STORED) == 1;
  if (!ok) {
    msg_netmail_abort(&d);
    return false;
  }
  if (msg_netmail_commit(&d) != 1) return false;
  log_msg(LOG_DETAIL, MDEC_MSG_NETMAIL_FOLDER, m.from.c_str());
  return true;
}

// "name, address" as TransX writes its From and To fields.
void split_name_addr(const std::string& v, std::string* name, std::string* addr) {
  size_t c = v.rfind(',');
  if (c == std::string::npos) {
    *name = v;
    addr->clear();
    return;
  }
  *name = v.substr(0, c);
  size_t a = c + 1;
  while (a < v.size() && v[a] == ' ') ++a;
  *addr = v.substr(a);
}

}  // namespace

// ---- TransX ----

namespace {

struct TransState {
  std::string from, to, subject, date, flags, mailer, msgid, envelope;
  bool have_envelope = false;
  char name[MDEC_ANNOUNCED_MAX] = "";
  uint32_t size = 0, crc = 0, part = 0, total = 0;
  bool have_crc = false, have_size = false;
  uint32_t part_size = 0, part_crc = 0;
  bool have_part_size = false, have_part_crc = false;
};

const char* const g_transx_keywords[] = {
    "Msgid:", "From:", "To:", "Subject:", "Date:", "Flags:", "Mailer:", "Envelope:",
    "File-Name:", "File-Size:", "File-Crc:", "File-Part-Size:", "File-Part-End", "Message-End",
    "File-Part-Crc:", "File-Part-Begin", "File-Part-Total:", "File-Part:", "Message-Length:", "Message-Crc:",
    "Message-Begin", "Receipt:",
};

bool envelope_ok(const TransState& s, const MailDecodeCtx* ctx, bool* have_secret) {
  auto split = split_name_addr;
  std::string fname, faddr, tname, taddr;
  split(s.from, &fname, &faddr);
  split(s.to, &tname, &taddr);
  std::string rest = tname + fname + taddr + faddr + s.subject + s.date + s.mailer + s.msgid + MENC_TRANS_SHARED;
  char nums[48];
  std::snprintf(nums, sizeof nums, "%li%li", long(s.crc), long(s.size));
  rest += nums;
  uint32_t want = parse_hex32(s.envelope.c_str());
  const MailLink* link = ctx->node != nullptr ? mail_link_of(const_cast<NodeRecord*>(ctx->node)) : nullptr;
  *have_secret = link != nullptr && link->subject[0] != '\0';
  if (*have_secret) {
    std::string pw(link->subject, ::strnlen(link->subject, sizeof link->subject));
    std::string all = pw + rest;
    if (util_crc32_update(all.data(), all.size(), 0xFFFFFFFFu) == want) return true;
  }
  return util_crc32_update(rest.data(), rest.size(), 0xFFFFFFFFu) == want;
}

}  // namespace

int mdec_transx(MailDecodeCtx* ctx, FileHandle* mail, FileHandle* text) {
  if (ctx == nullptr || mail == nullptr) return 0;
  TransState s;
  char line[CODEC_LINE_BUF];
  ctx->receipt_dialect = RCPT_TRANS;
  // Skip the mail header.
  while (mdec_read_bounded(mail, line, ctx) != nullptr && line[0] != '\0') {
  }
  std::string pending_path;  // a decoded part waiting for the end of the body
  ReceivedFile pending_rf{};
  bool pending = false;
  while (mdec_read_bounded(mail, line, ctx) != nullptr) {
    if (strncasecmp(line, "Trans-", 6) != 0) {
      text_line(text, line);
      continue;
    }
    const char* kw = line + 6;
    size_t k = 0;
    size_t nk = sizeof g_transx_keywords / sizeof g_transx_keywords[0];
    for (; k < nk; ++k)
      if (strncasecmp(kw, g_transx_keywords[k], std::strlen(g_transx_keywords[k])) == 0) break;
    if (k == nk) {
      text_line(text, line);
      continue;
    }
    const char* v = kw + std::strlen(g_transx_keywords[k]);
    while (*v == ' ') ++v;
    switch (k) {
      case 0: s.msgid = v; break;
      case 1: s.from = v; break;
      case 2: s.to = v; break;
      case 3: s.subject = v; break;
      case 4: s.date = v; break;
      case 5: s.flags = v; break;
      case 6: s.mailer = v; break;
      case 7: s.envelope = v; s.have_envelope = true; break;
      case 8: copy_bounded(s.name, sizeof s.name, v); mdec_slash_to_dash(s.name); break;
      case 9: s.size = uint32_t(std::strtoul(v, nullptr, 10)); s.have_size = true; break;
      case 10: s.crc = parse_hex32(v); s.have_crc = true; break;
      case 11: s.part_size = uint32_t(std::strtoul(v, nullptr, 10)); s.have_part_size = true; break;
      case 14: s.part_crc = parse_hex32(v); s.have_part_crc = true; break;
      case 16: s.total = uint32_t(std::strtoul(v, nullptr, 10)); break;
      case 17: s.part = uint32_t(std::strtoul(v, nullptr, 10)); break;
      case 15: {  // File-Part-Begin: the base-86 lines follow
        ctx->rf = ReceivedFile{};
        ctx->rf.node = ctx->node;
        ctx->rf.flags = RCPT_TRANS;
        OpenFile of;
        std::string label = safe_name_of(s.name[0] != '\0' ? s.name : "kovitx.tmp");
        if (!file_open(ctx, &of, "kovitx.tmp", true)) {
          ReceivedFile scratch{};
          codec_decode_part(line, mail, nullptr, MENC_B86, &scratch, nullptr, nullptr);
          break;
        }
        CodecEnd end{};
        int ok = codec_decode_part(line, mail, of.w.out, MENC_B86, &ctx->rf, ctx->cipher, nullptr, &end);
        // The part's own size and CRC, announced in front of its data.
        bool sound = ok == 1;
        if (!sound && !end.write_failed)
          fault(ctx, msg(end.input_end ? MDEC_MSG_BAD_CUT : MDEC_MSG_BAD_PART, label.c_str()));
        if (sound && s.have_part_size && ctx->rf.size != s.part_size) {
          fault(ctx, msg(MDEC_MSG_BAD_SIZE, label.c_str(), (unsigned long)ctx->rf.size, (unsigned long)s.part_size));
          sound = false;
        }
        if (sound && s.have_part_crc && !crc_matches(ctx->rf.crc, s.part_crc)) {
          fault(ctx, msg(MDEC_MSG_BAD_CRC, label.c_str(), (unsigned long)s.part_crc));
          sound = false;
        }
        s.have_part_size = s.have_part_crc = false;
        if (!sound || inb_recv_commit(&of.w) != 0) {
          file_drop(&of);
          log_msg(LOG_ERROR, MDEC_MSG_TRANSX_FAILED);
          if (!sound && !end.write_failed) text_line(text, msg(MDEC_MSG_NOT_DECODED).c_str());
          else ctx->flags |= MDEC_F_FAILED;
          break;
        }
        if (pending) fio_delete_name(pending_path.c_str());
        pending = true;
        pending_rf = ctx->rf;
        pending_path = ctx->rf.path;
        // The end line was consumed by the decoder when it ended the data.
        if (strncasecmp(line, "Trans-File-Part-Total:", 22) == 0)
          s.total = uint32_t(std::strtoul(line + 22, nullptr, 10));
        break;
      }
      case 21: {
        if (ctx->node != nullptr && !(ctx->flags & MDEC_F_TEMP_NODE)) rcpt_apply_line(line, ctx->node);
        break;
      }
      case 20: {  // Message-Begin: the carried message's text lines follow
        char path[300];
        FileHandle* body = carried_open(path);
        while (mdec_read_bounded(mail, line, ctx) != nullptr && !starts_nocase(line, "Trans-Message-End")) {
          if (body != nullptr && fio_printf(body, "%s\r", line) < 0) {
            fio_close(body);
            fio_delete_name(path);
            body = nullptr;
            ctx->flags |= MDEC_F_FAILED;
          }
        }
        if (body == nullptr) {
          ctx->flags |= MDEC_F_FAILED;
          break;
        }
        CarriedMsg m;
        std::string fa, ta;
        split_name_addr(s.from, &m.from, &fa);
        split_name_addr(s.to, &m.to, &ta);
        m.orig = addr_parse(fa.c_str());
        m.dest = addr_parse(ta.c_str());
        m.subject = s.subject;
        m.date = s.date;
        m.attr = uint32_t(std::strtoul(s.flags.c_str(), nullptr, 16));
        if (!carried_netmail(ctx, m, body)) {
          log_msg(LOG_ERROR, MDEC_MSG_TRANSX_FAILED);
          ctx->flags |= MDEC_F_FAILED;
        }
        fio_close(body);
        fio_delete_name(path);
        ctx->flags |= MDEC_F_HANDLED;
        break;
      }
      default:
        break;
    }
  }
  if (!pending) return 0;
  // The envelope travels with the first part only.
  bool refuse = false;
  if (s.have_envelope) {
    bool secret = false;
    if (envelope_ok(s, ctx, &secret)) {
      if (secret) ctx->flags |= MDEC_F_PROVEN;
    } else {
      fault(ctx, msg(MDEC_MSG_ENVELOPE_BAD));
      refuse = true;
    }
  } else if (s.part <= 1) {
    log_msg(LOG_ERROR, MDEC_MSG_ENVELOPE_MISSING);
  }
  if (refuse) {
    fio_delete_name(pending_path.c_str());
    return 0;
  }
  ReceivedFile& rf = ctx->rf;
  rf = pending_rf;
  copy_bounded(rf.manifest_id, sizeof rf.manifest_id, s.msgid.c_str());
  copy_bounded(rf.explicit_id, sizeof rf.explicit_id, s.msgid.c_str());
  ctx->piece_crc_valid = s.have_crc;
  ctx->announced_piece_crc = s.crc;
  if (s.have_crc) {
    rf.announced_crc = s.crc;
    rf.flags |= RF_CRC_VALID;
  }
  uint32_t part = s.part != 0 ? s.part : 1;
  uint32_t total = s.total;
  char safe[MDEC_NAME_MAX + 1];
  mdec_safe_name(s.name[0] != '\0' ? s.name : "", safe, sizeof safe);
  std::string numbers = std::to_string(part) + " of " + std::to_string(total);
  if (part < 1 || part > PTL_SEGMENTS_MAX || (total != 0 && !mdec_segment_ok(part, total))) {
    fault(ctx, msg(MDEC_MSG_BAD_SEGMENT, safe, numbers.c_str()));
    fio_delete_name(rf.path);
    return 0;
  }
  if (part == 1 && total == 1) {
    // A file of one part: its whole size and CRC.
    if (s.have_size && rf.size != s.size) {
      fault(ctx, msg(MDEC_MSG_BAD_SIZE, safe, (unsigned long)rf.size, (unsigned long)s.size));
      fio_delete_name(rf.path);
      return 0;
    }
    if (s.have_crc && !crc_matches(rf.crc, s.crc)) {
      fault(ctx, msg(MDEC_MSG_BAD_CRC, safe, (unsigned long)s.crc));
      fio_delete_name(rf.path);
      return 0;
    }
  }
  ctx->files++;
  ctx->flags |= MDEC_F_HANDLED;
  if (ctx->history != nullptr) ctx->history->bytes_received += rf.size;
  if (!(part == 1 && (total == 1))) {
    rf.segment_no = part;
    rf.segment_count = total;  // 0 until the last part names it
    if (s.name[0] != '\0') copy_bounded(rf.name, sizeof rf.name, safe);
    else rf.name[0] = '\0';
    int r = ptl_store_segment(&rf, nullptr, (ctx->flags & MDEC_F_PROVEN) != 0);
    if (r == PTL_FAILED) ctx->flags |= MDEC_F_FAILED;
    if (r == PTL_REFUSED) fault(ctx, msg(MDEC_MSG_BAD_SEGMENT, safe, numbers.c_str()));
    return r == PTL_STORED;
  }
  // A whole file: under its own name in the inbound.
  std::string dst = inbound_for(ctx) + safe;
  char dbuf[256];
  copy_bounded(dbuf, sizeof dbuf, dst.c_str());
  if (inb_move_free(rf.path, dbuf, sizeof dbuf) != 1) {
    log_msg(LOG_ERROR, MDEC_MSG_CANNOT_CREATE, dbuf);
    fio_delete_name(rf.path);
    ctx->flags |= MDEC_F_FAILED;
    return 0;
  }
  copy_bounded(rf.path, sizeof rf.path, dbuf);
  copy_bounded(rf.name, sizeof rf.name, safe);
  log_msg(LOG_FILE, MDEC_MSG_FILE_DECODED, rf.name, (unsigned long)rf.size);
  if (check_manifest(ctx) == 0) {
    fio_delete_name(rf.path);
    return 0;
  }
  mdec_note_file(ctx);
  hand_on(ctx);
  return 1;
}

// ---- ALLFIX ----

int mdec_allfix(MailDecodeCtx* ctx, FileHandle* mail, FileHandle* text, char* line) {
  if (ctx == nullptr || mail == nullptr || line == nullptr) return 0;
  ctx->receipt_dialect = RCPT_ALLFIX;
  char name[MDEC_ANNOUNCED_MAX] = "";
  uint32_t size = 0, part_crc = 0;
  bool have_part_crc = false, have_size = false, have_begin = false;
  unsigned part = 0, total = 0;
  long ftime = 0;
  char id[MDEC_ID_MAX + 1] = "";
  const char* idv = line + 14;
  while (*idv == ' ' || *idv == '\t') ++idv;
  copy_bounded(id, sizeof id, idv);
  CarriedMsg m;
  bool carried = false;
  auto value = [](const char* l, size_t n) {
    const char* v = l + n;
    while (*v == ' ' || *v == '\t') ++v;
    return std::string(v);
  };
  while (mdec_read_bounded(mail, line, ctx) != nullptr) {
    text_line(text, line);
    if (starts_nocase(line, "ALLFIX_MSG_ORIG_ADDRS:")) {
      m.orig = addr_parse(value(line, 22).c_str());
    } else if (starts_nocase(line, "ALLFIX_MSG_DEST_ADDRS:")) {
      m.dest = addr_parse(value(line, 22).c_str());
    } else if (starts_nocase(line, "ALLFIX_MSG_FROM:")) {
      m.from = value(line, 16);
    } else if (starts_nocase(line, "ALLFIX_MSG_TO:")) {
      m.to = value(line, 14);
    } else if (starts_nocase(line, "ALLFIX_MSG_SUBJ:")) {
      m.subject = value(line, 16);
    } else if (starts_nocase(line, "ALLFIX_MSG_DATE:")) {
      m.date = value(line, 16);
    } else if (starts_nocase(line, "ALLFIX_MSG_FLAGS:")) {
      m.attr = uint32_t(std::strtoul(value(line, 17).c_str(), nullptr, 16));
    } else if (starts_nocase(line, "ALLFIX_MSG_PART_BEGIN")) {
      // The carried message, uuencoded up to ALLFIX_MSG_PART_END.
      char path[300];
      FileHandle* body = carried_open(path);
      ReceivedFile scratch{};
      CodecEnd end{};
      int ok = codec_decode_part(line, mail, body, MENC_UUE, &scratch, nullptr, nullptr, &end);
      if (body == nullptr) {
        ctx->flags |= MDEC_F_FAILED;
        continue;
      }
      if (end.write_failed) {
        ctx->flags |= MDEC_F_FAILED;
      } else if (ok != 1) {
        fault(ctx, msg(end.input_end ? MDEC_MSG_BAD_CUT : MDEC_MSG_BAD_PART, "ALLFIX_MSG_PART_BEGIN"));
        text_line(text, msg(MDEC_MSG_NOT_DECODED).c_str());
      } else if (!carried_netmail(ctx, m, body)) {
        log_msg(LOG_ERROR, MDEC_MSG_CANNOT_CREATE, g_cfg.netmail_dir);
        ctx->flags |= MDEC_F_FAILED;
      }
      fio_close(body);
      fio_delete_name(path);
      ctx->flags |= MDEC_F_HANDLED;
      carried = true;
    } else if (starts_nocase(line, "ALLFIX_FILE_NAME:")) {
      const char* v = line + 17;
      while (*v == ' ') ++v;
      copy_bounded(name, sizeof name, v);
      mdec_slash_to_dash(name);
    } else if (starts_nocase(line, "ALLFIX_FILE_SIZE:")) {
      size = uint32_t(std::strtoul(line + 17, nullptr, 10));
      have_size = true;
    } else if (starts_nocase(line, "ALLFIX_FILE_TIME:")) {
      ftime = std::strtol(line + 17, nullptr, 10);
    } else if (starts_nocase(line, "ALLFIX_FILE_PART_CRC:")) {
      part_crc = parse_hex32(line + 21);
      have_part_crc = true;
    } else if (starts_nocase(line, "ALLFIX_FILE_PART_BEGIN:")) {
      int a = 0, b = 0;
      if (std::sscanf(line + 23, " %d/%d", &a, &b) != 2) a = b = 1;
      part = a < 0 ? 0 : unsigned(a);
      total = b < 0 ? 0 : unsigned(b);
      have_begin = true;
      break;
    } else if (starts_nocase(line, "ALLFIX_MSG_") || line[0] == '\0') {
      continue;
    } else {
      return carried ? 1 : 0;  // the block ended (or was none)
    }
  }
  if (!have_begin) return carried ? 1 : 0;
  ctx->rf = ReceivedFile{};
  ctx->rf.node = ctx->node;
  bool seg = !(part == 1 && total == 1);
  if (seg && !mdec_segment_ok(part, total)) {
    fault(ctx, msg(MDEC_MSG_BAD_SEGMENT, safe_name_of(name).c_str(),
                   (std::to_string(part) + " of " + std::to_string(total)).c_str()));
    ReceivedFile scratch{};
    std::strcpy(line, "ALLFIX_FILE_PART_BEGIN");
    codec_decode_part(line, mail, nullptr, MENC_UUE, &scratch, nullptr, nullptr);
    return 0;
  }
  if (seg) {
    ctx->rf.segment_no = part;
    ctx->rf.segment_count = total;
    // The parts of one file share the first half of the message id.
    std::string fid = id;
    size_t dash = fid.find('-');
    copy_bounded(ctx->rf.manifest_id, sizeof ctx->rf.manifest_id, (fid.substr(0, dash) + "-" + name).c_str());
  } else {
    copy_bounded(ctx->rf.manifest_id, sizeof ctx->rf.manifest_id, id);
  }
  // Receipts name the part by its message id; its CRC line holds the
  // finished (inverted) CRC-32 of the part.
  copy_bounded(ctx->rf.explicit_id, sizeof ctx->rf.explicit_id, id);
  ctx->announced_piece_crc = ~part_crc;
  ctx->piece_crc_valid = have_part_crc;
  // What the part's data must come to: its CRC, and for a file of one
  // part the file's size.
  ctx->want_crc = have_part_crc;
  ctx->want_crc_value = part_crc;
  ctx->want_size = !seg && have_size;
  ctx->want_size_value = size;
  uint32_t dos = uint32_t(ftime);
  ctx->dos_date = uint16_t(dos & 0xFFFF);
  ctx->dos_time = uint16_t(dos >> 16);
  OpenFile of;
  if (!file_open(ctx, &of, name, seg)) {
    ReceivedFile scratch{};
    std::strcpy(line, "ALLFIX_FILE_PART_BEGIN");
    codec_decode_part(line, mail, nullptr, MENC_UUE, &scratch, nullptr, nullptr);
    return 0;
  }
  char intro[64];
  std::snprintf(intro, sizeof intro, "ALLFIX_FILE_PART_BEGIN: %u/%u", part, total);
  copy_bounded(line, CODEC_LINE_BUF, intro);
  CodecEnd end{};
  int ok = codec_decode_part(line, mail, of.w.out, MENC_UUE, &ctx->rf, ctx->cipher, nullptr, &end);
  int r = file_finish(ctx, &of, verdict_of(ok == 1, end, 1, ctx), intro, text);
  ctx->want_crc = ctx->want_size = false;
  return r;
}

// ---- the driver ----

namespace {

// Writes the text as a netmail to this system: into the fetch task's
// packet when netmail goes into packets, else into the netmail folder.
bool write_netmail(MailDecodeCtx* ctx, FileHandle* text, MailClass* cls, bool unknown) {
  fio_seek(text, 0, SEEK_SET);
  uint32_t flags = 0x40000001u;
  const char* from = unknown ? (cls->reply_to != nullptr ? cls->reply_to : "") : sender_text(ctx);
  const char* subject = cls->subject != nullptr ? cls->subject : "";
  FtnAddr orig{};
  if (!unknown && ctx->node != nullptr && ctx->node->akas != nullptr && ctx->node->aka_count > 0) orig = ctx->node->akas[0];
  else if (unknown && g_cfg.mail_pkt_dest.zone != 0) orig = g_cfg.mail_pkt_dest;
  else if (g_cfg.akas != nullptr) orig = g_cfg.akas[0];
  const FtnAddr* dest = g_cfg.akas;
  int in_packet = packet_message(ctx, text, from, g_cfg.sysop_name, flags, subject, nullptr, &orig, dest,
                                 unknown ? cls->reply_to : nullptr);
  if (in_packet != 0) return in_packet == 1;
  if (g_cfg.netmail_dir[0] == '\0') return true;  // no folder configured: nothing to write
  MsgNetmailDraft d;
  if (msg_netmail_begin(&d) != 1) return false;
  bool ok = msg_write_header(1, d.file, from, g_cfg.sysop_name, &flags, subject, nullptr, &orig, dest, nullptr) == 1;
  if (ok && unknown && cls->reply_to != nullptr) fio_printf(d.file, "%s\r", cls->reply_to);
  if (ok) ok = msg_copy_text(text, d.file, 1) == 1;
  if (!ok) {
    msg_netmail_abort(&d);
    return false;
  }
  return msg_netmail_commit(&d) == 1;
}

// A file request that arrived on a robot account but whose subject does not
// ask for files: it is answered with the help text.
bool freq_robot_without_freq(const MailDecodeCtx* ctx, const MailClass* cls) {
  if (!(ctx->flags & MDEC_F_FREQ) || cls->ctx == nullptr || cls->ctx->account == nullptr) return false;
  const MailAccount* a = cls->ctx->account;
  if (g_cfg.accounts == nullptr || a < g_cfg.accounts || a >= g_cfg.accounts + g_cfg.account_count) return false;
  long index = a - g_cfg.accounts;
  if (index >= 32 || (g_cfg.freq_robot_accounts & (uint32_t(1) << index)) == 0) return false;
  return cls->subject == nullptr || strcasestr(cls->subject, "freq") == nullptr;
}

}  // namespace

QueueNode* mdec_queue_to_sender(MailDecodeCtx* ctx, const char* path, uint32_t flags) {
  if (ctx == nullptr || path == nullptr || ctx->node == nullptr) return nullptr;
  NodeRecord* n = ctx->node;
  flags |= Q_ADD_PLAIN_TEXT;
  if (!(ctx->flags & MDEC_F_TEMP_NODE) && n->akas != nullptr && n->aka_count > 0)
    return q_add_files(&n->akas[0], path, nullptr, flags | Q_ADD_ADDR);
  MailLink* l = mail_link_of(n);
  if (l == nullptr) return nullptr;
  MailDestination md{};
  copy_bounded(md.name, sizeof md.name, n->name);
  md.link = *l;
  return q_add_files(&md, path, nullptr, flags | Q_ADD_MAIL_DEST);
}

int mdec_decode_message(FileHandle* mail, MailClass* cls) {
  if (mail == nullptr || cls == nullptr) return MDEC_RETRY;
  MailDecodeCtx ctx{};
  ctx.cls = cls;
  // The text file.
  fio_seek(mail, 0, SEEK_END);
  long mail_size = fio_tell(mail);
  const char* tdir = mail_size > long(MDEC_TEXT_WORK_DIR) ? g_cfg.work_dir : g_cfg.temp_dir;
  char text_path[300];
  std::snprintf(text_path, sizeof text_path, "%s", dir_with_slash(tdir).c_str());
  fio_temp_name(text_path, dir_with_slash(tdir).c_str());
  FileHandle* text = fio_open(text_path, "c+bCs");
  if (text == nullptr) {
    log_msg(LOG_ERROR, MDEC_MSG_CANNOT_CREATE, text_path);
    return MDEC_RETRY;
  }
  ctx.mail_start = (cls->dialects & MC_DIAL_NETMAIL) ? int64_t(MSG_HEADER_SIZE) : 0;
  fio_seek(mail, long(ctx.mail_start), SEEK_SET);
  if (cls->dialects & MC_DIAL_NETMAIL) ctx.flags |= MDEC_F_NETMAIL;

  // The sender: a configured node, or a temporary node for this mail.
  NodeRecord temp{};
  bool temp_made = false;
  if (cls->node != nullptr) {
    ctx.node = cls->node;
  } else if (cfg_node_init_default(&temp) == 0) {
    temp_made = true;
    ctx.node = &temp;
    ctx.flags |= MDEC_F_TEMP_NODE;
    if (MailLink* l = mail_link_of(&temp)) {
      copy_bounded(l->address, sizeof l->address, cls->reply_to);
    }
    if (temp.name != nullptr) std::snprintf(temp.name, NODE_NAME_SIZE, "%.39s", cls->from != nullptr ? cls->from : "");
  }
  // The intake history record the decoded bytes count into: the node's
  // own, or a record without address for a sender without one, named by
  // its From text (the record has room for one name only).
  if (cls->ctx != nullptr) {
    cls->ctx->history = cls->node != nullptr
                            ? mbox_history_for(cls->ctx, cls->node, nullptr)
                            : mbox_history_for(cls->ctx, nullptr, cls->from != nullptr ? cls->from : "");
    ctx.history = cls->ctx->history;
  }
  NodeRecord* node = ctx.node;
  bool secure_node = cls->node != nullptr && (cls->node->flags & NODE_SECURE) && g_cfg.mailer_kind != 13;
  if (secure_node && g_cfg.secure_inbound_dir[0] != '\0') ctx.flags |= MDEC_F_SECURE;
  // Decoded files land in the normal inbound until the mail proves its
  // sender; only then do they move into the secure one.
  copy_bounded(ctx.out_dir, sizeof ctx.out_dir, dir_with_slash(g_cfg.inbound_dir).c_str());
  if (cls->node != nullptr && (cls->node->flags & NODE_MANIFEST_MASK) != 0 &&
      (cls->dialects & (MC_DIAL_TRANSX | MC_DIAL_OWN | MC_DIAL_SEAT | MC_DIAL_ALLFIX)))
    ctx.flags |= MDEC_F_MANIFESTS;
  if (cls->dialects & MC_DIAL_FREQ) ctx.flags |= MDEC_F_FREQ;
  if (cls->dialects & MC_DIAL_SEAT) ctx.receipt_dialect = RCPT_FTN;
  if (cls->dialects & MC_DIAL_ALLFIX) ctx.receipt_dialect = RCPT_ALLFIX;
  if (cls->dialects & MC_DIAL_TRANSX) ctx.receipt_dialect = RCPT_TRANS;
  // The answer route for file requests and unknown senders.
  if ((ctx.flags & (MDEC_F_FREQ | MDEC_F_TEMP_NODE))) {
    if (MailLink* l = mail_link_of(node)) {
      uint32_t bit = cls->ctx != nullptr && cls->ctx->account != nullptr ? mdec_account_bit(cls->ctx->account) : 0;
      if (bit == 0 && (ctx.flags & MDEC_F_FREQ) && g_cfg.accounts != nullptr) {
        for (uint32_t set : {g_cfg.freq_robot_accounts, g_cfg.freq_accounts}) {
          for (uint32_t i = 0; i < g_cfg.account_count && i < 32 && bit == 0; ++i)
            if (set & (1u << i)) bit = mdec_account_bit(&g_cfg.accounts[i]);
          if (bit != 0) break;
        }
      }
      l->account_mask = bit;
      if (ctx.flags & MDEC_F_FREQ) copy_bounded(l->subject, sizeof l->subject, msg(MDEC_MSG_FREQ_SUBJECT).c_str());
      else std::snprintf(l->subject, sizeof l->subject, "%.49s", cls->subject != nullptr ? cls->subject : "");
      if (l->account_mask == 0) ctx.flags &= ~MDEC_F_MANIFESTS;
    }
  }
  // Decryption.
  if (node != nullptr && node->secrets != nullptr && (node->secrets->flags & NSEC_ENCRYPT) &&
      node->secrets->crypt_key != nullptr) {
    cipher_init(&ctx.cipher_store, (node->secrets->flags & NSEC_SCRAMBLER) ? CIPHER_SCRAMBLER : CIPHER_BLOWFISH,
                node->secrets->crypt_key);
    ctx.cipher = &ctx.cipher_store;
    ctx.flags |= MDEC_F_DECRYPT;
  }
  if (node != nullptr && (node->flags & 0x08)) ctx.flags |= MDEC_F_NO_PART_HDRS;
  // KovFix mail.
  if (cls->marks & MC_MARK_FIX) {
    if (cls->node == nullptr) {
      log_msg(LOG_ERROR, MDEC_MSG_FIX_NO_NODE, cls->reply_to != nullptr ? cls->reply_to : "");
    } else {
      std::snprintf(ctx.robot_path, sizeof ctx.robot_path, "%s", dir_with_slash(g_cfg.work_dir).c_str());
      fio_temp_name(ctx.robot_path, dir_with_slash(g_cfg.work_dir).c_str());
      ctx.robot_file = fio_open(ctx.robot_path, "cwbCs");
      ctx.flags |= MDEC_F_FIX;
      const char* pw = node->secrets != nullptr ? node->secrets->fix_password : nullptr;
      if (pw != nullptr && *pw != '\0' && ctx.robot_file != nullptr) {
        const char* subj = cls->subject != nullptr ? cls->subject : "";
        subj = std::strlen(subj) >= 6 ? subj + 6 : "";
        while (*subj == ' ') ++subj;
        if (strcasecmp(subj, pw) != 0) {
          log_msg(LOG_ERROR, MDEC_MSG_FIX_PASSWORD, sender_text(&ctx));
          fio_printf(ctx.robot_file, "%s", msg(MDEC_MSG_FIX_PASSWORD_TEXT).c_str());
          ctx.flags &= ~MDEC_F_FIX;
        }
      }
    }
  }
  // The body.
  if (cls->dialects & MC_DIAL_TRANSX) {
    mdec_transx(&ctx, mail, text);
  } else if (freq_robot_without_freq(&ctx, cls)) {
    if (!mdec_freq_guarded(&ctx)) mdec_freq_help(&ctx, false);
  } else {
    std::vector<char> buf(MDEC_WORK_BUF);
    mdec_mime_parse(mail, text, buf.data(), buf.size(), &ctx);
  }
  if (ctx.flags & MDEC_F_HANDLED) cls->result |= MC_RESULT_HANDLED;
  if (ctx.robot_file != nullptr) {
    long len = fio_tell(ctx.robot_file);
    bool closed = fio_close(ctx.robot_file) == 0;
    // Queued, the reply is the queue's: sent from its kept copy and
    // deleted after sending.
    bool queued = closed && len > 0 &&
                  mdec_queue_to_sender(&ctx, ctx.robot_path, Q_ADD_KEEP_COPY | Q_ADD_DELETE) != nullptr;
    if (!queued) fio_delete_name(ctx.robot_path);
  }
  MailFetchLink* fl = node != nullptr && cfg_node_fetch_kind(*node) == LINK_MAIL
                          ? static_cast<MailFetchLink*>(node->fetch_link)
                          : nullptr;
  if (fl != nullptr && ctx.files > 0 && (fl->reserved & 0x04)) log_msg(LOG_DETAIL, MDEC_MSG_RECEIVED_LOG);
  if (fl != nullptr && (ctx.flags & MDEC_F_MANIFESTS) && (fl->reserved & 0x02)) log_msg(LOG_DETAIL, MDEC_MSG_MANIFEST_LOG);
  int answer = MDEC_DONE;
  auto reason = [cls](const std::string& why) { copy_bounded(cls->bad_reason, sizeof cls->bad_reason, why.c_str()); };
  if (ctx.flags & MDEC_F_FAILED) {
    // Tried again in a later cycle: the local trouble may be gone then.
    answer = MDEC_RETRY;
    reason(msg(MDEC_MSG_NOT_STORED));
  } else if (ctx.flags & MDEC_F_BAD) {
    // Its raw text is kept aside; a netmail of it would come again with
    // every look at it.
    answer = MDEC_BAD;
    reason(ctx.bad_reason);
  } else {
    bool drop_text = (cls->result & MC_RESULT_HANDLED) && fl != nullptr && (fl->reserved & 0x01);
    if (!drop_text) {
      // Every mail the gateway routing chose an entry for goes to the
      // gateway, whatever intake mode the entry gave.
      if ((cls->marks & MC_MARK_GATEWAY) && cls->gate_entry != nullptr) {
        fio_seek(text, 0, SEEK_SET);
        answer = g_mdec_hooks.gate_inet_to_ftn(cls, text, &ctx.gate_files);
        if (answer < 0) {
          answer = MDEC_RETRY;
          reason(msg(MDEC_MSG_NOT_STORED));
        }
      } else if (!write_netmail(&ctx, text, cls, cls->node == nullptr)) {
        answer = MDEC_RETRY;
        reason(msg(MDEC_MSG_NOT_STORED));
      }
    }
  }
  if (fio_close(text) != 0 && answer == MDEC_DONE) answer = MDEC_DONE;
  fio_delete_name(text_path);
  if (ctx.cipher != nullptr) cipher_free(ctx.cipher);
  mdec_freq_release(&ctx);
  if (temp_made) cfg_node_free_temp(&temp);
  return answer;
}

int mdec_decode_hook(MailIntakeCtx*, FileHandle* mail, MailClass* cls) { return mdec_decode_message(mail, cls); }
