#include "core/engine/engine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <map>
#include <memory>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/config/app_dir.h"
#include "core/config/never_analyse.h"
#include "core/extract/content_date.h"
#include "core/extract/extract.h"
#include "core/naming/fs_names.h"
#include "core/naming/name_builder.h"
#include "core/util/cancel.h"
#include "core/util/file_systems.h"
#include "core/util/fs_ops.h"
#include "core/util/hashing.h"
#include "core/util/log.h"
#include "core/util/unicode.h"

namespace quillet::engine {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const char* const TRANSFORM_SYSTEM =
    "You adjust a file name to follow the user's instruction. You are given the name as "
    "pipe-separated fields (fixed order) and one instruction. Apply the instruction to the field "
    "values \u2014 e.g. translate to another language, rephrase, or fold in an extra detail.\n"
    "Rules:\n"
    "- Output EXACTLY the same number of pipe fields, in the same order.\n"
    "- 'The name' means the whole line: an instruction about the name as a whole, or a general "
    "wish with no target ('names in German', 'shorter', 'in French'), applies to EVERY field "
    "value. Company and person names stay as they are; translate or rewrite the other words.\n"
    "- To add a detail, merge it into the most relevant existing field; never add or remove "
    "fields.\n"
    "- Keep dates exactly as given (YYYY-MM-DD), unless the instruction is specifically about "
    "dates.\n"
    "- Keep each value short; leave a field unchanged if the instruction does not apply to it.\n"
    "- Reply with ONLY the pipe-separated line \u2014 no labels, no commentary.";

const char* const SEMANTIC_SEARCH_SYSTEM =
    "You are a semantic file search. You are given a search query and a numbered list of files, "
    "each shown as 'proposed-name \u2014 content extract'. Return ONLY the numbers of the files "
    "whose proposed name or content genuinely matches or relates to the MEANING of the query. "
    "Include close and related matches (a query for 'winter clothing' matches a jacket; 'invoice' "
    "matches a billing statement); exclude files that merely share a word by coincidence. Honour "
    "EXCLUSIONS in the query: 'without', 'no', 'not', 'excluding' mean the named thing must be "
    "ABSENT \u2014 for 'images without people', return the files that do NOT show or mention "
    "people, and drop the ones that do. When a query asks for the absence of something, a file "
    "that does not mention that thing at all counts as a match. Order by relevance, most relevant "
    "first, comma-separated (e.g. '3, 1, 7'). If nothing matches, reply exactly: none";

const char* const IMAGE_SEARCH_ATTRS_SYSTEM =
    "Describe this image for search in ONE short line of comma-separated tags. ALWAYS begin with "
    "whether any person is present, written exactly as 'people' or 'no people'. Then add the "
    "setting (indoor or outdoor) and the main objects, animals or subjects you actually see. Facts "
    "only, no guessing. Example: 'no people, outdoor, mountain, snow, sky'.";

namespace {

auto log() {
  return util::logger("corvane");
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string file_name(const std::string& path) {
  return fs::path(path).filename().string();
}
std::string parent_of(const std::string& path) {
  return fs::path(path).parent_path().string();
}

// The extension as written (case kept), or "".
std::string extension_as_written(const std::string& name) {
  std::string ext = extract::file_extension(name);
  return ext.empty() ? std::string() : name.substr(name.size() - ext.size());
}

// One file of an apply and where it goes.
struct Move {
  std::size_t proposal;
  std::string from;
  std::string to;
};

// One rename on disk: a move's own, or its hop aside to a temporary name
// (`parks`) when it stands in a cycle of names.
struct Step {
  std::size_t move;
  std::string from;
  std::string to;
  bool parks = false;
};

// A name in `folder` for a file set aside while a cycle of names turns:
// hidden, and free when chosen.
std::string parking_path(const std::string& folder) {
  static std::atomic<unsigned> counter{0};
  for (;;) {
    const std::string path =
        (fs::path(folder) / (journal::SET_ASIDE_PREFIX + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1))))
            .string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return path;
    }
  }
}

// The renames that carry out `moves` without one file taking a name another
// still has: a move waits for the file at its target to leave first (a
// chain), and one file of each cycle (a swap) hops aside to a temporary
// name, which frees its name for the next, and takes its own target last.
std::vector<Step> order_moves(const std::vector<Move>& moves) {
  std::map<std::string, std::size_t> by_source;
  for (std::size_t m = 0; m < moves.size(); ++m) {
    by_source.emplace(fs::path(moves[m].from).lexically_normal().string(), m);
  }
  // blocker[m]: the move of the file now at m's target; waiting[b]: the
  // moves blocked by b.
  std::vector<std::optional<std::size_t>> blocker(moves.size());
  std::vector<std::vector<std::size_t>> waiting(moves.size());
  for (std::size_t m = 0; m < moves.size(); ++m) {
    auto it = by_source.find(fs::path(moves[m].to).lexically_normal().string());
    if (it != by_source.end() && it->second != m) {
      blocker[m] = it->second;
      waiting[it->second].push_back(m);
    }
  }
  std::vector<Step> steps;
  std::vector<bool> done(moves.size(), false);
  std::vector<std::string> from(moves.size());
  for (std::size_t m = 0; m < moves.size(); ++m) {
    from[m] = moves[m].from;
  }
  std::vector<std::size_t> ready;
  // Released in input order, so that a batch without chains keeps its order.
  for (std::size_t m = moves.size(); m-- > 0;) {
    if (!blocker[m]) {
      ready.push_back(m);
    }
  }
  std::size_t left = moves.size();
  std::size_t scan = 0; // every move before it is done
  while (left > 0) {
    while (!ready.empty()) {
      const std::size_t m = ready.back();
      ready.pop_back();
      steps.push_back({m, from[m], moves[m].to});
      done[m] = true;
      --left;
      for (auto w = waiting[m].rbegin(); w != waiting[m].rend(); ++w) {
        if (!done[*w]) {
          ready.push_back(*w);
        }
      }
    }
    if (left == 0) {
      break;
    }
    // What is left waits in cycles: follow the waits from a move left until
    // one repeats, and set that one aside.
    while (done[scan]) {
      ++scan;
    }
    std::vector<bool> seen(moves.size(), false);
    std::size_t m = scan;
    while (!seen[m]) {
      seen[m] = true;
      m = *blocker[m];
    }
    const std::string aside = parking_path(parent_of(from[m]));
    steps.push_back({m, from[m], aside, true});
    from[m] = aside;
    for (auto w = waiting[m].rbegin(); w != waiting[m].rend(); ++w) {
      if (!done[*w]) {
        ready.push_back(*w);
      }
    }
    waiting[m].clear();
  }
  return steps;
}

std::string render_optional_list(const std::optional<std::vector<std::string>>& list) {
  return list ? nlohmann::json(*list).dump() : "~";
}

std::string render_optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text).dump() : "~";
}

std::optional<std::string> analysis_sig(const std::string& fingerprint, const std::string& path,
                                        const config::Settings& settings,
                                        const std::string& instruction) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  const long long mtime_ns =
      static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  std::string sig = fingerprint;
  sig += "|" + std::to_string(mtime_ns);
  sig += "|" + std::to_string(static_cast<long long>(st.st_size));
  sig += "|" + settings.quality;
  sig += "|" + std::to_string(settings.jpeg_quality);
  sig += "|" + util::trim(instruction);
  sig += std::string("|") + (settings.constrained_decoding ? "g1" : "g0");
  sig += std::string("|") + (settings.index_image_attributes ? "a1" : "a0");
  return sig;
}

// The time a date stamp uses: creation or modification time, else now.
double stamp_time(const std::string& path, const std::string& date_source) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &stx) != 0) {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  const statx_timestamp& t =
      date_source == "created" && (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// The date of a name's stamp, and where it came from (RenameProposal::date_from).
struct DatedBy {
  std::string stamp; // a date as text, or "" to use `when`
  double when = 0;
  std::string from;
};

// With the "content" source, the date the file carries (a photo's, a
// message's, a document's own) comes first; then, for every source, a date
// the model read in the content, one in the file name, and the file's own
// times, as the source asks.
DatedBy date_of(const std::string& path, const std::string& date_source,
                const std::string& read_date, const std::string& stem) {
  if (date_source == "content") {
    if (auto own = extract::content_date(path)) {
      static const std::map<extract::DateOrigin, const char*> words = {
          {extract::DateOrigin::PhotoTaken, "photo_taken"},
          {extract::DateOrigin::MessageSent, "message_sent"},
          {extract::DateOrigin::PdfCreated, "pdf_created"},
          {extract::DateOrigin::DocumentCreated, "document_created"}};
      return {"", own->seconds, words.at(own->origin)};
    }
  }
  if (!read_date.empty()) {
    return {read_date, 0, "read"};
  }
  if (std::string named = naming::date_from_filename(stem); !named.empty()) {
    return {named, 0, "file_name"};
  }
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &stx) != 0) {
    return {"", stamp_time(path, date_source), "now"};
  }
  const bool born = date_source == "created" && (stx.stx_mask & STATX_BTIME);
  return {"", stamp_time(path, date_source),
          born                       ? "created"
          : date_source == "content" ? "modified_instead"
                                     : "modified"};
}

// Adds the names of the regular files in the folders of `files` that are
// not listed in `names` yet, and records those folders there.
void add_folder_names(const std::vector<std::string>& files, RunNames& names) {
  std::set<std::string> folders;
  for (const auto& f : files) {
    folders.insert(parent_of(f));
  }
  for (const auto& folder : folders) {
    if (!names.listed_folders.insert(folder).second) {
      continue;
    }
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? "." : folder, ec);
    if (ec) {
      throw util::OsError(ec.value(), folder);
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) {
        throw util::OsError(ec.value(), folder);
      }
      std::error_code type_ec;
      if (it->is_regular_file(type_ec)) {
        const std::string lowered = util::to_lower(it->path().filename().string());
        if (names.model_taken) {
          names.model_taken->insert(lowered);
        }
        names.taken.insert(lowered);
      }
    }
  }
}

std::string fields_json(const naming::Fields& fields) {
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : fields) {
    j[k] = v;
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

naming::Fields fields_from_json(const std::string& text) {
  naming::Fields out;
  ordered_json j = ordered_json::parse(text, nullptr, false);
  if (!j.is_object()) {
    return out;
  }
  for (const auto& [k, v] : j.items()) {
    out.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
  }
  return out;
}

bool has_field(const naming::Profile& profile, const std::string& name) {
  return std::any_of(profile.fields().begin(), profile.fields().end(),
                     [&](const naming::FieldSpec& f) { return f.name == name; });
}

void set_field(naming::Fields& fields, const std::string& name, const std::string& value) {
  for (auto& [k, v] : fields) {
    if (k == name) {
      v = value;
      return;
    }
  }
  fields.emplace_back(name, value);
}

std::string last_piped_line(const std::string& raw) {
  const std::string trimmed = util::trim(util::sanitize_utf8(raw));
  std::string line = trimmed;
  for (const auto& candidate : util::split_lines(trimmed)) {
    if (candidate.find('|') != std::string::npos) {
      line = candidate;
    }
  }
  return line;
}

} // namespace

QualityPreset quality_preset(const std::string& quality) {
  if (quality == "fast") {
    return {336, 448, 640};
  }
  if (quality == "best") {
    return {448, 768, 1024};
  }
  return {336, 512, 768};
}

std::string profile_hash(const naming::Profile& profile) {
  const std::string sep = "\x1f";
  std::string text = profile.name() + sep + profile.system_prompt() + sep + profile.user_prompt() +
                     sep + profile.template_text() + sep + profile.demo_input() + sep +
                     profile.demo_reply();
  for (const auto& f : profile.fields()) {
    auto aliases = f.aliases;
    std::stable_sort(aliases.begin(), aliases.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    nlohmann::json alias_pairs = nlohmann::json::array();
    for (const auto& [k, v] : aliases) {
      alias_pairs.push_back({k, v});
    }
    text += sep + f.name + ":" + render_optional_list(f.allowed) + ":" +
            render_optional_text(f.hint) + ":" + alias_pairs.dump();
  }
  return util::sha1_hex(text).substr(0, 12);
}

ScanResult scan_folder(const std::string& folder, const std::string& pattern, bool recursive) {
  struct Entry {
    std::string path;
    // The listing itself says this is a regular file and no link: no need
    // to ask the file system again (two calls per file in a large folder).
    bool plain_file;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  auto consider = [&](const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) {
      std::error_code type_ec;
      const bool plain =
          !entry.is_symlink(type_ec) && !type_ec && entry.is_regular_file(type_ec) && !type_ec;
      entries.push_back({entry.path().string(), plain});
    }
  };
  if (recursive) {
    // Links to folders are not followed, so a link loop cannot trap the walk.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      throw util::OsError(ec.value(), folder);
    }
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
      if (ec) {
        throw util::OsError(ec.value(), folder);
      }
      consider(*it);
    }
  } else {
    // Read straight from the directory: a path object per entry costs more
    // than the system call in a folder of tens of thousands of files.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
      throw util::OsError(errno, folder);
    }
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(dir.get());
      if (!d) {
        if (errno != 0) {
          throw util::OsError(errno, folder);
        }
        break;
      }
      // ".", ".." and hidden files are never candidates.
      if (d->d_name[0] != '.' && ::fnmatch(pattern.c_str(), d->d_name, 0) == 0) {
        entries.push_back({prefix + d->d_name, d->d_type == DT_REG});
      }
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  ScanResult result;
  const auto& supported = extract::supported_exts();
  for (auto& [path, plain_file] : entries) {
    const std::string name = file_name(path);
    if (name.empty() || name[0] == '.') {
      continue;
    }
    if (!plain_file) {
      std::error_code type_ec;
      if (!fs::is_regular_file(path, type_ec)) {
        continue;
      }
      if (!util::link_stays_inside(path, folder)) {
        // A link to /etc/passwd dropped in a folder must not be read, sent to
        // the model and indexed as if it were one of the folder's files.
        log()->debug("skipping {}: its link points outside the folder", path);
        continue;
      }
    }
    const std::string ext = extract::file_extension(name);
    if (supported.count(ext)) {
      result.files.push_back(std::move(path));
      continue;
    }
    const std::string key = ext.empty() ? "no extension" : ext;
    auto it = std::find_if(result.skipped.begin(), result.skipped.end(),
                           [&](const auto& p) { return p.first == key; });
    if (it == result.skipped.end()) {
      result.skipped.emplace_back(key, 1);
    } else {
      ++it->second;
    }
  }
  return result;
}

std::vector<std::string> scan_files(const std::string& folder, const std::string& pattern,
                                    bool recursive) {
  return scan_folder(folder, pattern, recursive).files;
}

namespace {

// Tells a server that has gone away from one that failed a file. After
// REFUSED_FILES_LIMIT files in a row whose requests were refused, the plan's
// remaining files fail at once with the same error instead of each running
// the whole retry sequence; when the plan can wait for the server to be
// brought back, it does so once and goes on. Thread-safe.
class ServerWatch {
public:
  explicit ServerWatch(std::function<bool()> await_server) : await_(std::move(await_server)) {}

  // The error to fail the next file with at once, or nullopt to send it.
  // Waits while another thread waits for the server.
  std::optional<std::string> gone_error() {
    std::unique_lock lock(lock_);
    settled_.wait(lock, [&] { return !waiting_; });
    return gone_;
  }

  // A file's request reached the server (answered, even with an error).
  void reached() {
    std::lock_guard lock(lock_);
    refused_in_row_ = 0;
  }

  // A file's request found the connection refused.
  void refused(const std::string& error) {
    std::unique_lock lock(lock_);
    if (gone_ || waiting_ || ++refused_in_row_ < REFUSED_FILES_LIMIT) {
      return;
    }
    if (!await_ || awaited_) {
      gone_ = error;
      log()->warn("model server refuses connections — failing the remaining files");
      return;
    }
    awaited_ = true;
    waiting_ = true;
    lock.unlock();
    log()->info("model server refuses connections — waiting for it to come back");
    bool back = false;
    try {
      back = await_();
    } catch (const std::exception& e) {
      log()->warn("waiting for the model server failed: {}", e.what());
    }
    lock.lock();
    waiting_ = false;
    refused_in_row_ = 0;
    if (!back) {
      gone_ = error;
    }
    lock.unlock();
    settled_.notify_all();
  }

private:
  std::function<bool()> await_;
  std::mutex lock_; // guards the fields below
  std::condition_variable settled_;
  int refused_in_row_ = 0;
  bool awaited_ = false;
  bool waiting_ = false;
  std::optional<std::string> gone_;
};

} // namespace

struct Engine::PlanContext {
  config::Settings settings;
  RunOptions run;
  naming::ProfileMap profiles;
  std::optional<naming::Profile> fixed;
  // The file system of each folder named into, asked once per folder.
  mutable util::FolderFileSystems file_systems;
  std::vector<std::string> files;
  struct Hit {
    journal::CachedAnalysis cached;
    const naming::Profile* profile;
  };
  std::vector<std::optional<Hit>> hits;
  // The "Never analyse" pattern each file matches, if any: such a file is
  // neither read nor looked up in the cache.
  std::vector<std::optional<std::string>> never;
  QualityPreset sizes{};
  std::string instruction;
  double temperature = 0.0;
  // The learned corrections names are finished with; null while the settings
  // learn none.
  const naming::CorrectionStore* corrections = nullptr;
  // Stops extractions under way; polled from the threads that analyse files.
  extract::ExtractControl extraction;
  std::unique_ptr<ServerWatch> server;
  // Profile fingerprints, computed once per profile and plan.
  mutable std::map<const naming::Profile*, std::string> fingerprints;

  const std::string& fingerprint(const naming::Profile& profile) const {
    auto it = fingerprints.find(&profile);
    if (it == fingerprints.end()) {
      it = fingerprints.emplace(&profile, profile_hash(profile)).first;
    }
    return it->second;
  }

  const naming::Profile* route_target(const std::string& route) const {
    for (const auto& [word, target] : naming::AUTO_ROUTES) {
      if (word == route) {
        if (const naming::Profile* p = naming::find_profile(profiles, target)) {
          return p;
        }
      }
    }
    return naming::find_profile(naming::builtin_profiles(), "generic");
  }
};

struct Engine::Analysis {
  RenameProposal proposal;
  const naming::Profile* profile = nullptr;
  bool stopped = false; // a stop ended the file's extraction; never named
};

Engine::Engine(std::shared_ptr<model::VisionBackend> backend,
               std::shared_ptr<journal::History> history)
    : backend_(std::move(backend)), history_(std::move(history)) {}

std::unique_ptr<Engine> Engine::create_default() {
  const config::Settings settings = config::Settings::load();
  return std::make_unique<Engine>(model::create_backend(settings),
                                  std::make_shared<journal::History>());
}

std::string Engine::last_search_mode() const {
  std::lock_guard lock(search_mode_lock_);
  return last_search_mode_;
}

std::string Engine::classify(const PlanContext& ctx, const extract::Payload& small) {
  model::DescribeOptions options;
  options.temperature = 0.0;
  if (ctx.settings.constrained_decoding) {
    options.grammar = naming::ROUTER_GRAMMAR;
  }
  // One word; a model that ignores the format is cut off soon.
  options.max_tokens = 16;
  std::string reply = util::to_lower(
      backend_->describe(small, naming::ROUTER_SYSTEM_PROMPT, naming::ROUTER_USER_PROMPT, options));
  std::string run;
  auto decide = [&]() -> bool {
    for (const auto& [word, target] : naming::AUTO_ROUTES) {
      if (run == word) {
        return true;
      }
    }
    return false;
  };
  for (std::size_t i = 0; i <= reply.size(); ++i) {
    char c = i < reply.size() ? reply[i] : ' ';
    if (c >= 'a' && c <= 'z') {
      run.push_back(c);
      continue;
    }
    if (!run.empty() && decide()) {
      return run;
    }
    run.clear();
  }
  return "other";
}

Engine::Analysis Engine::describe_one(const PlanContext& ctx, std::size_t index) {
  Analysis a;
  const std::string& path = ctx.files[index];
  a.proposal.path = path;
  if (const auto& pattern = ctx.never[index]) {
    a.proposal.never_analysed = *pattern;
    a.proposal.error = config::never_analysed_reason(*pattern);
    a.proposal.approved = false;
    return a;
  }
  // Taken before the file is read: a file changed while it is read is, by
  // the time it is applied, no longer the one analysed.
  a.proposal.analysed = util::file_stamp(path);
  if (const auto& hit = ctx.hits[index]) {
    a.proposal.cached = true;
    a.proposal.profile_name = hit->cached.profile;
    a.proposal.fields = fields_from_json(hit->cached.fields_json);
    a.proposal.index_content = hit->cached.content;
    a.proposal.index_kind = hit->cached.kind.empty() ? "text" : hit->cached.kind;
    a.profile = hit->profile;
    return a;
  }
  if (auto gone = ctx.server->gone_error()) {
    a.proposal.error = *gone;
    a.proposal.error_kind = model::Failure::Refused;
    a.proposal.approved = false;
    return a;
  }
  double extract_ms = 0;
  double model_ms = 0;
  try {
    const naming::Profile* profile = ctx.fixed ? &*ctx.fixed : nullptr;
    const std::string ext = extract::file_extension(path);
    if (!profile) {
      if (extract::IMAGE_EXTS.count(ext)) {
        double t0 = now_ms();
        extract::Payload small = extract::extract(
            path, ctx.sizes.router, static_cast<int>(ctx.settings.jpeg_quality), ctx.extraction);
        double t1 = now_ms();
        std::string route = classify(ctx, small);
        ctx.server->reached();
        extract_ms += t1 - t0;
        model_ms += now_ms() - t1;
        profile = ctx.route_target(route);
      } else {
        profile = ctx.route_target("document");
      }
    }
    const int size = profile->name() == "document" ? ctx.sizes.document : ctx.sizes.image;
    double t0 = now_ms();
    extract::Payload payload =
        extract::extract(path, size, static_cast<int>(ctx.settings.jpeg_quality), ctx.extraction);
    extract_ms += now_ms() - t0;
    a.proposal.profile_name = profile->name();

    model::DescribeOptions options;
    options.temperature = ctx.temperature;
    if (ctx.settings.constrained_decoding) {
      options.grammar = profile->gbnf_grammar();
    }
    options.priming = profile->priming_messages();
    options.max_tokens = model::naming_max_tokens(profile->fields().size());
    double t1 = now_ms();
    a.proposal.raw_output =
        backend_->describe(payload, profile->system_prompt(), profile->user_prompt(), options);
    ctx.server->reached();
    naming::Fields fields = profile->parse_reply(a.proposal.raw_output);
    if (!ctx.instruction.empty()) {
      fields = apply_instruction(*profile, fields, ctx.instruction, ctx.temperature);
    }
    model_ms += now_ms() - t1;
    a.proposal.fields = fields;
    log()->debug("timing {}: extract {:.0f} ms, model {:.0f} ms", file_name(path), extract_ms,
                 model_ms);

    if (payload.kind == "text") {
      a.proposal.index_content = payload.data;
    } else {
      std::string values;
      for (const auto& [name, value] : fields) {
        if (!value.empty() && util::to_lower(value) != naming::UNKNOWN) {
          values += (values.empty() ? "" : " ") + value;
        }
      }
      a.proposal.index_content = values;
      if (ctx.settings.index_image_attributes) {
        try {
          std::string tags = image_search_attrs(payload);
          if (!tags.empty()) {
            std::string joined = values + " | " + tags;
            std::size_t b = joined.find_first_not_of(" |");
            std::size_t e = joined.find_last_not_of(" |");
            a.proposal.index_content = b == std::string::npos ? "" : joined.substr(b, e - b + 1);
          }
        } catch (const std::exception& e) {
          log()->debug("image attribute pass failed for {}: {}", file_name(path), e.what());
        }
      }
    }
    a.proposal.index_kind = payload.kind;
    a.profile = profile;
  } catch (const extract::ExtractStopped& e) {
    a.stopped = true;
    a.proposal.error = e.what();
    a.proposal.approved = false;
    a.profile = nullptr;
  } catch (const model::BackendError& e) {
    log()->warn("analyze failed for {}: {}", file_name(path), e.what());
    a.proposal.error = e.what();
    a.proposal.error_kind = e.failure();
    a.proposal.approved = false;
    a.profile = nullptr;
    // A time-out says as little of the server being there as a refusal does.
    if (e.failure() == model::Failure::Refused || e.failure() == model::Failure::TimedOut) {
      ctx.server->refused(e.what());
    } else {
      ctx.server->reached();
    }
  } catch (const std::exception& e) {
    log()->warn("analyze failed for {}: {}", file_name(path), e.what());
    a.proposal.error = e.what();
    a.proposal.approved = false;
    a.profile = nullptr;
  }
  return a;
}

void Engine::finalize(const PlanContext& ctx, Analysis& a, RunNames& names,
                      std::vector<RenameProposal>& out) {
  RenameProposal& p = a.proposal;
  if (p.error || !a.profile) {
    out.push_back(std::move(p));
    return;
  }
  const naming::Profile& profile = *a.profile;
  const config::Settings& s = ctx.settings;
  const RunOptions& run = ctx.run;
  naming::Fields work = p.fields;
  std::string content_date;
  if (has_field(profile, "date")) {
    std::string date = util::trim(naming::field_value(work, "date"));
    if (naming::looks_like_date(date) && naming::normalize_date(date).empty()) {
      set_field(work, "date", naming::UNKNOWN);
      date = naming::UNKNOWN;
    }
    if (run.date_mode != "none" && naming::looks_like_date(date)) {
      // The date leaves the body of the name; the stamp places it instead.
      content_date = naming::slugify(date);
      set_field(work, "date", naming::UNKNOWN);
    }
  }
  const std::size_t max_len =
      s.max_filename_len > 0 ? static_cast<std::size_t>(s.max_filename_len) : 120;
  std::string base =
      naming::apply_format(naming::build_base_name(work, profile, max_len), run.name_format);
  const std::string current = file_name(p.path);
  const std::string ext = extract::file_extension(current);
  // A name is limited to 255 bytes on disk, and 120 characters of a wide
  // script are more: cut the body so the date stamp, a "-N" suffix and the
  // extension still fit, rather than losing the stamp at the end.
  const std::size_t stamp_room = run.date_mode != "none" ? std::string("-YYYY-MM-DD").size() : 0;
  const std::size_t suffix_room = std::string("-99").size();
  if (stamp_room + suffix_room + ext.size() < util::NAME_MAX_BYTES) {
    base = naming::cut_to_bytes(base, util::NAME_MAX_BYTES - stamp_room - suffix_room - ext.size());
  }
  if (run.date_mode != "none") {
    const DatedBy dated = date_of(p.path, run.date_source, content_date, naming::stem_of(current));
    const std::string undated = base;
    base = naming::add_date_stamp(base, run.name_format, dated.when, run.date_mode, dated.stamp);
    // A name that holds a date already gets no stamp.
    p.date_from = base != undated ? dated.from : "";
  }
  // A USB stick or Windows disk refuses "con.pdf" and the like only at the
  // rename: a built name steps around them.
  base = naming::avoid_reserved_base(ctx.file_systems.family(parent_of(p.path)), base);
  naming::FinishedName finished = naming::finish_name(base, ctx.corrections, s.name_rules);
  const std::string lowered_current = util::to_lower(current);
  names.taken.erase(lowered_current);
  if (names.model_taken) {
    names.model_taken->erase(lowered_current);
  } else if (finished.stem != base) {
    names.model_taken = names.taken;
  }
  p.new_name = naming::unique_name(finished.stem, ext, names.taken);
  p.learned = std::move(finished.learned);
  p.ruled = std::move(finished.ruled);
  // The index keeps the model's own name: searching finds a file by what it
  // holds, whatever the user's rules made of its name.
  const std::string model_name =
      names.model_taken ? naming::unique_name(base, ext, *names.model_taken) : *p.new_name;
  const std::string proposed_stem = model_name.substr(0, model_name.size() - ext.size());
  history_->index_file(
      p.path, p.index_kind, p.index_content, profile.name(), proposed_stem, fields_json(p.fields),
      analysis_sig(ctx.fingerprint(profile), p.path, s, run.instruction).value_or(""),
      journal::Commit::Deferred);
  out.push_back(std::move(p));
}

void Engine::probe_cache(PlanContext& ctx, int workers) {
  const std::vector<std::string>& files = ctx.files;
  std::vector<std::optional<journal::CachedAnalysis>> cached = history_->cached_analyses(files);
  // Profiles and their fingerprints are resolved here, so that the threads
  // below only read.
  struct Target {
    const naming::Profile* profile = nullptr;
    const std::string* fingerprint = nullptr;
  };
  std::vector<Target> targets(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!cached[i] || cached[i]->fields_json.empty()) {
      continue;
    }
    const naming::Profile* p = nullptr;
    if (ctx.fixed) {
      p = cached[i]->profile == ctx.fixed->name() ? &*ctx.fixed : nullptr;
    } else {
      p = naming::find_profile(ctx.profiles, cached[i]->profile);
    }
    if (p) {
      targets[i] = {p, &ctx.fingerprint(*p)};
    }
  }
  // Each signature needs the file's status from the file system: the plan's
  // workers share that out, each writing only the hits of its own files.
  auto check = [&](std::size_t first, std::size_t step) {
    for (std::size_t i = first; i < files.size(); i += step) {
      if (!targets[i].profile || ctx.never[i]) {
        continue;
      }
      auto sig = analysis_sig(*targets[i].fingerprint, files[i], ctx.settings, ctx.run.instruction);
      if (sig && *sig == cached[i]->sig) {
        ctx.hits[i] = PlanContext::Hit{std::move(*cached[i]), targets[i].profile};
      }
    }
  };
  constexpr std::size_t FILES_PER_PROBE_THREAD = 256;
  const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(workers),
                                                    files.size() / FILES_PER_PROBE_THREAD);
  if (threads <= 1) {
    check(0, 1);
    return;
  }
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) {
    pool.emplace_back([&, t] {
      pthread_setname_np(pthread_self(), "plan-worker");
      check(t, threads);
    });
  }
  check(0, threads);
  for (auto& t : pool) {
    t.join();
  }
}

std::vector<RenameProposal> Engine::plan(const std::vector<std::string>& requested,
                                         const RunOptions& run, const config::Settings& settings,
                                         const PlanOptions& options) {
  PlanContext ctx;
  ctx.settings = settings;
  ctx.run = run;
  ctx.profiles = naming::get_profiles();
  // A profile that no longer exists routes each file, as "auto" does.
  if (run.profile != AUTO_PROFILE) {
    if (const naming::Profile* fixed = naming::find_profile(ctx.profiles, run.profile)) {
      ctx.fixed = *fixed;
    }
  }
  ctx.files = requested;
  // Resolved now, as the files were just listed: a folder on their paths
  // swapped for a link during the run is not read through.
  ctx.extraction.root = extract::resolved_common_folder(requested);
  ctx.temperature = options.temperature;
  ctx.hits.resize(requested.size());
  ctx.never.resize(requested.size());
  for (std::size_t i = 0; i < requested.size(); ++i) {
    ctx.never[i] = config::never_analyse_match(ctx.settings.never_analyse, requested[i]);
  }
  const int workers = static_cast<int>(std::max<std::int64_t>(1, ctx.settings.parallel_requests));
  if (options.cached_only || (options.use_cache && options.temperature == 0.0)) {
    probe_cache(ctx, workers);
  }
  if (options.cached_only) {
    // The misses are dropped here, from the very table the analysis reads,
    // so that no file changed since the probe can reach the model.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ctx.files.size(); ++i) {
      if (!ctx.hits[i]) {
        continue;
      }
      if (kept != i) {
        ctx.files[kept] = std::move(ctx.files[i]);
        ctx.hits[kept] = std::move(ctx.hits[i]);
        ctx.never[kept] = std::move(ctx.never[i]);
      }
      ++kept;
    }
    ctx.files.resize(kept);
    ctx.hits.resize(kept);
    ctx.never.resize(kept);
  }
  const std::vector<std::string>& files = ctx.files;
  // Files never to be analysed ask nothing of the server either.
  bool all_hits = true;
  for (std::size_t i = 0; i < files.size(); ++i) {
    all_hits = all_hits && (ctx.hits[i].has_value() || ctx.never[i].has_value());
  }
  if (!all_hits) {
    backend_->health_check();
  }
  // The names of a run planned in parts span every part; a plan of its own
  // starts from what its folders hold.
  RunNames own_names;
  RunNames& names = options.run_names ? *options.run_names : own_names;
  add_folder_names(files, names);
  ctx.sizes = quality_preset(ctx.settings.quality);
  ctx.instruction = util::trim(ctx.run.instruction);
  std::optional<naming::CorrectionStore> own_corrections;
  if (ctx.settings.learn_corrections) {
    ctx.corrections = options.corrections;
    if (!ctx.corrections) {
      ctx.corrections = &own_corrections.emplace();
    }
  }

  std::vector<RenameProposal> out;
  const int total = static_cast<int>(files.size());
  auto stop_requested = [&] { return options.should_stop && options.should_stop(); };
  auto report = [&](const RenameProposal& p) {
    if (options.on_progress) {
      options.on_progress(static_cast<int>(out.size()), total, p);
    }
  };

  // Workers hand results over through this table, strictly read in input order.
  std::mutex results_lock; // guards results
  std::condition_variable results_ready;
  std::vector<std::optional<Analysis>> results(files.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> cancelled{false};
  // Extractions in the pool stop with the plan's own flag; the caller's
  // predicate is only ever polled on this thread.
  ctx.extraction.stop_flag = &cancelled;
  // A plan answered wholly from the cache asks nothing that a pool could
  // wait on in parallel; handing each file through it only adds hand-overs.
  const bool serial = workers == 1 || files.size() <= 1 || all_hits;
  if (serial) {
    ctx.extraction.should_stop = options.should_stop;
  }
  ctx.server = std::make_unique<ServerWatch>(options.await_server);
  std::vector<std::thread> pool;
  auto wind_down = [&] {
    cancelled = true;
    for (auto& t : pool) {
      t.join();
    }
    pool.clear();
  };

  try {
    if (serial) {
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (stop_requested()) {
          break;
        }
        Analysis a = describe_one(ctx, i);
        if (a.stopped) {
          break;
        }
        finalize(ctx, a, names, out);
        report(out.back());
      }
    } else {
      // The caller's cancellation (a closing window) reaches the workers'
      // model requests too.
      const std::function<bool()> caller_cancel = util::current_stop_test();
      for (int w = 0; w < std::min<int>(workers, total); ++w) {
        pool.emplace_back([&] {
          pthread_setname_np(pthread_self(), "plan-worker");
          util::CancelScope scope(caller_cancel);
          for (;;) {
            if (cancelled) {
              return;
            }
            std::size_t i = next.fetch_add(1);
            if (i >= files.size() || cancelled) {
              return;
            }
            Analysis a = describe_one(ctx, i);
            {
              std::lock_guard lock(results_lock);
              results[i] = std::move(a);
            }
            results_ready.notify_all();
          }
        });
      }
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (stop_requested()) {
          break;
        }
        std::optional<Analysis> a;
        bool stopped = false;
        {
          std::unique_lock lock(results_lock);
          // Keep polling while waiting: the file may be a hostile one, and a
          // stop winds the pool down, which ends its extraction.
          while (!results[i].has_value()) {
            if (results_ready.wait_for(lock, std::chrono::milliseconds(200),
                                       [&] { return results[i].has_value(); })) {
              break;
            }
            lock.unlock();
            stopped = stop_requested();
            lock.lock();
            if (stopped) {
              break;
            }
          }
          if (!stopped) {
            a = std::move(results[i]);
          }
        }
        if (stopped || a->stopped) {
          break;
        }
        finalize(ctx, *a, names, out);
        report(out.back());
      }
      wind_down();
    }
  } catch (...) {
    wind_down();
    history_->commit();
    throw;
  }
  history_->commit();
  return out;
}

ApplyResult Engine::apply(std::vector<RenameProposal>& proposals, const std::string& profile_name,
                          const std::optional<std::string>& dest_dir, const ApplyJournal& journal) {
  ApplyResult result;
  result.outcomes.assign(proposals.size(), ApplyOutcome::Unchanged);
  result.rename_ids.assign(proposals.size(), 0);
  std::optional<std::string> dest;
  if (dest_dir) {
    dest = config::expand_home(*dest_dir);
  }
  std::vector<std::size_t> selected;
  for (std::size_t i = 0; i < proposals.size(); ++i) {
    const RenameProposal& p = proposals[i];
    if (!p.ok() || !p.approved) {
      continue;
    }
    if (dest) {
      if (fs::path(parent_of(p.path)) == fs::path(*dest) && file_name(p.path) == *p.new_name) {
        continue;
      }
    } else if (*p.new_name == file_name(p.path)) {
      continue;
    }
    selected.push_back(i);
  }
  if (selected.empty()) {
    return result;
  }
  naming::TakenNames taken;
  if (dest) {
    std::error_code ec;
    fs::create_directories(*dest, ec);
    if (ec) {
      throw util::OsError(ec.value(), *dest);
    }
    fs::directory_iterator it(*dest, ec);
    if (ec) {
      throw util::OsError(ec.value(), *dest);
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) {
        throw util::OsError(ec.value(), *dest);
      }
      taken.insert(util::to_lower(it->path().filename().string()));
    }
  }
  auto fail = [&](std::size_t i, const std::string& error) {
    result.outcomes[i] = ApplyOutcome::Failed;
    result.failed.emplace_back(proposals[i], error);
  };

  util::FolderFileSystems file_systems;
  // Refused before anything moves, so that a refused file keeps its name
  // and the renames that would have freed it are planned without it.
  std::vector<std::size_t> attempted;
  for (std::size_t i : selected) {
    const RenameProposal& p = proposals[i];
    // The page sends names the user may have typed; anything but one plain
    // path component would land the file elsewhere, hide it or be cut short.
    if (auto reason = naming::unsafe_name_reason(*p.new_name)) {
      fail(i, "refusing unsafe name: " + *reason);
      continue;
    }
    // A name the destination's file system would refuse fails here, with
    // words that say why, rather than at the rename.
    if (auto problem = naming::name_problem_on(
            file_systems.family(dest ? *dest : parent_of(p.path)), *p.new_name)) {
      fail(i, *problem);
      continue;
    }
    // A different file saved under the analysed name since must not take
    // the old analysis's name; a missing one fails below with the
    // system's own words.
    if (p.analysed) {
      const auto now = util::file_stamp(p.path);
      if (now && *now != *p.analysed) {
        fail(i, CHANGED_SINCE_ANALYSIS);
        continue;
      }
    }
    attempted.push_back(i);
  }
  // A file of the output folder that moves in this apply frees its name for
  // another one of the batch (a swap or a chain of names).
  if (dest) {
    for (std::size_t i : attempted) {
      if (fs::path(parent_of(proposals[i].path)) == fs::path(*dest)) {
        taken.erase(util::to_lower(file_name(proposals[i].path)));
      }
    }
  }
  std::vector<Move> moves;
  for (std::size_t i : attempted) {
    RenameProposal& p = proposals[i];
    std::string target;
    if (dest) {
      const std::string ext = extension_as_written(*p.new_name);
      const std::string stem = p.new_name->substr(0, p.new_name->size() - ext.size());
      p.new_name = naming::unique_name(stem, ext, taken);
      target = (fs::path(*dest) / *p.new_name).string();
    } else {
      target = (fs::path(parent_of(p.path)) / *p.new_name).string();
    }
    moves.push_back({i, p.path, target});
  }
  const std::vector<Step> steps = order_moves(moves);

  // A file parked under a temporary name to break a cycle of names is not
  // left there: no stop is heeded until it has its new name.
  std::size_t parked = 0;
  std::map<std::size_t, std::int64_t> parking_row; // by move: the journal row of its hop aside
  std::size_t at = 0;
  try {
    for (; at < steps.size(); ++at) {
      const Step& step = steps[at];
      const std::size_t i = moves[step.move].proposal;
      // Stopping (the window closing, Ctrl-C in quillet-cli) ends an apply
      // between files: the file in hand is renamed and journaled, no other
      // starts.
      if (parked == 0 && util::cancel_requested()) {
        log()->info("apply stopped after {} rename(s)", result.renamed);
        break;
      }
      if (result.outcomes[i] == ApplyOutcome::Failed) {
        continue; // its hop aside failed
      }
      RenameProposal& p = proposals[i];
      // A batch is only opened for a file that is attempted.
      if (!result.batch_id) {
        result.batch_id = history_->start_batch(parent_of(proposals[selected[0]].path),
                                                profile_name, journal.joins, journal.made_folders);
        log()->info("applying batch #{}: {} rename(s){}", *result.batch_id, attempted.size(),
                    dest ? " \u2192 " + *dest : std::string());
      }
      // Journaled before the file moves, so a crash can never leave a
      // renamed file the journal does not know.
      const std::int64_t rename_id = history_->begin_rename(*result.batch_id, step.from, step.to);
      try {
        naming::safe_rename(step.from, step.to);
      } catch (const std::exception& e) {
        history_->abandon_rename(rename_id);
        if (step.parks) {
          fail(i, e.what());
          continue;
        }
        if (auto row = parking_row.find(step.move); row != parking_row.end()) {
          // Its name could not be taken after all: back to the one it had.
          --parked;
          if (auto [back, problem] = history_->undo_rename(row->second); !back) {
            log()->warn("apply: {} stays at {}: {}", p.path, step.from, problem.value_or(""));
          }
        }
        fail(i, e.what());
        continue;
      }
      if (step.parks) {
        ++parked;
        parking_row[step.move] = rename_id;
        history_->finish_rename(rename_id, step.from, step.to);
        continue;
      }
      if (parking_row.count(step.move)) {
        --parked;
      }
      // From here the file has its new name, whatever the journal says next.
      result.outcomes[i] = ApplyOutcome::Renamed;
      result.rename_ids[i] = rename_id;
      ++result.renamed;
      history_->finish_rename(rename_id, step.from, step.to);
    }
  } catch (const std::exception& e) {
    // The journal failed: no further file may move without it. The file in
    // hand keeps what already happened to it (a rename whose journal row
    // could not be finished is settled from the disk when History is next
    // opened); the rest are reported with the error.
    log()->warn("apply ended after {} rename(s): {}", result.renamed, e.what());
    for (; at < steps.size(); ++at) {
      const std::size_t i = moves[steps[at].move].proposal;
      if (result.outcomes[i] == ApplyOutcome::Unchanged) {
        fail(i, e.what());
      }
    }
  }
  for (; at < steps.size(); ++at) {
    const std::size_t i = moves[steps[at].move].proposal;
    if (result.outcomes[i] == ApplyOutcome::Unchanged) {
      result.outcomes[i] = ApplyOutcome::Skipped;
    }
  }
  if (result.batch_id && result.renamed == 0) {
    // Every attempt failed: nothing to undo, so nothing for History to list.
    history_->discard_empty_batch(*result.batch_id);
    result.batch_id.reset();
  }
  return result;
}

journal::UndoOutcome Engine::undo_last() {
  const auto batches = history_->latest_undoable_apply();
  if (batches.empty()) {
    return {0, {"nothing to undo"}};
  }
  return history_->undo_batches(batches);
}

std::optional<naming::Fields> Engine::parse_positional(const naming::Profile& profile,
                                                       const std::string& raw) {
  const std::string line = last_piped_line(raw);
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    std::size_t bar = line.find('|', start);
    pieces.push_back(util::trim(line.substr(start, bar - start)));
    if (bar == std::string::npos) {
      break;
    }
    start = bar + 1;
  }
  if (pieces.size() != profile.fields().size()) {
    return std::nullopt;
  }
  naming::Fields out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    out.emplace_back(profile.fields()[i].name,
                     pieces[i].empty() ? std::string(naming::UNKNOWN) : pieces[i]);
  }
  return out;
}

naming::Fields Engine::apply_instruction(const naming::Profile& profile,
                                         const naming::Fields& fields,
                                         const std::string& instruction, double temperature) {
  std::string header;
  std::string current;
  for (std::size_t i = 0; i < profile.fields().size(); ++i) {
    const std::string& name = profile.fields()[i].name;
    std::string value = naming::field_value(fields, name);
    header += (i ? " | " : "") + name;
    current += (i ? " | " : "") + (value.empty() ? std::string(naming::UNKNOWN) : value);
  }
  const std::string request =
      "Fields (" + header + "):\n" + current + "\n\nUser instruction: " + instruction;
  model::DescribeOptions options;
  options.temperature = temperature;
  options.max_tokens = std::max(64, 32 * static_cast<int>(profile.fields().size()));
  std::optional<naming::Fields> rewritten;
  try {
    std::string reply = backend_->describe({"text", request}, TRANSFORM_SYSTEM, "", options);
    rewritten = parse_positional(profile, reply);
  } catch (const std::exception& e) {
    log()->warn("instruction transform failed: {}", e.what());
    return fields;
  }
  if (!rewritten) {
    log()->warn("instruction transform returned the wrong number of fields \u2014 keeping the "
                "original name");
    return fields;
  }
  return *rewritten;
}

std::vector<journal::IndexedFile>
Engine::semantic_search(const std::string& query, const std::vector<journal::IndexedFile>& items,
                        const SearchCallbacks& callbacks, int batch) {
  {
    std::lock_guard lock(search_mode_lock_);
    last_search_mode_ = "AI judge";
  }
  batch = std::max(1, batch);
  std::vector<journal::IndexedFile> matches;
  const int total = static_cast<int>(items.size());
  for (int start = 0; start < total; start += batch) {
    if (callbacks.should_stop && callbacks.should_stop()) {
      break;
    }
    const int end = std::min(total, start + batch);
    std::string listing;
    for (int i = start; i < end; ++i) {
      const auto& item = items[static_cast<std::size_t>(i)];
      std::string line = std::to_string(i - start + 1) + ". " +
                         (item.proposed.empty() ? file_name(item.path) : item.proposed);
      if (!item.content.empty()) {
        line += " \u2014 " + util::take(util::trim(item.content), 160);
      }
      listing += (i > start ? "\n" : "") + line;
    }
    model::DescribeOptions options;
    // The numbers of a batch, comma-separated, or "none".
    options.max_tokens = 8 * (end - start) + 16;
    std::string reply =
        backend_->describe({"text", listing}, SEMANTIC_SEARCH_SYSTEM, "Query: " + query, options);
    std::vector<int> picked;
    long long number = -1;
    auto take_number = [&] {
      if (number >= 1 && number <= end - start &&
          std::find(picked.begin(), picked.end(), static_cast<int>(number)) == picked.end()) {
        picked.push_back(static_cast<int>(number));
      }
      number = -1;
    };
    for (char32_t c : util::to_code_points(reply)) {
      int d = util::digit_value(c);
      if (d >= 0) {
        number = std::min<long long>((number < 0 ? 0 : number) * 10 + d, 1'000'000'000LL);
      } else if (number >= 0) {
        take_number();
      }
    }
    if (number >= 0) {
      take_number();
    }
    std::vector<journal::IndexedFile> batch_matches;
    for (int n : picked) {
      batch_matches.push_back(items[static_cast<std::size_t>(start + n - 1)]);
    }
    matches.insert(matches.end(), batch_matches.begin(), batch_matches.end());
    if (!batch_matches.empty() && callbacks.on_match) {
      callbacks.on_match(batch_matches);
    }
    if (callbacks.on_progress) {
      callbacks.on_progress(end, total);
    }
  }
  return matches;
}

std::string Engine::image_search_attrs(const extract::Payload& payload) {
  model::DescribeOptions options;
  options.max_tokens = 64;
  std::string reply = backend_->describe(payload, IMAGE_SEARCH_ATTRS_SYSTEM, "Tags:", options);
  std::string collapsed;
  bool space = false;
  for (char32_t c : util::to_code_points(reply)) {
    if (util::is_white_space(c)) {
      space = true;
      continue;
    }
    if (space && !collapsed.empty()) {
      collapsed.push_back(' ');
    }
    space = false;
    util::append_code_point(collapsed, c);
  }
  return util::take(collapsed, 200);
}

} // namespace quillet::engine
