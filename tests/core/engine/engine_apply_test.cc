#include "core/engine/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "core/config/never_analyse.h"
#include "core/journal/sqlite_db.h"
#include "core/util/cancel.h"
#include "core/util/file_systems.h"
#include "core/util/fs_ops.h"
#include "core/util/unicode.h"
#include "core/util/xattrs.h"
#include "support/fixtures.h"
#include "support/model_server.h"
#include "support/temp_home.h"

namespace quillet::engine {
namespace {

namespace fs = std::filesystem;
using test_support::ModelServer;
using test_support::ReplyRule;
using test_support::write_text;

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

const naming::Profile& builtin(const std::string& name) {
  return *naming::find_profile(naming::builtin_profiles(), name);
}

// The engine under test with the settings it was made with: its plans take
// them, their saved naming defaults as the run's choices and the profile
// given (none: each file routed).
class TestEngine : public Engine {
public:
  TestEngine(config::Settings settings, std::shared_ptr<model::VisionBackend> backend,
             std::shared_ptr<journal::History> history)
      : Engine(std::move(backend), std::move(history)), settings_(std::move(settings)) {}

  using Engine::plan;
  std::vector<RenameProposal> plan(const std::vector<std::string>& files,
                                   const naming::Profile* profile,
                                   const PlanOptions& options = {}) {
    RunOptions run = RunOptions::saved_defaults(settings_);
    run.profile = profile ? profile->name() : AUTO_PROFILE;
    return Engine::plan(files, run, settings_, options);
  }

private:
  config::Settings settings_;
};

class EngineTest : public test_support::HomeTest {
protected:
  void SetUp() override {
    server_.start();
    settings_.base_url = server_.base_url();
    settings_.max_retries = 0;
    settings_.name_format = "kebab";
    history_ = std::make_shared<journal::History>();
    engine_ = make_engine(settings_);
  }

  std::unique_ptr<TestEngine> make_engine(const config::Settings& s) {
    return std::make_unique<TestEngine>(s, model::create_backend(s, [](double) {}), history_);
  }

  std::string file(const std::string& name, const std::string& content) {
    fs::path p = home() / "in" / name;
    write_text(p, content);
    return p.string();
  }

  int chats() const { return server_.count("/v1/chat/completions"); }

  static std::vector<std::string> names(const std::vector<RenameProposal>& proposals) {
    std::vector<std::string> out;
    for (const auto& p : proposals) {
      out.push_back(p.new_name.value_or("<" + p.error.value_or("none") + ">"));
    }
    return out;
  }

  ModelServer server_;
  config::Settings settings_;
  std::shared_ptr<journal::History> history_;
  std::unique_ptr<TestEngine> engine_;
};

TEST_F(EngineTest, ScanFolderSkipsHiddenAndCountsUnsupported) {
  for (const char* name : {"a.jpg", "b.mov", "c", ".hidden.jpg", "d.MOV", "sub/e.txt"}) {
    write_text(home() / "scan" / name, "x");
  }
  fs::create_directory_symlink(home() / "scan", home() / "scan" / "sub" / "loop");
  ScanResult flat = scan_folder((home() / "scan").string());
  EXPECT_EQ(flat.files, (std::vector<std::string>{(home() / "scan/a.jpg").string()}));
  EXPECT_EQ(flat.skipped,
            (std::vector<std::pair<std::string, int>>{{".mov", 2}, {"no extension", 1}}));
  auto deep = scan_files((home() / "scan").string(), "*", true);
  EXPECT_EQ(deep, (std::vector<std::string>{(home() / "scan/a.jpg").string(),
                                            (home() / "scan/sub/e.txt").string()}));
  EXPECT_EQ(scan_files((home() / "scan").string(), "*.txt", true).size(), 1u);
  EXPECT_THROW(scan_folder((home() / "nope").string()), quillet::util::OsError);
}

TEST_F(EngineTest, ReplanningAnUnchangedFolderIsFullyCached) {
  std::vector<std::string> files = {file("one.txt", "harbor lantern granite"),
                                    file("two.txt", "orchard violin teapot")};
  auto first = engine_->plan(files, &builtin("generic"));
  EXPECT_EQ(names(first),
            (std::vector<std::string>{"harbor-lantern-granite.txt", "orchard-violin-teapot.txt"}));
  EXPECT_FALSE(first[0].cached);
  EXPECT_EQ(chats(), 2);

  server_.clear_requests();
  const auto commits_before = history_->commit_count();
  auto second = engine_->plan(files, &builtin("generic"));
  EXPECT_EQ(server_.requests().size(), 0u) << "no model call and no health check";
  EXPECT_EQ(history_->commit_count() - commits_before, 1u);
  ASSERT_EQ(second.size(), 2u);
  for (const auto& p : second) {
    EXPECT_TRUE(p.cached);
    EXPECT_EQ(p.raw_output, "");
    EXPECT_EQ(p.profile_name, "generic");
  }
  EXPECT_EQ(names(second), names(first));
  EXPECT_EQ(second[0].fields, first[0].fields);
}

TEST_F(EngineTest, EachSignatureInputInvalidatesTheCache) {
  const std::string path = file("doc.txt", "harbor lantern");
  engine_->plan({path}, &builtin("generic"));
  struct Case {
    const char* name;
    std::function<void(config::Settings&, RunOptions&)> change;
    bool cached;
  };
  const std::vector<Case> cases = {
      {"name format re-renders from the cache", [](auto&, auto& run) { run.name_format = "snake"; },
       true},
      {"date mode re-renders from the cache", [](auto&, auto& run) { run.date_mode = "prefix"; },
       true},
      {"quality", [](auto& s, auto&) { s.quality = "best"; }, false},
      {"jpeg quality", [](auto& s, auto&) { s.jpeg_quality = 70; }, false},
      {"instruction", [](auto&, auto& run) { run.instruction = "shorter"; }, false},
      {"constrained decoding", [](auto& s, auto&) { s.constrained_decoding = false; }, false},
      {"image attributes", [](auto& s, auto&) { s.index_image_attributes = true; }, false},
      {"model name is not part of it", [](auto& s, auto&) { s.model = "other-model"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Settings changed = settings_;
    RunOptions run = RunOptions::saved_defaults(settings_);
    run.profile = "generic";
    c.change(changed, run);
    EXPECT_EQ(make_engine(changed)->plan({path}, run, changed)[0].cached, c.cached);
    engine_->plan({path}, &builtin("generic")); // back to the baseline signature
  }
  write_text(path, "harbor lantern edited");
  EXPECT_FALSE(engine_->plan({path}, &builtin("generic"))[0].cached) << "an edited file";
  EXPECT_FALSE(engine_->plan({path}, &builtin("generic"), {.temperature = 0.8})[0].cached);
  EXPECT_FALSE(engine_->plan({path}, &builtin("generic"), {.use_cache = false})[0].cached);
  EXPECT_FALSE(engine_->plan({path}, &builtin("document"))[0].cached) << "another profile";
}

TEST_F(EngineTest, NamesFollowInputOrderWhateverFinishesFirst) {
  settings_.parallel_requests = 3;
  engine_ = make_engine(settings_);
  server_.add_rule(
      {.contains = {"file-one"}, .reply = "x | unknown | photo", .delay_seconds = 0.3});
  server_.add_rule(
      {.contains = {"file-two"}, .reply = "x | unknown | photo", .delay_seconds = 0.15});
  server_.add_rule({.contains = {"file-three"}, .reply = "x | unknown | photo"});
  std::vector<std::string> files = {file("1.txt", "file-one"), file("2.txt", "file-two"),
                                    file("3.txt", "file-three")};
  std::vector<int> progress;
  auto proposals = engine_->plan(files, &builtin("generic"),
                                 {.on_progress = [&](int done, int total, const RenameProposal&) {
                                   progress.push_back(done * 10 + total);
                                 }});
  EXPECT_EQ(names(proposals), (std::vector<std::string>{"x.txt", "x-2.txt", "x-3.txt"}));
  EXPECT_EQ(progress, (std::vector<int>{13, 23, 33}));
}

TEST_F(EngineTest, ExistingNamesAreAvoidedButAFileKeepsItsOwnName) {
  server_.add_rule({.contains = {"keep-me"}, .reply = "same | name | photo"});
  server_.add_rule({.contains = {"clash"}, .reply = "taken | unknown | photo"});
  auto keep = file("same-name.txt", "keep-me");
  file("taken.txt", "an unrelated file already holding the name");
  auto clash = file("c.txt", "clash");
  auto proposals = engine_->plan({keep, clash}, &builtin("generic"));
  EXPECT_EQ(names(proposals), (std::vector<std::string>{"same-name.txt", "taken-2.txt"}));
}

TEST_F(EngineTest, StopWithOneWorkerFinishesTheFileInHand) {
  std::vector<std::string> files;
  for (int i = 1; i <= 5; ++i) {
    files.push_back(file(std::to_string(i) + ".txt", "word" + std::to_string(i)));
  }
  std::atomic<bool> stop{false};
  server_.set_on_request([&](int, const test_support::RecordedRequest& r) {
    if (r.path == "/v1/chat/completions" && r.body.find("word3") != std::string::npos) {
      stop = true;
    }
  });
  auto proposals =
      engine_->plan(files, &builtin("generic"), {.should_stop = [&] { return stop.load(); }});
  EXPECT_EQ(proposals.size(), 3u);
  EXPECT_TRUE(proposals[2].ok());
  EXPECT_EQ(chats(), 3);
  EXPECT_EQ(history_->index_count(), 3);
}

TEST_F(EngineTest, StopWithThreeWorkersDropsRunningAnalyses) {
  settings_.parallel_requests = 3;
  engine_ = make_engine(settings_);
  server_.add_rule({.contains = {"word1"}, .reply = "a | b | photo", .delay_seconds = 0.05});
  server_.add_rule({.reply = "c | d | photo", .delay_seconds = 1.0});
  std::vector<std::string> files;
  for (int i = 1; i <= 5; ++i) {
    files.push_back(file(std::to_string(i) + ".txt", "word" + std::to_string(i)));
  }
  std::atomic<bool> stop{false};
  // The Stop is pressed once file 1 is reported and file 4 has been sent:
  // the worker freed by file 1 takes file 4 while the plan thread reports,
  // and which of the two gets there first is up to the scheduler. The plan
  // thread polls the stop at least every 200 ms, well before the slow
  // replies of files 2–4 arrive.
  auto proposals =
      engine_->plan(files, &builtin("generic"),
                    {.on_progress = [&](int, int, const RenameProposal&) { stop = true; },
                     .should_stop = [&] { return stop.load() && chats() >= 4; }});
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(*proposals[0].new_name, "a-b.txt");
  // Files 2–4 were running and are discarded; file 5 never started.
  EXPECT_EQ(chats(), 4);
  EXPECT_EQ(history_->index_count(), 1);
}

TEST_F(EngineTest, ServerGoneMidRunFailsTheRestAtOnce) {
  struct Case {
    const char* name;
    bool supervised;    // a server manager brings the server back
    bool server_errors; // the server stays up but answers 500
    int sleeps;         // retry waits over the whole run
    int failed;
  };
  const Case cases[] = {
      // Files 3–5 run their retries (two waits each); 6–8 fail at once.
      {"server gone, nobody restarts it", false, false, 6, 6},
      // Files 3–5 fail, the restart is awaited once, 6–8 are named.
      {"server gone, the manager restarts it", true, false, 6, 3},
      // Every file reached the server: each keeps its retries.
      {"server answers 500", false, true, 16, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_unique<ModelServer>();
    server->start();
    const int port = server->port();
    if (c.server_errors) {
      server->add_rule({.reply = "overloaded", .status = 500});
    }
    config::Settings s = settings_;
    s.base_url = server->base_url();
    s.max_retries = 2;
    std::atomic<int> sleeps{0};
    TestEngine engine(s, model::create_backend(s, [&](double) { ++sleeps; }), history_);
    std::vector<std::string> files;
    for (int i = 1; i <= 8; ++i) {
      files.push_back(file("run" + std::to_string(&c - cases) + "-" + std::to_string(i) + ".txt",
                           "word" + std::to_string(i)));
    }
    int awaited = 0;
    PlanOptions options;
    options.use_cache = false;
    options.on_progress = [&](int done, int, const RenameProposal&) {
      if (done == 2 && !c.server_errors) {
        server->stop();
      }
    };
    if (c.supervised) {
      options.await_server = [&] {
        ++awaited;
        server = std::make_unique<ModelServer>(test_support::ModelServerOptions{.port = port});
        server->start();
        return true;
      };
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto proposals = engine.plan(files, &builtin("generic"), options);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(proposals.size(), files.size()) << "the run ends normally";
    int failed = 0;
    for (const auto& p : proposals) {
      failed += p.error ? 1 : 0;
      if (p.error) {
        EXPECT_FALSE(p.approved);
        EXPECT_FALSE(p.new_name);
      }
    }
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(sleeps.load(), c.sleeps);
    EXPECT_EQ(awaited, c.supervised ? 1 : 0);
    if (!c.supervised && !c.server_errors) {
      const std::string refused = proposals[4].error.value_or("");
      EXPECT_NE(util::to_lower(refused).find("connection"), std::string::npos) << refused;
      for (int i = 5; i < 8; ++i) {
        EXPECT_EQ(proposals[i].error, refused) << "the same error, without a model request";
      }
    }
    EXPECT_LT(seconds, 20.0);
  }
}

TEST_F(EngineTest, PerFileFailuresDoNotEndTheBatch) {
  server_.add_rule({.contains = {"poison"}, .reply = "boom", .status = 500});
  auto good = file("good.txt", "harbor");
  auto bad = file("bad.txt", "poison");
  auto empty = file("empty.txt", "");
  auto proposals = engine_->plan({bad, empty, good}, &builtin("generic"));
  ASSERT_EQ(proposals.size(), 3u);
  EXPECT_EQ(proposals[0].error.value_or("").rfind(
                "model request failed after retries: Error code: 500", 0),
            0u);
  EXPECT_FALSE(proposals[0].approved);
  EXPECT_FALSE(proposals[0].new_name);
  EXPECT_EQ(proposals[1].error, "empty.txt: file is empty");
  EXPECT_TRUE(proposals[2].ok());
  EXPECT_EQ(history_->index_count(), 1) << "failed files are not indexed";
}

TEST_F(EngineTest, UnreachableServerFailsThePlanFirst) {
  config::Settings s = settings_;
  s.base_url = "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/v1";
  auto path = file("a.txt", "harbor");
  EXPECT_THROW(make_engine(s)->plan({path}, &builtin("generic")), model::BackendError);
  EXPECT_EQ(history_->index_count(), 0);
}

TEST_F(EngineTest, AutoModeRoutesImagesOnly) {
  server_.add_rule({.contains = {"Classify this file."}, .reply = "Product."});
  test_support::make_jpeg(home() / "in" / "shirt.jpg", 900, 600);
  auto text = file("notes.txt", "Invoice from ACME 2024-03-15 for rent");
  test_support::make_pdf(home() / "in" / "scan.pdf", "short");
  auto proposals =
      engine_->plan({(home() / "in/shirt.jpg").string(), text, (home() / "in/scan.pdf").string()},
                    nullptr, {.temperature = 0.8});
  ASSERT_EQ(proposals.size(), 3u);
  EXPECT_EQ(proposals[0].profile_name, "product_catalog");
  EXPECT_EQ(proposals[1].profile_name, "document");
  EXPECT_EQ(proposals[2].profile_name, "document");
  int router_requests = 0;
  for (const auto& r : server_.requests("/v1/chat/completions")) {
    if (r.body.find("Classify this file.") != std::string::npos) {
      ++router_requests;
      EXPECT_EQ(r.json()["temperature"], 0.0);
      EXPECT_EQ(r.json()["grammar"], naming::ROUTER_GRAMMAR);
    } else {
      EXPECT_EQ(r.json()["temperature"], 0.8);
    }
  }
  EXPECT_EQ(router_requests, 1);
  EXPECT_EQ(proposals[0].index_kind, "image");
  EXPECT_EQ(proposals[2].index_kind, "image") << "a PDF with little text is rendered";
}

TEST_F(EngineTest, DocumentDates) {
  struct Case {
    const char* name;
    std::string reply;
    std::string file_name;
    std::string date_mode;
    std::string format;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"implausible date is dropped", "2125-01-01 | acme | invoice | rent", "a.txt", "none",
       "kebab", "acme_invoice_rent.txt"},
      {"implausible date, stamp from the file name", "2125-01-01 | acme | invoice | rent",
       "scan_20230105.txt", "prefix", "kebab", "2023-01-05-acme_invoice_rent.txt"},
      {"content date moves to the suffix", "2024-03-15 | acme | invoice | rent", "b.txt", "suffix",
       "pascal_snake", "Acme_Invoice_Rent_2024-03-15.txt"},
      {"content date stays in place without a stamp", "2024-03-15 | acme | invoice | rent", "c.txt",
       "none", "pascal_snake", "2024-03-15_Acme_Invoice_Rent.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.add_rule({.contains = {"case:" + c.file_name}, .reply = c.reply});
    auto path = file(c.file_name, "case:" + c.file_name);
    config::Settings s = settings_;
    s.date_mode = c.date_mode;
    s.name_format = c.format;
    auto proposals = make_engine(s)->plan({path}, &builtin("document"));
    EXPECT_EQ(names(proposals), std::vector<std::string>{c.expected});
    EXPECT_EQ(naming::field_value(proposals[0].fields, "date"), c.reply.substr(0, 10))
        << "the proposal keeps the model's fields";
  }
}

TEST_F(EngineTest, FieldsOfATextFileAreCheckedAgainstItsWords) {
  server_.add_rule({.contains = {"Acme Corp"}, .reply = "2024-03-15 | globex | invoice | rent"});
  auto path = file("letter.txt", "Acme Corp\nInvoice for the rent\n15 March 2024");
  auto proposals = engine_->plan({path}, &builtin("document"));
  ASSERT_EQ(proposals.size(), 1u);
  const auto& checks = proposals[0].grounding;
  ASSERT_EQ(checks.size(), 3u) << "date, sender and topic; the document type has a vocabulary";
  EXPECT_EQ(checks[0].field, "date");
  EXPECT_TRUE(checks[0].grounded);
  EXPECT_EQ(checks[1].field, "sender");
  EXPECT_FALSE(checks[1].grounded);
  EXPECT_EQ(checks[1].reason, "\u201cglobex\u201d does not appear in the file");
  EXPECT_EQ(checks[2].field, "topic");
  EXPECT_TRUE(checks[2].grounded);

  // Named again from the cache, the check is made again from the cached text.
  auto again = engine_->plan({path}, &builtin("document"));
  ASSERT_TRUE(again[0].cached);
  ASSERT_EQ(again[0].grounding.size(), 3u);
  EXPECT_FALSE(again[0].grounding[1].grounded);
}

TEST_F(EngineTest, WhatTheModelReadIsCheckedNotWhatTheInstructionMadeOfIt) {
  server_.add_rule({.contains = {"User instruction: names in German"},
                    .reply = "2024-03-15 | acme | Rechnung | Miete"});
  server_.add_rule({.contains = {"Acme rent"}, .reply = "2024-03-15 | acme | invoice | rent"});
  auto path = file("rent.txt", "Acme rent invoice, 15 March 2024");
  RunOptions run = RunOptions::saved_defaults(settings_);
  run.profile = "document";
  run.instruction = "names in German";
  auto proposals = engine_->plan({path}, run, settings_);
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(naming::field_value(proposals[0].fields, "topic"), "Miete");
  ASSERT_EQ(proposals[0].grounding.size(), 3u);
  for (const auto& g : proposals[0].grounding) {
    EXPECT_TRUE(g.grounded) << g.field << ": " << g.reason;
  }
}

TEST_F(EngineTest, APictureIsNotCheckedForWords) {
  const fs::path img = home() / "in" / "photo.png";
  fs::create_directories(img.parent_path());
  test_support::make_png(img, 40, 30, false);
  server_.add_rule({.has_image = true, .reply = "sunset | beach | orange"});
  auto proposals = engine_->plan({img.string()}, &builtin("generic"));
  ASSERT_EQ(proposals.size(), 1u);
  ASSERT_TRUE(proposals[0].ok()) << proposals[0].error.value_or("");
  EXPECT_TRUE(proposals[0].grounding.empty());
}

TEST_F(EngineTest, TagsAreWrittenJournaledAndUndoneByBatchAndByFile) {
  auto a = file("a.txt", "a");
  auto b = file("b.txt", "b");
  util::set_xattr(a, util::XDG_TAGS, "work");
  util::set_xattr(a, util::XDG_COMMENT, "mine");
  history_->index_file(a, "text", "a", "document", "a", "{}");
  std::vector<RenameProposal> proposals = {
      {.path = a,
       .new_name = "acme_invoice.txt",
       .fields = {{"date", "2024-03-15"}, {"sender", "acme, corp"}, {"doctype", "Work"}}},
      {.path = b, .new_name = "b2.txt", .fields = {{"sender", "unknown"}, {"topic", "rent"}}},
  };
  ApplyResult r = engine_->tag(proposals, "document");
  ASSERT_TRUE(r.batch_id);
  EXPECT_EQ(r.renamed, 2);
  EXPECT_TRUE(fs::exists(a) && fs::exists(b)) << "the files keep their names";
  EXPECT_EQ(util::get_xattr(a, util::XDG_TAGS), "work,2024-03-15,acme corp");
  EXPECT_EQ(util::get_xattr(a, util::XDG_COMMENT),
            "date: 2024-03-15, sender: acme, corp, doctype: Work");
  EXPECT_EQ(util::get_xattr(b, util::XDG_TAGS), "rent");
  EXPECT_EQ(util::get_xattr(b, util::XDG_COMMENT), "topic: rent");
  // Search finds a file by a tag written on it, by words and by the model,
  // which is shown the tags beside the name.
  auto found = history_->search_files("2024-03-15");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, a);
  EXPECT_EQ(found[0].tags, "work,2024-03-15,acme corp");
  const auto under = history_->indexed_under((home() / "in").string());
  ASSERT_EQ(under.size(), 1u);
  EXPECT_EQ(under[0].tags, "work,2024-03-15,acme corp");
  server_.add_rule({.contains = {"Query: work things"}, .reply = "1"});
  const auto judged = engine_->semantic_search("work things", under).matches;
  ASSERT_EQ(judged.size(), 1u);
  const std::string listing =
      server_.requests("/v1/chat/completions").back().json()["messages"][1]["content"][0]["text"];
  EXPECT_NE(listing.find("1. a [tags: work,2024-03-15,acme corp] \u2014 a"), std::string::npos)
      << listing;

  const auto rows = history_->batch_renames(*r.batch_id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].old_name, "a.txt");
  EXPECT_EQ(rows[0].new_name, "a.txt");
  EXPECT_EQ(rows[0].tags, "work,2024-03-15,acme corp");

  // One file undone by itself, after a restart.
  history_->close();
  history_ = std::make_shared<journal::History>();
  auto [ok, problem] = history_->undo_rename(rows[1].id);
  EXPECT_TRUE(ok) << problem.value_or("");
  EXPECT_EQ(util::get_xattr(b, util::XDG_TAGS), std::nullopt) << "b had no tags";
  EXPECT_EQ(util::get_xattr(b, util::XDG_COMMENT), std::nullopt);
  // The rest with the batch.
  const journal::UndoOutcome undone = history_->undo_batch(*r.batch_id);
  EXPECT_EQ(undone.count, 1);
  EXPECT_TRUE(undone.problems.empty());
  EXPECT_EQ(util::get_xattr(a, util::XDG_TAGS), "work");
  EXPECT_EQ(util::get_xattr(a, util::XDG_COMMENT), "mine");
  EXPECT_TRUE(history_->search_files("2024-03-15").empty()) << "the tags left the index too";
}

TEST_F(EngineTest, TaggingIsRefusedPerFileWhereNoExtendedAttributesAreKept) {
  auto a = file("a.txt", "a");
  const fs::path elsewhere = home() / "stick" / "b.txt";
  write_text(elsewhere, "b");
  std::vector<RenameProposal> proposals = {
      {.path = elsewhere.string(), .new_name = "b.txt", .fields = {{"sender", "acme"}}},
      {.path = a, .new_name = "a.txt", .fields = {{"sender", "globex"}}},
  };
  const util::NoXattrsUnder stick((home() / "stick").string());
  ApplyResult r = engine_->tag(proposals, "document");
  EXPECT_EQ(r.renamed, 1);
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].second, NO_TAGS_HERE);
  EXPECT_EQ(r.outcomes[0], ApplyOutcome::Failed);
  EXPECT_EQ(r.outcomes[1], ApplyOutcome::Renamed);
  EXPECT_EQ(util::get_xattr(a, util::XDG_TAGS), "globex");
  ASSERT_TRUE(r.batch_id);
  EXPECT_EQ(history_->batch_renames(*r.batch_id).size(), 1u) << "the refused file is not journaled";
}

TEST_F(EngineTest, AnInterruptedTaggingIsSettledByTheFilesAttributes) {
  auto a = file("a.txt", "a");
  auto b = file("b.txt", "b");
  const std::int64_t batch = history_->start_batch(home().string(), "document");
  // a's tags were written before the process ended, b's were not.
  history_->begin_tagging(batch, a, {{util::XDG_TAGS, std::nullopt}}, {{util::XDG_TAGS, "x"}});
  history_->begin_tagging(batch, b, {{util::XDG_TAGS, std::nullopt}}, {{util::XDG_TAGS, "y"}});
  util::set_xattr(a, util::XDG_TAGS, "x");
  history_->close();
  history_ = std::make_shared<journal::History>();
  const auto rows = history_->batch_renames(batch);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].old_name, "a.txt");
  EXPECT_EQ(history_->undo_batch(batch).count, 1);
  EXPECT_EQ(util::get_xattr(a, util::XDG_TAGS), std::nullopt);
}

TEST_F(EngineTest, ApplyMovesRenamesAndJournals) {
  const fs::path dest = home() / "out";
  write_text(dest / "A.JPG", "existing");
  auto a = file("a.jpg", "a");
  auto b = file("b.txt", "b");
  auto c = file("c.txt", "c");
  auto same = file("same.txt", "s");
  std::vector<RenameProposal> proposals = {
      {.path = a, .new_name = "a.jpg"},
      {.path = b, .new_name = "bee.txt"},
      {.path = c, .new_name = "c.txt", .approved = false},
      {.path = same, .new_name = "same.txt"},
  };
  ApplyResult moved = engine_->apply(proposals, "generic", "~/out");
  ASSERT_TRUE(moved.batch_id);
  EXPECT_EQ(moved.renamed, 3);
  EXPECT_EQ(*proposals[0].new_name, "a-2.jpg");
  EXPECT_EQ(test_support::read_text(dest / "a-2.jpg"), "a");
  EXPECT_EQ(test_support::read_text(dest / "A.JPG"), "existing");
  EXPECT_TRUE(fs::exists(dest / "same.txt")) << "a destination moves even an unchanged name";
  EXPECT_TRUE(fs::exists(c));
  EXPECT_EQ(history_->batch_renames(*moved.batch_id).size(), 3u);

  // Already in the destination: x.jpg → y.jpg frees x.jpg for a later file.
  write_text(dest / "x.jpg", "x");
  auto other = file("x.jpg", "other x");
  std::vector<RenameProposal> second = {{.path = (dest / "x.jpg").string(), .new_name = "y.jpg"},
                                        {.path = other, .new_name = "x.jpg"},
                                        {.path = (dest / "y.jpg").string(), .new_name = "y.jpg"}};
  std::vector<RenameProposal> again = {
      {.path = (dest / "a-2.jpg").string(), .new_name = "a-2.jpg"}};
  EXPECT_FALSE(engine_->apply(again, "generic", dest.string()).batch_id) << "already there";
  ApplyResult r2 = engine_->apply(second, "generic", dest.string());
  EXPECT_EQ(r2.renamed, 2);
  EXPECT_EQ(*second[1].new_name, "x.jpg");
  EXPECT_EQ(test_support::read_text(dest / "x.jpg"), "other x");
}

TEST_F(EngineTest, ApplyInPlaceRefusesATakenTargetAndGoesOn) {
  auto a = file("a.txt", "a");
  auto b = file("b.txt", "b");
  std::vector<RenameProposal> proposals = {{.path = a, .new_name = "late.txt"},
                                           {.path = b, .new_name = "bee.txt"}};
  file("late.txt", "arrived after planning");
  ApplyResult result = engine_->apply(proposals, "generic");
  EXPECT_EQ(result.renamed, 1);
  ASSERT_EQ(result.failed.size(), 1u);
  EXPECT_EQ(result.failed[0].second, "refusing to overwrite existing file: late.txt");
  EXPECT_EQ(test_support::read_text(home() / "in/late.txt"), "arrived after planning");
  auto journal = history_->batch_renames(*result.batch_id);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].new_name, "bee.txt");

  std::vector<RenameProposal> nothing = {{.path = a, .new_name = "a.txt"},
                                         {.path = b, .error = "failed"}};
  EXPECT_FALSE(engine_->apply(nothing, "generic").batch_id);
  EXPECT_EQ(history_->list_batches().size(), 1u);

  EXPECT_EQ(engine_->undo_last().count, 1);
  auto none = engine_->undo_last();
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.problems, std::vector<std::string>{"nothing to undo"});
}

TEST_F(EngineTest, StoppingAnApplyFinishesTheFileInHandAndKeepsItUndoable) {
  struct Case {
    const char* name;
    int stop_after_checks; // the cancel test answers true from this call on
    int renamed;
  };
  const Case cases[] = {
      {"stopped before it starts", 1, 0},
      {"stopped after the first file", 2, 1},
      {"stopped after the second file", 3, 2},
      {"never stopped", 100, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = home() / c.name;
    std::vector<RenameProposal> proposals;
    for (const char* name : {"a", "b", "c", "d"}) {
      write_text(dir / (std::string(name) + ".txt"), name);
      proposals.push_back({.path = (dir / (std::string(name) + ".txt")).string(),
                           .new_name = std::string("new-") + name + ".txt"});
    }
    int checks = 0;
    ApplyResult result;
    {
      util::CancelScope scope([&] { return ++checks >= c.stop_after_checks; });
      result = engine_->apply(proposals, "generic");
    }
    EXPECT_EQ(result.renamed, c.renamed);
    EXPECT_TRUE(result.failed.empty());
    int moved = 0;
    for (const char* name : {"a", "b", "c", "d"}) {
      const bool renamed = fs::exists(dir / (std::string("new-") + name + ".txt"));
      EXPECT_NE(renamed, fs::exists(dir / (std::string(name) + ".txt"))) << name;
      moved += renamed ? 1 : 0;
    }
    EXPECT_EQ(moved, c.renamed) << "only the files the result counts have moved";
    if (c.renamed == 0) {
      EXPECT_FALSE(result.batch_id) << "no empty batch is journaled";
      continue;
    }
    ASSERT_TRUE(result.batch_id);
    EXPECT_EQ(history_->batch_renames(*result.batch_id).size(),
              static_cast<std::size_t>(c.renamed));
    EXPECT_EQ(history_->undo_batch(*result.batch_id).count, c.renamed);
    EXPECT_TRUE(fs::exists(dir / "a.txt"));
  }
}

// Apply renames only the file that was analysed: another file saved under
// its name since, an edit or a link in its place is refused in words, and
// stays as it is.
TEST_F(EngineTest, ApplyRenamesOnlyTheFileThatWasAnalysed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool renamed;
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, true},
      {"another file saved under its name (same size)",
       [](const fs::path& p) {
         write_text(p.parent_path() / "saved.tmp", "a letter to the tax office!");
         fs::rename(p.parent_path() / "saved.tmp", p);
       },
       false},
      {"edited in place", [](const fs::path& p) { write_text(p, "edited"); }, false},
      {"only its time changed",
       [](const fs::path& p) {
         const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       false},
      {"a link in its place",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(p.parent_path() / "other.txt", p);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = home() / c.name;
    const fs::path path = dir / "letter.txt";
    write_text(path, "a letter to the tax office.");
    write_text(dir / "other.txt", "someone else's words");
    auto proposals = engine_->plan({path.string()}, &builtin("generic"));
    ASSERT_EQ(proposals.size(), 1u);
    ASSERT_TRUE(proposals[0].ok()) << proposals[0].error.value_or("");
    c.change(path);
    const std::string before = fs::is_symlink(path) ? "" : test_support::read_text(path);
    ApplyResult result = engine_->apply(proposals, "generic");
    if (c.renamed) {
      EXPECT_EQ(result.renamed, 1);
      EXPECT_EQ(result.outcomes, std::vector<ApplyOutcome>{ApplyOutcome::Renamed});
      EXPECT_FALSE(fs::exists(path));
      continue;
    }
    EXPECT_EQ(result.renamed, 0);
    ASSERT_EQ(result.failed.size(), 1u);
    EXPECT_EQ(result.failed[0].second, "changed since the analysis \u2014 analyse again");
    EXPECT_EQ(result.outcomes, std::vector<ApplyOutcome>{ApplyOutcome::Failed});
    EXPECT_FALSE(result.batch_id) << "no batch for an apply that renamed nothing";
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    if (!before.empty()) {
      EXPECT_EQ(test_support::read_text(path), before);
    }
  }
}

// The journal whose table is dropped by another program while the
// g_break_at-th rename (the second unless told) is on disk.
fs::path g_journal_path;
int g_renames_seen = 0;
int g_break_at = 2;
int rename_then_break_the_journal(int olddirfd, const char* from, int newdirfd, const char* to,
                                  unsigned flags) {
  const int rc = ::renameat2(olddirfd, from, newdirfd, to, flags);
  if (++g_renames_seen == g_break_at) {
    journal::Database other(g_journal_path);
    other.exec("DROP TABLE renames");
  }
  return rc;
}

// When the journal fails part-way, the files already renamed are reported
// as renamed (the one in hand included), the rest as failed, and nothing
// after the failure moves; a stop reports the files not started as skipped.
TEST_F(EngineTest, ApplyReportsEachFileAsWhatHappenedToIt) {
  g_journal_path = home() / "journal.db";
  auto history = std::make_shared<journal::History>(g_journal_path);
  Engine engine(model::create_backend(settings_, [](double) {}), history);
  std::vector<RenameProposal> proposals;
  for (const char* name : {"a", "b", "c"}) {
    proposals.push_back({.path = file(std::string(name) + ".txt", name),
                         .new_name = std::string("new-") + name + ".txt"});
  }
  const util::RenameCalls saved = util::rename_calls();
  g_renames_seen = 0;
  util::rename_calls().renameat2 = rename_then_break_the_journal;
  ApplyResult result;
  EXPECT_NO_THROW(result = engine.apply(proposals, "generic"));
  util::rename_calls() = saved;
  EXPECT_EQ(result.renamed, 2);
  EXPECT_EQ(result.outcomes,
            (std::vector<ApplyOutcome>{ApplyOutcome::Renamed, ApplyOutcome::Renamed,
                                       ApplyOutcome::Failed}));
  ASSERT_EQ(result.failed.size(), 1u);
  EXPECT_EQ(result.failed[0].first.path, proposals[2].path);
  EXPECT_TRUE(fs::exists(home() / "in" / "new-a.txt"));
  EXPECT_TRUE(fs::exists(home() / "in" / "new-b.txt"));
  EXPECT_TRUE(fs::exists(home() / "in" / "c.txt")) << "nothing moves without the journal";

  std::vector<RenameProposal> more;
  for (const char* name : {"d", "e", "f"}) {
    more.push_back({.path = file(std::string(name) + ".txt", name),
                    .new_name = std::string("new-") + name + ".txt"});
  }
  int checks = 0;
  {
    util::CancelScope scope([&] { return ++checks >= 2; });
    result = engine_->apply(more, "generic");
  }
  EXPECT_EQ(result.outcomes,
            (std::vector<ApplyOutcome>{ApplyOutcome::Renamed, ApplyOutcome::Skipped,
                                       ApplyOutcome::Skipped}));
  EXPECT_TRUE(result.failed.empty());
  EXPECT_TRUE(fs::exists(home() / "in" / "e.txt") && fs::exists(home() / "in" / "f.txt"));
}

TEST_F(EngineTest, ApplyRefusesNamesThatAreNotOnePlainComponent) {
  const std::string slash =
      "refusing unsafe name: the name contains \u201c/\u201d, which would move the file to "
      "another folder";
  struct Case {
    std::string name;
    std::string new_name;
    std::string failure;
  };
  const Case cases[] = {
      {"empty", "", "refusing unsafe name: the name is empty"},
      {"dot", ".", "refusing unsafe name: \u201c.\u201d is not a file name"},
      {"dot dot", "..", "refusing unsafe name: \u201c..\u201d is not a file name"},
      {"parent folder", "../x.pdf", slash},
      {"absolute path", (home() / "elsewhere" / "x.pdf").string(), slash},
      {"sub-folder", "sub/x.pdf", slash},
      {"NUL cuts the name", std::string("x.pdf\0.exe", 10),
       "refusing unsafe name: the name contains a NUL character"},
      {"hidden", ".x.pdf",
       "refusing unsafe name: the name begins with \u201c.\u201d, which would hide the file"},
      {"256 bytes", std::string(252, 'a') + ".pdf",
       "refusing unsafe name: the name is 256 bytes long, more than the 255 a file name may "
       "have"},
      {"86 CJK characters", repeat("\u6587", 86),
       "refusing unsafe name: the name is 258 bytes long, more than the 255 a file name may "
       "have"},
  };
  for (const auto& dest :
       {std::optional<std::string>(), std::optional((home() / "out").string())}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (dest ? " (moving)" : " (in place)"));
      auto path = file("victim.pdf", "precious");
      std::vector<RenameProposal> proposals = {
          {.path = path, .new_name = c.new_name},
          {.path = file("fine.txt", "f"), .new_name = "fine-renamed.txt"}};
      ApplyResult result = engine_->apply(proposals, "generic", dest);
      ASSERT_EQ(result.failed.size(), 1u);
      EXPECT_EQ(result.failed[0].second, c.failure);
      EXPECT_EQ(result.failed[0].first.path, path);
      EXPECT_EQ(test_support::read_text(path), "precious") << "the file stays where it was";
      EXPECT_EQ(result.renamed, 1) << "the other file of the batch is still renamed";
      EXPECT_FALSE(fs::exists(home() / "x.pdf"));
      EXPECT_FALSE(fs::exists(home() / "elsewhere"));
      EXPECT_FALSE(fs::exists(home() / "in" / "sub"));
      EXPECT_FALSE(fs::exists(home() / "in" / "x.pdf"));
      EXPECT_FALSE(fs::exists(home() / "in" / ".x.pdf"));
      fs::remove(dest ? fs::path(*dest) / "fine-renamed.txt" : home() / "in" / "fine-renamed.txt");
    }
  }
  // The limit itself is allowed: 255 bytes, also when they are 85 CJK characters.
  for (const std::string& name : {std::string(251, 'b') + ".pdf", repeat("\u6587", 85)}) {
    std::vector<RenameProposal> ok = {{.path = file("victim.pdf", "precious"), .new_name = name}};
    ApplyResult result = engine_->apply(ok, "generic");
    EXPECT_TRUE(result.failed.empty()) << (result.failed.empty() ? "" : result.failed[0].second);
    EXPECT_EQ(test_support::read_text(home() / "in" / name), "precious");
  }
}

TEST_F(EngineTest, LongNamesInWideScriptsFitTheFileSystemAndApply) {
  // 120 characters of CJK are 360 bytes, of Cyrillic 240 bytes plus what
  // comes after: more than the 255 bytes ext4, Btrfs and XFS allow.
  const std::string cjk = repeat("\u732b", 130);      // three bytes each
  const std::string cyrillic = repeat("\u0434", 130); // two bytes each
  server_.add_rule({.contains = {"cjk-one"}, .reply = cjk + " | unknown | photo"});
  server_.add_rule({.contains = {"cjk-two"}, .reply = cjk + " | unknown | photo"});
  server_.add_rule({.contains = {"cyrillic-one"}, .reply = cyrillic + " | unknown | photo"});
  settings_.date_mode = "suffix";
  engine_ = make_engine(settings_);
  std::vector<std::string> files = {file("1.txt", "cjk-one"), file("2.txt", "cjk-two"),
                                    file("3.txt", "cyrillic-one")};
  auto proposals = engine_->plan(files, &builtin("generic"));
  ASSERT_EQ(proposals.size(), 3u);
  for (const auto& p : proposals) {
    SCOPED_TRACE(p.path);
    ASSERT_TRUE(p.ok()) << p.error.value_or("");
    EXPECT_LE(p.new_name->size(), util::NAME_MAX_BYTES);
    EXPECT_GE(p.new_name->size(), 240u) << "cut no shorter than needed";
    EXPECT_TRUE(util::Regex("-\\d{4}-\\d{2}-\\d{2}(-2)?\\.txt$").search(*p.new_name))
        << "the date stamp survives the cut: " << *p.new_name;
    EXPECT_EQ(util::sanitize_utf8(*p.new_name), *p.new_name) << "cut at a character boundary";
  }
  EXPECT_NE(*proposals[0].new_name, *proposals[1].new_name);
  EXPECT_NE(proposals[1].new_name->find("-2.txt"), std::string::npos);

  ApplyResult in_place = engine_->apply(proposals, "generic");
  EXPECT_TRUE(in_place.failed.empty())
      << (in_place.failed.empty() ? "" : in_place.failed[0].second);
  EXPECT_EQ(in_place.renamed, 3);
  for (auto& p : proposals) {
    p.path = (home() / "in" / *p.new_name).string();
    EXPECT_TRUE(fs::exists(p.path));
  }

  // Across devices the copy goes through a temporary name next to the target,
  // which must fit as well; and a second move there needs a "-2" that fits.
  struct stat shm {};
  struct stat here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(home().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second device to move across";
  }
  char tmpl[] = "/dev/shm/quillet-long-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path other = tmpl;
  std::vector<RenameProposal> first = {proposals[0], proposals[2]};
  ApplyResult moved = engine_->apply(first, "generic", other.string());
  EXPECT_TRUE(moved.failed.empty()) << (moved.failed.empty() ? "" : moved.failed[0].second);
  EXPECT_EQ(moved.renamed, 2);
  std::vector<RenameProposal> clash = {proposals[1]};
  clash[0].new_name = proposals[0].new_name; // the same long name again: needs a suffix
  ApplyResult suffixed = engine_->apply(clash, "generic", other.string());
  EXPECT_TRUE(suffixed.failed.empty())
      << (suffixed.failed.empty() ? "" : suffixed.failed[0].second);
  EXPECT_LE(clash[0].new_name->size(), util::NAME_MAX_BYTES);
  EXPECT_NE(clash[0].new_name->find("-2.txt"), std::string::npos);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(other)) {
    EXPECT_NE(e.path().filename().string()[0], '.') << "no temporary copy left behind";
    ++entries;
  }
  EXPECT_EQ(entries, 3);
  fs::remove_all(other);
}

TEST_F(EngineTest, ScanSkipsLinksToFilesOutsideTheFolder) {
  write_text(home() / "scan" / "inside.txt", "mine");
  write_text(home() / "scan" / "sub" / "deep.txt", "mine too");
  write_text(home() / "secret" / "passwd.txt", "root:x:0:0");
  fs::create_symlink(home() / "secret" / "passwd.txt", home() / "scan" / "passwd.txt");
  fs::create_symlink("/etc/hostname", home() / "scan" / "hostname.txt");
  fs::create_symlink("../inside.txt", home() / "scan" / "sub" / "alias.txt");
  fs::create_symlink(home() / "scan" / "missing.txt", home() / "scan" / "dangling.txt");
  const std::string folder = (home() / "scan").string();
  EXPECT_EQ(scan_files(folder), (std::vector<std::string>{folder + "/inside.txt"}));
  EXPECT_EQ(scan_files(folder, "*", true),
            (std::vector<std::string>{folder + "/inside.txt", folder + "/sub/alias.txt",
                                      folder + "/sub/deep.txt"}))
      << "a link to a file inside the scanned folder is still a candidate";
  // Scanning only the sub-folder: its link now points outside it.
  EXPECT_EQ(scan_files(folder + "/sub"), (std::vector<std::string>{folder + "/sub/deep.txt"}));
}

// A file or a folder swapped for a link between the scan and the analysis:
// nothing of what the link points at reaches the model or the index.
TEST_F(EngineTest, LinksSwappedInAfterTheScanAreNotRead) {
  const std::string secret = "CONFIDENTIAL-7731 salary table";
  write_text(home() / "elsewhere" / "notes.txt", secret);
  write_text(home() / "elsewhere" / "deep.txt", secret);
  const fs::path folder = home() / "scan";
  write_text(folder / "notes.txt", "shopping list");
  write_text(folder / "sub" / "deep.txt", "garden plan");
  write_text(folder / "plain.txt", "a letter to the bank");
  const std::vector<std::string> files = scan_files(folder.string(), "*", true);
  ASSERT_EQ(files.size(), 3u);

  // After the scan: a file becomes a link to a file elsewhere, and a
  // sub-folder a link to a folder elsewhere.
  fs::remove(folder / "notes.txt");
  fs::create_symlink(home() / "elsewhere" / "notes.txt", folder / "notes.txt");
  fs::remove_all(folder / "sub");
  fs::create_directory_symlink(home() / "elsewhere", folder / "sub");

  server_.clear_requests();
  const auto proposals = engine_->plan(files, &builtin("generic"));
  ASSERT_EQ(proposals.size(), 3u);
  struct Case {
    const char* file;
    const char* error; // empty: named
  };
  const Case cases[] = {
      {"notes.txt", "notes.txt: not inside the folder being analysed"},
      {"plain.txt", ""},
      {"deep.txt", "deep.txt: not inside the folder being analysed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto it = std::find_if(proposals.begin(), proposals.end(), [&](const RenameProposal& p) {
      return fs::path(p.path).filename() == c.file;
    });
    ASSERT_NE(it, proposals.end());
    if (*c.error) {
      EXPECT_EQ(it->error.value_or("<named>"), c.error);
    } else {
      EXPECT_TRUE(it->ok()) << it->error.value_or("");
    }
  }
  for (const auto& r : server_.requests()) {
    EXPECT_EQ(r.body.find("CONFIDENTIAL"), std::string::npos) << r.path;
  }
  EXPECT_TRUE(history_->search_files("CONFIDENTIAL").empty());
}

TEST_F(EngineTest, InstructionPass) {
  const auto& generic = builtin("generic");
  naming::Fields pass1 = {
      {"subject", "golden retriever"}, {"detail", "running on beach"}, {"doctype", "photo"}};
  server_.add_rule({.contains = {"User instruction: names in German"},
                    .reply = "Here you go:\nGolden Retriever | läuft am Strand | Foto"});
  auto out = engine_->apply_instruction(generic, pass1, "names in German", 0.0);
  EXPECT_EQ(out, (naming::Fields{{"subject", "Golden Retriever"},
                                 {"detail", "läuft am Strand"},
                                 {"doctype", "Foto"}}));
  auto body = server_.requests("/v1/chat/completions").back().json();
  EXPECT_EQ(body["messages"][0]["content"], TRANSFORM_SYSTEM);
  EXPECT_EQ(
      body["messages"][1]["content"][0]["text"],
      "\n\nFile content:\nFields (subject | detail | doctype):\ngolden retriever | running on "
      "beach | photo\n\nUser instruction: names in German");
  EXPECT_EQ(body["max_tokens"], 96);
  EXPECT_FALSE(body.contains("grammar"));
  EXPECT_EQ(naming::build_base_name(out, generic), "golden-retriever-läuft-am-strand-foto");

  server_.add_rule({.contains = {"two only"}, .reply = "a | b"});
  EXPECT_EQ(engine_->apply_instruction(generic, pass1, "two only", 0.0), pass1);
  server_.add_rule({.contains = {"fail"}, .status = 500});
  EXPECT_EQ(engine_->apply_instruction(generic, pass1, "fail", 0.0), pass1);
  EXPECT_EQ(Engine::parse_positional(generic, "a |  | c"),
            (naming::Fields{{"subject", "a"}, {"detail", "unknown"}, {"doctype", "c"}}));
}

TEST_F(EngineTest, SemanticSearchBatchesAndParsing) {
  std::vector<journal::IndexedFile> items;
  for (int i = 1; i <= 65; ++i) {
    items.push_back({"/f/file" + std::to_string(i) + ".pdf", "text", "content " + std::to_string(i),
                     0, i == 65 ? "" : "name" + std::to_string(i)});
  }
  items[64].content = "";
  server_.add_rule({.contains = {"Query: q"}, .reply = "3, 1, 7, 3"});
  std::vector<int> progress;
  int match_calls = 0;
  auto [found, mode] =
      engine_->semantic_search("q", items,
                               {.on_progress = [&](int done, int) { progress.push_back(done); },
                                .on_match = [&](const auto&) { ++match_calls; }});
  EXPECT_EQ(progress, (std::vector<int>{30, 60, 65}));
  EXPECT_EQ(match_calls, 3);
  std::vector<std::string> paths;
  for (const auto& f : found) {
    paths.push_back(fs::path(f.path).filename().string());
  }
  // 7 is in range for the batches of 30 and out of range for the last one of 5.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"file3.pdf", "file1.pdf", "file7.pdf", "file33.pdf",
                                      "file31.pdf", "file37.pdf", "file63.pdf", "file61.pdf"}));
  EXPECT_EQ(mode, "AI judge");
  auto last = server_.requests("/v1/chat/completions").back().json();
  const std::string listing = last["messages"][1]["content"][0]["text"];
  EXPECT_NE(listing.find("5. file65.pdf"), std::string::npos);
  EXPECT_EQ(listing.find("5. file65.pdf \u2014"), std::string::npos);
  EXPECT_NE(listing.find("1. name61 \u2014 content 61"), std::string::npos);

  server_.add_rule({.contains = {"Query: none"}, .reply = "none"});
  match_calls = 0;
  EXPECT_TRUE(
      engine_->semantic_search("none", items, {.on_match = [&](const auto&) { ++match_calls; }})
          .matches.empty());
  EXPECT_EQ(match_calls, 0);

  int batches = 0;
  auto stopped = engine_
                     ->semantic_search("q", items,
                                       {.on_progress = [&](int, int) { ++batches; },
                                        .should_stop = [&] { return batches >= 2; }})
                     .matches;
  EXPECT_EQ(batches, 2);
  EXPECT_EQ(stopped.size(), 6u);
}

// Files holding every word of the query are matches whatever the judge says,
// and are not put to it; a part whose judgement is cut off keeps its files
// that hold a word, and the search goes on.
TEST_F(EngineTest, WordsFindWhatTheJudgeMissesAndACutJudgementFallsBackToThem) {
  test_support::ModelServerOptions options;
  options.runaway_without_grammar = true; // a part no rule answers is cut off
  ModelServer runaway(options);
  runaway.start();
  runaway.add_rule({.contains = {"gas.pdf"}, .reply = "1"});
  config::Settings s = settings_;
  s.base_url = runaway.base_url();
  auto engine = make_engine(s);
  const std::vector<journal::IndexedFile> items = {
      {"/f/t1.pdf", "text", "Telekom INVOICE for March", 0, ""},
      {"/f/t2.pdf", "text", "", 0, "Telekom_Invoice_April"},
      {"/f/gas.pdf", "text", "gas bill", 0, ""},
      {"/f/photo.jpg", "image", "beach", 0, ""},
      {"/f/phone.pdf", "text", "telekom contract", 0, ""},
      {"/f/x.pdf", "text", "nothing here", 0, ""},
  };
  std::vector<std::string> reported;
  auto [found, mode] = engine->semantic_search(
      "telekom invoice", items,
      {.on_match =
           [&](const auto& m) {
             for (const auto& f : m) {
               reported.push_back("judged " + fs::path(f.path).filename().string());
             }
           },
       .on_word_match =
           [&](const auto& m, WordMatch how) {
             for (const auto& f : m) {
               reported.push_back((how == WordMatch::EveryWord ? "every " : "any ") +
                                  fs::path(f.path).filename().string());
             }
           }},
      2);
  EXPECT_EQ(reported, (std::vector<std::string>{"every t1.pdf", "every t2.pdf", "judged gas.pdf",
                                                "any phone.pdf"}));
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[3].path, "/f/phone.pdf");
  EXPECT_EQ(mode, "AI judge, keywords for 1 part whose judgement was cut off");
  for (const auto& request : runaway.requests("/v1/chat/completions")) {
    const std::string listing = request.json()["messages"][1]["content"][0]["text"];
    EXPECT_EQ(listing.find("t1.pdf"), std::string::npos) << "never put to the judge: " << listing;
  }

  struct Case {
    const char* name;
    std::string query;
    WordMatch how;
    bool held;
  };
  const journal::IndexedFile bill{"/f/Rechnung.pdf", "text", "Deutsche Telekom", 0, "Phone_Bill"};
  const Case cases[] = {
      {"one word, other case", "TELEKOM", WordMatch::EveryWord, true},
      {"words in the name, proposal and text", "rechnung phone telekom", WordMatch::EveryWord,
       true},
      {"one word missing", "telekom gas", WordMatch::EveryWord, false},
      {"any of them", "telekom gas", WordMatch::AnyWord, true},
      {"no words", "   ", WordMatch::AnyWord, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(holds_words(bill, query_words(c.query), c.how), c.held);
  }
}

TEST_F(EngineTest, ImageSearchTagsAreOneShortLine) {
  server_.add_rule({.contains = {"Tags:"}, .reply = "no people,  outdoor\n  mountain,\tsnow"});
  EXPECT_EQ(engine_->image_search_attrs({"image", "QUJD"}), "no people, outdoor mountain, snow");
  settings_.index_image_attributes = true;
  engine_ = make_engine(settings_);
  test_support::make_jpeg(home() / "in" / "hill.jpg", 300, 200);
  server_.add_rule({.contains = {"Extract naming fields"}, .reply = "hill | green | photo"});
  auto proposals = engine_->plan({(home() / "in/hill.jpg").string()}, &builtin("generic"));
  EXPECT_EQ(proposals[0].index_content, "hill green photo | no people, outdoor mountain, snow");
}

// The names of a folder's files with their contents, hidden files included.
std::map<std::string, std::string> folder_contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    out[entry.path().filename().string()] = test_support::read_text(entry.path());
  }
  return out;
}

// Names the batch swaps or passes along: every approved rename happens, no
// file is overwritten, and one undo gives every file its name back.
TEST_F(EngineTest, ApplyCarriesOutSwapsCyclesAndChainsAndUndoesThem) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> renames; // from → to, in batch order
    std::vector<std::string> changed;         // files edited after the analysis: refused
    std::map<std::string, std::string> after; // name → content (a file's content is its old name)
    std::size_t steps;                        // journal rows: one per rename, one per cycle
    // Into an output folder a name still taken is made unique instead.
    std::optional<std::map<std::string, std::string>> folder_after = std::nullopt;
    std::size_t folder_steps = 0;
  };
  const Case cases[] = {
      {"swap", {{"a.pdf", "b.pdf"}, {"b.pdf", "a.pdf"}}, {}, {{"a.pdf", "b"}, {"b.pdf", "a"}}, 3},
      {"three-cycle",
       {{"a.pdf", "b.pdf"}, {"b.pdf", "c.pdf"}, {"c.pdf", "a.pdf"}},
       {},
       {{"a.pdf", "c"}, {"b.pdf", "a"}, {"c.pdf", "b"}},
       4},
      {"chain listed head first",
       {{"a.pdf", "b.pdf"}, {"b.pdf", "c.pdf"}, {"c.pdf", "d.pdf"}},
       {},
       {{"b.pdf", "a"}, {"c.pdf", "b"}, {"d.pdf", "c"}},
       3},
      {"chain listed tail first",
       {{"c.pdf", "d.pdf"}, {"b.pdf", "c.pdf"}, {"a.pdf", "b.pdf"}},
       {},
       {{"b.pdf", "a"}, {"c.pdf", "b"}, {"d.pdf", "c"}},
       3},
      {"two swaps and a plain rename",
       {{"a.pdf", "b.pdf"},
        {"x.pdf", "y.pdf"},
        {"b.pdf", "a.pdf"},
        {"c.pdf", "d.pdf"},
        {"y.pdf", "x.pdf"}},
       {},
       {{"a.pdf", "b"}, {"b.pdf", "a"}, {"d.pdf", "c"}, {"x.pdf", "y"}, {"y.pdf", "x"}},
       7},
      {"a refused file keeps its name and blocks its swap",
       {{"a.pdf", "b.pdf"}, {"b.pdf", "a.pdf"}, {"c.pdf", "d.pdf"}},
       {"b.pdf"},
       {{"a.pdf", "a"}, {"b.pdf", "b edited"}, {"d.pdf", "c"}},
       1,
       std::map<std::string, std::string>{{"b-2.pdf", "a"}, {"b.pdf", "b edited"}, {"d.pdf", "c"}},
       2},
  };
  for (const bool into_folder : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (into_folder ? ", into an output folder" : ", in place"));
      const fs::path dir = home() / (std::string(into_folder ? "out " : "in ") + c.name);
      std::map<std::string, std::string> before;
      std::vector<RenameProposal> proposals;
      for (const auto& [from, to] : c.renames) {
        const std::string content = fs::path(from).stem().string();
        write_text(dir / from, content);
        before[from] = content;
        proposals.push_back({.path = (dir / from).string(),
                             .new_name = to,
                             .analysed = util::file_stamp((dir / from).string())});
      }
      for (const auto& name : c.changed) {
        write_text(dir / name, fs::path(name).stem().string() + " edited");
        before[name] += " edited";
      }
      // In place, or with the output folder the files are already in.
      const ApplyResult result = into_folder ? engine_->apply(proposals, "generic", dir.string())
                                             : engine_->apply(proposals, "generic");
      const bool made_unique = into_folder && c.folder_after;
      EXPECT_EQ(folder_contents(dir), made_unique ? *c.folder_after : c.after)
          << "nothing overwritten, no file left aside";
      int renamed = 0;
      for (std::size_t k = 0; k < proposals.size(); ++k) {
        const std::string& from = c.renames[k].first;
        const bool changed = std::find(c.changed.begin(), c.changed.end(), from) != c.changed.end();
        // In place, a file whose target is the refused file's name fails too.
        const bool blocked =
            !made_unique && !c.changed.empty() &&
            std::find(c.changed.begin(), c.changed.end(), c.renames[k].second) != c.changed.end();
        const bool refused = changed || blocked;
        EXPECT_EQ(result.outcomes[k], refused ? ApplyOutcome::Failed : ApplyOutcome::Renamed)
            << from;
        EXPECT_EQ(result.rename_ids[k] != 0, !refused) << from;
        renamed += refused ? 0 : 1;
        if (!made_unique || refused) {
          EXPECT_EQ(*proposals[k].new_name, c.renames[k].second) << "no name was made unique";
        }
      }
      EXPECT_EQ(result.renamed, renamed);
      ASSERT_TRUE(result.batch_id);
      EXPECT_EQ(history_->batch_renames(*result.batch_id).size(),
                made_unique ? c.folder_steps : c.steps)
          << "each step is journaled";

      const journal::UndoOutcome undone = engine_->undo_last();
      EXPECT_TRUE(undone.problems.empty()) << ::testing::PrintToString(undone.problems);
      EXPECT_EQ(undone.count, renamed) << "a file set aside is not counted twice";
      EXPECT_EQ(folder_contents(dir), before) << "undo restores every name";
      for (const auto& row : history_->batch_renames(*result.batch_id)) {
        EXPECT_TRUE(row.undone) << row.old_name << " -> " << row.new_name;
      }
    }
  }
}

// A stop is heeded only once no file is set aside: a swap begun is finished.
// The journal failing at any step of a swap (a hop aside, then two
// renames) leaves no file set aside under a hidden name: it goes back to its
// name, or on to its target where the swap has taken its name, and each file
// is reported as what happened to it.
TEST_F(EngineTest, AJournalFailingMidSwapLeavesNoFileSetAside) {
  struct Case {
    int break_at; // the rename on disk during which the journal is dropped
    std::map<std::string, std::string> after;
    std::vector<ApplyOutcome> outcomes;
  };
  const std::vector<Case> cases = {
      {1, {{"a.txt", "a"}, {"b.txt", "b"}}, {ApplyOutcome::Failed, ApplyOutcome::Failed}},
      {2, {{"a.txt", "b"}, {"b.txt", "a"}}, {ApplyOutcome::Renamed, ApplyOutcome::Renamed}},
      {3, {{"a.txt", "b"}, {"b.txt", "a"}}, {ApplyOutcome::Renamed, ApplyOutcome::Renamed}},
  };
  const util::RenameCalls saved = util::rename_calls();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.break_at);
    const fs::path dir = home() / ("swap-" + std::to_string(c.break_at));
    write_text(dir / "a.txt", "a");
    write_text(dir / "b.txt", "b");
    g_journal_path = home() / ("journal-" + std::to_string(c.break_at) + ".db");
    auto history = std::make_shared<journal::History>(g_journal_path);
    Engine engine(model::create_backend(settings_, [](double) {}), history);
    std::vector<RenameProposal> proposals = {
        {.path = (dir / "a.txt").string(), .new_name = "b.txt"},
        {.path = (dir / "b.txt").string(), .new_name = "a.txt"}};
    g_renames_seen = 0;
    g_break_at = c.break_at;
    util::rename_calls().renameat2 = rename_then_break_the_journal;
    ApplyResult result;
    EXPECT_NO_THROW(result = engine.apply(proposals, "generic"));
    util::rename_calls() = saved;
    EXPECT_EQ(folder_contents(dir), c.after) << "no file is left hidden";
    EXPECT_EQ(result.outcomes, c.outcomes);
    EXPECT_EQ(result.failed.size(),
              static_cast<std::size_t>(
                  std::count(c.outcomes.begin(), c.outcomes.end(), ApplyOutcome::Failed)));
  }
  g_break_at = 2;
}

TEST_F(EngineTest, StoppingDuringASwapFinishesTheSwap) {
  const fs::path dir = home() / "in";
  std::vector<RenameProposal> proposals;
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"a.pdf", "b.pdf"}, {"b.pdf", "a.pdf"}, {"x.pdf", "y.pdf"}, {"y.pdf", "x.pdf"}}) {
    write_text(dir / from, fs::path(from).stem().string());
    proposals.push_back({.path = (dir / from).string(), .new_name = to});
  }
  // True from the second test on, which comes while the first swap has a
  // file set aside unless the apply waits for it to land.
  int checks = 0;
  ApplyResult result;
  {
    util::CancelScope scope([&] { return ++checks >= 2; });
    result = engine_->apply(proposals, "generic");
  }
  EXPECT_EQ(result.outcomes,
            (std::vector<ApplyOutcome>{ApplyOutcome::Renamed, ApplyOutcome::Renamed,
                                       ApplyOutcome::Skipped, ApplyOutcome::Skipped}));
  EXPECT_EQ(folder_contents(dir),
            (std::map<std::string, std::string>{
                {"a.pdf", "b"}, {"b.pdf", "a"}, {"x.pdf", "x"}, {"y.pdf", "y"}}));
  ASSERT_TRUE(result.batch_id);
  EXPECT_EQ(engine_->undo_last().count, 2) << "two files have their names back";
  EXPECT_EQ(folder_contents(dir),
            (std::map<std::string, std::string>{
                {"a.pdf", "a"}, {"b.pdf", "b"}, {"x.pdf", "x"}, {"y.pdf", "y"}}));
}

} // namespace
} // namespace quillet::engine

namespace quillet::engine {
namespace {

// On a USB stick or a Windows disk, a name that file system would refuse is
// refused per file, in words, before anything moves; other files go on, and
// an ordinary disk holds the same names.
TEST_F(EngineTest, ApplyRefusesNamesTheDestinationFileSystemCannotHold) {
  const util::FsProbe saved = util::fs_probe();
  util::fs_probe().statfs_type = [](const std::string& path) -> std::optional<long> {
    return path.find("stick") != std::string::npos ? 0x4d44 : 0xEF53;
  };
  for (const bool on_stick : {true, false}) {
    SCOPED_TRACE(on_stick ? "on a USB stick" : "on an ordinary disk");
    const fs::path dir = home() / (on_stick ? "stick" : "disk");
    std::vector<RenameProposal> proposals;
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"a.txt", "notes: draft.txt"}, {"b.txt", "con.txt"}, {"c.txt", "fine.txt"}}) {
      test_support::write_text(dir / from, from);
      proposals.push_back({.path = (dir / from).string(), .new_name = to});
    }
    const ApplyResult result = engine_->apply(proposals, "generic");
    if (on_stick) {
      EXPECT_EQ(result.outcomes,
                (std::vector<ApplyOutcome>{ApplyOutcome::Failed, ApplyOutcome::Failed,
                                           ApplyOutcome::Renamed}));
      ASSERT_EQ(result.failed.size(), 2u);
      EXPECT_EQ(result.failed[0].second,
                "A USB stick or Windows disk can't hold \u201c:\u201d in a name");
      EXPECT_EQ(result.failed[1].second,
                "A USB stick or Windows disk can't hold \u201ccon\u201d as a name");
      EXPECT_TRUE(fs::exists(dir / "a.txt") && fs::exists(dir / "b.txt")) << "untouched";
      ASSERT_TRUE(result.batch_id);
      EXPECT_EQ(history_->batch_renames(*result.batch_id).size(), 1u);
    } else {
      EXPECT_EQ(result.renamed, 3);
      EXPECT_TRUE(fs::exists(dir / "notes: draft.txt"));
    }
  }
  util::fs_probe() = saved;
}

// A built name that is a reserved device name gets a "_" where the file's
// folder is on a USB stick or Windows disk, and stays as built elsewhere.
TEST_F(EngineTest, BuiltNamesStepAroundReservedDeviceNamesOnAUsbStick) {
  const util::FsProbe saved = util::fs_probe();
  util::fs_probe().statfs_type = [](const std::string& path) -> std::optional<long> {
    return path.find("stick") != std::string::npos ? 0x4d44 : 0xEF53;
  };
  server_.add_rule({.contains = {"device"}, .reply = "con | unknown | unknown"});
  for (const bool on_stick : {true, false}) {
    SCOPED_TRACE(on_stick ? "on a USB stick" : "on an ordinary disk");
    const fs::path file = home() / (on_stick ? "stick" : "disk") / "a.txt";
    test_support::write_text(file, "device");
    auto proposals = engine_->plan({file.string()}, &builtin("generic"), {.use_cache = false});
    EXPECT_EQ(names(proposals), (std::vector<std::string>{on_stick ? "con_.txt" : "con.txt"}));
  }
  util::fs_probe() = saved;
}

} // namespace
} // namespace quillet::engine

namespace quillet::engine {
namespace {

// A private file is never read, sent, looked up in the cache or indexed: its
// proposal says which pattern kept it, and the model server never sees its
// words, even when an analysis of it was cached before it was listed.
TEST_F(EngineTest, NeverAnalysedFilesAreNeitherReadNorSentNorIndexed) {
  const std::string plain = file("notes.txt", "harbor lantern granite");
  const std::string passport = file("passport-scan.txt", "zeppelin quartz marmalade");
  const std::string vault = (home() / "Private" / "ledger.txt").string();
  write_text(vault, "walrus saffron obelisk");

  settings_.never_analyse = {};
  engine_ = make_engine(settings_);
  ASSERT_EQ(names(engine_->plan({passport}, &builtin("generic"))),
            (std::vector<std::string>{"zeppelin-quartz-marmalade.txt"}))
      << "analysed and cached while nothing was private";
  server_.clear_requests();

  settings_.never_analyse = {"*.kdbx", "*PASSPORT*", "~/Private/**"};
  engine_ = make_engine(settings_);
  const auto planned = engine_->plan({plain, passport, vault}, &builtin("generic"));
  ASSERT_EQ(planned.size(), 3u);
  EXPECT_TRUE(planned[0].ok());
  EXPECT_FALSE(planned[0].never_analysed);
  struct Expect {
    std::size_t at;
    const char* pattern;
  };
  for (const auto& e : {Expect{1, "*PASSPORT*"}, Expect{2, "~/Private/**"}}) {
    const RenameProposal& p = planned[e.at];
    EXPECT_EQ(p.never_analysed, e.pattern) << p.path;
    EXPECT_EQ(p.error, config::never_analysed_reason(e.pattern));
    EXPECT_FALSE(p.ok());
    EXPECT_FALSE(p.approved);
    EXPECT_FALSE(p.cached) << "a cached analysis of a private file is not shown again";
    EXPECT_FALSE(p.new_name);
  }
  for (const auto& request : server_.requests()) {
    for (const char* word : {"zeppelin", "walrus"}) {
      EXPECT_EQ(request.body.find(word), std::string::npos) << request.path;
    }
  }
  EXPECT_EQ(chats(), 1) << "only notes.txt is sent";
  EXPECT_EQ(history_->indexed_paths().count(vault), 0u);

  // A plan of private files only asks nothing of the server, not even its health.
  server_.clear_requests();
  const auto only_private = engine_->plan({vault}, nullptr);
  ASSERT_EQ(only_private.size(), 1u);
  EXPECT_TRUE(only_private[0].never_analysed);
  EXPECT_TRUE(server_.requests().empty());
}

} // namespace
} // namespace quillet::engine

namespace quillet::engine {
namespace {

// The "content" date source stamps a name with the date the file carries
// and says so; a file without one falls back to its modification date. The
// stamp is made afresh on every plan, so a cached analysis follows a change
// of source without asking the model again.
TEST_F(EngineTest, ContentDatesStampNamesAndSayWhereTheyCameFrom) {
  const std::string mail =
      file("mail.eml", "From: a@example.com\r\nSubject: Lakes\r\nDate: Tue, 12 Mar 2024 12:00:00 "
                       "+0000\r\n\r\nLet us go to the lakes in June.\r\n");
  const std::string notes = file("notes.txt", "harbor lantern granite");
  const std::time_t june_2020 = 1591012800; // 2020-06-01 12:00 UTC
  for (const auto& path : {mail, notes}) {
    const struct timespec times[2] = {{june_2020, 0}, {june_2020, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  struct Case {
    const char* source;
    std::string path;
    const char* stamp;
    const char* from;
  };
  const Case cases[] = {
      {"content", mail, "2024-03-12", "message_sent"},
      {"modified", mail, "2020-06-01", "modified"},
      {"content", notes, "2020-06-01", "modified_instead"},
      {"content", mail, "2024-03-12", "message_sent"},
  };
  int chats_before = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.source) + " " + c.path);
    config::Settings s = settings_;
    s.date_mode = "prefix";
    s.date_source = c.source;
    chats_before = chats();
    const auto planned = make_engine(s)->plan({c.path}, &builtin("generic"));
    ASSERT_EQ(planned.size(), 1u);
    ASSERT_TRUE(planned[0].ok()) << planned[0].error.value_or("");
    EXPECT_EQ(planned[0].new_name->substr(0, 11), std::string(c.stamp) + "-")
        << *planned[0].new_name;
    EXPECT_EQ(planned[0].date_from, c.from);
    if (i > 0 && c.path == mail) {
      EXPECT_TRUE(planned[0].cached);
      EXPECT_EQ(chats(), chats_before) << "a change of date source asks the model nothing";
    }
  }

  // Without a date in the name, none is said to have come from anywhere.
  const auto undated = make_engine(settings_)->plan({mail}, &builtin("generic"));
  EXPECT_EQ(undated[0].date_from, "");
}

} // namespace
} // namespace quillet::engine
