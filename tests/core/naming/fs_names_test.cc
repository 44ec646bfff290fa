/*
 * Checks which file names a disk accepts and how that disk's family is recognised. Tables of cases
 * drive the plain functions first: name checks take a family directly, mount_type_of reads
 * mountinfo text, and family_of turns a statfs number and a mount type into a family. The fixture
 * at the end joins these steps through FolderFileSystems, with the shared probe replaced by
 * lambdas that log their calls, so one test can check both the answers and how often the system
 * was asked. The probe outlives a test, so it has to be put back afterwards.
 */
#include "core/naming/fs_names.h"

#include <gtest/gtest.h>

#include "core/util/file_systems.h"
#include "support/temp_home.h"

namespace quillet::naming {
namespace {

namespace fs = std::filesystem;
using util::FsFamily;

// Start of each expected refusal. The tests compare whole messages, so a change of wording in the
// code has to be made here as well.
const std::string CANT = "A USB stick or Windows disk can't hold ";

TEST(FsNamesTest, WhatEachFamilyRefuses) {
  struct Case {
    std::string name;
    std::optional<std::string> on_windows; // the words; never refused on Posix
  };
  // Device names are compared without regard to case and only up to the first dot: Nul.tar.gz is
  // refused for Nul. A blank before the dot does not help, yet the message quotes it (aux with its
  // space). com1 and LPT9 are refused, while com0 and com10 are ordinary names.
  const Case cases[] = {
      {"report-2024.pdf", std::nullopt},
      {"notes: draft.txt", CANT + "\u201c:\u201d in a name"},
      {"a<b.pdf", CANT + "\u201c<\u201d in a name"},
      {"a>b.pdf", CANT + "\u201c>\u201d in a name"},
      {"say \"hi\".txt", CANT + "\u201c\"\u201d in a name"},
      {"back\\slash.txt", CANT + "\u201c\\\u201d in a name"},
      {"pipe|line.txt", CANT + "\u201c|\u201d in a name"},
      {"why?.txt", CANT + "\u201c?\u201d in a name"},
      {"star*.txt", CANT + "\u201c*\u201d in a name"},
      {"tab\there.txt", CANT + "a control character (U+0009) in a name"},
      {"bell\x07.txt", CANT + "a control character (U+0007) in a name"},
      {"ends in a dot.", CANT + "a name ending in \u201c.\u201d"},
      {"ends in a space ", CANT + "a name ending in a space"},
      {"con.pdf", CANT + "\u201ccon\u201d as a name"},
      {"CON", CANT + "\u201cCON\u201d as a name"},
      {"Nul.tar.gz", CANT + "\u201cNul\u201d as a name"},
      {"com1.txt", CANT + "\u201ccom1\u201d as a name"},
      {"LPT9.doc", CANT + "\u201cLPT9\u201d as a name"},
      {"aux .txt", CANT + "\u201caux \u201d as a name"},
      {"com0.txt", std::nullopt},
      {"com10.txt", std::nullopt},
      {"console.pdf", std::nullopt},
      {"icon.png", std::nullopt},
      {"my-con.pdf", std::nullopt},
      {"caf\u00e9 \u2014 r\u00e9sum\u00e9.pdf", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing optionals checks both things at once: std::nullopt means the name is accepted, and
    // a refusal must carry exactly these words.
    EXPECT_EQ(name_problem_on(FsFamily::Windows, c.name), c.on_windows);
    EXPECT_EQ(name_problem_on(FsFamily::Posix, c.name), std::nullopt);
  }
}

// The underscore goes behind the reserved part, not at the end of the base: con.old becomes
// con_.old, because con_old would lose the dot and con.old_ would still start with a device name.
TEST(FsNamesTest, BuiltNamesStepAroundDeviceNamesOnlyWhereTheyAreReserved) {
  struct Case {
    std::string base;
    std::string on_windows;
  };
  const Case cases[] = {
      {"con", "con_"},         {"PRN", "PRN_"},        {"com7", "com7_"},
      {"con.old", "con_.old"}, {"console", "console"}, {"invoice-con", "invoice-con"},
      {"lpt", "lpt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(avoid_reserved_base(FsFamily::Windows, c.base), c.on_windows);
    // Feeds the result back into the check with an extension added, so both functions must agree
    // on what is reserved.
    EXPECT_FALSE(name_problem_on(FsFamily::Windows, c.on_windows + ".pdf"));
    EXPECT_EQ(avoid_reserved_base(FsFamily::Posix, c.base), c.base);
  }
}

TEST(FileSystemsTest, MountTypeIsTheLongestMountPointAbove) {
  // The mount point is the fifth column, and the type follows the lone hyphen. Optional columns
  // such as shared:1 may be missing before that hyphen, so the type has no fixed column number. A
  // blank in a path is written as \040 and must be decoded before comparing. The last line must be
  // skipped without spoiling the others.
  const std::string mountinfo =
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "40 22 8:17 / /media/me/STICK rw,nosuid shared:20 - vfat /dev/sdb1 rw,fmask=0022\n"
      "41 22 8:33 / /media/me/Win\\040Disk rw,nosuid shared:21 - fuseblk /dev/sdc1 rw\n"
      "42 41 0:50 / /media/me/Win\\040Disk/inner rw - fuse.sshfs me@host: rw\n"
      "43 22 0:51 / /mnt/share rw - cifs //server/share rw\n"
      "bad line\n";
  struct Case {
    std::string path;
    std::string type;
  };
  // /media/me/Win Disk/inner/x lies below three mount points: the root, Win Disk and inner. The
  // longest one decides, whatever the order of the lines.
  const Case cases[] = {
      {"/home/me/Documents", "ext4"},
      {"/media/me/STICK", "vfat"},
      {"/media/me/STICK/photos/2024", "vfat"},
      {"/media/me/STICKER", "ext4"}, // a longer name is not under the mount point
      {"/media/me/Win Disk/Users", "fuseblk"},
      {"/media/me/Win Disk/inner/x", "fuse.sshfs"},
      {"/mnt/share/scans", "cifs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(util::mount_type_of(mountinfo, c.path), c.type);
  }
  // With no mount line to match, the answer is an empty type.
  EXPECT_EQ(util::mount_type_of("", "/x"), "");
}

TEST(FileSystemsTest, FamilyByMagicAndFuseSubtype) {
  struct Case {
    long f_type;
    std::string mount_type;
    FsFamily family;
  };
  // The number alone settles the family except for 0x65735546, which FUSE mounts share; there the
  // mount type decides. Where long has 64 bits, 0xFF534D42 can arrive as 4283649346 or, widened
  // from a signed int, as -11317950, and both must be recognised.
  const Case cases[] = {
      {0xEF53, "ext4", FsFamily::Posix},
      {0x9123683E, "btrfs", FsFamily::Posix},
      {0x01021994, "tmpfs", FsFamily::Posix},
      {0x4d44, "vfat", FsFamily::Windows},
      {0x2011BAB0, "exfat", FsFamily::Windows},
      {0x5346544e, "ntfs", FsFamily::Windows},
      {0x7366746e, "ntfs3", FsFamily::Windows},
      {0x517B, "smbfs", FsFamily::Windows},
      {static_cast<long>(0xFF534D42), "cifs", FsFamily::Windows},
      {static_cast<long>(static_cast<int>(0xFF534D42)), "cifs", FsFamily::Windows}, // sign-extended
      {static_cast<long>(0xFE534D42), "smb3", FsFamily::Windows},
      {0x65735546, "fuseblk", FsFamily::Windows},
      {0x65735546, "fuse.exfat", FsFamily::Windows},
      {0x65735546, "fuse.sshfs", FsFamily::Posix},
      {0x65735546, "fuse.rclone", FsFamily::Posix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mount_type);
    EXPECT_EQ(util::family_of(c.f_type, c.mount_type), c.family);
  }
}

// The folder's file system through an interposed statfs and mountinfo:
// asked once per folder, by the nearest existing parent for a folder not
// made yet, and by the mount's type for a FUSE mount.
class FolderFileSystemsTest : public test_support::HomeTest {
protected:
  void SetUp() override {
    test_support::HomeTest::SetUp();
    // Copied before the lambdas below overwrite the probe, as TearDown restores it from here.
    saved_ = util::fs_probe();
    // The folder names used in the tests choose the answer: stick gives the number listed with
    // vfat above, fuse the FUSE number, and other names the one listed with ext4.
    util::fs_probe().statfs_type = [this](const std::string& path) -> std::optional<long> {
      asked_.push_back(path);
      if (path.find("gone") != std::string::npos) {
        return std::nullopt;
      }
      if (path.find("stick") != std::string::npos) {
        return 0x4d44;
      }
      return path.find("fuse") != std::string::npos ? 0x65735546 : 0xEF53;
    };
    // Both FUSE folders get the same statfs number, so only the types in this text tell them
    // apart.
    util::fs_probe().mountinfo = [this] {
      ++mountinfo_reads_;
      return "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
             "41 22 8:33 / " +
             (home() / "fuse-ntfs").string() + " rw - fuseblk /dev/sdc1 rw\n" + "42 22 0:50 / " +
             (home() / "fuse-ssh").string() + " rw - fuse.sshfs me@host: rw\n";
    };
  }
  void TearDown() override {
    // The lambdas hold a pointer to this fixture and must not stay in the shared probe once it is
    // destroyed.
    util::fs_probe() = saved_;
    test_support::HomeTest::TearDown();
  }

  util::FsProbe saved_;
  std::vector<std::string> asked_;
  int mountinfo_reads_ = 0;
};

TEST_F(FolderFileSystemsTest, AskedOncePerFolder) {
  for (const char* folder : {"stick", "fuse-ntfs/Users", "fuse-ssh", "plain", "stick/new/deeper"}) {
    // Only stick is made for the last entry, which leaves stick/new/deeper missing on purpose.
    fs::create_directories(home() / (std::string(folder) == "stick/new/deeper" ? "stick" : folder));
  }
  // One object serves all the cases, since the remembered answers belong to it.
  util::FolderFileSystems systems;
  struct Case {
    std::string folder;
    FsFamily family;
    std::string asked; // the path given to statfs
  };
  // The last case climbs from deeper past new to stick. statfs is asked about stick once more
  // although the first case did so already: the answer is kept for the folder asked about, not for
  // the parent that supplied it.
  const Case cases[] = {
      {"stick", FsFamily::Windows, "stick"},
      {"fuse-ntfs/Users", FsFamily::Windows, "fuse-ntfs/Users"},
      {"fuse-ssh", FsFamily::Posix, "fuse-ssh"},
      {"plain", FsFamily::Posix, "plain"},
      {"stick/new/deeper", FsFamily::Windows, "stick"}, // not made yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    asked_.clear();
    const std::string folder = (home() / c.folder).string();
    EXPECT_EQ(systems.family(folder), c.family);
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0], (home() / c.asked).string());
    // The same question again must be answered from memory, leaving the log at one entry.
    EXPECT_EQ(systems.family(folder), c.family);
    EXPECT_EQ(asked_.size(), 1u) << "asked once";
  }
  // One read each for fuse-ntfs/Users and fuse-ssh; their repeated questions add none.
  EXPECT_EQ(mountinfo_reads_, 2) << "read for the FUSE mounts only";

  // A folder whose file system cannot be asked is taken for an ordinary one.
  fs::create_directories(home() / "gone");
  EXPECT_EQ(systems.family((home() / "gone").string()), FsFamily::Posix);
}

} // namespace
} // namespace quillet::naming
