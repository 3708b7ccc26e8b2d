// The NNTP client of the news gateway: reading groups, overviews and
// articles for the import, posting for the export.
//
// Everything read from the server goes through one 4,096-byte line buffer:
// a reply line that does not fit is cut there and the rest of it dropped,
// so that neither a hostile server nor a broken one can grow memory or pass
// the tail of a line off as a reply of its own. Multi-line text (overview
// lines, articles) is copied to the caller's file as it comes, an overlong
// line in pieces, so nothing of an article is lost and nothing is held in
// memory. Lines are written with LF ends, a doubled leading dot undone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct FileHandle;
struct NewsServerRecord;

constexpr size_t NEWS_LINE_SIZE = 4096;
constexpr uint16_t NEWS_NNTP_PORT = 119;

// Results. A non-negative reply code or count where a function says so.
constexpr int NEWS_OK = 0;
constexpr int NEWS_ERR_NOPOST = -1;     // posting not allowed, or 440
constexpr int NEWS_ERR_NOOVER = -2;     // 502: overview not permitted
constexpr int NEWS_ERR_LOST = -3;       // not connected, lost, timed out or aborted
constexpr int NEWS_ERR_NOARTICLE = -4;  // 423 / 430
constexpr int NEWS_ERR_REFUSED = -5;    // 441 with an inner code asking to try again
constexpr int NEWS_ERR_WRITE = -6;      // the local file could not be written
constexpr int NEWS_ERR_NOGROUP = -7;    // 411
constexpr int NEWS_ERR_DONE = -8;       // 441 435 or 441 437: the server will never take it
constexpr int NEWS_ERR_REPLY = -256;    // any other reply

// NewsConn.flags
constexpr uint8_t NEWS_FL_POSTING = 0x01;  // the greeting was 200
constexpr uint8_t NEWS_FL_TRIED = 0x02;    // connected (or tried) before

using NewsLogFn = void (*)(int level, const char* fmt, ...);

// One connection, kept in the task's session slot. Zero-initialised by the
// owner (sock -1); window and log may be set before the connect.
struct NewsConn {
  int sock = -1;
  std::string host;
  int last_code = 0;
  char line[NEWS_LINE_SIZE] = {};  // the last line read, NUL-terminated
  int32_t timeout_ticks = 0;        // idle time-out of one read, hundredths
  uint8_t flags = 0;
  void* window = nullptr;    // console window for the abort key; may be null
  NewsLogFn log = nullptr;   // null: the main log
  // From the last 211 reply to GROUP.
  uint64_t group_count = 0, group_first = 0, group_last = 0;
  // Posting: the send buffer and where its text stands.
  std::string out;
  bool at_line_start = true;
  bool pending_cr = false;
};

// Connects to server->host (a name or address, optionally ":port"; 119
// otherwise). 1 when posting is allowed, 0 when not, NEWS_ERR_LOST. A
// connection still open to the same host is kept (its posting flag is
// given again); a connection object that has tried once does not try again.
int news_nntp_connect(NewsConn* conn, const NewsServerRecord* server);
// Formats one command line, logs it (an AUTHINFO password masked) and sends
// it with CR LF. NEWS_OK, NEWS_ERR_LOST, or NEWS_ERR_REPLY for a line that
// would not fit or holds a line break (nothing is sent then).
int news_nntp_cmd(NewsConn* conn, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Reads one reply line into conn->line: its code (0 when the line does not
// start with three digits and a blank or its end), or NEWS_ERR_LOST.
int news_nntp_read_reply(NewsConn* conn);
// Closes the socket; reason (may be null) is logged as an error.
void news_nntp_close(NewsConn* conn, const char* reason);
// "QUIT", its reply, and the close; harmless on a closed connection.
void news_nntp_quit(NewsConn* conn);

// The session-slot clean-up of the news tasks (import and export): quits
// and frees a NewsConn made with new; null is harmless.
void task_cleanup_news(void* conn);

// GROUP: NEWS_OK with count, first and last in conn, NEWS_ERR_NOGROUP,
// NEWS_ERR_LOST, NEWS_ERR_REPLY.
int news_nntp_group(NewsConn* conn, const char* group);
// GROUP, then the overview of the articles after *mark (a negative mark -N:
// the newest N before the last) into file, one line each. The number of
// lines written, 0 when there is nothing new, NEWS_ERR_NOOVER (502), or the
// errors of news_nntp_group and NEWS_ERR_WRITE. *mark is set to the last
// article when it is above it or negative and nothing is to be read.
long news_nntp_overview(NewsConn* conn, FileHandle* file, const char* group, int32_t* mark);
// ARTICLE (a number or a <Message-ID>) into file: NEWS_OK,
// NEWS_ERR_NOARTICLE, NEWS_ERR_WRITE (the text is still read to its end),
// NEWS_ERR_LOST, NEWS_ERR_REPLY.
int news_nntp_article(NewsConn* conn, FileHandle* file, const char* id);

// POST: NEWS_OK (340), NEWS_ERR_NOPOST when the greeting did not allow
// posting (nothing sent), NEWS_ERR_LOST, NEWS_ERR_REPLY.
int news_nntp_post_begin(NewsConn* conn);
// Article text with LF (or CR LF) line ends: sent with CR LF and a leading
// dot doubled. NEWS_OK or NEWS_ERR_LOST.
int news_nntp_write(NewsConn* conn, const char* text, size_t len);
// Ends the last line when it is open, sends the "." line and reads the
// reply: NEWS_OK (240), NEWS_ERR_NOPOST (440), NEWS_ERR_DONE (441 435, 441
// 437), NEWS_ERR_REFUSED (441 with another inner code), NEWS_ERR_LOST,
// NEWS_ERR_REPLY (441 without an inner code, or another reply).
int news_nntp_post_end(NewsConn* conn);

// The pieces of the reply parsing, pure.
// The code of a reply line: three digits followed by a blank, a tab or the
// end; else 0.
int news_nntp_reply_code(const char* line);
// The inner code of a "441 NNN ..." reply, by the same rule; else 0.
int news_nntp_inner_code(const char* line);
// The three numbers of a "211 count first last group" reply: false when
// one is missing, not a number or out of range.
bool news_nntp_parse_group(const char* line, uint64_t* count, uint64_t* first, uint64_t* last);
