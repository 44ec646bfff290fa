/*
 * Checks how settings pass between memory and config.json: what loading makes of a missing,
 * damaged or partly wrong file, and what a full or partial save writes. Loading falls back to
 * defaults, field by field for a wrong type and as a whole for an unusable file, which is renamed
 * with .bad added. The tests write straight to config_path() in a temporary home, so a load meets
 * exactly the text they chose. JsonBounds tries the size and depth check by itself.
 */
#include "core/config/settings.h"

#include <chrono>
#include <functional>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "core/util/json_text.h"
#include "support/temp_home.h"

namespace quillet::config {
namespace {

using nlohmann::json;
using test_support::read_text;
using test_support::write_text;

class SettingsTest : public test_support::HomeTest {};

TEST_F(SettingsTest, MissingFileGivesDefaultsInFieldOrder) {
  Settings s = Settings::load();
  EXPECT_EQ(s.base_url, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(s.parallel_requests, 1);
  EXPECT_EQ(s.name_format, "pascal_snake");
  EXPECT_EQ(s.get("instructions"), std::optional<json>(""));
  EXPECT_FALSE(std::filesystem::exists(app_dir())) << "loading must not create the folder";

  const auto& names = Settings::field_names();
  // The count and both ends are pinned because this order is also the order of the keys in the
  // saved file.
  ASSERT_EQ(names.size(), 49u);
  EXPECT_EQ(names.front(), "backend");
  EXPECT_EQ(names.back(), "max_filename_len");
}

// A settings file that would crash, stall or swamp the start is treated as
// corrupt: moved aside, defaults in its place, and quickly.
TEST_F(SettingsTest, HostileFilesAreMovedAsideQuickly) {
  const std::string deep_array = std::string(200000, '[') + std::string(200000, ']');
  const std::string deep_field = R"({"model": "m2", "name_rules": )" + std::string(200000, '[') +
                                 std::string(200000, ']') + "}";
  const std::string deep_object = [] {
    std::string text;
    for (int i = 0; i < 200000; ++i) {
      text += R"({"a":)";
    }
    return text + "1" + std::string(200000, '}');
  }();
  // The padding alone is SETTINGS_MAX_BYTES long, so the JSON around it takes the file over the
  // limit while it stays well formed.
  const std::string huge =
      R"({"model": "m2", "pad": ")" + std::string(SETTINGS_MAX_BYTES, 'x') + R"("})";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"200,000 nested arrays", [&](const auto& p) { write_text(p, deep_array); }},
      {"200,000 nested objects", [&](const auto& p) { write_text(p, deep_object); }},
      {"a field nested 200,000 deep", [&](const auto& p) { write_text(p, deep_field); }},
      {"larger than the limit", [&](const auto& p) { write_text(p, huge); }},
      {"a FIFO",
       [](const auto& p) {
         // mkfifo does not create parent folders. Opening a FIFO for reading normally blocks until
         // a writer comes, and none does here, so a plain read would hang the load.
         std::filesystem::create_directories(p.parent_path());
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A .bad file left by the row before would satisfy the last check below, so each row starts
    // without the folder.
    std::filesystem::remove_all(app_dir());
    c.make(config_path());
    const auto started = std::chrono::steady_clock::now();
    const Settings s = Settings::load();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(took, 2.0);
    // Two of the rows hold a valid model, m2, beside the bad part; finding the default here shows
    // that nothing is taken from a refused file.
    EXPECT_EQ(s.model, Settings{}.model);
    EXPECT_TRUE(s.name_rules.empty());
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    EXPECT_TRUE(std::filesystem::exists(config_path().string() + ".bad"));
  }
}

// The bound every JSON reader shares: nesting counts only the brackets
// outside strings, and the size counts bytes.
TEST(JsonBounds, DepthCountsOnlyBracketsOutsideStrings) {
  struct Case {
    const char* name;
    std::string text;
    bool refused;
  };
  const util::JsonLimits limits{100, 3};
  // The limits are 100 bytes and three levels. [{"a": [[1]]}] opens an array, an object and two
  // more arrays, which makes four and is refused. In ]]]][[[[ a count that fell to -4 would climb
  // back only to 0 and let the text pass, so closers must not take the depth below zero.
  const std::vector<Case> cases = {
      {"three levels", R"([{"a": [1]}])", false},
      {"four levels", R"([{"a": [[1]]}])", true},
      {"brackets in a string", R"(["[[[[{{{{"])", false},
      {"an escaped quote keeps the string open", R"(["\"[[[[", 1])", false},
      {"an escaped backslash closes it", R"(["\\", [[[1]]]])", true},
      {"closers first do not make room", R"(]]]][[[[)", true},
      {"one byte over the size", std::string(101, ' '), true},
      {"exactly the size", "[" + std::string(98, ' ') + "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refused) {
      EXPECT_THROW(util::check_json_bounds(c.text, limits), util::JsonLimitError);
    } else {
      EXPECT_NO_THROW(util::check_json_bounds(c.text, limits));
    }
  }
}

TEST_F(SettingsTest, SaveWritesTheExactFileFormat) {
  Settings s;
  s.last_folder = "/home/me/Caf\u00e9";
  s.save();
  const std::string text = read_text(config_path());
  EXPECT_EQ(text.substr(0, 34), "{\n  \"backend\": \"openai_compat\",\n  ");
  // The doubled backslash looks for the six characters of the escape itself, as text beyond ASCII
  // is written escaped.
  EXPECT_NE(text.find("\"last_folder\": \"/home/me/Caf\\u00e9\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"watch_poll_seconds\": 5.0"), std::string::npos);

  // ordered_json keeps the keys as the file has them; plain json would sort them by name and hide
  // a wrong order.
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

// A key this version does not know (a newer release's, or the user's own)
// is not part of the settings read, and a save writes it back as it was.
TEST_F(SettingsTest, LoadKeepsKnownKeysAndASaveKeepsTheRestAsTheyWere) {
  write_text(config_path(), R"({"model": "m2", "bogus": 1, "instructions": "secret run",
                                 "watched_folders": ["/a", "/b"], "parallel_requests": 3,
                                 "newer_release": {"tabs": ["a", "b"]}})");
  Settings s = Settings::load();
  EXPECT_EQ(s.model, "m2");
  EXPECT_EQ(s.get("bogus"), std::nullopt);
  EXPECT_EQ(s.get("instructions"), std::optional<json>(""));
  EXPECT_EQ(s.watched_folders, (StringList{"/a", "/b"}));
  EXPECT_EQ(s.parallel_requests, 3);
  s.model = "m3";
  s.save();
  const json saved = json::parse(read_text(config_path()));
  EXPECT_EQ(saved["model"], "m3");
  EXPECT_EQ(saved["bogus"], 1);
  EXPECT_EQ(saved["newer_release"], json::parse(R"({"tabs": ["a", "b"]})"));
  EXPECT_EQ(saved["instructions"], "") << "a run's instructions are never kept";
  s.save_fields({"quality"});
  EXPECT_EQ(json::parse(read_text(config_path()))["bogus"], 1) << "a partial save keeps it too";
}

TEST_F(SettingsTest, CorruptFilesAreMovedAsideAndDefaultsUsed) {
  struct Case {
    const char* name;
    const char* content;
  };
  const Case cases[] = {{"not JSON", "{oops"}, {"a JSON array", "[1, 2]"}, {"empty file", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(config_path(), c.content);
    Settings s = Settings::load();
    EXPECT_EQ(s.model, "qwen3-vl");
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    EXPECT_EQ(read_text(app_dir() / "config.json.bad"), c.content);
  }
}

TEST_F(SettingsTest, WrongTypedValuesTakeTheirDefaults) {
  // A wrong value costs only its own field: "four" leaves parallel_requests at 1. A list is taken
  // whole or not at all, so the 3 also drops "/ok".
  write_text(config_path(), R"({"parallel_requests": "four", "manage_server": 1,
      "watched_folders": ["/ok", 3], "request_timeout": 30, "max_retries": 4.0, "model": null})");
  Settings s = Settings::load();
  EXPECT_EQ(s.parallel_requests, 1);
  EXPECT_TRUE(s.manage_server);
  EXPECT_TRUE(s.watched_folders.empty());
  EXPECT_DOUBLE_EQ(s.request_timeout, 30.0); // an integer is a fine number
  EXPECT_EQ(s.max_retries, 4);               // a whole float is a fine integer
  EXPECT_EQ(s.model, "qwen3-vl");
}

TEST_F(SettingsTest, SaveFieldsWritesOnlyTheNamedFields) {
  // The file and the object in memory disagree on name_format. Only last_folder and instructions
  // are named in the partial save, so kebab on disk must survive the snake in memory.
  Settings on_disk;
  on_disk.name_format = "kebab";
  on_disk.save();

  Settings shared;
  shared.name_format = "snake";
  shared.last_folder = "/photos";
  shared.set("instructions", "make it French");
  shared.save_fields({"last_folder", "instructions"});

  Settings reloaded = Settings::load();
  EXPECT_EQ(reloaded.last_folder, "/photos");
  EXPECT_EQ(reloaded.name_format, "kebab");
  // Naming instructions does not bring its text to disk; it stays out of a partial save as it does
  // out of a full one.
  EXPECT_EQ(read_text(config_path()).find("make it French"), std::string::npos);
  EXPECT_THROW(shared.save_fields({"no_such_field"}), std::invalid_argument);
}

TEST_F(SettingsTest, SaveFieldsOverACorruptFileStartsFromDefaults) {
  // A partial save needs the other fields from the file. When the file cannot be parsed, it is
  // moved aside and the named fields are laid over the defaults.
  write_text(config_path(), "garbage");
  Settings s;
  s.onboarded = true;
  s.save_fields({"onboarded"});
  EXPECT_TRUE(Settings::load().onboarded);
  EXPECT_TRUE(std::filesystem::exists(app_dir() / "config.json.bad"));
}

TEST_F(SettingsTest, FailedWriteIsReported) {
  // Mode 0500 lets the folder be entered and listed but not written to, so no file can be created
  // in it.
  std::filesystem::create_directories(app_dir());
  ::chmod(app_dir().c_str(), 0500);
  Settings s;
  if (::geteuid() != 0) { // root ignores permission bits
    EXPECT_ANY_THROW(s.save());
  }
  // Here the parent is a plain file, so the path cannot be created whatever the user's rights,
  // which covers a run as root too.
  std::filesystem::path blocked = home() / "file-not-folder";
  write_text(blocked, "x");
  EXPECT_ANY_THROW(s.save(blocked / "config.json"));
  ::chmod(app_dir().c_str(), 0700);
}

} // namespace
} // namespace quillet::config
