// events.kov: one [[event]] table per record, in file order. The event
// letter is written as a one-character string.
#include <cerrno>
#include <unistd.h>

#include "core/cfg_events.h"
#include "tools/kovconf/conf.h"

namespace {

// Stores one byte in *out from either of two TOML forms: a one-character string between 0x21 and
// 0x7e ("A" gives 65, a space is refused), or an integer from 0 to 255 for bytes that have no such
// character. On failure *out keeps its old value.
bool letter_from_toml(const toml::node& n, uint8_t* out, const std::string& where, std::string* err) {
  if (const toml::value<std::string>* s = n.as_string()) {
    const std::string& t = s->get();
    if (t.size() == 1 && uint8_t(t[0]) > 0x20 && uint8_t(t[0]) < 0x7f) {
      *out = uint8_t(t[0]);
      return true;
    }
  } else if (const toml::value<int64_t>* v = n.as_integer()) {
    if (v->get() >= 0 && v->get() <= 255) {
      *out = uint8_t(v->get());
      return true;
    }
  }
  *err = where + ".letter: expected one printable character (or a byte value 0..255)";
  return false;
}

}  // namespace

int conf_events_build(const toml::table& root, const std::string& dir, std::string* err) {
  const toml::node* n = root.get("event");
  if (!n) return 1;
  const toml::array* events = n->as_array();
  if (!events) {
    *err = "event: expected an array of tables ([[event]])";
    return -1;
  }
  if (events->size() > EVENT_MAX_COUNT) {
    *err = "event[" + std::to_string(EVENT_MAX_COUNT + 1) + "]: at most " + std::to_string(EVENT_MAX_COUNT) +
           " events (the count is kept in a byte)";
    return -1;
  }
  // Zero-filled, so a key that is left out builds as zero. An empty array gets here too and writes
  // a file of no bytes, unlike a missing key, which returns 1 and writes nothing.
  std::vector<uint8_t> bytes(events->size() * EVENT_RECORD_SIZE, 0);
  for (size_t i = 0; i < events->size(); ++i) {
    std::string where = "event[" + std::to_string(i + 1) + "]";
    const toml::table* ev = events->get(i)->as_table();
    if (!ev) {
      *err = where + ": expected a table";
      return -1;
    }
    uint8_t* rec = bytes.data() + i * EVENT_RECORD_SIZE;
    // The letter is kept from the field table because it may come as a string; letter_from_toml
    // then puts it in byte 0 of the record.
    if (!conf_record_from_toml(g_event_record_table, *ev, rec, where, err, {"letter"})) return -1;
    if (const toml::node* l = ev->get("letter"))
      if (!letter_from_toml(*l, &rec[0], where, err)) return -1;
  }
  return conf_write_file(dir + "/events.kov", bytes, err) ? 0 : -1;
}

int conf_events_dump(const std::string& dir, toml::table* root, std::string* err) {
  std::string path = dir + "/events.kov";
  // Just ENOENT counts as absent. After another failure the read below is still tried, so that a
  // file that can't be read ends the dump with an error.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return 1;
  std::vector<uint8_t> bytes;
  if (!conf_read_file(path, &bytes, err)) return -1;
  if (bytes.size() % EVENT_RECORD_SIZE != 0) {
    *err = path + ": " + std::to_string(bytes.size()) + " bytes, not a whole number of " +
           std::to_string(EVENT_RECORD_SIZE) + "-byte records";
    return -1;
  }
  size_t count = bytes.size() / EVENT_RECORD_SIZE;
  if (count > EVENT_MAX_COUNT) {
    *err = path + ": " + std::to_string(count) + " records, more than the " + std::to_string(EVENT_MAX_COUNT) +
           " the mailer can count";
    return -1;
  }
  toml::array events;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* rec = bytes.data() + i * EVENT_RECORD_SIZE;
    toml::table ev = conf_record_to_toml(g_event_record_table, rec);
    // Replaces what the field table gave for this key: byte 65 is shown as "A". A byte outside
    // 0x21..0x7e keeps the table's form.
    if (rec[0] > 0x20 && rec[0] < 0x7f) ev.insert_or_assign("letter", std::string(1, char(rec[0])));
    events.push_back(std::move(ev));
  }
  root->insert_or_assign("event", std::move(events));
  return 0;
}
