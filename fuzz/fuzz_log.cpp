// Hostile text through the log: masking of protocol lines must hold for any
// input, and whatever a peer sends, the log file gets exactly one line
// without control characters.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/cfg_general.h"
#include "core/con.h"
#include "core/log.h"

namespace {

// These are globals because the exit handler in setup captures nothing and still needs both paths.
std::string g_dir;
std::string g_log;

void setup() {
  char tmpl[] = "/tmp/kovfuzzlog.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_dir = tmpl;
  g_log = g_dir + "/fuzz.log";
  // A path that does not fit would be cut by snprintf, and the checks would then read a different
  // file from the one configured.
  if (g_log.size() >= sizeof g_cfg.log_file) abort();
  std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s", g_log.c_str());
  g_cfg.log_echo = false;
  g_console_on = false;
  atexit([] {
    log_close();
    std::remove(g_log.c_str());
    rmdir(g_dir.c_str());
  });
}

// Needs from <= s.size(), since std::string::compare throws beyond the end. Only line-end
// characters may follow the marker.
bool only_hidden(const std::string& s, size_t from) {
  size_t n = std::strlen(LOG_HIDDEN);
  if (s.compare(from, n, LOG_HIDDEN) != 0) return false;
  for (size_t i = from + n; i < s.size(); ++i)
    if (s[i] != '\r' && s[i] != '\n') return false;
  return true;
}

void check_hide(const std::string& line, bool is_secret) {
  std::string out = log_hide_secrets(line.c_str(), is_secret);
  if (is_secret) {
    if (!only_hidden(out, 0)) abort();
    return;
  }
  // Four matching characters mean line[4] is at worst the terminating NUL, so a bare "PASS" is
  // read within bounds and skipped.
  if (strncasecmp(line.c_str(), "PASS", 4) == 0 && (line[4] == ' ' || line[4] == '\t')) {
    // Whatever follows the command's blanks is gone.
    size_t arg = 5;
    while (arg < line.size() && (line[arg] == ' ' || line[arg] == '\t')) ++arg;
    // The first comparison also proves that out holds at least arg characters, as only_hidden
    // requires. For "pass \tabc" arg is 6: those six characters must survive unchanged, with the
    // marker right after them.
    if (out.compare(0, arg, line, 0, arg) != 0 || !only_hidden(out, arg)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size == 0) return 0;
  uint8_t flags = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Cuts at the first NUL, so size() agrees with what the C string calls see.
  text = text.c_str();  // what a C string can carry

  // The low seven mask bits stay set; only bit 7 varies with the input.
  g_cfg.log_mask = static_cast<uint8_t>(0x7F | (flags & 0x80));
  check_hide(text, (flags & 0x01) != 0);

  g_cfg.log_crlf = (flags & 0x02) != 0;
  g_log_show_pid = (flags & 0x04) != 0;
  int level = (flags & 0x08) ? LOG_RAW : ((flags & 0x10) ? LOG_SCREEN | LOG_TRACE : LOG_ERROR);
  // Starts each input without the previous one's file, so the checks below judge a single record.
  std::remove(g_log.c_str());
  log_write(level, "%s", text.c_str());
  log_close();

  std::ifstream in(g_log, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string file = ss.str();
  const char* end = g_cfg.log_crlf ? "\r\n" : "\n";
  size_t end_len = std::strlen(end);
  if (file.size() < end_len || file.compare(file.size() - end_len, end_len, end) != 0) abort();
  if (file.size() - end_len > 255 + 32) abort();
  // Stops before the line end already checked, so a line break anywhere earlier counts as a
  // control character and aborts. Bytes from 0x80 up pass.
  for (size_t i = 0; i + end_len < file.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(file[i]);
    if (c < 0x20 || c == 0x7F) abort();
  }
  return 0;
}
