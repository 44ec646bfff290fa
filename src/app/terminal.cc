// Ctrl-C does not end a command at once: the signal handler only sets a
// lock-free flag (nothing else is safe there), and the command reads it
// where stopping is clean. A waiting thread polls it every tenth of a second
// and asks the session to stop after the file in flight; an apply reads it
// through a cancel scope between files, so a rename is either done and
// journalled or not begun. The previous handlers come back when the guard
// ends.
//
// The progress line is redrawn in place with "\r" and "erase to end of line";
// its time left is the average time per file so far, counted from the start
// or the last change of the total, times the files still to do.

#include "app/terminal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <unistd.h>

#include "core/config/app_dir.h"
#include "core/util/unicode.h"

namespace quillet::app {

namespace fs = std::filesystem;

namespace {

// Set by SIGINT and SIGTERM; read by the waits and, through a cancel scope,
// between the files of an apply.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void on_interrupt(int) {
  g_interrupted = true;
}

} // namespace

InterruptGuard::InterruptGuard() {
  g_interrupted = false;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &old_int_);
  ::sigaction(SIGTERM, &action, &old_term_);
}

InterruptGuard::~InterruptGuard() {
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
}

bool interrupt_requested() {
  return g_interrupted.load();
}

Args::Args(const std::vector<std::string>& args, const std::set<std::string>& valued,
           const std::set<std::string>& switches) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional_.insert(positional_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      positional_.push_back(a);
      continue;
    }
    const auto eq = a.find('=');
    const std::string name = a.substr(0, eq);
    if (valued.count(name)) {
      if (eq != std::string::npos) {
        values_.emplace_back(name, a.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        values_.emplace_back(name, args[++i]);
      } else {
        throw UsageError(name + " needs a value");
      }
    } else if (switches.count(a)) {
      switches_.insert(a);
    } else {
      throw UsageError("unknown option " + a);
    }
  }
}

std::optional<std::string> Args::value(const std::string& name) const {
  std::optional<std::string> last;
  for (const auto& [n, v] : values_) {
    if (n == name) {
      last = v;
    }
  }
  return last;
}

std::vector<std::string> Args::all(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : values_) {
    if (n == name) {
      out.push_back(v);
    }
  }
  return out;
}

std::string checked_choice(const std::string& option, const std::string& value,
                           const std::vector<std::string>& choices) {
  if (std::find(choices.begin(), choices.end(), value) != choices.end()) {
    return value;
  }
  std::string list;
  for (const auto& c : choices) {
    list += (list.empty() ? "" : ", ") + c;
  }
  throw UsageError(option + " must be one of " + list + " (not \u201c" + value + "\u201d)");
}

std::string absolute_folder(const std::string& text) {
  fs::path p = fs::absolute(config::expand_home(text)).lexically_normal();
  if (p.filename().empty() && p.has_parent_path() && p != p.root_path()) {
    p = p.parent_path();
  }
  return p.string();
}

std::size_t display_width(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    n += (c & 0xC0) != 0x80 ? 1 : 0; // one column per code point is close enough for names
  }
  return n;
}

std::string fit(const std::string& text, std::size_t width) {
  const std::size_t w = display_width(text);
  if (w <= width) {
    return text + std::string(width - w, ' ');
  }
  std::string out;
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (columns + 1 >= width) {
      break;
    }
    out += text.substr(i, len);
    ++columns;
    i += len;
  }
  return out + "\u2026" + std::string(width - columns - 1, ' ');
}

std::string cli_words(const std::string& text) {
  static const std::pair<const char*, const char*> WINDOW_WORDS[] = {
      {"try Regenerate or Analyze again", "run the command again"},
      {"try Regenerate", "run the command again"},
      {"then Regenerate", "then run the command again"},
  };
  std::string out = text;
  for (const auto& [window, terminal] : WINDOW_WORDS) {
    for (std::size_t at = out.find(window); at != std::string::npos;
         at = out.find(window, at + std::strlen(terminal))) {
      out.replace(at, std::strlen(window), terminal);
    }
  }
  return out;
}

std::string printable(const std::string& text) {
  std::string out;
  for (char32_t cp : util::to_code_points(text)) {
    if (cp == '\n' || cp == '\r' || cp == '\t') {
      out += ' ';
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += "\uFFFD";
    } else {
      util::append_code_point(out, cp);
    }
  }
  return out;
}

std::string plural(long n, const std::string& word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string duration_text(double seconds) {
  const long s = std::lround(seconds);
  if (s < 60) {
    return std::to_string(std::max(1L, s)) + " s";
  }
  if (s < 3600) {
    return std::to_string((s + 30) / 60) + " min";
  }
  return std::to_string(s / 3600) + " h " + std::to_string((s % 3600 + 30) / 60) + " min";
}

ProgressBar::ProgressBar() : enabled_(::isatty(STDERR_FILENO) == 1) {}

void ProgressBar::start(int total) {
  std::lock_guard lock(lock_);
  total_ = total;
  started_ = std::chrono::steady_clock::now();
}

void ProgressBar::set_total(int total) {
  std::lock_guard lock(lock_);
  if (total != total_) {
    total_ = total;
    started_ = std::chrono::steady_clock::now();
  }
}

void ProgressBar::status(const std::string& text) {
  if (!enabled_) {
    return;
  }
  std::lock_guard lock(lock_);
  std::cerr << "\r  " << text << "\033[K" << std::flush;
  drawn_ = true;
}

void ProgressBar::update(int done, int errors) {
  if (!enabled_) {
    return;
  }
  std::lock_guard lock(lock_);
  constexpr int WIDTH = 24;
  const int filled = total_ > 0 ? std::min(WIDTH, done * WIDTH / total_) : 0;
  std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                    std::string(static_cast<std::size_t>(WIDTH - filled), '.') + "]";
  std::string line = "  " + bar + "  " + std::to_string(done) + "/" + std::to_string(total_);
  if (errors > 0) {
    line += "  \u00b7  " + plural(errors, "error");
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  if (done > 0 && done < total_) {
    line += "  \u00b7  about " + duration_text(elapsed / done * (total_ - done)) + " left";
  }
  std::cerr << "\r" << line << "\033[K" << std::flush;
  drawn_ = true;
}

void ProgressBar::clear() {
  std::lock_guard lock(lock_);
  if (enabled_ && drawn_) {
    std::cerr << "\r\033[K" << std::flush;
    drawn_ = false;
  }
}

} // namespace quillet::app
