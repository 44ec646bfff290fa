/*
 * Tests how version strings compare, which release feeds are accepted, and when an update check
 * may run. The feed tests put JSON on a local file server and pass its address to fetch_latest,
 * check or check_feed. A settings object carries state between calls: a check that runs stamps
 * last_update_check and a later unforced one is throttled by it, so the clock values passed in
 * matter in the order they appear.
 */
#include "core/update/update_check.h"

#include <gtest/gtest.h>

#include "support/file_server.h"
#include "support/model_server.h"

namespace quillet::update {
namespace {

using test_support::FileServer;
using test_support::ServedFile;

TEST(UpdateCheck, Versions) {
  EXPECT_EQ(parse_version("1.2.10"), (std::vector<long long>{1, 2, 10}));
  // Runs of digits become the parts and the text between them is dropped; at most four parts are
  // kept, which cuts the 5 from v1.2.3.4.5.
  EXPECT_EQ(parse_version("2.0-beta3"), (std::vector<long long>{2, 0, 3}));
  EXPECT_EQ(parse_version("v1.2.3.4.5"), (std::vector<long long>{1, 2, 3, 4}));
  EXPECT_TRUE(parse_version("beta").empty());
  EXPECT_TRUE(parse_version("").empty());
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Parts compare as numbers, so 0.10 beats 0.9 because 10 is above 9. A missing part counts as
  // zero, making 1.2 equal to 1.2.0, and if either string holds no number the answer is false.
  const Case cases[] = {{"0.10", "0.9", true},  {"0.9", "0.10", false}, {"1.2", "1.2.0", false},
                        {"1.2.1", "1.2", true}, {"beta", "0.1", false}, {"", "0.1", false},
                        {"0.2", "", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

class FeedTest : public ::testing::Test {
protected:
  // Calling this again replaces the answer at the same path, so one test can step through several
  // feeds.
  void feed(const std::string& json) { server_.serve("/latest.json", {json}); }
  std::string url() const { return server_.base_url() + "/latest.json"; }
  FileServer server_;
};

TEST_F(FeedTest, LinksAndFields) {
  feed(
      R"({"version": "0.2.0", "url": "https://example.com/q.tar.gz", "size": 42, "sha256": "ab"})");
  auto rel = fetch_latest(url());
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->url, "https://example.com/q.tar.gz");
  EXPECT_EQ(
      rel->as_dict().dump(),
      R"({"version":"0.2.0","url":"https://example.com/q.tar.gz","sha256":"ab","size":42,"published":""})");
  EXPECT_EQ(server_.requests().back().headers.at("user-agent"), "Quillet (update-check)");

  feed(R"({"version": "0.2.0", "stable_url": "https://s/x", "url": "https://u/x"})");
  EXPECT_EQ(fetch_latest(url())->url, "https://s/x");
  feed(R"({"version": "0.2.0", "stable_url": "http://s/x", "url": "https://u/x"})");
  EXPECT_FALSE(fetch_latest(url())) << "an http stable_url is refused, no fallback";
  feed(R"({"version": "", "url": "https://u/x"})");
  EXPECT_FALSE(fetch_latest(url()));
  feed("[1, 2]");
  EXPECT_FALSE(fetch_latest(url()));
  // Apart from its length this feed would be accepted, so the 70,000 bytes of padding are the only
  // reason to refuse it.
  feed(R"({"version": "0.2.0", "url": "https://u/x", "pad": ")" + std::string(70000, 'x') + "\"}");
  EXPECT_FALSE(fetch_latest(url())) << "over 65,536 bytes";
}

TEST_F(FeedTest, ThrottleSkipAndSwitch) {
  feed(R"({"version": "0.2.0", "url": "https://u/x"})");
  config::Settings s;
  const double now = 2'000'000'000;
  auto rel = check(s, "0.1.0", false, now, url());
  ASSERT_TRUE(rel);
  EXPECT_EQ(s.last_update_check, now);
  const auto requests = server_.requests().size();

  EXPECT_FALSE(check(s, "0.1.0", false, now + 3600, url())) << "an hour later";
  EXPECT_EQ(server_.requests().size(), requests) << "no request";
  EXPECT_TRUE(check(s, "0.1.0", true, now + 3600, url())) << "forced";
  // The forced check stamped now + 3600, so the gap here is 90,000 - 3,600 = 86,400 seconds:
  // exactly one day is enough.
  EXPECT_TRUE(check(s, "0.1.0", false, now + 90000, url())) << "a day later";

  s.skipped_version = "0.2.0";
  EXPECT_FALSE(check(s, "0.1.0", true, now + 200000, url()) == std::nullopt)
      << "forced ignores skip";
  // 100,000 seconds have passed since the last check, more than a day, so the empty result comes
  // from the skipped version and not from the throttle.
  EXPECT_FALSE(check(s, "0.1.0", false, now + 300000, url()));
  feed(R"({"version": "0.3.0", "url": "https://u/x"})");
  EXPECT_TRUE(check(s, "0.1.0", false, now + 400000, url())) << "a later version is offered";
  EXPECT_FALSE(check(s, "0.3.0", false, now + 500000, url())) << "already current";

  s.last_update_check = now + 10'000'000; // in the future: no throttle
  // The running version equals the feed's, so the result is empty whether or not the check ran;
  // the new stamp is what shows that it did.
  EXPECT_FALSE(check(s, "0.3.0", false, now + 600000, url()));
  EXPECT_EQ(s.last_update_check, now + 600000);

  s.update_check = false;
  const auto before = server_.requests().size();
  // The switch beats force: no request goes out and the stamp stays as it was.
  EXPECT_FALSE(check(s, "0.1.0", true, now + 700000, url()));
  EXPECT_EQ(server_.requests().size(), before);
  EXPECT_EQ(s.last_update_check, now + 600000);
}

// Only a real answer may say "current": a feed that could not be reached, or
// that answered with an error or something unusable, says so.
TEST_F(FeedTest, CheckTellsAnAnswerFromNoAnswer) {
  // Within the feed's size limit, so that its depth is what refuses it.
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  struct Case {
    const char* name;
    std::optional<ServedFile> served; // absent: nothing listens
    bool update_check;
    bool force;
    CheckStatus status;
  };
  const std::vector<Case> cases = {
      {"newer", ServedFile{R"({"version": "0.2.0", "url": "https://u/x"})"}, true, true,
       CheckStatus::Newer},
      {"same version", ServedFile{R"({"version": "0.1.0", "url": "https://u/x"})"}, true, true,
       CheckStatus::Current},
      {"older", ServedFile{R"({"version": "0.0.9", "url": "https://u/x"})"}, true, true,
       CheckStatus::Current},
      {"skipped", ServedFile{R"({"version": "0.3.0", "url": "https://u/x"})"}, true, false,
       CheckStatus::Skipped},
      {"nothing listens", std::nullopt, true, true, CheckStatus::Unreachable},
      {"server error", ServedFile{"{}", ServedFile::Mode::Fail}, true, true,
       CheckStatus::Unreadable},
      {"not JSON", ServedFile{"<html>captive portal</html>"}, true, true, CheckStatus::Unreadable},
      {"no version", ServedFile{R"({"url": "https://u/x"})"}, true, true, CheckStatus::Unreadable},
      {"nested 30,000 deep", ServedFile{deep}, true, true, CheckStatus::Unreadable},
      {"switched off", ServedFile{R"({"version": "0.2.0", "url": "https://u/x"})"}, false, true,
       CheckStatus::Off},
  };
  const std::string dead = "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.served) {
      server_.serve("/latest.json", *c.served);
    }
    // Fresh settings start with a stamp of zero, so no case is throttled by the one before it.
    config::Settings s;
    s.update_check = c.update_check;
    s.skipped_version = "0.3.0";
    const CheckResult result = check_feed(s, "0.1.0", c.force, 5000, c.served ? url() : dead);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.release.has_value(), c.status == CheckStatus::Newer);
    // Failed checks are stamped too; only the switched-off case leaves zero.
    EXPECT_EQ(s.last_update_check, c.update_check ? 5000 : 0);
  }
  // 1,000 seconds after the last stamp is too soon. The server still holds the last case's 0.2.0
  // feed, which would count as newer if it were asked.
  config::Settings s;
  s.last_update_check = 4000;
  EXPECT_EQ(check_feed(s, "0.1.0", false, 5000, url()).status, CheckStatus::NotDue);
}

TEST(UpdateCheckOffline, FailedRequestStillCounts) {
  config::Settings s;
  EXPECT_FALSE(check(s, "0.1.0", false, 5000, "http://127.0.0.1:1/latest.json"));
  EXPECT_EQ(s.last_update_check, 5000);
}

} // namespace
} // namespace quillet::update
