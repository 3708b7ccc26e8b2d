// The small fixed system the targets of the store, the queue and the
// sessions run against, made once per process: scratch directories for
// every directory the configuration names, our addresses 2:5020/1 and
// 2:5020/1.1, one mail account, and a node table of three peers:
//   2:50/7     id 7, directory link, receipts wanted, manifest mode 1
//   2:50/8     id 8, e-mail link through account 0, receipts wanted
//   2:5020/200 id 9, binkp, secure, session password "secret"
// fuzz_fido_end() drops what an input left in memory and on disk the way
// the end of a processing cycle does, so that every input starts from the
// same state and nothing grows from input to input. With KOV_FUZZ_LOG set
// the log lines go to standard output (to see what one input does).
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "fido/mft.h"
#include "fido/q_add.h"
#include "fido/q_store.h"
#include "fuzz/fuzz_scratch.h"
#include "tests/support/node_table.h"

struct FuzzFido {
  std::string root;
  std::string queue, work, temp, in, sec, out, sem, netmail;  // each with '/'
  FtnAddr own[2];
  MailAccount account{};
  TestNodeTable* nodes = nullptr;
  NodeRecord* dir_peer = nullptr;
  NodeRecord* mail_peer = nullptr;
  NodeRecord* bink_peer = nullptr;
  NodeSecrets bink_secrets{};
  char password[16] = "secret";
};

inline void fuzz_fido_set_dir(char* field, size_t size, const std::string& dir) {
  std::snprintf(field, size, "%s", dir.c_str());
}

inline FuzzFido& fuzz_fido() {
  static FuzzFido* f = [] {
    auto* e = new FuzzFido();
    e->root = fuzz_scratch_dir("kovfz", FUZZ_SCRATCH_DIR_MAX);
    e->queue = fuzz_subdir(e->root, "q");
    e->work = fuzz_subdir(e->root, "w");
    e->temp = fuzz_subdir(e->root, "t");
    e->in = fuzz_subdir(e->root, "in");
    e->sec = fuzz_subdir(e->root, "sec");
    e->out = fuzz_subdir(e->root, "out");
    e->sem = fuzz_subdir(e->root, "sem");
    e->netmail = fuzz_subdir(e->root, "nm");
    if (e->root.size() > FUZZ_SCRATCH_DIR_MAX) std::abort();  // the directory fields hold 80 bytes
    g_cfg = GeneralConfig{};
    fuzz_fido_set_dir(g_cfg.queue_dir, sizeof g_cfg.queue_dir, e->queue);
    fuzz_fido_set_dir(g_cfg.work_dir, sizeof g_cfg.work_dir, e->work);
    fuzz_fido_set_dir(g_cfg.temp_dir, sizeof g_cfg.temp_dir, e->temp);
    fuzz_fido_set_dir(g_cfg.inbound_dir, sizeof g_cfg.inbound_dir, e->in);
    fuzz_fido_set_dir(g_cfg.secure_inbound_dir, sizeof g_cfg.secure_inbound_dir, e->sec);
    fuzz_fido_set_dir(g_cfg.semaphore_dir, sizeof g_cfg.semaphore_dir, e->sem);
    fuzz_fido_set_dir(g_cfg.mailer_sem_dir, sizeof g_cfg.mailer_sem_dir, e->sem);
    fuzz_fido_set_dir(g_cfg.mailer_dir, sizeof g_cfg.mailer_dir, e->out);
    fuzz_fido_set_dir(g_cfg.netmail_dir, sizeof g_cfg.netmail_dir, e->netmail);
    std::snprintf(g_cfg.system_name, sizeof g_cfg.system_name, "Fuzz System");
    std::snprintf(g_cfg.sysop_name, sizeof g_cfg.sysop_name, "Fuzz Sysop");
    g_cfg.next_queue_number = 1;
    g_cfg.keep_days = 5;
    if (std::getenv("KOV_FUZZ_LOG") != nullptr) {
      g_cfg.log_echo = 1;
      g_cfg.log_mask = 0x7F;
    }
    e->own[0] = addr_parse("2:5020/1");
    e->own[1] = addr_parse("2:5020/1.1");
    g_cfg.akas = e->own;
    g_cfg.aka_count = 2;
    std::snprintf(e->account.mail_user, sizeof e->account.mail_user, "fido");
    std::snprintf(e->account.mail_domain, sizeof e->account.mail_domain, "kov.test");
    g_cfg.accounts = &e->account;
    g_cfg.account_count = 1;

    e->nodes = new TestNodeTable(4);
    e->dir_peer = e->nodes->add("2:50/7", LINK_DIR, 7);
    e->dir_peer->link_kinds |= NODE_LINK_RECEIPTS;
    e->dir_peer->flags = 1;  // manifest mode 1: a receipt file per answer
    e->mail_peer = e->nodes->add("2:50/8", LINK_MAIL, 8);
    e->mail_peer->link_kinds |= NODE_LINK_RECEIPTS;
    static_cast<MailLink*>(e->mail_peer->send_link)->account_mask = 1;
    std::snprintf(static_cast<MailLink*>(e->mail_peer->send_link)->address, sizeof(MailLink::address),
                  "peer@kov.test");
    e->bink_peer = e->nodes->add("2:5020/200", LINK_BINKP, 9);
    e->bink_peer->flags |= NODE_SECURE | NODE_SELECTED_SEND;
    e->bink_secrets.session_password = e->password;
    e->bink_peer->secrets = &e->bink_secrets;
    return e;
  }();
  return *f;
}

// The end of a cycle: the queue list and its files, the manifests' name
// table, and every scratch directory emptied.
inline void fuzz_fido_end() {
  FuzzFido& e = fuzz_fido();
  q_end_run();
  q_shutdown();
  mft_merge_current();
  for (const std::string* d : {&e.queue, &e.work, &e.temp, &e.in, &e.sec, &e.out, &e.sem, &e.netmail})
    fuzz_empty_dir(*d);
  g_cfg.next_queue_number = 1;
  // Sessions and queues change the run-time bits of the peers.
  e.dir_peer->flags = 1;
  e.mail_peer->flags = 0;
  e.bink_peer->flags = NODE_SECURE | NODE_SELECTED_SEND;
  for (NodeRecord* n : {e.dir_peer, e.mail_peer, e.bink_peer}) n->state = 0;
}
