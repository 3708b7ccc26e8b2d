// The "filqueue.fd" file queue of mailer type 14 in mailer_dir: a
// 1024-byte header, then records of any length, each a 14-byte fixed part
// and three length-prefixed texts (address, file, and a password or
// transfer name). The scan queues attaches and sends requests; a record
// taken is marked by the taken bit in its fixed part once sent.
//
// The header text is the 20 characters "FrontDoor File Queue" (any case)
// followed by the byte 0x1A, 21 bytes in all; the byte after it (21) is
// not read, so a writer may leave a NUL or a blank there.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/rec.h"

constexpr uint32_t FDQ_HEADER_SIZE = 1024;
constexpr uint32_t FDQ_FIXED_SIZE = 14;
constexpr size_t FDQ_MAGIC_SIZE = 21;
constexpr const char FDQ_MAGIC[] = "FrontDoor File Queue\x1a";
constexpr uint16_t FDQ_HEADER_COUNT_MAX = 256;
// The length word counts the bytes after it; 16 or less is damage.
constexpr uint16_t FDQ_LENGTH_MIN = 17;
// A request's file and password together.
constexpr size_t FDQ_REQUEST_MAX = 252;

// Record flags.
constexpr uint32_t FDQ_TAKEN = 0x80000000;       // set by us once sent
constexpr uint32_t FDQ_COUNT_ONLY = 0x40000000;  // bookkeeping only
constexpr uint32_t FDQ_HOLD = 0x100000;
constexpr uint32_t FDQ_CRASH = 0x600000;
constexpr uint32_t FDQ_SEND_DELETE = 0x1000000;  // send, delete, leave the record
constexpr uint32_t FDQ_REQUEST = 0x2000000;
constexpr uint32_t FDQ_ATTACH = 0x4000000;
constexpr uint32_t FDQ_THIRD = 0x8000000;  // the third text is there
constexpr uint32_t FDQ_DELETE = 0x3;
constexpr uint32_t FDQ_TRUNCATE = 0xC;

struct FdQueueHeader {
  uint8_t magic[FDQ_MAGIC_SIZE];
  uint16_t count;  // at most FDQ_HEADER_COUNT_MAX
  uint32_t zero;   // must be 0
};
extern const RecTable g_fdq_header_table;

struct FdQueueFixed {
  uint16_t length;  // bytes after this word
  uint32_t flags;
  uint32_t time;  // not used
};
extern const RecTable g_fdq_fixed_table;

struct FdQueueRecord {
  FdQueueFixed fixed;
  std::string addr, path, third;
  bool has_third;  // the third text fits the record
};

// Whether the header is one of a file queue.
bool ob_fdqueue_header_ok(const uint8_t header[FDQ_HEADER_SIZE]);
// Decodes a record of `size` bytes (2 + its length word): false when its
// length is damaged or its address or file runs past it.
bool ob_fdqueue_decode(const uint8_t* rec, size_t size, FdQueueRecord* out);

// The scanner of mailer type 14.
void ob_fdqueue_scan();
