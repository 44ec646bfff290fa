/*
 * Checks how settings pass between memory and the config file: defaults, exact text on disk,
 * repair of bad input, partial saves and failed writes. The Settings objects in a test meet only
 * through the file at config_path(), which one writes or save_fields updates and another loads.
 * Test bodies therefore depend on the order of write, load and check, since a load can itself move
 * the file aside.
 */
#include "core/config/settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "support/temp_home.h"

namespace quillet::config {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::write_text;

class SettingsTest : public testing::HomeTest {};

TEST_F(SettingsTest, MissingFileGivesDefaultsInFieldOrder) {
  Settings s = Settings::load();
  EXPECT_EQ(s.base_url, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(s.parallel_requests, 1);
  EXPECT_EQ(s.name_format, "pascal_snake");
  EXPECT_EQ(s.instructions, "");
  EXPECT_FALSE(std::filesystem::exists(app_dir())) << "loading must not create the folder";

  // The count and the two end names pin the field list, so adding a field, or changing the first
  // or last one, means updating these numbers and names too.
  const auto& names = Settings::field_names();
  ASSERT_EQ(names.size(), 45u);
  EXPECT_EQ(names.front(), "backend");
  EXPECT_EQ(names.back(), "max_filename_len");
}

TEST_F(SettingsTest, SaveWritesTheExactFileFormat) {
  Settings s;
  s.last_folder = "/home/me/Caf\u00e9";
  s.save();
  const std::string text = read_text(config_path());
  // The 34 characters are the brace line, the whole first entry, and the line break and two-space
  // indent before the second.
  EXPECT_EQ(text.substr(0, 34), "{\n  \"backend\": \"openai_compat\",\n  ");
  EXPECT_NE(text.find("\"last_folder\": \"/home/me/Caf\\u00e9\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"watch_poll_seconds\": 5.0"), std::string::npos);

  // ordered_json keeps keys as they stand in the file; plain json would sort them and hide a wrong
  // order.
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_EQ(keys, Settings::field_names());

  struct stat st {};
  ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file may hold an API key";
}

TEST_F(SettingsTest, LoadKeepsKnownKeysAndDropsTheRest) {
  write_text(config_path(), R"({"model": "m2", "bogus": 1, "instructions": "secret run",
                                 "watched_folders": ["/a", "/b"], "parallel_requests": 3})");
  Settings s = Settings::load();
  EXPECT_EQ(s.model, "m2");
  // The file does hold a value for this known key, yet loading leaves it empty.
  EXPECT_EQ(s.instructions, "");
  EXPECT_EQ(s.watched_folders, (StringList{"/a", "/b"}));
  EXPECT_EQ(s.parallel_requests, 3);
  s.save();
  EXPECT_EQ(read_text(config_path()).find("bogus"), std::string::npos);
}

TEST_F(SettingsTest, CorruptFilesAreMovedAsideAndDefaultsUsed) {
  struct Case {
    const char* name;
    const char* content;
  };
  // The array is valid JSON, so it shows that the top level must be an object.
  const Case cases[] = {{"not JSON", "{oops"}, {"a JSON array", "[1, 2]"}, {"empty file", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(config_path(), c.content);
    Settings s = Settings::load();
    EXPECT_EQ(s.model, "qwen3-vl");
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    // All three cases use the same .bad name, so a later corrupt file replaces the one set aside
    // before it.
    EXPECT_EQ(read_text(app_dir() / "config.json.bad"), c.content);
  }
}

TEST_F(SettingsTest, WrongTypedValuesTakeTheirDefaults) {
  write_text(config_path(), R"({"parallel_requests": "four", "manage_server": 1,
      "watched_folders": ["/ok", 3], "request_timeout": 30, "max_retries": 4.0, "model": null})");
  Settings s = Settings::load();
  EXPECT_EQ(s.parallel_requests, 1);
  EXPECT_TRUE(s.manage_server);
  // One wrong element rejects the whole list; "/ok" is not kept on its own.
  EXPECT_TRUE(s.watched_folders.empty());
  EXPECT_DOUBLE_EQ(s.request_timeout, 30.0); // an integer is a fine number
  EXPECT_EQ(s.max_retries, 4);               // a whole float is a fine integer
  EXPECT_EQ(s.model, "qwen3-vl");
}

TEST_F(SettingsTest, SaveFieldsWritesOnlyTheNamedFields) {
  Settings on_disk;
  on_disk.name_format = "kebab";
  on_disk.save();

  Settings shared;
  shared.name_format = "snake";
  shared.last_folder = "/photos";
  shared.instructions = "make it French";
  shared.save_fields({"last_folder", "instructions"});

  Settings reloaded = Settings::load();
  EXPECT_EQ(reloaded.last_folder, "/photos");
  // "snake" was set in memory but not named in the call, so the "kebab" already on disk survives.
  EXPECT_EQ(reloaded.name_format, "kebab");
  EXPECT_EQ(read_text(config_path()).find("make it French"), std::string::npos);
  EXPECT_THROW(shared.save_fields({"no_such_field"}), std::invalid_argument);
}

TEST_F(SettingsTest, SaveFieldsOverACorruptFileStartsFromDefaults) {
  write_text(config_path(), "garbage");
  Settings s;
  s.onboarded = true;
  s.save_fields({"onboarded"});
  EXPECT_TRUE(Settings::load().onboarded);
  EXPECT_TRUE(std::filesystem::exists(app_dir() / "config.json.bad"));
}

TEST_F(SettingsTest, FailedWriteIsReported) {
  std::filesystem::create_directories(app_dir());
  ::chmod(app_dir().c_str(), 0500);
  Settings s;
  if (::geteuid() != 0) { // root ignores permission bits
    EXPECT_ANY_THROW(s.save());
  }
  // A path that runs through a regular file fails for root as well, so this half holds whoever
  // runs the test.
  std::filesystem::path blocked = home() / "file-not-folder";
  write_text(blocked, "x");
  EXPECT_ANY_THROW(s.save(blocked / "config.json"));
  ::chmod(app_dir().c_str(), 0700);
}

} // namespace
} // namespace quillet::config
