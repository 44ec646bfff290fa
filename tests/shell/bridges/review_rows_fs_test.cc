#include <gtest/gtest.h>

#include "core/util/file_systems.h"
#include "shell/bridges/review_rows.h"
#include "support/temp_home.h"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;

// A row tells the page when its file sits on a file system that refuses
// some names, so that the card can flag such a name while it is typed.
class ReviewRowFileSystemTest : public test_support::HomeTest {};

TEST_F(ReviewRowFileSystemTest, RowsSayWhenTheirFileIsOnAUsbStickOrWindowsDisk) {
  const util::FsProbe saved = util::fs_probe();
  util::fs_probe().statfs_type = [](const std::string& path) -> std::optional<long> {
    if (path.find("stick") != std::string::npos) {
      return 0x4d44; // vfat
    }
    return path.find("ntfs") != std::string::npos ? 0x65735546 : 0xEF53;
  };
  util::fs_probe().mountinfo = [this] {
    return "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n41 22 8:33 / " + (home() / "ntfs").string() +
           " rw - fuseblk /dev/sdc1 rw\n";
  };
  struct Case {
    const char* folder;
    bool flagged;
  };
  const Case cases[] = {{"stick", true}, {"ntfs", true}, {"disk", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path file = home() / c.folder / "scan.pdf";
    test_support::write_text(file, "x");
    engine::RenameProposal p{.path = file.string(), .new_name = "invoice-2024.pdf"};
    const auto row = review_row(p, "1");
    EXPECT_EQ(row.value("fsWindows", false), c.flagged);
  }
  util::fs_probe() = saved;
}

// A name too short or too long to say what the file is asks for a look.
TEST_F(ReviewRowFileSystemTest, NamesTooShortOrTooLongAreFlagged) {
  struct Case {
    const char* name;
    std::string stem;
    const char* flag; // "" for none
  };
  const std::string ramble =
      "Invoice_Acme_Insurance_Car_Policy_Renewal_Premium_Statement_For_The_Year_Of_Our_Lord_And_"
      "Many_Words2";
  const Case cases[] = {
      {"very short", "ab", "The proposed name is very short"},
      {"ordinary", "Acme_Invoice_Car_Policy_Renewal_2024-03-15", ""},
      {"rambling", ramble,
       "The proposed name is very long (100 characters) \u2014 check that it says what the file "
       "is"},
  };
  ASSERT_EQ(ramble.size(), 100u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = home() / "disk" / "scan.pdf";
    test_support::write_text(file, "x");
    engine::RenameProposal p{.path = file.string(), .new_name = c.stem + ".pdf"};
    p.fields = {{"sender", "acme"}};
    const auto row = review_row(p, "1");
    const Json expected = *c.flag ? Json::array({c.flag}) : Json::array();
    EXPECT_EQ(row["review"], expected);
  }
}

} // namespace
} // namespace quillet::shell
