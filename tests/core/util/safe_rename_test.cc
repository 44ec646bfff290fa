#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/naming/name_builder.h"
#include "core/util/fs_ops.h"
#include "support/temp_home.h"

namespace quillet::naming {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

class SafeRenameTest : public test_support::HomeTest {};
// Renames racing on threads of their own; these run under ThreadSanitizer too.
class SafeRenameConcurrencyTest : public SafeRenameTest {};

TEST_F(SafeRenameTest, RenamesAndRefusesToReplaceAnotherFile) {
  write_text(home() / "a.jpg", "A");
  write_text(home() / "b.jpg", "B");
  safe_rename(home() / "a.jpg", home() / "c.jpg");
  EXPECT_EQ(read_text(home() / "c.jpg"), "A");

  // Caught by hand instead of with EXPECT_THROW because the message counts too: it gives the bare
  // file name, without the folder.
  try {
    safe_rename(home() / "c.jpg", home() / "b.jpg");
    FAIL() << "expected a refusal";
  } catch (const util::FileExistsError& e) {
    EXPECT_STREQ(e.what(), "refusing to overwrite existing file: b.jpg");
  }
  EXPECT_EQ(read_text(home() / "c.jpg"), "A");
  EXPECT_EQ(read_text(home() / "b.jpg"), "B");
}

TEST_F(SafeRenameTest, CaseOnlyRenameSucceeds) {
  write_text(home() / "photo.jpg", "P");
  safe_rename(home() / "photo.jpg", home() / "Photo.jpg");
  EXPECT_EQ(read_text(home() / "Photo.jpg"), "P");
}

// A hard link of the file at the target is the same object under another
// name: rename(2) would answer success and change nothing, so the rename is
// finished by taking the old name away (in one folder, with another
// spelling, across folders). (On a case-insensitive volume, where the target
// is the very entry of the source, the entry itself is renamed:
// CaseOnlyRenameSucceeds.)
TEST_F(SafeRenameTest, RenameOntoAHardLinkOfItselfLeavesOnlyTheNewName) {
  struct Case {
    const char* name;
    fs::path from;
    fs::path to;
  };
  const std::vector<Case> cases = {
      {"another name", home() / "one" / "x.jpg", home() / "one" / "y.jpg"},
      {"another spelling of the name", home() / "two" / "x.jpg", home() / "two" / "X.jpg"},
      {"another folder", home() / "three" / "x.jpg", home() / "three" / "sub" / "x.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(c.from, "X");
    fs::create_directories(c.to.parent_path());
    ASSERT_EQ(::link(c.from.c_str(), c.to.c_str()), 0);
    safe_rename(c.from, c.to);
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.from))) << "the old name is gone";
    EXPECT_EQ(read_text(c.to), "X");
    EXPECT_EQ(fs::hard_link_count(c.to), 1u);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(c.from.parent_path())) {
      entries += fs::is_regular_file(e.path()) ? 1 : 0;
    }
    EXPECT_EQ(entries, 1) << "no hidden name is left";
  }
}

TEST_F(SafeRenameTest, SystemErrorsUseTheErrnoForm) {
  try {
    safe_rename(home() / "missing.jpg", home() / "other.jpg");
    FAIL() << "expected an error";
  } catch (const util::OsError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(std::string(e.what()),
              "[Errno 2] No such file or directory: '" + (home() / "missing.jpg").string() + "'");
  }
}

TEST_F(SafeRenameTest, MoveAcrossDevicesKeepsDataModeAndTimes) {
  fs::path other_device = "/dev/shm";
  struct stat a {};
  struct stat b {};
  // Equal device numbers would make this an ordinary rename, and the copying path would go
  // untested.
  if (::stat(other_device.c_str(), &a) != 0 || ::stat(home().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second device to move across";
  }
  fs::path src = home() / "doc.pdf";
  write_text(src, std::string(3 << 20, 'z'));
  ::chmod(src.c_str(), 0640);
  // utimensat takes the access time first and the modification time second; the second is the one
  // compared after the move.
  const struct timespec times[2] = {{1000000000, 0}, {1100000000, 500}};
  ::utimensat(AT_FDCWD, src.c_str(), times, 0);

  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/dev/shm/quillet-move-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dst_dir = tmpl;
  fs::path dst = dst_dir / "doc.pdf";

  // A move that copies must refuse a taken name just as a rename does, and must leave the source
  // in place when it refuses.
  write_text(dst_dir / "taken.pdf", "keep");
  EXPECT_THROW(safe_rename(src, dst_dir / "taken.pdf"), util::FileExistsError);
  EXPECT_EQ(read_text(dst_dir / "taken.pdf"), "keep");
  EXPECT_TRUE(fs::exists(src));

  safe_rename(src, dst);
  EXPECT_FALSE(fs::exists(src));
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3 << 20);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  // No temporary copy is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dst_dir)) {
    ++entries;
  }
  // The two are taken.pdf and doc.pdf; a third would be a leftover of the copy.
  EXPECT_EQ(entries, 2);
  fs::remove_all(dst_dir);
}

// Plays a file system without RENAME_NOREPLACE (NFS, eCryptfs, some FUSE
// file systems answer EINVAL) for the life of the object.
class WithoutNoReplaceFlag {
public:
  // The initialiser copies the whole table before the body changes it, so the destructor can
  // restore both entries. The parameter decides what the hard-link fallback meets: the real call,
  // a rival writer or a refusal.
  explicit WithoutNoReplaceFlag(int (*link)(const char*, const char*) = ::link)
      : saved_(util::rename_calls()) {
    util::rename_calls().renameat2 = [](int, const char*, int, const char*, unsigned) {
      errno = EINVAL;
      return -1;
    };
    util::rename_calls().link = link;
  }
  ~WithoutNoReplaceFlag() { util::rename_calls() = saved_; }

private:
  util::RenameCalls saved_;
};

// What another program writes at the target while a rename is under way.
fs::path g_intruder_path;
// A plain function pointer carries no state, so the path comes from a global that must be set
// before the rename starts. The rival file appears just before the real link call, which then
// fails because link never replaces an existing name.
int link_after_another_writer(const char* from, const char* to) {
  write_text(g_intruder_path, "another writer's file");
  return ::link(from, to);
}
// EPERM is what Linux answers when a file system has no hard links.
int link_unsupported(const char*, const char*) {
  errno = EPERM;
  return -1;
}

// Plays a move onto another file system for the life of the object: a
// rename between two folders answers EXDEV; within one folder (publishing
// a temporary copy) it goes through.
class AcrossDevices {
public:
  AcrossDevices() : saved_(util::rename_calls()) {
    util::rename_calls().renameat2 = [](int olddirfd, const char* from, int newdirfd,
                                        const char* to, unsigned flags) {
      // Compares the folders as path text only, so both paths must be spelled the same way for a
      // rename inside one folder to pass.
      if (fs::path(from).parent_path() != fs::path(to).parent_path()) {
        errno = EXDEV;
        return -1;
      }
      // Passes the flags on, so publishing the copy still refuses to replace an existing file.
      return ::renameat2(olddirfd, from, newdirfd, to, flags);
    };
  }
  ~AcrossDevices() { util::rename_calls() = saved_; }

private:
  util::RenameCalls saved_;
};

// A link in a file's place moves as the link it is, never as a copy of what
// it points at; a FIFO is refused without waiting for a writer.
TEST_F(SafeRenameTest, MoveAcrossDevicesMovesALinkAsALink) {
  write_text(home() / "elsewhere" / "secret.txt", "not to be copied");
  write_text(home() / "in" / "near.txt", "near");
  // Made by hand because no file is written into it before the first move.
  fs::create_directories(home() / "out");
  struct Case {
    const char* name;
    std::string target; // the link's text
  };
  const Case cases[] = {
      {"absolute.txt", (home() / "elsewhere" / "secret.txt").string()},
      {"relative.txt", "near.txt"},
      {"dangling.txt", "gone.txt"},
  };
  AcrossDevices across;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = home() / "in" / c.name;
    const fs::path dst = home() / "out" / c.name;
    fs::create_symlink(c.target, src);
    safe_rename(src, dst);
    // exists follows links and is false for a dangling one even while the link is still there, so
    // is_symlink has to be asked as well.
    EXPECT_FALSE(fs::is_symlink(src) || fs::exists(src));
    ASSERT_TRUE(fs::is_symlink(dst));
    // The text must stay unchanged even where it stops resolving: near.txt lies in "in", so the
    // relative link moved to "out" now points at nothing.
    EXPECT_EQ(fs::read_symlink(dst).string(), c.target);
  }
  EXPECT_EQ(read_text(home() / "elsewhere" / "secret.txt"), "not to be copied");
  ASSERT_EQ(::mkfifo((home() / "in" / "pipe.txt").c_str(), 0600), 0);
  try {
    safe_rename(home() / "in" / "pipe.txt", home() / "out" / "pipe.txt");
    ADD_FAILURE() << "a FIFO was moved";
  } catch (const util::OsError& e) {
    // The refusal uses EISDIR although the source is a FIFO and not a folder.
    EXPECT_EQ(e.error_number(), EISDIR);
  }
  EXPECT_TRUE(fs::exists(fs::symlink_status(home() / "in" / "pipe.txt")));
  int entries = 0;
  for (const auto& e : fs::directory_iterator(home() / "out")) {
    // A leading dot is how a leftover temporary copy would be recognised here.
    EXPECT_NE(e.path().filename().string()[0], '.') << "no temporary left behind";
    ++entries;
  }
  EXPECT_EQ(entries, 3);
}

TEST_F(SafeRenameTest, WithoutTheNoReplaceFlagAHardLinkStandsIn) {
  const fs::path src = home() / "mine.txt";
  const fs::path dst = home() / "renamed.txt";
  {
    // Each block has its own guard, which ends at the closing brace, so the next block starts from
    // the real calls again.
    WithoutNoReplaceFlag fs_without_flag;
    write_text(src, "mine");
    safe_rename(src, dst);
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(read_text(dst), "mine");
    // Linking gives the file two names for a moment; a count of 2 here would mean that the old one
    // was never removed.
    EXPECT_EQ(fs::hard_link_count(dst), 1u) << "the old name is unlinked";

    // The old name is free again, while the target still holds "mine". This second file stays in
    // place through the refusals and serves as the source of the next two blocks.
    write_text(src, "second");
    EXPECT_THROW(safe_rename(src, dst), util::FileExistsError);
    EXPECT_EQ(read_text(dst), "mine");
    EXPECT_EQ(read_text(src), "second");
  }
  {
    // A file created at the target after any check could have been made is
    // still never replaced.
    g_intruder_path = home() / "contested.txt";
    WithoutNoReplaceFlag fs_without_flag(link_after_another_writer);
    try {
      safe_rename(src, g_intruder_path);
      FAIL() << "expected a refusal";
    } catch (const util::FileExistsError& e) {
      EXPECT_STREQ(e.what(), "refusing to overwrite existing file: contested.txt");
    }
    EXPECT_EQ(read_text(g_intruder_path), "another writer's file");
    EXPECT_EQ(read_text(src), "second");
  }
  {
    // Neither the flag nor hard links: refused, nothing touched.
    WithoutNoReplaceFlag fs_without_flag(link_unsupported);
    try {
      safe_rename(src, home() / "free.txt");
      FAIL() << "expected a refusal";
    } catch (const util::OsError& e) {
      EXPECT_EQ(e.error_number(), EPERM);
      // The error must explain why nothing was done, and also name the target.
      EXPECT_NE(std::string(e.what()).find("cannot rename without risking"), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("free.txt"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_text(src), "second");
    EXPECT_FALSE(fs::exists(home() / "free.txt"));
  }
}

TEST_F(SafeRenameTest, ALinkToTheSourceIsNotTheSourceItself) {
  const fs::path src = home() / "real.txt";
  write_text(src, "R");
  fs::create_symlink(src, home() / "link.txt");
  // Both links lead to the source, one by absolute and one by relative path. A comparison that
  // followed links would take them for the source itself and miss that the link is a separate
  // object to be kept.
  fs::create_symlink("real.txt", home() / "relative-link.txt");
  for (const char* link : {"link.txt", "relative-link.txt"}) {
    SCOPED_TRACE(link);
    EXPECT_THROW(safe_rename(src, home() / link), util::FileExistsError);
    EXPECT_TRUE(fs::is_symlink(home() / link)) << "the link stays";
    EXPECT_EQ(read_text(src), "R");
  }
  EXPECT_FALSE(util::same_file_object(src, home() / "link.txt"));
}

TEST_F(SafeRenameTest, FailuresAboutTheTargetNameTheTarget) {
  write_text(home() / "a.txt", "A");
  struct Case {
    std::string name;
    fs::path dst;
    int err;
  };
  // A name may have 255 bytes on common Linux file systems, so 256 is one too many. The source
  // exists in both cases, which leaves the target as the only cause.
  const Case cases[] = {
      {"name too long", home() / std::string(256, 'n'), ENAMETOOLONG},
      {"folder missing", home() / "no-such-folder" / "a.txt", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      safe_rename(home() / "a.txt", c.dst);
      FAIL() << "expected an error";
    } catch (const util::OsError& e) {
      EXPECT_EQ(e.error_number(), c.err);
      // Naming the source here would send the user to a file that has nothing wrong with it.
      EXPECT_EQ(std::string(e.what()), util::os_error_text(c.err, c.dst.string()));
    }
    EXPECT_EQ(read_text(home() / "a.txt"), "A");
  }
}

TEST_F(SafeRenameTest, MoveOfALongNameAcrossDevicesLeavesNoTemporaryBehind) {
  struct stat a {};
  struct stat b {};
  if (::stat("/dev/shm", &a) != 0 || ::stat(home().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second device to move across";
  }
  char tmpl[] = "/dev/shm/quillet-long-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dst_dir = tmpl;
  std::string name;
  // The character takes three bytes in UTF-8, so 83 of them make 249, and the six bytes of
  // "-2.jpg" bring the name to 255.
  for (int i = 0; i < 83; ++i) {
    name += "\u732b";
  }
  name += "-2.jpg"; // 255 bytes: no room for a temporary prefix or suffix
  ASSERT_EQ(name.size(), 255u);
  write_text(home() / "cat.jpg", "meow");
  safe_rename(home() / "cat.jpg", dst_dir / name);
  EXPECT_EQ(read_text(dst_dir / name), "meow");
  EXPECT_FALSE(fs::exists(home() / "cat.jpg"));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dst_dir)) {
    ++entries;
  }
  // Only the moved file itself may be there, whatever name the copy had on the way.
  EXPECT_EQ(entries, 1);
  fs::remove_all(dst_dir);
}

TEST_F(SafeRenameConcurrencyTest, TwoThreadsOntoOneTargetExactlyOneWins) {
  // A single race may happen to run one thread after the other, so it is repeated, with a fresh
  // folder each round so that no earlier target is in the way.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    fs::path dir = home() / ("r" + std::to_string(round));
    write_text(dir / "one.txt", "1");
    write_text(dir / "two.txt", "2");
    std::atomic<int> wins{0};
    std::atomic<int> refusals{0};
    std::atomic<bool> go{false};
    auto racer = [&](const char* name) {
      // Spins without sleeping, so that both threads leave the loop at nearly the same moment once
      // go is set.
      while (!go) {
      }
      // Only the refusal is caught; any other exception would leave the thread function and end
      // the whole program through std::terminate.
      try {
        safe_rename(dir / name, dir / "target.txt");
        ++wins;
      } catch (const util::FileExistsError&) {
        ++refusals;
      }
    };
    std::thread t1(racer, "one.txt");
    std::thread t2(racer, "two.txt");
    go = true;
    // Both joins come before the counts are read and before the round's locals, which racer holds
    // by reference, go out of scope.
    t1.join();
    t2.join();
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(refusals, 1);
    // No file is lost: the target and exactly one of the sources remain.
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) {
      ++files;
    }
    EXPECT_EQ(files, 2);
  }
}

} // namespace
} // namespace quillet::naming
