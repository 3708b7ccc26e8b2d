// Article header reading and area marking of the news import.
#include "services/news_head.h"

#include <strings.h>
#include <unistd.h>
#include <cctype>

#include <cstring>
#include <utility>

#include "core/cfg_gateway.h"
#include "core/fio.h"

namespace {

enum class Hdr { Other, Subject, From, Date, MessageId, Newsgroups, Path };

Hdr header_kind(const std::string& name) {
  struct Known {
    const char* name;
    Hdr kind;
  } static const known[] = {{"Subject", Hdr::Subject},
                            {"From", Hdr::From},
                            {"Date", Hdr::Date},
                            {"Message-ID", Hdr::MessageId},
                            {"Newsgroups", Hdr::Newsgroups},
                            {"Path", Hdr::Path}};
  for (const Known& k : known)
    if (strcasecmp(name.c_str(), k.name) == 0) return k.kind;
  return Hdr::Other;
}

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// Appends text to the newsgroups list within its bound; a group that does
// not fit whole is dropped, so that its cut start can never pass for a
// shorter group of the same beginning.
void add_groups(std::string* groups, bool* full, const std::string& text) {
  if (*full) return;
  if (groups->size() + text.size() + 1 <= NEWS_GROUPS_MAX) {
    groups->append(text);
    groups->push_back(' ');
    return;
  }
  *full = true;
  size_t room = NEWS_GROUPS_MAX - groups->size();
  std::string head = text.substr(0, room);
  size_t last = head.size();
  while (last > 0 && !is_separator(head[last - 1])) --last;
  // The group that runs past the bound is cut: drop it unless it ends
  // exactly there.
  if (room < text.size() && !is_separator(text[room])) head.resize(last);
  groups->append(head);
}

}  // namespace

int news_mark_areas(const GateConfig* cfg, const char* value, uint8_t* marks) {
  if (cfg == nullptr || marks == nullptr || value == nullptr) return 0;
  int marked = 0;
  const char* p = value;
  while (*p != '\0') {
    while (is_separator(*p)) ++p;
    const char* start = p;
    while (*p != '\0' && !is_separator(*p)) ++p;
    size_t len = size_t(p - start);
    if (len == 0) continue;
    for (uint16_t i = 0; i < cfg->entry_count; ++i) {
      const GateEntry& e = cfg->entries[i];
      if (gate_entry_kind(e) != GATE_KIND_NEWS || e.news_area == nullptr || e.news_area->newsgroup == nullptr)
        continue;
      const char* g = e.news_area->newsgroup;
      if (std::strlen(g) == len && strncasecmp(g, start, len) == 0 && marks[i] == 0) {
        marks[i] = 1;
        ++marked;
      }
    }
  }
  return marked;
}

int news_read_head(NewsHead* head, FileHandle* art, const GateConfig* cfg, uint8_t* marks) {
  *head = NewsHead{};
  bool have_subject = false, have_groups = false, groups_full = false;
  bool have_from = false, have_date = false, have_id = false, have_path = false;
  std::string groups;
  // One header line at a time, each bounded: the name up to its colon,
  // then the value of the headers kept, the rest of the line skipped.
  bool in_groups = false;  // the last header line was Newsgroups:
  for (;;) {
    int c = fio_getc(art);
    if (c == -1 || c == '\n') break;  // the end of the header
    if (c == '\r') {
      int d = fio_getc(art);
      if (d == '\n' || d == -1) break;
      fio_ungetc(d, art);
    }
    std::string text;  // the line's value (or its whole text when continued)
    text.reserve(80);
    bool continued = c == ' ' || c == '\t';
    Hdr kind = Hdr::Other;
    if (!continued) {
      std::string name(1, char(c));
      bool named = false;
      while ((c = fio_getc(art)) != -1 && c != '\n') {
        if (c == ':') {
          named = true;
          break;
        }
        if (name.size() < 64) name.push_back(char(c));
      }
      if (named) kind = header_kind(name);
      if (c == '\n' || c == -1) kind = Hdr::Other;
      in_groups = kind == Hdr::Newsgroups;
      if (c == -1) break;
      if (c == '\n') continue;
    } else {
      kind = in_groups ? Hdr::Newsgroups : Hdr::Other;
    }
    size_t limit = kind == Hdr::Newsgroups ? NEWS_GROUPS_MAX + 1
                   : kind == Hdr::Path    ? NEWS_GROUPS_MAX
                   : kind == Hdr::Other   ? 0
                                          : NEWS_VALUE_MAX;
    bool leading = true;
    while ((c = fio_getc(art)) != -1 && c != '\n') {
      if (leading && (c == ' ' || c == '\t')) continue;
      leading = false;
      if (text.size() < limit) text.push_back(char(c));
    }
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // Only the first of each header counts.
    std::string* keep = nullptr;
    bool* seen = nullptr;
    switch (kind) {
      case Hdr::Subject:
        keep = &head->subject;
        seen = &have_subject;
        break;
      case Hdr::From:
        keep = &head->from;
        seen = &have_from;
        break;
      case Hdr::Date:
        keep = &head->date;
        seen = &have_date;
        break;
      case Hdr::MessageId:
        keep = &head->message_id;
        seen = &have_id;
        break;
      case Hdr::Path:
        keep = &head->path;
        seen = &have_path;
        break;
      case Hdr::Newsgroups:
        have_groups = true;
        add_groups(&groups, &groups_full, text);
        break;
      case Hdr::Other:
        break;
    }
    if (seen != nullptr && !*seen) {
      *seen = true;
      *keep = std::move(text);
    }
    if (c == -1) break;
  }
  if (!have_subject || !have_groups) {
    if (marks != nullptr && cfg != nullptr) std::memset(marks, 0, cfg->entry_count);
    return 0;
  }
  if (marks != nullptr) news_mark_areas(cfg, groups.c_str(), marks);
  return NEWS_HEAD_GATEABLE;
}

std::string news_path_name(const GateConfig* cfg, const NewsServerRecord* server) {
  std::string name;
  if (server != nullptr) name.assign(server->domain, strnlen(server->domain, sizeof server->domain));
  if (name.empty() && cfg != nullptr && cfg->default_domain != nullptr) name = cfg->default_domain;
  if (name.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) name = host;
  }
  // A path element is one word of letters, digits, '.', '-' and '_'.
  std::string clean;
  for (char ch : name)
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_') clean.push_back(ch);
  return clean.empty() ? std::string("kovaline") : clean;
}
