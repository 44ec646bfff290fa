// quillet-bridge-bench: the page bridges against the engine calls they wrap,
// each printed as JSON with its baseline measured in the same run.
//
//   rename DIR WORKERS   the Rename page's `analyze` (pushes included, until
//                        `done`) against Engine::plan on the same 2,000 files
//   soak DIR WORKERS     `analyze` over 10,000 files: the rate rows stream at,
//                        resident memory, and history.db growth per file
//   keyword DIR          a keyword search through the Search bridge against
//                        History::search_files over the journal corpus
//   embed DIR            an embedding search through the Search bridge
//                        against rank() over 50,000 stored vectors
//
// The model is the test model server answering at once; for `rename` and
// `soak` it runs as its own process (fake-llama-server), so its records of
// every request stay out of the measured process.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <malloc.h>
#include <memory>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "core/embed/embeddings.h"
#include "core/engine/engine.h"
#include "core/journal/sqlite_db.h"
#include "proc_status.h"
#include "shell/app_session.h"
#include "support/fixtures.h"
#include "support/model_server.h"
#include "support/temp_home.h"
#include "support/test_world.h"

namespace fs = std::filesystem;
using namespace quillet;
using clock_type = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
namespace support = quillet::test_support;

namespace {

using quillet::bench::rss_kib;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Bytes malloc has handed out and not had back, over every arena: tells
// live data from memory the allocator keeps after it was freed.
long heap_in_use_kib() {
  return static_cast<long>(mallinfo2().uordblks / 1024);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A fresh HOME below `root`, so the session's config.json and history.db
// never touch the real home folder.
fs::path fresh_home(const fs::path& root, const std::string& name) {
  const fs::path home = root / name;
  fs::remove_all(home);
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  return home;
}

// fake-llama-server on a free port, answering at once; killed on destruction.
class ServerProcess {
public:
  ServerProcess() {
    const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests" /
                         "fake-llama-server";
    port_ = support::unused_port();
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string port = std::to_string(port_);
      ::execl(exe.c_str(), "fake-llama-server", "--port", port.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !healthy(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

private:
  bool healthy() const {
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/health";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    const bool ok = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_cleanup(curl);
    return ok;
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

// A host that keeps only what the benchmark reads: when each review row
// arrived, resident memory after the first thousand, and the end of a run.
class TimingHost : public shell::NullHost {
public:
  void push(const std::string& page, const std::string& event, const shell::Json&) override {
    std::lock_guard lock(lock_);
    if (event == "card") {
      card_times_.push_back(seconds_since(started_));
      if (card_times_.size() == 1000) {
        rss_at_1000_ = rss_kib();
        heap_at_1000_ = heap_in_use_kib();
      }
    } else if ((page == "rename" && (event == "done" || event == "failed")) ||
               (page == "search" && (event == "results" || event == "error"))) {
      ended_ = event;
      end_.notify_all();
    }
  }
  void start() {
    std::lock_guard lock(lock_);
    card_times_.clear();
    ended_.clear();
    started_ = clock_type::now();
  }
  // Waits for the run to end; the event that ended it.
  std::string wait() {
    std::unique_lock lock(lock_);
    end_.wait(lock, [&] { return !ended_.empty(); });
    return ended_;
  }
  std::vector<double> card_times() {
    std::lock_guard lock(lock_);
    return card_times_;
  }
  long rss_at_1000() {
    std::lock_guard lock(lock_);
    return rss_at_1000_;
  }
  long heap_at_1000() {
    std::lock_guard lock(lock_);
    return heap_at_1000_;
  }

private:
  std::mutex lock_; // guards everything below
  std::condition_variable end_;
  clock_type::time_point started_ = clock_type::now();
  std::vector<double> card_times_;
  long rss_at_1000_ = 0;
  long heap_at_1000_ = 0;
  std::string ended_;
};

// Photos and PDFs for the analysis runs, interleaved in name order (every
// fifth file a PDF), so any thousand files in a row are the same mix:
// distinct small JPEGs of a few sizes, copied from masters, which keeps
// generation quick, and one-page text PDFs.
void make_analysis_folder(const fs::path& dir, int files) {
  fs::create_directories(dir);
  const fs::path masters = dir.parent_path() / (dir.filename().string() + "-masters");
  fs::create_directories(masters);
  constexpr int kMasters = 8;
  for (int m = 0; m < kMasters; ++m) {
    const fs::path p = masters / ("m" + std::to_string(m) + ".jpg");
    if (!fs::exists(p)) {
      support::make_jpeg(p, 640 + 64 * m, 480 + 48 * m);
    }
  }
  for (int i = 0; i < files; ++i) {
    const std::string stem = "file-" + std::to_string(100000 + i);
    if (i % 5 == 4) {
      const fs::path p = dir / (stem + ".pdf");
      if (!fs::exists(p)) {
        support::make_pdf(p, "Invoice " + std::to_string(i) +
                                 " from Harbor Supplies for lanterns, rope and paint. Total due "
                                 "within thirty days of the invoice date.");
      }
    } else {
      const fs::path p = dir / (stem + ".jpg");
      if (!fs::exists(p)) {
        fs::copy_file(masters / ("m" + std::to_string(i % kMasters) + ".jpg"), p);
      }
    }
  }
}

config::Settings model_settings(const std::string& base_url, int workers) {
  config::Settings s;
  s.base_url = base_url;
  s.fallback_base_url = "http://127.0.0.1:" + std::to_string(support::unused_port()) + "/v1";
  s.manage_server = false;
  s.parallel_requests = workers;
  return s;
}

// The page bridges over these settings, this index and this host, in the
// fresh HOME `home`.
std::unique_ptr<shell::AppApi> bridges(const fs::path& home, const config::Settings& settings,
                                       std::shared_ptr<journal::History> history,
                                       shell::Host& host) {
  shell::AppApi::Options options;
  options.settings = std::make_shared<config::SettingsStore>(settings);
  options.history = std::move(history);
  options.host = &host;
  return support::make_app_api(home, options);
}

struct BridgeRun {
  double seconds = 0;
  std::vector<double> card_times;
  long rss_at_1000 = 0;
  long rss_end = 0;
  long heap_at_1000 = 0;
  long heap_end = 0;
  std::uintmax_t db_before = 0;
  std::uintmax_t db_after = 0;
  std::size_t rows = 0;
};

std::uintmax_t db_bytes(const fs::path& db) {
  std::uintmax_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    const auto size = fs::file_size(db.string() + suffix, ec);
    total += ec ? 0 : size;
  }
  return total;
}

// One `analyze` of `dir` through a fresh session, from the call to `done`.
BridgeRun analyze_through_bridge(const fs::path& root, const fs::path& dir,
                                 const config::Settings& settings, config::Settings* effective) {
  const fs::path home = fresh_home(root, "bridge-home");
  TimingHost host;
  BridgeRun run;
  {
    shell::AppSession::Options options;
    options.settings = std::make_shared<config::SettingsStore>(settings);
    shell::AppSession session(host, options);
    const fs::path db = home / ".corvane" / "history.db";
    run.db_before = db_bytes(db);
    host.start();
    const auto t0 = clock_type::now();
    const Json started =
        session.call("rename_analyze", nlohmann::json::array({dir.string(), Json::object()}));
    if (started["ok"] != true) {
      std::cerr << "analyze refused: " << started.dump() << "\n";
      std::exit(1);
    }
    const std::string end = host.wait();
    run.seconds = seconds_since(t0);
    run.rss_end = rss_kib();
    run.heap_end = heap_in_use_kib();
    if (end != "done") {
      std::cerr << "analyze ended with " << end << "\n";
      std::exit(1);
    }
    run.card_times = host.card_times();
    run.rows = run.card_times.size();
    run.rss_at_1000 = host.rss_at_1000();
    run.heap_at_1000 = host.heap_at_1000();
    run.db_after = db_bytes(db);
    if (effective) {
      *effective = *session.settings().snapshot();
    }
  }
  return run;
}

// Engine::plan over the same files, with the settings the bridge ran with
// and the run's choices the bridge takes when the page gives none.
double plan_alone(const fs::path& root, const std::vector<std::string>& files,
                  const config::Settings& settings) {
  const fs::path home = fresh_home(root, "plan-home");
  auto history = std::make_shared<journal::History>(home / "history.db");
  engine::Engine engine(model::create_backend(settings), history);
  const auto t0 = clock_type::now();
  const auto planned = engine.plan(files, engine::RunOptions{}, settings);
  const double s = seconds_since(t0);
  if (planned.size() != files.size()) {
    std::cerr << "plan returned " << planned.size() << " of " << files.size() << "\n";
    std::exit(1);
  }
  return s;
}

int rename_bench(const fs::path& root, int workers) {
  const fs::path dir = root / "bridge";
  make_analysis_folder(dir, 2000);
  const auto files = engine::scan_files(dir.string());
  ServerProcess server;
  const config::Settings settings = model_settings(server.base_url(), workers);
  // A first run warms the page cache and tells the settings the page's
  // options make (profile, name format, language directive).
  config::Settings effective;
  analyze_through_bridge(root, dir, settings, &effective);
  std::vector<double> bridge, plan;
  for (int rep = 0; rep < 3; ++rep) {
    plan.push_back(plan_alone(root, files, effective));
    bridge.push_back(analyze_through_bridge(root, dir, settings, nullptr).seconds);
  }
  Json out;
  out["files"] = files.size();
  out["workers"] = workers;
  out["plan_s"] = median(plan);
  out["bridge_s"] = median(bridge);
  out["bridge_over_plan"] = median(bridge) / median(plan);
  std::cout << out.dump() << std::endl;
  return 0;
}

int soak_bench(const fs::path& root, int workers) {
  const fs::path dir = root / "soak";
  const auto t0 = clock_type::now();
  make_analysis_folder(dir, 10000);
  const double generated = seconds_since(t0);
  ServerProcess server;
  const BridgeRun run =
      analyze_through_bridge(root, dir, model_settings(server.base_url(), workers), nullptr);
  const auto& t = run.card_times;
  if (t.size() < 2000) {
    std::cerr << "only " << t.size() << " rows arrived\n";
    return 1;
  }
  const double first = 1000 / t[999];
  const double last = 1000 / (t.back() - t[t.size() - 1001]);
  Json out;
  out["files"] = t.size();
  out["workers"] = workers;
  out["generate_s"] = generated;
  out["run_s"] = run.seconds;
  out["first_1000_files_per_s"] = first;
  out["last_1000_files_per_s"] = last;
  out["last_over_first_rate"] = last / first;
  out["rss_after_1000_kib"] = run.rss_at_1000;
  out["rss_after_run_kib"] = run.rss_end;
  out["rss_after_run_over_1000"] = static_cast<double>(run.rss_end) / run.rss_at_1000;
  out["heap_in_use_after_1000_kib"] = run.heap_at_1000;
  out["heap_in_use_after_run_kib"] = run.heap_end;
  out["history_db_bytes_per_file"] =
      static_cast<double>(run.db_after - run.db_before) / static_cast<double>(t.size());
  std::cout << out.dump() << std::endl;
  return 0;
}

// Times `bridge` and `baseline` alternately, five times each; medians.
std::pair<double, double> alternate(const std::function<void()>& bridge,
                                    const std::function<void()>& baseline) {
  std::vector<double> a, b;
  for (int rep = 0; rep < 5; ++rep) {
    auto t0 = clock_type::now();
    bridge();
    a.push_back(seconds_since(t0));
    t0 = clock_type::now();
    baseline();
    b.push_back(seconds_since(t0));
  }
  return {median(a), median(b)};
}

// One search through the bridge, from the call to the `results` event.
void search_through_bridge(shell::AppApi& api, TimingHost& host, const std::string& folder,
                           const std::string& query) {
  host.start();
  const Json started = api.call("search_search", nlohmann::json::array({folder, query}));
  if (started["ok"] != true || host.wait() != "results") {
    std::cerr << "search failed: " << started.dump() << "\n";
    std::exit(1);
  }
}

// Over the journal benchmark's corpus: 100,000 files of 2,000 characters.
int keyword_bench(const fs::path& root) {
  const fs::path folder = root / "corpus";
  const fs::path db = root / "search.db";
  if (!fs::exists(db) || !fs::exists(folder)) {
    std::cerr << "run journal_bench first: it writes " << db << " and " << folder << "\n";
    return 1;
  }
  const fs::path home = fresh_home(root, "keyword-home");
  auto history = std::make_shared<journal::History>(db);
  TimingHost host;
  config::Settings s = model_settings(
      "http://127.0.0.1:" + std::to_string(support::unused_port()) + "/v1", 1); // no model
  const auto api = bridges(home, s, history, host);
  const std::string query = "invoice acmecorp";
  // The first search folds every row once; both sides then reuse that.
  std::size_t hits = history->search_files(query, 200, folder.string()).size();
  const auto [bridge, alone] =
      alternate([&] { search_through_bridge(*api, host, folder.string(), query); },
                [&] { hits = history->search_files(query, 200, folder.string()).size(); });
  Json out;
  out["rows"] = history->index_count();
  out["hits"] = hits;
  out["bridge_ms"] = bridge * 1000;
  out["search_files_ms"] = alone * 1000;
  out["bridge_over_search_files"] = bridge / alone;
  std::cout << out.dump() << std::endl;
  return 0;
}

constexpr int kDims = 1024;

// 50,000 files in a folder, indexed, with a stored vector each.
void make_embedding_corpus(const fs::path& folder, const fs::path& db, const fs::path& store,
                           int count) {
  if (fs::exists(db) && fs::exists(store)) {
    return;
  }
  fs::remove(db);
  fs::remove(store);
  fs::create_directories(folder);
  fs::create_directories(store.parent_path());
  journal::History history(db);
  journal::Database vectors(store);
  vectors.exec(
      "CREATE TABLE embeddings (path TEXT PRIMARY KEY, texthash TEXT, model TEXT, vec BLOB)");
  vectors.begin();
  journal::Statement insert = vectors.prepare("INSERT INTO embeddings VALUES (?, ?, ?, ?)");
  std::mt19937 rng(5);
  std::normal_distribution<float> n(0, 1);
  const char* words[] = {"harbor", "lantern", "granite", "orchard", "violin",
                         "teapot", "meadow",  "glacier", "sunset",  "ledger",
                         "parcel", "receipt", "garden",  "invoice"};
  for (int i = 0; i < count; ++i) {
    std::string content;
    while (content.size() < 600) {
      content += words[rng() % 14];
      content += ' ';
    }
    const fs::path file = folder / ("f" + std::to_string(i) + ".txt");
    support::write_text(file, content);
    const std::string proposed = "note-" + std::to_string(i);
    history.index_file(file.string(), "text", content, "document", proposed, "{}", "s",
                       journal::Commit::Deferred);
    embed::Vector v(kDims);
    for (float& x : v) {
      x = n(rng);
    }
    const journal::IndexedFile item{file.string(), "text", content, 0, proposed, ""};
    insert.reset();
    insert.bind(1, file.string())
        .bind(2, embed::text_hash(embed::searchable_text(item)))
        .bind(3, std::string(embed::DEFAULT_EMBED_MODEL))
        .bind_blob(4, embed::vector_to_blob(embed::normalize(v)))
        .run();
  }
  history.commit();
  vectors.commit();
}

int embed_bench(const fs::path& root) {
  const int count = std::getenv("BENCH_VECTORS") ? std::atoi(std::getenv("BENCH_VECTORS")) : 50000;
  const fs::path home = root / "embed-home";
  ::setenv("HOME", home.c_str(), 1);
  const fs::path folder = root / "embed-corpus";
  const fs::path db = root / "embed-search.db";
  const fs::path store = home / ".corvane" / "embeddings.db";
  make_embedding_corpus(folder, db, store, count);
  support::ModelServerOptions server_options;
  server_options.embed_dims = kDims;
  support::ModelServer server(server_options);
  server.start();
  auto history = std::make_shared<journal::History>(db);
  TimingHost host;
  config::Settings s = model_settings(server.base_url(), 1);
  s.fallback_base_url = server.base_url();
  s.use_embeddings = true;
  const auto api = bridges(home, s, history, host);
  const std::string query = "harbor lantern invoice";
  const embed::Embedder embedder(s.fallback_base_url, s.embed_model);
  const std::vector<journal::IndexedFile> items = history->indexed_under(folder.string());
  std::size_t ranked = 0;
  auto rank_alone = [&] {
    embed::EmbedStore vectors;
    ranked = embed::rank(items, query, embedder, vectors, 0.4, 50).size();
  };
  rank_alone(); // the first open reads every vector from disk; later searches reuse them
  const auto [bridge, alone] =
      alternate([&] { search_through_bridge(*api, host, folder.string(), query); }, rank_alone);
  Json out;
  out["vectors"] = items.size();
  out["ranked"] = ranked;
  out["bridge_ms"] = bridge * 1000;
  out["rank_ms"] = alone * 1000;
  out["bridge_over_rank"] = bridge / alone;
  std::cout << out.dump() << std::endl;
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: quillet-bridge-bench rename|soak DIR WORKERS | keyword|embed DIR\n";
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path root = fs::absolute(argv[2]);
  const int workers = argc > 3 ? std::atoi(argv[3]) : 2;
  if (mode == "rename") {
    return rename_bench(root, workers);
  }
  if (mode == "soak") {
    return soak_bench(root, workers);
  }
  if (mode == "keyword") {
    return keyword_bench(root);
  }
  if (mode == "embed") {
    return embed_bench(root);
  }
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
