/*
 * Exercises buffered and unbuffered file handles on real files, from opening by mode string
 * through unique names, line and bit input, seeking, copying and moving to range locks. A fixture
 * test works in a fresh directory under /tmp, prepares files with standard streams and reads
 * results back the same way, so a mistake in the handle code cannot hide itself. Output may wait
 * in a handle's buffer, so what the file shows depends on an earlier flush, sync, cut or close.
 * Write failures are provoked with /dev/full, a file-size limit or a small tmpfs. Such limits,
 * like the umask and signal handlers, belong to the whole process, so tests that change them in
 * their own process put them back before checking results.
 */
#include "core/fio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/os_time.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

class FioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/fio_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error_code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void put(const std::string& name, const std::string& data) const {
    // The temporary stream is destroyed at the end of this statement, so the data has left the
    // stream when put returns. An existing file is replaced.
    std::ofstream(path(name), std::ios::binary) << data;
  }
  std::string get(const std::string& name) const { return slurp(path(name)); }
  // A missing file reads as an empty string, so tests that must tell missing from empty also ask
  // has or the file size.
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool has(const std::string& name) const { return fs::exists(path(name)); }
  // Gives bare names of the direct entries, subdirectories included, sorted by the set so that
  // they can be compared with a literal list.
  std::set<std::string> names(const std::string& sub = "") const {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(sub.empty() ? dir_ : path(sub))) out.insert(e.path().filename());
    return out;
  }
  // A caller buffer for `u` opens: room for the rewritten name.
  std::vector<char> buffer(const std::string& p) const {
    // The vector starts zeroed, so the copied name is terminated. A rewritten name can be longer
    // than the one given: "name" may become "name.100" or "inbound.fil".
    std::vector<char> b(p.size() + 64, '\0');
    std::memcpy(b.data(), p.data(), p.size());
    return b;
  }
  std::string dir_;
};

// These empty classes share the fixture but give each topic its own suite name, so that a test
// filter can pick one topic.
class FioOpen : public FioTest {};
class FioUniqueOpen : public FioTest {};
class FioGets : public FioTest {};
class FioUngetc : public FioTest {};
class FioSeek : public FioTest {};
class FioEof : public FioTest {};
class FioTell : public FioTest {};
class FioTempName : public FioTest {};
class FioReadBits : public FioTest {};
class FioBlock : public FioTest {};
class FioCopy : public FioTest {};
class FioPrintf : public FioTest {};
class FioClose : public FioTest {};
class FioMove : public FioTest {};
class FioMoveUnique : public FioTest {};
class FioExists : public FioTest {};
class FioDelete : public FioTest {};
class FioTimes : public FioTest {};

std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  // i * 7 alone would repeat every 256 bytes. The i / 251 term breaks that: byte 0 is 0, byte 256
  // is 1 and byte 8192 is 32, so a block copied twice or taken from the wrong offset shows up in a
  // comparison.
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251) & 0xFF);
  return s;
}

// ---------------------------------------------------------------- opening

struct ModeCase {
  const char* mode;
  // The access mode expected from fcntl on the open descriptor.
  int access;
  // A missing file is created; where this is false, opening a missing file must return null.
  bool creates;
  bool truncates;
  // An existing file makes the open fail, unless unique is set too; then another name is tried
  // instead.
  bool exclusive;
  bool unique;
  // The position starts at the end of the file. On the five-byte file "ea+bCs" starts at 5 and
  // "e+bCs" at 0.
  bool to_end;
  // A b among the leading letters turns buffering on, while one after the C does not: "rbCssb" is
  // buffered and "rCssb" is not.
  bool buffered;
  // Digits after the b set the size, as in "rb512Css"; without them it is 4096. An unbuffered row
  // holds 0, which is not compared.
  uint32_t buf_size;
};

// The mode strings in use. "u+bCssb" has a `b` right after `+`, so by the
// letter rules it is buffered.
const ModeCase kModes[] = {
    {"rbCs", O_RDONLY, false, false, false, false, false, true, 4096},
    {"rbCss", O_RDONLY, false, false, false, false, false, true, 4096},
    {"rbCssb", O_RDONLY, false, false, false, false, false, true, 4096},
    {"rbCssw", O_RDONLY, false, false, false, false, false, true, 4096},
    {"rb512Css", O_RDONLY, false, false, false, false, false, true, 512},
    {"rCs", O_RDONLY, false, false, false, false, false, false, 0},
    {"rCss", O_RDONLY, false, false, false, false, false, false, 0},
    {"rCssb", O_RDONLY, false, false, false, false, false, false, 0},
    {"r", O_RDONLY, false, false, false, false, false, false, 0},
    {"rs", O_RDONLY, false, false, false, false, false, false, 0},
    {"c+bCs", O_RDWR, true, true, false, false, false, true, 4096},
    {"cb+Cs", O_RDWR, true, true, false, false, false, true, 4096},
    {"+bcCs", O_RDWR, true, true, false, false, false, true, 4096},
    {"c+bCssb", O_RDWR, true, true, false, false, false, true, 4096},
    {"+bCs", O_RDWR, false, false, false, false, false, true, 4096},
    {"+bCss", O_RDWR, false, false, false, false, false, true, 4096},
    {"+bsw", O_RDWR, false, false, false, false, false, true, 4096},
    {"wcbCs", O_WRONLY, true, true, false, false, false, true, 4096},
    {"wbcCs", O_WRONLY, true, true, false, false, false, true, 4096},
    {"cwbCs", O_WRONLY, true, true, false, false, false, true, 4096},
    {"cwbCssw", O_WRONLY, true, true, false, false, false, true, 4096},
    {"wcCs", O_WRONLY, true, true, false, false, false, false, 0},
    {"cwCs", O_WRONLY, true, true, false, false, false, false, 0},
    {"wcCssb", O_WRONLY, true, true, false, false, false, false, 0},
    {"cwCssb", O_WRONLY, true, true, false, false, false, false, 0},
    {"wnbCs", O_WRONLY, true, false, true, false, false, true, 4096},
    {"n+Cssb", O_RDWR, true, false, true, false, false, false, 0},
    {"u+bCs", O_RDWR, true, false, true, true, false, true, 4096},
    {"u+bCssb", O_RDWR, true, false, true, true, false, true, 4096},
    {"u+Cssb", O_RDWR, true, false, true, true, false, false, 0},
    {"uwCssb", O_WRONLY, true, false, true, true, false, false, 0},
    {"wuCs", O_WRONLY, true, false, true, true, false, false, 0},
    {"ea+bCs", O_RDWR, true, false, false, false, true, true, 4096},
    {"e+bCs", O_RDWR, true, false, false, false, false, true, 4096},
    {"ae+Cs", O_RDWR, true, false, false, false, true, false, 0},
    {"ae+Cssw", O_RDWR, true, false, false, false, true, false, 0},
    {"a+Cssb", O_RDWR, false, false, false, false, true, false, 0},
    {"c+", O_RDWR, true, true, false, false, false, false, 0},
};

TEST_F(FioOpen, ModeTableOnExistingFile) {
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.mode);
    // Each row starts from the same five bytes, whatever the mode before it did to the file.
    put("f.dat", "hello");
    auto name = buffer(path("f.dat"));
    FileHandle* h = fio_open(name.data(), c.mode);
    // An exclusive open without unique must refuse the present file and leave its content alone.
    // The file stays for the next row, where put replaces it.
    if (c.exclusive && !c.unique) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(get("f.dat"), "hello");
      continue;
    }
    ASSERT_NE(h, nullptr);
    if (c.unique) {
      // The asked name is taken, so the last character of the extension becomes the first counter
      // digit, and the buffer now names the new file.
      EXPECT_EQ(std::string(name.data()), path("f.da0"));
      EXPECT_EQ(get("f.dat"), "hello");
    }
    EXPECT_EQ(fcntl(h->fd, F_GETFL) & O_ACCMODE, c.access);
    EXPECT_EQ(h->buf != nullptr, c.buffered);
    EXPECT_EQ((h->flags & FIO_BUFFERED) != 0, c.buffered);
    if (c.buffered) {
      EXPECT_EQ(h->buf_size, c.buf_size);
    }
    EXPECT_EQ(h->bits_left, 8);
    // Expected length after opening: 0 for a newly made unique file or a truncated one, otherwise
    // the 5 bytes of "hello".
    long size = c.unique ? 0 : (c.truncates ? 0 : 5);
    EXPECT_EQ(fio_tell(h), c.to_end ? size : 0);
    EXPECT_EQ(fio_close(h), 0);
    if (!c.unique) {
      EXPECT_EQ(long(fs::file_size(path("f.dat"))), size);
    }
    // After a unique open the buffer names f.da0, so the original f.dat needs a removal of its
    // own.
    fs::remove(name.data());
    if (c.unique) fs::remove(path("f.dat"));
  }
}

TEST_F(FioOpen, ModeTableOnMissingFile) {
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.mode);
    auto name = buffer(path("new.dat"));
    FileHandle* h = fio_open(name.data(), c.mode);
    EXPECT_EQ(h != nullptr, c.creates);
    if (h) {
      // A unique open also keeps the asked name when nobody has taken it; the counter starts only
      // after a collision.
      EXPECT_EQ(std::string(name.data()), path("new.dat"));
      EXPECT_TRUE(has("new.dat"));
      EXPECT_EQ(fio_close(h), 0);
      fs::remove(path("new.dat"));
    }
    // Holds for rows that fail too: a refused open must not leave an empty file behind.
    EXPECT_TRUE(names().empty());
  }
}

TEST_F(FioOpen, CreatedFilesAre0666UnderTheUmask) {
  // A fixed umask makes the result independent of the environment: 0666 without the bits of 022 is
  // 0644. The modes are collected first and compared after the umask is restored.
  mode_t old = umask(022);
  const char* modes[] = {"wcCs", "c+", "e+bCs", "n+Cssb", "u+bCs"};
  std::vector<mode_t> got;
  for (const char* m : modes) {
    auto name = buffer(path(std::string("m_") + m));
    FileHandle* h = fio_open(name.data(), m);
    if (h == nullptr) {
      // The placeholder keeps got in step with modes, so that the message below names the right
      // mode.
      got.push_back(0);
      continue;
    }
    fio_close(h);
    struct stat st;
    got.push_back(stat(name.data(), &st) == 0 ? st.st_mode & 07777 : 0);
  }
  umask(old);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], mode_t(0644)) << modes[i];
}

TEST_F(FioOpen, ConstPathRefusesUnique) {
  const std::string p = path("FILE.PKT");
  // c_str() gives a const pointer. A unique open has to write the chosen name into the caller's
  // buffer, which such a path does not allow, so it fails before anything is created. Exclusive
  // creation without u needs no rewriting and still works.
  EXPECT_EQ(fio_open(p.c_str(), "u+bCs"), nullptr);
  EXPECT_TRUE(names().empty());
  FileHandle* h = fio_open(p.c_str(), "wnbCs");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fio_close(h), 0);
}

// ------------------------------------------------------------ unique names

std::vector<std::string> unique_sequence(const std::string& start) {
  // Runs the name stepper alone, without touching the disk. The zeroed FioUnique marks the start
  // of a sequence, and each step rewrites the name in the buffer until the stepper returns 0. The
  // 16 spare bytes cover growth, such as the four characters of "name" turning into "inbound.fil",
  // and the cap stops a sequence that would never end.
  std::vector<char> buf(start.size() + 16, '\0');
  std::memcpy(buf.data(), start.data(), start.size());
  FioUnique u{};
  std::vector<std::string> out;
  while (fio_unique_step(&u, buf.data())) {
    out.emplace_back(buf.data());
    if (out.size() > 100000) break;
  }
  return out;
}

TEST(FioUniqueNames, CounterSequence) {
  auto s = unique_sequence("a/b/FILE.PKT");
  // The counter is in base 36 without leading zeros: 36 endings of one digit, 36 * 35 = 1260 of
  // two and 36 * 36 * 35 = 45360 of three, then one fixed last resort. So index 36 reads "10" and
  // index 1296 reads "100".
  ASSERT_EQ(s.size(), 36u + 1260u + 45360u + 1u);
  EXPECT_EQ(s[0], "a/b/FILE.PK0");
  EXPECT_EQ(s[9], "a/b/FILE.PK9");
  EXPECT_EQ(s[10], "a/b/FILE.PKa");
  EXPECT_EQ(s[35], "a/b/FILE.PKz");
  EXPECT_EQ(s[36], "a/b/FILE.P10");
  EXPECT_EQ(s[1295], "a/b/FILE.Pzz");
  EXPECT_EQ(s[1296], "a/b/FILE.100");
  EXPECT_EQ(s[46655], "a/b/FILE.zzz");
  EXPECT_EQ(s[46656], "a/b/inbound.fil");
  EXPECT_EQ(std::set<std::string>(s.begin(), s.end()).size(), s.size());
}

TEST(FioUniqueNames, ShortAndMissingExtensions) {
  // A short extension grows until it has three characters: "x.a" gives "x.a0", then "x.10". A
  // longer one is cut to three and the base name to eight. An extension that already ends in a
  // digit starts counting there, so "FILE.PK3" comes first as itself.
  struct Case {
    const char* start;
    size_t index;
    const char* name;
  } cases[] = {
      {"name", 0, "name.0"},   {"name", 35, "name.z"},    {"name", 36, "name.10"},
      {"name", 1296, "name.100"}, {"d/x.a", 0, "d/x.a0"},   {"d/x.a", 36, "d/x.10"},
      {"d/x.a", 1296, "d/x.100"}, {"x.ab", 0, "x.ab0"},     {"x.ab", 36, "x.a10"},
      {"x.ab", 1296, "x.100"},    {"x.html", 0, "x.ht0"},   {"x.html", 36, "x.h10"},
      {"FILE.PK3", 0, "FILE.PK3"}, {"FILE.PK3", 1, "FILE.PK4"}, {"verylongname.pkt", 0, "verylong.pk0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " #" + std::to_string(c.index));
    auto s = unique_sequence(c.start);
    ASSERT_GT(s.size(), c.index);
    EXPECT_EQ(s[c.index], c.name);
    // The last resort replaces the whole final component but keeps the directory in front of it.
    EXPECT_EQ(s.back(), std::string(c.start).find('/') == std::string::npos ? "inbound.fil" : "d/inbound.fil");
  }
  // Starting at 3 leaves the digits 3 to z, which is 33 one-digit names instead of 36.
  EXPECT_EQ(unique_sequence("FILE.PK3").size(), 33u + 1260u + 45360u + 1u);
}

TEST(FioUniqueNames, ArcmailSequence) {
  auto s = unique_sequence("out/0000fffe.mo3");
  // 16 two-letter stems with 36 endings each make 576. The stem of the given name comes first,
  // starting at 0 although the name ends in 3. Then the days run from "su" to "sa", so "mo0"
  // appears again at index 72. Halfway, at 288, the base name turns to zeros.
  ASSERT_EQ(s.size(), 576u);
  EXPECT_EQ(s[0], "out/0000fffe.mo0");
  EXPECT_EQ(s[35], "out/0000fffe.moz");
  EXPECT_EQ(s[36], "out/0000fffe.su0");
  EXPECT_EQ(s[71], "out/0000fffe.suz");
  EXPECT_EQ(s[72], "out/0000fffe.mo0");
  EXPECT_EQ(s[287], "out/0000fffe.saz");
  EXPECT_EQ(s[288], "out/00000000.su0");
  EXPECT_EQ(s[323], "out/00000000.suz");
  EXPECT_EQ(s[575], "out/00000000.saz");

  auto upper = unique_sequence("0000FFFE.WE1");
  ASSERT_EQ(upper.size(), 576u);
  // The given stem keeps its letter case; the stems that follow are in lower case.
  EXPECT_EQ(upper[0], "0000FFFE.WE0");
  EXPECT_EQ(upper[36], "0000FFFE.su0");
  // Not ARCmail: second letter outside the set, or too short an extension.
  EXPECT_EQ(unique_sequence("a.tic")[0], "a.ti0");
  EXPECT_EQ(unique_sequence("a.fr")[0], "a.fr0");
}

TEST_F(FioUniqueOpen, CreatesTheNextFreeName) {
  fs::create_directories(path("a/b"));
  put("a/b/FILE.PKT", "old");
  auto name = buffer(path("a/b/FILE.PKT"));
  FileHandle* h = fio_open(name.data(), "u+bCs");
  ASSERT_NE(h, nullptr);
  // The rewritten buffer is how the caller learns which file it got. The file under the asked name
  // must stay as it was.
  EXPECT_EQ(std::string(name.data()), path("a/b/FILE.PK0"));
  EXPECT_EQ(fio_write("new", 1, 3, h), 3u);
  EXPECT_EQ(fio_close(h), 0);
  EXPECT_EQ(get("a/b/FILE.PKT"), "old");
  EXPECT_EQ(get("a/b/FILE.PK0"), "new");
}

TEST_F(FioUniqueOpen, CounterStartsAtTheDigitAlreadyThere) {
  put("FILE.PK3", "old");
  auto name = buffer(path("FILE.PK3"));
  FileHandle* h = fio_open(name.data(), "wuCs");
  ASSERT_NE(h, nullptr);
  fio_close(h);
  // The sequence starts with FILE.PK3 itself, which is taken, so the next digit is the first free
  // name.
  EXPECT_EQ(std::string(name.data()), path("FILE.PK4"));
  EXPECT_EQ(names(), (std::set<std::string>{"FILE.PK3", "FILE.PK4"}));
}

TEST_F(FioUniqueOpen, SkipsEveryTakenName) {
  put("FILE.PKT", "");
  // Takes all 36 one-digit endings, which pushes the open on to the two-digit name FILE.P10.
  for (const char* d = "0123456789abcdefghijklmnopqrstuvwxyz"; *d; ++d) put(std::string("FILE.PK") + *d, "");
  auto name = buffer(path("FILE.PKT"));
  FileHandle* h = fio_open(name.data(), "u+Cssb");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->buf, nullptr);
  fio_close(h);
  EXPECT_EQ(std::string(name.data()), path("FILE.P10"));
}

TEST_F(FioUniqueOpen, MissingDirectoryGivesNull) {
  auto name = buffer(path("nowhere/FILE.PKT"));
  // No candidate can be created in a directory that is not there, so the result is null, and the
  // directory itself is not made either.
  EXPECT_EQ(fio_open(name.data(), "u+bCs"), nullptr);
  EXPECT_TRUE(names().empty());
}

TEST_F(FioUniqueOpen, ThreadsNeverCollide) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 10; ++round) {
    std::string sub = "r" + std::to_string(round);
    fs::create_directory(path(sub));
    std::vector<std::vector<char>> bufs(kThreads);
    // An int for each thread, not a bool: the elements of vector<bool> share bytes, so writes from
    // different threads would race.
    std::vector<int> ok(kThreads, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      bufs[t] = buffer(path(sub + "/FILE.PKT"));
      // The index is captured by value, so each thread uses just its own slots of bufs and ok, and
      // both vectors keep their size while the threads run.
      threads.emplace_back([&, t] {
        ++ready;
        // Spins until all threads have started, so that their opens compete for the same name at
        // nearly the same moment.
        while (ready.load() < kThreads) {
        }
        FileHandle* h = fio_open(bufs[t].data(), "u+bCs");
        if (h == nullptr) return;
        std::string id = std::to_string(t);
        ok[t] = fio_write(id.data(), 1, id.size(), h) == id.size() && fio_close(h) == 0;
      });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> got;
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_TRUE(ok[t]);
      got.insert(bufs[t].data());
      // Each file must hold the number of the thread that was given its name. Two threads sharing
      // a file would spoil one content or leave fewer than 8 names.
      EXPECT_EQ(slurp(bufs[t].data()), std::to_string(t));
    }
    EXPECT_EQ(got.size(), size_t(kThreads));
    EXPECT_EQ(names(sub).size(), size_t(kThreads));
  }
}

// ------------------------------------------------------------- line input

std::vector<std::string> all_lines(FileHandle* h, int n) {
  std::vector<std::string> out;
  // One byte more than n for the terminator, so fio_gets delivers at most n characters for each
  // call.
  std::vector<char> buf(size_t(n) + 1);
  while (fio_gets(buf, h) != nullptr) {
    out.emplace_back(buf.data());
    if (out.size() > 1000) break;
  }
  return out;
}

TEST_F(FioGets, LineEndsAndCutsAcrossBufferSizes) {
  // "\r\n" comes back as "\n", while a lone "\r" ends the line and is kept. A zero byte ends a
  // line too and is dropped. When exactly n characters fit, the line end stays for the next call:
  // "abcd\n" with n = 4 gives "abcd" and then "\n".
  struct Case {
    std::string data;
    int n;
    std::vector<std::string> lines;
  } cases[] = {
      {"abc\r\ndef\rghi\n", 100, {"abc\n", "def\r", "ghi\n"}},
      {"abcdefg\n", 4, {"abcd", "efg\n"}},
      {"abcd\n", 4, {"abcd", "\n"}},
      {"abc\r\n", 3, {"abc", "\n"}},
      {std::string("ab\0cd\n", 6), 100, {"ab", "cd\n"}},
      {"ab\r", 100, {"ab\r"}},
      {"ab\ncd", 100, {"ab\n", "cd"}},
      {"\r\r\n\n", 100, {"\r", "\n", "\n"}},
      {"ab\n", 1, {"a", "b", "\n"}},
      {"", 100, {}},
  };
  // Buffers of 1, 2 and 3 bytes force refills in the middle of lines, also between "\r" and "\n",
  // where the reader has to look ahead.
  for (const char* mode : {"rb1Cs", "rb2Cs", "rb3Cs", "rbCs"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode) + " n=" + std::to_string(c.n) + " [" + c.data + "]");
      put("t.txt", c.data);
      FileHandle* h = fio_open(path("t.txt").c_str(), mode);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(all_lines(h, c.n), c.lines);
      fio_close(h);
    }
  }
}

TEST_F(FioGets, UnbufferedHandleGivesNull) {
  put("t.txt", "abc\n");
  FileHandle* h = fio_open(path("t.txt").c_str(), "rCs");
  ASSERT_NE(h, nullptr);
  char buf[16] = "junk";
  // Line input needs a buffer. Without one it empties the caller's string and consumes nothing, so
  // the next fio_getc still gets the first byte.
  EXPECT_EQ(fio_gets(buf, h), nullptr);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(fio_getc(h), 'a');
  fio_close(h);
}

TEST_F(FioGets, TrimAndHeapCopy) {
  put("t.txt", "abc\r\ndef\rghi\n");
  FileHandle* h = fio_open(path("t.txt").c_str(), "rbCs");
  ASSERT_NE(h, nullptr);
  char buf[32];
  // The trimming form drops the line end, be it "\r\n" or a lone "\r"; the heap copy below keeps
  // it.
  ASSERT_NE(fio_gets_trim(buf, h), nullptr);
  EXPECT_STREQ(buf, "abc");
  ASSERT_NE(fio_gets_trim(buf, h), nullptr);
  EXPECT_STREQ(buf, "def");
  char* line = fio_read_line_dup(h);
  EXPECT_STREQ(line, "ghi\n");
  std::free(line);
  // At the end of the file the result is an empty heap string, not null, and the caller still has
  // to free it.
  line = fio_read_line_dup(h);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "");
  std::free(line);
  fio_close(h);
}

// --------------------------------------------------------------- push-back

TEST_F(FioUngetc, AtBufferEdgesAndRightAfterRefill) {
  put("t.txt", "abcdefgh");
  FileHandle* h = fio_open(path("t.txt").c_str(), "rb4Cs");
  ASSERT_NE(h, nullptr);
  char four[4];
  ASSERT_EQ(fio_read(four, 1, 4, h), 4u);
  // Four bytes have used up the four-byte buffer, so the push-back goes into its last place. It
  // changes the buffer, not the file, and steps the position back from 4 to 3.
  EXPECT_EQ(fio_ungetc('X', h), 'X');
  EXPECT_EQ(fio_tell(h), 3);
  EXPECT_EQ(fio_getc(h), 'X');
  EXPECT_EQ(fio_getc(h), 'e');  // refills
  // Just one byte has been taken since the refill, so the push-back lands in the very first place
  // of the buffer.
  EXPECT_EQ(fio_ungetc('Q', h), 'Q');
  char two[2];
  ASSERT_EQ(fio_read(two, 1, 2, h), 2u);
  EXPECT_EQ(std::string(two, 2), "Qf");
  EXPECT_EQ(fio_ungetc('f', h), 'f');
  char buf[16];
  ASSERT_NE(fio_gets(buf, h), nullptr);
  EXPECT_STREQ(buf, "fgh");
  fio_close(h);

  FileHandle* u = fio_open(path("t.txt").c_str(), "rCs");
  ASSERT_NE(u, nullptr);
  // There is no buffer to push into; the answer is -2, so it differs from the -1 used for the end
  // of the file.
  EXPECT_EQ(fio_ungetc('a', u), -2);
  fio_close(u);
}

TEST_F(FioUngetc, PushedBackEndMakesOneReadEmpty) {
  put("t.txt", "ab");
  FileHandle* h = fio_open(path("t.txt").c_str(), "rbCs");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fio_getc(h), 'a');
  // -1 is not stored as a byte and does not step back over 'a'. It makes a single read return
  // nothing, after which reading goes on at 'b'.
  fio_ungetc(-1, h);
  char c;
  EXPECT_EQ(fio_read(&c, 1, 1, h), 0u);
  EXPECT_EQ(fio_read(&c, 1, 1, h), 1u);
  EXPECT_EQ(c, 'b');
  fio_close(h);
}

// ------------------------------------------------------------- positioning

TEST_F(FioSeek, BackInsideReadBufferThenWrite) {
  // The first fio_getc loads all ten bytes, so the descriptor already stands at 10 while the
  // caller is further back. Writes must land at the caller's position: after 6 reads, a seek by -3
  // leads to 3 and gives "012X456789". The whence values 0, 1 and 2 count from the start, the
  // current position and the end.
  struct Case {
    int reads;
    long offset;
    int whence;
    const char* write;
    const char* result;
  } cases[] = {
      {8, 2, 0, "AB", "01AB456789"},
      {6, -3, 1, "X", "012X456789"},
      {10, 0, 0, "Z", "Z123456789"},
      {3, 0, 1, "Z", "012Z456789"},  // no seek: still the logical position
      {4, -1, 2, "!", "012345678!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    put("t.dat", "0123456789");
    FileHandle* h = fio_open(path("t.dat").c_str(), "+bCs");
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < c.reads; ++i) ASSERT_EQ(fio_getc(h), '0' + i);
    // An offset of 0 from the current position stands for no seek at all, so that case goes
    // straight from reading to writing.
    if (c.offset != 0 || c.whence != 1) {
      ASSERT_EQ(fio_seek(h, c.offset, c.whence), 0);
    }
    ASSERT_EQ(fio_write(c.write, 1, std::strlen(c.write), h), std::strlen(c.write));
    EXPECT_EQ(fio_close(h), 0);
    EXPECT_EQ(get("t.dat"), c.result);
  }
}

TEST_F(FioSeek, InsideTheReadBufferMakesNoSystemCall) {
  put("t.dat", "0123456789");
  FileHandle* h = fio_open(path("t.dat").c_str(), "+bCs");
  ASSERT_NE(h, nullptr);
  char five[5];
  ASSERT_EQ(fio_read(five, 1, 5, h), 5u);
  int fd = h->fd;
  // The whole file is in the buffer by now, so the seeks and reads below must work without the
  // descriptor.
  h->fd = -1;  // any system call now fails
  EXPECT_EQ(fio_seek(h, 1, 0), 0);
  EXPECT_EQ(fio_getc(h), '1');
  // Position 2 after reading '1', plus 2, is 4.
  EXPECT_EQ(fio_seek(h, 2, 1), 0);
  EXPECT_EQ(fio_getc(h), '4');
  // 10 lies just behind the last buffered byte and still counts as inside the buffer.
  EXPECT_EQ(fio_seek(h, 10, 0), 0);
  EXPECT_EQ(fio_tell(h), 10);
  EXPECT_EQ(fio_seek(h, 3, 0), 0);
  // A target the descriptor would have to reach fails and moves nothing.
  EXPECT_EQ(fio_seek(h, 0, 2), 1);
  EXPECT_EQ(fio_tell(h), 3);
  // The real descriptor has to return before the handle needs it again for the seek from the end
  // and for closing.
  h->fd = fd;
  EXPECT_EQ(fio_getc(h), '3');
  // A negative target is refused with 1, and the position stays at 4.
  EXPECT_EQ(fio_seek(h, -1, 0), 1);
  EXPECT_EQ(fio_tell(h), 4);
  EXPECT_EQ(fio_seek(h, -2, 2), 0);
  EXPECT_EQ(fio_getc(h), '8');
  fio_close(h);
}

TEST_F(FioEof, AtTheEndBeforeAReadFails) {
  for (const char* mode : {"rbCs", "rb2Cs", "rCs"}) {
    SCOPED_TRACE(mode);
    put("t.dat", "abc");
    FileHandle* h = fio_open(path("t.dat").c_str(), mode);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fio_eof(h), 0);
    char buf[3];
    ASSERT_EQ(fio_read(buf, 1, 3, h), 3u);
    // Unlike feof, which needs a failed read first, fio_eof answers 1 as soon as the position
    // reaches the end. Seeking back makes it 0 again.
    EXPECT_EQ(fio_eof(h), 1);
    EXPECT_EQ(fio_getc(h), -1);
    EXPECT_EQ(fio_eof(h), 1);
    EXPECT_EQ(fio_seek(h, 1, 0), 0);
    EXPECT_EQ(fio_eof(h), 0);
    EXPECT_EQ(fio_getc(h), 'b');
    fio_close(h);
  }
}

TEST_F(FioTell, InEachState) {
  put("t.dat", "0123456789");
  FileHandle* h = fio_open(path("t.dat").c_str(), "+bCs");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fio_tell(h), 0);  // idle
  EXPECT_EQ(fio_getc(h), '0');
  EXPECT_TRUE(h->flags & FIO_READING);
  // One fio_getc has loaded the whole file, so file_pos is 10 while the logical position is 10 -
  // 10 + 1 = 1.
  EXPECT_EQ(h->file_pos, 10);
  EXPECT_EQ(fio_tell(h), 1);  // reading: file_pos - buf_len + buf_pos
  fio_ungetc('0', h);
  EXPECT_EQ(fio_tell(h), 0);
  EXPECT_EQ(fio_getc(h), '0');
  EXPECT_EQ(fio_seek(h, 7, 0), 0);
  EXPECT_EQ(fio_tell(h), 7);
  EXPECT_EQ(fio_putc('x', h), 'x');
  EXPECT_TRUE(h->flags & FIO_WRITING);
  // The pending byte counts although it is not in the file yet: 7 + 1 = 8. It replaces byte 7, so
  // the file keeps its ten bytes and the append open below starts at 10.
  EXPECT_EQ(fio_tell(h), 8);  // writing: file_pos + buf_pos
  EXPECT_EQ(fio_flush(h), 0);
  EXPECT_EQ(h->flags & (FIO_READING | FIO_WRITING), 0);
  EXPECT_EQ(fio_tell(h), 8);  // idle again
  fio_close(h);

  h = fio_open(path("t.dat").c_str(), "ea+bCs");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fio_tell(h), 10);
  fio_close(h);

  h = fio_open(path("t.dat").c_str(), "rCs");
  ASSERT_NE(h, nullptr);
  char buf[3];
  ASSERT_EQ(fio_read(buf, 1, 3, h), 3u);
  EXPECT_EQ(fio_tell(h), 3);
  fio_close(h);
}

TEST_F(FioTempName, SkipsExistingNamesOneCounterValueEach) {
  std::vector<char> buf(dir_.size() + 64);
  std::string d = dir_ + "/";
  // The returned counter value is also the name, in hexadecimal. Each call moves the counter on,
  // so with v0 + 1 to v0 + 3 taken below, the next call must give v0 + 4.
  uint32_t v0 = fio_temp_name(buf.data(), d.c_str());
  char expect[64];
  std::snprintf(expect, sizeof expect, "%x.kvt", v0);
  EXPECT_EQ(std::string(buf.data()), d + expect);
  EXPECT_TRUE(names().empty());  // nothing created
  for (uint32_t k = 1; k <= 3; ++k) {
    std::snprintf(expect, sizeof expect, "%x.kvt", v0 + k);
    put(expect, "");
  }
  uint32_t v = fio_temp_name(buf.data(), d.c_str());
  EXPECT_EQ(v, v0 + 4);
  std::snprintf(expect, sizeof expect, "%x.kvt", v0 + 4);
  EXPECT_EQ(std::string(buf.data()), d + expect);

  // A directory or a link (even one leading nowhere) under the name
  // keeps it taken too.
  std::snprintf(expect, sizeof expect, "%x.kvt", v + 1);
  ASSERT_EQ(mkdir((d + expect).c_str(), 0755), 0);
  std::snprintf(expect, sizeof expect, "%x.kvt", v + 2);
  // The link's target does not exist, so a test that follows links would wrongly call this name
  // free.
  ASSERT_EQ(symlink((d + "nowhere").c_str(), (d + expect).c_str()), 0);
  EXPECT_EQ(fio_temp_name(buf.data(), d.c_str()), v + 3);

  // In a folder that is not there, or a file where the folder should be,
  // a name still comes back at once (its open fails).
  put("plain", "x");
  for (const std::string& where : {d + "missing/", d + "plain/"}) {
    uint32_t w = fio_temp_name(buf.data(), where.c_str());
    std::snprintf(expect, sizeof expect, "%x.kvt", w);
    EXPECT_EQ(std::string(buf.data()), where + expect);
  }
}

// -------------------------------------------------------------- bit reader

TEST_F(FioReadBits, MsbFirstAcrossByteAndBufferBoundaries) {
  const std::string data = pattern_bytes(37);
  put("bits.dat", data);
  // The widths do not line up with bytes, so values cross byte and buffer ends at many places. 31
  // is the widest, which keeps each value non-negative and apart from -1.
  const int widths[] = {3, 5, 7, 1, 9, 12, 4, 16, 2, 8, 13, 31, 6};
  for (const char* mode : {"rb1Cs", "rb2Cs", "rb3Cs", "rbCs"}) {
    SCOPED_TRACE(mode);
    FileHandle* h = fio_open(path("bits.dat").c_str(), mode);
    ASSERT_NE(h, nullptr);
    size_t bit = 0, total = data.size() * 8;
    for (int i = 0;; ++i) {
      int n = widths[i % (sizeof widths / sizeof widths[0])];
      int got = fio_read_bits(h, n);
      // A read that asks for more bits than remain gives -1, not a shortened value. Of the 296
      // bits here, 293 are used when a width of 8 comes up with just 3 left.
      if (bit + size_t(n) > total) {
        EXPECT_EQ(got, -1);
        break;
      }
      // The expected value is built from the raw bytes, highest bit first.
      long want = 0;
      for (int k = 0; k < n; ++k, ++bit)
        want = (want << 1) | ((static_cast<unsigned char>(data[bit / 8]) >> (7 - bit % 8)) & 1);
      ASSERT_EQ(got, want) << "at bit " << bit - size_t(n);
    }
    fio_close(h);
  }
  FileHandle* u = fio_open(path("bits.dat").c_str(), "rCs");
  ASSERT_NE(u, nullptr);
  // On an unbuffered handle the bit reader gives 0, which the result alone does not tell from five
  // zero bits.
  EXPECT_EQ(fio_read_bits(u, 5), 0);
  fio_close(u);
}

// ---------------------------------------------------------- block transfer

TEST_F(FioBlock, LargeReadsBypassTheBuffer) {
  const std::string data = pattern_bytes(10000);
  put("big.dat", data);
  FileHandle* h = fio_open(path("big.dat").c_str(), "rb16Cs");
  ASSERT_NE(h, nullptr);
  std::string out(10, '\0');
  ASSERT_EQ(fio_read(out.data(), 1, 10, h), 10u);  // through the buffer
  EXPECT_EQ(out, data.substr(0, 10));
  EXPECT_TRUE(h->flags & FIO_READING);
  out.assign(5000, '\0');
  // The buffer holds 16 bytes, of which 6 are unread. They must come first, and the remaining 4994
  // then go directly to the caller's memory.
  ASSERT_EQ(fio_read(out.data(), 1, 5000, h), 5000u);
  EXPECT_EQ(out, data.substr(10, 5000));
  EXPECT_EQ(h->flags & FIO_READING, 0);  // read straight into the caller's memory
  EXPECT_EQ(fio_tell(h), 5010);
  EXPECT_EQ(fio_getc(h), static_cast<unsigned char>(data[5010]));
  out.assign(7 * 1000, '\0');
  // 4989 bytes remain, enough for 712 items of 7 with 5 bytes over. The count leaves out the
  // partial item, but its bytes are still stored and consumed, so the next read returns 0.
  EXPECT_EQ(fio_read(out.data(), 7, 1000, h), (10000u - 5011u) / 7u);  // whole items only
  EXPECT_EQ(out.substr(0, 10000 - 5011), data.substr(5011));
  EXPECT_EQ(fio_read(out.data(), 1, 1, h), 0u);
  fio_close(h);
}

TEST_F(FioBlock, LargeWritesBypassTheBuffer) {
  const std::string data = pattern_bytes(200);
  FileHandle* h = fio_open(path("w.dat").c_str(), "wcb16Cs");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(fio_write(data.data(), 1, 3, h), 3u);
  EXPECT_EQ(h->buf_pos, 3u);
  // The 3 waiting bytes must reach the file before the 100 that skip the buffer, or the order
  // would break. The file then has 103 bytes.
  ASSERT_EQ(fio_write(data.data() + 3, 1, 100, h), 100u);
  EXPECT_EQ(h->buf_pos, 0u);
  EXPECT_EQ(fs::file_size(path("w.dat")), 103u);
  ASSERT_EQ(fio_write(data.data() + 103, 1, 10, h), 10u);
  // 10 bytes are waiting in a buffer of 16: 6 more fill it, it is written out, and 4 stay.
  ASSERT_EQ(fio_write(data.data() + 113, 1, 10, h), 10u);  // fills, drains, keeps 4
  EXPECT_EQ(h->buf_pos, 4u);
  ASSERT_EQ(fio_write(data.data() + 123, 11, 7, h), 7u);
  EXPECT_EQ(fio_tell(h), 200);
  EXPECT_EQ(fio_close(h), 0);
  EXPECT_EQ(get("w.dat"), data);
}

TEST_F(FioBlock, ReadAfterWriteKeepsPendingData) {
  put("t.dat", "0123456789");
  FileHandle* h = fio_open(path("t.dat").c_str(), "+bCs");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(fio_write("ab", 1, 2, h), 2u);
  // Reading right after writing, without a seek, must first write out "ab" and then go on at byte
  // 2.
  EXPECT_EQ(fio_getc(h), '2');
  EXPECT_EQ(fio_close(h), 0);
  EXPECT_EQ(get("t.dat"), "ab23456789");
}

// ------------------------------------------------------------------ copies

TEST_F(FioCopy, StreamCopiesTheRest) {
  const std::string data = pattern_bytes(20000);
  put("src.dat", data);
  FileHandle* src = fio_open(path("src.dat").c_str(), "rb512Css");
  FileHandle* dst = fio_open(path("dst.dat").c_str(), "wcbCs");
  ASSERT_TRUE(src && dst);
  char skip[100];
  // Part of the source is already in its buffer, so the copy must start at the logical position,
  // not at that of the descriptor.
  ASSERT_EQ(fio_read(skip, 1, 100, src), 100u);
  EXPECT_EQ(fio_copy_stream(src, dst), 0);
  fio_close(src);
  EXPECT_EQ(fio_close(dst), 0);
  EXPECT_EQ(get("dst.dat"), data.substr(100));
}

TEST_F(FioCopy, CopyNStopsAtCountOrEnd) {
  const std::string data = pattern_bytes(20000);
  put("src.dat", data);
  // 8192 is the block size that also shows in the failing copy below, so 8192 and 8193 stand on
  // either side of a block. A count beyond the end of the file copies what is there and still
  // returns 1.
  for (long n : {0L, 1L, 8192L, 8193L, 19999L, 20000L, 50000L}) {
    SCOPED_TRACE(n);
    FileHandle* src = fio_open(path("src.dat").c_str(), "rbCs");
    FileHandle* dst = fio_open(path("dst.dat").c_str(), "wcCs");
    ASSERT_TRUE(src && dst);
    EXPECT_EQ(fio_copy_n(src, dst, n), 1);
    fio_close(src);
    EXPECT_EQ(fio_close(dst), 0);
    EXPECT_EQ(get("dst.dat"), data.substr(0, size_t(std::min(n, 20000L))));
  }
}

TEST_F(FioCopy, ShortWrites) {
  const std::string data = pattern_bytes(20000);
  put("src.dat", data);
  FileHandle* src = fio_open(path("src.dat").c_str(), "rbCs");
  // /dev/full can be opened, but each write of data to it fails with ENOSPC.
  FileHandle* full = fio_open("/dev/full", "wCs");
  ASSERT_TRUE(src && full);
  // A failed copy gives a nonzero result, here the size of the block that could not be written.
  EXPECT_EQ(fio_copy_stream(src, full), 8192);
  fio_close(full);
  fio_close(src);

  // The handles stay reachable, so a leak checker does not turn the exit
  // code of the dying child into its own.
  static FileHandle* volatile s_src;
  static FileHandle* volatile s_full;
  // Runs in the child process of the death test. fio_copy_rest and fio_copy_n end the process with
  // code 255 on a short write, so reaching the last exit(0) means that the failure went unnoticed,
  // and code 1 means that the files could not be opened.
  auto copy_to_full = [&](bool rest) {
    s_src = fio_open(path("src.dat").c_str(), "rbCs");
    s_full = fio_open("/dev/full", "wCs");
    if (s_src == nullptr || s_full == nullptr) std::exit(1);
    if (rest)
      fio_copy_rest(s_src, s_full);
    else
      fio_copy_n(s_src, s_full, 100);
    std::exit(0);
  };
  EXPECT_EXIT(copy_to_full(true), ::testing::ExitedWithCode(255), "");
  EXPECT_EXIT(copy_to_full(false), ::testing::ExitedWithCode(255), "");
}

TEST_F(FioPrintf, CutAt1024) {
  FileHandle* h = fio_open(path("p.txt").c_str(), "wcbCs");
  ASSERT_NE(h, nullptr);
  std::string longtext(2000, 'x');
  // The formatted text is cut to 1023 characters, leaving one of the 1024 bytes for the
  // terminator. The cut does not count as a failure, and neither does an empty result.
  EXPECT_EQ(fio_printf(h, "%s", longtext.c_str()), 1);
  EXPECT_EQ(fio_printf(h, "|%d|%s|", 42, "ok"), 1);
  EXPECT_EQ(fio_printf(h, "%s", ""), 1);
  EXPECT_EQ(fio_close(h), 0);
  EXPECT_EQ(get("p.txt"), std::string(1023, 'x') + "|42|ok|");

  FileHandle* full = fio_open("/dev/full", "wCs");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(fio_printf(full, "abc"), 0);
  fio_close(full);
}

// ---------------------------------------------------- write errors, closing

TEST_F(FioClose, ReportsWriteFailures) {
  // Pending data that cannot be written at close.
  FileHandle* h = fio_open("/dev/full", "wbCs");
  ASSERT_NE(h, nullptr);
  // The bytes fit into the buffer, so the write succeeds. The device refuses them only at close,
  // whose result is then the last chance to notice the loss.
  EXPECT_EQ(fio_write("0123456789", 1, 10, h), 10u);
  EXPECT_EQ(fio_close(h), -1);

  // A drain that failed earlier, its result ignored by the caller.
  h = fio_open("/dev/full", "wb4Cs");
  ASSERT_NE(h, nullptr);
  // The buffer of 4 is written out in the middle of the loop and fails there. The handle has to
  // remember this until close.
  for (char c : std::string("0123456789")) (void)fio_putc(c, h);
  EXPECT_EQ(fio_close(h), -1);

  // A drain inside a seek.
  h = fio_open("/dev/full", "wbCs");
  ASSERT_NE(h, nullptr);
  fio_putc('x', h);
  // A seek from writing has to empty the buffer first; that failure is remembered as well.
  fio_seek(h, 0, 0);
  EXPECT_EQ(fio_close(h), -1);

  // fio_flush reports it, once.
  h = fio_open("/dev/full", "wb4Cs");
  ASSERT_NE(h, nullptr);
  // Ten bytes do not fit into four, so the device is reached at once and no item counts as
  // written.
  EXPECT_EQ(fio_write("0123456789", 1, 10, h), 0u);
  // Reporting the error also clears it, so the second flush and the close both return 0.
  EXPECT_EQ(fio_flush(h), -1);
  EXPECT_EQ(fio_flush(h), 0);
  EXPECT_EQ(fio_close(h), 0);

  // Unbuffered.
  h = fio_open("/dev/full", "wCs");
  ASSERT_NE(h, nullptr);
  // Without a buffer the write fails at once, and close still reports it.
  EXPECT_EQ(fio_write("0123456789", 1, 10, h), 0u);
  EXPECT_EQ(fio_close(h), -1);

  h = fio_open(path("ok.dat").c_str(), "wcbCs");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fio_write("0123456789", 1, 10, h), 10u);
  EXPECT_EQ(fio_close(h), 0);
}

TEST_F(FioClose, SyncFlushesAndCommits) {
  FileHandle* h = fio_open(path("s.dat").c_str(), "wcbCs");
  ASSERT_NE(h, nullptr);
  fio_write("data", 1, 4, h);
  EXPECT_EQ(fio_sync(h), 0);
  // The file is read while the handle is still open, so the data must have left the buffer through
  // fio_sync.
  EXPECT_EQ(get("s.dat"), "data");
  EXPECT_EQ(fio_close(h), 0);

  h = fio_open("/dev/full", "wbCs");
  ASSERT_NE(h, nullptr);
  fio_write("data", 1, 4, h);
  EXPECT_EQ(fio_sync(h), -1);
  fio_close(h);
}

// A group on two file systems, one file of it failing: the others are
// flushed and reported safe, the failing one never is, wherever it stands
// in the group.
TEST_F(FioClose, SyncGroupReportsEachFile) {
  char shm_tmpl[] = "/dev/shm/fio_group.XXXXXX";
  // Without a usable /dev/shm, all files of the group live in the test directory and the rest of
  // the test is the same.
  bool shm = mkdtemp(shm_tmpl) != nullptr;
  std::string other = shm ? std::string(shm_tmpl) + "/o.dat" : path("o.dat");
  for (size_t bad = 0; bad < 4; ++bad) {
    std::vector<std::string> names = {path("a.dat"), other, path("b.dat"), path("c.dat")};
    std::vector<FileHandle*> hs;
    // Buffers of 64 KiB hold even the 32 KiB file whole, so nothing reaches the disk before the
    // group sync runs under the limit.
    for (const std::string& n : names) hs.push_back(fio_open(n.c_str(), "wcb65536Cs"));
    for (FileHandle* h : hs) ASSERT_NE(h, nullptr);
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG instead of ending the
    // process.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, so it can be raised again afterwards. 16 KiB stops the 32
    // KiB file, while the others hold just their own path.
    small.rlim_cur = 16 * 1024;
    std::string big(32 * 1024, 'x');
    for (size_t i = 0; i < hs.size(); ++i) {
      const std::string& d = i == bad ? big : names[i];
      ASSERT_EQ(fio_write(d.data(), 1, d.size(), hs[i]), d.size());
    }
    // Still in the buffers: the group's sync writes them, under the limit.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // Starting from -1 shows a file whose entry was never filled in.
    std::vector<int> errs(hs.size(), -1);
    fio_sync_group(hs.data(), hs.size(), errs.data());
    // The limit is lifted before any check, so that it cannot disturb the test's own output.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    for (size_t i = 0; i < hs.size(); ++i) {
      fio_close(hs[i]);
      if (i == bad) {
        EXPECT_NE(errs[i], 0) << bad;
        continue;
      }
      EXPECT_EQ(errs[i], 0) << bad << " " << i;
      EXPECT_EQ(slurp(names[i]), names[i]);
    }
  }
  if (shm) fs::remove_all(shm_tmpl);
}

// ------------------------------------------------------------------ moving

std::set<std::string> temp_names(const std::string& dir) {
  // Lists leftovers of copies by the .kvt extension that fio_temp_name gives; after a finished or
  // cleanly failed move the set must be empty.
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".kvt") out.insert(e.path().filename());
  return out;
}

TEST_F(FioMove, RenamesAndReplaces) {
  put("a", "one");
  put("b", "old");
  EXPECT_EQ(fio_move(path("a").c_str(), path("b").c_str()), 1);
  EXPECT_FALSE(has("a"));
  EXPECT_EQ(get("b"), "one");
  EXPECT_EQ(fio_move(path("missing").c_str(), path("c").c_str()), 0);
  EXPECT_FALSE(has("c"));
}

TEST_F(FioMove, RenameWithoutReplaceKeepsATakenName) {
  put("a", "one");
  put("b", "old");
  // The result is an errno value, with 0 for success, unlike fio_move, where 1 means success.
  EXPECT_EQ(fio_rename_noreplace(path("a").c_str(), path("b").c_str()), EEXIST);
  EXPECT_EQ(get("a"), "one");
  EXPECT_EQ(get("b"), "old");
  EXPECT_EQ(fio_rename_noreplace(path("a").c_str(), path("c").c_str()), 0);
  EXPECT_FALSE(has("a"));
  EXPECT_EQ(get("c"), "one");
}

TEST_F(FioMove, AcrossFileSystems) {
  struct stat shm, tmp;
  // A rename works only within one file system. If both places are on the same device, the copying
  // path would not be reached, so the test is skipped.
  if (stat("/dev/shm", &shm) != 0 || stat(dir_.c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm (the copy is tested through fio_copy_over)";
  char tmpl[] = "/dev/shm/fio_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string src = std::string(tmpl) + "/FILE.PKT";
  const std::string data = pattern_bytes(30000);
  std::ofstream(src, std::ios::binary) << data;
  put("FILE.PKT", "old");
  EXPECT_EQ(fio_move(src.c_str(), path("FILE.PKT").c_str()), 1);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(get("FILE.PKT"), data);
  EXPECT_TRUE(temp_names(dir_).empty());
  fs::remove_all(tmpl);
}

TEST_F(FioMove, CopyOverCommitsThroughATemporary) {
  const std::string data = pattern_bytes(30000);
  put("src", data);
  put("dst", "old");
  // Unlike a move, fio_copy_over keeps the source. The temporary file turns into the target, so
  // none may remain.
  EXPECT_EQ(fio_copy_over(path("src").c_str(), path("dst").c_str()), 1);
  EXPECT_EQ(get("src"), data);
  EXPECT_EQ(get("dst"), data);
  EXPECT_TRUE(temp_names(dir_).empty());
  EXPECT_EQ(fio_copy_over(path("src").c_str(), path("nodir/dst").c_str()), 0);
  EXPECT_EQ(fio_copy_over(path("nosrc").c_str(), path("dst2").c_str()), 0);
  EXPECT_FALSE(has("dst2"));
}

TEST_F(FioMove, FailedCopyLeavesTheSource) {
  // rename over a non-empty directory fails, and so does the copy's rename.
  put("src", "payload");
  fs::create_directory(path("dst"));
  // The entry inside matters: rename can replace an empty directory only with another directory,
  // and a non-empty one not at all. Neither the move nor its copy can finish.
  put("dst/inside", "x");
  EXPECT_EQ(fio_move(path("src").c_str(), path("dst").c_str()), 0);
  EXPECT_EQ(get("src"), "payload");
  EXPECT_EQ(get("dst/inside"), "x");
  EXPECT_TRUE(temp_names(dir_).empty());

  // A copy cut short by a file-size limit (writes fail with EFBIG).
  const std::string data = pattern_bytes(64 * 1024);
  put("big", data);
  put("target", "old");
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 16 * 1024;
  // 16 KiB lets the copy of the 64 KiB file start but not finish.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int r = fio_copy_over(path("big").c_str(), path("target").c_str());
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(get("big"), data);
  // The old target survives because the new content replaces it only after the copy is complete.
  EXPECT_EQ(get("target"), "old");
  EXPECT_TRUE(temp_names(dir_).empty());
}

TEST_F(FioMoveUnique, NeverReplacesAnExistingFile) {
  put("src1", "first");
  auto dst = buffer(path("FILE.PKT"));
  EXPECT_EQ(fio_move_unique(path("src1").c_str(), dst.data()), 1);
  EXPECT_EQ(std::string(dst.data()), path("FILE.PKT"));
  EXPECT_EQ(get("FILE.PKT"), "first");
  EXPECT_FALSE(has("src1"));

  put("src2", "second");
  dst = buffer(path("FILE.PKT"));
  // The free name search works as in a unique open, and the buffer tells the caller where the file
  // went.
  EXPECT_EQ(fio_move_unique(path("src2").c_str(), dst.data()), 1);
  EXPECT_EQ(std::string(dst.data()), path("FILE.PK0"));
  EXPECT_EQ(get("FILE.PKT"), "first");
  EXPECT_EQ(get("FILE.PK0"), "second");
  EXPECT_FALSE(has("src2"));

  dst = buffer(path("FILE.PKT"));
  // A missing source must not leave an empty file under a reserved name, which the list of names
  // below proves.
  EXPECT_EQ(fio_move_unique(path("missing").c_str(), dst.data()), 0);
  EXPECT_EQ(names(), (std::set<std::string>{"FILE.PKT", "FILE.PK0"}));
}

// Across file systems: the source on a tmpfs, the target directory on the
// scratch disk (or the other way round), as when extracted archive members
// are moved into the inbound.
TEST_F(FioMoveUnique, AcrossFileSystemsTakesAFreeNameAndLeavesNoTemporary) {
  TmpfsMount other(path("other"), 1024);
  // Mounting may need rights that the test run lacks, so a failed mount skips the test instead of
  // failing it.
  if (!other.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  fs::create_directory(path("in"));
  struct Case {
    std::vector<std::string> present;  // names already in the inbound
    const char* asked;
    const char* got;
  };
  const Case cases[] = {
      {{}, "FILE.PKT", "FILE.PKT"},
      {{"FILE.PKT"}, "FILE.PKT", "FILE.PK0"},
      {{"FILE.PKT", "FILE.PK0"}, "FILE.PKT", "FILE.PK1"},
      {{"0000fffe.mo3"}, "0000fffe.mo3", "0000fffe.mo0"},
  };
  const std::string data = pattern_bytes(100000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    // Empties the target directory, so that just the names of the current case are taken.
    for (auto& e : fs::directory_iterator(path("in"))) fs::remove(e.path());
    for (const std::string& n : c.present) put("in/" + n, "old " + n);
    std::string src = other.dir + "/member";
    std::ofstream(src, std::ios::binary) << data;
    auto dst = buffer(path("in/") + c.asked);
    EXPECT_EQ(fio_move_unique(src.c_str(), dst.data()), 1);
    EXPECT_EQ(std::string(dst.data()), path("in/") + c.got);
    EXPECT_EQ(get(std::string("in/") + c.got), data);
    for (const std::string& n : c.present) EXPECT_EQ(get("in/" + n), "old " + n);
    EXPECT_FALSE(fs::exists(src));
    EXPECT_TRUE(temp_names(path("in")).empty());
    // Exactly one new entry: the moved file and no other trace of the copy.
    EXPECT_EQ(names("in").size(), c.present.size() + 1);
  }
}

// A full file system in the middle of the copy: nothing appears in the
// inbound, the source stays whole.
TEST_F(FioMoveUnique, FullTargetKeepsTheSourceAndLeavesNothing) {
  TmpfsMount small(path("in"), 64);
  if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  const std::string data = pattern_bytes(256 * 1024);
  put("member", data);
  auto dst = buffer(path("in/FILE.PKT"));
  EXPECT_EQ(fio_move_unique(path("member").c_str(), dst.data()), 0);
  // The name in the buffer stays as asked when the move fails, because no other name was taken.
  EXPECT_EQ(std::string(dst.data()), path("in/FILE.PKT"));
  EXPECT_EQ(get("member"), data);
  EXPECT_TRUE(names("in").empty());
}

// A process that dies in the middle of the copy leaves at most a temporary
// file: nothing under the name the inbound's readers take for a real file.
TEST_F(FioMoveUnique, CrashDuringTheCopyShowsNoPartialFile) {
  TmpfsMount other(path("other"), 1024);
  if (!other.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  fs::create_directory(path("in"));
  const std::string data = pattern_bytes(256 * 1024);
  std::string src = other.dir + "/member";
  std::ofstream(src, std::ios::binary) << data;
  // The limits and the signal end a child process, so the test process itself goes on and can look
  // at what is left.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Writes beyond 64 KiB end the process with SIGXFSZ, as a crash would.
    struct rlimit rl = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &rl);
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // The default action is restored because an ignored signal would turn the crash into an
    // ordinary write error.
    std::signal(SIGXFSZ, SIG_DFL);
    auto dst = buffer(path("in/FILE.PKT"));
    fio_move_unique(src.c_str(), dst.data());
    // _exit skips the destructors, so the child does not clean up the directory and the mount that
    // the parent still uses.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A normal exit would mean that the copy never met the limit and that the test proved nothing.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  for (const std::string& n : names("in")) EXPECT_EQ(fs::path(n).extension(), ".kvt") << n;
  EXPECT_EQ(slurp(src), data);
}

// --------------------------------------------------- existence and deletion

TEST_F(FioExists, PatternsMatchFilesOnly) {
  // Letter case does not matter in patterns, so "*.pkt" finds A.PKT. Directories do not count, so
  // "*.tic" finds nothing although sub.tic exists.
  put("A.PKT", "");
  fs::create_directory(path("sub.tic"));
  struct Case {
    std::string pattern;
    int found;
  } cases[] = {
      {path("*.pkt"), 1}, {path("a.pkt"), 1}, {path("?.PK[st]"), 1},
      {path("*.tic"), 0}, {path("sub*"), 0},  {path("none/*"), 0},
  };
  for (const Case& c : cases) {
    std::vector<char> p(c.pattern.begin(), c.pattern.end());
    p.push_back('\0');
    EXPECT_EQ(fio_exists(p.data()), c.found) << c.pattern;
  }
}

TEST_F(FioExists, LiteralNamesForOutsideInput) {
  put("a", "");
  put("b", "");
  auto star = buffer(path("*"));
  EXPECT_EQ(fio_exists(star.data()), 1);  // the pattern matches a and b
  // Here the star is an ordinary character, and no file of that name exists yet. Deleting by
  // literal name below must likewise leave a and b in place.
  EXPECT_EQ(fio_exists_name(path("*").c_str()), 0);
  put("*", "");
  EXPECT_EQ(fio_exists_name(path("*").c_str()), 1);
  EXPECT_EQ(fio_exists_name(dir_.c_str()), 0);
  EXPECT_EQ(fio_delete_name(path("*").c_str()), 1);
  EXPECT_EQ(names(), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(fio_delete_name(path("*").c_str()), 0);
}

TEST_F(FioDelete, WildRemovesMatchingFilesAndCounts) {
  put("x1.tmp", "");
  put("x2.TMP", "");
  put("keep.txt", "");
  fs::create_directory(path("sub.tmp"));
  // The result counts removed files: both x1.tmp and x2.TMP match, while the directory sub.tmp is
  // neither removed nor counted.
  EXPECT_EQ(fio_delete_wild("%s/*.%s", dir_.c_str(), "tmp"), 2);
  EXPECT_EQ(names(), (std::set<std::string>{"keep.txt", "sub.tmp"}));
  EXPECT_EQ(fio_delete_wild("%s/*.tmp", dir_.c_str()), 0);
}

TEST_F(FioDelete, OverlongPatternDeletesNothing) {
  // Cut at 256 bytes, this pattern would match the file below.
  std::string pattern = dir_ + "/*" + std::string(300, 'x');
  std::string victim = "a" + std::string(255 - dir_.size() - 2, 'x');
  put(victim, "");
  EXPECT_EQ(fio_delete_wild("%s", pattern.c_str()), 0);
  EXPECT_TRUE(has(victim));
}

TEST_F(FioDelete, CreateEmpty) {
  put("e.dat", "content");
  // An existing file is emptied and a missing one is made; both count as success, while a missing
  // directory gives 0.
  EXPECT_EQ(fio_create_empty(path("e.dat").c_str()), 1);
  EXPECT_EQ(fs::file_size(path("e.dat")), 0u);
  EXPECT_EQ(fio_create_empty(path("n.dat").c_str()), 1);
  EXPECT_TRUE(has("n.dat"));
  EXPECT_EQ(fio_create_empty(path("none/n.dat").c_str()), 0);
}

// ------------------------------------------------------- names and times

TEST(Fio83Name, Examples) {
  // Only the last component changes: the base is cut to eight characters, the last extension to
  // three, and extensions between are dropped. Characters such as *, :, <, > and the backslash
  // become underscores, so "back\slash.pk" first turns into "back_slash.pk" and is then cut to
  // "back_sla.pk".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a.b.c", "a.c"},
      {"verylongname.tic", "verylong.tic"},
      {"dir/verylongname", "dir/verylong"},
      {"x.y/abcdefghij.longext", "x.y/abcdefgh.lon"},
      {"a*b:c<d>.txt", "a_b_c_d_.txt"},
      {"back\\slash.pk", "back_sla.pk"},
      {"short", "short"},
      {"FILE.PKT", "FILE.PKT"},
      {".profile", ".profile"},
      {"d/", "d/"},
  };
  for (const Case& c : cases) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", c.in);
    fio_make_83_name(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

TEST_F(FioTimes, SetModificationTime) {
  put("t.dat", "");
  struct stat st;
  fio_set_mtime(path("t.dat").c_str(), 1000000000);
  ASSERT_EQ(stat(path("t.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  // The access time is set to 0 and not kept.
  EXPECT_EQ(st.st_atime, 0);
  // A time of 0 means leave the file alone, and so does a DOS date and time of zero below.
  fio_set_mtime(path("t.dat").c_str(), 0);
  ASSERT_EQ(stat(path("t.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  fio_set_dostime(path("t.dat").c_str(), 0, 0);
  ASSERT_EQ(stat(path("t.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  fio_set_dostime(path("t.dat").c_str(), 0x2E2F, 0x6C00);
  ASSERT_EQ(stat(path("t.dat").c_str(), &st), 0);
  // Comparing with the conversion function keeps the test independent of the local time zone.
  EXPECT_EQ(st.st_mtime, os_dostime_to_time(0x2E2F, 0x6C00));
}

}  // namespace

TEST_F(FioTest, SetSizeCutsAfterPendingWrites) {
  put("f", "0123456789");
  FileHandle* h = fio_open(path("f").c_str(), "+bCs");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(fio_seek(h, 0, SEEK_END), 0);
  // The file has 10 bytes and 3 more wait in the buffer. Cutting at 12 must keep two of those
  // three.
  ASSERT_EQ(fio_write("abc", 1, 3, h), 3u);
  // The buffered tail is written before the cut, so the cut is exact.
  EXPECT_EQ(fio_set_size(h, 12), 1);
  EXPECT_EQ(get("f"), "0123456789ab");
  EXPECT_EQ(fio_set_size(h, 0), 1);
  EXPECT_EQ(get("f"), "");
  // A negative size is refused with 0.
  EXPECT_EQ(fio_set_size(h, -1), 0);
  EXPECT_EQ(fio_close(h), 0);
}

// Writing in place without moving: buffered output goes first, a read
// buffer that holds the bytes shows the new ones, the position stays.
TEST_F(FioTest, PwriteWritesInPlaceAndKeepsThePosition) {
  FileHandle* h = fio_open(path("f").c_str(), "c+b");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(fio_write("0123456789", 1, 10, h), 10u);  // still in the buffer
  // The ten waiting bytes must be written before "ab"; otherwise a later flush would put "23" back
  // over it.
  ASSERT_EQ(fio_pwrite(h, 2, "ab", 2), 0);
  ASSERT_EQ(fio_write("XY", 1, 2, h), 2u);  // goes on where it was
  EXPECT_EQ(fio_tell(h), 12);
  ASSERT_EQ(fio_flush(h), 0);
  EXPECT_EQ(get("f"), "01ab456789XY");

  ASSERT_EQ(fio_seek(h, 0, SEEK_SET), 0);
  char b[4] = {};
  ASSERT_EQ(fio_read(b, 1, 3, h), 3u);  // the rest sits in the read buffer
  // Bytes 4 and 5 were already loaded into the read buffer, so it must be updated along with the
  // file. Reading goes on at byte 3 and gives "b", then the new "cd".
  ASSERT_EQ(fio_pwrite(h, 4, "cd", 2), 0);
  char rest[16] = {};
  ASSERT_EQ(fio_read(rest, 1, 9, h), 9u);
  EXPECT_EQ(std::string(rest, 9), "bcd6789XY");
  EXPECT_EQ(fio_pwrite(h, -1, "z", 1), -1);
  EXPECT_EQ(fio_close(h), 0);
  EXPECT_EQ(get("f"), "01abcd6789XY");
}

// A locked range keeps out every other handle, in this process and in
// another, until it is given back or its handle is closed; ranges that do
// not overlap stay free, and readers share.
TEST_F(FioTest, RangeLocksKeepOtherHandlesOut) {
  put("q", "0123456789");
  FileHandle* a = fio_open(path("q").c_str(), "+bCs");
  FileHandle* b = fio_open(path("q").c_str(), "+bCs");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(fio_lock(a, 0, 1), 0);
  EXPECT_EQ(fio_lock(b, 0, 1), -1);
  EXPECT_EQ(fio_lock(b, 1, 4), 0) << "the next bytes are not covered";
  pid_t child = fork();
  if (child == 0) {
    // The child opens the file anew, because inherited handles share their open file with the
    // parent. It exits with 0 when its lock is refused, as it must be.
    int fd = open(path("q").c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    _exit(fcntl(fd, F_SETLK, &fl) == 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another process took the locked byte";
  ASSERT_EQ(fio_unlock(a, 0, 1), 0);
  EXPECT_EQ(fio_lock(b, 0, 1), 0);
  // Closing b without unlocking must give back both of its ranges, which the next lock on a
  // proves.
  EXPECT_EQ(fio_close(b), 0);
  EXPECT_EQ(fio_lock(a, 0, 1), 0) << "closing gave the lock back";
  FileHandle* r1 = fio_open(path("q").c_str(), "rbCs");
  FileHandle* r2 = fio_open(path("q").c_str(), "rbCs");
  EXPECT_EQ(fio_lock(r1, 0, 1), -1) << "a writer holds it";
  EXPECT_EQ(fio_close(a), 0);
  // Closing a has removed the writer's lock. Handles opened for reading take a shared lock, so r1
  // and r2 can hold the same byte together.
  EXPECT_EQ(fio_lock(r1, 0, 1), 0);
  EXPECT_EQ(fio_lock(r2, 0, 1), 0) << "readers share";
  EXPECT_EQ(fio_lock(nullptr, 0, 1), -1);
  fio_close(r1);
  fio_close(r2);
}
