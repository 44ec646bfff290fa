/*
 * Runs a helper program or a shell command to its end and gathers its output and how it ended.
 * run_child points the child's standard output at a pipe, sets the limits and execs. The parent
 * drains the pipe to end of file before it waits, so a child that prints more than a pipe holds
 * can't block against a waiting parent. run_command leaves that work to popen and pclose.
 */
#include "support/child_run.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quillet::test_support {

ChildRun run_child(const std::string& program, const std::vector<std::string>& args,
                   long address_space_mb, unsigned alarm_seconds) {
  // Built before the fork, so the child allocates nothing before execv; the pointers borrow from
  // program and args.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer reserves terabytes of address space; elsewhere the
    // address-space limit makes a runaway allocation fail in the child.
    struct rlimit as {};
    as.rlim_cur = as.rlim_max = static_cast<rlim_t>(address_space_mb) << 20;
    ::setrlimit(RLIMIT_AS, &as);
#else
    (void)address_space_mb;
#endif
    ::alarm(alarm_seconds); // a hang ends the child instead of the test run
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ChildRun run;
  std::string output;
  char buf[4096];
  // read returns 0 only when no write end is open, so the parent's own copy had to be closed
  // first.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.line = output.substr(0, output.find('\n'));
  // The leading newline ties the match to a line start, and 9 is the pattern's length: "peak_kb
  // 20480" gives 20.
  if (auto at = output.find("\npeak_kb "); at != std::string::npos) {
    run.peak_rss_mb = std::stol(output.substr(at + 9)) / 1024;
  }
  return run;
}

CommandRun run_command(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  CommandRun run;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
    run.out.append(buffer, n);
  }
  const int status = ::pclose(pipe.release());
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

} // namespace quillet::test_support
