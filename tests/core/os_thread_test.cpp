/*
 * Checks the thread, lock and identity calls by what the kernel and other threads can observe.
 * Routines started through os_thread_start run detached and cannot be joined, so they report
 * through static atomics that the test polls for up to 5 s. The identity tests need root and
 * switch only inside a std::thread, then read credentials from /proc, because Linux keeps them per
 * thread. In the last test a step counter under a mutex holds each side at a known point while ids
 * are read.
 */
#include "tests/support/scratch.h"
#include "core/os_thread.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {


// The columns follow the kernel's order: real, effective, saved, file system. If the status file
// cannot be opened the -1 defaults remain, so a failed read does not pass for root's 0.
struct Ids {
  long uid[4] = {-1, -1, -1, -1};
  long gid[4] = {-1, -1, -1, -1};
  std::string groups;
};

// The credentials of one thread as the kernel keeps them.
Ids task_ids(pid_t tid) {
  Ids ids;
  // The path names one thread. /proc/self/status would show the main thread's ids whichever thread
  // asks.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    if (key == "Uid:") ls >> ids.uid[0] >> ids.uid[1] >> ids.uid[2] >> ids.uid[3];
    if (key == "Gid:") ls >> ids.gid[0] >> ids.gid[1] >> ids.gid[2] >> ids.gid[3];
    if (key == "Groups:") std::getline(ls, ids.groups);
  }
  return ids;
}

// The kernel's thread number names the directory under /proc/self/task; the value of
// pthread_self() cannot be used there.
pid_t my_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace

TEST(OsThreadStart, RunsRoutineDetached) {
  // Static for two reasons: the detached routine may outlive the test body, and a lambda can use
  // statics without a capture, which it needs to convert to a plain function pointer.
  static std::atomic<int> state{0};
  static std::atomic<int> detached{-1};
  state = 0;
  auto body = [](void* arg) -> void* {
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
      int ds = 0;
      pthread_attr_getdetachstate(&a, &ds);
      detached = ds == PTHREAD_CREATE_DETACHED ? 1 : 0;
      pthread_attr_destroy(&a);
    }
    // Stored last, because the test waits for this value: once it reads 42, the detach result is
    // already in place.
    state = *static_cast<int*>(arg);
    return nullptr;
  };
  // Must differ from 0, which the wait loop takes as "not run yet".
  static int value = 42;
  ASSERT_EQ(os_thread_start(body, 65536, &value), 1);
  for (int i = 0; i < 500 && state.load() == 0; ++i) usleep(10 * 1000);
  EXPECT_EQ(state.load(), 42);
  EXPECT_EQ(detached.load(), 1);
}

TEST(OsThreadStart, ExitEndsOnlyTheThread) {
  static std::atomic<int> reached{0};
  auto body = [](void*) -> void* {
    reached = 1;
    // The lambda has no return after this call, so the call must not come back. If it ended the
    // whole process, the expectation below would not be reached.
    os_thread_exit();
  };
  ASSERT_EQ(os_thread_start(body, 0, nullptr), 1);
  for (int i = 0; i < 500 && reached.load() == 0; ++i) usleep(10 * 1000);
  EXPECT_EQ(reached.load(), 1);
}

TEST(OsMutex, TrylockTellsWhetherItTookTheLock) {
  OsMutex m;
  os_mutex_init(&m);
  EXPECT_EQ(os_mutex_trylock(&m), 1);
  int other = -1;
  // Tried from a second thread, so the answer does not depend on what happens when a holder tries
  // its own lock again.
  std::thread t([&] { other = os_mutex_trylock(&m); });
  t.join();
  EXPECT_EQ(other, 0);
  os_mutex_unlock(&m);
  std::thread t2([&] {
    other = os_mutex_trylock(&m);
    // A successful try leaves this thread the owner. Without the release here the plain lock
    // further down would wait forever.
    if (other == 1) os_mutex_unlock(&m);
  });
  t2.join();
  EXPECT_EQ(other, 1);
  os_mutex_lock(&m);
  os_mutex_unlock(&m);
  os_mutex_destroy(&m);
}

TEST(OsSetUser, EmptyName) {
  EXPECT_EQ(os_set_user(""), OS_USER_EMPTY);
  EXPECT_EQ(os_set_user(nullptr), OS_USER_EMPTY);
}

class OsSetUserRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "switching identities needs root";
    ASSERT_TRUE(ensure_test_account(&uid_, &gid_)) << "could not create the account " << kTestAccount;
  }
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(OsSetUserRoot, UnknownAccountKeepsTheIdentityAndSaysSo) {
  // Run in a thread of its own so a fault cannot leave the test's main
  // thread with a foreign identity.
  int rc_unknown = 0, rc_switch = 0, rc_unknown2 = 0, rc_back = 0;
  Ids root_after, user_after;
  std::thread t([&] {
    rc_unknown = os_set_user("kov-no-such-account");
    root_after = task_ids(my_tid());
    rc_switch = os_set_user(kTestAccount);
    // Called while the thread runs as the account, so user_after shows which identity a failed
    // lookup leaves behind.
    rc_unknown2 = os_set_user("kov-no-such-account");
    user_after = task_ids(my_tid());
    rc_back = os_set_user("root");
  });
  t.join();
  EXPECT_EQ(rc_unknown, OS_USER_UNKNOWN);
  EXPECT_EQ(root_after.uid[1], 0);
  EXPECT_EQ(rc_switch, OS_USER_OK);
  EXPECT_EQ(rc_unknown2, OS_USER_UNKNOWN);
  // The failed switch went back to the account, not silently to root.
  EXPECT_EQ(user_after.uid[1], static_cast<long>(uid_));
  EXPECT_EQ(user_after.gid[1], static_cast<long>(gid_));
  EXPECT_EQ(rc_back, OS_USER_OK);
}

// The worker stays switched from step 1 until step 2. In that window the main thread reads both
// sets of ids and creates its own file, so a switch that reached the whole process would show.
TEST_F(OsSetUserRoot, OnlyTheCallingThreadChanges) {
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;  // 1 switched, 2 checked by main, 3 back to root
  int rc = -99, rc_back = -99;
  pid_t worker_tid = 0;
  Ids worker_self;
  int worker_create_errno = 0;

  char tmpl[] = "/tmp/kov_user_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);  // 0700, owned by root
  std::string dir = tmpl;

  std::thread t([&] {
    rc = os_set_user(kTestAccount);
    worker_tid = my_tid();
    worker_self = task_ids(worker_tid);
    // The file system rights follow the thread's effective user.
    int fd = open((dir + "/by-user").c_str(), O_WRONLY | O_CREAT, 0600);
    worker_create_errno = fd < 0 ? errno : 0;
    if (fd >= 0) close(fd);
    {
      std::lock_guard<std::mutex> lk(mu);
      step = 1;
    }
    cv.notify_all();
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return step == 2; });
    rc_back = os_set_user("root");
    step = 3;
    cv.notify_all();
  });

  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return step == 1; }));
  }
  Ids main_ids = task_ids(my_tid());
  // The worker is still waiting for step 2, so its directory under /proc still exists.
  Ids worker_ids = task_ids(worker_tid);
  int fd = open((dir + "/by-root").c_str(), O_WRONLY | O_CREAT, 0600);
  int main_create_errno = fd < 0 ? errno : 0;
  if (fd >= 0) close(fd);
  {
    std::lock_guard<std::mutex> lk(mu);
    step = 2;
  }
  cv.notify_all();
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return step == 3; });
  }
  t.join();
  Ids main_after = task_ids(my_tid());
  std::system(("rm -rf '" + dir + "'").c_str());

  // The checks follow the join and the clean-up, so leaving the test here abandons neither a
  // running thread nor the directory.
  ASSERT_EQ(rc, OS_USER_OK);
  // The worker: effective and file-system ids are the account's, the real
  // and saved ones stay root so it can switch back.
  EXPECT_EQ(worker_self.uid[0], 0);
  EXPECT_EQ(worker_self.uid[1], static_cast<long>(uid_));
  EXPECT_EQ(worker_self.uid[2], 0);
  EXPECT_EQ(worker_self.uid[3], static_cast<long>(uid_));
  EXPECT_EQ(worker_self.gid[1], static_cast<long>(gid_));
  EXPECT_EQ(worker_self.gid[3], static_cast<long>(gid_));
  EXPECT_EQ(worker_self.groups.find(" 0 "), std::string::npos) << worker_self.groups;
  EXPECT_EQ(worker_ids.uid[1], static_cast<long>(uid_));
  // Creating a file needs rights on the 0700 directory, which belongs to root. The worker's
  // file-system uid is the account's, so open is refused.
  EXPECT_EQ(worker_create_errno, EACCES);
  // The main thread kept root throughout.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(main_ids.uid[i], 0) << i;
    EXPECT_EQ(main_ids.gid[i], 0) << i;
  }
  EXPECT_EQ(main_create_errno, 0);
  EXPECT_EQ(rc_back, OS_USER_OK);
  EXPECT_EQ(main_after.uid[1], 0);
}
