/*
 * Checks that last_component ignores trailing slashes and returns what follows the last slash
 * before them.
 */
#include "core/util/paths.h"

#include <gtest/gtest.h>

namespace quillet::util {
namespace {

TEST(PathsTest, LastComponent) {
  struct Case {
    std::string path;
    std::string expected;
  };
  // Paths of slashes alone come back whole, since dropping the slashes would leave nothing.
  const Case cases[] = {
      {"/home/ann/Scans/receipt.pdf", "receipt.pdf"},
      {"/home/ann/Scans", "Scans"},
      {"/home/ann/Scans/", "Scans"},
      {"/home/ann/Scans//", "Scans"},
      {"Scans", "Scans"},
      {"Scans/", "Scans"},
      {"/", "/"},
      {"//", "//"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(last_component(c.path), c.expected);
  }
}

} // namespace
} // namespace quillet::util
