/*
 * Checks which files the user's patterns keep from analysis, how a badly written pattern is
 * refused, and how the list passes through the settings file. never_analyse_match returns the
 * first pattern that covers a path, spelled as in the list, or nothing; never_analyse_problem
 * returns the words of a refusal, or nothing for an acceptable pattern. Matching depends on HOME
 * and, for links, on what is on disk, so the tests run in a temporary home.
 */
#include "core/config/never_analyse.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "support/temp_home.h"

namespace quillet::config {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

class NeverAnalyseTest : public test_support::HomeTest {};

TEST_F(NeverAnalyseTest, PatternsMatchTheNameOrTheWholePath) {
  const std::string home_dir = home().string();
  struct Case {
    const char* label;
    StringList patterns;
    std::string path;
    std::optional<std::string> match;
  };
  // A pattern without a slash is held against the file name alone, so *passport* misses
  // /data/passport/photo.jpg; one with a slash is held against the whole path. A plain folder
  // covers what lies below it but has to end at a separator, so /srv/secret does not reach
  // /srv/secrets/y.txt.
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

// The ways a private file used to slip past its pattern: another Unicode
// spelling of the same name, upper case beyond ASCII in the C locale that
// quillet-cli and the watch run in, a folder or a home reached through a
// link, and a folder pattern written without "/" or "~/" in front (which
// matched nothing, silently, and is now refused with words).
TEST_F(NeverAnalyseTest, NoSpellingOrLinkSlipsPastAPattern) {
  // A program starts in the "C" locale, where the ctype functions know only ASCII letters. The
  // upper-case rows below would prove less under a UTF-8 locale, so the test stops here if another
  // one is set.
  ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
  const fs::path real_home = home();
  write_text(real_home / "Private" / "tax.pdf", "x");
  fs::create_symlink(real_home / "Private", real_home / "Shortcut");
  // This link stands beside the home folder, not in it, so that HOME itself can be a link in the
  // rows below.
  fs::create_symlink(real_home,
                     real_home.parent_path() / (real_home.filename().string() + "-link"));
  const std::string linked_home = real_home.string() + "-link";
  struct Case {
    const char* label;
    std::string pattern;
    std::string path;
    std::string home;                   // HOME while matching
    std::optional<std::string> refusal; // refused on saving, with these words
  };
  const std::string nfd_cafe = "Cafe\u0301"; // "e" + combining acute
  const std::vector<Case> cases = {
      {"decomposed accent in the name", "*caf\u00e9*", "/d/" + nfd_cafe + " receipt.jpg",
       real_home.string(), std::nullopt},
      {"decomposed accent in the pattern", "*" + nfd_cafe + "*", "/d/caf\u00e9.jpg",
       real_home.string(), std::nullopt},
      {"upper case beyond ASCII", "*\u00fcbersicht*", "/d/GEHALTS\u00dcBERSICHT.PDF",
       real_home.string(), std::nullopt},
      {"full case folding", "*stra\u00dfe*", "/d/HAUPTSTRASSE 5.pdf", real_home.string(),
       std::nullopt},
      {"decomposed folder name", "~/Caf\u00e9/**", (real_home / (nfd_cafe + "/a.pdf")).string(),
       real_home.string(), std::nullopt},
      {"a folder reached through a link", "~/Private/**", (real_home / "Shortcut/tax.pdf").string(),
       real_home.string(), std::nullopt},
      {"a full path reached through a link", real_home.string() + "/Private/**",
       (real_home / "Shortcut/tax.pdf").string(), real_home.string(), std::nullopt},
      {"a folder pattern that is a link", real_home.string() + "/Shortcut",
       (real_home / "Private/tax.pdf").string(), real_home.string(), std::nullopt},
      {"a home that is a link", "~/Private/**", (real_home / "Private/tax.pdf").string(),
       linked_home, std::nullopt},
      {"a pattern written through the linked home", linked_home + "/Private/**",
       (real_home / "Private/tax.pdf").string(), real_home.string(), std::nullopt},
      {"a folder without / or ~/", "Private/**", (real_home / "Private/tax.pdf").string(),
       real_home.string(),
       "\u201cPrivate/**\u201d names a folder but starts with neither / nor ~/ \u2014 write it "
       "as ~/Private/** or /full/path/**"},
      {"a deeper folder without / or ~/", "Documents/Private/**", "/x/Documents/Private/a.pdf",
       real_home.string(),
       "\u201cDocuments/Private/**\u201d names a folder but starts with neither / nor ~/ \u2014 "
       "write it as ~/Documents/Private/** or /full/path/**"},
  };
  for (const auto& c : cases) {
    // HOME has to be set before either call, since ~/ in a pattern stands for it; the row with the
    // linked home relies on that.
    SCOPED_TRACE(c.label);
    ::setenv("HOME", c.home.c_str(), 1);
    EXPECT_EQ(never_analyse_problem(c.pattern), c.refusal);
    if (!c.refusal) {
      EXPECT_EQ(never_analyse_match({c.pattern}, c.path), c.pattern);
    }
  }
  ::setenv("HOME", real_home.c_str(), 1);
  for (const char* fine : {"*.kdbx", "~/Private/**", "/srv/secret", "*/tax/*.pdf", "", "  "}) {
    EXPECT_EQ(never_analyse_problem(fine), std::nullopt) << fine;
  }
  // The link lies outside the home folder, so it is removed here; fs::remove takes away the link
  // and not the folder it points to.
  fs::remove(linked_home);
}

TEST_F(NeverAnalyseTest, DefaultListCoversKeyStoresAndPasswordDatabases) {
  const StringList& defaults = default_never_analyse();
  for (const char* name : {"Passwords.kdbx", "old.kdb", "login.keychain", "cert.p12", "cert.pfx",
                           "server.pem", "server.key", "id_rsa", "id_rsa.pub", "id_ed25519",
                           "id_ecdsa", "backup.gpg", "my-secret-key.asc", "wallet.dat"}) {
    EXPECT_TRUE(never_analyse_match(defaults, "/home/u/" + std::string(name)))
        << name << " should be private by default";
  }
  // These come close to private names: keynote.txt only begins like a key, and public-key.asc
  // shares its extension with my-secret-key.asc, so .asc alone must not be enough.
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

TEST_F(NeverAnalyseTest, SettingsWithoutTheListGetTheDefaultsAndKeepAnEditedOne) {
  // An absent key means that no list was ever chosen, so the defaults apply. Doing the same for an
  // empty list would bring back patterns the user had removed.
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
