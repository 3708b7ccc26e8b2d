// kovconf descriptions as a sysop writes them: any text is built; when it
// builds, its dump must build again into the same bytes, file by file, and
// dump into the same text.
//
// queue.no goes into the queue directory the description names. So that no
// input can make the build write outside the scratch directory, only
// descriptions whose general.queue_dir is absent or a plain relative path
// are built, with the scratch directory as the working directory during
// the build (run with an absolute -artifact_prefix, as tools/fuzz.sh does).
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "tools/kovconf/conf.h"

namespace {

struct Env {
  std::string root, a, b, queue_no;
  int home = -1;  // the working directory to go back to
};

const Env& env() {
  static Env e = [] {
    Env r;
    r.root = fuzz_scratch_dir("fuzz_kovconf");
    r.a = fuzz_subdir(r.root, "a");
    r.b = fuzz_subdir(r.root, "b");
    fuzz_subdir(r.root, "q");
    r.queue_no = r.root + "/q/queue.no";
    r.home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (r.home < 0) std::abort();
    return r;
  }();
  return e;
}

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_kovconf: %s\n%s\n", what, detail.c_str());
  std::abort();
}

std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out[e.path().filename().string()] = fuzz_read_file(e.path().string());
  }
  return out;
}

// A queue directory that stays inside the working directory: relative,
// plain characters, no "..".
bool queue_dir_safe(const toml::table& root) {
  const toml::table* general = root["general"].as_table();
  if (!general) return true;
  const toml::node* q = general->get("queue_dir");
  if (!q) return true;
  const toml::value<std::string>* s = q->as_string();
  if (!s) return true;  // not a text: the build refuses it
  const std::string& d = s->get();
  if (d.empty()) return true;
  if (d[0] == '/' || d.find("..") != std::string::npos) return false;
  for (char c : d)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '.' && c != '_' && c != '-')
      return false;
  return true;
}

struct InScratch {
  explicit InScratch(const Env& e) {
    if (chdir(e.root.c_str()) != 0) std::abort();
  }
  ~InScratch() {
    if (fchdir(env().home) != 0) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Env& e = env();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string err;
  if (conf_text_check(text, &err)) {
    // Parsed as the build parses it, never meeting what trips the parser.
    bool masked = false;
    toml::parse_result parsed = toml::parse(conf_text_masked(text, &masked));
    if (parsed && masked) parsed = toml::parse(text);
    if (parsed && !queue_dir_safe(parsed.table())) return 0;
  }
  fuzz_empty_dir(e.a);
  fuzz_empty_dir(e.b);
  unlink(e.queue_no.c_str());
  InScratch here(e);

  err.clear();
  if (conf_build_text(text, e.a, &err) != 0) {
    if (err.empty()) fail("a refused description without a reason", text);
    if (!files_of(e.a).empty()) fail("a refused description left files", err);
    return 0;
  }
  std::map<std::string, std::string> built = files_of(e.a);
  std::string dumped;
  if (conf_dump(e.a, "", &dumped, &err) != 0) {
    // Only a description that built no file at all has nothing to dump.
    if (!built.empty()) fail("a built configuration does not dump", err);
    return 0;
  }
  const std::string queue_no = fuzz_read_file(e.queue_no);
  unlink(e.queue_no.c_str());
  if (conf_build_text(dumped, e.b, &err) != 0) fail("a dump does not build", err + "\n" + dumped);
  if (files_of(e.b) != built) fail("the build of the dump differs", dumped);
  if (fuzz_read_file(e.queue_no) != queue_no) fail("queue.no of the dump differs", dumped);
  std::string again;
  if (conf_dump(e.b, "", &again, &err) != 0) fail("the rebuilt configuration does not dump", err);
  if (again != dumped) fail("the dump of the rebuilt configuration differs", dumped + "\n----\n" + again);
  return 0;
}
