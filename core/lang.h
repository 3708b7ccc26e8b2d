// The language file kov.dat and the message tables.
//
// kov.dat holds twelve sections of NUL-separated texts, each LZW-compressed
// over the alphabet of bytes that occur in the texts (see tools/kovlang.cpp
// for the writer). Section 11 is the main table g_msgtab, loaded once per
// process and read-only afterwards; the servers load their own sections.
//
// Texts are printf formats read from a file, so they are never handed to
// printf directly: lang_format checks the text's conversions against the
// types the caller passes and falls back to a neutral "[section:number]"
// form with the arguments when they do not agree. %n is never honoured.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

struct FileHandle;

constexpr int LANG_SECTIONS = 12;
constexpr int LANG_MAIN = 11;
constexpr uint32_t LANG_MAX_SECTION = 64u << 20;

struct LzwDict {
  int32_t* prefix;   // code of the entry's prefix, -1 for an alphabet symbol
  uint8_t* symbol;   // the entry's last byte
  uint32_t count;    // entries in use
  uint32_t capacity;
  uint32_t width;    // current code width in bits
  uint32_t alpha_max;
};

// Results of the decoder and of lang_read_section.
enum LangResult : int {
  LANG_OK = 0,
  LANG_ERR_OPEN = -1,       // kov.dat cannot be opened
  LANG_ERR_HEADER = -2,     // bitmap or section table cut short, bad section offset
  LANG_ERR_TRUNCATED = -3,  // code stream ended before the section length
  LANG_ERR_BADCODE = -4,    // a code above the dictionary count
  LANG_ERR_OVERRUN = -5,    // a string would pass the section length
  LANG_ERR_DICT_FULL = -6,  // more entries than the file's dictionary size allows
  LANG_ERR_MEMORY = -7,
};

LzwDict* lzw_new(uint32_t capacity);
void lzw_init(const uint8_t* alphabet, uint32_t n, LzwDict* d);
// 0, or LANG_ERR_DICT_FULL.
int lzw_add(LzwDict* d, int32_t prefix, uint8_t symbol);
// Decodes exactly `len` bytes into out; never writes past it.
int lzw_decode(char* out, uint32_t len, FileHandle* f, LzwDict* d);
void lzw_free(LzwDict* d);

// Decodes one section of the file at `path` into a new heap blob and a new
// heap table of pointers to its texts (count in *n), both from malloc; the
// blob holds L bytes and one NUL after them. Returns a LangResult; on error
// nothing is left allocated. A section longer than LANG_MAX_SECTION, or
// longer than its code stream could ever produce, is a damaged header.
int lang_read_section(const char* path, int section, char** blob, char*** table, uint32_t* n);
const char* lang_result_text(int result);

// Loads a section from the configuration directory's kov.dat (or ./kov.dat
// while none is known), else from the copy installed with the program in
// g_lang_data_dir. A missing file prints the three-language notice and
// ends the process with 255; a corrupt one prints what is wrong and ends it
// with 1.
void lang_load_section(int section, char** blob, char*** table, uint32_t* n);
// The directory `cmake --install` puts kov.dat in; null: none.
extern const char* g_lang_data_dir;
// Loads section 11 into g_msgtab once.
void lang_load_main();

extern char* g_msgtab_blob;
extern char** g_msgtab;
extern uint32_t g_msgtab_count;

// Text n of a table, or null when absent.
const char* lang_text(char* const* table, uint32_t count, uint32_t n);

// Frees what lang_read_section / lang_load_section returned.
void lang_free_section(char* blob, char** table);

// Bits needed to write n (1 for n = 0 and 1): the first code width.
uint32_t lang_code_width(uint32_t n);

// Writing kov.dat (the compiler tools/kovlang and the tests).
//
// The readable source: lines "<section> <number> <text>" (see lang/kov.txt).
struct LangSource {
  std::vector<std::string> texts[LANG_SECTIONS];  // index = number
  std::vector<uint32_t> line[LANG_SECTIONS];      // source line of each number, 0 = none
};
// Parses the source file; on error false with "file:line: what" in *err.
bool lang_parse_source(const char* path, LangSource* src, std::string* err);
// Parses one source line (without its line end) into src; false with the
// reason in *err. Comment and empty lines are accepted and ignored.
bool lang_parse_line(const std::string& line, uint32_t lineno, LangSource* src, std::string* err);
// The decoded form of a section: its texts, each ended by NUL.
std::string lang_section_blob(const std::vector<std::string>& texts);
// The whole file for twelve decoded sections (any bytes; a last text
// without NUL stays so).
std::string lang_build_file(const std::string (&blobs)[LANG_SECTIONS]);
// The LZW code stream of one section over an alphabet (alpha_index maps a
// byte to its position in the alphabet of n symbols); *codes receives the
// number of codes. The stream is what lzw_decode reads back.
std::string lang_encode_section(const std::string& blob, const uint8_t (&alpha_index)[256],
                                uint32_t n, uint32_t* codes);

// Checks that the conversions of fmt take exactly the arguments described by
// sig, one letter each: i int-sized integer (c and u are the same class), l
// long (L long long and U unsigned 64-bit are the same class on LP64), d
// double, s string, p pointer. Width and precision stars take an int. %n, an
// unknown conversion and a lone '%' at the end make the text unusable.
bool lang_format_ok(const char* fmt, const char* sig);
// The neutral form: "[section:number]" followed by the arguments, each after
// a blank. The arguments are read as: i int, c int, u unsigned, l long,
// L long long, U unsigned long long, d double, s string, p pointer.
std::string lang_neutral(int section, uint32_t n, const char* sig, ...);

namespace lang_detail {
static_assert(sizeof(long) == sizeof(long long), "message arguments assume LP64");
template <typename T>
constexpr char sig_of() {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, char*> || std::is_same_v<U, const char*>) return 's';
  else if constexpr (std::is_pointer_v<U>) return 'p';
  else if constexpr (std::is_floating_point_v<U>) {
    static_assert(!std::is_same_v<U, long double>, "long double is not a message argument");
    return 'd';
  } else if constexpr (std::is_enum_v<U>) return sig_of<std::underlying_type_t<U>>();
  else if constexpr (std::is_integral_v<U> && sizeof(U) <= sizeof(int))
    return std::is_signed_v<U> ? 'i' : 'u';
  else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U>) return 'U';
  else if constexpr (std::is_same_v<U, long>) return 'l';
  else if constexpr (std::is_integral_v<U>) return 'L';
  else static_assert(sizeof(U) == 0, "unsupported message argument type");
}
// The value as printf receives it for a checked text.
template <typename T>
auto pass(T v) {
  using U = std::decay_t<T>;
  if constexpr (std::is_enum_v<U>) return static_cast<std::underlying_type_t<U>>(v);
  else if constexpr (std::is_same_v<U, char*> || std::is_same_v<U, const char*>)
    return static_cast<const char*>(v != nullptr ? v : "(null)");
  else if constexpr (std::is_pointer_v<U>) return static_cast<const void*>(v);
  else return v;
}
// The value as lang_neutral reads it for its letter.
template <typename T>
auto neutral(T v) {
  using U = std::decay_t<T>;
  if constexpr (std::is_enum_v<U>) return neutral(static_cast<std::underlying_type_t<U>>(v));
  else if constexpr (std::is_floating_point_v<U>) return static_cast<double>(v);
  else if constexpr (std::is_integral_v<U>) {
    constexpr char c = sig_of<U>();
    if constexpr (c == 'i') return static_cast<int>(v);
    else if constexpr (c == 'u') return static_cast<unsigned>(v);
    else if constexpr (c == 'l') return static_cast<long>(v);
    else if constexpr (c == 'L') return static_cast<long long>(v);
    else return static_cast<unsigned long long>(v);
  } else return pass(v);
}
std::string format_checked(const char* fmt, ...);
}  // namespace lang_detail

// Formats text n of a section's table with the arguments, checked.
template <typename... Args>
std::string lang_format(int section, char* const* table, uint32_t count, uint32_t n, Args... args) {
  static constexpr char sig[] = {lang_detail::sig_of<Args>()..., '\0'};
  const char* fmt = lang_text(table, count, n);
  if (fmt == nullptr || !lang_format_ok(fmt, sig))
    return lang_neutral(section, n, sig, lang_detail::neutral(args)...);
  return lang_detail::format_checked(fmt, lang_detail::pass(args)...);
}

// Message n of the main table.
template <typename... Args>
std::string msg(uint32_t n, Args... args) {
  return lang_format(LANG_MAIN, g_msgtab, g_msgtab_count, n, args...);
}
