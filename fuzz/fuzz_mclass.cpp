// Mail from outside through the header list and the classification. The
// first byte chooses the account: bits 0-3 its store type (netmail types
// read a message header first), bit 4 a gateway account with a filter
// header, bit 5 the filter's search text, bit 6 the robot switch, bit 7
// one account rule and one sender node whose conditions come from the
// next 2 * 51 bytes. The rest is the mail. Afterwards every text of the
// class must be a terminated string and the bare reply address must pass
// or fail the mailbox check without harm.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/cfg_rules.h"
#include "core/fio.h"
#include "mailxport/hdr.h"
#include "mailxport/mclass.h"
#include "mailxport/mdisp.h"

namespace {

int g_mem_fd = -1;
std::string g_in;

bool setup() {
  g_mem_fd = memfd_create("mclass_fuzz", 0);
  if (g_mem_fd < 0) return false;
  g_in = "/proc/self/fd/" + std::to_string(g_mem_fd);
  return true;
}

bool load(const uint8_t* data, size_t size) {
  if (::ftruncate(g_mem_fd, 0) != 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(g_mem_fd, data + done, size - done, off_t(done));
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Keeps the reads from being optimised away.
size_t g_sink;

void touch(const char* s) {
  if (s != nullptr) g_sink = g_sink + std::strlen(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size == 0) return 0;
  uint8_t sel = data[0];
  ++data;
  --size;

  MailAccount account{};
  std::strcpy(account.mail_user, "bob");
  std::strcpy(account.mail_domain, "example.org");
  account.type = uint8_t((sel & 0x0F) | ((sel & 0x10) ? MA_TYPE_GATEWAY : 0));
  char filter[] = "x-envelope-to";
  char search[] = "for ";
  account.text_a = filter;
  if (sel & 0x20) {
    account.text_b = search;
    account.flags2 = MA_FLAGS2_TEXT_B;
  }
  g_cfg.fix_enabled = (sel & 0x40) != 0;

  HdrRule rules[2]{};
  HdrRuleSet item{};
  MailFetchLink link{};
  NodeRecord node{};
  if ((sel & 0x80) && size >= 2 * HDR_RULE_SIZE) {
    cfg_rule_decode(data, &rules[0]);
    cfg_rule_decode(data + HDR_RULE_SIZE, &rules[1]);
    data += 2 * HDR_RULE_SIZE;
    size -= 2 * HDR_RULE_SIZE;
    item.flags = uint8_t((1u << HDR_COUNT_SHIFT) | (rules[0].flags & 0x03));
    item.rules = &rules[0];
    account.items = &item;
    account.item_count = 1;
    node.link_kinds = uint8_t(LINK_MAIL << NODE_LINK_FETCH_SHIFT);
    link.rule_count = 1;
    link.rules = &rules[1];
    node.fetch_link = &link;
    g_cfg.nodes = &node;
    g_cfg.node_count = 1;
  }

  if (!load(data, size)) return 0;
  FileHandle* f = fio_open(g_in.c_str(), "rb");
  if (f == nullptr) return 0;
  MailClass cls{};
  mdec_classify(f, &cls, &account, "bob@example.org");
  fio_close(f);

  for (const char* s : {cls.subject, cls.reply_to, cls.from, cls.to, cls.envelope, cls.date}) touch(s);
  for (const HdrNode* h = cls.headers; h != nullptr; h = h->next) {
    touch(h->name);
    touch(h->value);
  }
  if (cls.reply_to != nullptr) g_sink = g_sink + mbox_address_ok(cls.reply_to);
  g_sink = g_sink + mbox_is_auto_mail(cls.headers, cls.reply_to);
  asm volatile("" : : "r"(g_sink));
  hdr_list_free(cls.headers);
  mdec_class_free(&cls);
  g_cfg.nodes = nullptr;
  g_cfg.node_count = 0;
  return 0;
}
