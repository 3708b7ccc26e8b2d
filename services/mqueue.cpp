/*
 * Runs mail deliveries from an in-memory job list. mta_queue_thread checks the settings, sizes the
 * slots, opens the queue and then loops: start the pickups when their time has come, hand due jobs
 * to free slots, sleep until woken. mta_enqueue and mta_job_finished change the list under
 * g_mta_queue_lock and set g_woken, so that the loop looks again at once. A job stays listed while
 * its delivery runs, which keeps its number from being queued a second time. On a stop the thread
 * refuses new jobs, then waits for deliveries and pickups before it clears the shared state.
 */
#include "services/mqueue.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <new>

#include "core/log.h"
#include "core/os_thread.h"
#include "core/os_time.h"
#include "core/sys_state.h"
#include "services/mcfg.h"
#include "services/mdeliver.h"
#include "services/mlog.h"
#include "services/mpickup.h"
#include "services/mspool.h"
#include "services/mbox_store.h"
#include "services/smtpd_sess.h"

namespace {

// Section 1.
constexpr uint32_t T_NOT_DIR = 0;
constexpr uint32_t T_NOT_STARTED = 1;
// The numbers from here to T_PICKUP_DIR go to mta_check_dir as `what`; their text fills the
// directory's name into T_NOT_DIR.
constexpr uint32_t T_SPOOL_DIR = 20;
constexpr uint32_t T_BOX_DIR = 21;
constexpr uint32_t T_USER_ROOT = 22;
constexpr uint32_t T_UUCP_DIR = 23;
constexpr uint32_t T_MBOX_DIR = 24;
constexpr uint32_t T_TXT_DIR = 25;
constexpr uint32_t T_PICKUP_DIR = 26;
constexpr uint32_t T_STARTED = 27;
constexpr uint32_t T_STOPPING = 28;
constexpr uint32_t T_STOPPED = 29;
constexpr uint32_t T_NO_DOMAIN = 35;
constexpr uint32_t T_NO_DNS = 36;

constexpr int32_t kFirstDelay = 5;
constexpr int kPickupEvery = 300;

// `next` and `attempts` start as the values of the message's ".sts". `running` is set while a slot
// delivers it, so start_due passes over a job that is still due by its time.
struct DeliveryJob {
  uint32_t number = 0;
  int32_t next = 0;
  int16_t attempts = 0;
  bool running = false;
};

std::mutex g_mta_queue_lock;
std::condition_variable g_queue_wake;
std::deque<DeliveryJob> g_jobs;      // new jobs at the front
std::vector<uint32_t> g_slots;       // the number each slot runs, 0 = free
std::atomic<bool> g_queue_up{false};  // the thread takes jobs
// Guarded by g_mta_queue_lock. It is set before each notify, so a wake that comes while the queue
// thread is busy elsewhere is not lost: the wait tests the flag first and returns at once.
bool g_woken = false;

std::mutex g_unreachable_lock;
std::map<std::string, time_t> g_unreachable;  // lower-case host -> until

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Trailing slashes are cut before the stat, but a lone "/" stays. A null or empty path counts as
// no directory.
bool is_dir(const char* path) {
  std::string p = path != nullptr ? path : "";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Takes 1 to 8 lower-case hex digits followed by exactly ext: "1a.dlv" gives 26, while "1A.dlv"
// and "1a.dlv.tmp" are refused. Eight digits just fill 32 bits, so v cannot overflow. Zero is
// refused because 0 marks a free slot.
bool hex_name(const std::string& n, const char* ext, uint32_t* out) {
  size_t el = std::strlen(ext);
  if (n.size() <= el || n.size() - el > 8 || n.compare(n.size() - el, el, ext) != 0) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < n.size() - el; ++i) {
    char c = n[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    v = v * 16 + uint32_t(d);
  }
  *out = v;
  return v != 0;
}

// Every finished pair of the spool.
std::vector<uint32_t> spool_pairs(const std::string& dir) {
  std::vector<uint32_t> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    uint32_t n = 0;
    if (!hex_name(e->d_name, ".dlv", &n)) continue;
    struct stat st{};
    if (::stat(mspool_path(dir, n, ".msg").c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order. mta_enqueue puts each number at the front, so after a start the
  // highest number heads the list.
  std::sort(out.begin(), out.end());
  return out;
}

// Stops at the first failed check, so one start logs one cause. Besides the spool and box
// directories, only those of the configured store kind are required; other kinds ask for none.
bool checks_pass(const SmtpdConfig& cfg, const MailCommonConfig& c) {
  if (!mta_check_dir(T_SPOOL_DIR, cfg.rec.spool_dir) || !mta_check_dir(T_BOX_DIR, c.box_dir)) return false;
  switch ((cfg.rec.flags & SMTPD_STORE_KIND_MASK) >> SMTPD_STORE_KIND_SHIFT) {
    case MSK_DIR:
      if (!mta_check_dir(T_USER_ROOT, c.user_root)) return false;
      break;
    case MSK_UUCP:
      if (!mta_check_dir(T_UUCP_DIR, c.uucp_dir)) return false;
      break;
    case MSK_MBOX:
      if (!mta_check_dir(T_MBOX_DIR, c.mbox_dir)) return false;
      break;
    case MSK_TXT:
      if (!mta_check_dir(T_TXT_DIR, c.txt_dir) || !mta_check_dir(T_PICKUP_DIR, c.pickup_dir)) return false;
      break;
    default:
      break;
  }
  if (cfg.domains.empty()) {
    mlog_delivery(MLOG_ERROR, T_NO_DOMAIN);
    return false;
  }
  // With a relay host set, an empty DNS setting does not stop the start.
  if (!(cfg.rec.flags & SMTPD_VIA_RELAY_HOST) && cfg.dns.empty()) {
    mlog_delivery(MLOG_ERROR, T_NO_DNS);
    return false;
  }
  return true;
}

bool keep_running() { return g_stop_requested.load() == 0 && g_mta_state.load() == SRV_STATE_RUNNING; }

// Starts what is due, as long as slots are free. Under the lock.
void start_due(int32_t now) {
  // Walks from the front, so newer jobs get the free slots first when several are due. A job due
  // at 1000 starts at now = 1000, not at 999.
  for (DeliveryJob& j : g_jobs) {
    if (j.running || j.next > now) continue;
    auto free = std::find(g_slots.begin(), g_slots.end(), 0u);
    if (free == g_slots.end()) return;
    // The argument carries the slot index, which the delivery hands back through mta_job_finished
    // to free that slot.
    auto* arg = new (std::nothrow) MtaJobArg{int(free - g_slots.begin()), j.number, j.attempts};
    if (arg == nullptr) return;
    *free = j.number;
    j.running = true;
    // Slot and flag are set before the thread starts, and taken back if it cannot. The job then
    // stays due and the next pass of the loop tries again. Only in that case is arg freed here.
    if (!os_thread_start(mta_deliver_thread, 0x6000, arg)) {
      *free = 0;
      j.running = false;
      delete arg;
      return;
    }
  }
}

bool slots_idle() {
  std::lock_guard<std::mutex> lock(g_mta_queue_lock);
  return std::all_of(g_slots.begin(), g_slots.end(), [](uint32_t s) { return s == 0; });
}

}  // namespace

bool mta_check_dir(uint32_t what, const char* path) {
  if (is_dir(path)) return true;
  std::string name = mlog_text(what);
  log_write(LOG_ERROR, "%s", mlog_text(T_NOT_DIR, name.c_str(), path != nullptr ? path : "").c_str());
  log_write(LOG_ERROR, "%s", mlog_text(T_NOT_STARTED).c_str());
  mlog_delivery(MLOG_ERROR, T_NOT_DIR, name.c_str(), path != nullptr ? path : "");
  mlog_delivery(MLOG_ERROR, T_NOT_STARTED);
  return false;
}

bool mta_queue_running() { return g_queue_up.load(); }

// Safe to call twice for one number: the second call finds it listed and returns. The check, the
// status read and the insertion share one lock, so two callers cannot both add it.
void mta_enqueue(uint32_t number) {
  if (!g_queue_up.load() || number == 0) return;
  std::string dir = mspool_dir();
  {
    std::lock_guard<std::mutex> lock(g_mta_queue_lock);
    for (const DeliveryJob& j : g_jobs)
      if (j.number == number) return;
    SpoolStatus st;
    std::string path = mspool_path(dir, number, ".sts");
    int r = mspool_read_status(path, &st);
    // Without a readable status the job is due 5 s from now. Only a missing file (0) is written
    // anew; a short or unreadable one (-1) is left on disk as it is.
    if (r != 1) {
      st.next = int32_t(std::time(nullptr)) + kFirstDelay;
      st.attempts = 0;
      if (r == 0) mspool_write_status(path, st);
    }
    DeliveryJob j;
    j.number = number;
    j.next = st.next;
    j.attempts = st.attempts;
    g_jobs.push_front(j);
    g_woken = true;
  }
  g_queue_wake.notify_one();
}

void mta_job_finished(int slot, uint32_t number, MtaJobEnd end, int32_t next, int16_t attempts) {
  {
    std::lock_guard<std::mutex> lock(g_mta_queue_lock);
    // The slot is freed only if it still holds this number, so a wrong or stale report cannot
    // release another delivery's slot.
    if (slot >= 0 && size_t(slot) < g_slots.size() && g_slots[size_t(slot)] == number) g_slots[size_t(slot)] = 0;
    for (auto it = g_jobs.begin(); it != g_jobs.end(); ++it) {
      if (it->number != number) continue;
      it->running = false;
      // MTA_JOB_AGAIN matches neither branch: the job stays listed with its old time and attempts,
      // merely no longer running.
      if (end == MTA_JOB_DONE || end == MTA_JOB_SKIPPED) {
        g_jobs.erase(it);
      } else if (end == MTA_JOB_RETRY) {
        it->next = next;
        it->attempts = attempts;
      }
      break;
    }
    g_woken = true;
  }
  g_queue_wake.notify_one();
}

std::vector<uint32_t> mta_queued_numbers() {
  std::lock_guard<std::mutex> lock(g_mta_queue_lock);
  std::vector<uint32_t> out;
  for (const DeliveryJob& j : g_jobs) out.push_back(j.number);
  return out;
}

void mta_unreachable_add(const std::string& host) {
  const SmtpdConfig* cfg = g_smtpd_cfg;
  // With 30 minutes set, a host added at 1000 is skipped up to 2799 and free again at 2800. With
  // 0, or no settings, the entry has expired as soon as it is made. Adding a host again restarts
  // its time.
  time_t until = std::time(nullptr) + time_t(cfg != nullptr ? cfg->rec.unreachable_minutes : 0) * 60;
  std::lock_guard<std::mutex> lock(g_unreachable_lock);
  g_unreachable[lower(host)] = until;
}

// Expired entries count as reachable even before mta_unreachable_purge removes them, so the purge
// only saves memory.
bool mta_unreachable_test(const std::string& host) {
  std::lock_guard<std::mutex> lock(g_unreachable_lock);
  auto it = g_unreachable.find(lower(host));
  return it != g_unreachable.end() && it->second > std::time(nullptr);
}

void mta_unreachable_purge() {
  time_t now = std::time(nullptr);
  std::lock_guard<std::mutex> lock(g_unreachable_lock);
  for (auto it = g_unreachable.begin(); it != g_unreachable.end();)
    it = it->second <= now ? g_unreachable.erase(it) : std::next(it);
}

void* mta_queue_thread(void* unused) {
  (void)unused;
  g_mta_state = SRV_STATE_RUNNING;
  mlog_load_texts();
  const SmtpdConfig* cfg = g_smtpd_cfg;
  const MailCommonConfig* common = g_mail_common;
  if (cfg != nullptr && common != nullptr && checks_pass(*cfg, *common)) {
    mlog_delivery(MLOG_DELIVERY, T_STARTED);
    std::string dir = smtpd_spool_dir(*cfg);
    {
      std::lock_guard<std::mutex> lock(g_mta_queue_lock);
      g_jobs.clear();
      // At least one slot, since with none start_due could not start anything.
      g_slots.assign(std::max<size_t>(cfg->rec.delivery_slots, 1), 0u);
    }
    {
      std::lock_guard<std::mutex> lock(g_unreachable_lock);
      g_unreachable.clear();
    }
    // Must come after the slots are sized and before the spool is read in, because mta_enqueue
    // ignores its number while this is false.
    g_queue_up = true;
    for (uint32_t n : spool_pairs(dir)) mta_enqueue(n);
    // The first pickup runs about a second after the start, later ones kPickupEvery apart.
    time_t next_pickup = std::time(nullptr) + 1;
    while (keep_running()) {
      time_t now = std::time(nullptr);
      if (now >= next_pickup) {
        next_pickup = now + kPickupEvery;
        mta_unreachable_purge();
        mta_pickup_start_all();
      }
      std::unique_lock<std::mutex> lock(g_mta_queue_lock);
      start_due(int32_t(now));
      // The wait releases the lock, letting deliveries report and new jobs come in. The 1 s limit
      // is what makes the loop notice jobs that fall due, the pickup time and a stop request, none
      // of which sets g_woken here.
      g_queue_wake.wait_for(lock, std::chrono::milliseconds(1000), [] { return g_woken; });
      g_woken = false;
    }
    mlog_delivery(MLOG_DELIVERY, T_STOPPING);
    // Closed first, so that nothing new is listed during the wait below. The slots are kept until
    // they are idle, because deliveries still report into them.
    g_queue_up = false;
    while (!slots_idle() || mta_pickup_running()) os_sleep_ms(100, 0);
    {
      std::lock_guard<std::mutex> lock(g_mta_queue_lock);
      g_jobs.clear();
      g_slots.clear();
    }
    {
      std::lock_guard<std::mutex> lock(g_unreachable_lock);
      g_unreachable.clear();
    }
    mlog_delivery(MLOG_DELIVERY, T_STOPPED);
  }
  // Reached after failed checks too, so whoever waits for the stopped state is not left hanging.
  g_mta_state = SRV_STATE_STOPPED;
  sys_server_thread_done();
  return nullptr;
}
