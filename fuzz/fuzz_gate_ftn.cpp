// A netmail to the gateway as it may lie in the netmail folder (any header,
// any text): the first input byte picks the entry's kind (0-4), the body
// encoding choice, the id form, whether the to-name is the gateway's and
// whether the entry lets files go (as parts of the mail); the rest is the
// *.MSG. Whatever the message holds, the mail made of it has a header
// block of whole "Name: value" lines without CR or NUL, shows no BCC line,
// and no body line is longer than SMTP allows.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fido/msg.h"
#include "fuzz/fuzz_fido_env.h"
#include "services/gate_cfg.h"
#include "services/gate_ftn.h"

namespace {

void fail(const char* what, const std::string& line) {
  std::fprintf(stderr, "fuzz_gate_ftn: %s: [%s]\n", what, line.c_str());
  std::abort();
}

struct Gate {
  FtnAddr aka{};
  GateHeaderItem list_b[3]{};
  GateEntry entry{};
  GateConfig cfg{};
  Gate() {
    aka = addr_parse("2:5020/999");
    list_b[0] = {strdup("To:"), GATE_HDR_KLUDGE};
    list_b[1] = {strdup("Subject:"), GATE_HDR_KLUDGE};
    list_b[2] = {strdup(""), GATE_HDR_SHOW};
    entry.ftn_addr = addr_parse("2:5020/200");
    entry.account_mask = 1;
    entry.full_name = strdup("Fuzz User");
    entry.local_name = strdup("fuzz");
    entry.subdomain = strdup("");
    entry.sender_address = strdup("list@kov.test");
    entry.area = strdup("");
    entry.address_masks = strdup("*");
    entry.cut_marker = strdup("");
    entry.origin = strdup("");
    cfg.aka_count = 1;
    cfg.akas = &aka;
    cfg.entry_count = 1;
    cfg.entries = &entry;
    cfg.settings.line_width = 30;
    cfg.settings.blank_char = '_';
    cfg.settings.outbound_header_count = 3;
    cfg.headers_b = list_b;
    cfg.default_domain = strdup("fidonet.example");
  }
};

void check_mail(const std::string& mail) {
  size_t pos = 0;
  bool in_header = true;
  while (pos < mail.size()) {
    size_t nl = mail.find('\n', pos);
    std::string line = mail.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? mail.size() : nl + 1;
    if (line.find('\0') != std::string::npos) fail("NUL in the mail", line);
    if (in_header) {
      if (line.empty()) {
        in_header = false;
        continue;
      }
      if (line.find('\r') != std::string::npos) fail("CR in a header", line);
      size_t colon = line.find(':');
      if (line.compare(0, 5, "From ") != 0) {
        if (colon == std::string::npos || colon == 0) fail("a header line without a name", line);
        for (size_t i = 0; i < colon; ++i)
          if (uint8_t(line[i]) <= ' ' || uint8_t(line[i]) >= 0x7F) fail("a header name that is none", line);
      }
      if (strncasecmp(line.c_str(), "bcc:", 4) == 0 || strncasecmp(line.c_str(), "gw-bcc:", 7) == 0)
        fail("a blind copy shows", line);
    } else if (line.size() > 998) {
      fail("a body line too long for SMTP", line.substr(0, 80));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzFido& e = fuzz_fido();
  static Gate* gate = new Gate();
  const uint8_t pick = data[0];
  gate->entry.kind = uint8_t(pick % 5);
  gate->entry.flags = (pick & 0x80) ? 0x02 : 0;
  gate->cfg.settings.flags = uint8_t(((pick >> 3) & 0x03) | ((pick & 0x80) ? GATE_MULTIPART : 0));
  gate->cfg.settings.flags2 = uint8_t((pick >> 5) & 0x01);
  g_gate_cfg = &gate->cfg;

  std::string msg(reinterpret_cast<const char*>(data + 1), size - 1);
  if (msg.size() < MSG_HEADER_SIZE) msg.resize(MSG_HEADER_SIZE, '\0');
  if (pick & 0x40) {
    std::memset(&msg[MSG_OFF_TO], 0, MSG_TO_SIZE);
    std::memcpy(&msg[MSG_OFF_TO], "Kovaline", 8);
  }
  const std::string path = e.netmail + "5.msg";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(msg.data(), std::streamsize(msg.size()));
  }
  MessageRecord m{};
  MsgSearch* search = nullptr;
  if (msg_netmail_next(&m, &search) == 1) {
    msg_netmail_search_free(&search);
    m.file = fio_open(path.c_str(), "rbCssb");
    if (m.file) {
      gate_ftn_to_inet(&m, 1);
      fio_close(m.file);
      m.file = nullptr;
    }
  }
  msg_record_free(&m);
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(e.temp, ec)) {
    std::ifstream in(f.path(), std::ios::binary);
    std::string mail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    check_mail(mail);
  }
  g_gate_cfg = nullptr;
  fuzz_fido_end();
  return 0;
}
