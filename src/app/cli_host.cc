/*
 * Turns what a session asks of its window into JSON lines on one stream: pushes, page hooks and
 * clipboard text each get a key of their own and leave through emit. Questions are answered at
 * once, from the constructor's flag or the queue of file picks, so no call waits for a person. The
 * stream and the queue have separate mutexes, so a slow write does not hold up a pick.
 */
#include "app/cli_host.h"

#include "platform/desktop.h"

namespace quillet::app {

CliHost::CliHost(std::ostream& out, bool assume_yes) : out_(out), assume_yes_(assume_yes) {}

void CliHost::emit(const nlohmann::ordered_json& line) {
  // Bytes that are not UTF-8, as a file name may hold, become replacement characters; the default
  // handler would throw.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(out_lock_);
  out_ << text << std::endl;
}

void CliHost::push(const std::string& page, const std::string& event, const shell::Json& payload) {
  nlohmann::ordered_json line;
  line["push"] = {{"page", page},
                  {"event", event},
                  {"payload", payload.is_null() ? shell::Json::object() : payload}};
  emit(line);
}

void CliHost::page_hook(const std::string& name, const shell::Json& args) {
  nlohmann::ordered_json line;
  line["hook"] = {{"name", name}, {"args", args}};
  emit(line);
}

std::optional<std::string> CliHost::pick_folder(const std::string&) {
  return std::nullopt;
}

std::optional<std::string> CliHost::pick_file(const std::string&, const std::string&) {
  std::lock_guard lock(pick_lock_);
  if (file_picks_.empty()) {
    return std::nullopt;
  }
  std::optional<std::string> answer = std::move(file_picks_.front());
  file_picks_.pop_front();
  return answer;
}

void CliHost::answer_file_pick(std::optional<std::string> path) {
  std::lock_guard lock(pick_lock_);
  file_picks_.push_back(std::move(path));
}

bool CliHost::confirm(const std::string&, const std::string&) {
  return assume_yes_;
}

std::string CliHost::open_uri(const std::string& uri) {
  return platform::open_in_default_app(uri);
}

std::string CliHost::reveal(const std::string& path) {
  return platform::reveal_in_file_manager(path);
}

std::string CliHost::trash(const std::string& path) {
  return platform::trash_file(path);
}

void CliHost::copy_text(const std::string& text) {
  nlohmann::ordered_json line;
  line["clipboard"] = text;
  emit(line);
}

// Runs fn on the calling thread before returning, so a caller must not hold a lock that fn takes.
void CliHost::run_on_ui(std::function<void()> fn) {
  fn();
}

} // namespace quillet::app
