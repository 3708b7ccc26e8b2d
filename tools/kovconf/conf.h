// kovconf: the readable description of a configuration (TOML) and the
// binary .kov files, in both directions.
//
// Every record is converted through its field table (core/rec.h), so a
// layout is written down once for the loader, the writer and this text
// form. The description has one top-level part per file module; each module
// builds its file from its part and dumps its file back into it, so that a
// build of a dump gives the same bytes.
//
// Field values in the description:
//   integers (RK_U8 .. RK_I32)     TOML integers, range-checked
//   one-bit views (RK_BITS, width 1)  booleans; wider views integers
//   texts (RK_TEXT)                TOML strings, at most size - 1 bytes
//   addresses (RK_ADDR)            strings "zone:net/node.point", with
//                                  "@N" behind for a domain index N != 0
//   raw bytes (RK_BYTES)           lower-case hex strings of the field's
//                                  size (shorter strings are zero-padded)
//   pointer slots (RK_SLOT)        never shown, written as zeros
// A flags integer that has bit views is shown through its views; bits that
// no view names are shown under the integer's own name only when set (and
// a named bit given under the integer's name is an error). Texts are
// carried as UTF-8; a dump refuses a text that is not.
// Fields whose value is zero (or empty) are left out of a dump; a missing
// key builds as zero. Unknown keys, wrong types and out-of-range values are
// errors that name the key.
#pragma once
#include <toml++/toml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/rec.h"

// Reads one record's fields from a TOML table into `bytes` (t.size bytes,
// prepared by the caller, usually zeros). `where` names the table in errors
// ("node[2].send_link"). Keys listed in `extra` belong to the caller and are
// skipped here. False with *err set on the first problem.
bool conf_record_from_toml(const RecTable& t, const toml::table& tab, uint8_t* bytes, const std::string& where,
                           std::string* err, const std::vector<std::string>& extra = {});
// The record's fields as TOML keys (zero fields left out).
toml::table conf_record_to_toml(const RecTable& t, const uint8_t* bytes);

// True when the text is UTF-8, the only form a description carries texts in.
bool conf_utf8_valid(const std::string& s);

// Checks a description before it is parsed: it must be UTF-8, and it must
// not hold the characters the TOML parser (toml++ 3.3.0) cannot classify
// at the places where it tests for blanks (see conf_text.cpp). False with
// "line N: ..." in *err.
bool conf_text_check(const std::string& text, std::string* err);
// The text with each of those characters replaced by one the parser can
// classify (the same lines, the same count of characters); *changed tells
// whether there was any. Parsed first, it tells a valid description from
// an invalid one without the parser meeting them.
std::string conf_text_masked(const std::string& text, bool* changed);

// One header rule (HdrRule, 51 bytes), as both general.kov's address-pattern
// items and nodes.kov's mail fetch links hold it. Keys: the record's fields
// (kind, negate, test, chain, flags); for kinds 0-2 `pattern`, for kind 3
// `header` and `pattern` (stored "Name:" NUL pattern), each text with its
// NUL inside the 50 bytes; or instead `raw_text`, the 50 text bytes in hex.
// from_toml fills all 51 bytes of `rule`; `where` names the table in errors.
// to_toml shows the texts in the readable form only when that builds back
// into the same bytes, else as raw_text.
bool conf_rule_from_toml(const toml::table& tab, const std::string& where, uint8_t* rule, std::string* err);
toml::table conf_rule_to_toml(const uint8_t* rule);

// The address-pattern items (HdrRuleSet) as general.kov's accounts hold
// them: an array of tables (action, options, text, rules) appended to
// `out` in the file form; and back, `count` items read from bytes at *pos
// (moved past them). `path` and `where` name the place in errors.
bool conf_items_from_toml(const toml::array& items, const std::string& where, std::vector<uint8_t>& out,
                          std::string* err);
bool conf_items_to_toml(const std::vector<uint8_t>& bytes, size_t* pos, unsigned count, const std::string& path,
                        const std::string& where, toml::array* out, std::string* err);
// A string written behind a record (a configuration line: no line ends or
// NUL, at most 510 bytes), and the loader's reading of one back from
// bytes at *pos.
bool conf_string_from_toml(const toml::node& n, std::string* out, const std::string& key, std::string* err);
bool conf_take_string(const std::vector<uint8_t>& bytes, size_t* pos, std::string* out, const std::string& path,
                      const std::string& what, std::string* err);

// A mailing list as mailuser.kov's lists and gateway.kov's list entries
// hold it: the 54 fixed bytes, its strings and its members, appended to
// the whole file's bytes in *out (member offsets are positions in *out);
// and back from the list at `pos` of a whole file.
bool conf_list_from_toml(const toml::table& list, const std::string& where, std::vector<uint8_t>* out,
                         std::string* err);
bool conf_list_to_toml(const std::vector<uint8_t>& bytes, size_t pos, toml::table* list, const std::string& path,
                       std::string* err);

// Writes a whole file through a temporary name in the same directory, fsync
// and rename. False with *err set when it fails.
bool conf_write_file(const std::string& path, const std::vector<uint8_t>& data, std::string* err);
// Reads a whole file. False with *err set when it cannot be read.
bool conf_read_file(const std::string& path, std::vector<uint8_t>* data, std::string* err);

// One file module. `keys` are the top-level keys of the description the
// module owns (null-terminated list). build: 0 done, 1 nothing to build
// (its part is absent and the file optional), -1 error. dump: 0 done, 1 the
// file is absent, -1 error. During conf_build, `dir` is a staging directory
// inside the configuration directory: its files are moved into place only
// when every module has built (queue.no, which lives in the queue
// directory, is written there directly, last).
struct ConfFile {
  const char* file_name;
  const char* const* keys;
  int (*build)(const toml::table& root, const std::string& dir, std::string* err);
  int (*dump)(const std::string& dir, toml::table* root, std::string* err);
};

// The modules, in build order (general.kov first: others may read its part,
// e.g. the node count and the stamp).
extern const ConfFile g_conf_files[];
extern const size_t g_conf_file_count;

// kovconf build DESCRIPTION DIR / kovconf dump DIR [FILE]; used by main and
// the tests. Return the process exit code (0 done, 1 error) and write
// errors to *err; dump writes the description text to *out.
int conf_build(const std::string& description_path, const std::string& dir, std::string* err);
int conf_build_text(const std::string& description, const std::string& dir, std::string* err);
int conf_dump(const std::string& dir, const std::string& file_name, std::string* out, std::string* err);

// The modules (one file each: conf_general.cpp, conf_nodes.cpp,
// conf_server.cpp, conf_events.cpp, conf_mail.cpp (mail.kov and
// mailuser.kov), conf_ftpd.cpp for both FTP server files,
// conf_queue_no.cpp; the header rule both of the first two hold is in
// conf_rules.cpp).
int conf_general_build(const toml::table& root, const std::string& dir, std::string* err);
int conf_general_dump(const std::string& dir, toml::table* root, std::string* err);
int conf_nodes_build(const toml::table& root, const std::string& dir, std::string* err);
int conf_nodes_dump(const std::string& dir, toml::table* root, std::string* err);
int conf_server_build(const toml::table& root, const std::string& dir, std::string* err);
int conf_server_dump(const std::string& dir, toml::table* root, std::string* err);
int conf_events_build(const toml::table& root, const std::string& dir, std::string* err);
int conf_events_dump(const std::string& dir, toml::table* root, std::string* err);
int conf_mail_build(const toml::table& root, const std::string& dir, std::string* err);
int conf_mail_dump(const std::string& dir, toml::table* root, std::string* err);
int conf_mailuser_build(const toml::table& root, const std::string& dir, std::string* err);
int conf_mailuser_dump(const std::string& dir, toml::table* root, std::string* err);
// ftpserv.kov ([ftpserv]) and ftpuser.kov ([[ftpuser]]).
int conf_ftpserv_build(const toml::table& root, const std::string& dir, std::string* err);
int conf_ftpserv_dump(const std::string& dir, toml::table* root, std::string* err);
int conf_ftpuser_build(const toml::table& root, const std::string& dir, std::string* err);
int conf_ftpuser_dump(const std::string& dir, toml::table* root, std::string* err);
// gateway.kov ([gateway]).
int conf_gateway_build(const toml::table& root, const std::string& dir, std::string* err);
int conf_gateway_dump(const std::string& dir, toml::table* root, std::string* err);
int conf_queue_no_build(const toml::table& root, const std::string& dir, std::string* err);
int conf_queue_no_dump(const std::string& dir, toml::table* root, std::string* err);
