/*
 * Builds a list of task records for one inbound or outbound pass and runs it to the end, with one
 * thread per record that can run. A build function reads g_cfg and, for sending, the queue list,
 * and appends records whose data is a table index or a pointer. task_run_batch then loops on the
 * calling thread: it starts a pending task, reaps finished ones and sleeps, until the number
 * reaped equals the count. Threads and loop meet in the record's state and in the slots' object
 * pointers, so neither the records nor the slot vectors may move during a batch. Data owned by
 * send tasks is freed only after the batch has returned.
 */
#include "prog/task_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/cfg_general.h"
#include "core/con.h"
#include "core/log.h"
#include "core/os_time.h"

TaskCleanup g_task_window_cleanups[TASK_WINDOW_SLOTS] = {
    con_win_close, con_win_close, con_win_close, con_win_close, con_win_close,
    con_win_close, con_win_close, con_win_close, con_win_close,
};

int (*g_task_thread_start)(OsThreadFn, uint32_t, void*) = os_thread_start;

// ---------------------------------------------------------------- limits

static uint8_t nibble_hi(uint8_t v) { return uint8_t((v >> 4) + 1); }
// Adding one means a stored nibble of 0 still allows one task, so the range is 1 to 16. A byte
// 0x35 gives 4 from the high nibble and 6 from the low one.
static uint8_t nibble_lo(uint8_t v) { return uint8_t((v & 0x0F) + 1); }

// Must run after the kinds are filled in, because their sum caps the total. A configured total of
// 9 allows 10, but with kind limits adding up to 6 the result is 6. The sum is taken in 32 bits,
// so 255 becomes 256 and does not wrap to 0.
static void limits_total(TaskLimits& l, uint8_t configured_total) {
  uint32_t sum = 0;
  for (uint8_t k : l.kind) sum += k;
  l.total = std::min<uint32_t>(uint32_t(configured_total) + 1, sum);
}

TaskLimits task_fetch_limits(const GeneralConfig& cfg) {
  TaskLimits l{};
  l.kind[LINK_DIR] = nibble_hi(cfg.fetch_limits_dlink_mail);
  l.kind[LINK_MAIL] = nibble_lo(cfg.fetch_limits_dlink_mail);
  l.kind[LINK_FTP] = nibble_hi(cfg.fetch_limits_ftp_bink);
  l.kind[LINK_BINKP] = nibble_lo(cfg.fetch_limits_ftp_bink);
  // For these two bytes the low nibble is the fetch limit and the high nibble the send limit. The
  // other limit bytes instead pair two kinds of the same direction.
  l.kind[LINK_KIND5] = nibble_lo(cfg.kind5_limits);
  l.kind[LINK_NEWS] = nibble_lo(cfg.news_limits);
  limits_total(l, cfg.fetch_total_limit);
  return l;
}

TaskLimits task_send_limits(const GeneralConfig& cfg) {
  TaskLimits l{};
  l.kind[LINK_DIR] = nibble_hi(cfg.send_limits_dlink_mail);
  l.kind[LINK_MAIL] = nibble_lo(cfg.send_limits_dlink_mail);
  l.kind[LINK_FTP] = nibble_hi(cfg.send_limits_ftp_bink);
  l.kind[LINK_BINKP] = nibble_lo(cfg.send_limits_ftp_bink);
  l.kind[LINK_KIND5] = nibble_hi(cfg.kind5_limits);
  l.kind[LINK_NEWS] = nibble_hi(cfg.news_limits);
  l.kind[LINK_SMTP_SPOOL] = 1;
  // The binkp calls without a queue share the binkp poll limit.
  l.kind[LINK_BINKP_POLL] = nibble_lo(cfg.fetch_limits_ftp_bink);
  // Polls and binkp sends are separate kinds with separate counters, so both limits go into this
  // sum.
  limits_total(l, cfg.send_total_limit);
  return l;
}

// ---------------------------------------------------------------- records and slots

void task_append(std::vector<TaskRecord>& tasks, uint8_t kind, uintptr_t data, uint8_t owner) {
  // Growing moves the records. All appends must therefore be done before task_run_batch, which
  // hands out pointers to them.
  if (tasks.size() == tasks.capacity()) tasks.reserve(tasks.size() + 10);
  TaskRecord t{};
  t.kind = kind;
  t.data = data;
  t.owner = owner;
  tasks.push_back(t);
}

static TaskCleanup cleanup_of(std::span<const TaskCleanup> cleanups, uint8_t kind) {
  return kind < cleanups.size() ? cleanups[kind] : nullptr;
}

// The slot keeps its kind after the release, so a later task of that kind may pick it again and
// finds a null object. A second release does nothing, as the object is already null.
void task_slot_release(TaskSlot& slot, std::span<const TaskCleanup> cleanups) {
  if (slot.object != nullptr) {
    if (TaskCleanup c = cleanup_of(cleanups, slot.kind)) c(slot.object);
  }
  slot.object = nullptr;
  slot.in_use = 0;
}

// The search for the same kind has to cover all slots before another kind's slot is taken. With
// free slots of kinds 2 and 3, a request for 3 gets the second slot with its object intact;
// stopping at the first free slot would have closed a kept object for nothing.
int task_slot_acquire(std::span<TaskSlot> slots, uint8_t kind, std::span<const TaskCleanup> cleanups) {
  int found = -1;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].in_use && slots[i].kind == kind) {
      found = int(i);
      break;
    }
  }
  if (found < 0) {
    for (size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i].in_use) {
        // Has to come before the kind is overwritten below, since the clean-up is chosen by the
        // kind the object was made for.
        task_slot_release(slots[i], cleanups);
        found = int(i);
        break;
      }
    }
  }
  if (found < 0) return -1;
  TaskSlot& s = slots[size_t(found)];
  s.kind = kind;
  s.in_use = 1;
  // A slot released while draining can be taken again by a task that was
  // still waiting for its kind's limit; its new object must be cleaned up
  // at the end.
  s.released = 0;
  return found;
}

// ---------------------------------------------------------------- the batch

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartSpacing = std::chrono::milliseconds(100);

// Belongs to the thread that runs the batch. `limits` is the caller's array and drops to 0 when a
// kind is busy, so `initial` keeps the starting values to tell a busy kind from one that can never
// run.
struct Batch {
  TaskRecord* tasks;
  uint32_t count;
  uint8_t* limits;
  std::span<const TaskRoutine> routines;
  std::span<const TaskCleanup> cleanups;
  std::vector<TaskSlot> windows;
  std::vector<TaskSlot> sessions;
  std::vector<uint8_t> took_limit;  // per task: it lowered its kind's limit
  uint8_t initial[TASK_KIND_COUNT];
  bool draining = false;
};

TaskRoutine routine_of(const Batch& b, uint8_t kind) {
  return kind < b.routines.size() ? b.routines[kind] : nullptr;
}

// A kind with limit 0 from the start could never run: it is treated as a
// kind without a routine rather than left pending for ever.
bool can_run(const Batch& b, uint8_t kind) {
  // The range check comes first because it guards the index into `initial`.
  return kind < TASK_KIND_COUNT && b.initial[kind] != 0 && routine_of(b, kind) != nullptr;
}

// The first pending task that may start now, or -1.
int next_startable(const Batch& b) {
  for (uint32_t i = 0; i < b.count; ++i) {
    const TaskRecord& t = b.tasks[i];
    if (task_state_load(t) != TASK_PENDING) continue;
    // A task that cannot run is returned as well, so that start_task can finish it and the loop
    // can count it. Testing can_run first also keeps an out-of-range kind from indexing the
    // limits. A kind at its limit is passed over, so later kinds still get their turn.
    if (!can_run(b, t.kind) || b.limits[t.kind] != 0) return int(i);
  }
  return -1;
}

void start_task(Batch& b, uint32_t i) {
  TaskRecord& t = b.tasks[i];
  // give_back ignores a slot number past the end of its pool, so a task that never got a slot
  // returns none.
  t.window_slot = TASK_NO_SLOT;
  t.session_slot = TASK_NO_SLOT;
  TaskRoutine routine = can_run(b, t.kind) ? routine_of(b, t.kind) : nullptr;
  if (routine != nullptr) {
    // Taken before the thread exists and noted per task, so a failed start gives it back through
    // the same reaping path as a normal end.
    b.limits[t.kind]--;
    b.took_limit[i] = 1;
  }

  TaskArg* arg = routine != nullptr ? new (std::nothrow) TaskArg{} : nullptr;
  if (arg != nullptr) {
    int w = task_slot_acquire(b.windows, t.kind, g_task_window_cleanups);
    if (w >= 0) {
      t.window_slot = uint8_t(w);
      // The task gets the address of the slot's pointer, not the object itself, so what it stores
      // there stays in the slot for the next task of the kind.
      arg->window = &b.windows[size_t(w)].object;
    }
    arg->window_no = &t.window_slot;
    arg->task = &t;
    arg->data = &t.data;
    int s = task_slot_acquire(b.sessions, t.kind, b.cleanups);
    if (s >= 0) {
      t.session_slot = uint8_t(s);
      arg->session = &b.sessions[size_t(s)].object;
    }
  }
  // Must be stored before the thread starts. A quick task could already be finished by the time
  // the start returns, and writing the running state over that would leave it unreaped and the
  // batch looping for ever.
  task_state_store(t, TASK_RUNNING);

  log_write(LOG_TRACE, "Starting thread %i (%i, %lx, %lx)", int(i), int(t.kind), (unsigned long)t.data,
            (unsigned long)reinterpret_cast<uintptr_t>(routine));
  // The thread owns the TaskArg from here: it may already be gone when the
  // start returns.
  if (arg == nullptr || !g_task_thread_start(routine, TASK_STACK_SIZE, arg)) {
    delete arg;
    task_state_store(t, TASK_FINISHED);
  }
}

// While tasks may still follow, the slot is only marked free and its object stays for reuse. Once
// draining, the object is closed right away, and `released` keeps the final sweep in
// task_run_batch from handling the slot again.
void give_back(Batch& b, std::vector<TaskSlot>& pool, uint8_t slot, std::span<const TaskCleanup> cleanups) {
  if (slot >= pool.size()) return;
  TaskSlot& s = pool[slot];
  if (b.draining) {
    task_slot_release(s, cleanups);
    s.released = 1;
  } else {
    s.in_use = 0;
  }
}

// Limits and slots go back before the record becomes reaped, and took_limit is cleared so a limit
// is raised only once. Tasks finished without a thread pass through here too, but raise a limit
// only if they had lowered it.
uint32_t reap_finished(Batch& b) {
  uint32_t reaped = 0;
  for (uint32_t i = 0; i < b.count; ++i) {
    TaskRecord& t = b.tasks[i];
    if (task_state_load(t) != TASK_FINISHED) continue;
    if (b.took_limit[i]) {
      b.limits[t.kind]++;
      b.took_limit[i] = 0;
    }
    give_back(b, b.windows, t.window_slot, g_task_window_cleanups);
    give_back(b, b.sessions, t.session_slot, b.cleanups);
    task_state_store(t, TASK_REAPED);
    log_write(LOG_TRACE, "Task %i is done.", int(i));
    ++reaped;
  }
  return reaped;
}

}  // namespace

void task_run_batch(TaskRecord* tasks, uint32_t count, uint32_t total, uint8_t* kind_limits,
                    std::span<const TaskRoutine> routines, std::span<const TaskCleanup> cleanups) {
  if (count == 0) return;
  if (total == 0) total = 1;
  Batch b{tasks, count, kind_limits, routines, cleanups, {}, {}, {}, {}, false};
  b.windows.assign(std::min<uint32_t>(total, TASK_WINDOW_SLOTS), TaskSlot{});
  b.sessions.assign(total, TaskSlot{});
  b.took_limit.assign(count, 0);
  // Copied before the first start, while the limits are still as the caller gave them.
  std::memcpy(b.initial, kind_limits, sizeof b.initial);
  // Stable, so that tasks of one kind start in the order the set gave them.
  std::stable_sort(tasks, tasks + count, [](const TaskRecord& x, const TaskRecord& y) { return x.kind < y.kind; });

  uint32_t running = 0;
  uint32_t reaped = 0;
  bool started_any = false;
  Clock::time_point last_start{};
  while (reaped < count) {
    Clock::time_point now = Clock::now();
    if (running < total && (!started_any || now - last_start >= kStartSpacing)) {
      int i = next_startable(b);
      if (i < 0) {
        // Means that nothing can start now, not that nothing is pending. With a total of 3, a kind
        // limit of 2 and three tasks of that kind, the third pass gets -1 while the third task
        // waits. When one of the others is reaped its slots are closed, and the waiting task then
        // takes them again with empty objects.
        b.draining = true;
      } else {
        start_task(b, uint32_t(i));
        started_any = true;
        last_start = now;
        // Counted even when the start failed; the reaping just below takes it off again in the
        // same pass.
        ++running;
      }
    }
    uint32_t n = reap_finished(b);
    running -= n;
    reaped += n;
    if (reaped == count) break;
    os_sleep_ms(100, 0);
  }

  // By now each task is reaped, so what is left are objects kept for reuse that no later task
  // took. Slots never used have a null object and pass through without effect.
  for (TaskSlot& s : b.windows)
    if (!s.released) task_slot_release(s, g_task_window_cleanups);
  for (TaskSlot& s : b.sessions)
    if (!s.released) task_slot_release(s, cleanups);
}

// ---------------------------------------------------------------- sets

std::vector<uint32_t> task_queue_run_starts(uint32_t run_len, uint8_t mail_limit, bool crash_only) {
  std::vector<uint32_t> starts;
  if (run_len == 0) return starts;
  starts.push_back(0);
  // Fewer than mail_limit members after the first would make k zero and repeat the same start.
  // Past this test k is at least 1, and the lowest extra start stays above 0.
  if (crash_only || mail_limit == 0 || run_len - 1 < mail_limit) return starts;
  uint32_t last = run_len - 1;
  uint32_t k = (run_len - 1) / mail_limit;
  // For 10 members and a limit of 3, last is 9 and k is 3, so the starts are 0, 6 and 3. With 3
  // members the test above leaves only 0.
  for (uint32_t j = 1; j < mail_limit; ++j) starts.push_back(last - j * k);
  return starts;
}

void task_build_fetch_set(uint32_t account_mask, std::vector<TaskRecord>& tasks) {
  TaskLimits lim = task_fetch_limits(g_cfg);
  tasks.reserve(size_t(g_cfg.node_count) + 32 + lim.kind[LINK_NEWS]);

  // The mask has 32 bits, and shifting it by 32 or more would be undefined, so accounts past the
  // 32nd are not looked at.
  unsigned accounts = g_cfg.accounts ? std::min<unsigned>(g_cfg.account_count, 32) : 0;
  // Accounts with accept bit 7 are fetched as a second group, after all the
  // others.
  for (int group = 0; group < 2; ++group) {
    for (unsigned i = 0; i < accounts; ++i) {
      const MailAccount& a = g_cfg.accounts[i];
      if (!(account_mask >> i & 1) || !(a.type & MA_TYPE_FETCHED)) continue;
      if (bool(a.accept & 0x80) != (group == 1)) continue;
      task_append(tasks, LINK_MAIL, i, TASK_OWNS_NOTHING);
    }
  }

  if (g_cfg.nodes != nullptr) {
    for (unsigned i = 0; i < g_cfg.node_count; ++i) {
      const NodeRecord& n = g_cfg.nodes[i];
      if (!(n.flags & NODE_SELECTED_POLL)) continue;
      uint8_t kind = cfg_node_fetch_kind(n);
      // A binkp node that is also selected for sending is polled by its
      // send task.
      if (kind == LINK_DIR || kind == LINK_FTP || (kind == LINK_BINKP && !(n.flags & NODE_SELECTED_SEND)))
        task_append(tasks, kind, i, TASK_OWNS_NOTHING);
    }
  }

  if (g_cfg.cycle_flags & 0x04) gate_collect_news_tasks_seam(tasks, lim.kind[LINK_NEWS]);
}

void task_run_fetch_cycle(uint32_t account_mask) {
  std::vector<TaskRecord> tasks;
  task_build_fetch_set(account_mask, tasks);
  if (tasks.empty()) return;
  TaskLimits lim = task_fetch_limits(g_cfg);
  task_run_batch(tasks.data(), uint32_t(tasks.size()), lim.total, lim.kind, g_fetch_task_routines,
                 g_fetch_task_cleanups);
}

static void free_script_list(char** list) {
  if (list == nullptr) return;
  for (char** p = list; *p != nullptr; ++p) std::free(*p);
  std::free(list);
}

// A temporary node that runs one FTP script: the default record, without
// manifests, whose send link is an FTP link with only "SCRIPT <name>".
// Null when the name does not fit a script line (a cut name would run
// another script) or memory runs out.
static NodeRecord* script_node(const char* name) {
  // The result belongs to the caller, who must release its contents with cfg_node_free_temp and
  // then the node itself, unless a queue entry takes it over.
  char line[FTP_SCRIPT_LINE_SIZE];
  int n = std::snprintf(line, sizeof line, "SCRIPT %s", name);
  // snprintf returns the length the whole text needs, so a value equal to the buffer size already
  // means the last character was cut.
  if (n < 0 || size_t(n) >= sizeof line) return nullptr;
  auto* node = static_cast<NodeRecord*>(std::calloc(1, sizeof(NodeRecord)));
  if (node == nullptr) return nullptr;
  if (cfg_node_init_default(node) != NODES_OK) {
    std::free(node);
    return nullptr;
  }
  auto* link = static_cast<FtpLink*>(std::calloc(1, sizeof(FtpLink)));
  auto* lines = static_cast<FtpScriptLine*>(std::calloc(1, sizeof(FtpScriptLine)));
  if (link == nullptr || lines == nullptr) {
    std::free(link);
    std::free(lines);
    cfg_node_free_temp(node);
    std::free(node);
    return nullptr;
  }
  std::memcpy(lines->text, line, size_t(n) + 1);
  link->options = FTPL_OWN_SCRIPT;
  link->script_count = 1;
  link->script_lines = lines;
  std::free(node->send_link);  // the default MailLink
  node->send_link = link;
  node->link_kinds = uint8_t((node->link_kinds & ~NODE_LINK_SEND_MASK) | LINK_FTP);
  node->flags = uint8_t(node->flags & ~NODE_MANIFEST_MASK);
  return node;
}

static bool queue_sendable(const QueueNode& q, bool crash_only) {
  // Comparing the masked flags with QN_SENDABLE alone requires that bit set and both the in-use
  // and finished bits clear.
  if ((q.flags & (QN_SENDABLE | QN_IN_USE | QN_FINISHED)) != QN_SENDABLE || q.node == nullptr) return false;
  if (crash_only) return (q.flags & QN_CRASH) && cfg_node_send_kind(*q.node) != 0;
  return (q.node->flags & NODE_SELECTED_SEND) != 0;
}

static void mark_seen(const QueueNode& q, std::vector<uint8_t>& node_seen) {
  // The subtraction below has a meaning only for a pointer into the node table, so entries with a
  // node of their own are left out first.
  if (!(q.flags & QN_NODE_TABLE) || g_cfg.nodes == nullptr) return;
  ptrdiff_t i = q.node - g_cfg.nodes;
  if (i >= 0 && size_t(i) < node_seen.size()) node_seen[size_t(i)] = 1;
}

void task_collect_queue_tasks(std::vector<TaskRecord>& tasks, bool crash_only, uint8_t mail_limit,
                              std::vector<uint8_t>& node_seen) {
  q_list_lock();
  std::vector<QueueNode*> run;
  // The queues of news areas are served by one export task per server,
  // whose data is the area's gateway entry.
  std::vector<const void*> news_servers;
  for (QueueNode* q = g_queue_list; q != nullptr;) {
    if (!queue_sendable(*q, crash_only)) {
      q = q->next;
      continue;
    }
    if (cfg_node_send_kind(*q->node) == LINK_NEWS) {
      const void* server = q->node->send_link;
      // Servers are told apart by their send_link pointer. The first queue that also has a
      // fetch_link supplies the task's data, and later queues of that server add nothing.
      if (server != nullptr && q->node->fetch_link != nullptr &&
          std::find(news_servers.begin(), news_servers.end(), server) == news_servers.end()) {
        news_servers.push_back(server);
        task_append(tasks, LINK_NEWS, reinterpret_cast<uintptr_t>(q->node->fetch_link), TASK_OWNS_NOTHING);
      }
      q = q->next;
      continue;
    }
    // The run of queues that compare equal, from this one to its last.
    run.clear();
    QueueNode* m = q;
    for (;;) {
      run.push_back(m);
      // The check for a following entry ends the run at the list's tail even if the flag is set
      // there.
      if (!(m->flags & QN_EQUAL_NEXT) || m->next == nullptr) break;
      m = m->next;
    }
    uint8_t kind = cfg_node_send_kind(*q->node);
    for (QueueNode* member : run) mark_seen(*member, node_seen);
    std::vector<uint32_t> starts =
        kind == LINK_MAIL ? task_queue_run_starts(uint32_t(run.size()), mail_limit, crash_only) : std::vector<uint32_t>{0};
    for (uint32_t at : starts) task_append(tasks, kind, reinterpret_cast<uintptr_t>(run[at]), TASK_OWNS_NOTHING);
    // Continues after the whole run, so its members get no tasks beyond those chosen above.
    q = run.back()->next;
  }
  q_list_unlock();
}

void task_build_send_set(unsigned mode, char** script_list, std::vector<TaskRecord>& tasks) {
  bool crash_only = mode & TASK_SEND_CRASH_ONLY;
  TaskLimits lim = task_send_limits(g_cfg);
  unsigned nodes = g_cfg.nodes ? g_cfg.node_count : 0;
  tasks.reserve(size_t(nodes) + 10);

  if (mode & TASK_SEND_SPOOL) task_append(tasks, LINK_SMTP_SPOOL, 0, TASK_OWNS_NOTHING);

  std::vector<uint8_t> seen(nodes, 0);
  // Has to precede the node loop, which relies on `seen` to avoid calling a node twice.
  task_collect_queue_tasks(tasks, crash_only, lim.kind[LINK_MAIL], seen);

  for (unsigned i = 0; i < nodes; ++i) {
    NodeRecord& n = g_cfg.nodes[i];
    // Only a binkp send session polls the node; a node that sends by
    // another link and fetches by binkp is still called.
    bool polled = seen[i] && cfg_node_send_kind(n) == LINK_BINKP;
    // A node that both sends and fetches by binkp, with a queue task already, gets no poll. One
    // that sends by FTP and fetches by binkp gets a poll besides its FTP queue task.
    if (cfg_node_fetch_kind(n) == LINK_BINKP && (n.flags & NODE_SELECTED_POLL) && !(n.state & NODE_QUEUE_DONE)) {
      if (!polled) task_append(tasks, LINK_BINKP_POLL, i, TASK_OWNS_NOTHING);
    } else if (!seen[i] && (n.flags & NODE_SELECTED_SEND) && cfg_node_send_kind(n) == LINK_FTP &&
               n.send_link != nullptr) {
      const auto* l = static_cast<const FtpLink*>(n.send_link);
      if ((l->options & FTPL_OWN_SCRIPT) && (l->script_flags & FTPL_RUN_WITHOUT_QUEUE)) {
        // The task owns only the entry; the node stays part of the configuration. If no entry can
        // be made, the node is left out of this pass.
        if (QueueNode* e = q_pseudo_entry_new(&n, QN_PSEUDO_NODE_TABLE))
          task_append(tasks, LINK_FTP, reinterpret_cast<uintptr_t>(e), TASK_OWNS_DATA);
      }
    }
  }

  if (script_list != nullptr) {
    for (char** p = script_list; *p != nullptr; ++p) {
      NodeRecord* node = script_node(*p);
      if (node == nullptr) continue;
      QueueNode* e = q_pseudo_entry_new(node, QN_PSEUDO_SCRIPT);
      // No task has taken the node over yet, so it must be freed here.
      if (e == nullptr) {
        cfg_node_free_temp(node);
        std::free(node);
        continue;
      }
      task_append(tasks, LINK_FTP, reinterpret_cast<uintptr_t>(e), TASK_OWNS_DATA_NODE);
    }
  }
  // The names can go now, because script_node copied each one into its script line.
  free_script_list(script_list);
}

void task_free_owned(std::vector<TaskRecord>& tasks) {
  for (size_t i = tasks.size(); i-- > 0;) {
    TaskRecord& t = tasks[i];
    if (t.owner != TASK_OWNS_NOTHING && t.data != 0)
      q_pseudo_entry_free(reinterpret_cast<QueueNode*>(t.data), t.owner == TASK_OWNS_DATA_NODE);
    t.data = 0;
    t.owner = TASK_OWNS_NOTHING;
  }
}

void task_run_send_cycle(unsigned mode, char** script_list) {
  std::vector<TaskRecord> tasks;
  task_build_send_set(mode, script_list, tasks);
  if (!tasks.empty()) {
    // A fresh copy, because the batch counts its kind limits down and up in place.
    TaskLimits lim = task_send_limits(g_cfg);
    task_run_batch(tasks.data(), uint32_t(tasks.size()), lim.total, lim.kind, g_send_task_routines,
                   g_send_task_cleanups);
  }
  // Only now have the threads finished with the entries. It also runs for an empty set, where it
  // does nothing.
  task_free_owned(tasks);
}

// ---------------------------------------------------------------- seams

// Filled by the gateway's news side: the news areas' tasks. Until the news
// gateway exists no gateway configuration names a news area, so there is
// no such task.
void gate_collect_news_tasks_seam(std::vector<TaskRecord>& tasks, uint8_t news_limit) {
  (void)tasks;
  (void)news_limit;
}
