// The DNS client for MX lookups: one query to a configured server (TCP
// first, UDP when TCP fails), the reply parsed, the mail exchangers sorted
// by preference and cut before the system's own names, NS and CNAME
// records followed by asking the named host, up to a fixed depth.
//
// Replies are hostile input: every read is bounded by the reply, names by
// DNS_NAME_MAX, and a compression pointer may only point backwards, so no
// reply can loop the parser or make it read outside the reply. A reply is
// taken only when it answers this query: its ID (random, from getrandom),
// its question, and for UDP the address and port it came from. Nothing is
// logged here; the callers log.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint16_t DNS_TYPE_A = 1;
constexpr uint16_t DNS_TYPE_NS = 2;
constexpr uint16_t DNS_TYPE_CNAME = 5;
constexpr uint16_t DNS_TYPE_MX = 15;
constexpr uint16_t DNS_CLASS_IN = 1;
constexpr size_t DNS_NAME_MAX = 255;  // characters of a dotted name
constexpr size_t DNS_UDP_MAX = 512;
constexpr int DNS_MAX_DEPTH = 5;

// Results of dns_query (as its *error) and dns_mx_lookup.
constexpr int DNS_ERR_NO_REPLY = -1;  // no reply, or a server failure (rcode 2)
constexpr int DNS_ERR_NO_DOMAIN = -2;  // the domain does not exist (rcode 3)
constexpr int DNS_ERR_RCODE = -3;      // any other error rcode
constexpr int DNS_ERR_OWN_NAME = -4;   // the most preferred exchanger is this system
constexpr int DNS_ERR_NO_SERVER = -5;  // no connection could be made

struct DnsQuestion {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = 0;
};

struct DnsRecord {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = 0;
  uint32_t ttl = 0;
  uint16_t data_len = 0;
  size_t data_off = 0;  // where the data starts in the reply
  uint8_t a[4] = {};    // type A
  std::string target;   // NS, CNAME: the name; MX: the exchanger
  uint16_t preference = 0;  // MX
};

// A parsed reply: header fields and every question and record that starts
// within it.
struct DnsReply {
  uint16_t id = 0;
  uint8_t flags1 = 0;  // QR, opcode, AA, TC, RD
  uint8_t flags2 = 0;  // RA, rcode in the low four bits
  uint16_t counts[4] = {};  // questions, answers, authority, additional
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> records;  // answers, then authority, then additional
};

// The query message for name and qtype with the given ID (RD set, one
// question); false when the name cannot be written (an empty or too long
// label, a name longer than DNS_NAME_MAX).
bool dns_build_query(const char* name, uint16_t qtype, uint16_t id, std::vector<uint8_t>* out);
// Reads a possibly compressed name at *cursor into dotted text and moves
// the cursor past it (after its zero byte or its first pointer). False on
// any fault: past the end, a pointer that does not point backwards, a
// label of a reserved kind, a name over DNS_NAME_MAX.
bool dns_read_name(const uint8_t* msg, size_t len, size_t* cursor, std::string* out);
bool dns_parse_question(const uint8_t* msg, size_t len, size_t* cursor, DnsQuestion* q);
bool dns_parse_rr(const uint8_t* msg, size_t len, size_t* cursor, DnsRecord* r);
// Parses the header, the questions and the records; false when the header,
// a question or a record that starts within the reply is broken (counts
// that promise more records than the reply holds only end the list).
bool dns_parse_reply(const uint8_t* msg, size_t len, DnsReply* out);
// Whether a parsed reply answers the query (id, QR set, the one question
// with name, type and class IN).
bool dns_reply_matches(const DnsReply& r, uint16_t id, const char* name, uint16_t qtype);
// Ordering of records: MX before all others, MX by ascending preference.
bool dns_mx_compare(const DnsRecord& a, const DnsRecord& b);
// The MX result of a reply that matched its query: the hosts (the dotted
// address of an A record in the additional section named like the
// exchanger, else the exchanger's name), cut before the first of
// own_names. Returns the count, or one of the DNS_ERR_* codes; 0 when the
// answer holds no MX record (then *referrals gets the NS and CNAME targets
// of the first authority-count records).
int dns_mx_from_reply(const DnsReply& r, const std::vector<std::string>& own_names, std::vector<std::string>* hosts,
                      std::vector<std::string>* referrals);

// Sends the query to server (a name or dotted address, port 53 unless
// "host:port" names another) and receives the reply: TCP first, with a
// connect time-out, then UDP. True with the reply in *reply; false with
// *error DNS_ERR_NO_SERVER (no connection could be made) or
// DNS_ERR_NO_REPLY. The reply has been checked against the query.
bool dns_query(const char* name, uint16_t qtype, const char* server, std::vector<uint8_t>* reply, int* error,
               uint16_t* id_out = nullptr);
// The mail exchangers of domain as server answers (see the results above),
// in *hosts in preference order.
int dns_mx_lookup(const char* domain, const char* server, std::vector<std::string>* hosts,
                  const std::vector<std::string>& own_names, int depth = 0);
