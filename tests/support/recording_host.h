#pragma once
// A host for shell tests: records pushes, hooks and desktop requests, and
// answers dialogs as the test says.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/host.h"

namespace quillet::test_support {

class RecordingHost : public shell::Host {
public:
  struct Pushed {
    std::string page;
    std::string event;
    shell::Json payload;
  };

  void push(const std::string& page, const std::string& event,
            const shell::Json& payload) override {
    {
      std::lock_guard lock(lock_);
      pushes_.push_back({page, event, payload});
      ++events_;
    }
    pushed_.notify_all();
  }

  // Waits until more than `seen` pushes were recorded; false when `limit`
  // passed first (a run that never ends fails its test instead of hanging).
  bool wait_for_push(std::size_t seen, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(lock_);
    return pushed_.wait_for(lock, limit, [&] { return pushes_.size() > seen; });
  }
  void page_hook(const std::string& name, const shell::Json& args) override {
    {
      std::lock_guard lock(lock_);
      hooks_.push_back({name, args});
      ++events_;
    }
    pushed_.notify_all();
  }

  // Pushes and page hooks recorded so far, counted together.
  std::size_t events() {
    std::lock_guard lock(lock_);
    return events_;
  }
  // Waits until more than `seen` events (pushes and hooks) were recorded;
  // false when `limit` passed first.
  bool wait_for_event(std::size_t seen, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(lock_);
    return pushed_.wait_for(lock, limit, [&] { return events_ > seen; });
  }
  std::optional<std::string> pick_folder(const std::string&) override {
    std::lock_guard lock(lock_);
    return folder_answer;
  }
  bool window_active() override { return active; }
  void notify(const std::string& id, const std::string& title, const std::string& body) override {
    std::lock_guard lock(lock_);
    notifications_.push_back({id, title, body});
  }
  struct Notification {
    std::string id, title, body;
  };
  std::vector<Notification> notifications() {
    std::lock_guard lock(lock_);
    return notifications_;
  }
  std::optional<std::string> pick_file(const std::string& title, const std::string&) override {
    std::lock_guard lock(lock_);
    questions_.push_back(title);
    if (!file_answers.empty()) {
      std::optional<std::string> answer = file_answers.front();
      file_answers.pop_front();
      return answer;
    }
    return file_answer;
  }
  bool confirm(const std::string& title, const std::string& message) override {
    std::lock_guard lock(lock_);
    questions_.push_back(title + "\n" + message);
    return confirm_answer;
  }
  std::string open_uri(const std::string& uri) override { return record("open", uri); }
  std::string reveal(const std::string& path) override { return record("reveal", path); }
  std::string trash(const std::string& path) override { return record("trash", path); }
  void copy_text(const std::string& text) override { record("copy", text); }
  void run_on_ui(std::function<void()> fn) override { fn(); }

  // Copies of what was recorded so far.
  std::vector<Pushed> pushes() {
    std::lock_guard lock(lock_);
    return pushes_;
  }
  std::vector<std::pair<std::string, shell::Json>> hooks() {
    std::lock_guard lock(lock_);
    return hooks_;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(lock_);
    return requests_;
  }
  std::vector<std::string> questions() {
    std::lock_guard lock(lock_);
    return questions_;
  }

  // Answers, set by the test before the calls.
  std::optional<std::string> folder_answer;
  std::optional<std::string> file_answer;
  // Answers of the next file choosers in turn (absent: a cancel); then file_answer.
  std::deque<std::optional<std::string>> file_answers;
  bool active = true; // whether the "window" has the focus
  bool confirm_answer = false;
  std::string desktop_error; // what open/reveal/trash answer

private:
  // Shared by the four desktop requests, which thus land in one list in call order:
  // reveal("/tmp/a") adds "reveal /tmp/a". copy_text drops the returned answer.
  std::string record(const std::string& kind, const std::string& what) {
    std::lock_guard lock(lock_);
    requests_.push_back(kind + " " + what);
    return desktop_error;
  }

  std::mutex lock_;                // guards the recordings
  std::condition_variable pushed_; // signalled at each push and page hook
  std::size_t events_ = 0;
  std::vector<Pushed> pushes_;
  std::vector<std::pair<std::string, shell::Json>> hooks_;
  std::vector<std::string> requests_;
  std::vector<std::string> questions_;
  std::vector<Notification> notifications_;
};

} // namespace quillet::test_support
