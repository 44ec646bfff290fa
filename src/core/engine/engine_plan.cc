// Planning: each file is routed to a profile (by a short model request for
// an image, by its kind otherwise, or the run's own profile), read, described
// by the model or found in the analysis cache, and named.
//
// Files are analysed concurrently but named strictly in input order. Workers
// take the next index from a shared counter, analyse that file and put the
// result in its slot of a table; the plan's own thread waits for slot 0, then
// slot 1, and so on, and only it finishes names, makes them unique and reports
// progress. Which of two files gets a "-N" suffix thus never depends on
// timing, and the caller's callbacks run on its own thread. While it waits it
// polls the caller's stop: a stop winds the pool down (which also ends an
// extraction under way) and drops the results not yet handed over. A plan
// with one worker, one file or only cache hits runs on the calling thread
// alone.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/config/never_analyse.h"
#include "core/engine/engine.h"
#include "core/engine/engine_detail.h"
#include "core/extract/content_date.h"
#include "core/extract/extract.h"
#include "core/naming/fs_names.h"
#include "core/naming/name_builder.h"
#include "core/util/cancel.h"
#include "core/util/file_systems.h"
#include "core/util/fs_ops.h"
#include "core/util/unicode.h"

namespace quillet::engine {

namespace fs = std::filesystem;
using detail::analysis_sig;
using detail::file_name;
using detail::log;
using detail::parent_of;
using nlohmann::ordered_json;

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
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

// A date the model read in the content comes first, for every source: it
// is the one the name is about (an invoice's date, not the day it was
// scanned). Then, with the "content" source, the date the file carries (a
// photo's, a message's, a document's own); then one in the file name, and
// the file's own times, as the source asks.
DatedBy date_of(const std::string& path, const std::string& date_source,
                const std::string& read_date, const std::string& stem) {
  if (!read_date.empty()) {
    return {read_date, 0, "read"};
  }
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
    if (fatal_) {
      return fatal_->what();
    }
    return gone_;
  }

  // A failure that every file of the run would meet alike (a refused key, a
  // model the server does not have): the run ends with it.
  void ends_run(const model::BackendError& error) {
    std::lock_guard lock(lock_);
    if (!fatal_) {
      fatal_ = error;
    }
  }

  // Throws the failure that ended the run, if one did.
  void throw_if_ended() {
    std::lock_guard lock(lock_);
    if (fatal_) {
      throw *fatal_;
    }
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
  std::optional<model::BackendError> fatal_;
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

namespace {

// The model's confidence in each field of a naming reply, in field order.
std::vector<std::pair<std::string, double>> field_confidences(const naming::Profile& profile,
                                                              const model::ScoredReply& reply) {
  std::vector<std::pair<std::string, double>> out;
  if (reply.tokens.empty()) {
    return out;
  }
  std::string line = reply.text;
  for (const auto& candidate : util::split_lines(reply.text)) {
    if (candidate.find('|') != std::string::npos) {
      line = candidate;
    }
  }
  std::vector<std::string> values;
  for (std::size_t start = 0;;) {
    const auto bar = line.find('|', start);
    values.push_back(util::trim(line.substr(start, bar == std::string::npos ? bar : bar - start)));
    if (bar == std::string::npos) {
      break;
    }
    start = bar + 1;
  }
  const auto sure = model::value_confidences(reply, values);
  for (std::size_t i = 0; i < profile.fields().size() && i < sure.size(); ++i) {
    // A vocabulary word is chosen among a few by the grammar or schema, while
    // the server reports the token's probability before that choice (a model
    // that would have written "Invoice" writes "invoice" at 0.00002): such a
    // figure says nothing of how sure the model was.
    if (profile.fields()[i].has_vocabulary()) {
      continue;
    }
    if (sure[i] && util::to_lower(values[i]) != naming::UNKNOWN) {
      out.emplace_back(profile.fields()[i].name, *sure[i]);
    }
  }
  return out;
}

} // namespace

struct Engine::Analysis {
  RenameProposal proposal;
  const naming::Profile* profile = nullptr;
  bool stopped = false; // a stop ended the file's extraction; never named
  // The fields as the model read them, before the instruction pass rewrote
  // them (translated, rephrased); empty when there was no such pass.
  naming::Fields read_fields;
};

Engine::Engine(std::shared_ptr<model::VisionBackend> backend,
               std::shared_ptr<journal::History> history)
    : backend_(std::move(backend)), history_(std::move(history)) {}

std::string Engine::classify(const PlanContext& ctx, const extract::Payload& small) {
  model::DescribeOptions options;
  options.temperature = 0.0;
  if (ctx.settings.constrained_decoding) {
    options.grammar = naming::ROUTER_GRAMMAR;
    options.schema = naming::router_schema();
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
      options.schema = profile->json_schema();
    }
    options.priming = profile->priming_messages();
    options.max_tokens = model::naming_max_tokens(profile->fields().size());
    options.logprobs = true;
    double t1 = now_ms();
    const model::ScoredReply reply = backend_->describe_scored(payload, profile->system_prompt(),
                                                               profile->user_prompt(), options);
    a.proposal.raw_output = reply.text;
    a.proposal.confidence = field_confidences(*profile, reply);
    ctx.server->reached();
    naming::Fields fields = profile->parse_reply(a.proposal.raw_output);
    if (!ctx.instruction.empty()) {
      a.read_fields = fields;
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
    if (model::fails_every_file(e.failure())) {
      ctx.server->ends_run(e);
    }
    // A time-out says as little of the server being there as a refusal
    // does, and so does a load that never ends.
    if (e.failure() == model::Failure::Refused || e.failure() == model::Failure::TimedOut ||
        e.failure() == model::Failure::Loading) {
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
  // Only a text is the file's own words; a picture's index text is the
  // model's. The file's language is not known (a German letter is often
  // named in English), so its dates are read in every language names come in.
  // What the model read is checked, not what an instruction made of it: a
  // name asked for in German holds words the English letter does not.
  if (p.index_kind == "text") {
    p.grounding = naming::ground_fields(profile, a.read_fields.empty() ? p.fields : a.read_fields,
                                        p.index_content, naming::DATE_LANGUAGES);
  }
  naming::Fields work = p.fields;
  const std::string read_date = naming::take_read_date(work, profile, run.date_mode);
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
    const DatedBy dated = date_of(p.path, run.date_source, read_date, naming::stem_of(current));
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
        ctx.server->throw_if_ended();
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
        ctx.server->throw_if_ended();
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

} // namespace quillet::engine
