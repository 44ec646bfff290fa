/*
 * Drives ServerManager against a fake llama-server program and checks its whole life: start,
 * attach, crash and respawn, recycle, release, shutdown and the reaping of orphans. The fixture
 * picks a free port, writes the script the fake server reads at start and shortens the manager's
 * delays, so a test must set its script before the child is started. A watchdog replaces children
 * in the background, which is why most checks poll with wait_until. Outcomes are read from outside
 * the manager too, through /proc, the pid file, the exit record and the log. Some tests check the
 * fake server's own lifetime or plant processes for the manager to find.
 */
#include "core/server/server_manager.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config/app_dir.h"
#include "core/model/http_client.h"
#include "core/server/llama_program.h"
#include "core/util/fs_ops.h"
#include "core/util/process.h"
#include "core/util/unicode.h"
#include "support/log_capture.h"
#include "support/model_server.h"
#include "support/temp_home.h"

namespace quillet::server {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Every process whose command line holds "--port PORT" and "llama-server".
std::vector<int> servers_on_port(int port) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process directories in /proc have names made of digits alone.
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::string cmd;
    try {
      cmd = util::read_file(entry.path() / "cmdline");
    } catch (const std::exception&) {
      // A process can end between the listing and the read; it is then left out.
      continue;
    }
    // The kernel separates the arguments with NUL bytes. As spaces they let an option and its
    // value be searched as one text.
    for (char& c : cmd) {
      c = c == '\0' ? ' ' : c;
    }
    // The space after the number keeps port 808 from matching 8080. It is there for the last
    // argument too, since that also ends with a NUL.
    if (cmd.find("llama-server") != std::string::npos &&
        cmd.find("--port " + std::to_string(port) + " ") != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

bool wait_until(const std::function<bool()>& condition, double seconds = 10.0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Looks once more after the deadline, for a condition met during the last sleep.
  return condition();
}

// Sends one chat request and ignores the outcome. Tests use it to bring the fake server to the
// request at which its script makes it crash or exit.
void chat(int port) {
  try {
    model::HttpRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    r.body = R"({"messages":[{"role":"user","content":"hi"}]})";
    r.timeout_seconds = 2;
    model::http_request(r);
  } catch (const std::exception&) {
    // a crashing server drops the connection
  }
}

class ServerManagerTest : public testing::HomeTest {
protected:
  void SetUp() override {
    port_ = testing::unused_port();
    settings_ = std::make_shared<config::Settings>();
    // The manager takes its port from this URL, so it and port_ must agree.
    settings_->base_url = "http://127.0.0.1:" + std::to_string(port_) + "/v1";
    settings_->llama_server_path = QUILLET_FAKE_LLAMA_SERVER;
    settings_->model_gguf = (home() / "model.gguf").string();
    write_text(home() / "model.gguf", "weights");
    // An empty script leaves the fake server at its normal behaviour; tests that need a fault
    // write their own over it.
    script("{}");
    // With these short delays a respawn comes within a fraction of a second, and the fixed sleeps
    // in the tests are chosen several times longer than the respawn delay.
    timing_.respawn_delay_s = 0.05;
    timing_.poll_interval_s = 0.05;
    timing_.term_grace_s = 2.0;
  }
  // The variable is inherited by every child, so it must not outlive the test.
  void TearDown() override { ::unsetenv("QUILLET_FAKE_LLAMA"); }

  // The fake server's behaviour, read by every child at start.
  void script(const std::string& json) {
    write_text(home() / "script.json", json);
    ::setenv("QUILLET_FAKE_LLAMA", (home() / "script.json").c_str(), 1);
  }

  // Managers made in one test share the store but not their state, so a second one meets a pid
  // file as a newly started app would.
  std::unique_ptr<ServerManager> make_manager() {
    return std::make_unique<ServerManager>(store(), timing_);
  }

  int port_ = 0;
  // The store the managers read, holding the settings as the test left them
  // when it was first asked for.
  std::shared_ptr<config::SettingsStore> store() {
    if (!store_) {
      store_ = std::make_shared<config::SettingsStore>(*settings_);
    }
    return store_;
  }
  // A change of the live settings after the manager was built.
  void change(const std::function<void(config::Settings&)>& fn) {
    // Both copies are changed: settings_ for what the test reads later, the store for what the
    // manager reads. Without a store yet, the first call of store() picks the change up from
    // settings_.
    fn(*settings_);
    if (store_) {
      store_->update(fn);
    }
  }

  std::shared_ptr<config::SettingsStore> store_;

  std::shared_ptr<config::Settings> settings_;
  ManagerTiming timing_;
};

// A wrapper script that never answers: at the time limit the program it
// started ends with it, not only the script.
TEST_F(ServerManagerTest, VersionCheckEndsWhatAWrapperStarted) {
  const fs::path wrapper = home() / "llama-server";
  const fs::path pid_file = home() / "child.pid";
  // The script starts a sleep in the background, notes its pid and waits. Ending the shell alone
  // would leave the sleep running for 30 seconds, longer than the 10 seconds the check below
  // waits, so it cannot pass by the sleep ending by itself.
  write_text(wrapper, "#!/bin/sh\n/bin/sleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  ::chmod(wrapper.c_str(), 0755);
  EXPECT_EQ(program_version(wrapper.string(), 0.5), "");
  // The script must have got this far within the half second, or there would be no child to check.
  ASSERT_TRUE(fs::exists(pid_file));
  const std::string stat_path = "/proc/" + util::trim(read_text(pid_file)) + "/stat";
  // Gone, or a zombie its new parent has yet to reap.
  EXPECT_TRUE(wait_until([&] {
    std::string stat;
    try {
      stat = util::read_file(stat_path);
    } catch (const std::exception&) {
      return true;
    }
    // The state letter follows the program's name in parentheses. The name may itself contain a
    // closing one, so the last is searched for.
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close, 3, ") Z") == 0;
  }));
}

// A URL without a port gets the default of its scheme, 443 for https and 80 for http; a port in
// the URL wins.
TEST(ServerManagerPorts, FromTheUrl) {
  for (auto [url, port] : {std::pair{"https://example.com/v1", 443},
                           {"http://example.com/v1", 80},
                           {"http://127.0.0.1:8080/v1", 8080}}) {
    config::Settings s;
    s.base_url = url;
    EXPECT_EQ(ServerManager(std::make_shared<config::SettingsStore>(s)).port(), port) << url;
  }
}

TEST_F(ServerManagerTest, LaunchArgumentsInOrder) {
  auto manager = make_manager();
  // The list is compared whole, so an added, missing or moved argument fails the test.
  std::vector<std::string> expected = {QUILLET_FAKE_LLAMA_SERVER,
                                       "--model",
                                       settings_->model_gguf,
                                       "--port",
                                       std::to_string(port_),
                                       "--n-gpu-layers",
                                       "99",
                                       "--parallel",
                                       "1",
                                       "--ctx-size",
                                       "4608",
                                       "--flash-attn",
                                       "on",
                                       "--cache-type-k",
                                       "q8_0",
                                       "--cache-type-v",
                                       "q8_0",
                                       "--api-key-file",
                                       config::server_key_path().string()};
  EXPECT_EQ(manager->launch_arguments(), expected) << "no projector, no --mmproj";
  // The tilde must be expanded by the manager, since no shell sees these arguments. The change
  // also shows that an existing manager reads the settings afresh.
  change([](config::Settings& s) { s.mmproj_gguf = "~/proj.gguf"; });
  auto args = manager->launch_arguments();
  EXPECT_EQ(args[args.size() - 2], "--mmproj");
  EXPECT_EQ(args.back(), (home() / "proj.gguf").string());
  // A path that names no program gives an empty result, and ensure_running then reports that
  // without starting anything.
  change([](config::Settings& s) { s.llama_server_path = "/nowhere/llama-server"; });
  EXPECT_EQ(manager->find_executable(), "");
  EXPECT_FALSE(manager->configured());
  EXPECT_EQ(manager->ensure_running(1), Readiness::Unconfigured);
}

TEST_F(ServerManagerTest, AttachesToAForeignServerAndLeavesItAlone) {
  testing::ModelServerOptions options;
  options.port = port_;
  testing::ModelServer foreign(options);
  // The foreign server must answer before the manager first looks, or the manager would spawn its
  // own.
  foreign.start();
  auto manager = make_manager();
  EXPECT_EQ(manager->ensure_running(5), Readiness::Attached);
  EXPECT_FALSE(manager->owned());
  EXPECT_FALSE(manager->release());
  // Five errors in a row are more than the three that restart a child of its own, and more than
  // the one file set here, yet neither may touch a server the manager did not start.
  change([](config::Settings& s) { s.recycle_after_files = 1; });
  for (int i = 0; i < 5; ++i) {
    manager->note_result(true);
  }
  EXPECT_FALSE(manager->should_recycle());
  manager->shutdown();
  // Still healthy after the shutdown, so the foreign server was not stopped.
  EXPECT_TRUE(manager->is_healthy());
  EXPECT_TRUE(servers_on_port(port_).empty());
}

// The socket listens but answers no request, so the port is neither free nor a healthy server. A
// child started here could not bind it.
TEST_F(ServerManagerTest, OccupiedPortIsNotSpawnedOn) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto manager = make_manager();
  EXPECT_EQ(manager->ensure_running(2), Readiness::Occupied);
  EXPECT_TRUE(servers_on_port(port_).empty());
  ::close(fd);
}

// The server Quillet starts answers only Quillet: its key is a file of the
// user's own (never on the command line, which every account can read), and
// a request without it is refused.
TEST_F(ServerManagerTest, ItsOwnServerTakesOnlyItsKey) {
  auto manager = make_manager();
  ASSERT_EQ(manager->ensure_running(10), Readiness::Spawned);
  const std::string key = managed_server_key();
  ASSERT_EQ(key.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(config::server_key_path().c_str(), &st), 0);
  // The mask leaves the permission bits; 0600 lets the owner alone read and write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(util::process_command_line(manager->child_pid()).find(key), std::string::npos);
  const std::string props = "http://127.0.0.1:" + std::to_string(port_) + "/props";
  // No key and a wrong key both get 401; the right one gets 200.
  for (const auto& [sent, status] :
       {std::pair{std::string(), 401L}, {"wrong", 401L}, {key, 200L}}) {
    model::HttpRequest r;
    r.url = props;
    if (!sent.empty()) {
      r.headers = {"Authorization: Bearer " + sent};
    }
    EXPECT_EQ(model::http_request(r, true).status, status) << "key: " << sent;
  }
  // The fixture sets no api_key, so the managed key fills the gap.
  config::Settings s = *store()->snapshot();
  EXPECT_EQ(with_managed_key(s).api_key, key) << "runs send it";
  s.api_key = "the-users-own";
  EXPECT_EQ(with_managed_key(s).api_key, "the-users-own") << "a key the user set wins";
  manager->shutdown();
}

TEST_F(ServerManagerTest, SpawnsSupervisesAndShutsDown) {
  auto manager = make_manager();
  EXPECT_EQ(manager->ensure_running(10), Readiness::Spawned);
  EXPECT_TRUE(manager->owned());
  const int pid = manager->child_pid();
  auto pid_file = nlohmann::json::parse(read_text(pid_path()));
  EXPECT_EQ(pid_file["pid"], pid);
  // The text is compared exactly, with its order and spacing. The start time goes with the pid
  // because the system can give the same pid to another process later.
  EXPECT_EQ(read_text(pid_path()),
            "{\"pid\": " + std::to_string(pid) + ", \"port\": " + std::to_string(port_) +
                ", \"start_time\": " + std::to_string(util::process_start_ticks(pid).value()) +
                "}");
  EXPECT_EQ(manager->ensure_running(10), Readiness::Attached) << "its own healthy child";
  // The child's output reaches the log on its own time, so the line is waited for.
  EXPECT_TRUE(wait_until([&] {
    return read_text(server_log_path()).find("server is listening") != std::string::npos;
  }));
  manager->shutdown();
  EXPECT_TRUE(servers_on_port(port_).empty());
  EXPECT_FALSE(fs::exists(pid_path()));
  // A shutdown is final, unlike a release, after which ensure_running starts a new child.
  EXPECT_EQ(manager->ensure_running(1), Readiness::Failed) << "nothing spawns after shutdown";
}

TEST_F(ServerManagerTest, CrashWritesTheExitRecordAndRespawns) {
  script(R"({"crash_after": 1})");
  auto manager = make_manager();
  ASSERT_EQ(manager->ensure_running(10), Readiness::Spawned);
  const int first = manager->child_pid();
  // This one request reaches the scripted limit and crashes the child.
  chat(port_);
  // The pid is 0 between two children, so the wait asks for a new pid that is not 0 and for a
  // healthy answer.
  ASSERT_TRUE(wait_until([&] {
    int p = manager->child_pid();
    return p != 0 && p != first && manager->is_healthy();
  }));
  // The ordered type keeps the keys as the file has them; the plain one would sort them and hide a
  // change of order.
  auto record = nlohmann::ordered_json::parse(read_text(forensics_path()));
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"exitCode", "signal", "stderrTail", "capturedAt"}));
  // A process ended by a signal has no exit code, so that field is null and the signal is filled
  // in.
  EXPECT_TRUE(record["exitCode"].is_null());
  EXPECT_EQ(record["signal"], SIGABRT);
  EXPECT_NE(record["stderrTail"].get<std::string>().find("crashing after 1 requests"),
            std::string::npos);
  // The offset shows that the time is written in UTC.
  EXPECT_NE(record["capturedAt"].get<std::string>().find("+00:00"), std::string::npos);
  EXPECT_EQ(servers_on_port(port_).size(), 1u);
}

// The first three crashes are each followed by a new child, and the fourth ends the respawning.
// The waits add up to 30 seconds at most, well inside the window of 120.
TEST_F(ServerManagerTest, FourthCrashInTheWindowGivesUp) {
  script(R"({"exit_after": 1, "exit_code": 3})");
  testing::LogCapture log("server");
  auto manager = make_manager();
  ASSERT_EQ(manager->ensure_running(10), Readiness::Spawned);
  for (int crash = 1; crash <= 3; ++crash) {
    SCOPED_TRACE(crash);
    // Read before the request, since the child may be replaced as soon as it is sent.
    const int before = manager->child_pid();
    chat(port_);
    ASSERT_TRUE(wait_until([&] {
      int p = manager->child_pid();
      return p != 0 && p != before && manager->is_healthy();
    }));
  }
  chat(port_);
  ASSERT_TRUE(wait_until([&] { return log.contains("giving up"); }));
  EXPECT_TRUE(
      log.contains("3 crashes in 120s \u2014 giving up (see " + forensics_path().string() + ")"));
  // Six times the respawn delay of 0.05 seconds, enough for a wrong respawn to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(servers_on_port(port_).empty());
  // The script exits with code 3, so the record holds an exit code where a crash by signal has
  // null.
  EXPECT_EQ(nlohmann::json::parse(read_text(forensics_path()))["exitCode"], 3);
}

TEST_F(ServerManagerTest, WedgeRecycleAndRelease) {
  auto manager = make_manager();
  ASSERT_EQ(manager->ensure_running(10), Readiness::Spawned);
  // Wedged: three server-side errors in a row restart the child.
  int pid = manager->child_pid();
  manager->note_result(true);
  manager->note_result(true);
  // Two errors are one short of the limit, so the child is still the same.
  EXPECT_EQ(manager->child_pid(), pid);
  manager->note_result(true);
  ASSERT_TRUE(wait_until([&] {
    int p = manager->child_pid();
    return p != 0 && p != pid && manager->is_healthy();
  }));

  // Recycle, then the caller's ensure_running races the watchdog's respawn.
  change([](config::Settings& s) { s.recycle_after_files = 2; });
  // One result, then two, against a limit of 2. That the first is not enough shows that the three
  // errors before the restart are not carried over to the new child.
  manager->note_result(false);
  EXPECT_FALSE(manager->should_recycle());
  manager->note_result(false);
  EXPECT_TRUE(manager->should_recycle());
  pid = manager->child_pid();
  manager->recycle();
  const Readiness result = manager->ensure_running(10);
  // Either the caller or the watchdog may win the race, so both answers are right; what counts is
  // the single child checked next.
  EXPECT_TRUE(result == Readiness::Spawned || result == Readiness::Attached) << result;
  // Time for a late respawn by the loser of the race to show up as a second process.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(servers_on_port(port_).size(), 1u) << "exactly one child on the port";
  EXPECT_EQ(servers_on_port(port_).at(0), manager->child_pid());
  EXPECT_NE(manager->child_pid(), pid);

  // Release: stopped, not respawned, exit recorded as signal 15.
  EXPECT_FALSE(manager->maybe_release(3600));
  EXPECT_FALSE(manager->maybe_release(0));
  EXPECT_TRUE(manager->maybe_release(0.001));
  EXPECT_TRUE(wait_until([&] { return servers_on_port(port_).empty(); }));
  // Six respawn delays, so that a watchdog taking the release for a crash would be caught.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(servers_on_port(port_).empty());
  EXPECT_EQ(nlohmann::json::parse(read_text(forensics_path()))["signal"], SIGTERM);
  EXPECT_FALSE(fs::exists(pid_path()));
  EXPECT_EQ(manager->ensure_running(10), Readiness::Spawned) << "a fresh child after a release";
}

TEST_F(ServerManagerTest, ConcurrentStartsEndWithOneChild) {
  // Half a second of loading keeps the child unready while the other threads call, so the starts
  // really overlap.
  script(R"({"load_seconds": 0.5})");
  auto manager = make_manager();
  std::vector<Readiness> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each thread writes its own slot, so the vector needs no lock. The index is captured by value
    // because the loop goes on changing it.
    threads.emplace_back([&, i] { results[i] = manager->ensure_running(10); });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Which calls spawn and which attach depends on timing; the rule is that all four succeed.
  EXPECT_EQ(std::count(results.begin(), results.end(), Readiness::Spawned) +
                std::count(results.begin(), results.end(), Readiness::Attached),
            4);
  EXPECT_EQ(servers_on_port(port_).size(), 1u);
}

// Loading takes 1.5 seconds, so a wait of 0.3 runs out. The child is kept all the same, and the
// second call waits for it and does not start another.
TEST_F(ServerManagerTest, SlowChildFailsTheWaitButStaysSupervised) {
  script(R"({"load_seconds": 1.5})");
  auto manager = make_manager();
  EXPECT_EQ(manager->ensure_running(0.3), Readiness::Failed);
  EXPECT_NE(manager->child_pid(), 0);
  EXPECT_EQ(manager->ensure_running(10), Readiness::Spawned) << "the same child, once it answers";
  EXPECT_EQ(servers_on_port(port_).size(), 1u);
}

TEST_F(ServerManagerTest, ReapsAnOrphanButNotAStranger) {
  // An orphan: a server whose parent shell has already exited. The test
  // server ends with its parent unless told to outlive it.
  const std::string cmd = std::string("sh -c '") + QUILLET_FAKE_LLAMA_SERVER +
                          " --outlive-parent --port " + std::to_string(port_) + " --model " +
                          settings_->model_gguf + " 2>/dev/null >/dev/null & echo $!' > " +
                          (home() / "orphan.pid").string();
  // Returns once the inner shell has started the server and printed its pid. That shell is then
  // gone, which makes the server an orphan.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const int orphan = std::stoi(read_text(home() / "orphan.pid"));
  // This manager only asks for health and starts nothing. The orphan must answer first, so that
  // the test covers a working server and not one still loading.
  ASSERT_TRUE(wait_until([&] {
    return ServerManager(std::make_shared<config::SettingsStore>(*settings_)).is_healthy();
  }));
  // No start time is recorded here, so the age of the file has to show that it belongs to the
  // process: it is written after the orphan started.
  write_text(pid_path(),
             "{\"pid\": " + std::to_string(orphan) + ", \"port\": " + std::to_string(port_) + "}");
  {
    auto manager = make_manager();
    // Spawned and not Attached: the orphan was healthy, but it is ended and replaced because the
    // pid file names it.
    EXPECT_EQ(manager->ensure_running(10), Readiness::Spawned);
    EXPECT_NE(manager->child_pid(), orphan);
    EXPECT_EQ(servers_on_port(port_), std::vector<int>{manager->child_pid()});
  }
  // A pid file naming a live process that is no llama-server.
  write_text(pid_path(), "{\"pid\": " + std::to_string(::getpid()) + ", \"port\": 1}");
  EXPECT_FALSE(make_manager()->reap_orphan());
  // A pid file that names a stranger is of no use and is removed although nothing was reaped.
  EXPECT_FALSE(fs::exists(pid_path()));
}

// The test server ends with the process that started it, so that a test
// killed from outside leaves no server on a port; the end of the thread that
// started it is not the end of its parent.
TEST_F(ServerManagerTest, TheTestServerEndsWithItsParent) {
  // True once the process has no stat file or is a zombie. In "12 (sh) Z" the last parenthesis is
  // at index 6 and the state two places on, at 8.
  auto gone = [](pid_t pid) {
    std::string stat;
    try {
      stat = util::read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
      return true;
    }
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  };
  struct Case {
    const char* name;
    const char* extra;  // more arguments for the server
    const char* parent; // the shell's part after starting the server
    bool kill_parent;   // the shell is killed once the server answers
    bool ends;
  };
  // With exec the sleep takes over the shell's process, so the server's parent keeps the pid that
  // the test kills or waits for. The last shell exits at once and leaves its server running.
  const Case cases[] = {
      {"its parent is killed", "", "exec sleep 60", true, true},
      {"its parent ends", "", "exec sleep 1", false, true},
      {"told to outlive its parent", "--outlive-parent", "exit 0", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = testing::unused_port();
    const std::string line = std::string(QUILLET_FAKE_LLAMA_SERVER) + " " + c.extra + " --port " +
                             std::to_string(port) + " 2>/dev/null >/dev/null & echo $! > " +
                             (home() / "server.pid").string() + "; " + c.parent;
    // A pid file left by the case before would satisfy the wait below with the wrong server.
    fs::remove(home() / "server.pid");
    const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
    pid_t shell = 0;
    ASSERT_EQ(::posix_spawnp(&shell, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(home() / "server.pid"); }));
    pid_t server = 0;
    // The shell creates the file before echo writes to it, so it can exist while still empty. The
    // read is repeated until it gives a number.
    ASSERT_TRUE(wait_until([&] {
      try {
        server = std::stoi(read_text(home() / "server.pid"));
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }));
    if (c.kill_parent) {
      // Killing the parent earlier could hit a server that is still starting, which is not the
      // case meant here.
      ASSERT_TRUE(wait_until([&] {
        return ServerManager(std::make_shared<config::SettingsStore>([&] {
                 config::Settings s;
                 s.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
                 return s;
               }()))
            .is_healthy();
      })) << "the server never answered";
      ::kill(shell, SIGKILL);
    }
    int status = 0;
    // Collects the shell, whether it was killed or ends by itself, so that its end is certain
    // before the server is looked at.
    ASSERT_EQ(::waitpid(shell, &status, 0), shell);
    if (c.ends) {
      EXPECT_TRUE(wait_until([&] { return gone(server); }, 5.0)) << "the server outlived it";
    } else {
      // Still running is only shown by waiting: half a second gives a server that would wrongly
      // end the time to do so.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_FALSE(gone(server)) << "the server ended although told to stay";
    }
    // Clears away the server told to stay, and one that outlived its parent by failure, so that no
    // port stays taken.
    if (!gone(server)) {
      ::kill(server, SIGKILL);
      wait_until([&] { return gone(server); }, 5.0);
    }
  }

  // Started from a worker thread that then ends, while this process lives.
  const int port = testing::unused_port();
  const std::string port_text = std::to_string(port);
  pid_t server = 0;
  // On Linux a parent-death signal is tied to the thread that created the child, not to the whole
  // process. The join makes sure that this thread is gone before the server is checked.
  std::thread([&] {
    const char* argv[] = {QUILLET_FAKE_LLAMA_SERVER, "--port", port_text.c_str(), nullptr};
    EXPECT_EQ(::posix_spawn(&server, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
  }).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  int status = 0;
  // With WNOHANG a result of 0 means that the child has not ended.
  EXPECT_EQ(::waitpid(server, &status, WNOHANG), 0) << "the end of a thread ended the server";
  ::kill(server, SIGTERM);
  ::waitpid(server, &status, 0);
}

TEST_F(ServerManagerTest, ReapsOnlyTheProcessThePidFileRecorded) {
  // Decoys: processes of the user's whose command lines name llama-server,
  // given a pid that a pid file still records.
  auto start_decoy = [] {
    // The word after the script becomes the shell's $0. It puts llama-server on the command line
    // without changing what the shell does.
    const char* argv[] = {"sh", "-c", "while :; do sleep 1; done", "llama-server", nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // Ready once it runs the shell, not a copy of this test on its way to exec.
    EXPECT_TRUE(wait_until([&] {
      try {
        return util::read_file("/proc/" + std::to_string(pid) + "/cmdline").find("llama-server") !=
               std::string::npos;
      } catch (const std::exception&) {
        return false;
      }
    }));
    return pid;
  };
  // Writes a pid file for the process, with or without a start time, and sets the file's age.
  // Without a start time the file looks like one that records the pid and the port alone.
  auto record = [&](pid_t pid, std::optional<long long> start_time, double age_seconds) {
    std::string text = "{\"pid\": " + std::to_string(pid) + ", \"port\": " + std::to_string(port_);
    if (start_time) {
      text += ", \"start_time\": " + std::to_string(*start_time);
    }
    write_text(pid_path(), text + "}");
    // The file's time says when it was written.
    const auto when =
        fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(
                                               std::chrono::duration<double>(age_seconds));
    // A positive age puts the file in the past and a negative one ahead of now: -2 dates it two
    // seconds from now, surely after the decoy started.
    fs::last_write_time(pid_path(), when);
  };
  struct Case {
    const char* name;
    bool with_start_time;
    long long start_time_offset; // added to the decoy's real start time
    double file_age_s;           // how long ago the pid file was written (negative: later)
    bool reaped;
  };
  // A recorded start time must match exactly, and 7 ticks off is another process. Without one the
  // file's time decides: a file an hour old cannot mean a decoy started a moment ago, so its pid
  // was reused.
  const Case cases[] = {
      {"recorded start time differs: a recycled pid", true, 7, 0, false},
      {"recorded start time matches", true, 0, 0, true},
      {"old file written before the process started", false, 0, 3600, false},
      {"old file written after the process started", false, 0, -2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t decoy = start_decoy();
    const long long started = util::process_start_ticks(decoy).value();
    record(decoy,
           c.with_start_time ? std::optional<long long>(started + c.start_time_offset)
                             : std::nullopt,
           c.file_age_s);
    const bool reaped = make_manager()->reap_orphan();
    EXPECT_EQ(reaped, c.reaped);
    // The pid file goes in either case, whether its process was ended or left alone.
    EXPECT_FALSE(fs::exists(pid_path()));
    int status = 0;
    if (reaped) {
      // The decoy is a child of this test, so it stays a zombie until it is waited for here. The
      // status then shows that a signal ended it.
      ASSERT_EQ(::waitpid(decoy, &status, 0), decoy);
      EXPECT_TRUE(WIFSIGNALED(status));
    } else {
      // A result of 0 means that it still runs, so the test has to end and collect it itself.
      EXPECT_EQ(::waitpid(decoy, &status, WNOHANG), 0) << "the decoy still runs";
      ::kill(decoy, SIGKILL);
      ::waitpid(decoy, &status, 0);
    }
  }
}

} // namespace
} // namespace quillet::server
