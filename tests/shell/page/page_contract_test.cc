// The page files and the bridge agree: every operation a page calls exists
// on the bridge, under the page's prefix, and takes the arguments the page
// sends.

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "shell/bridges/app_api.h"
#include "shell/bridges/search_api.h"
#include "shell/page/shell_document.h"
#include "support/recording_host.h"
#include "support/temp_home.h"
#include "support/test_world.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;

std::string read_asset(const std::string& name) {
  std::ifstream in(assets_dir() / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A page's scripts, one after the other, as they run in the window.
std::string read_page(const std::string& page) {
  std::string script;
  for (const auto& file : page_scripts(page)) {
    script += read_asset(file) + "\n";
  }
  return script;
}

// Names called as call('op', …) (the page's own prefixed wrapper) and as
// __call('page_op', …) (full names).
std::vector<std::string> called_operations(const std::string& script, const std::string& prefix) {
  std::vector<std::string> out;
  // A literal name only: the pages' own wrapper builds names ('rename_' + name).
  static const std::regex own(R"(\bcall\(\s*['"]([a-z_]+)['"]\s*[,)])");
  static const std::regex full(R"(__call\(\s*['"]([a-z_]+)['"]\s*[,)])");
  for (std::sregex_iterator it(script.begin(), script.end(), own), end; it != end; ++it) {
    out.push_back(prefix + "_" + (*it)[1].str());
  }
  for (std::sregex_iterator it(script.begin(), script.end(), full), end; it != end; ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

// The operations a page script can reach: the names it calls literally, and
// every quoted name that is an operation of the bridge, under the page's
// prefix or in full. A name called through a variable (a table of row
// actions, a chooser picked by an argument) is written down somewhere in
// quotes, so it is found too.
std::set<std::string> reachable_operations(const std::string& script, const std::string& prefix,
                                           const std::vector<std::string>& bridge) {
  const auto called = called_operations(script, prefix);
  std::set<std::string> out(called.begin(), called.end());
  static const std::regex quoted(R"(['"]([a-z][a-z_]*)['"])");
  for (std::sregex_iterator it(script.begin(), script.end(), quoted), end; it != end; ++it) {
    for (const std::string& name : {prefix + "_" + (*it)[1].str(), (*it)[1].str()}) {
      if (std::find(bridge.begin(), bridge.end(), name) != bridge.end()) {
        out.insert(name);
      }
    }
  }
  return out;
}

// Every operation each page calls. The test holds the pages to it in both
// directions: a call the table lacks fails, and so does an entry no page
// reaches any more.
struct PageOperations {
  const char* page;
  const char* prefix;
  std::set<std::string> ops;
};
const std::vector<PageOperations>& page_operations() {
  static const std::vector<PageOperations> table = {
      {"rename",
       "rename",
       {"rename_analyze",
        "rename_analyze_one",
        "rename_apply",
        "rename_bootstrap",
        "rename_choose_folder",
        "rename_delete_preset",
        "rename_example",
        "rename_exclude",
        "rename_find_duplicates",
        "rename_folder_state",
        "rename_include",
        "rename_output_options",
        "rename_preview_one",
        "rename_quick_look",
        "rename_regenerate",
        "rename_remember_choices",
        "rename_save_defaults",
        "rename_save_preset",
        "rename_set_organize_base",
        "rename_stop_analyze",
        "rename_thumb",
        "rename_trash",
        "rename_undo"}},
      {"search",
       "search",
       {"search_bootstrap", "search_choose_folder", "search_delete_search", "search_folder_hint",
        "search_forget_folder", "search_indexed_folders", "search_quick_look",
        "search_refresh_stale", "search_save_search", "search_search", "search_stop_search",
        "search_thumb",
        // the row menu's actions, called through one function with the row's path
        "search_open_file", "search_reveal", "search_copy_path", "search_move_to", "search_trash"}},
      {"history",
       "history",
       {"history_batches", "history_bootstrap", "history_clear_all", "history_export",
        "history_renames", "history_undo", "history_undo_one"}},
      {"settings",
       "settings",
       {"settings_bootstrap", "settings_cancel_download", "settings_check_update",
        "settings_clear_corrections", "settings_corrections", "settings_download_model",
        "settings_embed_status", "settings_install_quick_action", "settings_model_status",
        "settings_quick_action_status", "settings_save", "settings_set_update_check",
        "settings_update_state",
        // the Model section and the notification switch
        "settings_model_setup", "settings_choose_llama_server", "settings_set_ollama",
        "settings_set_remote", "settings_set_server_model", "settings_test_connection",
        "settings_use_model_file", "settings_choose_model_files", "settings_notify_ready",
        "settings_set_notify_ready",
        // the two folder lists' choosers, called through one function
        "settings_choose_watch_folder", "settings_choose_output_folder"}},
      {"shell",
       "shell",
       {"settings_finish_onboarding", "settings_model_setup", "settings_open_external",
        "settings_set_compact", "settings_set_theme", "settings_skip_update", "settings_theme"}},
  };
  return table;
}

// The names a script declares at its top level: `function`, `var`, `let`
// and `const` at the start of a line (the page scripts indent whatever is
// nested).
std::vector<std::string> top_level_names(const std::string& script) {
  static const std::regex decl(R"((?:^|\n)(?:function|var|let|const)\s+([A-Za-z_$][\w$]*))");
  std::vector<std::string> out;
  for (std::sregex_iterator it(script.begin(), script.end(), decl), end; it != end; ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

class PageContractTest : public test_support::HomeTest {};

TEST_F(PageContractTest, ThePagesCallExactlyTheListedOperations) {
  const auto api = test_support::make_app_api(home());
  const auto names = api->names();
  std::size_t calls = 0;
  for (const auto& page : page_operations()) {
    SCOPED_TRACE(page.page);
    const std::string script = read_page(page.page);
    ASSERT_FALSE(script.empty());
    const auto reached = reachable_operations(script, page.prefix, names);
    for (const auto& op : called_operations(script, page.prefix)) {
      ++calls;
      EXPECT_NE(std::find(names.begin(), names.end(), op), names.end())
          << page.page << " calls " << op << ", which the bridge does not offer";
    }
    for (const auto& op : reached) {
      EXPECT_TRUE(page.ops.count(op)) << page.page << " calls " << op << ": add it to the table";
    }
    for (const auto& op : page.ops) {
      EXPECT_TRUE(reached.count(op)) << page.page << " no longer calls " << op;
      EXPECT_NE(std::find(names.begin(), names.end(), op), names.end())
          << op << " is listed for " << page.page << " but the bridge does not offer it";
    }
  }
  EXPECT_GT(calls, 10u) << "the pattern no longer finds the pages' calls";
}

// The argument shapes of the Rename, Search and History pages, call by call: the
// checked bridges must take every one of them. A page that starts calling an
// operation not listed here fails the test until its shape is added.
TEST_F(PageContractTest, TheArgumentsThePagesSendAreTaken) {
  using J = nlohmann::json;
  const std::string docs = (home() / "docs").string();
  const std::string file = docs + "/a.txt";
  test_support::write_text(file, "alpha");
  fs::create_directories(home() / "empty");
  test_support::RecordingHost host;
  AppApi::Options options;
  options.host = &host;
  const auto api = test_support::make_app_api(home(), options);
  api->settings()->update([](config::Settings& s) {
    s.base_url = "http://127.0.0.1:9/v1";
    s.fallback_base_url = "http://127.0.0.1:9/v1";
  });
  const std::int64_t batch = api->history()->start_batch(docs, "generic");
  // As the page builds them: choices() from the select boxes, runOptions()
  // adds the instruction and the reuse box, the preset its name.
  const J choices = {{"default_profile", "auto"},
                     {"name_format", "pascal_snake"},
                     {"date_mode", "none"},
                     {"date_source", "modified"},
                     {"filename_language", "en"}};
  J run = choices;
  run["instruction"] = "shorter names";
  run["reuse"] = true;
  J preset = choices;
  preset["name"] = "Invoices";
  preset["instruction"] = "";
  const std::vector<std::pair<std::string, J>> calls = {
      {"rename_bootstrap", J::array()},
      {"rename_find_duplicates", J::array()},
      {"rename_thumb", {file}},
      {"rename_example", {"auto", "pascal_snake"}},
      {"rename_folder_state", {docs}},
      {"rename_analyze", {docs, run}},
      {"rename_analyze_one", {file, run}},
      {"rename_preview_one", {docs, run}},
      {"rename_exclude", {"r1"}},
      {"rename_include", {"r1"}},
      {"rename_trash", {file, "r2"}},
      {"rename_regenerate", {"w3"}},
      {"rename_quick_look", {file}},
      {"rename_set_organize_base", {""}},
      {"rename_apply", {J::array({{{"id", "r1"}, {"name", "Alpha.txt"}}}), "auto", "organize:"}},
      {"rename_apply", {J::array({{{"id", "r1"}, {"name", "Alpha.txt"}}}), "generic", docs}},
      {"rename_undo", J::array()},
      {"rename_choose_folder", {docs}},
      {"rename_stop_analyze", J::array()},
      {"rename_output_options", J::array()},
      {"rename_save_preset", J::array({preset})},
      {"rename_delete_preset", {"Invoices"}},
      {"rename_save_defaults", J::array({choices})},
      {"rename_remember_choices", J::array({choices})},
      {"search_bootstrap", J::array()},
      {"search_folder_hint", {docs}},
      {"search_indexed_folders", J::array()},
      {"search_forget_folder", {docs}},
      {"search_delete_search", {"kept"}},
      {"search_thumb", {file}},
      {"search_refresh_stale", J::array({J::array({file, docs + "/gone.txt"})})},
      {"search_search", {(home() / "empty").string(), "alpha"}},
      {"search_quick_look", {file}},
      {"search_stop_search", J::array()},
      {"search_choose_folder", {docs}},
      {"search_save_search", {"Alpha", docs, "alpha"}},
      {"search_open_file", {file}},
      {"search_reveal", {file}},
      {"search_copy_path", {file}},
      {"search_move_to", {file}},
      {"search_trash", {file}},
      {"history_bootstrap", J::array()},
      {"history_batches", J::array()},
      {"history_renames", {batch}},
      {"history_undo", {batch}},
      {"history_undo_one", {1, batch}},
      {"history_export", {"csv"}},
      {"history_export", {"json"}},
      {"history_clear_all", J::array()},
  };
  std::set<std::string> covered;
  for (const auto& [op, args] : calls) {
    SCOPED_TRACE(op + " " + args.dump());
    covered.insert(op);
    EXPECT_NO_THROW(api->call(op, args));
  }
  // Every operation these pages reach, literally or through a variable.
  for (const auto& page : page_operations()) {
    const std::string name = page.page;
    if (name != "rename" && name != "search" && name != "history") {
      continue;
    }
    for (const auto& op : reachable_operations(read_page(name), page.prefix, api->names())) {
      EXPECT_TRUE(covered.count(op)) << name << " calls " << op << ": add its shape here";
    }
  }
  api->search().shutdown();
}

TEST_F(PageContractTest, AMissingOperationIsCaught) {
  const auto ops = called_operations(
      "call('analyze', x); window.__call('history_undo', []); window.__call('rename_' + name, a)",
      "rename");
  EXPECT_EQ(ops, (std::vector<std::string>{"rename_analyze", "history_undo"}));
}

TEST_F(PageContractTest, ANameCalledThroughAVariableIsSeen) {
  const auto api = test_support::make_app_api(home());
  struct Case {
    const char* name;
    const char* script;
    std::set<std::string> reached;
  };
  const Case cases[] = {
      {"a table of row actions",
       "var OPS = ['open_file', 'reveal']; function act(op, p) { call(op, p); } call('search', q);",
       {"search_open_file", "search_reveal", "search_search"}},
      {"words that are no operation",
       "el.className = 'rename'; var kind = \"match\"; call('thumb', p);",
       {"search_thumb"}},
      {"a full name in quotes",
       "var op = 'history_undo'; window.__call(op, []);",
       {"history_undo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reachable_operations(c.script, "search", api->names()), c.reached);
  }
}

TEST_F(PageContractTest, TopLevelNamesAreFound) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"a function and a var", "var a = 1;\nfunction b(x) {\n  var inner = x;\n}\n", {"a", "b"}},
      {"let and const", "let x;\nconst y = 2;", {"x", "y"}},
      {"nested, commented and assigned names are not",
       "  var inner;\n// var said\nwindow.z = 1;",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(top_level_names(c.script), c.names);
  }
}

// A page's files run in one function in the window, and with shell.js in one
// global scope when the page file is opened on its own: a name declared twice
// there is a SyntaxError (let, const) or one function silently replacing
// another.
TEST_F(PageContractTest, EachNameIsDeclaredOnceWhereAPageRuns) {
  std::size_t names = 0;
  for (const char* page : {"rename", "search", "history", "settings"}) {
    SCOPED_TRACE(page);
    auto files = page_scripts("shell");
    for (const auto& file : page_scripts(page)) {
      files.push_back(file);
    }
    std::map<std::string, std::string> first;
    for (const auto& file : files) {
      for (const auto& name : top_level_names(read_asset(file))) {
        ++names;
        const auto [at, fresh] = first.emplace(name, file);
        EXPECT_TRUE(fresh) << name << " is declared in " << at->second << " and again in " << file;
      }
    }
  }
  EXPECT_GT(names, 100u) << "the pattern no longer finds the pages' names";
}

} // namespace
} // namespace quillet::shell
