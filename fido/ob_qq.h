// The "qqueue.dat" queue of mailer type 15 in mailer_dir: 230-byte records
// naming files to attach or to request for an address. Bare file names are
// taken from mailer_dir2. A record taken is blanked (230 zero bytes, an
// empty record) once sent; the writer appends a record so that the other
// mailer sends a file.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/addr.h"
#include "core/rec.h"

constexpr uint32_t QQ_RECORD_SIZE = 230;
constexpr size_t QQ_NAMES_SIZE = 151;     // length byte and up to 150 characters
constexpr size_t QQ_PASSWORD_SIZE = 68;   // length byte and up to 67 characters

// Record types (any other value is an attach).
constexpr uint8_t QQ_TYPE_REQUEST = 1;
constexpr uint8_t QQ_TYPE_ATTACH = 3;
// Record flags.
constexpr uint16_t QQ_CRASH = 0x3;
constexpr uint16_t QQ_HOLD = 0xC;
constexpr uint16_t QQ_DELETE = 0x10;

struct QqueueRecord {
  uint16_t zone, net, node, point;
  uint8_t type;
  uint16_t flags;
  uint8_t names[QQ_NAMES_SIZE];        // length-prefixed, blank-separated
  uint8_t password[QQ_PASSWORD_SIZE];  // length-prefixed
};
extern const RecTable g_qq_table;

// The scanner of mailer type 15.
void ob_qq_scan();
// Appends an attach record for `path` (at most 149 characters, no blank)
// to `dest`, delete after sending. 1 when written.
int ob_qq_attach(const char* path, const FtnAddr& dest);
