/*
 * Pins down which files the never-analyse list keeps away from analysis. The matching tests pass
 * patterns and a path to never_analyse_match() and look at the pattern it returns; the last test
 * follows the list through Settings::load() and save(). Paths in the match tables are plain text,
 * and no such files are created.
 */
#include "core/config/never_analyse.h"

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "support/temp_home.h"

namespace quillet::config {
namespace {

using testing::write_text;

class NeverAnalyseTest : public testing::HomeTest {};

TEST_F(NeverAnalyseTest, PatternsMatchTheNameOrTheWholePath) {
  // The "~" in a pattern stands for the temporary home, so the paths that should match are built
  // from it.
  const std::string home_dir = home().string();
  struct Case {
    const char* label;
    StringList patterns;
    std::string path;
    // The pattern that matched, exactly as the user wrote it, or nullopt when the file may be
    // analysed.
    std::optional<std::string> match;
  };
  // A pattern without a slash is tried on the file name alone: "*passport*" misses
  // /data/passport/photo.jpg because it sees just photo.jpg. A pattern with a slash looks at the
  // whole path, and a plain folder covers everything below it but stops at a name boundary, so
  // /srv/secret does not take in /srv/secrets.
  const std::vector<Case> cases = {
      {"name glob", {"*passport*"}, "/data/scans/My Passport 2021.jpg", "*passport*"},
      {"case ignored", {"*.kdbx"}, "/data/Vault.KDBX", "*.kdbx"},
      {"name glob never sees folders", {"*passport*"}, "/data/passport/photo.jpg", std::nullopt},
      {"first matching pattern wins", {"*.txt", "notes*"}, "/a/notes.txt", "*.txt"},
      {"no match", {"*.kdbx", "id_rsa*"}, "/a/report.pdf", std::nullopt},
      {"blank patterns match nothing", {"", "   "}, "/a/report.pdf", std::nullopt},
      {"pattern kept as written", {"  *.pem "}, "/a/server.pem", "  *.pem "},
      {"home folder below",
       {"~/Documents/Private/**"},
       home_dir + "/Documents/Private/a/b.pdf",
       "~/Documents/Private/**"},
      {"home folder elsewhere",
       {"~/Documents/Private/**"},
       home_dir + "/Documents/Public/b.pdf",
       std::nullopt},
      {"a folder covers what is below it", {"/srv/secret"}, "/srv/secret/x/y.txt", "/srv/secret"},
      {"a folder is not its namesake", {"/srv/secret"}, "/srv/secrets/y.txt", std::nullopt},
      {"folder with trailing slash", {"/srv/secret/"}, "/srv/secret/y.txt", "/srv/secret/"},
      {"path glob", {"*/tax/*.pdf"}, "/home/x/tax/2023.pdf", "*/tax/*.pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(never_analyse_match(c.patterns, c.path), c.match) << c.label;
  }
}

TEST_F(NeverAnalyseTest, DefaultListCoversKeyStoresAndPasswordDatabases) {
  const StringList& defaults = default_never_analyse();
  for (const char* name : {"Passwords.kdbx", "old.kdb", "login.keychain", "cert.p12", "cert.pfx",
                           "server.pem", "server.key", "id_rsa", "id_rsa.pub", "id_ed25519",
                           "id_ecdsa", "backup.gpg", "my-secret-key.asc", "wallet.dat"}) {
    EXPECT_TRUE(never_analyse_match(defaults, "/home/u/" + std::string(name)))
        << name << " should be private by default";
  }
  // Near misses that a looser default would catch: "keynote.txt" starts with key, "wallet.txt"
  // shares a stem with wallet.dat, and "public-key.asc" has the same extension as the secret key
  // above.
  for (const char* name : {"invoice.pdf", "holiday.jpg", "keynote.txt", "wallet.txt",
                           "public-key.asc", "rsa-notes.md"}) {
    EXPECT_FALSE(never_analyse_match(defaults, "/home/u/" + std::string(name)))
        << name << " is not a private name";
  }
}

TEST_F(NeverAnalyseTest, ReasonNamesThePattern) {
  EXPECT_EQ(never_analysed_reason("*.kdbx"),
            "Never analysed \u2014 matches \u201c*.kdbx\u201d in Settings");
}

// A missing key and an empty list mean different things: the first gives the defaults, the second
// is the user's choice to have none and must survive loading.
TEST_F(NeverAnalyseTest, SettingsWithoutTheListGetTheDefaultsAndKeepAnEditedOne) {
  write_text(config_path(), R"({"model": "m2"})");
  EXPECT_EQ(Settings::load().never_analyse, default_never_analyse());

  write_text(config_path(), R"({"never_analyse": []})");
  EXPECT_TRUE(Settings::load().never_analyse.empty()) << "an emptied list stays empty";

  Settings s;
  s.never_analyse = {"*passport*", "~/Private/**"};
  s.save();
  EXPECT_EQ(Settings::load().never_analyse, s.never_analyse);
}

} // namespace
} // namespace quillet::config
