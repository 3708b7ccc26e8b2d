// The line encodings in which files travel inside mail: base64 (MIME), UUE,
// XXE, the base-86 digits of the TransX dialect and our own base-85 digits
// ("Kov encoding:"). The encoder is the write callback of the e-mail
// transport and turns blocks of a file into lines of its temporary mail
// file; the decoder turns the lines of one received part back into bytes,
// deciphering, digesting and writing them. Two small base64 helpers serve
// SMTP AUTH and the RFC 2047 header coding.
//
// Every decoder is bounded: hostile or truncated input gives a clear error
// and a result of 0, never a write past a buffer. The digit codecs compute
// their groups in 64 bits and refuse a group whose value does not fit the
// bytes it stands for, instead of letting it wrap.
#pragma once
#include "fido/inb.h"
#include <cstddef>
#include <cstdint>

#include "core/fio.h"
#include "core/md5.h"
#include "core/stats.h"

struct CipherCtx;
struct MailAccount;
struct NodeRecord;
struct QueueNode;
struct SmtpConn;

// The encoding of a mail link; also the index into g_codec_tables.
enum MailEncoding : uint8_t {
  MENC_BASE64 = 0,
  MENC_UUE = 1,
  MENC_XXE = 2,
  MENC_B86 = 3,
  MENC_B85 = 4,
};
// codec_decode_part: with the table open, the first data line picks it.
constexpr uint8_t MENC_DETECT = 0xFF;
// codec_decode_part, UUE: an empty line or one starting with a blank ends
// the data.
constexpr uint8_t MENC_UUE_BLANK_ENDS = 0x80;

// The alphabets in index order, NUL-terminated: base64 (66 with '=' and
// '-'), UUE (65, the blank last), XXE (64), base-86 (86), base-85 (85).
extern const char g_codec_b64_table[];
extern const char g_codec_uue_table[];
extern const char g_codec_xxe_table[];
extern const char g_codec_b86_table[];
extern const char g_codec_b85_table[];
extern const char* const g_codec_tables[5];

// Input bytes per encoded line, and the block size of the e-mail
// transport: three times the least common multiple of 45, 51 and 60, so
// every block but a file's last fills whole lines in every encoding.
constexpr uint32_t CODEC_LINE_BYTES = 45;
constexpr uint32_t CODEC_B86_LINE_BYTES = 51;
constexpr uint32_t CODEC_B85_LINE_BYTES = 60;
constexpr uint32_t CODEC_BLOCK_SIZE = 9180;
// The caller's line buffer of codec_decode_part and the digit codecs.
constexpr size_t CODEC_LINE_BUF = 1024;

// The context of one e-mail send task, zeroed at the start of the task and
// given to every transport callback. The encoder uses temp, lines,
// remaining and alphabet; the rest belongs to the send task.
struct MailSendCtx {
  QueueNode* queue;
  uint32_t lines;  // lines written into temp
  FileHandle* temp;
  char temp_name[256];
  char* packet_path;
  SmtpConn* smtp;
  uint32_t remaining;    // bytes of the current piece still to encode; 0 marks its last block
  const char* alphabet;  // one of g_codec_tables, or null for plain text
  MailAccount* account;
  FileHandle* batch_file;
  uint32_t msg_number;
  HistoryRecord history;
  uint32_t boundary_time;
  uint32_t boundary_counter;
  uint32_t boundary_clock;
  uint8_t file_state;
  // Of the temporary encoded file, so that the size of a mail that takes
  // all of it follows without reading it once more: the lines that start
  // with '.' (the channels that double such a dot write one more byte
  // each), and whether plain text went into it (its lines are not the
  // encoder's: then it is measured line by line).
  uint32_t dot_lines;
  uint8_t raw_text;
};

// ReceivedFile, the context of one received file, belongs to received-file
// processing (fido/inb.h).

// Encodes one block into ctx->temp by ctx->alphabet and counts the lines
// written into ctx->lines. 0 on success, 1 after a write error (logged).
int codec_encode_block(const uint8_t* block, uint32_t len, MailSendCtx* ctx);

// How a decoded part ended, for callers that must tell a complete part
// from one that was cut short or could not be stored.
struct CodecEnd {
  bool input_end;      // the data ran into the end of the input
  bool partial_group;  // base64: the last group held a single digit (cut inside a group)
  bool write_failed;   // the output could not be written (a local failure, not bad data)
  // Set by the caller, kept by the decoder: nobody will look at rf->md5,
  // so the data are not digested into it.
  bool skip_md5;
};

// Decodes the encoded lines that follow in `in` into `out` (null: the lines
// are only read). line_buf is the caller's buffer of CODEC_LINE_BUF bytes,
// which on entry holds the line that introduced the part. encoding is a
// MailEncoding, MENC_DETECT or above 4 for a table picked by the first data
// line, optionally with MENC_UUE_BLANK_ENDS. rf->crc, rf->md5 and rf->size
// (the decoded bytes) are started here. 1 when the part ended properly, 0 on failure (logged).
// *end (when given) tells how it ended.
int codec_decode_part(char* line_buf, FileHandle* in, FileHandle* out, uint8_t encoding, ReceivedFile* rf,
                      CipherCtx* cipher, const char* custom_table, CodecEnd* end = nullptr);
// The two digit codecs, called by codec_decode_part; rf's digests must be
// started.
int codec_decode_b86(FileHandle* in, FileHandle* out, char* line_buf, ReceivedFile* rf, CipherCtx* cipher,
                     CodecEnd* end = nullptr);
int codec_decode_b85(FileHandle* in, FileHandle* out, char* line_buf, ReceivedFile* rf, CipherCtx* cipher,
                     CodecEnd* end = nullptr);

// Characters (without the NUL) that codec_b64_encode writes for len bytes.
constexpr size_t codec_b64_encoded_len(size_t len) {
  return (len + 2) / 3 * 4;
}
// Standard base64 with '=' padding and no line breaks, NUL-terminated. The
// text and its NUL must fit out_size: returns the characters written, or
// -1 (out then holds an empty string when out_size > 0) when they do not.
long codec_b64_encode(const void* data, size_t len, char* out, size_t out_size);
// Decodes base64 text from *in into *out, advancing both, and stops at the
// first character outside the base64 table. A '=' or '-' ends the data and
// consumes the rest of the encoded word (every following table character).
// The output is NUL-terminated at *out, and neither the bytes nor the NUL
// go at or past out_end. 1 when everything decoded fitted, 0 when the
// output was cut at out_end (*in then stops at the first character not
// decoded).
int codec_b64_decode(const char** in, char** out, const char* out_end);
