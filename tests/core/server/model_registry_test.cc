/*
 * Runs model downloads against two local file servers, one standing for the hub and one for the
 * mirror. A test chooses what each server answers, may plant a half-finished part and its marker
 * in a temporary home, and calls download_file. It then checks the files on disk and the requests
 * the servers logged. The mirror is asked first and the hub only when the mirror fails, so the
 * request counts show which path was taken. The sources are set through a free function and
 * outlive a test, so the fixture sets them before and clears them after.
 */
#include "core/server/model_registry.h"

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "core/util/hashing.h"
#include "support/file_server.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace quillet::server {
namespace {

namespace fs = std::filesystem;
using testing::FileServer;
using testing::read_text;
using testing::ServedFile;
using testing::write_text;

class DownloadTest : public testing::HomeTest {
protected:
  void SetUp() override {
    // More than three chunks long, so that a download can be stopped partway, as the cancellation
    // test does.
    content_.resize(3 * CHUNK + 12345);
    for (std::size_t i = 0; i < content_.size(); ++i) {
      // 131 and 251 share no factor, so the bytes run 0, 131, 11 and so on and repeat only after
      // 251 positions. A part joined at a slightly wrong offset therefore gives other content and
      // another digest.
      content_[i] = static_cast<char>((i * 131) % 251);
    }
    // The digest and the size come from content_, so it must be filled before this line.
    file_ = {"tiny.gguf", "org/repo", "abc123", util::sha256_hex(content_),
             static_cast<std::int64_t>(content_.size())};
    // The mirror's base has a path of its own and takes just the file name after it, while the
    // hub's path also holds the repository and the revision.
    set_download_sources({hub_.base_url(), mirror_.base_url() + "/bucket"});
    dir_ = home() / "models";
  }
  // Without this the test of the pinned sources, which expects no mirror, would depend on the
  // order in which the tests run.
  void TearDown() override { set_download_sources({}); }

  std::string hub_path() const { return "/org/repo/resolve/abc123/tiny.gguf"; }
  std::string mirror_path() const { return "/bucket/tiny.gguf"; }
  fs::path part() const { return dir_ / "tiny.gguf.part"; }
  // Holds the URL the part was fetched from; a part is continued only from that same URL.
  fs::path marker() const { return dir_ / "tiny.gguf.part.src"; }

  std::string content_;
  ModelFile file_;
  FileServer hub_;
  FileServer mirror_;
  fs::path dir_;
};

TEST(ModelRegistry, PinnedCommitsAndSources) {
  ASSERT_EQ(MODELS().size(), 2u);
  const ModelSpec& best = default_spec();
  EXPECT_EQ(best.key, "best");
  EXPECT_EQ(best.model.size, 2497281664);
  // The total is larger than the model alone, since a spec also has an mmproj file: 2497281664 +
  // 836180256 = 3333461920 bytes.
  EXPECT_EQ(best.total_bytes(), 2497281664 + 836180256);
  EXPECT_EQ(best.model.url(),
            "https://huggingface.co/Qwen/Qwen3-VL-4B-Instruct-GGUF/resolve/"
            "1cd86afb9a95c410a6038ab3b40d8b578c892266/Qwen3VL-4B-Instruct-Q4_K_M.gguf");
  EXPECT_EQ(best.model.sources(), std::vector<std::string>{best.model.url()})
      << "no mirror by default";
}

TEST_F(DownloadTest, DownloadsVerifiesAndInstalls) {
  mirror_.serve(mirror_path(), {content_});
  std::vector<std::int64_t> progress;
  fs::path dest = download_file(
      file_, dir_, [&](std::int64_t done, std::int64_t total, const std::string& name) {
        EXPECT_EQ(total, file_.size);
        EXPECT_EQ(name, "tiny.gguf");
        progress.push_back(done);
      });
  EXPECT_EQ(read_text(dest), content_);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(marker()));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), file_.size);
  EXPECT_EQ(mirror_.requests().at(0).headers.at("user-agent"), "Quillet/0.1.0 (model-downloader)");
  EXPECT_TRUE(hub_.requests().empty());

  // Installed at the pinned size: returned without any request, even when altered.
  write_text(dest, std::string(content_.size(), 'x'));
  EXPECT_EQ(download_file(file_, dir_), dest);
  EXPECT_EQ(mirror_.requests().size(), 1u);
  // The file of x has the right size, so it is the digest that fails here.
  EXPECT_FALSE(verify(dest, file_.sha256, file_.size));
}

// The part holds bytes 0 to 999999, so the resume must ask from 1000000. The marker names the
// mirror, which is what allows the part to be kept.
TEST_F(DownloadTest, ResumesFromThePartWith206) {
  mirror_.serve(mirror_path(), {content_});
  write_text(part(), content_.substr(0, 1000000));
  write_text(marker(), file_.mirror_url());
  fs::path dest = download_file(file_, dir_);
  EXPECT_EQ(read_text(dest), content_);
  EXPECT_EQ(mirror_.requests().at(0).headers.at("range"), "bytes=1000000-");
}

TEST_F(DownloadTest, CompletePartIsVerifiedBeforeAnyResume) {
  // The app quit between the last byte and the install, or a source holds a
  // shorter file: a range at the end of the part is answered 416.
  const std::size_t size = content_.size();
  struct Case {
    const char* name;
    std::string part;
    std::string mirror_serves;
    std::vector<std::string> mirror_ranges; // the Range header of each mirror request
    int hub_requests;
  };
  // In the last case the part and the mirror's copy both end 100 bytes early. The range starts
  // where that copy ends, hence the 416; the part then fails its check, the whole fetch without a
  // range is short again, and the hub is asked once.
  const Case cases[] = {
      {"complete and right: installed without a request", content_, content_, {}, 0},
      {"complete but wrong: fetched whole once", std::string(size, 'x'), content_, {""}, 0},
      {"416 from a shorter copy: verified, refetched, then the hub",
       content_.substr(0, size - 100),
       content_.substr(0, size - 100),
       {"bytes=" + std::to_string(size - 100) + "-", ""},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New servers for each case, so that the request lists compared below start empty.
    FileServer hub;
    FileServer mirror;
    set_download_sources({hub.base_url(), mirror.base_url() + "/bucket"});
    hub.serve(hub_path(), {content_});
    mirror.serve(mirror_path(), {c.mirror_serves});
    // Also removes the file the case before installed, which would otherwise be returned without
    // any request.
    fs::remove_all(dir_);
    write_text(part(), c.part);
    write_text(marker(), file_.mirror_url());

    fs::path dest = download_file(file_, dir_);
    EXPECT_EQ(read_text(dest), content_);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(marker()));
    std::vector<std::string> ranges;
    for (const auto& r : mirror.requests()) {
      // An empty string stands for a request without a Range header, so a whole fetch still counts
      // as an entry.
      ranges.push_back(r.headers.count("range") ? r.headers.at("range") : "");
    }
    EXPECT_EQ(ranges, c.mirror_ranges);
    EXPECT_EQ(static_cast<int>(hub.requests().size()), c.hub_requests);
  }
}

// The answer starts at byte zero although a range was asked for. Appending it to the part would
// leave 5000 bytes too many at the front.
TEST_F(DownloadTest, IgnoredRangeRestartsFromByteZero) {
  mirror_.serve(mirror_path(), {content_, ServedFile::Mode::IgnoreRange});
  write_text(part(), content_.substr(0, 5000));
  write_text(marker(), file_.mirror_url());
  EXPECT_EQ(read_text(download_file(file_, dir_)), content_);
}

// The marker names the hub, but the mirror is asked first, so the planted bytes must go and the
// request carries no range.
TEST_F(DownloadTest, PartOfAnotherSourceIsDiscarded) {
  mirror_.serve(mirror_path(), {content_});
  write_text(part(), "bytes the hub wrote");
  write_text(marker(), file_.url());
  EXPECT_EQ(read_text(download_file(file_, dir_)), content_);
  EXPECT_EQ(mirror_.requests().at(0).headers.count("range"), 0u);
}

TEST_F(DownloadTest, SizeMismatchSkipsToTheHub) {
  mirror_.serve(mirror_path(), {content_, ServedFile::Mode::WrongSize});
  hub_.serve(hub_path(), {content_});
  testing::LogCapture log("model_registry");
  EXPECT_EQ(read_text(download_file(file_, dir_)), content_);
  EXPECT_EQ(hub_.requests().size(), 1u);
  EXPECT_TRUE(log.contains("skipping 127.0.0.1:")) << "caught from the headers, not the body";
}

TEST_F(DownloadTest, UnknownTotalIsNoMismatch) {
  mirror_.serve(mirror_path(), {content_, ServedFile::Mode::UnknownTotal});
  write_text(part(), content_.substr(0, 777));
  write_text(marker(), file_.mirror_url());
  EXPECT_EQ(read_text(download_file(file_, dir_)), content_);
}

TEST_F(DownloadTest, ChecksumMismatchDeletesThePartAndBothFailing) {
  std::string wrong = content_;
  // One flipped bit keeps the size right, so nothing but the checksum can catch it.
  wrong[12] ^= 1;
  mirror_.serve(mirror_path(), {wrong});
  hub_.serve(hub_path(), {"", ServedFile::Mode::Fail});
  try {
    download_file(file_, dir_);
    FAIL();
  } catch (const DownloadError& e) {
    // With both sources failing, the error of the last one asked, the hub, is reported. Only the
    // start of the message is compared.
    EXPECT_EQ(std::string(e.what()).rfind("could not download tiny.gguf: Error code: 500", 0), 0u)
        << e.what();
  }
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(dir_ / "tiny.gguf"));

  // An empty mirror leaves the hub as the one source, so its checksum error is now the one
  // reported.
  set_download_sources({hub_.base_url(), ""});
  hub_.serve(hub_path(), {wrong});
  try {
    download_file(file_, dir_);
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_STREQ(e.what(), "could not download tiny.gguf: checksum mismatch for tiny.gguf");
  }
}

TEST_F(DownloadTest, CancellationKeepsThePartForAResume) {
  mirror_.serve(mirror_path(), {content_});
  int reads = 0;
  // The first two calls of the stop function return false and the third returns true, so some
  // bytes are already in the part.
  EXPECT_THROW(download_file(file_, dir_, {}, [&] { return ++reads > 2; }), DownloadCancelled);
  EXPECT_TRUE(fs::exists(part()));
  EXPECT_EQ(read_text(marker()), file_.mirror_url());
  EXPECT_FALSE(fs::exists(dir_ / "tiny.gguf"));
  const auto kept = fs::file_size(part());
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(read_text(download_file(file_, dir_)), content_);
  EXPECT_EQ(mirror_.requests().back().headers.at("range"), "bytes=" + std::to_string(kept) + "-");

  // An installed file would be returned at once and the download would not start.
  fs::remove(dir_ / "tiny.gguf");
  EXPECT_THROW(download_file(file_, dir_, {}, [] { return true; }), DownloadCancelled);
  EXPECT_TRUE(fs::exists(part())) << "a stop before the first read keeps an (empty) part";
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(DownloadTest, PresenceChecksSizesOnly) {
  // The digest "00" can match no file, yet the spec counts as present once the projector is 3
  // bytes long, as "abc" is.
  ModelSpec spec{"t", "Tiny", 1, file_, {"tiny-proj.gguf", "org/repo", "abc123", "00", 3}};
  EXPECT_FALSE(is_present(spec));
  write_text(spec.model_path(), std::string(content_.size(), 'z'));
  write_text(spec.mmproj_path(), "abc");
  EXPECT_TRUE(is_present(spec));
  EXPECT_EQ(sha256_of(spec.mmproj_path()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
} // namespace quillet::server
