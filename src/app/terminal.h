#pragma once
// What quillet-cli's commands need of a terminal: their arguments read, a
// progress line on standard error, and Ctrl-C caught so that work in flight
// ends cleanly.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillet::app {

// Catches Ctrl-C (SIGINT) and SIGTERM for the life of a command, so that work
// in flight can end cleanly instead of being cut off. One at a time.
class InterruptGuard {
public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// True once Ctrl-C or SIGTERM came while an InterruptGuard lives (cleared
// when the next one starts). Thread-safe; read by the waits and, through a
// cancel scope, between the files of an apply.
bool interrupt_requested();

// Bad arguments: the command prints the message and its usage.
class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Arguments of one command: options with values ("--x V" or "--x=V"),
// switches and positionals ("--" ends the options). Throws UsageError for an
// unknown option or a value missing.
class Args {
public:
  Args(const std::vector<std::string>& args, const std::set<std::string>& valued,
       const std::set<std::string>& switches);
  bool has(const std::string& name) const { return switches_.count(name) > 0; }
  // The last value given for `name`.
  std::optional<std::string> value(const std::string& name) const;
  // Every value given for `name`, in order.
  std::vector<std::string> all(const std::string& name) const;
  const std::vector<std::string>& positional() const { return positional_; }

private:
  std::vector<std::pair<std::string, std::string>> values_;
  std::set<std::string> switches_;
  std::vector<std::string> positional_;
};

// One of `choices`' values, or a usage error that lists them.
std::string checked_choice(const std::string& option, const std::string& value,
                           const std::vector<std::string>& choices);

// An absolute, normalised folder path from the user's text ("~" expanded,
// no trailing slash).
std::string absolute_folder(const std::string& text);

// Columns `text` takes: one per code point, close enough for file names.
std::size_t display_width(const std::string& text);

// `text` padded or cut (with an ellipsis) to `width` columns.
std::string fit(const std::string& text, std::size_t width);

// Text from elsewhere (a model server's words) made safe to print inside one
// line: line breaks and tabs become spaces, every other C0 or C1 control and
// DEL becomes U+FFFD, so no escape sequence reaches the terminal (a window
// title, a cleared screen, a clipboard write) and no line of our own can be
// forged; invalid UTF-8 becomes U+FFFD too.
std::string printable(const std::string& text);

// "1 file", "2 files".
std::string plural(long n, const std::string& word);

// A message of the window's said in the terminal's words: the window's
// "Regenerate" and "Analyze again" are running the command again here.
std::string cli_words(const std::string& text);

// "40 s", "3 min", "1 h 5 min".
std::string duration_text(double seconds);

// The progress line on standard error, drawn only on a terminal: a bar with
// counts, errors and the time left, or a line of text for work without counts.
class ProgressBar {
public:
  ProgressBar();

  void start(int total);
  // Starts counting again when the work changes size. Thread-safe.
  void set_total(int total);
  // A line of text in place of the bar, for work without counts. Thread-safe.
  void status(const std::string& text);
  // Thread-safe.
  void update(int done, int errors);
  // Clears the line, so that other output starts at its beginning. Thread-safe.
  void clear();

private:
  const bool enabled_;
  std::mutex lock_; // guards the members below and keeps lines whole
  int total_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point started_;
};

} // namespace quillet::app
