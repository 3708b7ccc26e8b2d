// Field tables for binary records. One table per record gives each field's
// name, byte offset, size and kind, and where it lives in the in-memory
// struct; the same table drives the loader (rec_decode), the writer
// (rec_encode), the checks of a layout (rec_table_check) and the text form
// of the configuration tool. All integers are little-endian.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum RecKind : uint8_t {
  RK_U8,
  RK_U16,
  RK_U32,
  RK_I8,
  RK_I16,
  RK_I32,
  RK_TEXT,   // NUL-terminated text within the field; in memory always terminated
  RK_BYTES,  // raw bytes (opaque blocks, reserved bytes kept as read)
  RK_ADDR,   // FtnAddr, 10 bytes
  RK_SLOT,   // a 4-byte pointer slot: ignored when read, written as zeros
  RK_BITS,   // `width` bits from bit `shift` of the integer at `off` (size 1, 2
             // or 4): a named view of part of a flags field, for the text form;
             // the loader and writer go through the whole field
};

constexpr size_t REC_NO_MEM = SIZE_MAX;

struct RecField {
  const char* name;
  uint32_t off;
  uint32_t size;
  RecKind kind;
  uint8_t shift;
  uint8_t width;
  size_t mem;  // offset of the member in the struct, REC_NO_MEM when not kept
};

struct RecTable {
  const char* name;
  uint32_t size;  // bytes of the record on disk
  const RecField* fields;
  size_t count;
};

#define REC_FIELD(type, member, off, size, kind) \
  RecField { #member, off, size, kind, 0, 0, offsetof(type, member) }
// A field that is on disk but not kept in memory (reserved, not read).
#define REC_SKIP(name, off, size) \
  RecField { name, off, size, RK_BYTES, 0, 0, REC_NO_MEM }
#define REC_SLOT(name, off) \
  RecField { name, off, 4, RK_SLOT, 0, 0, REC_NO_MEM }
#define REC_BITS(name, off, size, shift, width) \
  RecField { name, off, size, RK_BITS, shift, width, REC_NO_MEM }

// Fills the struct's members from the record's bytes (t.size of them).
void rec_decode(const RecTable& t, const uint8_t* bytes, void* rec);
// Writes the struct's members into the bytes; bytes of fields that are not
// kept in memory are left as the caller prepared them (usually zeros, or
// the record as read), slots are zeroed.
void rec_encode(const RecTable& t, const void* rec, uint8_t* bytes);

// Field access on the raw bytes, for the text form.
uint64_t rec_get_uint(const RecField& f, const uint8_t* bytes);
int64_t rec_get_int(const RecField& f, const uint8_t* bytes);
// False when the value does not fit the field.
bool rec_set_uint(const RecField& f, uint8_t* bytes, uint64_t v);
bool rec_set_int(const RecField& f, uint8_t* bytes, int64_t v);
std::string rec_get_text(const RecField& f, const uint8_t* bytes);
// False when the text (plus its NUL, when shorter than the field) does not fit.
bool rec_set_text(const RecField& f, uint8_t* bytes, const std::string& text);

const RecField* rec_find(const RecTable& t, const char* name);
// Checks a table: fields inside the record, in offset order, not overlapping
// (bit views must lie inside an integer field and not overlap each other),
// sizes that fit their kinds. Returns an empty string when sound, else the
// first problem.
std::string rec_table_check(const RecTable& t);
