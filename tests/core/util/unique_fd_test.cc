/*
 * Follows real descriptors on /dev/null through the owning wrapper and asks the kernel after each
 * step whether the number is still open. That shows both a missing close and one that comes too
 * early. Because the system reuses closed numbers, the checks on a closed descriptor come before
 * the next open.
 */
#include "core/util/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>

#include <gtest/gtest.h>

namespace quillet::util {
namespace {

int open_null() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool is_open(int fd) {
  // F_GETFD changes nothing on the descriptor and fails with EBADF when the number is not open.
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesWhenItGoes) {
  const int fd = open_null();
  ASSERT_GE(fd, 0);
  {
    UniqueFd owner(fd);
    EXPECT_TRUE(owner);
    EXPECT_EQ(owner.get(), fd);
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));
  // Reads the errno that fcntl set inside is_open, so no other system call may come between the
  // two checks.
  EXPECT_EQ(errno, EBADF);
}

// Each case hands the descriptor on in one way; `kept` says whether the
// descriptor must still be open once the first owner is gone.
TEST(UniqueFd, HandingOnClosesOnlyOnce) {
  struct Case {
    const char* name;
    std::function<int(UniqueFd&)> hand_on; // returns the fd closed by hand, or -1
    bool kept;
  };
  // Outlives `first` in the loop below, so a moved descriptor still has an owner when `kept` is
  // checked.
  UniqueFd receiver;
  const Case cases[] = {
      {"move construction",
       [&](UniqueFd& a) {
         receiver = UniqueFd(std::move(a));
         return -1;
       },
       true},
      {"move assignment",
       [&](UniqueFd& a) {
         receiver = std::move(a);
         return -1;
       },
       true},
      {"release", [](UniqueFd& a) { return a.release(); }, true},
      {"reset",
       [](UniqueFd& a) {
         a.reset();
         return -1;
       },
       false},
      {"close",
       [](UniqueFd& a) {
         EXPECT_EQ(a.close(), 0);
         return -1;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = open_null();
    ASSERT_GE(fd, 0);
    int released = -1;
    {
      UniqueFd first(fd);
      released = c.hand_on(first);
      EXPECT_FALSE(first);
      EXPECT_EQ(first.get(), -1);
    }
    EXPECT_EQ(is_open(fd), c.kept);
    // After release no wrapper owns the descriptor, so the test has to close it by hand.
    if (released >= 0) {
      EXPECT_EQ(::close(released), 0);
    }
    // Closes the descriptor in the two move cases. In the others the receiver holds nothing, and
    // the descriptor is already closed by here.
    receiver.reset();
    EXPECT_FALSE(is_open(fd));
  }
}

TEST(UniqueFd, TakingAnotherClosesTheOneHeld) {
  const int a = open_null();
  const int b = open_null();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  UniqueFd owner(a);
  owner.reset(b);
  EXPECT_FALSE(is_open(a));
  EXPECT_TRUE(is_open(b));
  UniqueFd other(open_null());
  // Taken before the move, because `other` gives up its number there.
  const int c = other.get();
  owner = std::move(other);
  EXPECT_FALSE(is_open(b));
  EXPECT_EQ(owner.get(), c);
  // A self-move keeps the descriptor.
  UniqueFd& same = owner;
  // An assignment that closed its own descriptor before taking the source's would close c here.
  owner = std::move(same);
  EXPECT_TRUE(is_open(c));
}

} // namespace
} // namespace quillet::util
