// The page files and the bridge agree: every operation a page calls exists
// on the bridge, under the page's prefix, and takes the arguments the page
// sends.

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "shell/bridge.h"
#include "shell/search_api.h"
#include "shell/shell_document.h"
#include "support/recording_host.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;

std::string read_asset(const std::string& name) {
  std::ifstream in(assets_dir() / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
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

class PageContractTest : public testing::HomeTest {};

TEST_F(PageContractTest, EveryOperationAPageCallsExists) {
  AppApi api({});
  const auto names = api.names();
  struct Page {
    const char* file;
    const char* prefix;
  };
  int calls = 0;
  for (const Page& page :
       {Page{"rename.js", "rename"}, Page{"app.js", "search"}, Page{"history.js", "history"},
        Page{"settings.js", "settings"}, Page{"shell.js", "shell"}}) {
    SCOPED_TRACE(page.file);
    const std::string script = read_asset(page.file);
    ASSERT_FALSE(script.empty());
    for (const auto& op : called_operations(script, page.prefix)) {
      ++calls;
      EXPECT_NE(std::find(names.begin(), names.end(), op), names.end())
          << page.file << " calls " << op << ", which the bridge does not offer";
    }
  }
  EXPECT_GT(calls, 10) << "the pattern no longer finds the pages' calls";
}

// The argument shapes of rename.js, app.js and history.js, call by call: the
// checked bridges must take every one of them. A page that starts calling an
// operation not listed here fails the test until its shape is added.
TEST_F(PageContractTest, TheArgumentsThePagesSendAreTaken) {
  using J = nlohmann::json;
  const std::string docs = (home() / "docs").string();
  const std::string file = docs + "/a.txt";
  testing::write_text(file, "alpha");
  fs::create_directories(home() / "empty");
  testing::RecordingHost host;
  AppApi::Options options;
  options.host = &host;
  AppApi api(options);
  api.settings()->update([](config::Settings& s) {
    s.base_url = "http://127.0.0.1:9/v1";
    s.fallback_base_url = "http://127.0.0.1:9/v1";
  });
  const std::int64_t batch = api.history()->start_batch(docs, "generic");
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
    EXPECT_NO_THROW(api.call(op, args));
  }
  const std::pair<const char*, const char*> pages[] = {
      {"rename.js", "rename"}, {"app.js", "search"}, {"history.js", "history"}};
  for (const auto& [file_name, prefix] : pages) {
    for (const auto& op : called_operations(read_asset(file_name), prefix)) {
      EXPECT_TRUE(covered.count(op)) << file_name << " calls " << op << ": add its shape here";
    }
  }
  api.search().shutdown();
}

TEST_F(PageContractTest, AMissingOperationIsCaught) {
  const auto ops = called_operations(
      "call('analyze', x); window.__call('history_undo', []); window.__call('rename_' + name, a)",
      "rename");
  EXPECT_EQ(ops, (std::vector<std::string>{"rename_analyze", "history_undo"}));
}

} // namespace
} // namespace quillet::shell
