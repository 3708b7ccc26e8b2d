#include "fido/q_behind.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "fido/q_store.h"

namespace {

constexpr int kMsgCannotOpenTq = 433;
constexpr uint32_t kNoRecord = 0xFFFFFFFFu;

struct Job {
  QueueNode* q;
  std::string path;
  std::vector<uint8_t> data;
};

struct Writer {
  std::mutex lock;
  std::condition_variable work;  // a job came, or the end
  std::condition_variable idle;  // the last job is done
  std::deque<Job> jobs;
  bool busy = false;
  bool waiting = false;  // the thread sleeps: a new job must wake it
  bool stop = false;
  std::thread thread;
  // A process that ends in the middle of a scan still lets the last file
  // be written whole.
  ~Writer() {
    {
      std::lock_guard<std::mutex> hold(lock);
      stop = true;
    }
    work.notify_one();
    if (thread.joinable()) thread.join();
  }
} g_writer;

thread_local bool t_on = false;

// The stand-in for a held .tq that is not made yet: never read or written.
FileHandle g_unmade{-1, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Makes one .tq: a new file, never one that is there already. A file that
// could not be written whole goes again, so that a lost queue leaves
// nothing behind that a later one would be appended to.
bool make_file(const Job& j) {
  FileHandle* f = fio_open(j.path.c_str(), "nw");  // O_CREAT | O_EXCL, unbuffered
  if (!f) return false;
  bool ok = j.data.empty() || fio_write(j.data.data(), 1, j.data.size(), f) == j.data.size();
  if (fio_close(f) != 0) ok = false;
  if (!ok) ::unlink(j.path.c_str());
  return ok;
}

void writer_main() {
  Writer& w = g_writer;
  std::unique_lock<std::mutex> hold(w.lock);
  for (;;) {
    w.waiting = true;
    w.work.wait(hold, [&] { return w.stop || !w.jobs.empty(); });
    w.waiting = false;
    if (w.jobs.empty()) return;  // stopped with nothing left
    // All that is there, in one go: the scan goes on adding meanwhile.
    std::deque<Job> batch;
    batch.swap(w.jobs);
    w.busy = true;
    hold.unlock();
    for (Job& j : batch) {
      bool ok = make_file(j);
      j.q->tq_state.store(ok ? Q_TQ_ON_DISK : Q_TQ_LOST, std::memory_order_release);
    }
    hold.lock();
    w.busy = false;
    if (w.jobs.empty()) w.idle.notify_all();
  }
}

// A lost queue starts again with an empty chain; its records are gone, so
// the files they named wait in the outbound for the next scan.
void forget_lost(QueueNode* q) {
  log_msg(LOG_ERROR, kMsgCannotOpenTq, q_file_path(q->number, "tq").c_str());
  q->last_record = QueueRecord();
  q->last_record.self_offset = kNoRecord;
  q->tq_state.store(Q_TQ_ON_DISK);
}

}  // namespace

bool q_behind_on() { return t_on; }

FileHandle* q_behind_unmade() { return &g_unmade; }

bool q_behind_is_unmade(const FileHandle* f) { return f == &g_unmade; }

void q_behind_begin() { t_on = true; }

void q_behind_hand(QueueNode* q, std::vector<uint8_t> data) {
  Writer& w = g_writer;
  q->tq_state.store(Q_TQ_BEHIND);
  std::lock_guard<std::mutex> hold(w.lock);
  if (!w.thread.joinable()) {
    w.stop = false;
    w.thread = std::thread(writer_main);
  }
  w.jobs.push_back(Job{q, q_file_path(q->number, "tq"), std::move(data)});
  if (w.waiting) w.work.notify_one();
}

void q_behind_settle() {
  Writer& w = g_writer;
  std::unique_lock<std::mutex> hold(w.lock);
  w.idle.wait(hold, [&] { return w.jobs.empty() && !w.busy; });
}

void q_behind_wait(QueueNode* q) {
  if (!q) return;
  if (q_behind_is_unmade(q->held_file)) q_held_flush(q);
  uint8_t s = q->tq_state.load(std::memory_order_acquire);
  if (s == Q_TQ_BEHIND) {
    q_behind_settle();
    s = q->tq_state.load(std::memory_order_acquire);
  }
  if (s == Q_TQ_LOST) forget_lost(q);
}

void q_behind_end() {
  if (!t_on) return;
  // Queues still held make their files now, the usual way.
  q_list_lock();
  std::vector<QueueNode*> held;
  for (QueueNode* q = g_queue_list; q; q = q->next)
    if (q_behind_is_unmade(q->held_file)) held.push_back(q);
  q_list_unlock();
  for (QueueNode* q : held) q_held_flush(q);
  t_on = false;
  Writer& w = g_writer;
  {
    std::lock_guard<std::mutex> hold(w.lock);
    w.stop = true;
    w.work.notify_one();
  }
  if (w.thread.joinable()) w.thread.join();
  q_list_lock();
  std::vector<QueueNode*> lost;
  for (QueueNode* q = g_queue_list; q; q = q->next)
    if (q->tq_state.load() == Q_TQ_LOST) lost.push_back(q);
  q_list_unlock();
  for (QueueNode* q : lost) forget_lost(q);
}
