// What the list engine reads of a mail in the spool: the header block
// (bounded: each line and the whole block have a limit, what lies beyond
// is not taken), addresses out of header values, the body line by line
// with the transparency dots taken off, and whether a mail was sent by a
// machine and must not be answered (RFC 3834).
#pragma once
#include <cstddef>
#include <string>
#include <vector>

struct FileHandle;

// Most bytes of one header line and of the whole header block taken.
constexpr size_t LIST_HEADER_LINE_MAX = 16384;
constexpr size_t LIST_HEADER_BLOCK_MAX = 262144;
// Most bytes of a body line taken (the rest of the line is skipped).
constexpr size_t LIST_BODY_LINE_MAX = 1000;

struct ListMailHeader {
  std::string name;   // as written, without the colon
  std::string value;  // continuation lines joined, leading blanks taken off
  std::string raw;    // the lines as they lie in the spool, each ending CR LF
};

// Reads the header block from the start of a spool message up to and
// including its empty line; *f stands at the body then.
void list_read_header(FileHandle* f, std::vector<ListMailHeader>* out);
// The first header of that name (ignoring case), or null.
const ListMailHeader* list_header_find(const std::vector<ListMailHeader>& h, const char* name);
// The bare address of a header value: the text between '<' and '>', else
// the first word that holds an '@' (comments in parentheses left out).
// Empty when there is none or it is not usable as an envelope address.
std::string list_bare_address(const std::string& value);
// Whether an address is usable in an envelope: some text, an '@', no
// blanks, control characters or angle brackets, not too long.
bool list_address_ok(const std::string& address);
// The next body line, without its line end and transparency dot; false at
// the end of the file.
bool list_read_body_line(FileHandle* f, std::string* line);
// The reason not to answer a mail automatically (RFC 3834): an
// Auto-Submitted other than "no", a List-* header, Precedence bulk, list
// or junk. Empty when the mail may be answered.
std::string list_auto_reason(const std::vector<ListMailHeader>& h);
// Whether a text starts with the word, ignoring case.
bool list_prefix(const std::string& text, const char* word);
