/*
 * Copies route.kov to route.tmp with the x marks taken out of its EXCEPT lines, then has the copy
 * replace the old file.
 */
#include "updater/upd_route.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "updater/upd_file.h"

namespace {

constexpr size_t kLineMax = 10000;

std::string drop_marks(const std::string& line) {
  size_t p = 0;
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
  // The keyword may be in any case but needs a space behind it. Every x after it goes, so "except
  // x2:50/1" becomes "except 2:50/1".
  if (line.size() - p < 7 || strncasecmp(line.c_str() + p, "except ", 7) != 0) return line;
  std::string out = line.substr(0, p + 7);
  for (size_t i = p + 7; i < line.size(); ++i)
    if (line[i] != 'x' && line[i] != 'X') out.push_back(line[i]);
  return out;
}

}  // namespace

bool upd_route_except_marks() {
  FILE* in = upd_open_read("route.kov");
  if (in == nullptr) return true;
  FILE* out = upd_create("route.tmp");
  bool ok = out != nullptr;
  // Lines are read in pieces of the longest line handled; the pieces of a
  // longer one are copied as they are.
  std::string buf(kLineMax + 3, '\0');
  bool in_long = false;
  while (ok && std::fgets(buf.data(), int(buf.size()), in)) {
    std::string piece(buf.c_str());
    bool whole = !piece.empty() && piece.back() == '\n';
    // feof lets a last line without a newline count as complete. in_long still describes the
    // previous piece here, so the tail of a long line isn't taken for a line of its own.
    if (!in_long && (whole || std::feof(in))) piece = drop_marks(piece);
    in_long = !whole;
    ok = upd_write(out, piece.data(), piece.size());
  }
  // fgets returns null on a read error as well as at the end; without this test a partial copy
  // would replace the file.
  if (ok && std::ferror(in)) ok = false;
  if (!ok) {
    std::fclose(in);
    if (out) std::fclose(out);
    std::remove("route.tmp");
    return false;
  }
  return upd_replace_file(in, out, "route.tmp", "route.kov");
}
