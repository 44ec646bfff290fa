/*
 * Answers the Settings page and the first-run welcome through a table that maps operation names to
 * handlers. Handlers read from a settings snapshot and write through update_and_save, passing the
 * names of the fields they change; the theme alone goes to its own small file. A full save passes
 * through checked_change and SettingsChange, so the payload is checked before the settings are
 * touched. The model download runs on one worker thread that pushes events to the page, steered by
 * atomic flags and a lock around the thread handle. shutdown() ends that worker, and the
 * destructor calls it.
 */
#include "shell/bridges/settings_api.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unistd.h>

#include "core/config/app_dir.h"
#include "core/config/never_analyse.h"
#include "core/config/version.h"
#include "core/embed/embeddings.h"
#include "core/model/http_client.h"
#include "core/naming/correction_store.h"
#include "core/naming/rename_rules.h"
#include "core/server/model_registry.h"
#include "core/update/update_check.h"
#include "core/util/cancel.h"
#include "core/util/fs_ops.h"
#include "core/util/json_text.h"
#include "core/util/log.h"
#include "core/util/unicode.h"
#include "shell/bridges/bridge_args.h"
#include "shell/bridges/model_setup.h"
#include "shell/page/platform_words.h"
#include "shell/page/tokens.h"

namespace quillet::shell {

namespace {

namespace fs = std::filesystem;

// Passed to the Embedder, so a server that does not answer cannot hold up embed_status for long.
constexpr double EMBED_STATUS_TIMEOUT = 6.0;
// At most one progress push per percent, but at least every quarter second
// while bytes arrive, so the bar moves without flooding the page.
constexpr double DOWNLOAD_PUSH_SECONDS = 0.25;

auto log() {
  return util::logger("settings");
}

// Opens the store anew on each call, so the page gets the rules as they stand now. Both
// corrections() and bootstrap() use this shape.
Json corrections_json() {
  Json out = Json::array();
  for (const auto& r : naming::CorrectionStore().list_rules()) {
    out.push_back({{"from", r.from}, {"to", r.to}, {"count", r.count}, {"active", r.active}});
  }
  return out;
}

// Counts decimal gigabytes, not binary ones: 2500000000 bytes gives "2.50". run_download uses it
// for both the amount fetched and the total, so the two figures are comparable.
std::string gigabytes(std::int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / 1e9);
  return text;
}

} // namespace

// push is also called from the download worker, not just from the thread that called an operation,
// so it must cope with that. on_saved may be empty; save() tests it first.
SettingsApi::SettingsApi(BridgeContext context, PagePushFn push, std::function<void()> on_saved)
    : ctx_(std::move(context)), push_(std::move(push)), on_saved_(std::move(on_saved)),
      spec_(server::default_spec()) {}

// The worker uses ctx_, push_ and spec_, so it must have ended before any member is destroyed.
SettingsApi::~SettingsApi() {
  shutdown();
}

// Each handler captures this, so the returned table must not be used after the bridge is gone.
// Arguments arrive as unchecked JSON; their type, length and allowed values are checked here, or
// in save() for its payload, before a setting is written.
std::vector<std::pair<std::string, Operation>> SettingsApi::operations() {
  using Args = const nlohmann::json&;
  return {
      {"bootstrap", [this](Args) { return bootstrap(); }},
      {"cancel_download", [this](Args) { return cancel_download(); }},
      {"check_update",
       [this](Args a) { return check_update(checked_bool(arg(a, 0), "force", false)); }},
      {"choose_output_folder", [this](Args) { return Json(choose_output_folder()); }},
      {"choose_watch_folder", [this](Args) { return Json(choose_watch_folder()); }},
      {"clear_corrections", [this](Args) { return clear_corrections(); }},
      {"corrections", [this](Args) { return corrections(); }},
      {"download_model", [this](Args) { return download_model(); }},
      {"embed_status", [this](Args) { return embed_status(); }},
      {"finish_onboarding",
       [this](Args a) {
         // A null argument becomes nullopt, which leaves the saved update switch alone. True or
         // false is a real answer and gets stored, so null must not be folded into the default.
         return finish_onboarding(
             arg(a, 0).is_null()
                 ? std::nullopt
                 : std::optional<bool>(checked_bool(arg(a, 0), "The update check switch", true)));
       }},
      {"install_quick_action", [this](Args) { return install_quick_action(); }},
      {"model_status", [this](Args) { return model_status(); }},
      {"onboarding_state", [this](Args) { return onboarding_state(); }},
      {"open_external",
       [this](Args a) {
         return open_external(checked_text(arg(a, 0), "The link", MAX_URL_CHARS));
       }},
      {"quick_action_status", [this](Args) { return quick_action_status(); }},
      {"save", [this](Args a) { return save(arg(a, 0)); }},
      {"set_compact",
       [this](Args a) {
         // Insists on a real boolean instead of falling back to a default: a missing value here
         // would otherwise be saved as if the user had chosen it. The other two switch setters
         // below do the same.
         if (!arg(a, 0).is_boolean()) {
           throw std::invalid_argument("The compact switch must be true or false.");
         }
         return set_compact(arg(a, 0).get<bool>());
       }},
      {"notify_ready",
       [this](Args) {
         return Json{{"on", ctx_.settings->snapshot()->notify_ready}};
       }},
      {"set_notify_ready",
       [this](Args a) {
         if (!arg(a, 0).is_boolean()) {
           throw std::invalid_argument("The notification switch must be true or false.");
         }
         // Read out before the lambda so that the saved value and the one reported back are the
         // same.
         const bool on = arg(a, 0).get<bool>();
         ctx_.settings->update_and_save([on](config::Settings& s) { s.notify_ready = on; },
                                        {"notify_ready"});
         return Json{{"ok", true}, {"on", on}};
       }},
      {"set_update_check",
       [this](Args a) {
         if (!arg(a, 0).is_boolean()) {
           throw std::invalid_argument("The update check switch must be true or false.");
         }
         return set_update_check(arg(a, 0).get<bool>());
       }},
      {"skip_update",
       [this](Args a) {
         return skip_update(checked_text(arg(a, 0), "The version", MAX_NAME_CHARS));
       }},
      {"update_state", [this](Args) { return update_state(); }},
      {"theme", [this](Args) { return theme(); }},
      {"set_theme",
       [this](Args a) {
         return set_theme(
             checked_choice(arg(a, 0), "The theme", {"system", "light", "dark"}, "system"));
       }},
  };
}

namespace {

fs::path theme_path() {
  return config::app_dir() / "theme.json";
}

} // namespace

// Falls back to "system" unless the file holds an object whose theme is exactly "light" or "dark".
// A missing file, broken JSON or an unknown word such as "blue" all end there, so callers need no
// error handling for these.
Json SettingsApi::theme() {
  std::string mode = "system";
  try {
    const auto doc = util::read_json_file(theme_path(), util::JsonLimits{64u << 10});
    // The order of the tests matters: the key is looked up only once the document is known to be
    // an object that contains it.
    if (doc.is_object() && doc.contains("theme") &&
        (doc["theme"] == "light" || doc["theme"] == "dark")) {
      mode = doc["theme"];
    }
  } catch (const std::exception&) {
    // never chosen
  }
  return {{"mode", mode}};
}

// Does not check the mode itself; the "set_theme" operation does that with checked_choice. A
// direct caller passing another word would have it written and handed to the hook, while theme()
// would later read it as "system".
Json SettingsApi::set_theme(const std::string& mode) {
  Json doc;
  doc["theme"] = mode;
  // Written before the hook is told, so a failed write throws and the window does not switch to a
  // theme that was not remembered.
  util::write_file_atomic(theme_path(), util::dump_json(doc));
  std::function<void(const std::string&)> hook;
  {
    // The hook is copied under the lock and called after it is released. Calling it while locked
    // would deadlock if the hook called set_theme_hook, and would make other threads wait for the
    // window's work.
    std::lock_guard lock(theme_lock_);
    hook = theme_hook_;
  }
  if (hook) {
    hook(mode);
  }
  return {{"ok", true}, {"mode", mode}};
}

void SettingsApi::set_theme_hook(std::function<void(const std::string& mode)> hook) {
  std::lock_guard lock(theme_lock_);
  theme_hook_ = std::move(hook);
}

Json SettingsApi::corrections() {
  Json out;
  out["rules"] = corrections_json();
  return out;
}

// Returns an empty rule list along with the message, so the page can redraw its list without a
// second request.
Json SettingsApi::clear_corrections() {
  naming::CorrectionStore().clear();
  Json out;
  out["ok"] = true;
  out["rules"] = Json::array();
  out["message"] = "Cleared the learned corrections.";
  return out;
}

// Tells three cases apart: no list came back (the server did not answer), the list includes the
// model, or the list lacks it. Only the second counts as available; the other two texts tell the
// user what to do next.
Json SettingsApi::embed_status() {
  const config::SettingsSnapshot s = ctx_.settings->snapshot();
  const std::string model = s->embed_model;
  const embed::Embedder embedder(embed::ollama_base(s->fallback_base_url), model,
                                 EMBED_STATUS_TIMEOUT);
  const auto pulled = embedder.list_models();
  Json out;
  if (!pulled) {
    out["available"] = false;
    out["text"] = "Ollama isn\u2019t running. Start Ollama, then this uses " + model +
                  " for faster search. Until then Search uses the vision model to judge matches.";
  } else if (embedder.is_pulled(pulled)) {
    out["available"] = true;
    out["text"] = "\u2713  " + model + " is installed and ready.";
  } else {
    out["available"] = false;
    out["text"] = "Ollama is running, but " + model +
                  " isn\u2019t pulled. Install it once with:  ollama pull " + model;
  }
  return out;
}

Json SettingsApi::download_model() {
  Json out;
  // exchange sets the flag and returns its old value in one step, so of two calls at the same
  // moment just one goes on. The flag is claimed before the lock is taken, which lets the loser
  // return at once.
  if (downloading_.exchange(true)) {
    out["ok"] = false;
    out["message"] = "A download is already running.";
    return out;
  }
  std::lock_guard lock(download_thread_lock_);
  if (shut_down_) {
    // The flag was claimed above, so it must be given back here; otherwise downloading() would go
    // on reporting a download that never started.
    downloading_ = false;
    out["ok"] = false;
    out["message"] = "Quillet is closing.";
    return out;
  }
  // The previous worker has cleared the flag and is about to end.
  download_thread_.join();
  // Reset after the old worker is joined and before the new one starts. A cancel left over from
  // the last download would otherwise stop this one at once, and an earlier reset could hide the
  // cancel from a worker still ending.
  cancel_download_ = false;
  download_thread_ = util::OwnedThread("model-download", [this] { run_download(); });
  out["ok"] = true;
  return out;
}

// Runs on the worker thread. It sends throttled progress events and then one closing event marked
// done, cancelled or error. Exceptions from ensure_model are turned into that closing event and do
// not leave the thread.
void SettingsApi::run_download() {
  // A stalled network read also ends when the download is cancelled.
  util::CancelScope scope([this] { return cancel_download_.load(); });
  const server::ModelSpec spec = spec_;
  const std::int64_t total = spec.total_bytes();
  std::int64_t base = 0;
  // Files already on disk at their exact expected size count as fetched from the start, so the bar
  // does not begin at zero when one of the two is there. A file that is missing, unreadable or of
  // another size adds nothing.
  for (const auto* f : {&spec.model, &spec.mmproj}) {
    std::error_code ec;
    const auto size = fs::file_size(config::models_dir() / f->filename, ec);
    if (!ec && static_cast<std::int64_t>(size) == f->size) {
      base += f->size;
    }
  }
  std::map<std::string, std::int64_t> done_by_file;
  // No real percentage is -1, so the first progress call gets through the throttle whatever its
  // value.
  int last_percent = -1;
  auto last_push = std::chrono::steady_clock::now();
  // Combines both files into one figure, so the per-file total in the second argument is ignored.
  // With 5 GB in total, a 1 GB file already present and 1 GB of the other fetched, got is 2 GB and
  // the bar shows 40%.
  auto progress = [&](std::int64_t done, std::int64_t, const std::string& filename) {
    // Replaces the file's earlier figure instead of adding to it, because done is taken as that
    // file's running total. Adding would count the same bytes again on each call.
    done_by_file[filename] = done;
    std::int64_t got = base;
    for (const auto& [name, bytes] : done_by_file) {
      got += bytes;
    }
    // Whole-number division rounds down, so 24.7% shows as 24. The product is formed in 64 bits,
    // since a byte count times 100 would not fit in an int, and a total of zero gives 0 instead of
    // a division by zero.
    const int percent = total > 0 ? static_cast<int>(got * 100 / total) : 0;
    const auto now = std::chrono::steady_clock::now();
    // Skips only when both hold: the percentage is unchanged and the last push is under 0.25 s
    // old. After a push at 24%, another 24% is dropped 0.1 s later but sent after 0.3 s, while 25%
    // goes out straight away.
    if (percent == last_percent &&
        std::chrono::duration<double>(now - last_push).count() < DOWNLOAD_PUSH_SECONDS) {
      return;
    }
    last_percent = percent;
    last_push = now;
    Json event;
    event["percent"] = percent;
    event["text"] = "Downloading\u2026 " + std::to_string(percent) + "%  (" + gigabytes(got) +
                    " / " + gigabytes(total) + " GB)";
    push_("download", event);
  };
  Json end;
  try {
    // The same flag is watched in two ways: by this callback, and by the CancelScope above for a
    // read that is stuck waiting.
    server::ensure_model(spec, progress, [this] { return cancel_download_.load(); });
    end["percent"] = 100;
    end["done"] = true;
    end["text"] = "\u2713  " + spec.display_name + " installed.";
    end["status"] = model_status();
  } catch (const server::DownloadCancelled&) {
    end["cancelled"] = true;
    end["text"] = "Download cancelled.";
    end["status"] = model_status();
  } catch (const std::exception& e) {
    // Looks at the flag, not at the exception's type, because an interrupted read can surface as
    // an ordinary network error. Without this test the user's own cancel would be reported as a
    // failure.
    if (cancel_download_) {
      // The stop cut a network read short; that is a cancellation too.
      end["cancelled"] = true;
      end["text"] = "Download cancelled.";
      end["status"] = model_status();
    } else {
      log()->warn("model download failed: {}", e.what());
      // Only a failure carries "error". It has no "status" either, unlike the other two endings,
      // which send a fresh model_status() for the page to show.
      end["error"] = e.what();
      end["text"] = std::string("Download failed: ") + e.what();
    }
  }
  // Cleared before the last event, so that a page answering it with a new
  // download is never told that this one still runs.
  downloading_ = false;
  // Runs on the worker, after the flag is cleared. A new download_model() call joins this thread
  // first, so it can wait until this push returns.
  push_("download", end);
}

// Only raises the flag and returns; the worker notices it later and sends the "cancelled" event
// itself. Without a running download it has no lasting effect, since download_model() lowers the
// flag before starting.
Json SettingsApi::cancel_download() {
  cancel_download_ = true;
  return {{"ok", true}};
}

void SettingsApi::shutdown() {
  util::OwnedThread worker;
  {
    // shut_down_ is set under the lock that download_model() holds while it checks the flag and
    // stores the thread. So a racing download either sees the flag and refuses, or has already
    // stored its thread, which is then taken and joined here.
    std::lock_guard lock(download_thread_lock_);
    shut_down_ = true;
    if (downloading_) {
      cancel_download_ = true;
    }
    // Moved out so that the wait happens after the lock is released. Joining under the lock would
    // block a concurrent download_model() until the worker ended, instead of letting it answer
    // that the app is closing.
    worker = std::move(download_thread_);
  }
  worker.join();
}

Json SettingsApi::update_state() {
  const config::SettingsSnapshot s = ctx_.settings->snapshot();
  Json out;
  out["version"] = config::APP_VERSION;
  out["enabled"] = s->update_check;
  out["lastChecked"] = s->last_update_check;
  out["feed"] = update::feed_url();
  return out;
}

Json SettingsApi::set_update_check(bool on) {
  ctx_.settings->update_and_save([on](config::Settings& s) { s.update_check = on; },
                                 {"update_check"});
  Json out;
  out["ok"] = true;
  out["enabled"] = on;
  return out;
}

// Holds a single version: skipping a newer one replaces the one skipped before.
Json SettingsApi::skip_update(const std::string& version) {
  ctx_.settings->update_and_save([&version](config::Settings& s) { s.skipped_version = version; },
                                 {"skipped_version"});
  return {{"ok", true}};
}

// A cancelled picker gives an empty string rather than null, so the page always receives text.
// Nothing is saved here; the folder reaches the settings when the page sends its list to save().
std::string SettingsApi::choose_watch_folder() {
  return ctx_.host->pick_folder(config::home_dir().string()).value_or(std::string());
}

std::string SettingsApi::choose_output_folder() {
  return ctx_.host->pick_folder(config::home_dir().string()).value_or(std::string());
}

Json SettingsApi::quick_action_status() {
  const QuickActionCount count = count_quick_actions();
  Json out;
  // True only when every action is there: with one of two installed the page gets installed false,
  // count 1 and total 2.
  out["installed"] = count.installed == count.total;
  out["count"] = count.installed;
  out["total"] = count.total;
  return out;
}

Json SettingsApi::install_quick_action() {
  Json out;
  const std::optional<std::string> failure = install_quick_actions();
  if (failure) {
    out["ok"] = false;
    out["message"] = *failure;
    return out;
  }
  out["ok"] = true;
  out["message"] = platform_words::QUICK_ACTIONS_INSTALLED;
  // Counted again after the installers have run, so the reply shows the state on disk rather than
  // assuming it.
  out["status"] = quick_action_status();
  return out;
}

namespace {

// A rule field: text (absent or null is ""), never a number, a map or a
// switch turned into words.
std::string rule_text(const nlohmann::json& rule, const char* key) {
  return checked_text(member(rule, key), "A rule's words", MAX_RULE_CHARS);
}

// The page's rename rules, checked (a list of at most MAX_LIST_ENTRIES;
// every rule's words text of at most MAX_RULE_CHARS) and normalised; rules
// that would do nothing are left out. Throws std::invalid_argument.
config::RecordList checked_rules(const nlohmann::json& value) {
  // A value that is not a list, or one that is too long, throws and refuses the whole save. Single
  // entries that would do nothing are skipped more quietly below.
  const nlohmann::json& list = checked_list(value, "The rename rules", MAX_LIST_ENTRIES);
  config::RecordList rules = config::RecordList::array();
  for (const auto& entry : list) {
    // Entries that are not rules at all (the page never sends them) are
    // left out, as are rules that would do nothing.
    if (!entry.is_object()) {
      continue;
    }
    // Lower-cased before the lookup, so "Prepend" is accepted and stored as "prepend".
    const std::string action = util::to_lower(rule_text(entry, "action"));
    const std::string contains = util::trim(rule_text(entry, "contains"));
    // Not trimmed, unlike the words to look for: a space at either end can be part of the text to
    // insert, as in "Draft " put before a name.
    const std::string value = rule_text(entry, "value");
    if (std::find(naming::ACTIONS.begin(), naming::ACTIONS.end(), action) ==
        naming::ACTIONS.end()) {
      continue;
    }
    // An empty value makes prepend and append pointless, and replace needs something to look for.
    // Replace with an empty value is kept, and so is prepend with an empty "contains", which
    // applies to every file.
    if (((action == "prepend" || action == "append") && value.empty()) ||
        (action == "replace" && contains.empty())) {
      continue;
    }
    config::RecordList kept = config::RecordList::object();
    kept["contains"] = contains;
    kept["action"] = action;
    kept["value"] = value;
    // Kept in the page's order, because the rules are applied one after another.
    rules.push_back(std::move(kept));
  }
  return rules;
}

// What one save changes, checked: only what the page sent is set. A key the
// page left out (or sent as null) leaves its setting as it was: a save of
// part of the page must never reset the rest of it.
struct SettingsChange {
  // In each member nullopt means "leave as saved", while an empty list or text is a real value. So
  // an empty rules list clears the saved rules, and an unset one does not touch them.
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> quality;
  std::optional<config::StringList> watched;
  std::optional<bool> use_embeddings;
  std::optional<bool> image_attributes;
  std::optional<bool> learn;
  std::optional<config::RecordList> rules;
  std::optional<config::StringList> never_analyse;
  std::optional<config::StringList> outputs;
  std::optional<std::string> default_output;

  // The setting names this change writes, for the save to name.
  std::vector<std::string> fields() const {
    // Must stay in step with apply_to(): a setting written there also needs its name here, as the
    // save is told which fields it covers.
    std::vector<std::string> out;
    auto save_if = [&out](bool wanted, const char* name) {
      if (wanted) {
        out.push_back(name);
      }
    };
    save_if(base_url.has_value(), "base_url");
    save_if(model.has_value(), "model");
    save_if(quality.has_value(), "quality");
    save_if(watched.has_value(), "watched_folders");
    save_if(use_embeddings.has_value(), "use_embeddings");
    save_if(image_attributes.has_value(), "index_image_attributes");
    save_if(learn.has_value(), "learn_corrections");
    save_if(rules.has_value(), "name_rules");
    save_if(never_analyse.has_value(), "never_analyse");
    // The default output folder must be one of the listed ones, so a change
    // of either is saved with both.
    save_if(outputs_change(), "output_folders");
    save_if(outputs_change(), "default_output_folder");
    return out;
  }

  // Tests whether the optionals are set, not what they hold, so sending an empty folder list
  // counts as a change.
  bool outputs_change() const { return outputs || default_output; }

  void apply_to(config::Settings& s) const {
    auto take = [](auto& setting, const auto& value) {
      if (value) {
        setting = *value;
      }
    };
    take(s.base_url, base_url);
    take(s.model, model);
    take(s.quality, quality);
    take(s.watched_folders, watched);
    take(s.use_embeddings, use_embeddings);
    take(s.index_image_attributes, image_attributes);
    take(s.learn_corrections, learn);
    take(s.name_rules, rules);
    take(s.never_analyse, never_analyse);
    if (outputs_change()) {
      // The new list has to be in place before the default is looked up, since the default is
      // checked against the list as it will be saved.
      take(s.output_folders, outputs);
      // Without a new default the saved one is checked again. If the saved default is /b and the
      // page sends only the list [/a], /b is no longer listed and the default becomes empty.
      // Sending /a as the default with [/a, /b] saved keeps both.
      const std::string wanted = default_output.value_or(s.default_output_folder);
      const bool listed = std::find(s.output_folders.begin(), s.output_folders.end(), wanted) !=
                          s.output_folders.end();
      s.default_output_folder = listed ? wanted : std::string();
    }
  }
};

// Blank lines and repeats of the private-file patterns are dropped; a folder
// pattern that cannot match any whole path would protect nothing, silently:
// refused, with how to write it.
config::StringList checked_never_analyse(const nlohmann::json& value) {
  config::StringList patterns;
  for (const auto& raw : checked_text_list(value, "The never-analyse patterns", MAX_PATH_CHARS)) {
    // Trimmed before the check and the comparison, so "*.kdbx" and " *.kdbx " count as one pattern
    // and the first position is kept.
    const std::string pattern = util::trim(raw);
    if (auto problem = config::never_analyse_problem(pattern)) {
      // One bad pattern refuses the whole save. Dropping it quietly would leave the user believing
      // that those files were covered.
      throw std::invalid_argument(*problem);
    }
    if (!pattern.empty() &&
        std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) {
      patterns.push_back(pattern);
    }
  }
  return patterns;
}

// Every value is checked before anything changes: a refused save leaves the
// settings as they were. Throws std::invalid_argument.
SettingsChange checked_change(const nlohmann::json& payload) {
  // Treats an explicit null like a missing key, so both leave the setting alone.
  auto present = [&payload](const char* key) {
    auto it = payload.find(key);
    return it != payload.end() && !it->is_null();
  };
  auto field = [&payload](const char* key) -> const nlohmann::json& {
    return member(payload, key);
  };
  // Each value is checked whether or not it was sent (an absent one checks
  // as its default), and kept only when it was.
  auto kept = [&present](const char* key, auto value) {
    return present(key) ? std::optional(std::move(value)) : std::nullopt;
  };
  SettingsChange change;
  const std::string base_url =
      util::trim(checked_text(field("baseUrl"), "The server address", MAX_URL_CHARS));
  const std::string model =
      util::trim(checked_text(field("model"), "The model name", MAX_NAME_CHARS));
  // An empty address or model name keeps the one saved.
  change.base_url = base_url.empty() ? std::nullopt : std::optional(base_url);
  change.model = model.empty() ? std::nullopt : std::optional(model);
  // For a payload without "quality" the check yields "balanced", and kept() then discards it, so a
  // saved "best" stays. The default makes the check pass; it is never written for a key that was
  // not sent.
  change.quality = kept("quality", checked_choice(field("quality"), "The quality",
                                                  {"fast", "balanced", "best"}, "balanced"));
  // An empty list that was sent is kept and clears the watched folders; only a missing or null key
  // preserves them. The other lists below work alike.
  change.watched =
      kept("watched", checked_text_list(field("watched"), "The watched folders", MAX_PATH_CHARS));
  change.use_embeddings =
      kept("useEmbeddings", checked_bool(field("useEmbeddings"), "The embedding switch", false));
  change.image_attributes =
      kept("indexImageAttributes",
           checked_bool(field("indexImageAttributes"), "The image attribute switch", false));
  change.learn = kept("learnCorrections",
                      checked_bool(field("learnCorrections"), "The correction switch", true));
  change.outputs = kept("outputFolders", checked_text_list(field("outputFolders"),
                                                           "The output folders", MAX_PATH_CHARS));
  change.default_output =
      kept("defaultOutput", util::trim(checked_text(field("defaultOutput"),
                                                    "The default output folder", MAX_PATH_CHARS)));
  change.rules = kept("nameRules", checked_rules(field("nameRules")));
  change.never_analyse = kept("neverAnalyse", checked_never_analyse(field("neverAnalyse")));
  return change;
}

} // namespace

Json SettingsApi::save(const nlohmann::json& payload) {
  if (!payload.is_object()) {
    throw std::invalid_argument("The settings to save must be a map.");
  }
  // Completed before update_and_save is called, so an exception from any check leaves this
  // function with the settings untouched.
  const SettingsChange change = checked_change(payload);
  // Only the fields the page sent are written into the live settings, so changes made elsewhere to
  // other settings since the page loaded are not overwritten.
  ctx_.settings->update_and_save([&](config::Settings& s) { change.apply_to(s); }, change.fields());
  if (on_saved_) {
    // By now the settings are saved, so a failing hook is logged and the page is still told that
    // the save worked.
    try {
      on_saved_();
    } catch (const std::exception& e) {
      log()->warn("on_saved hook failed: {}", e.what());
    }
  }
  Json out;
  out["ok"] = true;
  out["message"] = "\u2713  Saved \u2014 applies to the next analysis.";
  return out;
}

// Also called from the download worker, and reads spec_ without a lock, which is why set_model()
// must come before any use.
Json SettingsApi::model_status() {
  const config::Settings s = *ctx_.settings->snapshot();
  const server::ModelSpec& spec = spec_;
  Json out;
  std::error_code ec;
  // The user's own model file takes precedence over the downloadable one, even when it is missing.
  // A path of blanks counts as not set.
  if (!util::trim(s.model_gguf).empty()) {
    // With the error code, a path that cannot be examined counts as missing instead of throwing.
    const bool there = fs::exists(config::expand_home(util::trim(s.model_gguf)), ec);
    out["text"] = there ? "In use: your own model files, " + own_model_files_text(s) + "."
                        : "Your model file is missing: " + util::trim(s.model_gguf) +
                              " \u2014 choose the files again, or download the model.";
    // Offered only when neither the user's file nor the default model is on disk, so a model that
    // is already there is not fetched again.
    out["canDownload"] = !there && !server::is_present(spec);
  } else if (server::is_present(spec)) {
    out["text"] = "\u2713  " + spec.display_name + " installed.";
    out["canDownload"] = false;
  } else {
    char size[32];
    // One decimal is enough for an estimate: 6140000000 bytes reads as "~6.1 GB".
    std::snprintf(size, sizeof size, "%.1f", static_cast<double>(spec.total_bytes()) / 1e9);
    out["text"] =
        "Not installed \u2014 " + spec.display_name + ", ~" + size + " GB one-time download.";
    out["canDownload"] = true;
  }
  return out;
}

Json SettingsApi::onboarding_state() {
  Json out;
  out["needed"] = !ctx_.settings->snapshot()->onboarded;
  out["model"] = model_status();
  out["appName"] = APP_NAME;
  out["updateCheck"] = ctx_.settings->snapshot()->update_check;
  // Starts as the full feed address, so if parsing throws, the welcome still shows where the check
  // would go instead of a blank.
  std::string host = update::feed_url();
  try {
    host = model::parse_url(host).host;
  } catch (const std::exception&) {
  }
  out["updateHost"] = host;
  return out;
}

Json SettingsApi::finish_onboarding(std::optional<bool> check_updates) {
  // Both names are passed even when no choice was given; the update switch then keeps its present
  // value. The save comes before the onboarded hook, so whatever the hook starts already sees the
  // user's answer.
  ctx_.settings->update_and_save(
      [check_updates](config::Settings& s) {
        s.onboarded = true;
        if (check_updates) {
          s.update_check = *check_updates;
        }
      },
      {"onboarded", "update_check"});
  if (ctx_.onboarded) {
    ctx_.onboarded();
  }
  return {{"ok", true}};
}

Json SettingsApi::set_compact(bool on) {
  ctx_.settings->update_and_save([on](config::Settings& s) { s.compact_list = on; },
                                 {"compact_list"});
  Json out;
  out["ok"] = true;
  out["compact"] = on;
  return out;
}

Json SettingsApi::check_update(bool force) {
  // The check runs on a copy (it may wait on the network); only the time of
  // the check goes back into the live settings.
  config::Settings copy = *ctx_.settings->snapshot();
  const update::CheckResult checked = update::check_feed(copy, config::APP_VERSION, force);
  // Saved before the status is examined, so the time is stored even when the check ends in one of
  // the exceptions below. A failed save is only logged, because the answer is still worth showing.
  try {
    const double at = copy.last_update_check;
    ctx_.settings->update_and_save([at](config::Settings& s) { s.last_update_check = at; },
                                   {"last_update_check"});
  } catch (const std::exception& e) {
    log()->warn("could not save last_update_check: {}", e.what());
  }
  // A check that got no answer must not read as "the newest version": the
  // page shows this refusal where it would have said so.
  if (checked.status == update::CheckStatus::Unreachable) {
    throw UpdateCheckFailed(UPDATE_OFFLINE_TEXT);
  }
  if (checked.status == update::CheckStatus::Unreadable) {
    throw UpdateCheckFailed(UPDATE_UNREADABLE_TEXT);
  }
  Json out;
  out["ok"] = true;
  out["current"] = config::APP_VERSION;
  // Null means the feed was read and offers nothing; a check that got no answer has already thrown
  // above, so the page can tell the two apart.
  out["update"] = checked.release ? checked.release->as_dict() : Json();
  return out;
}

Json SettingsApi::open_external(const std::string& url) {
  const std::string link = util::trim(url);
  Json out;
  // rfind with position 0 tests for a prefix only, so https appearing later in the text does not
  // pass. The comparison is case-sensitive, and spaces around the link were trimmed first.
  if (link.rfind("https://", 0) != 0) {
    // Cut to 80 so that a long refused link cannot fill the log.
    log()->warn("refused to open non-https URL: {}", util::take(link, 80));
    out["ok"] = false;
    out["message"] = "Only https links can be opened.";
    return out;
  }
  ctx_.host->open_uri(link);
  out["ok"] = true;
  return out;
}

// Gathers what the page needs for its first drawing in one reply. The settings are copied once, so
// the fields taken from s belong to the same moment.
Json SettingsApi::bootstrap() {
  const config::Settings s = *ctx_.settings->snapshot();
  const std::string app = APP_NAME;
  Json quality = Json::array();
  // The first column must match the choices that checked_change() accepts for "quality"; a value
  // added only here would be refused on save.
  const char* const rows[][3] = {
      {"fast", "Fast", "Quickest analysis \u2014 fine for photos and screenshots"},
      {"balanced", "Balanced  (recommended)", "Fast on images, full detail kept for documents"},
      {"best", "Best", "Maximum detail \u2014 for dense scans and fine print"}};
  for (const auto& r : rows) {
    quality.push_back({{"value", r[0]}, {"label", r[1]}, {"tip", r[2]}});
  }
  Json rules = Json::array();
  if (s.name_rules.is_array()) {
    for (const auto& r : s.name_rules) {
      if (r.is_object()) {
        // Goes through text to turn the stored record into the Json type the bridge sends. Entries
        // that are not objects are skipped, and a name_rules value that is not an array gives the
        // page an empty list.
        rules.push_back(Json::parse(r.dump()));
      }
    }
  }
  Json out;
  out["appName"] = app;
  out["intro"] = app + " " + platform_words::SETTINGS_INTRO_LOCAL;
  out["quality"] = quality;
  out["currentQuality"] = s.quality;
  out["qualityHint"] =
      "Faster is fine for everyday photos; Best keeps full detail for dense scans and fine print.";
  // This key holds the model status, not the name: the saved name goes out as "modelName" but
  // comes back to save() as "model". Quality is similar, with the choices under "quality" and the
  // saved one under "currentQuality".
  out["model"] = model_status();
  out["baseUrl"] = s.base_url;
  out["modelName"] = s.model;
  out["watched"] = s.watched_folders;
  out["outputFolders"] = s.output_folders;
  out["defaultOutput"] = s.default_output_folder;
  out["outputHint"] =
      "Mark folders here to use as rename destinations. On the Rename page you can send approved "
      "files to one of them (or leave \u201cRename in place\u201d). The chosen default is "
      "pre-selected; nothing is moved until you approve a rename.";
  out["watchHint"] =
      "New files added to these folders are analyzed automatically and appear in the Rename list "
      "for review. " +
      app +
      " never renames anything on its own. The AI model loads only when a "
      "file arrives and unloads once things go quiet, so watching costs no memory while you're not "
      "using it.";
  out["useEmbeddings"] = s.use_embeddings;
  out["embedModel"] = s.embed_model;
  out["embedHint"] = platform_words::EMBED_HINT;
  out["embedInstall"] = "ollama pull " + s.embed_model;
  out["indexImageAttributes"] = s.index_image_attributes;
  out["imageAttrHint"] =
      "Experimental: when analyzing an image, also note who/what is in it (people present, "
      "indoor/outdoor, key objects) so meaning searches like \u201cphotos without people\u201d "
      "work. Slower \u2014 it adds one extra look per image \u2014 and still fully on-device.";
  out["learnCorrections"] = s.learn_corrections;
  out["learnHint"] =
      "When you edit a proposed name before renaming, " + app +
      " remembers recurring fixes (e.g. you always change \u201cacme\u201d to \u201cACME "
      "Corp\u201d) and applies them next time. Fully on-device, and every auto-fix is shown and "
      "still editable. Clear the memory any time.";
  out["corrections"] = corrections_json();
  out["neverAnalyse"] = s.never_analyse;
  // Sent apart from the user's own patterns, so the page can show the defaults without saving them
  // back as the user's.
  out["neverAnalyseDefaults"] = config::default_never_analyse();
  out["neverAnalyseHint"] =
      "Files matching these patterns are never read, sent to a model, indexed or shown as "
      "thumbnails: they appear as skipped. One pattern a line, on the file name (*passport*, "
      "*.kdbx) or the whole path (~/Documents/Private/**).";
  out["nameRules"] = rules;
  // The same list that checked_rules() tests against, so the page cannot offer an action that a
  // save would drop.
  out["ruleActions"] = naming::ACTIONS;
  out["ruleHint"] =
      "Standing rules applied automatically after the AI names each file, in order \u2014 e.g. if "
      "the name contains \u201cwalmart\u201d, prepend \u201cGROCERY-\u201d. Leave "
      "\u201ccontains\u201d blank to apply a rule to every file. Every change is shown on the "
      "review card and stays editable.";
  return out;
}

} // namespace quillet::shell
