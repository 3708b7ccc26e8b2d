// The "filqueue.apx" queue of mailer type 17 in the netmail folder: an
// 8-byte header, then records of a 36-byte fixed part and a variable part
// of NUL-terminated texts found by offsets in the fixed part. Active
// records attach a file (with an optional covering netmail) or request
// one; a record taken becomes inactive once sent.
//
// Every offset must point inside the record's variable part and its text
// must end there; 0xFFFF means the text is absent.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/rec.h"

constexpr uint32_t APX_HEADER_SIZE = 8;
constexpr uint32_t APX_FIXED_SIZE = 36;
constexpr uint16_t APX_ABSENT = 0xFFFF;
constexpr size_t APX_REQUEST_MAX = 252;

// Record flags.
constexpr uint32_t APX_STATE_MASK = 0x207;
constexpr uint32_t APX_ACTIVE = 0x2;  // flags & APX_STATE_MASK for a waiting record
constexpr uint32_t APX_TAKEN = 0x1;
constexpr uint32_t APX_ATTACH = 0x400;
constexpr uint32_t APX_REQUEST = 0x100;
constexpr uint32_t APX_DELETE = 0x10;

// The netmail that covers an attach: PVT, FIL, K/S.
constexpr uint32_t APX_COVER_ATTRIBUTES = 0x91;

struct ApxFixed {
  uint16_t length;  // fixed and variable part
  uint32_t flags;
  uint16_t orig_zone, orig_net, orig_node, orig_point;
  uint16_t dest_zone, dest_net, dest_node, dest_point;
  uint16_t from_off, to_off, file_off, password_off, text_off;  // into the variable part
};
extern const RecTable g_apx_fixed_table;

struct ApxRecord {
  ApxFixed fixed;
  std::string from, to, file, password, text;
  bool has_from, has_to, has_file, has_password, has_text;
};

// Decodes a record of `size` bytes (its length word): false when it is
// shorter than its fixed part, or an offset or a text runs out of it.
bool ob_apx_decode(const uint8_t* rec, size_t size, ApxRecord* out);

// The scanner of mailer type 17 (after the *.qqq packets of the folder).
void ob_apx_import();
