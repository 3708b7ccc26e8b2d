// The sample configuration in sample/: it builds, the mailer's loaders take
// it, and it dumps back to a description that builds the same bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/lang.h"
#include "tests/support/scratch.h"
#include "tools/kovconf/conf.h"

namespace {

// The two samples: a point and its hub, each with the files it builds.
struct Sample {
  const char* name;
  std::vector<const char*> files;
  const char* own;   // main address
  const char* peer;  // its one node
};
const Sample kSamples[] = {
    {"point.toml", {"general.kov", "nodes.kov", "events.kov"}, "2:9999/1.1", "Sample Hub"},
    {"hub.toml", {"general.kov", "nodes.kov", "server.kov"}, "2:9999/1", "Sample Point"},
};
std::string sample_path(const Sample& s) {
  return std::string(KOV_SOURCE_DIR) + "/sample/" + s.name;
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::vector<uint8_t> data;
  std::string err;
  EXPECT_TRUE(conf_read_file(path, &data, &err)) << err;
  return data;
}

// What tools/make-sample.sh does: every <KOVSAMPLE>/.../ directory of the
// sample, created under the run directory.
void make_sample_dirs(const std::string& run, const std::string& sample) {
  std::vector<uint8_t> text = read_all(sample);
  std::string s(text.begin(), text.end());
  const std::string mark = "<KOVSAMPLE>/";
  for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at + 1)) {
    size_t end = s.find_first_of("\"\n", at);
    std::string path =
        s.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
    path.resize(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    if (!path.empty()) std::filesystem::create_directories(run + "/" + path);
  }
}

TEST(ConfSample, BuildsLoadsAndDumpsBack) {
  for (const Sample& sample : kSamples) {
    SCOPED_TRACE(sample.name);
    const std::string kSample = sample_path(sample);
    ScratchDir run("kovsample"), again("kovsample");
    ASSERT_TRUE(run.ok() && again.ok());
    ASSERT_EQ(setenv("KOVSAMPLE", run.path.c_str(), 1), 0);
    make_sample_dirs(run.path, kSample);
    std::string err;
    ASSERT_EQ(conf_build(kSample, run.path, &err), 0) << err;
    for (const char* f : sample.files) EXPECT_TRUE(std::filesystem::exists(run.file(f))) << f;

    std::string out;
    ASSERT_EQ(conf_dump(run.path, "", &out, &err), 0) << err;
    ASSERT_EQ(conf_build_text(out, again.path, &err), 0) << err << "\n" << out;
    for (const char* f : sample.files) EXPECT_EQ(read_all(run.file(f)), read_all(again.file(f))) << f;

    // The mailer's loaders take it, with the directories it checks in place.
    if (g_msgtab_blob == nullptr) {
      ASSERT_EQ(LANG_OK,
                lang_read_section(KOV_TEST_DAT, LANG_MAIN, &g_msgtab_blob, &g_msgtab, &g_msgtab_count));
    }
    ASSERT_EQ(chmod(run.file("general.kov").c_str(), 0600), 0);
    ASSERT_EQ(chmod(run.file("nodes.kov").c_str(), 0600), 0);
    ASSERT_EQ(cfg_load_dir(run.path.c_str(), nullptr, &err, CFG_LOAD_GENERAL_ONLY), CFG_OK) << err;
    EXPECT_EQ(std::string(g_cfg.inbound_dir), run.path + "/inbound/");
    EXPECT_EQ(std::string(g_cfg.queue_dir), run.path + "/queue/");
    EXPECT_EQ(g_cfg.aka_count, 1);
    char own[40];
    EXPECT_STREQ(addr_format(own, g_cfg.akas[0]), sample.own);
    ASSERT_EQ(cfg_nodes_load_from(run.path.c_str(), nullptr), NODES_OK);
    ASSERT_EQ(g_cfg.node_count, 1);
    EXPECT_STREQ(g_cfg.nodes[0].name, sample.peer);
    EXPECT_EQ(cfg_node_send_kind(g_cfg.nodes[0]), LINK_BINKP);
    EXPECT_EQ(cfg_node_fetch_kind(g_cfg.nodes[0]), LINK_BINKP);
    ASSERT_NE(g_cfg.nodes[0].secrets, nullptr);
    EXPECT_STREQ(g_cfg.nodes[0].secrets->session_password, "sample");
    cfg_nodes_close();
    cfg_nodes_free();
    cfg_general_free();

    // A rebuild replaces the files and keeps the permissions given to them.
    ASSERT_EQ(conf_build(kSample, run.path, &err), 0) << err;
    struct stat st;
    ASSERT_EQ(stat(run.file("nodes.kov").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_all(run.file("nodes.kov")), read_all(again.file("nodes.kov")));
  }
}

// tools/make-sample.sh with the kovconf program of this build, when built.
TEST(ConfSample, MakeSampleScript) {
  std::string kovconf = std::string(KOV_BINARY_DIR) + "/kovconf";
  if (!std::filesystem::exists(kovconf)) GTEST_SKIP() << "kovconf is not built";
  for (const Sample& sample : kSamples) {
    SCOPED_TRACE(sample.name);
    ScratchDir run("kovsample"), direct("kovsample");
    ASSERT_TRUE(run.ok() && direct.ok());
    std::string cmd = std::string(KOV_SOURCE_DIR) + "/tools/make-sample.sh '" + run.path + "/run' '" +
                      kovconf + "' '" + sample_path(sample) + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_TRUE(std::filesystem::is_directory(run.path + "/run/inbound"));
    EXPECT_TRUE(std::filesystem::is_directory(run.path + "/run/outbound"));
    // The same bytes as a build through the library.
    ASSERT_EQ(setenv("KOVSAMPLE", direct.path.c_str(), 1), 0);
    std::string err;
    ASSERT_EQ(conf_build(sample_path(sample), direct.path, &err), 0) << err;
    for (const char* f : sample.files)
      EXPECT_EQ(read_all(run.path + "/run/" + f), read_all(direct.file(f))) << f;
  }
}

}  // namespace
