/*
 * Drives the update in a fixed order: finish a step left half done, clear stray work files, check
 * the version, back up, then convert until general.kov is current. Each pass of the loop looks up
 * the row for g_upd_version and g_upd_beta, and run_step runs its converter and commits the
 * result. The loop ends because the converters move those globals on. The run marker is written
 * after the backups and removed after success.
 */
#include "updater/upd_main.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/cfg_general.h"
#include "updater/upd_chain.h"
#include "updater/upd_file.h"
#include "updater/upd_general.h"

namespace {

constexpr const char* kRunMark = "kovupdate.run";
constexpr const char* kBackups[] = {"nodes", "general",  "wdialup", "dostcpip", "ftpserv", "ftpuser",
                                    "mail",  "mailuser", "gateway", "binkd",    "server"};
// The work files a step may leave when it is stopped before its job list.
constexpr const char* kWork[] = {"general.tmp", "nodes.tmp", "gateway.tmp", "route.tmp", "ftpserv.tmp"};

void say(const char* text) { std::fputs(text, stderr); }

// Case is ignored, so -F works as -f. With a further argument on the line neither option is
// recognised.
bool one_arg(int argc, char** argv, const char* want) { return argc == 2 && strcasecmp(argv[1], want) == 0; }

bool make_backups() {
  say("Backing up your *.KOV files...\n");
  for (const char* base : kBackups) {
    std::string kov = std::string(base) + ".kov", bak = std::string(base) + ".bak";
    if (!upd_exists(kov.c_str())) continue;
    if (!upd_copy_file(kov.c_str(), bak.c_str())) {
      std::fprintf(stderr, "Couldn't back up %s to %s; nothing was changed.\n", kov.c_str(), bak.c_str());
      return false;
    }
  }
  // The marker comes last: a run stopped among the copies leaves none, so the next run makes the
  // backups again.
  FILE* m = upd_create(kRunMark);
  return m != nullptr && upd_close_work(m) && upd_sync_dir();
}

bool run_step(const UpdChainRow& r) {
  if (r.announce)
    std::fprintf(stderr, "Version %i.%.2i beta %i to %i.%.2i beta %i... \n", g_upd_version >> 8,
                 g_upd_version & 0xFF, g_upd_beta, r.to_version >> 8, r.to_version & 0xFF, r.to_beta);
  // Saved because upd_general_step sets the globals to the target version before it converts
  // anything, while the failure message must name the version the files still have.
  uint16_t from = g_upd_version;
  uint8_t from_beta = g_upd_beta;
  if (r.step(r.to_version, r.to_beta) && upd_commit_job()) return true;
  upd_drop_job();
  std::fprintf(stderr,
               "Couldn't convert the files of version %i.%.2i beta %i (a file is cut short or cannot be "
               "written); they are left at that version.\n",
               from >> 8, from & 0xFF, from_beta);
  return false;
}

}  // namespace

int upd_main(int argc, char** argv) {
  std::fprintf(stderr, "Kovaline update program for version %i.%.2i beta %i.\n", 2, 24, 0);
  // One buffer serves the whole run. upd_general_step keeps the config record in it, so it has to
  // exist before the first step.
  if (g_upd_buf == nullptr) g_upd_buf = static_cast<uint8_t*>(std::malloc(UPD_BUF_SIZE));
  if (g_upd_buf == nullptr) return 1;
  // A step that was stopped after its job list was written is finished
  // first: until then general.kov may still carry the step's old version.
  if (!upd_recover_job()) {
    say("Couldn't finish the step an earlier run left (kovupdate.job); nothing was changed.\n");
    return 1;
  }
  // This must follow the recovery above, since a pending job may still need its work files.
  for (const char* w : kWork) std::remove(w);
  for (const char* base : kBackups) std::remove((std::string(base) + ".bak.tmp").c_str());

  if (!upd_exists("general.kov")) {
    if (one_arg(argc, argv, "-rpm")) {
      say("No .kov files found to update.  Assuming this is a fresh install.\n");
      return 0;
    }
    say("Update program couldn't locate GENERAL.KOV file.\n"
        "Please run this program from the directory containing GENERAL.KOV.\n");
    return 1;
  }
  uint16_t version = 0, stored = 0;
  uint8_t beta = 0;
  if (!upd_read_version("general.kov", &version, &beta, &stored)) {
    say("GENERAL.KOV is too short to be a configuration file; it is left as it is.\n");
    return 1;
  }
  // The high byte is the major version and the low byte the minor, so 99 means 0.99. The word is
  // tested both as stored and descrambled.
  if (stored <= 99 || version <= 98) {
    say("Your configuration files are version 0.99 or lower: please install this version anew.\n");
    return 1;
  }
  std::fprintf(stderr, CFG_SCRAMBLE_KEY, version >> 8, version & 0xFF, beta);
  // With -f the two version checks below are passed over and no layout is converted; the files
  // just get the stamp. The checks above still apply.
  bool force = one_arg(argc, argv, "-f");
  // A version the chain cannot bring up to date (one no release had, or a
  // newer one than this program's) is refused before anything changes: the
  // mailer would not load the files either way.
  if (!force && !upd_chain_complete(version, beta)) {
    std::fprintf(stderr,
                 "GENERAL.KOV is of version %i.%.2i beta %i, which this program cannot update to %i.%.2i "
                 "beta %i; no file was changed.\n",
                 version >> 8, version & 0xFF, beta, 2, 24, 0);
    return 1;
  }
  // Version and beta are packed into one number that sorts by major, minor and then beta: 2.19
  // beta 2 is 0x021302, 2.24 beta 0 is 0x021800.
  if (!force && (uint32_t(version) << 8 | beta) > UPD_CURRENT) {
    std::fprintf(stderr, "GENERAL.KOV is of version %i.%.2i beta %i, newer than this program; no file was changed.\n",
                 version >> 8, version & 0xFF, beta);
    return 1;
  }

  if (upd_exists(kRunMark)) {
    say("Carrying on with an update that was stopped; the backups it made are kept.\n");
  } else if (!make_backups()) {
    return 1;
  }
  // The start is what general.kov says now, so a resumed run goes on after the last step that was
  // committed.
  g_upd_version = version;
  g_upd_beta = beta;
  if (force) {
    say("Forced version number stamp.\n");
    if (!upd_stamp_version(CFG_VERSION, 0) || !upd_commit_job()) {
      upd_drop_job();
      say("Couldn't stamp the version; the files are left as they were.\n");
      return 1;
    }
  } else {
    say("Upgrading...\n");
    while ((uint32_t(g_upd_version) << 8 | g_upd_beta) < UPD_CURRENT) {
      const UpdChainRow* r = upd_chain_find(g_upd_version, g_upd_beta);
      // Leaving here keeps kovupdate.run in place, and the steps already committed stay in effect.
      if (r == nullptr || !run_step(*r)) return 1;
    }
  }
  std::remove(kRunMark);
  upd_sync_dir();
  say("Done.\nUpdate completed.\n");
  return 0;
}
