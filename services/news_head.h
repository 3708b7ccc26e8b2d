// The header of an incoming news article: the values the gateway needs to
// gate it, and which of its news entries the article's newsgroups select.
//
// Marks are one byte per gateway entry (GateConfig.entry_count bytes); an
// article is gated into every entry whose mark is set.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct FileHandle;
struct GateConfig;
struct NewsServerRecord;

// A kept header value is cut at this length; a newsgroups list (with its
// continuation lines) at NEWS_GROUPS_MAX, before the group cut there.
constexpr size_t NEWS_VALUE_MAX = 1024;
constexpr size_t NEWS_GROUPS_MAX = 16384;

// NewsHead::found and news_read_head's result.
constexpr int NEWS_HEAD_GATEABLE = 2;  // it has "Subject:" and "Newsgroups:"

// The first value of each header, leading blanks skipped; empty when the
// header is missing.
struct NewsHead {
  std::string subject, from, date, message_id;
  std::string path;  // the first "Path:", cut at NEWS_GROUPS_MAX
};

// Reads header lines of art from its position up to the first empty line
// (or the end of the file). Keeps the values in *head; with marks, every
// news entry of cfg named in "Newsgroups:" (continuation lines included) is
// marked. NEWS_HEAD_GATEABLE when the article has both "Subject:" and
// "Newsgroups:", else 0 and the marks (with marks) all cleared.
int news_read_head(NewsHead* head, FileHandle* art, const GateConfig* cfg, uint8_t* marks);
// Marks every news entry of cfg whose newsgroup equals (ignoring case) one
// of the groups in value (separated by commas, blanks and tabs). The number
// of entries newly marked.
int news_mark_areas(const GateConfig* cfg, const char* value, uint8_t* marks);

// Our own element of a "Path:" header for the articles we send to server:
// its sender domain when set, else the gateway's default FTN domain, else
// the machine's host name. Exported articles carry it, and an imported
// article whose path holds it came from us.
std::string news_path_name(const GateConfig* cfg, const NewsServerRecord* server);
