/*
 * Moves data between little-endian record bytes and a struct in memory by walking a field table,
 * and reads or changes single fields directly in the bytes. Whole records pass through rec_decode
 * and rec_encode, while rec_find supplies the descriptor that the get and set functions take.
 * These trust the offsets and sizes they are given, so a table should pass rec_table_check before
 * it is used. No state is kept between calls.
 */
#include "core/rec.h"

#include <cstring>

#include "core/addr.h"
#include "core/le.h"

namespace {

// Relies on the order of RecKind: the six integer kinds come first and RK_I32 is the last of them.
bool is_int_kind(RecKind k) { return k <= RK_I32; }

uint64_t get_raw(const uint8_t* p, uint32_t size) {
  uint64_t v = 0;
  // Stopping at eight bytes keeps the shift below 64; for a longer field only the first eight
  // count.
  for (uint32_t i = 0; i < size && i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// Keeps just the low size bytes of v, so the callers check the range first. A negative number
// arrives in two's complement: -2 in two bytes becomes FE FF.
void put_raw(uint8_t* p, uint32_t size, uint64_t v) {
  for (uint32_t i = 0; i < size; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t kind_size(RecKind k) {
  switch (k) {
    case RK_U8:
    case RK_I8:
      return 1;
    case RK_U16:
    case RK_I16:
      return 2;
    case RK_U32:
    case RK_I32:
    case RK_SLOT:
      return 4;
    case RK_ADDR:
      return FTN_ADDR_SIZE;
    default:
      return 0;  // any size
  }
}

}  // namespace

void rec_decode(const RecTable& t, const uint8_t* bytes, void* rec) {
  auto* base = static_cast<uint8_t*>(rec);
  for (size_t i = 0; i < t.count; ++i) {
    const RecField& f = t.fields[i];
    // Bit views need no copy because their integer field carries the same bits.
    if (f.mem == REC_NO_MEM || f.kind == RK_BITS || f.kind == RK_SLOT) continue;
    uint8_t* m = base + f.mem;
    const uint8_t* p = bytes + f.off;
    switch (f.kind) {
      case RK_U8:
      case RK_I8:
        *m = *p;
        break;
      case RK_U16:
      case RK_I16: {
        uint16_t v = le_get16(p);
        // memcpy puts the value in host byte order into the member without assuming its type or
        // alignment.
        std::memcpy(m, &v, 2);
        break;
      }
      case RK_U32:
      case RK_I32: {
        uint32_t v = le_get32(p);
        std::memcpy(m, &v, 4);
        break;
      }
      case RK_TEXT:
        std::memcpy(m, p, f.size);
        // Text that fills its field loses its last byte to the terminator: ABCD in a field of 4
        // loads as ABC. The size must not be 0 here.
        m[f.size - 1] = 0;
        break;
      case RK_BYTES:
        std::memcpy(m, p, f.size);
        break;
      case RK_ADDR: {
        FtnAddr a = addr_read_le(p);
        std::memcpy(m, &a, sizeof a);
        break;
      }
      default:
        break;
    }
  }
}

void rec_encode(const RecTable& t, const void* rec, uint8_t* bytes) {
  const auto* base = static_cast<const uint8_t*>(rec);
  for (size_t i = 0; i < t.count; ++i) {
    const RecField& f = t.fields[i];
    uint8_t* p = bytes + f.off;
    // Slots must be handled before the REC_NO_MEM test, which REC_SLOT entries would also meet;
    // otherwise their old bytes would stay.
    if (f.kind == RK_SLOT) {
      std::memset(p, 0, 4);
      continue;
    }
    if (f.mem == REC_NO_MEM || f.kind == RK_BITS) continue;
    const uint8_t* m = base + f.mem;
    switch (f.kind) {
      case RK_U8:
      case RK_I8:
        *p = *m;
        break;
      case RK_U16:
      case RK_I16: {
        uint16_t v;
        std::memcpy(&v, m, 2);
        le_put16(p, v);
        break;
      }
      case RK_U32:
      case RK_I32: {
        uint32_t v;
        std::memcpy(&v, m, 4);
        le_put32(p, v);
        break;
      }
      case RK_TEXT: {
        // Bytes after the terminator are written as zeros.
        size_t n = strnlen(reinterpret_cast<const char*>(m), f.size);
        std::memset(p, 0, f.size);
        std::memcpy(p, m, n);
        break;
      }
      case RK_BYTES:
        std::memcpy(p, m, f.size);
        break;
      case RK_ADDR: {
        FtnAddr a;
        std::memcpy(&a, m, sizeof a);
        addr_write_le(p, a);
        break;
      }
      default:
        break;
    }
  }
}

uint64_t rec_get_uint(const RecField& f, const uint8_t* bytes) {
  uint64_t v = get_raw(bytes + f.off, f.size);
  // With shift 4 and width 3, 0x57 becomes 5 after the shift and stays 5 under the mask 7.
  if (f.kind == RK_BITS) v = (v >> f.shift) & ((uint64_t(1) << f.width) - 1);
  return v;
}

int64_t rec_get_int(const RecField& f, const uint8_t* bytes) {
  uint64_t v = rec_get_uint(f, bytes);
  uint32_t bits = f.kind == RK_BITS ? f.width : 8 * f.size;
  // A set top bit means a negative number, so 2^bits is subtracted: 0xFE in an RK_I8 field gives
  // 254 - 256 = -2. Bit views and unsigned kinds stay non-negative.
  if ((f.kind == RK_I8 || f.kind == RK_I16 || f.kind == RK_I32) && bits < 64 && (v >> (bits - 1)) & 1)
    return int64_t(v) - (int64_t(1) << bits);
  return int64_t(v);
}

bool rec_set_uint(const RecField& f, uint8_t* bytes, uint64_t v) {
  if (f.kind == RK_BITS) {
    uint64_t mask = (uint64_t(1) << f.width) - 1;
    if (v > mask) return false;
    uint64_t raw = get_raw(bytes + f.off, f.size);
    // Clears only the view's own bits, so its neighbours survive: writing 2 at shift 4, width 3
    // turns 0x57 into 0x07 and then 0x27.
    raw = (raw & ~(mask << f.shift)) | (v << f.shift);
    put_raw(bytes + f.off, f.size, raw);
    return true;
  }
  if (!is_int_kind(f.kind)) return false;
  // Any bit left above the field means the value is too big, as with 256 in one byte. The size
  // test comes first because shifting by 64 is undefined.
  if (f.size < 8 && v >> (8 * f.size)) return false;
  put_raw(bytes + f.off, f.size, v);
  return true;
}

bool rec_set_int(const RecField& f, uint8_t* bytes, int64_t v) {
  if (f.kind == RK_I8 || f.kind == RK_I16 || f.kind == RK_I32) {
    // One byte gives -128 to 127, two bytes -32768 to 32767.
    int64_t lo = -(int64_t(1) << (8 * f.size - 1));
    int64_t hi = (int64_t(1) << (8 * f.size - 1)) - 1;
    if (v < lo || v > hi) return false;
    put_raw(bytes + f.off, f.size, uint64_t(v));
    return true;
  }
  if (v < 0) return false;
  return rec_set_uint(f, bytes, uint64_t(v));
}

std::string rec_get_text(const RecField& f, const uint8_t* bytes) {
  const char* p = reinterpret_cast<const char*>(bytes + f.off);
  // The field need not hold a NUL; without one, all f.size bytes are returned, one more than
  // rec_decode would keep.
  return std::string(p, strnlen(p, f.size));
}

bool rec_set_text(const RecField& f, uint8_t* bytes, const std::string& text) {
  // A text must leave room for its terminator: the loaders cut the last
  // byte of a full field, so a text that fills it would not load back.
  if (text.size() >= f.size || text.find('\0') != std::string::npos) return false;
  // Clearing the whole field first supplies the terminator and removes the tail of a longer old
  // text.
  std::memset(bytes + f.off, 0, f.size);
  std::memcpy(bytes + f.off, text.data(), text.size());
  return true;
}

// Compares names exactly and returns the first match, or null. The pointer leads into the table's
// own array, so it lasts as long as that array.
const RecField* rec_find(const RecTable& t, const char* name) {
  for (size_t i = 0; i < t.count; ++i)
    if (std::strcmp(t.fields[i].name, name) == 0) return &t.fields[i];
  return nullptr;
}

std::string rec_table_check(const RecTable& t) {
  uint32_t end = 0;
  const RecField* last_int = nullptr;
  uint64_t used_bits = 0;
  for (size_t i = 0; i < t.count; ++i) {
    const RecField& f = t.fields[i];
    std::string where = std::string(t.name) + "." + f.name + ": ";
    if (f.off + f.size > t.size) return where + "beyond the record";
    if (f.kind == RK_BITS) {
      // A bit view must follow its integer with nothing but other views of it between them, and
      // repeat its offset and size.
      if (!last_int || last_int->off != f.off || last_int->size != f.size)
        return where + "bit view without its integer field";
      if (f.width == 0 || f.shift + f.width > 8 * f.size) return where + "bits outside the field";
      uint64_t mask = ((uint64_t(1) << f.width) - 1) << f.shift;
      // Views with shift 0, width 3 and shift 2, width 2 have masks 0x7 and 0xC; both claim bit 2,
      // so the second is reported.
      if (used_bits & mask) return where + "bits overlap";
      used_bits |= mask;
      continue;
    }
    // Gaps between fields are allowed; only a start before the previous field's end is an error.
    if (f.off < end) return where + "overlaps the field before";
    uint32_t ks = kind_size(f.kind);
    if (ks != 0 && ks != f.size) return where + "size does not fit the kind";
    if (f.size == 0) return where + "empty";
    end = f.off + f.size;
    // Text, bytes, addresses and slots reset this to null, so a bit view right after one of them
    // is rejected.
    last_int = is_int_kind(f.kind) ? &f : nullptr;
    used_bits = 0;
  }
  return {};
}
