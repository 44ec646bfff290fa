#pragma once
// A test fixture giving each test its own temporary HOME, removed afterwards.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace quillet::test_support {

// Creates a fresh temporary folder and points HOME at it for the test's life.
class TempHome {
public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
  std::string old_home_;
  bool had_home_ = false;
};

// A fixture with a TempHome.
class HomeTest : public ::testing::Test {
protected:
  const std::filesystem::path& home() const { return home_.path(); }
  TempHome home_;
};

// Writes `content` to `path`, creating parent folders.
void write_text(const std::filesystem::path& path, const std::string& content);
std::string read_text(const std::filesystem::path& path);
// `text` written `times` times over.
std::string repeat(const std::string& text, int times);

} // namespace quillet::test_support
