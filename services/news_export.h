// The news export: the articles the gateway made of echomail wait in the
// send queues of their areas' temporary nodes; one task per news server
// and cycle drains those queues through the queue session engine and
// delivers each article by the server's kind: NNTP POST, a SOUP reply
// packet, a UUCP rnews job or a batch ("bag") file in a directory.
//
// Nothing is lost and nothing shows half-written: a batch file (SOUP
// message file, UUCP data file, bag file) is built under a temporary name
// in its directory, synced and only then renamed into place, and the
// articles in it leave their queues (and their sources are marked sent)
// only after that. An article the server refused stays queued; one the
// server will never take (441 435, 441 437) is done with.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fido/q_sess.h"

struct NewsConn;
struct NewsServerRecord;
struct GateConfig;

// Results of the sink functions.
constexpr int NEWS_OUT_GO_ON = 0;      // begin, write; end: delivered
constexpr int NEWS_OUT_REFUSED = 1;    // end: the article stays queued
constexpr int NEWS_OUT_GIVE_UP = 2;    // the session ends

// The sink context of one export task.
struct NewsOut {
  NewsServerRecord* server = nullptr;
  const GateConfig* cfg = nullptr;
  uint8_t kind = 0;           // the server's source kind
  NewsConn* conn = nullptr;   // NNTP
  std::string path_name;      // our "Path:" element
  // The file kinds: the batch being built under its temporary name.
  FileHandle* out = nullptr;
  std::string temp_path;
  long article_start = 0;     // where the current article's bytes begin
  uint64_t expect = 0;        // the current article's length
  uint64_t written = 0;       // of it written so far
  bool gave_up = false;
  bool posting = false;       // NNTP: an article is being sent
  uint32_t pending = 0;       // articles in the batch, not yet in place
  uint32_t delivered = 0;     // articles that left their queues
  uint32_t counted = 0;       // of them, those the server took
};

// The sink functions handed to the queue session engine (open, write,
// finish, abort). news_out_begin: 0 go on, 2 give up. news_out_write: 0
// or 2. news_out_end: 0 delivered, 1 refused, 2 give up. news_out_finish:
// after an article whose start or transfer failed, the batch is cut back
// to where it began.
int news_out_begin(void* window, TransferFile* file, void* ctx);
int news_out_write(const uint8_t* data, size_t len, void* ctx);
int news_out_end(void* window, TransferFile* file, void* ctx);
void news_out_finish(int code, TransferFile* file, void* ctx);

// Puts the batch in place: closes it and gives it its final name (bag
// file, SOUP message file and reply line, UUCP job). true when the
// articles of the batch are safe; false leaves them queued (nothing of the
// batch shows). Harmless without a batch.
bool news_out_commit(NewsOut* out);

// Serves every queue whose send link is out->server: their articles are
// delivered, each queue finished with its result.
void news_export_server(NewsOut* out, void* window);

// The export task (send kind 6): its data is a GateEntry of a news area;
// it serves that area's server.
void* news_export_thread(void* arg);
// Registers the export as the send routine of the news link kind, the
// fetch entries left as they are.
bool news_export_register();

// Pieces, exposed for their tests.
// The rnews batch line of an article of `len` bytes.
std::string news_rnews_line(uint64_t len);
// The four-byte, most significant byte first, length of a SOUP article
// (len fits 32 bits: larger articles are refused before).
void news_soup_length(uint64_t len, uint8_t out[4]);
