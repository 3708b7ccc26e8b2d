// Internet mail headers: the header list a message's header block is read
// into, the header rules of accounts, nodes and gateway entries matched
// against it, and the small value helpers the decoder, the classifier and
// the gateway share (comments, MIME tokens and parameters, quoted-printable,
// bare addresses, address lists, RFC 2047 encoded words both ways).
//
// Header text comes from outside: every scan here stops at its buffer's
// end, and nothing a header holds can make a helper write past the buffer
// it was given. The rule records themselves (HdrRule, HdrRuleSet) and
// their loading live in core/cfg_rules.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/cfg_rules.h"

struct FileHandle;

// A loaded character set of the translation tables.
// The tables themselves are read and applied by the character-set code;
// the header code only names a set and reads its second name.
struct Charset {
  char first_name[20];
  char second_name[20];
  uint8_t index;       // position in the data file's offset table
  uint8_t page_count;  // 0: not loaded
  uint8_t flags;       // file flags; bit 1 to-Unicode table loaded, bit 2 reverse pages loaded
  uint16_t* to_unicode;
  uint8_t* page_data;
  uint8_t** pages;
};

// HdrNode.kind
enum HdrKind : uint8_t {
  HDR_FROM = 0,     // "from:"
  HDR_TO_CC = 1,    // "to:" or "cc:"
  HDR_SUBJECT = 2,  // "subject:"
  HDR_OTHER = 3,
};

// One header of a message. `name` is the start of one heap block (malloc)
// that holds the whole joined header line and belongs to the node; `value`
// points into the same block.
struct HdrNode {
  uint8_t kind;
  char* name;   // the header name with its colon, NUL-terminated
  char* value;  // leading white space skipped; "" when there is none
  HdrNode* next;
};

// The line buffer of hdr_list_read: lines are read 511 characters at a time.
constexpr int HDR_LINE_MAX = 511;
// At most this many addresses come back from hdr_address_list.
constexpr size_t HDR_ADDRESS_MAX = 256;
// hdr_list_read keeps at most this much of one joined header (the rest of
// it is passed over) and of a whole header block (later headers are passed
// over), so that a hostile header cannot grow memory without bound.
constexpr size_t HDR_JOINED_MAX = 1 << 20;
constexpr size_t HDR_BLOCK_MAX = 4 << 20;
// hdr_param_text keeps at most this many bytes of a parameter value.
constexpr size_t HDR_PARAM_MAX = 1024;

// Reads the header block at the current position of `in` (up to and
// including the empty line that ends it, or to the end of the file).
// Returns the list with the headers in reverse order of appearance, or
// null when there was no header.
HdrNode* hdr_list_read(FileHandle* in);
// Turns one joined header line, a malloc'd string the node takes over
// (freed here on failure), into a node. Null when memory runs out.
HdrNode* hdr_line_parse(char* line);
void hdr_list_free(HdrNode* list);
// Lower-cases (ASCII) the name and value of every node.
void hdr_list_lowercase(HdrNode* list);

// 1 when the sequence of `count` rules matches the list, else 0. The list
// is expected lower-cased (hdr_list_lowercase), as every caller keeps it;
// a substring pattern is therefore looked for in lower case too, so that
// a pattern written with capitals still finds its text.
int hdr_rules_match(unsigned count, const HdrRule* rules, const HdrNode* list, int subject_flag);

// Removes comments in place and lower-cases the value before the first
// ';' and every parameter name; parameter values and quoted strings keep
// their case.
void hdr_strip_comments(char* text);
// Copies a token into dst: a quoted string (without its quotes) when the
// text starts with a double quote, else the text up to the first of
// ] ( ) < > @ , ; : \ / [ and the double quote. At most `len` characters
// are copied and a NUL follows them, so dst holds len + 1 bytes. Returns
// the number of characters copied.
size_t hdr_read_token(const char* text, char* dst, size_t len);
// The value of parameter `name` of a structured header line: a pointer to
// the first non-blank character after its '=', or null. The name compares
// ignoring case over its own length; quoted values are skipped whole.
const char* hdr_param(const char* header_line, const char* name);
// The value of parameter `name` (compared whole, ignoring case) of a
// structured header line, decoded: RFC 2231 values (name*=charset'lang'
// with %XX escapes) and continuations (name*0, name*1*, ...) are joined
// and unescaped, an extended value winning over a plain one; a plain value
// loses its quotes (and the backslashes of quoted pairs) and has its RFC
// 2047 encoded words decoded. At most HDR_PARAM_MAX bytes. False when the
// header has no such parameter.
bool hdr_param_text(const char* header_line, const char* name, std::string* out);
// Decodes quoted-printable escapes in place; returns the new length (the
// text may hold decoded NUL bytes, so the length, not strlen, counts).
size_t hdr_qp_decode(char* text);
// 0 when the line ends in a soft line break (its last '=' is followed by
// neither a letter nor a digit), else 1.
int hdr_qp_has_escape(const char* text);
// Reduces a header value in place to its first address ("" when none).
void hdr_bare_address(char* text);
// Every address in the text: a malloc'd array of at most HDR_ADDRESS_MAX
// pointers into the text, ended by a null entry (the caller frees it with
// free()). A NUL is written after each address. Null only when memory runs
// out.
char** hdr_address_list(char* text);

// Decodes the RFC 2047 encoded words of a text in place, translating each
// from its charset (loaded into *word_charset by name when it is not the
// loaded one) into *target_charset; either may be null (no translation).
// A decoded NUL, CR or LF becomes a blank, so a word can neither end the
// text nor start a header of its own. Returns the end of the text (its NUL).
char* hdr_rfc2047_decode(char* text, Charset* word_charset, const Charset* target_charset);
// Q-encodes `len` bytes into out (which holds 3 * len + 1 bytes); returns
// the output length, not counting the NUL written after it.
size_t hdr_q_encode(const char* text, char* out, size_t len);
// When the text holds a byte above 0x7F: "=?<target second name>?q?", the
// text (with address_form and a '<' in it: only the part before the '<'
// and the blanks in front of it) translated in place from source_charset
// into target_charset and q-encoded, "?=", then the rest of the text
// unchanged. Otherwise, or without a target set, the text is copied
// unchanged. out holds out_size bytes: returns the length written (without
// the NUL), or -1 when the result does not fit (out is then "").
long hdr_rfc2047_encode(char* text, char* out, size_t out_size, const Charset* source_charset,
                        const Charset* target_charset, int address_form);
