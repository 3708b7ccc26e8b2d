// The e-mail send task and the file encoder: encodes each file into a
// temporary file while the queue engine streams it, then cuts the encoded
// text into mails and copies them line by line into the account's channel.
#include "mailxport/menc_send.h"
#include "mailxport/mail_out.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/con.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/stats.h"
#include "core/util.h"

namespace {

// Numbered texts of the main table.
constexpr uint32_t kMsgAborted = 120;       // the operator aborted the transfer
constexpr uint32_t kMsgTempNotMade = 374;   // %s: temporary encoded file not creatable
constexpr uint32_t kMsgMailTitle = 375;     // progress title of a mail
constexpr uint32_t kMsgReceiptName = 376;   // shown for a receipt file
constexpr uint32_t kMsgToLabel = 377;       // status window: recipient label
constexpr uint32_t kMsgNodeLabel = 378;     // status window: node label
constexpr uint32_t kMsgTooManyMails = 674;  // %s name, %lu mails: more than 65535 needed, not sent

MailSendCtx* as_ctx(void* p) { return static_cast<MailSendCtx*>(p); }

// The last file of a join group whose successor has not come yet, by task
// context: a group still open when its queue ends is sent with its headers.
std::mutex g_joined_mutex;
std::map<const MailSendCtx*, TransferFile> g_joined_last;

void joined_keep(const MailSendCtx* ctx, const TransferFile& tf) {
  std::lock_guard<std::mutex> lock(g_joined_mutex);
  TransferFile copy = tf;
  copy.segment_status.clear();
  g_joined_last[ctx] = std::move(copy);
}

bool joined_take(const MailSendCtx* ctx, TransferFile* out) {
  std::lock_guard<std::mutex> lock(g_joined_mutex);
  auto it = g_joined_last.find(ctx);
  if (it == g_joined_last.end()) return false;
  if (out != nullptr) *out = std::move(it->second);
  g_joined_last.erase(it);
  return true;
}

void temp_discard(MailSendCtx* ctx) {
  if (ctx->temp != nullptr) {
    fio_close(ctx->temp);
    ctx->temp = nullptr;
  }
  if (ctx->temp_name[0] != '\0') {
    fio_delete_name(ctx->temp_name);
    ctx->temp_name[0] = '\0';
  }
}

// Creates a fresh file under a new temporary name in dir (exclusively, so
// that an existing file is never taken over). Null when none can be made.
FileHandle* temp_create(const char* dir, char* name, const char* mode) {
  for (int tries = 0; tries < 5; ++tries) {
    fio_temp_name(name, dir);
    if (FileHandle* f = fio_open(static_cast<const char*>(name), mode)) return f;
  }
  return nullptr;
}

uint8_t account_type(const MailSendCtx* ctx) {
  return ctx->account != nullptr ? uint8_t(cfg_account_type(*ctx->account)) : uint8_t(MAT_POP3);
}

// Reads the lines of a file as the channel gets them: at most
// MENC_COPY_LINE characters, the line end removed; a longer line goes on
// as the next line. A line ends at LF, CR LF, a lone CR or a NUL (which is
// dropped). Reads the file in large blocks: every encoded byte passes
// through here twice (once to measure a mail, once to send it).
struct LineReader {
  FileHandle* f;
  bool cut = false;  // the last line returned was the head of a longer line
  std::vector<char> buf;
  size_t pos = 0;
  size_t len = 0;
  long base = 0;  // file offset of buf[0]
  bool eof = false;
  LineReader(FileHandle* file, size_t buf_size) : f(file), buf(buf_size), base(fio_tell(file)) {}
};

constexpr size_t kEncReadBuf = 1 << 18;
constexpr size_t kHdrReadBuf = 4096;

// At least one byte is buffered; false at the end of the file.
bool reader_fill(LineReader* r) {
  if (r->pos < r->len) return true;
  if (r->eof) return false;
  r->base += long(r->len);
  r->pos = 0;
  r->len = fio_read(r->buf.data(), 1, r->buf.size(), r->f);
  if (r->len == 0) r->eof = true;
  return r->len != 0;
}

long reader_tell(const LineReader* r) { return r->base + long(r->pos); }

bool reader_seek(LineReader* r, long off) {
  if (off >= r->base && off <= r->base + long(r->len)) {
    r->pos = size_t(off - r->base);
    return true;
  }
  if (fio_seek(r->f, off, SEEK_SET) != 0) return false;
  r->base = off;
  r->pos = r->len = 0;
  r->eof = false;
  return true;
}

// The next line into out (MENC_COPY_LINE + 1 bytes), or with copy false
// only its first character (the line is then only measured); its length,
// -1 at the end of the file.
long read_line(LineReader* r, char* out, bool copy = true) {
  for (;;) {
    size_t i = 0;
    bool ended = false;
    bool at_end = false;
    while (i < size_t(MENC_COPY_LINE)) {
      if (!reader_fill(r)) {
        at_end = true;
        break;
      }
      const char* p = r->buf.data() + r->pos;
      size_t lim = std::min(r->len - r->pos, size_t(MENC_COPY_LINE) - i);
      // The first of LF, CR and NUL, in one pass over a line that is short
      // (a scan per character class would cost more than the line).
      size_t k = 0;
      while (k < lim && (static_cast<unsigned char>(p[k]) > '\r' ||
                         (p[k] != '\n' && p[k] != '\r' && p[k] != '\0')))
        ++k;
      if (copy) {
        std::memcpy(out + i, p, k);
      } else if (i == 0 && k > 0) {
        out[0] = p[0];
      }
      i += k;
      r->pos += k;
      if (k == lim) continue;
      char c = p[k];
      ++r->pos;
      if (c == '\0') break;
      if (c == '\r' && reader_fill(r) && r->buf[r->pos] == '\n') ++r->pos;
      ended = true;
      break;
    }
    out[copy ? i : std::min<size_t>(i, 1)] = '\0';
    if (i == 0 && at_end) return -1;
    bool was_cut = r->cut;
    if (ended) {
      r->cut = false;
      // The line end of a line that was cut exactly at the limit.
      if (was_cut && i == 0) continue;
      return long(i);
    }
    r->cut = i >= size_t(MENC_COPY_LINE);
    return long(i);
  }
}

struct CopyState {
  MailSendCtx* ctx;
  TransferFile* tf;
  MencChannel* ch;  // null: only measure
  uint8_t type;
  size_t end_len;  // of the channel's line end
  char* out_buf;
  long out_len;
  uint64_t bytes;      // as the channel writes them
  uint32_t lines;
  void* window;
  ProgressArea* progress = nullptr;
};

// One line into the channel (or only counted); false when the channel
// failed.
bool put(CopyState* s, const char* line, long len) {
  s->bytes += uint64_t(len) + s->end_len;
  if (len > 0 && line[0] == '.' && menc_dot_stuffed(s->type)) s->bytes += 1;
  ++s->lines;
  if (s->ch == nullptr) return true;
  long r = g_menc_channel.put_line(s->ch, s->out_buf, s->out_len, line, s->type);
  if (r < 0) return false;
  s->out_len = r;
  return true;
}

// Copies one mail: the whole header file, then (unless header_only)
// encoded lines until the budget (0: none) is used or the file ends. 0, or
// MENC_FAILED.
int copy_mail(CopyState* s, FileHandle* hdr, LineReader* enc, uint64_t budget, bool header_only = false) {
  char line[MENC_COPY_LINE + 2];
  LineReader hr(hdr, kHdrReadBuf);
  long len;
  while ((len = read_line(&hr, line)) >= 0)
    if (!put(s, line, len)) return MENC_FAILED;
  while (!header_only && (budget == 0 || s->lines < budget)) {
    if ((len = read_line(enc, line, s->ch != nullptr)) < 0) break;
    if (!put(s, line, len)) return MENC_FAILED;
    if (s->ch != nullptr && s->progress != nullptr && s->lines % MENC_PROGRESS_LINES == 0 &&
        (s->progress->done = s->bytes, prog_update(s->window, s->progress)) != PROG_GO_ON) {
      log_msg(LOG_ERROR, kMsgAborted);
      return MENC_FAILED;
    }
  }
  return 0;
}

// The encoded text of a mail that takes the whole encoded file, in large
// pieces: the encoder's own lines need neither cutting nor counting, so the
// text goes to the channel as it is read. 0, or MENC_FAILED.
int copy_text(CopyState* s, LineReader* enc) {
  bool at_line_start = true;
  while (reader_fill(enc)) {
    const char* p = enc->buf.data() + enc->pos;
    size_t n = enc->len - enc->pos;
    enc->pos = enc->len;
    if (g_menc_channel.put_text(s->ch, s->out_buf, s->out_len, p, n, s->type, &at_line_start, &s->bytes) < 0)
      return MENC_FAILED;
    s->out_len = 0;
    if (s->progress != nullptr &&
        (s->progress->done = s->bytes, prog_update(s->window, s->progress)) != PROG_GO_ON) {
      log_msg(LOG_ERROR, kMsgAborted);
      return MENC_FAILED;
    }
  }
  return enc->eof && at_line_start ? 0 : MENC_FAILED;
}

bool write_text(MailSendCtx* ctx, const char* text, uint32_t lines) {
  size_t n = std::strlen(text);
  if (fio_write(text, 1, n, ctx->temp) != n) return false;
  ctx->lines += lines;
  return true;
}

// The lines that end the encoded data of a file or segment.
bool write_trailer(MailSendCtx* ctx, const TransferFile* tf, const MailLink& link) {
  uint8_t dialect = menc_link_dialect(link);
  if (dialect == MDIAL_ALLFIX) {
    if (tf->size == 0 && !write_text(ctx, "`\n", 1)) return false;
    return write_text(ctx, "ALLFIX_FILE_PART_END\n\n", 2);
  }
  if (dialect == MDIAL_TRANSX) {
    if (tf->size == 0 && !write_text(ctx, ":3++\n", 1)) return false;
    if (!write_text(ctx, "Trans-File-Part-End\n", 1)) return false;
    if (uint32_t(tf->segment_no) + 1 == tf->segment_count || tf->segment_count <= 1) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "Trans-File-Part-Total: %i\n\n", int(tf->segment_no) + 1);
      return write_text(ctx, buf, 2);
    }
    return true;
  }
  switch (menc_link_encoding(link)) {
    case MENC_UUE:
      return write_text(ctx, "`\nend\n\n", 3);
    case MENC_XXE:
      return write_text(ctx, "+\nend\n\n", 3);
    case MENC_BASE64: {
      char buf[96];
      std::snprintf(buf, sizeof buf, "\n--=_%lu.%lu.%lu_=--\n\n", (unsigned long)ctx->boundary_time,
                    (unsigned long)ctx->boundary_counter, (unsigned long)ctx->boundary_clock);
      return write_text(ctx, buf, 3);
    }
    case MENC_B85:
      if (tf->size == 0) return write_text(ctx, ":0\n", 1);
      return true;
    case MENC_B86:
      return true;
  }
  return true;
}

bool history_addr_equal(const HistoryRecord& h, const NodeRecord* node) {
  if (node == nullptr || node->akas == nullptr || node->aka_count == 0) return h.zone == 0;
  const FtnAddr& a = node->akas[0];
  return h.zone == a.zone && h.net == a.net && h.node == a.node && h.point == a.point;
}

// Sends the complete encoded file as one or more mails (the caller has
// settled file_state). Always consumes the encoded file.
int send_encoded(void* window, TransferFile* tf, MailSendCtx* ctx) {
  QueueNode* q = ctx->queue;
  MailLink* link = menc_queue_link(q);
  if (link == nullptr || ctx->temp == nullptr || ctx->account == nullptr) {
    temp_discard(ctx);
    return MENC_FAILED;
  }
  int result = MENC_SENT;
  if (!(tf->flags & QF_PLAIN_TEXT) && !write_trailer(ctx, tf, *link)) {
    log_msg(LOG_ERROR, kMsgTempNotMade, ctx->temp_name);
    temp_discard(ctx);
    return MENC_FAILED;
  }

  NodeRecord* node = q != nullptr ? q->node : nullptr;
  if (!history_addr_equal(ctx->history, node)) {
    stats_history_append(g_cfg.history_out_file, &ctx->history);
    stats_history_make(&ctx->history, g_cfg.task_number, node);
  }
  ctx->history.bytes_sent += tf->size;

  if (fio_flush(ctx->temp) != 0 || fio_seek(ctx->temp, 0, SEEK_END) != 0) {
    log_msg(LOG_ERROR, kMsgTempNotMade, ctx->temp_name);
    temp_discard(ctx);
    return MENC_FAILED;
  }
  long enc_len = fio_tell(ctx->temp);
  bool enc_ends_lf = false;
  if (enc_len > 0) {
    char last = 0;
    enc_ends_lf = fio_seek(ctx->temp, enc_len - 1, SEEK_SET) == 0 && fio_read(&last, 1, 1, ctx->temp) == 1 &&
                  last == '\n';
  }
  if (fio_seek(ctx->temp, 0, SEEK_SET) != 0) {
    log_msg(LOG_ERROR, kMsgTempNotMade, ctx->temp_name);
    temp_discard(ctx);
    return MENC_FAILED;
  }

  bool segmented = menc_dialect_segmented(menc_link_dialect(*link));
  uint32_t count = menc_mail_count(ctx->lines, link->part_limit, segmented);
  if (count > MENC_MAX_MAILS) {
    log_msg(LOG_ERROR, kMsgTooManyMails, tf->name.c_str(), (unsigned long)count);
    temp_discard(ctx);
    return MENC_FAILED;
  }

  uint8_t type = account_type(ctx);
  std::vector<char> out_buf(MENC_LINE_BUF);
  char msgid[MENC_MSGID_SIZE] = {0};
  char hdr_name[256] = {0};
  FileHandle* hdr = nullptr;
  LineReader enc(ctx->temp, kEncReadBuf);
  std::string shown = (tf->flags & QF_RECEIPT) ? msg(kMsgReceiptName) : tf->name;
  bool progress_started = false;
  ProgressArea progress{};
  progress.total_known = 1;
  progress.key_checks = 1;
  progress.bar_attr = con_color(4);

  for (uint32_t n = 1; n <= count && result == MENC_SENT; ++n) {
    hdr = temp_create(g_cfg.temp_dir, hdr_name, "n+b");
    if (hdr == nullptr) {
      hdr_name[0] = '\0';
      result = MENC_FAILED;
      break;
    }
    int hdr_lines = 0;
    if (!(tf->flags & QF_FORWARDED)) {
      hdr_lines = menc_write_headers(ctx, msgid, tf, uint16_t(n), uint16_t(count), hdr);
      if (hdr_lines == 0) {
        result = MENC_FAILED;
        break;
      }
    }
    if (fio_flush(hdr) != 0) {
      result = MENC_FAILED;
      break;
    }
    // The last mail takes everything that is left.
    uint64_t budget = (link->part_limit == 0 || n == count) ? 0 : uint64_t(link->part_limit) + uint64_t(hdr_lines);

    // The size of this mail as the channel will write it.
    const size_t end_len = std::strlen(menc_line_end(type));
    CopyState m{ctx, tf, nullptr, type, end_len, nullptr, 0, 0, 0, window};
    long enc_pos = reader_tell(&enc);
    bool enc_cut = enc.cut;
    // A mail that takes the whole encoded file of the encoder's own lines
    // (each ended by LF, none longer than a copied line): its size follows
    // from the file's, without reading it through once more.
    bool whole = count == 1 && budget == 0 && !ctx->raw_text && enc_pos == 0 && enc_len > 0 && enc_ends_lf;
    if (fio_seek(hdr, 0, SEEK_SET) != 0 || copy_mail(&m, hdr, &enc, budget, whole) != 0 ||
        !reader_seek(&enc, enc_pos) || fio_seek(hdr, 0, SEEK_SET) != 0) {
      result = MENC_FAILED;
      break;
    }
    if (whole)
      m.bytes += uint64_t(enc_len) + uint64_t(ctx->lines) * (end_len - 1) +
                 (menc_dot_stuffed(type) ? uint64_t(ctx->dot_lines) : 0);
    enc.cut = enc_cut;

    MencChannel ch{};
    ch.smtp = (type == MAT_POP3 || type == MAT_MBOX) ? ctx->smtp : nullptr;
    int r = g_menc_channel.open(ctx, tf, m.bytes, hdr, &ch);
    if (r != 0) {
      result = r == MENC_NOT_NOW ? MENC_NOT_NOW : MENC_FAILED;
      break;
    }
    if (fio_seek(hdr, 0, SEEK_SET) != 0) {
      g_menc_channel.close(ctx, &ch);
      result = MENC_FAILED;
      break;
    }
    if (progress_started) prog_finish(window, &progress);
    uint32_t shown_no = segmented ? uint32_t(tf->segment_no) + 1 : n;
    if (!progress_started) prog_init(window, &progress, 5);
    progress.total = m.bytes;
    prog_start(window, &progress, "%s %s %u", msg(kMsgMailTitle).c_str(), shown.c_str(), unsigned(shown_no));
    progress_started = true;

    CopyState s{ctx, tf, &ch, type, end_len, out_buf.data(), 0, 0, 0, window, &progress};
    int cr;
    if (whole && g_menc_channel.put_text != nullptr) {
      cr = copy_mail(&s, hdr, &enc, budget, true);
      if (cr == 0) cr = copy_text(&s, &enc);
    } else {
      cr = copy_mail(&s, hdr, &enc, budget);
    }
    if (cr == 0 && g_menc_channel.put_line(&ch, s.out_buf, s.out_len, nullptr, type) < 0) cr = MENC_FAILED;
    if (cr != 0 && g_menc_channel.abort != nullptr) {
      g_menc_channel.abort(ctx, &ch);
      result = MENC_FAILED;
    } else if (g_menc_channel.close(ctx, &ch) != 0 || cr != 0) {
      result = MENC_FAILED;
    }
    fio_close(hdr);
    hdr = nullptr;
    fio_delete_name(hdr_name);
  }

  if (progress_started) prog_finish(window, &progress);
  if (hdr != nullptr) fio_close(hdr);
  if (hdr_name[0] != '\0') fio_delete_name(hdr_name);
  temp_discard(ctx);
  return result;
}

}  // namespace

// ---------------------------------------------------------------- channels

// The output channels of the account types (mail_out).
MencChannelOps g_menc_channel = {menc_channel_open, menc_put_line,     menc_channel_close, menc_out_abort,
                                 menc_out_end_task, menc_put_text};

const char* menc_line_end(uint8_t account_type) {
  switch (account_type) {
    case MAT_NETMAIL:
    case MAT_PACKET:
      return "\r";
    case MAT_UUCP:
    case MAT_WRK:
    case MAT_SOUP:
    case MAT_MAIL_DLU:
      return "\n";
    default:
      return "\r\n";
  }
}

bool menc_dot_stuffed(uint8_t account_type) {
  return account_type == MAT_POP3 || account_type == MAT_OWN_SERVER || account_type == MAT_MBOX;
}

void* menc_status_window_create(uint8_t slot_no, const char* to_label, const char* node_label) {
  void* w = con_win_open(menc_task_window_layout(slot_no));
  if (w == nullptr) return nullptr;
  char title[8];
  std::snprintf(title, sizeof title, " %u ", unsigned(slot_no) + 1);
  con_win_text(w, 1, 3, title);
  con_win_text(w, MENC_WINDOW_FIRST_LINE, 3, to_label);
  con_win_text(w, MENC_WINDOW_FIRST_LINE + 1, 3, node_label);
  return w;
}

void menc_status_window_text(void* window, int row, const char* text) {
  std::string label = msg(row == 0 ? kMsgToLabel : kMsgNodeLabel);
  int col = 3 + int(label.size());
  std::string t = text != nullptr ? text : "";
  // Blanks to the frame clear what the previous file showed.
  int room = 78 - col;
  if (room < 0) room = 0;
  if (int(t.size()) < room) t.resize(size_t(room), ' ');
  con_win_text(window, MENC_WINDOW_FIRST_LINE + (row == 0 ? 0 : 1), col, t.c_str());
}

ConWindowLayout menc_task_window_layout(uint8_t slot_no) {
  int32_t key = '1' + (slot_no < 9 ? slot_no : 0);
  return ConWindowLayout{2, 1, 18, 80, key, 1, {4, 8, 0}, 9, 16};
}

// ---------------------------------------------------------------- encoder

int menc_account_index(uint32_t mask, uint32_t account_count) {
  for (int i = 31; i >= 0; --i)
    if (mask & (1u << i)) return uint32_t(i) < account_count ? i : -1;
  return -1;
}

uint32_t menc_mail_count(uint32_t lines, uint32_t part_limit, bool segmented) {
  if (segmented || part_limit == 0 || lines <= part_limit) return 1;
  return uint32_t((uint64_t(lines) + part_limit - 1) / part_limit);
}

int menc_begin_file(void* window, TransferFile* tf, void* vctx) {
  MailSendCtx* ctx = as_ctx(vctx);
  if (ctx == nullptr || tf == nullptr) return 1;
  MailLink* link = menc_queue_link(ctx->queue);
  if (link == nullptr) return 1;
  if (window != nullptr) {
    std::string label = msg(kMsgToLabel);
    int room = 75 - int(label.size());
    if (room < 0) room = 0;
    char text[128];
    std::snprintf(text, sizeof text, "%.*s", room, menc_header_text(link->address).c_str());
    menc_status_window_text(window, 0, text);
    const NodeRecord* node = ctx->queue->node;
    if (node != nullptr && node->akas != nullptr && node->aka_count > 0) {
      char a[32];
      menc_status_window_text(window, 1, addr_format(a, node->akas[0]));
    }
  }
  ctx->remaining = tf->piece_size;
  if (tf->flags & QF_PLAIN_TEXT)
    ctx->alphabet = nullptr;
  else
    ctx->alphabet = g_codec_tables[menc_link_encoding(*link)];

  if (ctx->file_state == MENC_FILE_JOIN_FAILED) {
    // The group this file belongs to failed; its last file ends the group.
    if (!(tf->flags & QF_MAIL_SPECIAL)) ctx->file_state = MENC_FILE_NEW;
    return 1;
  }
  if (ctx->file_state == MENC_FILE_JOINED && ctx->temp != nullptr) return 0;
  ctx->file_state = MENC_FILE_NEW;
  temp_discard(ctx);
  ctx->lines = 0;
  ctx->dot_lines = 0;
  ctx->raw_text = 0;
  const char* dir = tf->size > MENC_WORK_DIR_THRESHOLD ? g_cfg.work_dir : g_cfg.temp_dir;
  ctx->boundary_time = uint32_t(std::time(nullptr));
  ctx->boundary_counter = util_unique_next();
  ctx->boundary_clock = uint32_t(std::clock());
  ctx->temp = temp_create(dir, ctx->temp_name, "n+b65536");
  if (ctx->temp == nullptr) {
    log_msg(LOG_ERROR, kMsgTempNotMade, ctx->temp_name);
    ctx->temp_name[0] = '\0';
    return 1;
  }
  return 0;
}

int menc_encode_block(const uint8_t* data, size_t len, void* vctx) {
  return codec_encode_block(data, uint32_t(len), as_ctx(vctx));
}

int menc_send_file(void* window, TransferFile* tf, void* vctx) {
  MailSendCtx* ctx = as_ctx(vctx);
  if (ctx == nullptr || tf == nullptr) return MENC_FAILED;
  if (ctx->file_state == MENC_FILE_JOIN_FAILED) {
    if (!(tf->flags & QF_MAIL_SPECIAL)) ctx->file_state = MENC_FILE_NEW;
    return 1;
  }
  if (tf->flags & QF_MAIL_SPECIAL) {
    ctx->file_state = MENC_FILE_JOINED;
    joined_keep(ctx, *tf);
    return 0;
  }
  ctx->file_state = MENC_FILE_NEW;
  joined_take(ctx, nullptr);
  return send_encoded(window, tf, ctx);
}

int menc_flush_joined(void* window, MailSendCtx* ctx) {
  if (ctx == nullptr) return 0;
  TransferFile last;
  bool have = joined_take(ctx, &last);
  if (ctx->file_state != MENC_FILE_JOINED || !have || ctx->temp == nullptr) {
    if (ctx->file_state != MENC_FILE_NEW) temp_discard(ctx);
    ctx->file_state = MENC_FILE_NEW;
    return 0;
  }
  ctx->file_state = MENC_FILE_NEW;
  last.flags &= ~QF_MAIL_SPECIAL;
  return send_encoded(window, &last, ctx);
}

void menc_abort_file(int code, TransferFile* tf, void* vctx) {
  MailSendCtx* ctx = as_ctx(vctx);
  if (ctx == nullptr || code == 0) return;
  temp_discard(ctx);
  // A failure inside a join group fails the rest of that group, and only
  // that group: its last file (without the join flag) ends it.
  bool joins_next = tf != nullptr && (tf->flags & QF_MAIL_SPECIAL) != 0;
  ctx->file_state = joins_next ? MENC_FILE_JOIN_FAILED : MENC_FILE_NEW;
  joined_take(ctx, nullptr);
}

std::vector<std::string> menc_pending_records(QueueNode* q, const TransferFile* tf) {
  std::vector<std::string> out;
  if (q == nullptr) return out;
  QueueRecord* head = q->index != nullptr ? q->index->records : nullptr;
  bool shared = q->index != nullptr && (q->index->flags & QI_SHARED) != 0;
  if (shared) {
    uint16_t seg = tf != nullptr ? tf->segment_no : 0;
    bool first = true;
    for (QueueRecord* r = head; r != nullptr; r = r->next) {
      if (q_record_type(*r) != QR_SEGMENT_MAP) continue;
      const SegmentMap& m = r->map;
      uint8_t status = seg < m.status.size() ? m.status[seg] : 0;
      if ((status & (SEG_SENT | SEG_RESEND)) == SEG_SENT) continue;
      if (m.node == nullptr || cfg_node_send_kind(*m.node) != LINK_MAIL || m.node->send_link == nullptr) continue;
      const MailLink* ml = static_cast<const MailLink*>(m.node->send_link);
      std::string addr(ml->address, ::strnlen(ml->address, sizeof ml->address));
      if (first) {
        first = false;
        if (MailLink* own = menc_queue_link(q); own != nullptr && own != ml) {
          std::snprintf(own->address, sizeof own->address, "%s", addr.c_str());
        }
        continue;
      }
      out.push_back(addr);
    }
    return out;
  }
  for (QueueRecord* r = head; r != nullptr; r = r->next)
    if (q_record_type(*r) == QR_RECIPIENT) out.push_back(r->recipient.address);
  return out;
}

