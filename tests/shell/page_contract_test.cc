// The page files and the bridge agree: every operation a page calls exists
// on the bridge, under the page's prefix.

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/bridge.h"
#include "shell/shell_document.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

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
  for (const Page& page : {Page{"rename.js", "rename"}, Page{"app.js", "search"},
                           Page{"history.js", "history"}, Page{"settings.js", "settings"},
                           Page{"shell.js", "shell"}}) {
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

TEST_F(PageContractTest, AMissingOperationIsCaught) {
  const auto ops = called_operations(
      "call('analyze', x); window.__call('history_undo', []); window.__call('rename_' + name, a)",
      "rename");
  EXPECT_EQ(ops, (std::vector<std::string>{"rename_analyze", "history_undo"}));
}

} // namespace
} // namespace quillet::shell
