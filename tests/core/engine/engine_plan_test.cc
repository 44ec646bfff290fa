// The engine's plan: names in input order, stops, a server failing mid-run,
// routing, document dates, what is checked against the file's words, the
// instruction pass, private files and the date a name is stamped with.

#include "core/engine/engine.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/config/never_analyse.h"
#include "core/engine/engine_fixture.h"
#include "core/util/file_systems.h"
#include "core/util/unicode.h"
#include "support/fixtures.h"
#include "support/model_server.h"
#include "support/temp_home.h"

namespace quillet::engine {
namespace {

namespace fs = std::filesystem;
using test_support::ModelServer;
using test_support::write_text;

// The replies arrive in reverse order: file three at once, file two after 0.15 s, file one after
// 0.3 s. All three ask for the name "x", so the "-2" and "-3" endings show that clashes are
// settled by input position, not by arrival.
TEST_F(EngineTest, NamesFollowInputOrderWhateverFinishesFirst) {
  // A TestEngine keeps its own copy of the settings, so a change to settings_ has no effect until
  // the engine is made again.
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
                                   // Packs both numbers into one: 13 is the first of three files
                                   // done, 33 the last. The count goes up by one per report,
                                   // whichever file it is about.
                                   progress.push_back(done * 10 + total);
                                 }});
  EXPECT_EQ(names(proposals), (std::vector<std::string>{"x.txt", "x-2.txt", "x-3.txt"}));
  EXPECT_EQ(progress, (std::vector<int>{13, 23, 33}));
}

TEST_F(EngineTest, ExistingNamesAreAvoidedButAFileKeepsItsOwnName) {
  server_.add_rule({.contains = {"keep-me"}, .reply = "same | name | photo"});
  server_.add_rule({.contains = {"clash"}, .reply = "taken | unknown | photo"});
  // The reply for this file builds "same-name", which is already on disk as the file itself. Only
  // other files count as a clash, so it gets no number.
  auto keep = file("same-name.txt", "keep-me");
  // This file is on disk but not in the plan, which shows that names are compared with the
  // folder's contents and not just with the other proposals.
  file("taken.txt", "an unrelated file already holding the name");
  auto clash = file("c.txt", "clash");
  auto proposals = engine_->plan({keep, clash}, &builtin("generic"));
  EXPECT_EQ(names(proposals), (std::vector<std::string>{"same-name.txt", "taken-2.txt"}));
}

// The stop is raised while the request for file 3 is at the server. That file is still finished,
// named and indexed, and files 4 and 5 are never sent, so proposals, chats and index entries all
// come to three.
TEST_F(EngineTest, StopWithOneWorkerFinishesTheFileInHand) {
  std::vector<std::string> files;
  for (int i = 1; i <= 5; ++i) {
    files.push_back(file(std::to_string(i) + ".txt", "word" + std::to_string(i)));
  }
  // Atomic because the server's request hook sets it while the plan is polling it.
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
  // This rule has no condition and fits every request. It has to come after the one for "word1",
  // since the first rule that fits gives the reply.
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
  // Unlike the run with one worker, analyses in progress are not waited for: only file 1, already
  // reported, is in the result and in the index.
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(*proposals[0].new_name, "a-b.txt");
  // Files 2–4 were running and are discarded; file 5 never started.
  EXPECT_EQ(chats(), 4);
  EXPECT_EQ(history_->index_count(), 1);
}

// Once three files in a row cannot connect, the plan stops trying the server for the rest, or
// waits once for a restart if it was given await_server. A reply of 500 still proves that the
// server is there, so it never leads to that state.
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
    // Kept because a restarted server must listen on the same port: the engine's backend holds the
    // base URL it was made with.
    const int port = server->port();
    if (c.server_errors) {
      server->add_rule({.reply = "overloaded", .status = 500});
    }
    config::Settings s = settings_;
    s.base_url = server->base_url();
    // Two retries mean two waits for a file that keeps failing: 3 files give 6 waits when the
    // server is gone, and 8 files give 16 when it answers 500.
    s.max_retries = 2;
    std::atomic<int> sleeps{0};
    // The sleep function only counts its calls, so the retry waits take no real time.
    TestEngine engine(s, model::create_backend(s, [&](double) { ++sleeps; }), history_);
    std::vector<std::string> files;
    for (int i = 1; i <= 8; ++i) {
      // The case's index goes into the file name, as in "run0-1.txt" and "run1-1.txt", so each
      // case has its own files although all share one folder and one history.
      files.push_back(file("run" + std::to_string(&c - cases) + "-" + std::to_string(i) + ".txt",
                           "word" + std::to_string(i)));
    }
    int awaited = 0;
    PlanOptions options;
    // The texts "word1" to "word8" are the same in every case and the history is shared. The cache
    // is off so that each file has to go to the server and the counts of waits hold.
    options.use_cache = false;
    options.on_progress = [&](int done, int, const RenameProposal&) {
      // Files 1 and 2 are named before the server goes away, which makes file 3 the first to fail.
      if (done == 2 && !c.server_errors) {
        server->stop();
      }
    };
    if (c.supervised) {
      options.await_server = [&] {
        ++awaited;
        // Both callbacks hold the pointer by reference, so the new server takes the old one's
        // place. It is not stopped in turn, because the count of finished files passes 2 only
        // once.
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
      // A failed file still has its place in the result, but with no name and not approved, so
      // nothing can be renamed from it.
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
      // Index 4 is file 5, the last one that tried to connect. Files 6 to 8 must repeat its
      // message word for word.
      const std::string refused = proposals[4].error.value_or("");
      EXPECT_NE(util::to_lower(refused).find("connection"), std::string::npos) << refused;
      for (int i = 5; i < 8; ++i) {
        EXPECT_EQ(proposals[i].error, refused) << "the same error, without a model request";
      }
    }
    // A generous limit that only catches a run that hangs or really sleeps between its retries.
    EXPECT_LT(seconds, 20.0);
  }
}

// One file is refused by the server, one is empty and one is good. The two failures become errors
// on their own proposals, in input order, and the last file is named as usual.
TEST_F(EngineTest, PerFileFailuresDoNotEndTheBatch) {
  server_.add_rule({.contains = {"poison"}, .reply = "boom", .status = 500});
  auto good = file("good.txt", "harbor");
  auto bad = file("bad.txt", "poison");
  auto empty = file("empty.txt", "");
  auto proposals = engine_->plan({bad, empty, good}, &builtin("generic"));
  ASSERT_EQ(proposals.size(), 3u);
  // A search from position 0 that returns 0 means "starts with", so the wording after the status
  // code is left open. The fixture allows no retries, yet the message has the same form.
  EXPECT_EQ(proposals[0].error.value_or("").rfind(
                "model request failed after retries: Error code: 500", 0),
            0u);
  EXPECT_FALSE(proposals[0].approved);
  EXPECT_FALSE(proposals[0].new_name);
  EXPECT_EQ(proposals[1].error, "empty.txt: file is empty");
  EXPECT_TRUE(proposals[2].ok());
  EXPECT_EQ(history_->index_count(), 1) << "failed files are not indexed";
}

// A server that cannot be reached at the start is an exception from the whole plan, not an error
// on each file as when it goes away during the run. Nothing has been indexed by then.
TEST_F(EngineTest, UnreachableServerFailsThePlanFirst) {
  config::Settings s = settings_;
  s.base_url = test_support::unused_base_url();
  auto path = file("a.txt", "harbor");
  EXPECT_THROW(make_engine(s)->plan({path}, &builtin("generic")), model::BackendError);
  EXPECT_EQ(history_->index_count(), 0);
}

TEST_F(EngineTest, AutoModeRoutesImagesOnly) {
  // The reply has a capital and a full stop, and must still lead to the product_catalog profile.
  server_.add_rule({.contains = {"Classify this file."}, .reply = "Product."});
  test_support::make_jpeg(home() / "in" / "shirt.jpg", 900, 600);
  auto text = file("notes.txt", "Invoice from ACME 2024-03-15 for rent");
  // With so little text the page is sent as an image, but the file is still a PDF: it gets the
  // document profile without a routing request.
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
  // The date the model reads and the stamp from date_mode share one place in the name. With
  // "suffix", 2024-03-15 leaves the front and appears once at the end; with "none" it stays in
  // front. The year 2125 is never used, and with "prefix" the stamp then comes from scan_20230105.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules pile up on the one server over the loop, so each is tied to its own file's text.
    server_.add_rule({.contains = {"case:" + c.file_name}, .reply = c.reply});
    auto path = file(c.file_name, "case:" + c.file_name);
    config::Settings s = settings_;
    s.date_mode = c.date_mode;
    s.name_format = c.format;
    auto proposals = make_engine(s)->plan({path}, &builtin("document"));
    EXPECT_EQ(names(proposals), std::vector<std::string>{c.expected});
    // The first ten characters of the reply are its date. Even 2125-01-01, which is left out of
    // the name, stays in the fields.
    EXPECT_EQ(naming::field_value(proposals[0].fields, "date"), c.reply.substr(0, 10))
        << "the proposal keeps the model's fields";
  }
}

TEST_F(EngineTest, FieldsOfATextFileAreCheckedAgainstItsWords) {
  server_.add_rule({.contains = {"Acme Corp"}, .reply = "2024-03-15 | globex | invoice | rent"});
  // The date is written as "15 March 2024" and the model answers 2024-03-15. The two count as the
  // same date, while "globex" has no match in the text.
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

// "Miete" is nowhere in the file, yet its check passes: the words compared are those of the first
// reply, "rent", before the instruction had them translated.
TEST_F(EngineTest, WhatTheModelReadIsCheckedNotWhatTheInstructionMadeOfIt) {
  server_.add_rule({.contains = {"User instruction: names in German"},
                    .reply = "2024-03-15 | acme | Rechnung | Miete"});
  server_.add_rule({.contains = {"Acme rent"}, .reply = "2024-03-15 | acme | invoice | rent"});
  auto path = file("rent.txt", "Acme rent invoice, 15 March 2024");
  // The fixture's own plan() takes no instruction, so the run's options are built here and passed
  // to the engine's overload.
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

// The fields of a picture have no text to be compared with, so the list of checks is empty instead
// of full of failed ones.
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

TEST_F(EngineTest, InstructionPass) {
  const auto& generic = builtin("generic");
  naming::Fields pass1 = {
      {"subject", "golden retriever"}, {"detail", "running on beach"}, {"doctype", "photo"}};
  // The line before the fields is chatter that the parser has to skip; only the line with the
  // three fields counts.
  server_.add_rule({.contains = {"User instruction: names in German"},
                    .reply = "Here you go:\nGolden Retriever | läuft am Strand | Foto"});
  auto out = engine_->apply_instruction(generic, pass1, "names in German", 0.0);
  EXPECT_EQ(out, (naming::Fields{{"subject", "Golden Retriever"},
                                 {"detail", "läuft am Strand"},
                                 {"doctype", "Foto"}}));
  auto body = server_.requests("/v1/chat/completions").back().json();
  EXPECT_EQ(body["messages"][0]["content"], TRANSFORM_SYSTEM);
  // The second pass sends the fields of the first one and the instruction, not the file itself.
  // The header gives the order in which the reply is read back.
  EXPECT_EQ(
      body["messages"][1]["content"][0]["text"],
      "\n\nFile content:\nFields (subject | detail | doctype):\ngolden retriever | running on "
      "beach | photo\n\nUser instruction: names in German");
  EXPECT_EQ(body["max_tokens"], 96);
  EXPECT_FALSE(body.contains("grammar"));
  EXPECT_EQ(naming::build_base_name(out, generic), "golden-retriever-läuft-am-strand-foto");

  // Two fields cannot be matched to a profile of three, so the whole reply is dropped and the
  // first pass is kept. A server error ends the same way: a failed instruction never costs the
  // file its name.
  server_.add_rule({.contains = {"two only"}, .reply = "a | b"});
  EXPECT_EQ(engine_->apply_instruction(generic, pass1, "two only", 0.0), pass1);
  server_.add_rule({.contains = {"fail"}, .status = 500});
  EXPECT_EQ(engine_->apply_instruction(generic, pass1, "fail", 0.0), pass1);
  // An empty place in the middle becomes "unknown" instead of being skipped; otherwise "c" would
  // slide into the detail field.
  EXPECT_EQ(Engine::parse_positional(generic, "a |  | c"),
            (naming::Fields{{"subject", "a"}, {"detail", "unknown"}, {"doctype", "c"}}));
}

// A built name that is a reserved device name gets a "_" where the file's
// folder is on a USB stick or Windows disk, and stays as built elsewhere.
TEST_F(EngineTest, BuiltNamesStepAroundReservedDeviceNamesOnAUsbStick) {
  // The probe is shared by the whole process and is put back on the last line. The checks in
  // between are EXPECTs because a failing ASSERT would return before that.
  const util::FsProbe saved = util::fs_probe();
  util::fs_probe().statfs_type = [](const std::string& path) -> std::optional<long> {
    return path.find("stick") != std::string::npos ? 0x4d44 : 0xEF53;
  };
  server_.add_rule({.contains = {"device"}, .reply = "con | unknown | unknown"});
  for (const bool on_stick : {true, false}) {
    SCOPED_TRACE(on_stick ? "on a USB stick" : "on an ordinary disk");
    // The fixture's file() writes only to the "in" folder, so the path is built here, with the
    // folder name that the replaced probe looks for.
    const fs::path file = home() / (on_stick ? "stick" : "disk") / "a.txt";
    test_support::write_text(file, "device");
    auto proposals = engine_->plan({file.string()}, &builtin("generic"), {.use_cache = false});
    EXPECT_EQ(names(proposals), (std::vector<std::string>{on_stick ? "con_.txt" : "con.txt"}));
  }
  util::fs_probe() = saved;
}

// A private file is never read, sent, looked up in the cache or indexed: its
// proposal says which pattern kept it, and the model server never sees its
// words, even when an analysis of it was cached before it was listed.
TEST_F(EngineTest, NeverAnalysedFilesAreNeitherReadNorSentNorIndexed) {
  const std::string plain = file("notes.txt", "harbor lantern granite");
  const std::string passport = file("passport-scan.txt", "zeppelin quartz marmalade");
  const std::string vault = (home() / "Private" / "ledger.txt").string();
  write_text(vault, "walrus saffron obelisk");

  // With an empty list the passport file is analysed and cached first, so that the second plan has
  // a cached result it must not use.
  settings_.never_analyse = {};
  engine_ = make_engine(settings_);
  ASSERT_EQ(names(engine_->plan({passport}, &builtin("generic"))),
            (std::vector<std::string>{"zeppelin-quartz-marmalade.txt"}))
      << "analysed and cached while nothing was private";
  // Forgets the first plan's requests, which did hold the passport's words; the checks below would
  // find them otherwise.
  server_.clear_requests();

  // The first pattern fits none of the files, so a proposal has to name the one that did.
  // "*PASSPORT*" fits passport-scan.txt, as case is ignored, and "~" stands for the test's HOME.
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
  // Looks through every request, not just the chats, for a word that occurs in only one of the
  // private files.
  for (const auto& request : server_.requests()) {
    for (const char* word : {"zeppelin", "walrus"}) {
      EXPECT_EQ(request.body.find(word), std::string::npos) << request.path;
    }
  }
  EXPECT_EQ(chats(), 1) << "only notes.txt is sent";
  // Only the vault is checked: the passport file was indexed by the first plan, before it was
  // listed.
  EXPECT_EQ(history_->indexed_paths().count(vault), 0u);

  // A plan of private files only asks nothing of the server, not even its health.
  server_.clear_requests();
  const auto only_private = engine_->plan({vault}, nullptr);
  ASSERT_EQ(only_private.size(), 1u);
  EXPECT_TRUE(only_private[0].never_analysed);
  EXPECT_TRUE(server_.requests().empty());
}

// The "content" date source stamps a name with the date the file carries
// and says so; a file without one falls back to its modification date. The
// stamp is made afresh on every plan, so a cached analysis follows a change
// of source without asking the model again.
TEST_F(EngineTest, ContentDatesStampNamesAndSayWhereTheyCameFrom) {
  const std::string mail =
      file("mail.eml", "From: a@example.com\r\nSubject: Lakes\r\nDate: Tue, 12 Mar 2024 12:00:00 "
                       "+0000\r\n\r\nLet us go to the lakes in June.\r\n");
  const std::string notes = file("notes.txt", "harbor lantern granite");
  // Noon keeps the local date at 1 June in time zones from UTC-12 to UTC+11.
  const std::time_t june_2020 = 1591012800; // 2020-06-01 12:00 UTC
  for (const auto& path : {mail, notes}) {
    // The pair is access time, then modification time. Both files were written just now, so
    // without this the "modified" stamp would be today's date.
    const struct timespec times[2] = {{june_2020, 0}, {june_2020, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  struct Case {
    const char* source;
    std::string path;
    const char* stamp;
    const char* from;
  };
  // The order matters: the first row fills the cache for the mail, and rows two and four must be
  // answered from it. The last row goes back to the first source to show that no stamp is stored
  // with the analysis.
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
    // Eleven characters are the ten of the date and the hyphen after it, as in "2024-03-12-".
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
