// The news import: the fetch task of a news server (task kind 6), its
// four sources of articles (an NNTP server, a SOUP packet directory, rnews
// batches in a UUCP spool, a directory of rnews batch files) and the
// gating of every article into the echo areas its newsgroups name.
//
// What callers and sysops may rely on:
// - Nothing is lost. A batch file (or UUCP job, or SOUP message file) is
//   deleted only once every article of it was gated or written into its
//   keep file; the keep file is written under a temporary name, synced and
//   only then renamed over the batch, so the next run reads exactly what
//   is left. An NNTP group's mark advances only over articles that were
//   gated (or are not for us), never past one whose gating failed.
// - Batches are outside input: a length that runs past the end of the file
//   or past NEWS_ARTICLE_MAX ends the reading of that batch, and what is
//   left of it is kept as it is, from that length line on.
// - Our own articles do not come back: an article whose "Path:" holds the
//   gateway's own path element for that server, or whose Message-ID is of
//   a form only the gateway makes, is counted as done and not gated.
// - Several import tasks may work on one server: an NNTP area's state,
//   task count and overview file change under the server's mutex and the
//   area's mark under the area's; a batch is read by one task only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FileHandle;
struct GateConfig;
struct GateEntry;
struct NewsConn;
struct NewsServerRecord;

// The largest article a batch may announce.
constexpr long NEWS_ARTICLE_MAX = 64L * 1024 * 1024;

// The task body of a news server's import: its data word is a GateEntry
// pointer (a news area of the server), its session slot keeps the NNTP
// connection.
void* news_import_thread(void* arg);
// Puts the import task into the runner's fetch table; the send entries of
// the kind stay as they are.
bool news_import_register();

// The fetch cycle's hand-out of import tasks: up to the larger of the news
// server count and `news_limit` tasks, in passes over the servers that
// have a news area selected for polling (each pass one task per such
// server, with the server's first such area); a pass that adds nothing
// ends it. Starts a new run: the per-run state of the last one is dropped.
std::vector<GateEntry*> news_import_handout(uint8_t news_limit);
// Ends the run once its tasks are done: what is left of its state goes,
// with the overview work files of areas that no task finished.
void news_import_run_end();

// ---- the pieces, exposed so that they can be tested ----

// One import run over one server, as the task does it: the number of
// articles gated. conn (may be null for the batch sources) is the task's
// kept connection.
unsigned news_import_server(GateEntry* entry, NewsConn** conn, void* window = nullptr);

// The task's console window: server, area, sender and subject of the
// article being gated. Filled by the console's window toolkit; until then
// it shows nothing.
void news_import_window_seam(void* window, const char* server, const char* area, const char* from,
                             const char* subject);

// Whether an article's header shows it came from this gateway: its Path
// holds our element, or its Message-ID is one the gateway makes.
bool news_is_own_article(const std::string& path, const std::string& message_id, const std::string& own_element);

// The length of a batch line "#! rnews <n>": n, or -1 when the line is not
// one or its number is malformed or above NEWS_ARTICLE_MAX.
long news_rnews_length(const char* line, size_t len);

// A keep file: made on the first byte written to it, as a temporary name
// in its directory, so that a batch scan never takes it for a batch.
struct NewsKeep {
  std::string dir;   // with its trailing '/'
  std::string path;  // set once it is made
  FileHandle* h = nullptr;
  bool failed = false;  // it could not be made or written: the batch stays
  long bytes = 0;
};
bool news_keep_write(NewsKeep* k, const void* data, size_t n);
// Syncs and closes it: true when it is whole on disk (or was never made).
bool news_keep_close(NewsKeep* k);

// Reads a batch file article by article: the next article is copied into
// `article` (1, *size its length), 0 at the end. Lines that are not
// articles, and the rest of a batch from a length that cannot be right,
// go into the keep file as they are.
struct NewsBatchReader {
  FileHandle* in = nullptr;
  long file_size = 0;
  bool binary = false;  // SOUP's 4-byte lengths instead of "#! rnews" lines
  bool ended = false;
  bool failed = false;  // the article copy could not be written
  bool mid_line = false;  // the last piece read was an overlong line's start
};
int news_batch_read(NewsBatchReader* r, FileHandle* article, long* size, NewsKeep* keep);
