// The "fidoque.dat" queue of mailer type 11 in mailer_dir: a version word
// (3), then 128-byte entries naming a file or a request list for an
// address. The import queues them; an entry taken is rewritten as an
// empty entry flagged done once sent. The writer appends an entry so that
// the other mailer sends a file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/addr.h"
#include "core/rec.h"

constexpr uint32_t FQ_HEADER_SIZE = 2;
constexpr uint16_t FQ_VERSION = 3;
constexpr uint32_t FQ_ENTRY_SIZE = 128;
constexpr size_t FQ_FILE_SIZE = 80;
constexpr size_t FQ_ADDR_SIZE = 25;

// Entry flags.
constexpr uint16_t FQ_DONE = 0x1;
constexpr uint16_t FQ_LOCKED = 0x40;
constexpr uint16_t FQ_REQUEST_LIST = 0x2;
constexpr uint16_t FQ_REQUEST_HELD = 0x400;  // request list not to be sent
constexpr uint16_t FQ_BUNDLE = 0x4;
constexpr uint16_t FQ_HOLD = 0x8;
constexpr uint16_t FQ_CRASH = 0x10;
// What a taken entry becomes, and what the writer's entries carry.
constexpr uint16_t FQ_TAKEN_FLAGS = FQ_DONE | FQ_LOCKED;
constexpr uint16_t FQ_ATTACH_FLAGS = 0xA4;

struct FidoqueEntry {
  uint8_t file[FQ_FILE_SIZE];  // NUL-terminated
  uint8_t addr[FQ_ADDR_SIZE];  // NUL-terminated address text
  uint16_t flags;
};
extern const RecTable g_fq_entry_table;

// The import of mailer type 11.
void ob_fidoque_import();
// Appends an entry for `path` (at most 79 characters) to `dest`, flags
// FQ_ATTACH_FLAGS; a new file gets its version word first. 1 when written.
int ob_fidoque_attach(const char* path, const FtnAddr& dest);
