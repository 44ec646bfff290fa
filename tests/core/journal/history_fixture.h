#pragma once
// The history's tests share one fixture: files in the test's HOME, and
// renames made on disk and journaled as the apply makes them.

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/journal/history.h"
#include "support/temp_home.h"

namespace quillet::journal {

// A test with paths and files under its HOME.
class HistoryTest : public test_support::HomeTest {
protected:
  std::string file(const std::string& relative, const std::string& content = "x") {
    std::filesystem::path p = home() / relative;
    test_support::write_text(p, content);
    return p.string();
  }
  std::string path(const std::string& relative) { return (home() / relative).string(); }

  // Renames on disk and journals it, as the apply step does.
  void rename_and_record(History& h, std::int64_t batch, const std::string& from,
                         const std::string& to) {
    std::filesystem::rename(from, to);
    h.record_rename(batch, from, to);
  }
};

} // namespace quillet::journal
