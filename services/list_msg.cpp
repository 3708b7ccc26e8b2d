/*
 * Reads a stored mail and answers questions about its headers. list_read_header must run first: it
 * leaves the file just behind the blank line, where list_read_body_line goes on. Both rest on
 * read_line, which bounds what is kept of a line however long it is. The address and header
 * functions work on the texts already read and touch no file.
 */
#include "services/list_msg.h"

#include <strings.h>

#include <cctype>

#include "core/fio.h"

namespace {

// One line, its end (LF, a CR before it) taken off; at most max bytes kept,
// the rest of a longer line read and dropped. False at the end of the
// file.
bool read_line(FileHandle* f, std::string* line, size_t max) {
  line->clear();
  int c;
  // Tells a blank line from the end of the file; a last line without LF is still returned.
  bool any = false;
  while ((c = fio_getc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line->size() < max) line->push_back(char(c));
  }
  if (!any) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

}  // namespace

bool list_prefix(const std::string& text, const char* word) {
  size_t n = std::char_traits<char>::length(word);
  return text.size() >= n && ::strncasecmp(text.c_str(), word, n) == 0;
}

void list_read_header(FileHandle* f, std::vector<ListMailHeader>* out) {
  out->clear();
  std::string line;
  size_t total = 0;
  while (read_line(f, &line, LIST_HEADER_LINE_MAX)) {
    if (line.empty()) return;
    total += line.size() + 2;
    // Lines beyond the block limit are still read, though not kept, so that the body starts at the
    // right place.
    if (total > LIST_HEADER_BLOCK_MAX) continue;
    // A folded line joins the header before it: "Subject: a" and " b" give the value "a b", while
    // raw keeps both lines as they came.
    if ((line[0] == ' ' || line[0] == '\t') && !out->empty()) {
      ListMailHeader& h = out->back();
      h.value += " " + trim(line);
      h.raw += line + "\r\n";
      continue;
    }
    size_t colon = line.find(':');
    ListMailHeader h;
    h.raw = line + "\r\n";
    // A line without a colon is kept with an empty name and value, so only its raw text survives.
    if (colon != std::string::npos) {
      h.name = trim(line.substr(0, colon));
      h.value = trim(line.substr(colon + 1));
    }
    out->push_back(std::move(h));
  }
}

const ListMailHeader* list_header_find(const std::vector<ListMailHeader>& h, const char* name) {
  for (const ListMailHeader& x : h)
    if (::strcasecmp(x.name.c_str(), name) == 0) return &x;
  return nullptr;
}

bool list_address_ok(const std::string& a) {
  // The shortest form is "a@b"; 255 characters are the most accepted.
  if (a.size() < 3 || a.size() > 255) return false;
  size_t at = a.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == a.size()) return false;
  for (unsigned char c : a)
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"' || c == '(' || c == ')' || c == ',') return false;
  return true;
}

std::string list_bare_address(const std::string& value) {
  std::string out;
  size_t lt = value.find('<');
  if (lt != std::string::npos) {
    size_t gt = value.find('>', lt + 1);
    // An opened but unclosed "<" yields no address; there is no fallback to the plain form.
    if (gt == std::string::npos) return "";
    out = value.substr(lt + 1, gt - lt - 1);
  } else {
    std::string clean;
    // Depth of nested comments: "(c@d (e)) a@b" gives "a@b", as text within parentheses is left
    // out.
    int depth = 0;
    for (char c : value) {
      if (c == '(') ++depth;
      else if (c == ')' && depth > 0) --depth;
      else if (depth == 0) clean.push_back(c);
    }
    size_t at = 0;
    while (at < clean.size()) {
      while (at < clean.size() && std::isspace(static_cast<unsigned char>(clean[at]))) ++at;
      size_t end = at;
      while (end < clean.size() && !std::isspace(static_cast<unsigned char>(clean[end]))) ++end;
      std::string word = clean.substr(at, end - at);
      if (word.find('@') != std::string::npos) {
        out = word;
        break;
      }
      at = end;
    }
  }
  return list_address_ok(out) ? out : std::string();
}

bool list_read_body_line(FileHandle* f, std::string* line) {
  // One byte more than the limit is read because a leading dot is removed: a full line behind a
  // stuffed dot keeps its last byte. "..x" becomes ".x".
  if (!read_line(f, line, LIST_BODY_LINE_MAX + 1)) return false;
  if (!line->empty() && (*line)[0] == '.') line->erase(0, 1);
  if (line->size() > LIST_BODY_LINE_MAX) line->resize(LIST_BODY_LINE_MAX);
  return true;
}

// Returns the first header that marks the mail as automatic or from a list, or an empty text when
// none does.
std::string list_auto_reason(const std::vector<ListMailHeader>& h) {
  for (const ListMailHeader& x : h) {
    if (::strcasecmp(x.name.c_str(), "Auto-Submitted") == 0) {
      // The value is cut at the first blank, ";" or "(", so "no; x" still counts as "no". An empty
      // value is not "no" and marks the mail as automatic.
      std::string v = x.value.substr(0, x.value.find_first_of(" \t;("));
      if (::strcasecmp(v.c_str(), "no") != 0) return x.name + ": " + x.value;
    } else if (list_prefix(x.name, "List-")) {
      return x.name;
    } else if (::strcasecmp(x.name.c_str(), "Precedence") == 0) {
      std::string v = x.value.substr(0, x.value.find_first_of(" \t;("));
      if (::strcasecmp(v.c_str(), "bulk") == 0 || ::strcasecmp(v.c_str(), "list") == 0 ||
          ::strcasecmp(v.c_str(), "junk") == 0)
        return x.name + ": " + x.value;
    }
  }
  return "";
}
