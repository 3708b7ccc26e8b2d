// An Internet message for the gateway (any header block, any body): the
// first input byte picks the entry's kind and packet mode, whether the
// message is split and whether the Message-ID of a gated message is kept;
// the rest is the message text. Whatever it holds, the packet made of it
// is a whole packet whose every message ends at its one NUL, the *.MSG
// holds its text up to its one NUL, and no kludge line comes from the
// body: each netmail message has exactly one INTL line and each echomail
// message exactly one AREA line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fido/msg.h"
#include "fido/pkt.h"
#include "fuzz/fuzz_fido_env.h"
#include "services/gate_cfg.h"
#include "services/gate_inet.h"

namespace {

void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "fuzz_gate_inet: %s: [%s]\n", what, text.substr(0, 200).c_str());
  std::abort();
}

struct Gate {
  FtnAddr aka{};
  GateEntry entry{};
  GateConfig cfg{};
  Gate() {
    aka = addr_parse("2:5020/1");
    entry.ftn_addr = addr_parse("2:5020/200");
    entry.account_mask = 1;
    entry.full_name = strdup("Fuzz User");
    entry.local_name = strdup("fuzz");
    entry.subdomain = strdup("");
    entry.sender_address = strdup("list@kov.test");
    entry.area = strdup("FUZZ.AREA");
    entry.address_masks = strdup("*");
    entry.cut_marker = strdup("-- ");
    entry.origin = strdup("");
    os_mutex_init(&entry.mutex);
    cfg.aka_count = 1;
    cfg.akas = &aka;
    cfg.entry_count = 1;
    cfg.entries = &entry;
    cfg.settings.blank_char = '_';
    cfg.default_domain = strdup("fidonet.example");
  }
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The structure lines of one message text: echomail starts with its AREA
// line, netmail has exactly one INTL line, and neither has one in the
// other's place.
void check_text(const std::string& text, bool echo) {
  size_t intl = 0, pos = 0;
  while (pos < text.size()) {
    size_t cr = text.find('\r', pos);
    std::string line = text.substr(pos, cr == std::string::npos ? std::string::npos : cr - pos);
    pos = cr == std::string::npos ? text.size() : cr + 1;
    if (line.compare(0, 5, "\x01INTL") == 0) ++intl;
  }
  bool area = text.compare(0, 5, "AREA:") == 0;
  if (echo ? (!area || intl != 0) : (area || intl != 1)) fail("structure lines", text);
}

void check_packet(const std::string& p, bool echo) {
  if (p.size() < PKT_HEADER_SIZE + 2) fail("a packet without its end", p);
  size_t at = PKT_HEADER_SIZE;
  for (;;) {
    if (at + 2 > p.size()) fail("no packet end", p);
    unsigned type = uint8_t(p[at]) | (uint8_t(p[at + 1]) << 8);
    if (type == 0) {
      if (at + 2 != p.size()) fail("bytes behind the packet end", p);
      return;
    }
    if (type != 2) fail("not a message", p);
    at += MSG_PACKED_HEADER_SIZE;
    for (int i = 0; i < 3; ++i) {
      size_t nul = p.find('\0', at);
      if (nul == std::string::npos) fail("a header field without its end", p);
      at = nul + 1;
    }
    size_t end = p.find('\0', at);
    if (end == std::string::npos) fail("a text without its NUL", p);
    check_text(p.substr(at, end - at), echo);
    at = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzFido& e = fuzz_fido();
  static Gate* gate = new Gate();
  static const uint8_t kKinds[] = {GATE_KIND_USER, GATE_KIND_DOMAIN, GATE_KIND_INET_LIST, GATE_KIND_PFNZ,
                                   GATE_KIND_NEWS};
  const uint8_t pick = data[0];
  uint8_t kind = kKinds[pick % 5];
  uint8_t mode = (pick & 0x08) ? 2 : 0;
  gate->entry.kind = uint8_t(kind | (mode << GATE_PACKET_MODE_SHIFT));
  gate->entry.open_packet = 0;
  gate->cfg.settings.split_size = (pick & 0x10) ? 600 : 0;
  gate->cfg.settings.flags = (pick & 0x20) ? GATE_KEEP_MSGID : 0;
  g_gate_cfg = &gate->cfg;

  const std::string path = e.work + "fuzz.txt";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
  }
  if (FileHandle* h = fio_open(path.c_str(), "rbCs")) {
    const char* rcpt = (pick & 0x40) ? "Fuzz_User@p1.f2.n3.z2.kov.test" : nullptr;
    const HdrRuleSet* matched = nullptr;
    gate_inet_to_ftn(h, 1, rcpt, "Fuzz <fuzz@kov.test>", "=?iso-8859-1?q?a=00b=0D=0A?=", nullptr, {},
                     "Sun, 27 Dec 2026 10:11:12 +0100", nullptr, &matched);
    fio_close(h);
  }
  gate_inet_publish_packets();
  std::error_code ec;
  bool echo = kind == GATE_KIND_INET_LIST || kind == GATE_KIND_NEWS;
  for (const std::string& dir : {e.in, e.sec}) {
    for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
      std::string bytes = slurp(f.path());
      if (f.path().extension() == ".pkt") check_packet(bytes, echo);
      std::filesystem::remove(f.path(), ec);
    }
  }
  for (const auto& f : std::filesystem::directory_iterator(e.netmail, ec)) {
    std::string bytes = slurp(f.path());
    if (bytes.size() <= MSG_HEADER_SIZE || bytes.find('\0', MSG_HEADER_SIZE) != bytes.size() - 1)
      fail("a *.MSG text that does not end at its one NUL", bytes);
    check_text(bytes.substr(MSG_HEADER_SIZE, bytes.size() - MSG_HEADER_SIZE - 1), false);
    std::filesystem::remove(f.path(), ec);
  }
  std::filesystem::remove(path, ec);
  g_gate_cfg = nullptr;
  fuzz_fido_end();
  return 0;
}
