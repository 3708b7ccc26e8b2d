/*
 * Ties the list engine to the mail user index, the spool and the server's configuration. A list is
 * reached through its mail user's record, which stays locked while the engine works on it, so a
 * list that was found has to be released again. Robot mail, posts and the periodic pass each build
 * their environment anew from the current configuration, and do no list work while no spool
 * directory is known.
 */
#include "services/mlists.h"

#include "core/fio.h"
#include "core/os_time.h"
#include "services/list_confirm.h"
#include "services/list_post.h"
#include "services/list_robot.h"
#include "services/mbox_store.h"
#include "services/mcfg.h"
#include "services/mlog.h"
#include "services/mspool.h"
#include "services/muser.h"
#include "services/smtpd.h"
#include "services/smtpd_sess.h"

namespace {

// The robot's entries in the mail log.
constexpr int kRobotLogLevel = 0x2000;
// A list another delivery holds is asked for again this often, this far
// apart, before the command counts as for an unknown list.
constexpr int kFindTries = 5;
constexpr uint32_t kFindWaitMs = 500;

// Looks only at the index and takes no lock. The part from '@' on is cut off, so "news@host" is
// looked up as "news".
bool is_list_name(const std::string& name) {
  if (g_muser_index == nullptr) return false;
  std::string key = name.substr(0, name.find('@'));
  int index = -1;
  if (muser_classify(key.c_str(), &index) != MAC_LOCAL_USER || index < 0) return false;
  return (*g_muser_index)[size_t(index)].type == MUT_LIST;
}

}  // namespace

const ListBackend g_mta_list_backend = {mta_new_msgno, mta_submit_cb, muser_write_list_index,
                                        mta_find_list_cb, mta_release_list_cb, smtpd_log};

MailListRecord* mta_find_list_cb(const char* name) {
  // Names that are no list are turned away here, before the waiting loop. A list that stays busy
  // costs four pauses of 500 ms, two seconds in all.
  if (name == nullptr || !is_list_name(name)) return nullptr;
  for (int i = 0; i < kFindTries; ++i) {
    if (i > 0) os_sleep_ms(kFindWaitMs, 0);
    MailUserRecord* rec = muser_find(name, MUSER_LOCK);
    if (rec == nullptr) continue;
    // The record stays locked on this return; mta_release_list_cb finds it again through the
    // list's owner.
    if (rec->list != nullptr) return rec->list.get();
    muser_release_record(rec);
    return nullptr;
  }
  return nullptr;
}

void mta_release_list_cb(MailListRecord* list) {
  if (list != nullptr) muser_release_record(list->owner);
}

// Without a configuration the domain and the robot's name stay empty, and mta_list_robot then
// returns false.
ListEnv mta_list_env() {
  ListEnv env;
  const SmtpdConfig* cfg = g_smtpd_cfg;
  env.dir = mspool_dir();
  if (cfg != nullptr) {
    env.domain = cfg->domains.empty() ? std::string() : cfg->domains[0];
    env.robot = cfg->rec.robot_name;
  }
  env.log_level = kRobotLogLevel;
  env.be = &g_mta_list_backend;
  return env;
}

bool mta_list_robot(const char* sender, uint32_t number) {
  ListEnv env = mta_list_env();
  const SmtpdConfig* cfg = g_smtpd_cfg;
  if (env.dir.empty() || env.robot.empty() || cfg == nullptr) return false;
  bool help = (cfg->rec.flags & SMTPD_LIST_ROBOT_OPTION) != 0;
  return list_robot(sender, mspool_path(env.dir, number, ".msg"), env, help);
}

// A record without a list counts as done, so the message is not kept for another try. 2 means that
// the bounce goes to postmaster.
int mta_list_post(const char* sender, MailUserRecord* rec, uint32_t number) {
  if (rec == nullptr || rec->list == nullptr) return 1;
  ListEnv env = mta_list_env();
  if (env.dir.empty()) return 0;
  ListPostResult r = list_post(sender, rec->list.get(), mspool_path(env.dir, number, ".msg"), env, nullptr, false);
  if (r == LIST_FAILED) return 0;
  if (r == LIST_BOUNCE_TO_POSTMASTER) return 2;
  return 1;
}

void muser_lists_periodic(const char* arg) {
  (void)arg;
  if (g_muser_index == nullptr || g_smtpd_cfg == nullptr) return;
  ListEnv env = mta_list_env();
  if (env.dir.empty()) return;
  // The names are copied first, so the walk over the index has ended before a record is locked or
  // list work starts.
  std::vector<std::string> names;
  for (const MailUserIndexEntry& e : *g_muser_index)
    if (e.type == MUT_LIST) names.push_back(e.name);
  for (const std::string& name : names) {
    MailUserRecord* rec = muser_find(name.c_str(), MUSER_LOCK);
    // A record that cannot be had now is skipped for this pass, without waiting.
    if (rec == nullptr) continue;
    if (rec->list != nullptr) list_periodic(rec->list.get(), env);
    muser_release_record(rec);
  }
}
