// Header blocks from outside: read into a list, every value through the
// value helpers, the list matched against rules taken from the input. The
// first byte gives the number of stored 51-byte rules that follow (low
// three bits) and the subject flag (bit 3); the rest is the mail. Every
// helper writes into heap buffers of exactly the size it was given, so
// the address sanitizer sees any byte written past a bound.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fio.h"
#include "mailxport/cpage.h"
#include "mailxport/hdr.h"

namespace {

// Puts the mail into an in-memory file, since the list reader takes a FileHandle, and walks the
// resulting nodes. Each node's value goes through the helpers on fresh copies, because several of
// them edit the text in place. Only then is the list lowercased and matched against the rules, so
// the helpers see the original case. The descriptor is made once and shared by all calls, each of
// which replaces its contents.
int g_mem_fd = -1;
std::string g_in;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "hdr_fuzz: %s\n", what);
    std::abort();
  }
}

bool setup() {
  g_mem_fd = memfd_create("hdr_fuzz", 0);
  if (g_mem_fd < 0) return false;
  g_in = "/proc/self/fd/" + std::to_string(g_mem_fd);
  return true;
}

bool load(const uint8_t* data, size_t size) {
  // Without the truncation a shorter input would keep the tail of the one before it.
  if (::ftruncate(g_mem_fd, 0) != 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(g_mem_fd, data + done, size - done, off_t(done));
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// The caller frees the copy. len is the original length, against which the in-place helpers are
// checked afterwards.
char* heap_copy(const char* s, size_t* len) {
  *len = std::strlen(s);
  char* p = static_cast<char*>(std::malloc(*len + 1));
  if (p != nullptr) std::memcpy(p, s, *len + 1);
  return p;
}

void values(const HdrNode* n) {
  size_t len;
  // The whole line, as the MIME parser hands structured headers on.
  std::string line = std::string(n->name) + " " + n->value;
  char* l = heap_copy(line.c_str(), &len);
  if (l == nullptr) return;
  hdr_strip_comments(l);
  check(std::strlen(l) <= len, "comment stripping grew the text");
  for (const char* name : {"charset", "boundary", "name"}) {
    const char* p = hdr_param(l, name);
    if (p == nullptr) continue;
    check(p >= l && p <= l + len, "parameter outside the line");
    // The bound runs from 0 to 16 and leaves out the NUL, hence cap + 1 bytes: a line of 40
    // characters gives cap 6 and a buffer of 7.
    size_t cap = len % 17;
    char* tok = static_cast<char*>(std::malloc(cap + 1));
    if (tok != nullptr) {
      check(hdr_read_token(p, tok, cap) <= cap, "token too long");
      std::free(tok);
    }
  }
  std::free(l);

  char* v = heap_copy(n->value, &len);
  if (v == nullptr) return;
  hdr_qp_has_escape(v);
  check(hdr_qp_decode(v) <= len, "quoted-printable grew the text");
  std::free(v);

  v = heap_copy(n->value, &len);
  if (v == nullptr) return;
  hdr_bare_address(v);
  check(std::strlen(v) <= len, "bare address grew the text");
  std::free(v);

  v = heap_copy(n->value, &len);
  if (v == nullptr) return;
  // The entries point into v and only the array is freed, so v has to outlive the list.
  char** list = hdr_address_list(v);
  if (list != nullptr) {
    size_t k = 0;
    for (; list[k] != nullptr; ++k) check(list[k] >= v && list[k] < v + len, "address outside the text");
    check(k <= HDR_ADDRESS_MAX, "too many addresses");
    std::free(list);
  }
  std::free(v);

  v = heap_copy(n->value, &len);
  if (v == nullptr) return;
  Charset wc{}, tc{};
  char* end = hdr_rfc2047_decode(v, &wc, &tc);
  cpage_free(&wc);
  check(end >= v && end <= v + len && *end == '\0', "decoded end out of range");
  // A CR or LF that came out of an encoded word could start a header line of its own.
  for (char* p = v; p < end; ++p) check(*p != '\r' && *p != '\n', "decoded text holds a line end");
  std::free(v);

  v = heap_copy(n->value, &len);
  if (v == nullptr) return;
  std::snprintf(tc.second_name, sizeof tc.second_name, "utf-8");
  // Here the bound includes the NUL and runs from 1 to 61: a length of 40 gives 80 % 61 + 1 = 20.
  size_t cap = len * 2 % 61 + 1;
  char* out = static_cast<char*>(std::malloc(cap));
  if (out != nullptr) {
    long r = hdr_rfc2047_encode(v, out, cap, nullptr, &tc, len & 1);
    check(r == -1 || (r >= 0 && size_t(r) < cap && out[r] == '\0'), "encoder ignored its bound");
    std::free(out);
  }
  std::free(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size < 1) return 0;
  unsigned want = data[0] & 7u;
  int subject_flag = (data[0] >> 3) & 1;
  ++data;
  --size;
  std::vector<HdrRule> rules;
  // Stops early when less than a whole rule is left, and the rest becomes mail. A first byte of
  // 0x0B asks for 3 rules with the flag set; 120 bytes after it give 2 rules and 18 bytes of mail.
  while (rules.size() < want && size >= HDR_RULE_SIZE) {
    HdrRule r;
    cfg_rule_decode(data, &r);
    rules.push_back(r);
    data += HDR_RULE_SIZE;
    size -= HDR_RULE_SIZE;
  }
  if (!load(data, size)) return 0;
  FileHandle* in = fio_open(g_in.c_str(), "rb");
  if (in == nullptr) return 0;
  HdrNode* list = hdr_list_read(in);
  fio_close(in);
  for (const HdrNode* n = list; n != nullptr; n = n->next) {
    check(n->name != nullptr && n->value != nullptr, "node without text");
    check(n->kind <= HDR_OTHER, "kind out of range");
    values(n);
  }
  hdr_list_lowercase(list);
  int m = hdr_rules_match(unsigned(rules.size()), rules.data(), list, subject_flag);
  check(m == 0 || m == 1, "match result out of range");
  hdr_list_free(list);
  return 0;
}
