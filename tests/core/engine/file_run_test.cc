// One run of files through the engine, with pacing played by a recorder:
// parts, recycling between them, a server brought back once, the stop.

#include "core/engine/file_run.h"

#include <gtest/gtest.h>

#include "support/model_server.h"
#include "support/temp_home.h"

namespace quillet::engine {
namespace {

namespace fs = std::filesystem;
using test_support::ModelServer;

// Pacing that records what the run asked of it.
class RecordingPacing : public RunPacing {
public:
  explicit RecordingPacing(std::size_t part) : part_(part) {}
  std::size_t files_per_part(const config::Settings&, std::size_t) override { return part_; }
  bool bring_back() override {
    ++brought_back;
    return on_bring_back ? on_bring_back() : false;
  }
  void note_result(std::optional<model::Failure> failure) override { results.push_back(failure); }
  bool recycle_due() override { return true; }
  void recycle() override { ++recycled; }

  std::function<bool()> on_bring_back;
  int brought_back = 0;
  int recycled = 0;
  std::vector<std::optional<model::Failure>> results;

private:
  std::size_t part_;
};

class FileRunTest : public test_support::HomeTest {
protected:
  void SetUp() override { server_.start(); }

  config::Settings settings(const std::string& base_url) const {
    config::Settings s;
    s.base_url = base_url;
    s.max_retries = 0;
    s.request_timeout = 10;
    s.name_format = "kebab";
    return s;
  }

  std::vector<std::string> files(int n, const std::string& content = {}) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      const fs::path p = home() / "in" / ("f" + std::to_string(i) + ".txt");
      test_support::write_text(p, content.empty() ? "Invoice " + std::to_string(i) + " from Acme"
                                                  : content);
      out.push_back(p.string());
    }
    return out;
  }

  FileRunResult run(const config::Settings& s, const std::vector<std::string>& paths,
                    FileRunOptions options) {
    Engine engine(std::shared_ptr<model::VisionBackend>(model::create_backend(
                      s, [](double) {}, model::LoadWait{0.2, 0.05})),
                  history_);
    RunOptions choices = RunOptions::saved_defaults(s);
    choices.profile = "document";
    return run_files(engine, paths, choices, s, options);
  }

  ModelServer server_;
  std::shared_ptr<journal::History> history_ = std::make_shared<journal::History>();
};

// Five files in parts of two: three parts, a recycle after each, every result
// counted, positions in file order, and one set of names across the parts.
TEST_F(FileRunTest, PartsShareTheirNamesAndRecycleBetween) {
  RecordingPacing pacing(2);
  std::vector<std::size_t> positions;
  FileRunOptions options;
  options.pacing = &pacing;
  options.keep_proposals = true;
  options.on_proposal = [&](std::size_t position, const RenameProposal&) {
    positions.push_back(position);
  };
  const FileRunResult result =
      run(settings(server_.base_url()), files(5, "Invoice from Acme Corp"), options);
  EXPECT_EQ(result.planned, 5u);
  EXPECT_EQ(result.ok, 5);
  EXPECT_FALSE(result.stopped);
  EXPECT_EQ(positions, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(pacing.recycled, 3);
  EXPECT_EQ(pacing.results.size(), 5u);
  std::set<std::string> names;
  for (const auto& p : result.proposals) {
    ASSERT_TRUE(p.new_name.has_value());
    names.insert(*p.new_name);
  }
  EXPECT_EQ(names.size(), 5u) << "five files of one content, five names, across three parts";
}

// The stop ends the run between parts: what was planned stays planned.
TEST_F(FileRunTest, TheStopEndsTheRunBetweenParts) {
  RecordingPacing pacing(2);
  int seen = 0;
  FileRunOptions options;
  options.pacing = &pacing;
  options.on_proposal = [&](std::size_t, const RenameProposal&) { ++seen; };
  options.should_stop = [&] { return seen >= 2; };
  const FileRunResult result = run(settings(server_.base_url()), files(6), options);
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.planned, 2u);
  EXPECT_EQ(server_.count("/v1/chat/completions"), 2);
}

// A server that goes away mid-run is brought back once; the rest of the
// files are named by the server that answers again.
TEST_F(FileRunTest, AServerThatWentAwayIsBroughtBackOnce) {
  const int port = server_.port();
  RecordingPacing pacing(100);
  std::unique_ptr<ModelServer> again;
  pacing.on_bring_back = [&] {
    test_support::ModelServerOptions options;
    options.port = port;
    again = std::make_unique<ModelServer>(options);
    again->start();
    return true;
  };
  int seen = 0;
  FileRunOptions options;
  options.pacing = &pacing;
  options.keep_proposals = true;
  options.on_proposal = [&](std::size_t, const RenameProposal&) {
    if (++seen == 1) {
      server_.stop();
    }
  };
  const FileRunResult result = run(settings(server_.base_url()), files(8), options);
  EXPECT_EQ(pacing.brought_back, 1);
  ASSERT_EQ(result.planned, 8u);
  ASSERT_TRUE(again);
  EXPECT_GT(again->count("/v1/chat/completions"), 0);
  EXPECT_TRUE(result.proposals.back().ok()) << result.proposals.back().error.value_or("");
  // The files refused while the server was gone count as its failures.
  int refused = 0;
  for (const auto& r : pacing.results) {
    refused += r == model::Failure::Refused ? 1 : 0;
  }
  EXPECT_EQ(refused, REFUSED_FILES_LIMIT);
}

} // namespace
} // namespace quillet::engine
