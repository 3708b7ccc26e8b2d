/*
 * Carries out one delivery attempt for one spooled message, in a thread of its own. The envelope's
 * recipients are routed one by one: local ones are settled on the spot, remote ones become groups
 * that are then sent host by host, sharing a connection where their first host is the same.
 * Whoever is not settled ends up in the job's retry list, which becomes the new envelope. The
 * spool files are removed once that list is empty, and the queue is told the outcome and the time
 * of the next attempt.
 */
#include "services/mdeliver.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/fio.h"
#include "core/sys_state.h"
#include "mailxport/smtp.h"
#include "services/dns.h"
#include "services/mbounce.h"
#include "services/mbox_store.h"
#include "services/mcfg.h"
#include "services/mlists.h"
#include "services/mlog.h"
#include "services/mqueue.h"
#include "services/mspool.h"
#include "services/muser.h"
#include "services/smtpd.h"
#include "services/smtpd_sess.h"

namespace {

// Section 1.
enum : uint32_t {
  T_DELIVERING = 7, T_PATTERN = 8, T_LOCAL = 9, T_DOMAIN_BOX = 10, T_RELAY = 11, T_MX_LOOKUP = 12, T_MX_FIRST = 13,
  T_DNS_NO_SERVER = 14, T_DNS_NO_REPLY = 15, T_DNS_ERROR = 16, T_NO_PATH = 17, T_NO_USER = 18, T_GAVE_UP = 19,
  T_STAYS = 30, T_CANNOT_OPEN = 31, T_REJECTED = 32, T_UNREACHABLE = 33, T_FORWARD = 34, T_NO_BOUNCE = 37,
};
// Main table.
constexpr uint32_t M_LOOP = 1066;       // %s: caught in a mail loop, returned
constexpr uint32_t M_NO_BOUNCE = 1067;  // %s: undeliverable; no bounce for an empty sender
constexpr uint32_t M_DELIVERED = 1069;  // %s: delivered to %s

constexpr size_t kSendBlock = 65536;
constexpr int32_t kDefaultRetryMinutes = 15;

// Tested between recipients and between hosts, not inside try_host, so a stop does not break off
// an SMTP dialogue from here.
bool queue_stops() { return g_stop_requested.load() != 0 || g_mta_state.load() != SRV_STATE_RUNNING; }

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for the negative values a signed char gives for
  // bytes from 0x80 up.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Peer text that goes into a bounce: one line, no control characters.
std::string one_line(const char* s) {
  // Null gives an empty text. Bytes from 0x80 up are kept; without the cast below, a signed char
  // would make them negative and blank them as control characters.
  std::string out = s != nullptr ? s : "";
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

// The state of one attempt, owned by its thread. A recipient still to be served must have its
// envelope line in retry or in a group that is not done, because the next envelope is built from
// these alone; a line found in neither place counts as settled.
struct Job {
  const SmtpdConfig* cfg = nullptr;
  std::string dir, msg_path;
  uint32_t number = 0;
  int16_t attempts = 0;
  std::string sender;  // as given
  std::string bounce_to;  // the sender without a route; empty for bounces
  std::vector<std::string> retry;  // envelope lines to try again
  std::vector<MtaRcptGroup> groups;
};

std::string own_domain(const Job& j) { return j.cfg->domains.empty() ? std::string() : j.cfg->domains[0]; }

// Returns the message to its sender; false when a bounce was due but could
// not be made (the recipient is tried again then).
bool bounce(Job& j, const std::string& address, const std::string& text) {
  // An empty return address marks a message that is itself a bounce. Answering it could send
  // bounces round in circles, so the recipient is logged and counts as settled.
  if (j.bounce_to.empty()) {
    mlog_main(MLOG_DELIVERY, M_NO_BOUNCE, address.c_str());
    return true;
  }
  if (mta_bounce(j.bounce_to, text, j.msg_path)) return true;
  mlog_delivery(MLOG_ERROR, T_NO_BOUNCE);
  return false;
}

void bounce_or_retry(Job& j, const std::string& line, const std::string& address, const std::string& text) {
  if (!bounce(j, address, text)) j.retry.push_back(line);
}

// The exchangers of a foreign address's domain as the DNS servers give
// them; false when the recipient was settled (bounced) or goes to the
// retry list.
void route_foreign(Job& j, const std::string& line, const std::string& address) {
  // With a relay host the DNS is not asked, and an address without a domain is left to the relay.
  if (j.cfg->rec.flags & SMTPD_VIA_RELAY_HOST) {
    mlog_delivery(MLOG_DELIVERY, T_RELAY, address.c_str(), j.cfg->rec.relay_host);
    j.groups.push_back(MtaRcptGroup{line, address, {j.cfg->rec.relay_host}, false});
    return;
  }
  size_t at = address.rfind('@');
  std::string domain = at == std::string::npos ? std::string() : lower(address.substr(at + 1));
  if (domain.empty()) {
    bounce_or_retry(j, line, address, mta_bounce_text_no_such(address));
    return;
  }
  // Saves the lookup for a domain noted as unreachable, for instance by the no-reply case below.
  // The recipient waits in the retry list and is not bounced.
  if (mta_unreachable_test(domain)) {
    mlog_delivery(MLOG_DELIVERY, T_UNREACHABLE, domain.c_str());
    j.retry.push_back(line);
    return;
  }
  mlog_delivery(MLOG_DELIVERY, T_MX_LOOKUP, domain.c_str());
  const std::vector<std::string>& servers = j.cfg->dns;
  // The servers are asked in their configured order until one gives a final answer: exchangers, no
  // such domain, or this system's own name. Other errors pass the question on to the next server.
  for (size_t i = 0; i < servers.size(); ++i) {
    std::vector<std::string> hosts;
    int r = dns_mx_lookup(domain.c_str(), servers[i].c_str(), &hosts, j.cfg->domains);
    if (r > 0) {
      mlog_delivery(MLOG_DELIVERY, T_MX_FIRST, domain.c_str(), hosts[0].c_str());
      j.groups.push_back(MtaRcptGroup{line, address, hosts, false});
      return;
    }
    switch (r) {
      case 0:
        // No exchanger is listed, so the domain itself serves as the host, but just when the last
        // server says so. With three servers, a 0 from the first two leads on to the third; if
        // that one then fails, the recipient is tried again later.
        if (i + 1 == servers.size()) {
          j.groups.push_back(MtaRcptGroup{line, address, {domain}, false});
          return;
        }
        break;
      case DNS_ERR_NO_SERVER:
        mlog_delivery(MLOG_ERROR, T_DNS_NO_SERVER, servers[i].c_str());
        break;
      case DNS_ERR_RCODE:
        mlog_delivery(MLOG_ERROR, T_DNS_ERROR, servers[i].c_str(), domain.c_str());
        break;
      case DNS_ERR_NO_REPLY:
        mlog_delivery(MLOG_DELIVERY, T_DNS_NO_REPLY, servers[i].c_str(), domain.c_str());
        mta_unreachable_add(domain);
        break;
      case DNS_ERR_NO_DOMAIN:
        bounce_or_retry(j, line, address, mta_bounce_text_no_such(address));
        return;
      case DNS_ERR_OWN_NAME:
        mlog_delivery(MLOG_ERROR, T_NO_PATH, address.c_str());
        bounce_or_retry(j, line, address, mta_bounce_text_no_path());
        return;
      default:
        break;
    }
  }
  // Reached when no server is configured or when the last one failed without a final answer.
  j.retry.push_back(line);
}

// One recipient line: classified and settled, grouped or kept for later.
void route_recipient(Job& j, const std::string& line) {
  std::string address;
  {
    // muser_split_route gets a writable copy and leaves pointers for the address, so the address
    // is copied out before that buffer ends. The line itself stays whole for the retry list.
    std::string copy = line;
    char *route = nullptr, *addr = nullptr;
    muser_split_route(copy.data(), &route, &addr);
    address = addr != nullptr ? addr : "";
  }
  // Just a forward goes round again, with its target as the new address. With a limit of N, N
  // forwards are followed and one more counts as a loop, which ends chains such as A to B to A.
  for (int hops = 0;; ++hops) {
    if (hops > MTA_MAX_FORWARDS) {
      mlog_main(MLOG_ERROR, M_LOOP, address.c_str());
      bounce_or_retry(j, line, address, mta_bounce_text_loop(address));
      return;
    }
    int index = -1;
    MailAddrClass cls = muser_classify(address.c_str(), &index);
    std::string entry_name;
    std::string entry_key;
    // The index can be missing or shorter than the number suggests; the name then stays empty, and
    // the domain mailbox case below tries again later.
    if (index >= 0 && g_muser_index != nullptr && size_t(index) < g_muser_index->size()) {
      entry_name = (*g_muser_index)[size_t(index)].name;
    }
    switch (cls) {
      case MAC_FOREIGN:
        route_foreign(j, line, address);
        return;
      case MAC_LOCAL_USER:
        mlog_delivery(MLOG_DELIVERY, T_LOCAL, address.c_str());
        if (mta_deliver_local(j.sender.c_str(), address.c_str(), j.number, address.c_str()) == 1)
          mlog_main(MLOG_DELIVERY, M_DELIVERED, address.c_str(), address.c_str());
        else
          j.retry.push_back(line);
        return;
      case MAC_DOMAIN_BOX:
        mlog_delivery(MLOG_DELIVERY, T_DOMAIN_BOX, address.c_str(), entry_name.c_str());
        // The message goes into the mailbox of the entry's user, while the address it was sent to
        // is passed along as the recipient.
        if (entry_name.empty() ||
            mta_deliver_local(j.sender.c_str(), entry_name.c_str(), j.number, address.c_str()) != 1)
          j.retry.push_back(line);
        else
          mlog_main(MLOG_DELIVERY, M_DELIVERED, address.c_str(), entry_name.c_str());
        return;
      case MAC_UNKNOWN_LOCAL:
        mlog_delivery(MLOG_DELIVERY, T_NO_USER, address.c_str());
        bounce_or_retry(j, line, address, mta_bounce_text_no_such(address));
        return;
      case MAC_LIST_ROBOT:
        if (!mta_list_robot(j.sender.c_str(), j.number)) j.retry.push_back(line);
        return;
      case MAC_PATTERN_HOST:
      case MAC_PATTERN_LOCAL: {
        MailUserRecord* rec = index >= 0 ? muser_load_record(index, MUSER_NO_LOCK) : nullptr;
        // The host is copied because the record is released right after. A record that cannot be
        // loaded or has no text leads to another attempt, not to a bounce.
        std::string host = rec != nullptr ? rec->text : std::string();
        muser_release_record(rec);
        if (host.empty()) {
          j.retry.push_back(line);
          return;
        }
        mlog_delivery(MLOG_DELIVERY, T_PATTERN, address.c_str(), entry_name.c_str(), host.c_str());
        j.groups.push_back(MtaRcptGroup{line, address, {host}, false});
        return;
      }
      case MAC_FORWARD: {
        MailUserRecord* rec = index >= 0 ? muser_load_record(index, MUSER_NO_LOCK) : nullptr;
        std::string to = rec != nullptr ? rec->text : std::string();
        muser_release_record(rec);
        if (to.empty()) {
          j.retry.push_back(line);
          return;
        }
        mlog_delivery(MLOG_DELIVERY, T_FORWARD, address.c_str(), to.c_str());
        // The address changes but line does not, so a later attempt starts from the original
        // recipient and follows the forward as it is set by then.
        address = to;
        continue;
      }
    }
    return;
  }
}

int reply_timeout(uint16_t configured) { return configured != 0 ? int(configured) : smtpc_reply_timeout(); }

// The last reply line the client read, as the bounce quotes it.
std::string last_reply(const SmtpConn& c) { return c.buf != nullptr ? one_line(c.buf) : std::string(); }

// Sends the spool message; false when it could not be sent whole.
bool send_message(SmtpConn* c, const std::string& path) {
  // The spool text already carries its transparency dots, which the mailbox store takes out again,
  // so the blocks go out as they are.
  FileHandle* f = fio_open(path.c_str(), "rb65536");
  if (f == nullptr) return false;
  std::vector<char> buf(kSendBlock);
  size_t got;
  bool ok = true;
  while (ok && (got = fio_read(buf.data(), 1, buf.size(), f)) > 0)
    ok = smtpc_send_data(c, buf.data(), got) == SMTP_OK;
  fio_close(f);
  return ok;
}

// One host for the group at gi and every later group that shares its
// first host.
void try_host(Job& j, SmtpConn* c, size_t gi, const std::string& host) {
  const SmtpServerConfig& rc = j.cfg->rec;
  if (smtpc_open(c, host.c_str(), own_domain(j).c_str(), nullptr, nullptr) != SMTP_OK) {
    // The note makes deliver_remote pass over this host for the groups still to come, sparing them
    // the same failed connection.
    mta_unreachable_add(host);
    smtpc_close(c);
    return;
  }
  // Groups are matched by their first host even when a later exchanger is being tried. If group gi
  // starts with mx1 and the host is now mx2, another group starting with MX1 still joins this
  // transaction.
  std::string first = lower(j.groups[gi].hosts.front());
  // A refused RSET is tolerated, a lost connection is not. An empty bounce_to gives "MAIL
  // FROM:<>", the form SMTP prescribes for bounces.
  bool ok = smtpc_rset(c) != SMTP_ERR_LOST &&
            smtpc_send_cmd(&c->sock, c->log, "MAIL FROM:<%s>", j.bounce_to.c_str()) == SMTP_OK &&
            smtpc_read_reply(c, reply_timeout(rc.timeout_mail)) == SMTP_OK;
  std::vector<size_t> accepted;
  for (size_t k = gi; ok && k < j.groups.size() && c->sock >= 0; ++k) {
    MtaRcptGroup& g = j.groups[k];
    if (g.done || (k != gi && lower(g.hosts.front()) != first)) continue;
    if (smtpc_send_cmd(&c->sock, c->log, "RCPT TO:<%s>", g.address.c_str()) != SMTP_OK) break;
    // A 5xx reply is final and the recipient is bounced at once; if the bounce cannot be made, the
    // group stays open. Other refusals leave it open too, for the next host or a later attempt.
    int r = smtpc_read_reply(c, reply_timeout(rc.timeout_rcpt));
    if (r == SMTP_OK) {
      accepted.push_back(k);
    } else if (c->reply_code >= 500 && c->reply_code < 600) {
      mlog_delivery(MLOG_ERROR, T_REJECTED, g.address.c_str(), host.c_str());
      g.done = bounce(j, g.address, mta_bounce_text_rejected(g.address, host, last_reply(*c)));
    }
  }
  // DATA needs at least one accepted recipient. If the text cannot be sent whole, no closing dot
  // follows, so the peer has no complete message to accept.
  if (ok && !accepted.empty() && c->sock >= 0 && smtpc_send_cmd(&c->sock, c->log, "DATA") == SMTP_OK &&
      smtpc_read_reply(c, reply_timeout(rc.timeout_data)) == SMTP_OK && send_message(c, j.msg_path)) {
    // The closing dot must stand on a line of its own. After text ending in CR LF ".\r\n" is
    // enough; after text that stops within a line, that line is ended first.
    const char* end = c->data_at_line_start ? ".\r\n" : "\r\n.\r\n";
    int r = smtpc_send_data(c, end, std::strlen(end)) == SMTP_OK
                ? smtpc_read_reply(c, rc.timeout_end != 0 ? int(rc.timeout_end) : smtpc_end_data_timeout())
                : SMTP_ERR_LOST;
    // Without a clear answer to the closing dot the groups stay open, so a message the peer did
    // take may arrive twice but is not lost.
    if (r == SMTP_OK) {
      for (size_t k : accepted) {
        j.groups[k].done = true;
        mlog_main(MLOG_DELIVERY, M_DELIVERED, j.groups[k].address.c_str(), host.c_str());
      }
    } else if (c->reply_code >= 500 && c->reply_code < 600) {
      // The message itself is refused: no other host will take it either.
      std::string why = last_reply(*c);
      for (size_t k : accepted) {
        MtaRcptGroup& g = j.groups[k];
        mlog_delivery(MLOG_ERROR, T_REJECTED, g.address.c_str(), host.c_str());
        g.done = bounce(j, g.address, mta_bounce_text_rejected(g.address, host, why));
      }
    }
  }
  smtpc_close(c);
}

void deliver_remote(Job& j) {
  if (j.groups.empty()) return;
  // Brings groups with the same first host together. Nothing is added to the vector after this, so
  // the references and indexes used below stay valid.
  mta_sort_groups(&j.groups);
  SmtpConn c;
  c.log = smtpd_log;
  for (size_t gi = 0; gi < j.groups.size(); ++gi) {
    MtaRcptGroup& g = j.groups[gi];
    for (const std::string& host : g.hosts) {
      // A group can already be done here because an earlier group's connection took it along.
      if (g.done || queue_stops()) break;
      if (mta_unreachable_test(host)) {
        mlog_delivery(MLOG_DELIVERY, T_UNREACHABLE, host.c_str());
        continue;
      }
      try_host(j, &c, gi, host);
    }
  }
  smtpc_close(&c);
  // Runs after a stop as well, so run_job may find these lines in the retry list already.
  for (const MtaRcptGroup& g : j.groups)
    if (!g.done) j.retry.push_back(g.line);
}

MtaJobEnd run_job(Job& j, int32_t* next, int16_t* attempts) {
  mlog_delivery(MLOG_DELIVERY, T_DELIVERING, (unsigned long)j.number);
  j.msg_path = mspool_path(j.dir, j.number, ".msg");
  SpoolEnvelope env;
  struct stat st{};
  // Without a readable text and envelope nothing can be delivered or returned; the files are left
  // alone and the job is reported as skipped.
  if (::stat(j.msg_path.c_str(), &st) != 0 || !mspool_read_envelope(mspool_path(j.dir, j.number, ".dlv"), &env)) {
    mlog_delivery(MLOG_ERROR, T_CANNOT_OPEN, j.msg_path.c_str());
    mlog_delivery(MLOG_ERROR, T_STAYS);
    return MTA_JOB_SKIPPED;
  }
  j.sender = env.sender;
  {
    std::string copy = env.sender;
    char *route = nullptr, *addr = nullptr;
    muser_split_route(copy.data(), &route, &addr);
    j.bounce_to = addr != nullptr ? addr : "";
  }
  // Many Received lines mean that servers pass the message back and forth. One bounce, naming the
  // first recipient, ends the job for all of them.
  if (mta_count_received(j.msg_path) > MTA_MAX_RECEIVED) {
    // Round and round between servers: back to the sender, once.
    std::string first = env.rcpts.empty() ? std::string() : env.rcpts.front();
    mlog_main(MLOG_ERROR, M_LOOP, first.c_str());
    if (bounce(j, first, mta_bounce_text_loop(first))) {
      mspool_remove(j.dir, j.number);
      return MTA_JOB_DONE;
    }
    // The bounce could not be made, so the full recipient list goes through the retry handling
    // below.
    j.retry = env.rcpts;
  } else {
    // Declared outside the loop because a stop needs to know how far the routing came.
    size_t i = 0;
    for (; i < env.rcpts.size() && !queue_stops(); ++i) route_recipient(j, env.rcpts[i]);
    if (!queue_stops()) deliver_remote(j);
    if (queue_stops()) {
      // What is left is tried at the next start; what went is gone from
      // the envelope, so that nobody gets it twice.
      for (const MtaRcptGroup& g : j.groups)
        if (!g.done && std::find(j.retry.begin(), j.retry.end(), g.line) == j.retry.end()) j.retry.push_back(g.line);
      // Recipients that were not reached yet: with four lines and a stop after two, i is 2 and the
      // last two lines are added.
      for (; i < env.rcpts.size(); ++i) j.retry.push_back(env.rcpts[i]);
      if (j.retry.empty()) {
        mspool_remove(j.dir, j.number);
        return MTA_JOB_DONE;
      }
      // Equal sizes mean that nobody was settled, so the envelope on disk is still right.
      if (j.retry.size() != env.rcpts.size())
        mspool_replace(mspool_path(j.dir, j.number, ".dlv"), mspool_envelope_text(j.sender, j.retry));
      // An interrupted run does not count: the attempt number and the status file stay as they
      // were.
      return MTA_JOB_AGAIN;
    }
  }
  // Without a retry table there is no last attempt: a mailbox that is busy
  // for a moment (its owner reading mail) must not return or drop the
  // message at once. It is tried again every default interval instead.
  if (!j.retry.empty() && j.cfg->rec.tries > 0 && j.attempts >= int16_t(j.cfg->rec.tries)) {
    // With tries at 3, the runs that start with 0, 1 and 2 attempts are put off and the one that
    // starts with 3 gives up. If the bounce fails, the lines stay and the job is put off once
    // more.
    mlog_delivery(MLOG_ERROR, T_GAVE_UP, (unsigned long)j.number, j.retry.front().c_str());
    std::string first;
    {
      std::string copy = j.retry.front();
      char *route = nullptr, *addr = nullptr;
      muser_split_route(copy.data(), &route, &addr);
      first = addr != nullptr ? addr : "";
    }
    if (bounce(j, first, mta_bounce_text_unreachable(first))) j.retry.clear();
  }
  if (j.retry.empty()) {
    mspool_remove(j.dir, j.number);
    return MTA_JOB_DONE;
  }
  int32_t now = int32_t(std::time(nullptr));
  SpoolStatus st2;
  // Uses the count from before this run, so the first failure takes the first entry of the retry
  // table.
  st2.next = mta_next_attempt(now, j.cfg->retry, j.attempts);
  st2.attempts = int16_t(j.attempts + 1);
  // The envelope first: a crash between the two leaves the message with
  // fewer recipients and one attempt less counted, never with more.
  if (!mspool_replace(mspool_path(j.dir, j.number, ".dlv"), mspool_envelope_text(j.sender, j.retry)) ||
      !mspool_write_status(mspool_path(j.dir, j.number, ".sts"), st2)) {
    // Tried again as it stands; the next attempt is not sooner than the
    // retry table says.
  }
  *next = st2.next;
  *attempts = st2.attempts;
  return MTA_JOB_RETRY;
}

}  // namespace

void* mta_deliver_thread(void* arg) {
  // Takes ownership of the argument, which must come from new and is freed when the thread
  // function returns.
  std::unique_ptr<MtaJobArg> a(static_cast<MtaJobArg*>(arg));
  Job j;
  j.cfg = g_smtpd_cfg;
  int32_t next = 0;
  int16_t attempts = a->attempts;
  // This is what the queue hears when there is no configuration: nothing was tried, and the
  // attempt count is unchanged.
  MtaJobEnd end = MTA_JOB_AGAIN;
  if (j.cfg != nullptr) {
    j.dir = smtpd_spool_dir(*j.cfg);
    j.number = a->number;
    j.attempts = a->attempts;
    end = run_job(j, &next, &attempts);
  }
  // Reached on each path through this function, so the queue learns the outcome for the slot
  // whatever happened to the message.
  mta_job_finished(a->slot, a->number, end, next, attempts);
  return nullptr;
}

// Ignores case, as try_host does when it compares first hosts. The sort is stable, so recipients
// of one host keep their envelope order. Groups without a host would come first, but the routing
// gives each group at least one, which try_host needs for its front().
void mta_sort_groups(std::vector<MtaRcptGroup>* groups) {
  std::stable_sort(groups->begin(), groups->end(), [](const MtaRcptGroup& a, const MtaRcptGroup& b) {
    const std::string& ha = a.hosts.empty() ? std::string() : a.hosts.front();
    const std::string& hb = b.hosts.empty() ? std::string() : b.hosts.front();
    return ::strcasecmp(ha.c_str(), hb.c_str()) < 0;
  });
}

// Looks at the header alone, up to the first empty line, so quoted Received lines in the body do
// not count. A file that cannot be opened gives 0 and is not taken for a loop.
int mta_count_received(const std::string& msg_path) {
  FileHandle* f = fio_open(msg_path.c_str(), "rb65536");
  if (f == nullptr) return 0;
  StorePieces p;
  store_pieces_begin(&p, f);
  const char* d;
  size_t n;
  bool starts, ends;
  int count = 0;
  while (store_pieces_next(&p, &d, &n, &starts, &ends)) {
    // A long line comes in several pieces; skipping the later ones keeps a "Received:" in the
    // middle of a line from being counted.
    if (!starts) continue;
    if (n == 0 && ends) break;
    // The piece has no terminating zero, so its length is checked before the nine characters are
    // compared.
    if (n >= 9 && ::strncasecmp(d, "Received:", 9) == 0) ++count;
  }
  fio_close(f);
  return count;
}

int32_t mta_next_attempt(int32_t now, const std::vector<uint16_t>& retry, int attempts) {
  int32_t minutes = kDefaultRetryMinutes;
  // Attempts beyond the table repeat its last entry. With {15, 60, 240}, 0 attempts give 15
  // minutes (900 seconds), 1 gives 60, and 2 or more give 240. An empty table gives the default
  // interval.
  if (!retry.empty()) minutes = retry[size_t(std::clamp(attempts, 0, int(retry.size()) - 1))];
  return now + minutes * 60;
}

