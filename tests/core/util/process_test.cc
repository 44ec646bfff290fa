/*
 * Tests starting child processes, both through run, which captures output and applies limits, and
 * through Process, which owns one child until it is waited for or destroyed. The cases use real
 * system programs and check exit codes, signals, environment, time limits, process groups and
 * output caps. Several read /proc or signal pids directly to see what became of a child after the
 * call returned.
 */
#include "core/util/process.h"

#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/util/fs_ops.h"

namespace quillet::util {
namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Process, ExitStatusAndCapturedOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Stream err;
    int code;
    int signal;
    std::string out;
    std::string err_text;
  };
  // A child ended by a signal reports code 0 with the signal set, so the code alone does not prove
  // success. When standard error joins the output, both share one stream and keep the order in
  // which they were written.
  const Case cases[] = {
      {"success", {"/bin/true"}, Stream::Pipe, 0, 0, "", ""},
      {"exit code and both streams",
       {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"},
       Stream::Pipe,
       3,
       0,
       "out\n",
       "err\n"},
      {"standard error joined to the output",
       {"/bin/sh", "-c", "echo out; echo err >&2"},
       Stream::ToStdout,
       0,
       0,
       "out\nerr\n",
       ""},
      {"standard error discarded", {"/bin/sh", "-c", "echo err >&2"}, Stream::Null, 0, 0, "", ""},
      {"ended by a signal", {"/bin/sh", "-c", "kill -TERM $$"}, Stream::Pipe, 0, SIGTERM, "", ""},
      {"arguments reach the program as they are, not through a shell",
       {"/bin/echo", "$HOME; echo *", "`id`", "a  b"},
       Stream::Pipe,
       0,
       0,
       "$HOME; echo * `id` a  b\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureOptions options;
    options.process.err = c.err;
    const RunResult result = run(c.args, options);
    EXPECT_EQ(result.status.code, c.code);
    EXPECT_EQ(result.status.signal, c.signal);
    EXPECT_EQ(result.status.success(), c.code == 0 && c.signal == 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err_text);
    EXPECT_FALSE(result.timed_out);
  }
}

TEST(Process, TheEnvironmentIsTheOneGiven) {
  CaptureOptions options;
  options.process.env = environment_with({{"QUILLET_PROBE", "42"}, {"HOME", "/nowhere"}});
  EXPECT_EQ(run({"/bin/sh", "-c", "echo \"$QUILLET_PROBE $HOME\""}, options).out, "42 /nowhere\n");
  // A plain list replaces the whole environment, while environment_with above changes or adds
  // single variables.
  options.process.env = std::vector<std::string>{"ONLY=1"};
  EXPECT_EQ(run({"/usr/bin/env"}, options).out, "ONLY=1\n");
}

TEST(Process, TheTimeLimitKills) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // The second child closes its output at once, so end of file arrives long before it exits. The
  // limit therefore has to cover the wait for the exit as well as the reading.
  const Case cases[] = {
      {"a child that sleeps", {"/bin/sleep", "30"}},
      {"a child that closes its streams and sleeps on",
       {"/bin/sh", "-c", "exec >&- 2>&-; sleep 30"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureOptions options;
    options.timeout_s = 0.3;
    const auto start = std::chrono::steady_clock::now();
    const RunResult result = run(c.args, options);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.status.signal, SIGKILL);
    // Generous for a slow machine, yet far below the 30 seconds the child would sleep.
    EXPECT_LT(seconds_since(start), 10.0);
  }
}

// Gone, or a zombie left for its new parent to reap: either way it no
// longer runs. Waits up to `seconds` for that.
bool ends_within(int pid, double seconds) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::string stat;
    try {
      stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
      return true;
    }
    // The program name stands in parentheses and may itself contain spaces or brackets, so the
    // search runs from the end. In "12 (sleep) Z 1" the state letter is two places after the last
    // bracket.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
      return true;
    }
    // Tested after the state, so even a limit of zero gets one look at the process.
    if (seconds_since(start) > seconds) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A wrapper's own child outlives the time limit unless the whole group is
// signalled.
TEST(Process, AGroupOfItsOwnEndsWithTheTimeLimit) {
  struct Case {
    bool own_group;
    bool child_ends;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.own_group ? "own group" : "shared group");
    CaptureOptions options;
    options.timeout_s = 0.5;
    options.process.own_group = c.own_group;
    // The shell prints the pid of its background sleep, then waits so that it is still there when
    // the limit strikes. The sleep inherits the output pipe, so with a shared group run has to
    // return although the pipe's write end is still open.
    const RunResult result = run({"/bin/sh", "-c", "/bin/sleep 30 & echo $!; wait"}, options);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.status.signal, SIGKILL);
    const int child = std::stoi(result.out);
    EXPECT_EQ(ends_within(child, c.child_ends ? 5.0 : 0.0), c.child_ends);
    if (!c.child_ends) {
      ::kill(child, SIGKILL); // still the sleep it started: it was just seen running
    }
  }
  // The destructor's kill reaches the group too.
  CaptureOptions piped;
  piped.process.own_group = true;
  int child = 0;
  {
    Process wrapper({"/bin/sh", "-c", "/bin/sleep 30 & echo $!; wait"}, piped.process);
    UniqueFd out = wrapper.take_stdout();
    char buf[32] = {};
    // Blocks until the shell has written the pid; leaving the scope earlier could kill it before
    // the pid is known. One byte is held back so that the zeroed buffer stays terminated for atoi.
    ASSERT_GT(::read(out.get(), buf, sizeof buf - 1), 0);
    child = std::atoi(buf);
  }
  EXPECT_TRUE(ends_within(child, 5.0));
}

TEST(Process, OutputBeyondTheCapIsDrainedNotKept) {
  CaptureOptions options;
  options.max_output = 100;
  options.timeout_s = 30;
  const RunResult result = run({"/bin/sh", "-c", "head -c 1000000 /dev/zero"}, options);
  // Had reading stopped at the cap, the child would block on a full pipe until the time limit
  // killed it.
  EXPECT_TRUE(result.status.success());
  EXPECT_GE(result.out.size(), 100u);
  // The cap may be overshot, but by less than 65,536 bytes.
  EXPECT_LT(result.out.size(), 100u + 65536u);
}

TEST(Process, AMissingProgramIsAClearError) {
  const std::string missing = "/nonexistent/quillet-no-such-program";
  try {
    run({missing, "--version"});
    FAIL() << "a missing program started";
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_STREQ(e.what(), ("[Errno 2] No such file or directory: '" + missing + "'").c_str());
  }
  // An empty argument list names no program to start, so it is rejected as a bad argument and not
  // as a system error.
  EXPECT_THROW(Process({}), std::invalid_argument);
}

TEST(Process, WaitsSignalsAndNeverSignalsAReapedChild) {
  Process child({"/bin/sleep", "30"});
  EXPECT_TRUE(child.running());
  EXPECT_FALSE(child.wait_for(0.05));
  EXPECT_FALSE(child.exit_status());
  // One thread waits while another signals.
  ExitStatus seen;
  // The waiter writes seen, so it may be read only after the join. The signal must get through
  // whether or not the wait has already begun.
  std::thread waiter([&] { seen = child.wait(); });
  EXPECT_TRUE(child.signal(SIGTERM));
  waiter.join();
  EXPECT_EQ(seen.signal, SIGTERM);
  EXPECT_TRUE(child.wait_for(0));
  EXPECT_FALSE(child.running());
  // Once a child is reaped the system may give its pid to another process, so signalling is
  // refused while the stored exit status stays readable.
  EXPECT_FALSE(child.signal(SIGTERM));
  ASSERT_TRUE(child.exit_status());
  EXPECT_EQ(child.exit_status()->signal, SIGTERM);
}

TEST(Process, AChildNobodyWaitedForIsKilledAndReaped) {
  int pid = 0;
  {
    Process child({"/bin/sleep", "30"});
    pid = child.pid();
    EXPECT_TRUE(process_alive(pid));
  }
  // A killed child that was not reaped would linger as a zombie and keep its pid.
  EXPECT_FALSE(process_alive(pid));
}

TEST(Process, WhatProcSaysOfAProcess) {
  const int self = ::getpid();
  EXPECT_TRUE(process_alive(self));
  // Zero is no ordinary pid: passed to kill it means the caller's own process group.
  EXPECT_FALSE(process_alive(0));
  // Depends on the test binary's command line containing core_tests, so renaming the binary breaks
  // this check.
  EXPECT_NE(process_command_line(self).find("core_tests"), std::string::npos);
  ASSERT_TRUE(process_start_ticks(self));
  EXPECT_GT(*process_start_ticks(self), 0);
  ASSERT_TRUE(process_age_seconds(self));
  EXPECT_GE(*process_age_seconds(self), 0.0);
  EXPECT_FALSE(process_start_ticks(-1));
}

} // namespace
} // namespace quillet::util
