/*
 * Drives the open window from outside and turns what it sees into a table of passes and failures.
 * run_selftest sends JavaScript through the window's evaluate, reads the answers back as JSON and
 * adds a row to a Check for each expectation. The steps share one live page, so the view, focus
 * and zoom that one step leaves are where the next begins, and their order matters. The page
 * reacts asynchronously, so a result is either polled up to a deadline or read after a short
 * sleep. The report is printed before the window closes, and its status is what the caller gets.
 */
#include "app/selftest.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/config/settings.h"
#include "core/util/json_text.h"
#include "core/util/unicode.h"
#include "platform/window.h"
#include "shell/page/tokens.h"

namespace quillet::app {

namespace {

void sleep_s(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Turns a script's answer into JSON without throwing. Text that cannot be parsed becomes a
// discarded value, which is not equal to true and which as_text and as_int map to an empty string
// and 0, so a broken answer shows up as a failed row instead of ending the run.
nlohmann::json parse(const std::string& text) {
  try {
    // An empty string is not valid JSON, so it is read as null rather than as a parse failure.
    return util::parse_json_text(text.empty() ? "null" : text);
  } catch (const std::exception&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

// Strings are returned bare, because dump() would wrap them in quotes and spoil comparisons such
// as the one with "settings". Other values are printed as JSON, so 3 gives "3".
std::string as_text(const nlohmann::json& v) {
  if (v.is_string()) {
    return v.get<std::string>();
  }
  return v.is_discarded() || v.is_null() ? std::string() : v.dump();
}

// Anything but a number counts as 0, so a missing count fails its check instead of throwing.
// Fractions are cut off.
long long as_int(const nlohmann::json& v) {
  return v.is_number() ? v.get<long long>() : 0;
}

} // namespace

void Check::add(bool ok, const std::string& name, const std::string& detail) {
  rows_.push_back({ok, name, detail});
}

// Goes over the rows twice: first to find the widest name and count the passes, then to print.
// With no rows at all, 0 of 0 passed and the result is 0.
int Check::report() const {
  std::size_t width = 0;
  int passed = 0;
  for (const auto& r : rows_) {
    width = std::max(width, util::length(r.name));
    passed += r.ok ? 1 : 0;
  }
  std::printf("\n");
  for (const auto& r : rows_) {
    // Padding uses the same measure as the width above, not the byte count. Since width is the
    // maximum of these lengths, the unsigned subtraction cannot wrap.
    std::string padded = r.name + std::string(width - util::length(r.name), ' ');
    std::printf("  %s %s  %s\n", r.ok ? "[PASS]" : "[FAIL]", padded.c_str(), r.detail.c_str());
  }
  std::printf("\n  %d/%zu checks passed\n\n", passed, rows_.size());
  std::fflush(stdout);
  return passed == static_cast<int>(rows_.size()) ? 0 : 1;
}

std::optional<int> run_selftest(platform::Window& w, const std::string& folder) {
  auto eval = [&](const std::string& script) { return parse(w.evaluate(script)); };
  // Evaluates at least once, then every 0.2 s until the value equals `wanted` or the time is up.
  // It returns the last value either way, so the caller has to compare again to tell success from
  // a timeout.
  auto poll = [&](const std::string& expr, const nlohmann::json& wanted, int seconds = 6) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    nlohmann::json value = eval(expr);
    while (value != wanted && std::chrono::steady_clock::now() < deadline) {
      sleep_s(0.2);
      value = eval(expr);
    }
    return value;
  };
  // Shows a view and tells whether its element exists and is not hidden after 0.35 s. The name is
  // pasted into quoted script text, so it must be a plain identifier without quotes.
  auto visit = [&](const std::string& page) {
    eval("window.__shellShow && window.__shellShow('" + page + "'); true");
    sleep_s(0.35);
    return eval("(function(){var v=document.getElementById('view-" + page +
                "');return !!v && !v.hidden;})()") == true;
  };

  // Waits until `done` holds, checking every 0.1 s for at most `seconds`.
  auto wait_until = [](const std::function<bool()>& done, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      sleep_s(0.1);
    }
    // Asks once more after the loop, so a condition that came true during the last sleep still
    // counts. On success `done` therefore runs twice and must be repeatable.
    return done();
  };

  Check check;
  // The page says when it is ready: its later views are mounted (after the
  // first paint, which takes its time on a busy machine) and it is filled.
  const bool ready = w.wait_ready(35);
  const std::string light = shell::light_token("brand");
  // A custom property's computed value can carry surrounding spaces, hence the trim. Letter case
  // is ignored below because hex colours mean the same in either case.
  const std::string brand = util::trim(
      as_text(eval("getComputedStyle(document.documentElement).getPropertyValue('--brand')")));
  check.add(util::to_lower(brand) == util::to_lower(light), "tokens come from the light palette",
            "--brand = " + brand + " (PALETTE: " + light + ")");

  const long long views = as_int(eval("document.querySelectorAll('.view').length"));
  // Readiness is part of this row, so a page that timed out fails here even if all four views are
  // found.
  check.add(ready && views == 4, "four views mounted",
            std::to_string(views) + " view(s)" + (ready ? "" : ", the page never said ready"));

  // The reply comes through a promise, so the script stores it in window.__b for a later
  // evaluation to fetch. Clearing the slot first keeps an old value from passing as the answer,
  // and the closing `true` makes the script's own result a plain value.
  eval("window.__b = null; window.__call('rename_bootstrap', []).then(function (r) { "
       "window.__b = JSON.stringify(r); }); true");
  sleep_s(0.5);
  nlohmann::json b = eval("window.__b");
  bool round_trip = false;
  // The reply is decoded twice: eval yields a JSON string, and that string's content is the reply
  // object. If the promise has not resolved yet, b is null and the row fails. The is_object test
  // must come first, because value() throws on other types.
  if (b.is_string()) {
    auto parsed = parse(b.get<std::string>());
    round_trip = parsed.is_object() && parsed.value("appName", "") == shell::APP_NAME;
  }
  check.add(round_trip, "combined bridge round-trip", "rename_bootstrap() resolved");

  visit("rename");
  const auto profiles = poll("(function(){var b=document.querySelector('#view-rename #profileBox');"
                             "return !!b && b.options.length >= 2;})()",
                             true);
  check.add(profiles == true, "Rename view renders", "profile dropdown filled by its controller");

  const bool search_shown = visit("search");
  const long long queries = as_int(eval("document.querySelectorAll('#view-search #query').length"));
  // Exactly one match is required, so a duplicated field fails just as a missing one does.
  check.add(search_shown && queries == 1, "Search view renders", "query field present");

  const bool history_shown = visit("history");
  const bool history_exists = eval("!!document.getElementById('view-history')") == true;
  // The number of rows is only shown as detail, so an empty history still passes.
  check.add(history_shown && history_exists, "History view renders",
            as_text(eval("String(document.querySelectorAll('#view-history .hist-row').length)")));

  visit("settings");
  const auto quality =
      poll("(function(){var b=document.querySelector('#view-settings #qualityBox');"
           "return b ? b.options.length : 0;})()",
           3);
  check.add(as_int(quality) == 3, "Settings view renders",
            std::to_string(as_int(quality)) + " quality options");

  // Catches a switch that shows the new view but leaves the previous one visible.
  const long long shown = as_int(eval("document.querySelectorAll('.view:not([hidden])').length"));
  check.add(shown == 1, "single view visible", std::to_string(shown) + " shown");

  // Settings is already open from the step above, so Rename is shown first; otherwise the check
  // would pass without the shortcut working. The event sent to the document also bubbles to the
  // window, so a listener there hears the key twice.
  eval("window.__shellShow && window.__shellShow('rename');"
       "document.dispatchEvent(new KeyboardEvent('keydown', {key: ',', ctrlKey: true, bubbles: "
       "true}));"
       "window.dispatchEvent(new KeyboardEvent('keydown', {key: ',', ctrlKey: true, bubbles: "
       "true})); true");
  sleep_s(0.3);
  const std::string active = as_text(eval("window.__activeView"));
  check.add(active == "settings", "Ctrl+, shortcut switches to Settings", "active = " + active);

  // The menu's About asks the page for its own panel first: no native dialog.
  // The shell's panels are laid over the whole window, outside the views;
  // the welcome panel of a first start may be open beneath.
  const bool picked_about = w.pick_menu_item("Help", "About Quillet");
  const auto about =
      poll("Array.prototype.some.call(document.querySelectorAll('body > .overlay "
           ".panel h2'), function (h) { return h.textContent === 'About Quillet'; })",
           true);
  // Read after the wait, since a dialog that opened during it would otherwise be missed.
  const int dialogs = w.dialogs_shown();
  check.add(picked_about && about == true && dialogs == 0, "menu About shows the page's panel",
            std::string(about == true ? "page panel" : "no page panel") + ", " +
                std::to_string(dialogs) + " native dialog(s)");
  // Escape closes the panel on top, one at a time.
  eval("(function(){for (var i = 0; i < 4 && document.querySelector('body > .overlay'); i++) {"
       " document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); }"
       " return true;})()");

  // A page picked from the View menu takes the keyboard: its heading has the
  // focus, in the web view.
  const bool picked_view = w.pick_menu_item("View", "Search");
  const auto focused = poll("(function(){var a=document.activeElement;"
                            "return !!a && a.matches('#view-search h1');})()",
                            true);
  // The page can have its heading as active element while another widget holds the keyboard, so
  // both sides are checked.
  const bool view_focus = w.page_has_focus();
  check.add(picked_view && focused == true && view_focus, "View menu puts the focus in the page",
            std::string("heading focused: ") + (focused == true ? "yes" : "no") +
                ", web view focused: " + (view_focus ? "yes" : "no"));

  // Ctrl+Plus zooms the page in (it gets fewer CSS pixels across) and the
  // level is kept; Ctrl+0 goes back to actual size.
  const double css_width = static_cast<double>(as_int(eval("window.innerWidth")));
  const bool zoom_in = w.press_accelerator("<Control>plus");
  // The 5% margin separates a real zoom from a small width change: at 1000 pixels the limit is
  // 950, and zooming from 1.0 to 1.1 gives about 909.
  const auto zoomed_width = poll("window.innerWidth < " + std::to_string(css_width * 0.95), true);
  // Settings are loaded afresh on each try, so this sees what was saved, not what the window holds
  // in memory. It must finish before Ctrl+0 is pressed, or the 1.1 could be overwritten unseen.
  const bool kept_in =
      wait_until([] { return std::abs(config::Settings::load().zoom_level - 1.1) < 1e-9; }, 5);
  const bool zoom_reset = w.press_accelerator("<Control>0");
  const bool kept_reset =
      wait_until([] { return std::abs(config::Settings::load().zoom_level - 1.0) < 1e-9; }, 5);
  // The saved level and the window's live zoom must both be back at 1.0. The tolerance allows for
  // floating-point rounding.
  check.add(zoom_in && zoomed_width == true && kept_in && zoom_reset && kept_reset &&
                std::abs(w.zoom() - 1.0) < 1e-9,
            "Ctrl+Plus and Ctrl+0 zoom the page and are kept",
            "zoom 1.1 " + std::string(kept_in ? "saved" : "not saved") + ", back to " +
                std::to_string(w.zoom()));

  if (!folder.empty()) {
    eval("window.__shellShow && window.__shellShow('rename'); true");
    // Analyze is pressed once the page has taken the folder, however long
    // that takes on a loaded machine.
    eval("window.__selftestFolder = false; window.__setFolder && window.__setFolder(" +
         nlohmann::json(folder).dump() +
         ").then(function () { window.__selftestFolder = true; }); true");
    // The result is not used: if the flag is still unset after 60 s, the run goes on and the card
    // count decides.
    poll("window.__selftestFolder === true", true, 60);
    // Taken before the click, so that a finished run shows as an increase over it. An unset
    // counter reads as 0.
    const long long before = as_int(eval("window.__analyzeDone || 0"));
    eval("(function(){var b=document.querySelector('#view-rename #analyzeBtn'); if (b) { "
         "b.click(); } return true;})()");
    // Waits up to five minutes for the counter to rise. Running out of time is no failure in
    // itself; the row below depends on the cards alone.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < deadline &&
           as_int(eval("window.__analyzeDone || 0")) <= before) {
      sleep_s(0.5);
    }
    // The cards may come from a run the page started itself for the folder
    // it was handed (the click then finds one running): wait for them.
    poll("document.querySelectorAll('#view-rename .rcard').length > 0", true, 60);
    const long long cards = as_int(eval("document.querySelectorAll('#view-rename .rcard').length"));
    check.add(cards > 0,
              "shell Analyze streamed cards on " +
                  std::filesystem::path(folder).filename().string(),
              std::to_string(cards) + " card(s)");
  }

  // Must be read while the window is still open. Page errors are printed after the report but do
  // not change the status.
  const std::string errors = as_text(eval("window.__err || ''"));
  const int status = check.report();
  if (!errors.empty()) {
    std::printf("  page errors (window.__err):\n%s\n", errors.c_str());
    std::fflush(stdout);
  }
  w.close();
  return status;
}

} // namespace quillet::app
