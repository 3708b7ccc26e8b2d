/*
 * Runs FTP scripts. fscr_run and fscr_run_open pass an open script to run_file, whose Interp reads
 * it line by line, replaces the %names and carries out what is left as FTP, queue or local file
 * work. A small state number decides whether a line is executed or skipped, while loops and GOTO
 * move the file position back to read lines again. A nested SCRIPT goes through fscr_run on the
 * same FscrContext, so connection, local directory and stop flag are shared, but variables, loops
 * and IF depth belong to one run. The outcome travels up in FscrResult as the script status plus
 * the result of the queue, if a PUT touched it.
 */
#include "sessions/fscr.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/os_find.h"
#include "core/os_time.h"
#include "core/sys_run.h"
#include "core/sys_state.h"
#include "core/wild.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"
#include "sessions/fscr_files.h"
#include "sessions/ftpc.h"

namespace {

// Main-table messages.
constexpr uint32_t M_TMP_FILE = 159;
constexpr uint32_t M_LIST_FAILED = 160;
constexpr uint32_t M_NO_SCRIPT = 168;
constexpr uint32_t M_RUNNING = 169;
constexpr uint32_t M_NO_TASK_SCRIPT = 170;
constexpr uint32_t M_RUNNING_TASK = 171;
constexpr uint32_t M_NO_NAME = 172;
constexpr uint32_t M_NO_LABEL = 173;
// The prefix that run builds for each line and the error messages embed: line number and path for
// a plain script, the line number alone for a task script.
constexpr uint32_t M_PREFIX = 174;
constexpr uint32_t M_PREFIX_TASK = 175;
constexpr uint32_t M_NESTED_MISSING = 176;
constexpr uint32_t M_CD_FAILED = 177;
constexpr uint32_t M_LIST_LINE = 178;
constexpr uint32_t M_FOR_PATTERNS = 179;
constexpr uint32_t M_FOR_VAR = 180;
constexpr uint32_t M_END_NO_FOR = 181;
constexpr uint32_t M_MISSING = 182;
constexpr uint32_t M_RUN_RESULT = 183;
constexpr uint32_t M_IF_DEEP = 184;
constexpr uint32_t M_BAD_OP = 185;
constexpr uint32_t M_ENDIF_NO_IF = 186;
constexpr uint32_t M_ELSE_NO_IF = 187;
constexpr uint32_t M_ELSE_TWICE = 188;
constexpr uint32_t M_FAILED = 189;
constexpr uint32_t M_NO_QUEUE = 190;
constexpr uint32_t M_NEG_RETURN = 191;
constexpr uint32_t M_LCD_FAILED = 192;
constexpr uint32_t M_NOT_DIR = 193;
constexpr uint32_t M_WAITING = 194;
constexpr uint32_t M_WAIT_OVER = 195;
constexpr uint32_t M_WAIT_LIST = 196;
constexpr uint32_t M_LWAITING = 197;
constexpr uint32_t M_GOTO_NO_LABEL = 198;
constexpr uint32_t M_LOGIN_NO_HOST = 200;
constexpr uint32_t M_CONNECTING = 201;
constexpr uint32_t M_TOO_DEEP = 971;
constexpr uint32_t M_TOO_MANY_LOOPS = 972;

// Bounds the loops open at one time in one script. A loop left by GOTO stays in loops_ and counts
// too.
constexpr size_t MAX_LOOPS = 32;
constexpr uint32_t WAIT_STEP_MS = 250;
// One waiting pass is cut into steps, 5000 / 250 = 20, and a stop request is looked for before
// each of them, so it takes effect after about a quarter of a second instead of five.
constexpr uint32_t WAIT_PASS_MS = 5000;

// A plain prefix test without a word boundary: "DEL" also accepts "DELETE". Keywords that need a
// boundary carry the blank themselves, as "IF " does, and where one keyword begins another the
// longer one must be tested first.
bool starts_ci(const std::string& s, const char* kw) {
  return strncasecmp(s.c_str(), kw, std::strlen(kw)) == 0;
}
bool equals_ci(const std::string& s, const char* kw) {
  return strcasecmp(s.c_str(), kw) == 0;
}

// Blanks and tabs only; a text of nothing else gives the empty string.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// The text after the first n characters, leading blanks skipped.
std::string after(const std::string& s, size_t n) {
  // The length test comes first because substr throws when the start lies beyond the end. Trailing
  // blanks are removed as well.
  return n >= s.size() ? "" : trim(s.substr(n));
}

// Splits at runs of blanks and tabs. There is no quoting, so a single word cannot contain a blank.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t a = s.find_first_not_of(" \t", pos);
    if (a == std::string::npos) break;
    size_t b = s.find_first_of(" \t", a);
    if (b == std::string::npos) b = s.size();
    out.push_back(s.substr(a, b - a));
    pos = b;
  }
  return out;
}

// A null or empty directory falls back to /tmp/; the result ends with a slash, so a file name can
// be appended directly.
std::string dir_slash(const char* d) {
  std::string s = d != nullptr ? d : "";
  if (s.empty()) s = "/tmp/";
  if (s.back() != '/') s += '/';
  return s;
}

// A usable line: trimmed text, the file offset where its physical line starts, and its number
// counted from 1. Offset and number belong together, since jump needs both to read the line again
// under the same number.
struct Line {
  std::string text;
  long off = 0;
  int no = 0;
};

// One physical line (at most 159 characters; the rest of a longer line is
// the next line): false at the end of the file.
bool read_physical(FileHandle* f, std::string* out, bool* had_any) {
  out->clear();
  *had_any = false;
  for (;;) {
    // Returns before the next character is read, so the rest of a long line is still in the file
    // for the next call and counts as a line of its own.
    if (out->size() >= FSCR_LINE_SIZE - 1) return true;
    int c = fio_getc(f);
    // A last line without a newline still counts as a line; only an end of file with nothing read
    // before it reports the end.
    if (c == EOF) return *had_any;
    *had_any = true;
    if (c == '\n') return true;
    if (c == '\r') continue;
    *out += char(c);
  }
}

// The next usable line, with the offset where it starts.
bool read_usable(FileHandle* f, int* counter, Line* line) {
  for (;;) {
    // Taken before reading, so that a loop can seek back to exactly this line.
    long off = fio_tell(f);
    std::string raw;
    bool any = false;
    if (!read_physical(f, &raw, &any)) return false;
    // Skipped lines are counted too, which keeps the numbers in messages equal to the physical
    // lines of the script.
    ++*counter;
    std::string t = trim(raw);
    // Whatever does not begin with a letter is passed over as blank or comment. This happens
    // before substitution, so a line beginning with %name is dropped as well, and a label has to
    // begin with a letter.
    if (t.empty() || !std::isalpha(static_cast<unsigned char>(t[0]))) continue;
    line->text = t;
    line->off = off;
    line->no = *counter;
    return true;
  }
}

// One open FOR or LFOR loop: its patterns, the source of its names (a listing file for remote
// loops, a directory search for local ones) and the place of its body. It has no destructor;
// iter_free releases the handles. That is why for_loop can move it into loops_ and let the local
// one go without closing anything.
struct Iter {
  FscrPatterns pats;
  bool local = false;
  std::string var;
  FileHandle* listing = nullptr;  // remote loops
  char list_name[256] = "";
  FindData find{};
  bool find_open = false;
  long body_off = 0;
  int body_line = 0;
};

// Clears what it closes, so a second call on the same loop does nothing.
void iter_free(Iter* it) {
  if (it->listing != nullptr) fscr_tmp_close(it->list_name, it->listing);
  it->listing = nullptr;
  if (it->find_open) os_find_close(&it->find);
  it->find_open = false;
}

// Two session results of one queue, as the queue engine merges files.
int combine_results(int a, int b) {
  // 0 means no result yet, so the other side counts. Equal results stay as they are; two different
  // ones, such as one queue sent and one failed, become QS_RESULT_PARTLY.
  if (a == 0) return b;
  if (b == 0 || a == b) return a;
  return QS_RESULT_PARTLY;
}

// What a line asks of run: read the next line, or end this script. END ends only the current
// script; cmd_script decides from the returned status whether the outer one goes on.
enum Flow { NEXT, END };

// Executes one script. run feeds every line to handle, which either skips it according to state_
// or passes it to execute; commands answer with a Flow and leave their result in status_. The
// script file is borrowed: it is read and repositioned here but closed by the code that opened it.
class Interp {
 public:
  Interp(FscrContext* ctx, QueueNode* entry, NodeRecord* node) : ctx_(ctx), entry_(entry), node_(node) {}
  // A script can end inside a loop through RETURN, QUIT, an error or an abort; the listings and
  // searches still open are released here.
  ~Interp() {
    for (Iter& it : loops_) iter_free(&it);
  }

  FscrResult run(FileHandle* f, const std::string& path, bool task) {
    file_ = f;
    path_ = path;
    task_ = task;
    for (;;) {
      // Tested between lines only. A command that runs long has to look for the abort itself, as
      // cmd_wait does.
      if (ftpc_check_abort(ctx_->window) == 2 || (ctx_->flags & FSCR_STOP)) break;
      Line cur;
      if (!take(&cur)) break;
      prefix_ = task_ ? msg(M_PREFIX_TASK, cur.no) : msg(M_PREFIX, cur.no, path_.c_str());
      // RUN needs the text as it stands in the script, before the variables are filled in.
      raw_ = cur.text;
      std::string text = cur.text;
      if (!vars_.empty() || text.find('%') != std::string::npos) text = fscr_substitute(text, vars_, status_);
      // Only lines that are about to be executed are shown, and a PASS line is replaced so that
      // the password does not appear in the window.
      if (state_ == 0 && ctx_->window != nullptr)
        fscr_window_line_seam(ctx_->window, starts_ci(text, "PASS") ? "PASS xxxxxxxxxx" : text.c_str());
      if (handle(text) == END) break;
    }
    // Still searching when the reading ended: the label of the last GOTO was not found.
    if (state_ == 4) log_msg(LOG_ERROR, M_NO_LABEL, label_.c_str());
    FscrResult r;
    r.queue_result = queue_result_;
    r.status = status_;
    r.queue_handled = queue_handled_;
    return r;
  }

  // Filled by run_file with the script arguments before run starts; loops add or replace their own
  // variable here.
  std::vector<FscrVar> vars_;

 private:
  // ---- reading ----
  bool take(Line* out) {
    if (have_ahead_) {
      *out = ahead_;
      have_ahead_ = false;
      return true;
    }
    return read_usable(file_, &counter_, out);
  }
  // Looks at the next usable line without executing it. The line is already included in counter_
  // and the file position is behind it, so the next take must deliver ahead_ before anything else
  // is read.
  const Line* peek() {
    if (!have_ahead_) have_ahead_ = read_usable(file_, &counter_, &ahead_);
    return have_ahead_ ? &ahead_ : nullptr;
  }
  // Where the line after the current one (and its except line) starts.
  long next_offset(int* line) {
    const Line* a = peek();
    if (a != nullptr) {
      *line = a->no - 1;
      return a->off;
    }
    *line = counter_;
    return fio_tell(file_);
  }
  // Moves to a place given by next_offset, or to the start with 0, 0. The look-ahead line must be
  // dropped, or take would return a line from the old position first.
  void jump(long off, int line) {
    fio_seek(file_, off, SEEK_SET);
    counter_ = line;
    have_ahead_ = false;
  }

  // ---- patterns ----
  // The words of text are the include patterns (or "*" for mirrors); the
  // look-ahead line "except ..." gives the except list and is consumed.
  bool patterns(const std::string& text, FscrPatterns* p, bool mirror) {
    p->include = mirror ? std::vector<std::string>{"*"} : words(text);
    p->except.clear();
    const Line* a = peek();
    // Both the comparison and the length test work on the raw line, so the word "except" must
    // stand in the script itself; only its patterns may come from variables.
    if (a != nullptr && a->text.size() > 7 && starts_ci(a->text, "except ")) {
      std::string t = a->text;
      if (!vars_.empty() || t.find('%') != std::string::npos) t = fscr_substitute(t, vars_, status_);
      p->except = words(t.substr(7));
      // Marks the line as used up. Otherwise the next take would hand it to run as a command, and
      // a loop body would begin with it.
      have_ahead_ = false;
    }
    return !p->include.empty();
  }

  // ---- states ----
  Flow handle(const std::string& line) {
    // States 1 to 4 only look for the line that ends the skipping; nothing they pass over is
    // executed. State 0 falls to the default branch.
    switch (state_) {
      case 4:
        // With GOTO again, the line "Again:" matches: case is ignored, the colon must follow
        // directly, and text after the colon is not looked at.
        if (line.size() > label_.size() && strncasecmp(line.c_str(), label_.c_str(), label_.size()) == 0 &&
            line[label_.size()] == ':')
          state_ = 0;
        return NEXT;
      case 3:
        if (equals_ci(line, "END")) state_ = 0;
        return NEXT;
      case 1:
        // ELSE counts only at the depth of the IF that failed. Those of IFs nested in the skipped
        // branch have a greater depth_ and are passed over.
        if (depth_ == saved_depth_) {
          if (equals_ci(line, "ELSE")) {
            if (depth_ <= FSCR_MAX_DEPTH) else_seen_[depth_] = true;
            state_ = 0;
            return NEXT;
          }
          if (is_else_if(line)) {
            // ELSE IF continues the same IF, so the level is given back before eval_if takes it
            // again. Without this, a chain of three branches would need three ENDIFs.
            --depth_;
            state_ = 0;
            // For "ELSE IF a == b" the first substr leaves " IF a == b", trim removes the blank,
            // and the second substr cuts the IF, leaving " a == b".
            return eval_if(trim(line.substr(4)).substr(2));
          }
        }
        [[fallthrough]];
      case 2:
        if (equals_ci(line, "ENDIF")) {
          // Nested IFs are counted while skipping. With saved_depth_ 1, an inner IF raises depth_
          // to 2 and its ENDIF returns it to 1, which is not below 1; only the next ENDIF reaches
          // 0 and ends the skipping.
          --depth_;
          if (depth_ < saved_depth_) state_ = 0;
        } else if (starts_ci(line, "IF ")) {
          ++depth_;
        }
        return NEXT;
      default:
        return execute(line);
    }
  }

  static bool is_else_if(const std::string& line) {
    if (!starts_ci(line, "ELSE") || line.size() < 5 || (line[4] != ' ' && line[4] != '\t')) return false;
    return starts_ci(trim(line.substr(4)), "IF ");
  }

  // ---- conditions ----
  Flow eval_if(const std::string& cond_text) {
    // depth_ is at most FSCR_MAX_DEPTH after the increment below, which is the last index of the
    // arrays kept per level.
    if (depth_ >= FSCR_MAX_DEPTH) {
      log_msg(LOG_ERROR, M_IF_DEEP, prefix_.c_str());
      return END;
    }
    std::string c = trim(cond_text);
    int truth = -1;
    struct Kind {
      const char* kw;
      bool local, negate;
    } kinds[] = {{"EXIST ", false, false},
                 {"NOTEXIST ", false, true},
                 {"LEXIST ", true, false},
                 {"LNOTEXIST ", true, true}};
    for (const Kind& k : kinds) {
      if (!starts_ci(c, k.kw)) continue;
      FscrPatterns p;
      if (!patterns(after(c, std::strlen(k.kw)), &p, false)) {
        log_msg(LOG_ERROR, M_MISSING, "IF", prefix_.c_str());
        return NEXT;
      }
      // A negative count from the remote side means the listing failed. Then both EXIST and
      // NOTEXIST are false, so a broken connection does not pass for a missing file.
      int has = k.local ? local_has(p, false) : fscr_remote_has(ctx_, &p);
      // A listing that failed proves neither.
      truth = has < 0 ? 0 : (k.negate ? has == 0 : has > 0);
      break;
    }
    if (truth < 0) {
      std::string cmp = c;
      // The saved level takes the place of the keyword: with errorlevel_ 3, "ERRORLEVEL >= 2"
      // becomes "3 >= 2" and is true.
      if (starts_ci(c, "ERRORLEVEL ")) cmp = std::to_string(errorlevel_) + " " + after(c, 11);
      truth = compare(cmp);
      if (truth < 0) {
        log_msg(LOG_ERROR, M_BAD_OP, prefix_.c_str());
        return END;
      }
    }
    ++depth_;
    // Clears the mark that an earlier IF at the same depth may have left, which would otherwise
    // make the first ELSE here look like a second one.
    else_seen_[depth_] = false;
    if (truth) {
      else_flag_[depth_] = false;
    } else {
      else_flag_[depth_] = true;
      saved_depth_ = depth_;
      state_ = 1;
    }
    return NEXT;
  }

  // 1 true, 0 false, -1 no usable operator.
  static int compare(const std::string& text) {
    size_t op = text.find_first_of("<=>!");
    // The operator needs a blank before it and something on its left side.
    if (op == std::string::npos || op == 0 || (text[op - 1] != ' ' && text[op - 1] != '\t')) return -1;
    std::string left = trim(text.substr(0, op));
    std::string two = text.substr(op, 2);
    // The right side starts at the first blank behind the operator. For "5 >= 3" the operator is
    // at 2 and the blank at 4, giving "5" and "3".
    size_t blank = text.find_first_of(" \t", op);
    std::string right = blank == std::string::npos ? "" : trim(text.substr(blank));
    enum { EQ, NE, GE, LE, LT, GT, BAD } k = BAD;
    if (two == "==")
      k = EQ;
    else if (two == "!=")
      k = NE;
    else if (two == ">=" || two == "=>")
      k = GE;
    else if (two == "<=" || two == "=<")
      k = LE;
    else if (text[op] == '<')
      k = LT;
    else if (text[op] == '>')
      k = GT;
    if (k == BAD) return -1;
    // Numbers are compared by value, so "07 == 7" is true; if either side is not a number, the
    // texts are compared without regard to case.
    if (fscr_is_number(left.c_str()) && fscr_is_number(right.c_str())) {
      long long a = std::strtoll(left.c_str(), nullptr, 10), b = std::strtoll(right.c_str(), nullptr, 10);
      switch (k) {
        case EQ:
          return a == b;
        case NE:
          return a != b;
        case GE:
          return a >= b;
        case LE:
          return a <= b;
        case LT:
          return a < b;
        case GT:
          return a > b;
        default:
          return -1;
      }
    }
    if (k == EQ) return strcasecmp(left.c_str(), right.c_str()) == 0;
    if (k == NE) return strcasecmp(left.c_str(), right.c_str()) != 0;
    // Texts have no order here: <, >, <= and >= need numbers on both sides.
    return -1;
  }

  // Whether an entry of the local directory matches (files and
  // directories; files only for loops): 1 or 0.
  int local_has(const FscrPatterns& p, bool files_only) {
    std::string pattern = fscr_local_dir(ctx_) + "*";
    FindData fd{};
    int found = 0;
    for (int r = os_find_first(pattern.c_str(), files_only ? 0 : ATTR_DIR, &fd); r == 0 && !found;
         r = os_find_next(&fd)) {
      if (std::strcmp(fd.name, ".") == 0 || std::strcmp(fd.name, "..") == 0) continue;
      if (files_only && (fd.attr & ATTR_DIR)) continue;
      if (p.match(fd.name)) found = 1;
    }
    os_find_close(&fd);
    return found;
  }

  // ---- loops ----
  // The next name of a loop into its variable: false when none is left.
  bool iter_next(Iter* it, bool first) {
    for (;;) {
      std::string name;
      if (it->local) {
        int r;
        if (first) {
          std::string pattern = fscr_local_dir(ctx_) + "*";
          r = os_find_first(pattern.c_str(), 0, &it->find);
          // Set even when the search finds nothing, so that iter_free ends it in either case.
          it->find_open = true;
          first = false;
        } else {
          r = it->find_open ? os_find_next(&it->find) : 1;
        }
        if (r != 0) return false;
        if (it->find.attr & ATTR_DIR) continue;
        name = it->find.name;
      } else {
        if (it->listing == nullptr) return false;
        char buf[SOCK_LINE_BUF];
        if (fio_gets(buf, it->listing) == nullptr) return false;
        name = buf;
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        // The name comes from the server and the body may use it in local paths, so one with a
        // slash or a control character is passed over.
        if (!fscr_remote_name_ok(name.c_str())) continue;
      }
      if (name == "." || name == "..") continue;
      if (!it->pats.match(name.c_str())) continue;
      fscr_var_set(it->var.c_str(), name.c_str(), vars_);
      return true;
    }
  }
  static constexpr size_t SOCK_LINE_BUF = 600;

  // Starts a loop: parses the line, remembers where the body begins and fetches the first name.
  // The loop enters loops_ only if there is a first name; otherwise state 3 skips the body up to
  // END.
  Flow for_loop(const std::string& line, bool local) {
    std::vector<std::string> w = words(line);
    // FOR var WORD patterns...
    size_t skip = 0;
    // Steps over the first three words by position, which keeps the rest of the line for patterns.
    // In "FOR f IN *.zip *.lzh" skip ends at 8, right behind IN. The third word itself is not
    // checked.
    for (int i = 0; i < 3 && skip < line.size(); ++i) {
      skip = line.find_first_not_of(" \t", skip);
      if (skip == std::string::npos) break;
      skip = line.find_first_of(" \t", skip);
      if (skip == std::string::npos) skip = line.size();
    }
    Iter it;
    it.local = local;
    it.var = w.size() > 1 ? w[1] : "";
    bool ok = w.size() > 3 && patterns(skip < line.size() ? line.substr(skip) : "", &it.pats, false);
    if (!ok) {
      log_msg(LOG_ERROR, M_FOR_PATTERNS, raw_.c_str(), prefix_.c_str());
      state_ = 3;
      return NEXT;
    }
    // The variable is named without its percent sign. A name like %f that is no known variable
    // comes through the substitution unchanged and is caught here.
    if (it.var.find('%') != std::string::npos) {
      log_msg(LOG_ERROR, M_FOR_VAR, prefix_.c_str());
      state_ = 3;
      return NEXT;
    }
    if (loops_.size() >= MAX_LOOPS) {
      log_msg(LOG_ERROR, M_TOO_MANY_LOOPS, prefix_.c_str());
      state_ = 3;
      return NEXT;
    }
    // Must come after patterns, which uses up an except line; the body then starts behind that
    // line.
    it.body_off = next_offset(&it.body_line);
    if (!local) {
      FileHandle* f = nullptr;
      // A failed listing is treated as a loop without names: iter_next returns false on the null
      // handle and the body is skipped.
      if (fscr_list_to_tmp(ctx_, true, &f, it.list_name) != 0) f = nullptr;
      it.listing = f;
    }
    if (!iter_next(&it, true)) {
      iter_free(&it);
      state_ = 3;
      return NEXT;
    }
    loops_.push_back(std::move(it));
    return NEXT;
  }

  // Serves the innermost loop. If it has another name, reading goes back to the start of its body;
  // if not, the loop is closed and the script goes on behind END.
  Flow end_loop() {
    if (loops_.empty()) {
      log_msg(LOG_ERROR, M_END_NO_FOR, prefix_.c_str());
      return NEXT;
    }
    Iter& it = loops_.back();
    if (iter_next(&it, false)) {
      jump(it.body_off, it.body_line);
      return NEXT;
    }
    iter_free(&it);
    loops_.pop_back();
    return NEXT;
  }

  // ---- commands ----
  Flow fail(uint32_t m, int result) {
    log_msg(LOG_ERROR, m, prefix_.c_str(), result);
    return END;
  }
  // Reports a missing argument and lets the script go on with the next line. CREATE, MKDIR and the
  // get words end the script in that case and therefore log it themselves.
  Flow missing(const char* what) {
    log_msg(LOG_ERROR, M_MISSING, what, prefix_.c_str());
    return NEXT;
  }

  // Runs another script, with the words behind its path as %1, %2 and so on. It gets an Interp of
  // its own, so its variables and loops do not touch ours. Its status decides what happens here:
  // QUIT and other negative values end this script too, while 0 or more becomes the errorlevel.
  Flow cmd_script(const std::string& text) {
    char path[FSCR_DIR_SIZE * 2];
    std::snprintf(path, sizeof path, "%s", text.c_str());
    if (!cfg_translate_path(path, sizeof path)) {
      log_msg(LOG_ERROR, M_NESTED_MISSING, prefix_.c_str());
      return NEXT;
    }
    if (ctx_->nesting + 1 >= FSCR_MAX_NESTING) {
      log_msg(LOG_ERROR, M_TOO_DEEP, prefix_.c_str());
      status_ = -1;
      return END;
    }
    // This script stays open at its place while the nested one runs.
    uint8_t saved = ctx_->flags & FSCR_TASK_SCRIPT;
    // With the flag set, fscr_run would take the whole text as one path and pass no arguments. It
    // is put back after the call.
    ctx_->flags &= uint8_t(~FSCR_TASK_SCRIPT);
    ++ctx_->nesting;
    FscrResult r = fscr_run(path, ctx_, entry_, node_);
    --ctx_->nesting;
    ctx_->flags |= saved;
    // Only if the nested script used the queue; its untouched result must not be mixed into ours.
    if (r.queue_handled) queue_result_ = combine_results(queue_result_, r.queue_result);
    if (r.status == FSCR_STATUS_QUIT) {
      status_ = FSCR_STATUS_QUIT;
      return END;
    }
    // A script that cannot be opened is no reason to stop, so this is tested before the general
    // check for negative values.
    if (r.status == FSCR_STATUS_NO_FILE) {
      log_msg(LOG_ERROR, M_NESTED_MISSING, prefix_.c_str());
      return NEXT;
    }
    if (r.status < 0) {
      status_ = r.status;
      return END;
    }
    errorlevel_ = r.status;
    return NEXT;
  }

  void log_listing(bool names_only, int level) {
    FileHandle* f = nullptr;
    char name[256];
    int r = fscr_list_to_tmp(ctx_, names_only, &f, name);
    if (r != 0) {
      // For CDLIST, which logs at LOG_DETAIL, a failed listing is an error; the listing made for
      // debugging only leaves a trace line.
      log_msg(level == LOG_DETAIL ? LOG_ERROR : LOG_TRACE, r == FSCR_NO_TMP ? M_TMP_FILE : M_LIST_FAILED);
      return;
    }
    char buf[600];
    while (fio_gets(buf, f) != nullptr) {
      size_t n = std::strlen(buf);
      while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = '\0';
      log_msg(level, M_LIST_LINE, static_cast<const char*>(buf));
    }
    fscr_tmp_close(name, f);
  }

  Flow cmd_cd(const std::string& dir, bool list) {
    int r = ftpc_cwd(ctx_->conn, dir.c_str());
    // Stored before the test, so that a failed change of directory ends the script with the FTP
    // result as its status.
    status_ = r;
    if (r != 0) {
      log_msg(LOG_ERROR, M_CD_FAILED, prefix_.c_str(), dir.c_str());
      return END;
    }
    errorlevel_ = 0;
    if (list)
      log_listing(false, LOG_DETAIL);
    else if (g_cfg.debug_flags & 0x02)
      log_listing(true, LOG_TRACE);
    return NEXT;
  }

  // RUN: the words of the script text, each substituted on its own; a
  // word "<" or ">" of the script text names the input or output file.
  Flow cmd_run() {
    if (!starts_ci(raw_, "RUN") || raw_.size() <= 4) return missing("RUN");
    // Works on the raw line so that a value stays one argument. With f set to "a b.pkt", "RUN tool
    // %f" gives two arguments, not three, and a value of "<" or ">" is not taken for a
    // redirection.
    std::vector<std::string> w = words(raw_.substr(4));
    if (w.empty()) return missing("RUN");
    std::vector<std::string> args;
    std::string input, output;
    for (size_t i = 0; i < w.size(); ++i) {
      if ((w[i] == "<" || w[i] == ">") && i + 1 < w.size()) {
        std::string file = fscr_substitute(w[i + 1], vars_, status_);
        (w[i] == "<" ? input : output) = file;
        ++i;
        continue;
      }
      args.push_back(fscr_substitute(w[i], vars_, status_));
    }
    if (args.empty()) return missing("RUN");
    SysRunPlace place;
    place.input = input.empty() ? nullptr : input.c_str();
    place.output = output.empty() ? nullptr : output.c_str();
    int r = sys_run_argv(args, place);
    // Both are set: the exit result can be tested with IF ERRORLEVEL, appears as %status, and is
    // the script's own status unless a later command changes it.
    status_ = errorlevel_ = r;
    log_msg(LOG_TRACE, M_RUN_RESULT, r);
    return NEXT;
  }

  // Creates a small file on the server from a temporary file: one byte, the first character of its
  // name, or none when the link options ask for empty ones. The options of the fetch link count
  // only if the node has no FTP link for sending.
  Flow cmd_create(const std::string& name) {
    if (name.empty()) {
      log_msg(LOG_ERROR, M_MISSING, "CREATE", prefix_.c_str());
      return END;
    }
    bool empty = false;
    if (cfg_node_send_kind(*node_) == LINK_FTP && node_->send_link != nullptr)
      empty = static_cast<FtpLink*>(node_->send_link)->options & FTPL_EMPTY_LOCK;
    else if (cfg_node_fetch_kind(*node_) == LINK_FTP && node_->fetch_link != nullptr)
      empty = static_cast<FtpLink*>(node_->fetch_link)->options & FTPL_FETCH_EMPTY_LOCK;
    char tmp[256];
    FileHandle* f = fscr_tmp_open(tmp, dir_slash(g_cfg.temp_dir).c_str());
    // Stays in place when the temporary file cannot be opened, flushed or rewound, so these
    // failures also end the script.
    int r = FTPC_STORAGE;
    if (f != nullptr) {
      long size = 0;
      if (!empty && fio_putc(name[0], f) != EOF) size = 1;
      // The upload reads from the same handle, so the byte has to be written out and the position
      // set back to the start first.
      if (fio_flush(f) == 0 && fio_seek(f, 0, SEEK_SET) == 0)
        r = ftpc_put_stream(ctx_->conn, name.c_str(), f, size);
      fscr_tmp_close(tmp, f);
    } else {
      log_msg(LOG_ERROR, M_TMP_FILE);
    }
    status_ = r;
    if (r < 0) return fail(M_FAILED, r);
    return NEXT;
  }

  // Sends the queue entry and the entries linked to it, limited by the patterns of the line;
  // without patterns everything is sent. It stops at the first partly sent queue or on a stop
  // request. A pseudo entry has nothing sent but still counts as handled.
  Flow cmd_put(const std::string& args) {
    if (entry_ == nullptr) {
      log_msg(LOG_ERROR, M_NO_QUEUE, prefix_.c_str());
      return NEXT;
    }
    queue_handled_ = true;
    if (!(entry_->flags & QN_PSEUDO)) {
      ctx_->upload_link =
          cfg_node_send_kind(*node_) == LINK_FTP ? static_cast<FtpLink*>(node_->send_link) : nullptr;
      FscrPatterns p;
      if (!patterns(args, &p, false)) p.include = {"*"};
      std::vector<const char*> inc, exc;
      for (auto& s : p.include) inc.push_back(s.c_str());
      inc.push_back(nullptr);
      for (auto& s : p.except) exc.push_back(s.c_str());
      exc.push_back(nullptr);
      // The mask lists are null-terminated and point into the strings of p, so p, inc and exc must
      // live until the last q_send_all has returned.
      QueueMasks masks{inc.data(), p.except.empty() ? nullptr : exc.data()};
      TransferCallbacks cb = fscr_upload_callbacks(ctx_);
      QueueNode* cursor = entry_;
      int result = q_send_all(cursor, ctx_->window, 5, &cb, &masks);
      while (result != QS_RESULT_PARTLY && !(ctx_->flags & FSCR_STOP) && q_next_linked(&cursor))
        result = q_send_all(cursor, ctx_->window, 5, &cb, &masks);
      queue_result_ = result;
    }
    status_ = queue_result_ == QS_RESULT_PARTLY ? -1 : 0;
    return NEXT;
  }

  // Ends the script in every case. "return 5" makes the status 5; without a number, or with a
  // negative one, the status of the last command stays.
  Flow cmd_return(const std::string& rest) {
    if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) return END;
    std::string n = trim(rest);
    if (n.empty() || !fscr_is_number(n.c_str())) return END;
    long v = std::strtol(n.c_str(), nullptr, 10);
    if (v < 0) {
      log_msg(LOG_ERROR, M_NEG_RETURN, prefix_.c_str());
      return END;
    }
    status_ = int(std::min<long>(v, INT_MAX));
    return END;
  }

  // Waits until no name matches any more, for example until the other side has removed its lock
  // file. NEXT means the names are gone; a failed listing, the end of the waiting time and a stop
  // request all end the script.
  Flow cmd_wait(const FscrPatterns& p, bool local) {
    int32_t deadline = 0;
    bool waiting = false;
    for (;;) {
      int has;
      std::string found;
      if (local) {
        has = local_has(p, true);
      } else {
        has = fscr_remote_has(ctx_, &p);
        if (has < 0) {
          log_msg(LOG_ERROR, M_WAIT_LIST, prefix_.c_str());
          return END;
        }
      }
      if (has == 0) return NEXT;
      if (!waiting) {
        waiting = true;
        log_msg(LOG_SCREEN, local ? M_LWAITING : M_WAITING, p.include.empty() ? "" : p.include[0].c_str());
        // Set at the first match only, so later passes do not extend the wait. The offset is in
        // hundredths of a second: 2 minutes give 2 * 60 * 100 = 12000.
        deadline = os_ticks_now(int32_t(g_cfg.link_wait_minutes) * 60 * 100);
      }
      // A setting of 0 minutes means no waiting: the first match already ends the script.
      if (g_cfg.link_wait_minutes == 0 || os_ticks_expired(deadline)) {
        log_msg(LOG_DETAIL, M_WAIT_OVER, prefix_.c_str());
        return END;
      }
      for (uint32_t slept = 0; slept < WAIT_PASS_MS; slept += WAIT_STEP_MS) {
        if (g_stop_requested.load() || ftpc_check_abort(ctx_->window) == 2) {
          // The flag lies in the shared context, so the scripts that called this one stop as well.
          ctx_->flags |= FSCR_STOP;
          return END;
        }
        os_sleep_ms(WAIT_STEP_MS, 0);
      }
    }
  }

  // Connects with the values of earlier USER and PASS lines. Without USER it logs in as anonymous;
  // without PASS it sends the first mail account as user@domain, or the sysop name if there is no
  // account. A failed connection does not end the script; it can test %status.
  Flow cmd_login(const std::string& host) {
    if (host.empty()) {
      log_msg(LOG_ERROR, M_LOGIN_NO_HOST, prefix_.c_str());
      status_ = -1;
      return END;
    }
    std::string pw;
    if (pass_set_) {
      pw = pass_;
    } else if (g_cfg.account_count > 0 && g_cfg.accounts != nullptr) {
      const MailAccount& a = g_cfg.accounts[0];
      // The fields are fixed arrays that may be filled to the last byte without a terminator,
      // hence strnlen.
      pw = std::string(a.mail_user, strnlen(a.mail_user, sizeof a.mail_user)) + "@" +
           std::string(a.mail_domain, strnlen(a.mail_domain, sizeof a.mail_domain));
    } else {
      pw = std::string(g_cfg.sysop_name, strnlen(g_cfg.sysop_name, sizeof g_cfg.sysop_name));
    }
    log_msg(LOG_TRACE | LOG_SCREEN, M_CONNECTING, host.c_str());
    // A node without addresses takes the host as its name, which node_label uses from then on.
    if ((node_->aka_count == 0 || node_->akas == nullptr) && node_->name != nullptr)
      std::snprintf(node_->name, NODE_NAME_SIZE, "%s", host.c_str());
    status_ = ftpc_connect(ctx_->conn, host.c_str(), user_set_ ? user_.c_str() : "anonymous", pw.c_str());
    return NEXT;
  }

  // Shared by the four mirror words. MIRROR and RMIRROR take an optional column number and work on
  // all names; UPDATE and RUPDATE need patterns. The result only goes into status_, so a failure
  // does not end the script.
  Flow cmd_mirror(const std::string& line, int mode, bool update) {
    FscrPatterns p;
    int column = 0;
    if (update) {
      if (!patterns(line, &p, false)) return missing(raw_.c_str());
    } else {
      std::string n = trim(line);
      if (!n.empty() && fscr_is_number(n.c_str())) column = std::max(0, std::atoi(n.c_str()));
      // Sets the include list to "*" and still picks up an except line that follows.
      patterns("", &p, true);
    }
    status_ = fscr_mirror(node_, ctx_, column, &p, mode);
    return NEXT;
  }

  // The get word: r? l? get (del)?; *mode gets the bits.
  static bool get_word(const std::string& w, unsigned* mode) {
    std::string s = w;
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    size_t i = 0;
    *mode = 0;
    if (i < s.size() && s[i] == 'r') {
      *mode |= FSCR_GET_RECURSIVE;
      ++i;
    }
    if (i < s.size() && s[i] == 'l') {
      *mode |= FSCR_GET_LOCAL;
      ++i;
    }
    if (s.compare(i, 3, "get") != 0) return false;
    i += 3;
    if (i == s.size()) return true;
    if (s.compare(i, std::string::npos, "del") != 0) return false;
    *mode |= FSCR_GET_DELETE;
    return true;
  }

  // The LPUT word: R? LPUT (DEL)?
  static bool lput_word(const std::string& w, bool* recursive, bool* del) {
    std::string s = w;
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    *recursive = !s.empty() && s[0] == 'R';
    std::string rest = *recursive ? s.substr(1) : s;
    if (rest == "LPUT") {
      *del = false;
      return true;
    }
    if (rest == "LPUTDEL") {
      *del = true;
      return true;
    }
    return false;
  }

  // Tries the commands in order, mostly by prefix, so the order of the tests matters. A line that
  // fits none of them does nothing, which is how labels are passed over in normal running.
  Flow execute(const std::string& line) {
    const std::string first = words(line).empty() ? "" : words(line)[0];
    const std::string rest = first.size() < line.size() ? line.substr(first.size()) : "";

    if (starts_ci(line, "script ")) return cmd_script(after(line, 7));
    // Must stand before "cd", whose prefix test would also accept it and take "list" for a
    // directory.
    if (starts_ci(line, "cdlist")) return cmd_cd(after(line, 6), true);
    if (starts_ci(line, "cd")) return cmd_cd(after(line, 2), false);
    if (starts_ci(line, "FOR ")) return for_loop(line, false);
    if (starts_ci(line, "LFOR ")) return for_loop(line, true);
    if (equals_ci(line, "END")) return end_loop();
    if (starts_ci(line, "RUN")) return cmd_run();
    if (starts_ci(line, "CHECK")) {
      FscrPatterns p;
      if (!patterns(after(line, 5), &p, false)) return missing(raw_.c_str());
      status_ = fscr_delete_old(ctx_, &p);
      return NEXT;
    }
    if (starts_ci(line, "IF ")) return eval_if(after(line, 3));
    if (equals_ci(line, "ENDIF")) {
      if (depth_ == 0) {
        log_msg(LOG_ERROR, M_ENDIF_NO_IF, prefix_.c_str());
        return NEXT;
      }
      --depth_;
      return NEXT;
    }
    // ELSE, and ELSE IF: the branch that ran is over; its other branches
    // are skipped to the ENDIF.
    if (equals_ci(line, "ELSE") || is_else_if(line)) {
      if (depth_ == 0) {
        log_msg(LOG_ERROR, M_ELSE_NO_IF, prefix_.c_str());
        return NEXT;
      }
      // A second ELSE is noticed only where the first one was entered. After a true IF, state 2
      // passes over the remaining branches without looking at them.
      if (equals_ci(line, "ELSE")) {
        if (else_seen_[depth_]) {
          log_msg(LOG_ERROR, M_ELSE_TWICE, prefix_.c_str());
          return END;
        }
        else_seen_[depth_] = true;
      }
      saved_depth_ = depth_;
      state_ = 2;
      return NEXT;
    }
    if (starts_ci(line, "CREATE")) return cmd_create(after(line, 6));
    if (starts_ci(line, "DEL") || starts_ci(line, "RDEL")) {
      bool rdel = starts_ci(line, "RDEL");
      FscrPatterns p;
      // Skips the first word at its real length, so "DELETE *.bak" works like "DEL *.bak" and does
      // not turn "ETE" into a pattern.
      if (!patterns(after(line, first.size()), &p, false)) return missing(raw_.c_str());
      int r = fscr_remote_rmtree(ctx_, &p, 0, rdel);
      status_ = r;
      if (r < 0) return fail(M_FAILED, r);
      return NEXT;
    }
    {
      unsigned mode;
      if (get_word(first, &mode)) {
        FscrPatterns p;
        if (!patterns(rest, &p, false)) {
          log_msg(LOG_ERROR, M_MISSING, raw_.c_str(), prefix_.c_str());
          return END;
        }
        // This option of the fetch link makes plain get words delete too, as if the script had
        // said getdel.
        if (cfg_node_fetch_kind(*node_) == LINK_FTP && node_->fetch_link != nullptr &&
            (static_cast<FtpLink*>(node_->fetch_link)->options & FTPL_GET_DELETES))
          mode |= FSCR_GET_DELETE;
        int r = fscr_get_tree(ctx_, &p, node_, 0, mode);
        status_ = r;
        if (r < 0) return fail(M_FAILED, r);
        return NEXT;
      }
    }
    if (starts_ci(line, "MKDIR")) {
      std::string d = after(line, 5);
      if (d.empty()) {
        log_msg(LOG_ERROR, M_MISSING, "MKDIR", prefix_.c_str());
        return END;
      }
      status_ = ftpc_mkd(ctx_->conn, d.c_str());
      if (status_ < 0) return fail(M_FAILED, status_);
      return NEXT;
    }
    if (starts_ci(line, "put")) return cmd_put(after(line, 3));
    if (starts_ci(line, "quit")) {
      status_ = FSCR_STATUS_QUIT;
      return END;
    }
    if (starts_ci(line, "return")) return cmd_return(line.substr(6));
    if (starts_ci(line, "rmdir ")) {
      status_ = ftpc_rmd(ctx_->conn, line.substr(6).c_str());
      if (status_ < 0) return fail(M_FAILED, status_);
      return NEXT;
    }
    {
      bool recursive, del;
      if (lput_word(first, &recursive, &del)) {
        if (entry_ == nullptr) {
          log_msg(LOG_ERROR, M_NO_QUEUE, prefix_.c_str());
          return NEXT;
        }
        FscrPatterns p;
        if (!patterns(rest, &p, false)) return missing(raw_.c_str());
        int r = fscr_put_tree(ctx_, &p, entry_, prefix_.c_str(), 0, del, recursive);
        status_ = r;
        if (r < 0) return fail(M_FAILED, r);
        return NEXT;
      }
    }
    if (equals_ci(first, "LDEL") || equals_ci(first, "RLDEL")) {
      FscrPatterns p;
      if (!patterns(rest, &p, false)) return missing(raw_.c_str());
      fscr_local_rmtree(ctx_, &p, prefix_.c_str(), equals_ci(first, "RLDEL"));
      return NEXT;
    }
    if (starts_ci(line, "lcd")) {
      std::string d = after(line, 3);
      if (!fscr_local_cd(ctx_, d.c_str())) {
        log_msg(LOG_ERROR, M_LCD_FAILED, prefix_.c_str());
        log_msg(LOG_ERROR, M_NOT_DIR, d.c_str());
        return END;
      }
      return NEXT;
    }
    if (starts_ci(line, "quote ")) {
      std::string t = after(line, 6);
      if (t.empty()) return missing("QUOTE");
      ftpc_raw(ctx_->conn, t.c_str());
      return NEXT;
    }
    if (starts_ci(line, "WAIT ") || starts_ci(line, "LWAIT ")) {
      bool local = starts_ci(line, "LWAIT ");
      FscrPatterns p;
      if (!patterns(after(line, local ? 6 : 5), &p, false)) return missing(raw_.c_str());
      return cmd_wait(p, local);
    }
    if (starts_ci(line, "MIRROR")) return cmd_mirror(after(line, 6), 0, false);
    if (starts_ci(line, "RMIRROR")) return cmd_mirror(after(line, 7), -1, false);
    if (starts_ci(line, "UPDATE")) return cmd_mirror(after(line, 6), 0, true);
    if (starts_ci(line, "RUPDATE")) return cmd_mirror(after(line, 7), 1, true);
    if (starts_ci(line, "GOTO")) {
      std::string l = after(line, 4);
      if (l.empty()) {
        log_msg(LOG_ERROR, M_GOTO_NO_LABEL, prefix_.c_str());
        return NEXT;
      }
      label_ = l;
      state_ = 4;
      // The search starts at the top of the file, so labels before and after the GOTO are both
      // found. Open loops and the IF depth are not changed by the jump.
      jump(0, 0);
      return NEXT;
    }
    if (starts_ci(line, "USER")) {
      user_ = after(line, 4);
      user_set_ = !user_.empty();
      return NEXT;
    }
    if (starts_ci(line, "LOGIN")) return cmd_login(after(line, 5));
    if (equals_ci(line, "LOGOUT")) {
      ftpc_quit(ctx_->conn);
      return NEXT;
    }
    if (starts_ci(line, "PASS")) {
      pass_ = after(line, 4);
      pass_set_ = !pass_.empty();
      return NEXT;
    }
    return NEXT;  // labels and anything else
  }

  FscrContext* ctx_;
  // May be null when the script runs without a queue; PUT and LPUT then log an error and are
  // skipped.
  QueueNode* entry_;
  NodeRecord* node_;
  FileHandle* file_ = nullptr;
  std::string path_;
  bool task_ = false;
  // Number of the last line read, the look-ahead line included.
  int counter_ = 0;
  Line ahead_;
  bool have_ahead_ = false;
  std::string prefix_, raw_, label_;
  // 0 executes lines; 1 skips a false branch up to its ELSE, ELSE IF or ENDIF; 2 skips the rest of
  // an IF whose branch has run; 3 skips a loop body to END; 4 looks for the label in label_.
  int state_ = 0;
  int depth_ = 0;
  // The depth of the IF being skipped, valid in states 1 and 2; skipping ends when depth_ falls
  // below it.
  int saved_depth_ = 0;
  bool else_flag_[FSCR_MAX_DEPTH + 1] = {};
  bool else_seen_[FSCR_MAX_DEPTH + 1] = {};
  std::vector<Iter> loops_;
  // Result of the last command that reports one. It is the value of %status and what the starter
  // of the script receives.
  int status_ = 0;
  // What IF ERRORLEVEL compares: set by RUN and by a nested script, and reset to 0 by a successful
  // CD.
  int errorlevel_ = 0;
  int queue_result_ = 0;
  bool queue_handled_ = false;
  std::string user_, pass_;
  bool user_set_ = false, pass_set_ = false;
};

// The text for log lines: the first address, else the name, else a fixed message, so a null node
// is allowed.
std::string node_label(const NodeRecord* node) {
  if (node != nullptr && node->aka_count > 0 && node->akas != nullptr) {
    char a[40];
    addr_format(a, node->akas[0]);
    return a;
  }
  if (node != nullptr && node->name != nullptr && node->name[0] != '\0') return node->name;
  return msg(M_NO_NAME);
}

// Common part of both ways to start a script. A task script without a local directory gets a
// zeroed buffer for the time of the run, which nested scripts use as well because they find it in
// ctx.
FscrResult run_file(FileHandle* f, const std::string& path, FscrContext* ctx, QueueNode* entry,
                    NodeRecord* node, const std::vector<FscrVar>& args) {
  bool task = ctx->flags & FSCR_TASK_SCRIPT;
  char* own_dir = nullptr;
  if (task && ctx->local_dir == nullptr) {
    own_dir = static_cast<char*>(std::calloc(1, FSCR_DIR_SIZE));
    ctx->local_dir = own_dir;
  }
  FscrResult r;
  {
    Interp in(ctx, entry, node);
    in.vars_ = args;
    r = in.run(f, path, task);
  }
  if (own_dir != nullptr) {
    // Cleared before the buffer is freed, as ctx outlives this run.
    ctx->local_dir = nullptr;
    std::free(own_dir);
  }
  return r;
}

}  // namespace

// Filled by the console window toolkit: scrolls the task window and shows
// the line at row 9. Until then no task window exists.
void fscr_window_line_seam(void* window, const char* text) {
  (void)window;
  (void)text;
}

// ---------------------------------------------------------------- pieces

bool FscrPatterns::match(const char* name) const {
  // The matcher takes null-terminated pointer lists; the pointers borrow from include and except
  // and are used only during this call.
  std::vector<const char*> inc, exc;
  for (const auto& s : include) inc.push_back(s.c_str());
  inc.push_back(nullptr);
  for (const auto& s : except) exc.push_back(s.c_str());
  exc.push_back(nullptr);
  // Without include patterns each name matches, and the except list is not consulted.
  if (include.empty()) return true;
  return util_wild_match_lists(name, inc.data(), except.empty() ? nullptr : exc.data()) != 0;
}

// Appends without looking for an entry of the same name. Lookups take the first one they find, so
// use fscr_var_set to change a value.
void fscr_var_add(const char* name, const char* value, std::vector<FscrVar>& vars) {
  vars.push_back(FscrVar{name, value});
}

void fscr_var_set(const char* name, const char* value, std::vector<FscrVar>& vars) {
  for (FscrVar& v : vars) {
    if (strcasecmp(v.name.c_str(), name) == 0) {
      v.value = value;
      return;
    }
  }
  fscr_var_add(name, value, vars);
}

// Reads the next usable line for callers outside the interpreter: 1, or 0 at the end of the file.
// buf must hold FSCR_LINE_SIZE bytes.
int fscr_read_line(char* buf, FileHandle* f, int* line_counter) {
  Line l;
  if (!read_usable(f, line_counter, &l)) return 0;
  std::snprintf(buf, FSCR_LINE_SIZE, "%s", l.text.c_str());
  return 1;
}

// Accepts digits and signs at any place, and also the empty string; cmd_return therefore tests for
// an empty text before it calls this.
int fscr_is_number(const char* text) {
  for (const char* p = text; *p != '\0'; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '+' && *p != '-') return 0;
  return 1;
}

// Decides whether a name from a server listing may be used as a plain file name: no path
// separators of either kind, no control characters, not "." or "..". Bytes from 0x80 up pass, so
// names in other character sets are kept.
bool fscr_remote_name_ok(const char* name) {
  if (name == nullptr || name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
    return false;
  for (const char* p = name; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

// Replaces %name by its value and %% by a single percent sign. Script variables are searched
// before the built-in names, so a loop variable called hour hides the hour of the day. Inserted
// values are not scanned again, and an unknown name stays in the text with its percent sign.
std::string fscr_substitute(const std::string& line, const std::vector<FscrVar>& vars, int status) {
  std::string out;
  time_t now = time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  for (size_t i = 0; i < line.size() && out.size() < FSCR_LINE_SIZE - 1; ++i) {
    char c = line[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < line.size() && line[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // The name runs as far as letters and digits go: "%1.pkt" uses variable 1, but "%1a" looks for
    // one called 1a.
    size_t j = i + 1;
    while (j < line.size() && std::isalnum(static_cast<unsigned char>(line[j]))) ++j;
    std::string name = line.substr(i + 1, j - i - 1);
    bool done = false;
    if (!name.empty()) {
      for (const FscrVar& v : vars) {
        if (strcasecmp(v.name.c_str(), name.c_str()) == 0) {
          out += v.value;
          done = true;
          break;
        }
      }
      if (!done) {
        done = true;
        // tm_wday counts from Sunday as 0, so Sunday gives 1 and Saturday 7.
        if (strcasecmp(name.c_str(), "wday") == 0)
          out += char('1' + tm.tm_wday);
        else if (strcasecmp(name.c_str(), "mday") == 0)
          out += std::to_string(tm.tm_mday);
        else if (strcasecmp(name.c_str(), "hour") == 0)
          out += std::to_string(tm.tm_hour);
        else if (strcasecmp(name.c_str(), "min") == 0)
          out += std::to_string(tm.tm_min);
        else if (strcasecmp(name.c_str(), "status") == 0)
          out += std::to_string(status);
        else
          done = false;
      }
    }
    if (!done) out += line.substr(i, j - i);
    // Continues behind the name, since the loop adds one. For a percent sign without a name j is i
    // + 1, so i stays and just that sign has been copied.
    i = j - 1;
  }
  // The loop tests the length only between pieces, so one long value can go past the limit and is
  // cut here.
  if (out.size() > FSCR_LINE_SIZE - 1) out.resize(FSCR_LINE_SIZE - 1);
  return out;
}

// ---------------------------------------------------------------- runs

FscrResult fscr_run_open(FileHandle* file, const char* path, FscrContext* ctx, QueueNode* entry,
                         NodeRecord* node) {
  FscrResult r;
  // The caller may have read from the file before, so the run starts by rewinding it. The file
  // stays open for the caller afterwards.
  if (file == nullptr || fio_seek(file, 0, SEEK_SET) != 0) {
    log_msg(LOG_ERROR, M_NO_TASK_SCRIPT, path != nullptr ? path : "");
    r.status = FSCR_STATUS_NO_FILE;
    return r;
  }
  log_msg(LOG_TRACE, M_RUNNING_TASK, node_label(node).c_str());
  uint8_t saved = ctx->flags & FSCR_TASK_SCRIPT;
  ctx->flags |= FSCR_TASK_SCRIPT;
  r = run_file(file, path != nullptr ? path : "", ctx, entry, node, {});
  // Restores just this one bit; others that the script changed, such as FSCR_STOP, must reach the
  // caller.
  ctx->flags = uint8_t((ctx->flags & ~FSCR_TASK_SCRIPT) | saved);
  return r;
}

FscrResult fscr_run(const char* script, FscrContext* ctx, QueueNode* entry, NodeRecord* node) {
  FscrResult r;
  // For a task script the whole text is the path, blanks included, and there are no arguments.
  if (ctx->flags & FSCR_TASK_SCRIPT) {
    FileHandle* f = fio_open(script, "rbCssw");
    if (f == nullptr) {
      log_msg(LOG_ERROR, M_NO_TASK_SCRIPT, script);
      r.status = FSCR_STATUS_NO_FILE;
      return r;
    }
    log_msg(LOG_TRACE, M_RUNNING_TASK, node_label(node).c_str());
    r = run_file(f, script, ctx, entry, node, {});
    fio_close(f);
    return r;
  }
  std::vector<std::string> w = words(script != nullptr ? script : "");
  std::string path = w.empty() ? "" : w[0];
  std::vector<FscrVar> args;
  // The words behind the path become the variables 1, 2 and so on; those beyond FSCR_MAX_ARGS are
  // dropped. "get.scr in out" makes %1 "in" and %2 "out".
  for (size_t i = 1; i < w.size() && i <= size_t(FSCR_MAX_ARGS); ++i)
    fscr_var_add(std::to_string(i).c_str(), w[i].c_str(), args);
  FileHandle* f = path.empty() ? nullptr : fio_open(path.c_str(), "rbCssw");
  if (f == nullptr) {
    log_msg(LOG_ERROR, M_NO_SCRIPT, path.c_str());
    r.status = FSCR_STATUS_NO_FILE;
    return r;
  }
  log_msg(LOG_TRACE, M_RUNNING, path.c_str());
  r = run_file(f, path, ctx, entry, node, args);
  fio_close(f);
  return r;
}
