/*
 * Parses mail headers into a list, matches rules against them, and takes apart or builds their
 * values: parameters, addresses, quoted-printable text and RFC 2047 words. hdr_list_read joins
 * folded lines and hands each header to hdr_line_parse, which makes one HdrNode of it;
 * hdr_list_free releases the nodes. The list runs from the last header read to the first, and
 * hdr_rules_match expects it to have gone through hdr_list_lowercase. The text functions mostly
 * work in place, since their results are no longer than the input; encoding grows the text and
 * therefore takes an output buffer. Character sets are translated by cpage_translate.
 */
#include "mailxport/hdr.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fio.h"
#include "core/wild.h"
#include "mailxport/codec.h"
#include "mailxport/cpage.h"

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Only ASCII letters change, so bytes of 8-bit character sets come through whatever the locale is.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
void lower_in_place(char* s) {
  for (; *s != '\0'; ++s) *s = lower(*s);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted-printable digit: hexadecimal, with letters past 'f' counting on
// by their place in the alphabet (sloppy encoders are read, not refused).
int qp_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 0;
}

// The names are compared with their colon, because hdr_line_parse leaves it at the end of the
// name.
uint8_t header_kind(const char* name) {
  if (strcasecmp(name, "from:") == 0) return HDR_FROM;
  if (strcasecmp(name, "to:") == 0 || strcasecmp(name, "cc:") == 0) return HDR_TO_CC;
  if (strcasecmp(name, "subject:") == 0) return HDR_SUBJECT;
  return HDR_OTHER;
}

// The delimiters around an address; white space separates words too.
bool is_addr_delim(char c) {
  return std::strchr("<>{}[](),;:@\" \t\r\n", c) != nullptr || c == '\0';
}

// Besides control and 8-bit bytes this covers the characters with a meaning in an encoded word or
// an address. The blank is excluded because hdr_q_encode writes it as '_', which is why a real '_'
// must be escaped.
bool q_escaped(uint8_t c) {
  return c != ' ' && (c < 0x20 || c > 0x7F || std::strchr("=?()<>@,;:[]/_\"", c) != nullptr);
}

bool is_token_special(char c) {
  return std::strchr("]()<>@,;:\\/\"[", c) != nullptr;
}

// Makes a node of the joined text (empty text gives none) and puts it at
// the front of the list.
void push_header(HdrNode** list, const std::string& text) {
  if (text.empty()) return;
  char* block = static_cast<char*>(std::malloc(text.size() + 1));
  if (block == nullptr) return;
  std::memcpy(block, text.data(), text.size());
  block[text.size()] = '\0';
  // hdr_line_parse owns the block from here on and frees it when it fails, so there is nothing to
  // free on the null return.
  HdrNode* node = hdr_line_parse(block);
  if (node == nullptr) return;
  node->next = *list;
  *list = node;
}

unsigned rule_chain(const HdrRule& r) {
  return (r.flags >> HDR_CHAIN_SHIFT) & 3u;
}

// Tells whether at least one header of the rule's kind passes its test: 0 is a wildcard match, 1 a
// substring search, 2 mere presence. Negation and chaining are left to hdr_rules_match.
bool rule_holds(const HdrRule& r, const HdrNode* list, int subject_flag) {
  unsigned kind = r.flags & HDR_KIND_MASK;
  unsigned test = (r.flags >> HDR_TEST_SHIFT) & 3u;
  if (test == 3) return false;
  // Copies bounded by the field, whatever the record holds.
  char name[HDR_RULE_TEXT_SIZE + 1] = {0};
  char pattern[HDR_RULE_TEXT_SIZE + 1] = {0};
  size_t off = 0;
  // A named rule keeps two strings in text: the header name first and the pattern at
  // pattern_offset. For the other kinds the pattern starts at 0.
  if (kind == HDR_KIND_NAMED) {
    size_t nl = strnlen(r.text, HDR_RULE_TEXT_SIZE);
    std::memcpy(name, r.text, nl);
    off = r.pattern_offset;
    if (off > HDR_RULE_TEXT_SIZE) off = HDR_RULE_TEXT_SIZE;
  }
  size_t pl = strnlen(r.text + off, HDR_RULE_TEXT_SIZE - off);
  std::memcpy(pattern, r.text + off, pl);
  // The lists are lower-cased before matching: look for the text in the
  // same case, or a pattern with capitals could never be found.
  if (test == 1) lower_in_place(pattern);
  for (const HdrNode* n = list; n != nullptr; n = n->next) {
    if (kind == HDR_KIND_NAMED) {
      if (strcasecmp(n->name, name) != 0) continue;
    } else if (n->kind != kind) {
      continue;
    }
    // With subject_flag set, a subject header satisfies the rule by being there; its text is not
    // compared.
    if (kind == HDR_SUBJECT && subject_flag) return true;
    switch (test) {
      case 0:
        if (util_wild_match(n->value, pattern)) return true;
        break;
      case 1:
        if (std::strstr(n->value, pattern) != nullptr) return true;
        break;
      default:
        return true;
    }
  }
  return false;
}

}  // namespace

// Takes ownership of line, which must come from malloc because it may be reallocated, and frees it
// on failure. Name and value become two strings in that one block, the name at its start, so
// hdr_list_free releases both by freeing the name.
HdrNode* hdr_line_parse(char* line) {
  if (line == nullptr) return nullptr;
  size_t n = std::strlen(line);
  size_t ws = std::strcspn(line, " \t");
  // The colon is looked for in the first word only, so one inside the value is not taken for the
  // end of the name.
  const char* colon = static_cast<const char*>(std::memchr(line, ':', ws));
  size_t value_at;
  if (colon != nullptr) {
    size_t ci = size_t(colon - line);
    char after = line[ci + 1];
    if (is_blank(after)) {
      line[ci + 1] = '\0';
      value_at = ci + 2;
    } else if (after == '\0') {
      value_at = ci + 1;
    } else {
      // "Name:value": make room for the NUL that ends the name.
      char* grown = static_cast<char*>(std::realloc(line, n + 2));
      if (grown == nullptr) {
        std::free(line);
        return nullptr;
      }
      line = grown;
      // For "To:bob" n is 6 and ci is 2: the block grows to 8 bytes, the 4 bytes "bob" and NUL
      // move from 3 to 4, and the NUL at 3 ends the name "To:".
      std::memmove(line + ci + 2, line + ci + 1, n - ci);  // with the NUL
      line[ci + 1] = '\0';
      value_at = ci + 2;
    }
  } else if (line[ws] != '\0') {
    line[ws] = '\0';
    value_at = ws + 1;
  } else {
    value_at = ws;
  }
  HdrNode* node = static_cast<HdrNode*>(std::calloc(1, sizeof(HdrNode)));
  if (node == nullptr) {
    std::free(line);
    return nullptr;
  }
  char* value = line + value_at;
  while (is_blank(*value)) ++value;
  node->name = line;
  node->value = value;
  node->kind = header_kind(line);
  node->next = nullptr;
  return node;
}

// Reads up to and including the empty line, which leaves the input at the start of the body. A
// header stays in pending until the next one begins, because only then is it known that no
// continuation follows. Text beyond the limits is dropped while reading goes on.
HdrNode* hdr_list_read(FileHandle* in) {
  if (in == nullptr) return nullptr;
  HdrNode* list = nullptr;
  std::string pending;
  pending.reserve(4096);
  bool have_pending = false;
  bool prev_cut = false;
  size_t kept = 0;  // bytes of the headers taken so far
  // Appends to the pending header what the bounds still allow.
  auto take = [&](const char* p, size_t n) {
    // Both subtractions clamp first, since the sizes are unsigned and would wrap to a huge room if
    // a limit were exceeded. kept counts finished headers only, so the pending one is added for
    // the block limit.
    size_t room = HDR_JOINED_MAX - std::min(HDR_JOINED_MAX, pending.size());
    room = std::min(room, HDR_BLOCK_MAX - std::min(HDR_BLOCK_MAX, kept + pending.size()));
    pending.append(p, std::min(n, room));
  };
  auto finish = [&] {
    if (!have_pending) return;
    kept += pending.size();
    push_header(&list, pending);
  };
  char buf[HDR_LINE_MAX + 1];
  while (fio_gets(buf, in) != nullptr) {
    size_t len = std::strlen(buf);
    // A buffer without a line end means that the line was longer than the buffer, so the next read
    // continues it.
    bool had_end = len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r');
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) buf[--len] = '\0';
    if (prev_cut) {
      // The rest of a line longer than the buffer; a line end alone here
      // finishes that line and is no empty line.
      take(buf, len);
      have_pending = true;
      prev_cut = !had_end;
      continue;
    }
    if (len == 0) {
      if (had_end) break;  // the empty line that ends the block
      continue;            // a NUL byte: nothing to take
    }
    const char* p = buf;
    // The leading 0x01 byte of a FidoNet control line is dropped before the test for a
    // continuation.
    if (*p == '\x01') {
      ++p;
      --len;
    }
    // A folded line is joined with a single blank: of several leading blanks only the last one is
    // kept.
    if (len > 0 && is_blank(*p)) {
      while (len > 1 && is_blank(p[1])) {
        ++p;
        --len;
      }
      take(p, len);
    } else {
      finish();
      pending.clear();
      take(p, len);
    }
    have_pending = !pending.empty();
    prev_cut = !had_end;
  }
  finish();
  return list;
}

void hdr_list_free(HdrNode* list) {
  while (list != nullptr) {
    HdrNode* next = list->next;
    std::free(list->name);
    std::free(list);
    list = next;
  }
}

void hdr_list_lowercase(HdrNode* list) {
  for (HdrNode* n = list; n != nullptr; n = n->next) {
    lower_in_place(n->name);
    lower_in_place(n->value);
  }
}

// Walks the rules from left to right. Chaining 1 joins a rule to the next by "or", 2 ends the
// sequence with a match when the rule holds, and other values require the next rule as well. An
// empty sequence matches.
int hdr_rules_match(unsigned count, const HdrRule* rules, const HdrNode* list, int subject_flag) {
  if (rules == nullptr) return count == 0 ? 1 : 0;
  unsigned i = 0;
  while (i < count) {
    const HdrRule& r = rules[i];
    bool holds = rule_holds(r, list, subject_flag);
    if (r.flags & HDR_NEGATE) holds = !holds;
    unsigned chain = rule_chain(r);
    if (holds) {
      if (chain == 1) {
        // The rest of the or-group is decided: its last member's chaining
        // says how to go on.
        unsigned j = i;
        while (j + 1 < count && rule_chain(rules[j]) == 1) ++j;
        i = j;
        chain = rule_chain(rules[j]);
      }
      if (chain == 2) return 1;
      ++i;
    } else {
      // An or-group none of whose members holds fails, also when it is the
      // last thing in the sequence.
      if (chain == 1 && i + 1 < count) {
        ++i;
        continue;
      }
      return 0;
    }
  }
  return 1;
}

// Removes comments in parentheses and lower-cases what is outside quotes, except the header name
// and the parameter values, where case can matter. "Content-Type: Text/HTML (x); Charset=KOI8"
// becomes "Content-Type: text/html ; charset=KOI8". Writing in place works because the output
// never overtakes the reading position.
void hdr_strip_comments(char* text) {
  if (text == nullptr) return;
  enum { NAME, VALUE, PNAME, PVALUE } state = NAME;
  const char* r = text;
  char* w = text;
  while (*r != '\0') {
    char c = *r;
    if (state == NAME) {
      *w++ = c;
      ++r;
      if (c == ':') state = VALUE;
      continue;
    }
    // Quoted strings are copied with their quotes and case, so a ';' or '(' in them has no effect;
    // a quoted pair loses its backslash.
    if (c == '"') {
      *w++ = *r++;
      while (*r != '\0' && *r != '"') {
        if (*r == '\\' && r[1] != '\0') ++r;
        *w++ = *r++;
      }
      if (*r == '"') *w++ = *r++;
      continue;
    }
    if (c == '(') {
      ++r;
      while (*r != '\0' && *r != ')') {
        if (*r == '\\' && r[1] != '\0') ++r;
        ++r;
      }
      if (*r == ')') ++r;
      continue;
    }
    ++r;
    if (c == ';') {
      state = PNAME;
    } else if (state == PNAME && c == '=') {
      state = PVALUE;
    } else if (state != PVALUE) {
      c = lower(c);
    }
    *w++ = c;
  }
  *w = '\0';
}

// dst needs len + 1 bytes, as the NUL comes on top of len characters. An unquoted token does not
// end at a blank or '='; a quoted one ends at the next quote.
size_t hdr_read_token(const char* text, char* dst, size_t len) {
  if (dst == nullptr) return 0;
  size_t n = 0;
  if (text != nullptr) {
    if (*text == '"') {
      for (const char* p = text + 1; *p != '\0' && *p != '"' && n < len; ++p) dst[n++] = *p;
    } else {
      for (const char* p = text; *p != '\0' && !is_token_special(*p) && n < len; ++p) dst[n++] = *p;
    }
  }
  dst[n] = '\0';
  return n;
}

namespace {

// The start of the next parameter of a structured header after p (behind
// its ';' and blanks; a ';' inside a quoted string does not count), or
// null at the end.
const char* next_param(const char* p) {
  while (*p != '\0' && *p != ';') {
    if (*p == '"') {
      ++p;
      while (*p != '\0' && *p != '"') {
        if (*p == '\\' && p[1] != '\0') ++p;
        ++p;
      }
      if (*p == '"') ++p;
    } else {
      ++p;
    }
  }
  if (*p == '\0') return nullptr;
  ++p;
  while (is_space(*p)) ++p;
  return p;
}

}  // namespace

// Returns a pointer into header_line, at the value and including its opening quote if it has one;
// nothing is copied or terminated.
const char* hdr_param(const char* header_line, const char* name) {
  if (header_line == nullptr || name == nullptr) return nullptr;
  size_t nl = std::strlen(name);
  const char* p = std::strchr(header_line, ':');
  p = p != nullptr ? p + 1 : header_line;
  for (;;) {
    if ((p = next_param(p)) == nullptr) return nullptr;
    // The name is compared as a prefix and the characters up to '=' are skipped, so asking for
    // "name" also finds "name*0=".
    if (strncasecmp(p, name, nl) != 0) continue;
    const char* q = p + nl;
    while (*q != '\0' && *q != '=' && *q != ';' && *q != '"') ++q;
    if (*q != '=') continue;
    ++q;
    while (is_space(*q)) ++q;
    return q;
  }
}

namespace {

// A parameter value as it stands: a quoted string (quoted pairs undone) or
// a token up to the next ';' without its trailing blanks. *p is left
// behind it.
std::string param_raw_value(const char** p) {
  const char* s = *p;
  std::string v;
  if (*s == '"') {
    for (++s; *s != '\0' && *s != '"'; ++s) {
      if (*s == '\\' && s[1] != '\0') ++s;
      // An escape takes three characters for one byte, so three times HDR_PARAM_MAX is enough to
      // yield a full value. The scan goes on beyond the cap, so that *p still ends up behind the
      // whole value.
      if (v.size() < HDR_PARAM_MAX * 3) v.push_back(*s);
    }
    if (*s == '"') ++s;
    while (*s != '\0' && *s != ';') ++s;
  } else {
    const char* e = s;
    while (*e != '\0' && *e != ';') ++e;
    const char* t = e;
    while (t > s && is_space(t[-1])) --t;
    v.assign(s, std::min(size_t(t - s), HDR_PARAM_MAX * 3));
    s = e;
  }
  *p = s;
  return v;
}

// %XX escapes of an RFC 2231 value undone.
std::string percent_decode(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    int hi, lo;
    // An incomplete or malformed escape stays as it is. "%41" gives 4 * 16 + 1 = 65, the letter
    // 'A'.
    if (v[i] == '%' && i + 2 < v.size() && (hi = hex_value(v[i + 1])) >= 0 && (lo = hex_value(v[i + 2])) >= 0) {
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// An extended value without its charset'language' prefix.
std::string without_charset(const std::string& v) {
  size_t q1 = v.find('\'');
  size_t q2 = q1 == std::string::npos ? q1 : v.find('\'', q1 + 1);
  return q2 == std::string::npos ? v : v.substr(q2 + 1);
}

}  // namespace

// Collects the three forms a parameter can have, then picks one: the extended form (name*) wins
// over numbered continuations (name*0, name*1), and those over the plain one. Of repeated forms
// the first counts. The result is cut to HDR_PARAM_MAX bytes, and the character set of an extended
// value is dropped without translation.
bool hdr_param_text(const char* header_line, const char* name, std::string* out) {
  if (out == nullptr) return false;
  out->clear();
  if (header_line == nullptr || name == nullptr) return false;
  size_t nl = std::strlen(name);
  const char* p = std::strchr(header_line, ':');
  p = p != nullptr ? p + 1 : header_line;
  std::string plain, extended;
  bool have_plain = false, have_extended = false;
  // Continuations by their number: (extended, value); at most 64 of them.
  std::vector<std::pair<int, std::string>> sections(64, {-1, std::string()});
  bool have_sections = false;
  for (;;) {
    if ((p = next_param(p)) == nullptr) break;
    const char* ns = p;
    while (*p != '\0' && *p != '=' && *p != ';' && *p != '"') ++p;
    const char* ne = p;
    while (ne > ns && is_space(ne[-1])) --ne;
    // Without a '=' this is no value; next_param goes on from the character where the scan
    // stopped.
    if (*p != '=') continue;
    ++p;
    while (is_space(*p)) ++p;
    std::string value = param_raw_value(&p);
    size_t len = size_t(ne - ns);
    if (len < nl || strncasecmp(ns, name, nl) != 0) continue;
    if (len == nl) {
      if (!have_plain) plain = value;
      have_plain = true;
      continue;
    }
    if (ns[nl] != '*') continue;
    const char* rest = ns + nl + 1;
    size_t rlen = len - nl - 1;
    if (rlen == 0) {
      if (!have_extended) extended = percent_decode(without_charset(value));
      have_extended = true;
      continue;
    }
    bool star = rest[rlen - 1] == '*';
    size_t digits = star ? rlen - 1 : rlen;
    // Two digits keep k at 99 or less, so it cannot overflow; numbers from 64 up are dropped
    // below.
    if (digits == 0 || digits > 2) continue;
    int k = 0;
    bool numeric = true;
    for (size_t i = 0; i < digits; ++i) {
      if (rest[i] < '0' || rest[i] > '9') numeric = false;
      k = k * 10 + (rest[i] - '0');
    }
    if (!numeric || k >= int(sections.size()) || sections[size_t(k)].first >= 0) continue;
    sections[size_t(k)] = {star ? 1 : 0, value};
    have_sections = true;
  }
  if (have_extended) {
    *out = extended;
  } else if (have_sections && sections[0].first >= 0) {
    // Parts are joined by number, not by their order in the header, up to the first gap.
    // filename*0="a" with filename*1*=%20b gives "a b".
    for (size_t k = 0; k < sections.size() && sections[k].first >= 0; ++k) {
      const std::string& v = sections[k].second;
      // Only part 0 carries the charset prefix; in later parts apostrophes are text.
      if (sections[k].first == 1) *out += percent_decode(k == 0 ? without_charset(v) : v);
      else *out += v;
      if (out->size() >= HDR_PARAM_MAX) break;
    }
  } else if (have_plain) {
    // The decoder works in place on a NUL-terminated string, so it gets a copy. Without character
    // sets it undoes the encoding but leaves the bytes in the set they came in.
    std::vector<char> buf(plain.begin(), plain.end());
    buf.push_back('\0');
    char* end = hdr_rfc2047_decode(buf.data(), nullptr, nullptr);
    out->assign(buf.data(), size_t(end - buf.data()));
  } else {
    return false;
  }
  if (out->size() > HDR_PARAM_MAX) out->resize(HDR_PARAM_MAX);
  return true;
}

// Decodes in place and returns the length, which callers need because "=00" puts a NUL into the
// text. "=3D" gives (3 << 4) + 13 = 61, the character '='.
size_t hdr_qp_decode(char* text) {
  if (text == nullptr) return 0;
  const char* r = text;
  char* w = text;
  while (*r != '\0') {
    if (*r != '=') {
      *w++ = *r++;
      continue;
    }
    // A soft line break, or an escape cut off by the end, ends the text.
    if (!is_alnum(r[1]) || r[2] == '\0') break;
    *w++ = char(uint8_t((qp_digit(r[1]) << 4) + qp_digit(r[2])));
    r += 3;
  }
  *w = '\0';
  return size_t(w - text);
}

// Judges by the last '=' alone: 0 means that no letter or digit follows it, as at a soft line
// break. Text without any '=' also gives 1.
int hdr_qp_has_escape(const char* text) {
  if (text == nullptr) return 1;
  const char* eq = std::strrchr(text, '=');
  if (eq == nullptr) return 1;
  return is_alnum(eq[1]) ? 1 : 0;
}

void hdr_bare_address(char* text) {
  if (text == nullptr) return;
  size_t n = std::strlen(text);
  size_t i = 0;
  while (i < n) {
    while (i < n && is_space(text[i])) ++i;
    size_t ws = i;
    while (i < n && !is_space(text[i])) ++i;
    size_t we = i;
    // The bounds require at least one character of the word on each side of the '@'.
    for (size_t a = ws + 1; a + 1 < we; ++a) {
      if (text[a] != '@') continue;
      size_t s = a;
      while (s > ws && !is_addr_delim(text[s - 1])) --s;
      size_t e = a + 1;
      while (e < we && !is_addr_delim(text[e])) ++e;
      std::memmove(text, text + s, e - s);
      text[e - s] = '\0';
      return;
    }
  }
  text[0] = '\0';
}

// The result is a null-terminated array that the caller frees; its pointers lead into text, which
// must live as long and is cut up by NULs. Null text gives an empty array, and addresses beyond
// HDR_ADDRESS_MAX are left out.
char** hdr_address_list(char* text) {
  struct Span {
    size_t s, e;
  };
  std::vector<Span> spans;
  if (text != nullptr) {
    size_t n = std::strlen(text);
    size_t prev_end = 0;
    bool have_prev = false;
    for (size_t a = 0; a < n && spans.size() < HDR_ADDRESS_MAX; ++a) {
      if (text[a] != '@') continue;
      size_t s = a;
      while (s > 0 && !is_addr_delim(text[s - 1])) --s;
      size_t e = a + 1;
      while (e < n && !is_addr_delim(text[e])) ++e;
      if (s == a || e == a + 1) continue;            // no local part or no domain
      // In "a@b@c" the first address ends at index 3 and the second would start at 2, so it is
      // skipped.
      if (have_prev && s <= prev_end) continue;      // would share the NUL of the previous one
      spans.push_back({s, e});
      prev_end = e;
      have_prev = true;
    }
  }
  // The array is allocated before any NUL is written, so text is unchanged when memory runs out.
  char** out = static_cast<char**>(std::malloc((spans.size() + 1) * sizeof(char*)));
  if (out == nullptr) return nullptr;
  for (size_t k = 0; k < spans.size(); ++k) {
    out[k] = text + spans[k].s;
    text[spans[k].e] = '\0';
  }
  out[spans.size()] = nullptr;
  return out;
}

// Decodes the encoded words in place and returns the position of the final NUL; everything else is
// copied as it stands. word_charset serves as a cache between words and calls, and without it no
// translation takes place.
char* hdr_rfc2047_decode(char* text, Charset* word_charset, const Charset* target_charset) {
  if (text == nullptr) return nullptr;
  char* const end = text + std::strlen(text);
  const char* r = text;
  char* w = text;
  char* after_word = nullptr;  // output position right after the last decoded word
  std::vector<char> scratch;
  const char* stop_searched_from = nullptr;
  const char* next_stop = nullptr;
  while (r < end) {
    if (r[0] == '=' && r + 1 < end && r[1] == '?') {
      const char* cs = r + 2;
      const char* q1 = static_cast<const char*>(std::memchr(cs, '?', std::min<size_t>(64, size_t(end - cs))));
      // A charset name longer than any set's name is no encoded word.
      if (q1 != nullptr && q1 > cs && q1 - cs < 64) {
        const char* enc = q1 + 1;
        const char* q2 = static_cast<const char*>(std::memchr(enc, '?', size_t(end - enc)));
        if (q2 != nullptr && q2 > enc) {
          const char* txt = q2 + 1;
          // Where the next "?=" lies is remembered, so text full of word
          // starts without an end is scanned once, not once per start.
          if (stop_searched_from == nullptr || txt < stop_searched_from ||
              (next_stop != nullptr && txt > next_stop)) {
            next_stop = nullptr;
            for (const char* p = txt; p + 1 < end; ++p) {
              if (p[0] == '?' && p[1] == '=') {
                next_stop = p;
                break;
              }
            }
            stop_searched_from = txt;
          }
          const char* stop = next_stop;
          if (stop != nullptr) {
            size_t tlen = size_t(stop - txt);
            char code = (q2 - enc == 1) ? *enc : '\0';
            bool b64 = code == 'b' || code == 'B';
            bool q = code == 'q' || code == 'Q';
            if (!b64 && !q) {
              // Unknown coding: the introduction goes, the text stays.
              std::memmove(w, txt, tlen);
              w += tlen;
              r = stop + 2;
              after_word = nullptr;
              continue;
            }
            // Blanks between two adjacent encoded words are not part of the text. They have
            // already been copied when the second word is found, so the write position steps back
            // over them.
            if (after_word != nullptr) {
              bool only_space = true;
              for (const char* p = after_word; p < w; ++p) {
                if (!is_space(*p)) {
                  only_space = false;
                  break;
                }
              }
              if (only_space) w = after_word;
            }
            // Eight base64 digits give 6 bytes, and 8 * 3 / 4 + 4 = 10 leaves room for these and
            // the NUL.
            scratch.assign(tlen * 3 / 4 + 4, '\0');
            size_t out_len = 0;
            if (b64) {
              // codec_b64_decode takes no input length, so the copy's NUL makes sure that it stops
              // at the end of the word.
              std::string in(txt, tlen);
              const char* ip = in.c_str();
              char* op = scratch.data();
              codec_b64_decode(&ip, &op, scratch.data() + scratch.size());
              out_len = size_t(op - scratch.data());
            } else {
              scratch.resize(tlen + 1);
              for (size_t k = 0; k < tlen; ++k) {
                char c = txt[k];
                if (c == '_') {
                  // Both digits must lie inside the word; otherwise the '=' is kept as an ordinary
                  // character.
                  c = ' ';
                } else if (c == '=' && k + 2 < tlen) {
                  int hi = hex_value(txt[k + 1]);
                  int lo = hex_value(txt[k + 2]);
                  if (hi >= 0 && lo >= 0) {
                    c = char(uint8_t(hi * 16 + lo));
                    k += 2;
                  }
                }
                scratch[out_len++] = c;
              }
            }
            char name[64];
            size_t nl = size_t(q1 - cs);
            std::memcpy(name, cs, nl);
            name[nl] = '\0';
            if (word_charset != nullptr) {
              char loaded[sizeof word_charset->second_name + 1];
              std::memcpy(loaded, word_charset->second_name, sizeof word_charset->second_name);
              loaded[sizeof word_charset->second_name] = '\0';
              // The set is loaded only when the name differs from the one held. When the file has
              // no such set, page_count is 0 and the translation leaves the bytes alone.
              if (strcasecmp(loaded, name) != 0) cpage_load(CPAGE_SECOND_NAME | CPAGE_TO_UNICODE, name, 0, word_charset);
              if (target_charset != nullptr)
                cpage_translate(scratch.data(), out_len, word_charset, target_charset);
            }
            for (size_t k = 0; k < out_len; ++k) {
              char c = scratch[k];
              // A decoded line end would split the header and a NUL would cut it short, so both
              // become blanks.
              if (c == '\0' || c == '\r' || c == '\n') c = ' ';
              *w++ = c;
            }
            after_word = w;
            r = stop + 2;
            continue;
          }
        }
      }
    }
    *w++ = *r++;
  }
  *w = '\0';
  return w;
}

// Does no bounds check: out needs up to 3 * len + 1 bytes. "a b=" becomes "a_b=3d".
size_t hdr_q_encode(const char* text, char* out, size_t len) {
  static const char kHex[] = "0123456789abcdef";
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    uint8_t c = uint8_t(text[i]);
    if (c == ' ') {
      out[o++] = '_';
    } else if (q_escaped(c)) {
      out[o++] = '=';
      out[o++] = kHex[c >> 4];
      out[o++] = kHex[c & 15];
    } else {
      out[o++] = char(c);
    }
  }
  out[o] = '\0';
  return o;
}

// Returns the length written, or -1 when it does not fit. Pure ASCII text, or text without a
// target set, is copied unchanged; otherwise text itself is translated in place, even when the
// result then proves too long.
long hdr_rfc2047_encode(char* text, char* out, size_t out_size, const Charset* source_charset,
                        const Charset* target_charset, int address_form) {
  if (out == nullptr || out_size == 0) return -1;
  out[0] = '\0';
  if (text == nullptr) return 0;
  size_t n = std::strlen(text);
  bool high = false;
  for (size_t i = 0; i < n && !high; ++i) high = uint8_t(text[i]) > 0x7F;
  if (!high || target_charset == nullptr) {
    if (n + 1 > out_size) return -1;
    std::memcpy(out, text, n + 1);
    return long(n);
  }
  size_t enc_len = n;
  // In the address form only the display name is encoded; the blanks before '<' and the address
  // follow as plain text.
  if (address_form) {
    if (const char* lt = std::strchr(text, '<')) {
      enc_len = size_t(lt - text);
      while (enc_len > 0 && is_blank(text[enc_len - 1])) --enc_len;
    }
  }
  size_t name_len = strnlen(target_charset->second_name, sizeof target_charset->second_name);
  // Translation comes before the count, because which bytes need three characters depends on the
  // target set.
  cpage_translate(text, enc_len, source_charset, target_charset);
  size_t q_len = 0;
  for (size_t i = 0; i < enc_len; ++i) q_len += q_escaped(uint8_t(text[i])) ? 3 : 1;
  // With a set name of 10 characters, one escaped byte and 6 plain characters after it, need is 2
  // + 10 + 3 + 3 + 2 + 6 + 1 = 27 and the result 26.
  size_t need = 2 + name_len + 3 + q_len + 2 + (n - enc_len) + 1;
  if (need > out_size) return -1;
  size_t o = 0;
  out[o++] = '=';
  out[o++] = '?';
  std::memcpy(out + o, target_charset->second_name, name_len);
  o += name_len;
  std::memcpy(out + o, "?q?", 3);
  o += 3;
  o += hdr_q_encode(text, out + o, enc_len);
  out[o++] = '?';
  out[o++] = '=';
  std::memcpy(out + o, text + enc_len, n - enc_len + 1);
  o += n - enc_len;
  return long(o);
}
