#include "core/search/search.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <future>
#include <set>
#include <sys/stat.h>

#include "core/config/never_analyse.h"
#include "core/embed/embeddings.h"
#include "core/extract/extensions.h"
#include "core/extract/extract.h"
#include "core/util/log.h"
#include "core/util/owned_thread.h"
#include "core/util/unicode.h"

namespace quillet::search {

namespace fs = std::filesystem;

namespace {

auto log() {
  return util::logger("search");
}

// Starts `body` on a named thread kept in `threads`; its value or its
// exception arrives through the future.
template <typename T, typename Body>
std::shared_future<T> start(std::vector<util::OwnedThread>& threads, std::string name, Body body) {
  auto promise = std::make_shared<std::promise<T>>();
  std::shared_future<T> future = promise->get_future().share();
  threads.emplace_back(std::move(name), [promise, body = std::move(body)]() mutable {
    try {
      promise->set_value(body());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future;
}

// Joins the search's threads when the search ends, also by an exception.
struct Threads {
  std::vector<util::OwnedThread> all;
  Threads() { all.reserve(4); }
  ~Threads() {
    for (auto& t : all) {
      t.join();
    }
  }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;
};

} // namespace

RowList FolderRows::get(journal::History& history, const std::string& folder) {
  // Read before the rows: a change in between makes the next call read again.
  const auto version = history.index_version();
  {
    std::lock_guard lock(lock_);
    if (rows_ && folder_ == folder && version_ == version) {
      return rows_;
    }
  }
  auto rows = std::make_shared<const std::vector<journal::IndexedFile>>(
      history.indexed_under(folder, journal::History::FileCheck::None));
  std::lock_guard lock(lock_);
  folder_ = folder;
  version_ = version;
  rows_ = rows;
  return rows;
}

LocalRead read_locally(const std::vector<std::string>& files, const std::string& query,
                       const engine::StopFn& stopped,
                       const std::function<void(std::size_t done, std::size_t total)>& progress) {
  std::vector<std::string> terms;
  for (const auto& term : util::split_white_space(util::to_code_points(query))) {
    terms.push_back(util::case_fold(util::from_code_points(term)));
  }
  extract::ExtractControl control;
  control.should_stop = stopped;
  control.root = extract::resolved_common_folder(files);
  struct Hit {
    journal::IndexedFile file;
    int score;
  };
  std::vector<Hit> hits;
  LocalRead out;
  std::size_t done = 0;
  for (; done < files.size() && !stopped(); ++done) {
    progress(done + 1, files.size());
    const std::string& path = files[done];
    std::optional<std::string> text;
    try {
      text = extract::extract_text(path, control);
    } catch (const extract::ExtractStopped&) {
      break;
    } catch (const std::exception& e) {
      log()->debug("keyword search could not read {}: {}", path, e.what());
    }
    if (!text) {
      ++out.unreadable; // its name is searched all the same
    }
    const std::string folded =
        util::case_fold(fs::path(path).filename().string() + " " + text.value_or(""));
    int score = 0;
    for (const auto& t : terms) {
      score += folded.find(t) != std::string::npos ? 1 : 0;
    }
    if (score > 0) {
      const bool image = extract::IMAGE_EXTS.count(extract::file_extension(path)) > 0;
      hits.push_back({{path, image ? "image" : "text", text.value_or(""), 0.0, {}, {}}, score});
    }
  }
  out.unreadable += files.size() - done; // not reached before a stop
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.score > b.score; });
  for (auto& h : hits) {
    out.matches.push_back(std::move(h.file));
  }
  return out;
}

void run(const Request& request, const Sources& sources, const engine::StopFn& stopped,
         const std::function<void(Event)>& on_event) {
  const std::string& folder = request.folder;
  const std::string& query = request.query;
  journal::History& history = *sources.history;
  const std::shared_ptr<engine::Engine>& engine = sources.engine;
  const config::Settings& live = *sources.live;
  FolderRows own_rows;
  FolderRows& row_cache = sources.rows ? *sources.rows : own_rows;
  Threads threads; // declared after what the threads read, so joined before it goes

  // The folder is listed, and compared with what the index has read, while
  // the search itself starts on the rows the index holds: new files are
  // rare once a folder has been searched, and only then is the search
  // done again after reading them.
  // Files the user keeps private are neither read nor shown, even when the
  // index holds them from before they were listed in "Never analyse".
  const config::StringList never = live.never_analyse;
  const auto kept_private = [never](const std::string& path) {
    return config::never_analyse_match(never, path).has_value();
  };
  const std::shared_future<std::vector<std::string>> listing =
      start<std::vector<std::string>>(threads.all, "search-list", [&folder, kept_private] {
        auto files = engine::scan_files(folder);
        std::erase_if(files, kept_private);
        return files;
      });
  // A row's file is there when the listing has it or, for a file in a
  // subfolder or one the listing did not take, when the file system says so.
  const auto still_there = [listing, kept_private](const journal::IndexedFile& row) {
    if (kept_private(row.path)) {
      return false;
    }
    const std::vector<std::string>& files = listing.get();
    struct stat st {};
    return std::binary_search(files.begin(), files.end(), row.path) ||
           ::stat(row.path.c_str(), &st) == 0;
  };
  // Every row of the folder; whether its file is still there is asked
  // where it matters (still_there), once the listing is done.
  const auto read_rows = [&row_cache, &history, &folder] { return row_cache.get(history, folder); };
  std::shared_future<RowList> rows_now;
  if (engine || live.use_embeddings) {
    rows_now = start<RowList>(threads.all, "search-rows", read_rows);
  }
  // The files the index has not read yet.
  const std::shared_future<std::vector<std::string>> fresh_files =
      start<std::vector<std::string>>(threads.all, "search-survey", [&history, listing] {
        const std::vector<std::string>& files = listing.get();
        const std::set<std::string> indexed = history.indexed_paths();
        std::vector<std::string> out;
        for (const auto& f : files) {
          if (indexed.count(f) == 0) {
            out.push_back(f);
          }
        }
        return out;
      });

  std::optional<embed::Embedder> embedder;
  if (live.use_embeddings) {
    embedder.emplace(live.fallback_base_url, live.embed_model);
    if (!embedder->available()) {
      embedder.reset();
    }
  }
  auto rank_rows = [&](const std::vector<journal::IndexedFile>& items) {
    embed::EmbedStore store; // closed when the ranking ends, also by an error
    return embed::rank(
        items, query, *embedder, store, 0.4, 50,
        [&on_event](std::size_t done, std::size_t total) {
          on_event(Progress{Progress::Step::Embedding, done, total});
        },
        still_there);
  };
  std::optional<std::vector<embed::Ranked>> ranked;
  std::optional<std::vector<journal::IndexedFile>> found;
  if (embedder) {
    ranked = rank_rows(*rows_now.get());
  } else if (!engine) {
    found = history.search_files(query, KEYWORD_LIMIT, folder);
  }

  const std::vector<std::string> fresh = fresh_files.get();
  if (listing.get().empty()) {
    End none;
    none.ending = End::Ending::NoFiles;
    none.stopped = stopped();
    on_event(std::move(none));
    return;
  }
  bool reread = false; // the rows read before the new files were are stale
  if (engine && !fresh.empty() && !stopped()) {
    // New files are read as the Rename page would name them now.
    const engine::SharedRunOptions choices =
        sources.run
            ? sources.run
            : std::make_shared<const engine::RunOptions>(engine::RunOptions::saved_defaults(live));
    engine::FileRunOptions options;
    options.should_stop = stopped;
    options.pacing = sources.pacing;
    options.caller = "search";
    const std::size_t total = fresh.size();
    options.on_proposal = [&on_event, total](std::size_t done, const engine::RenameProposal&) {
      on_event(Progress{Progress::Step::ReadingNew, done, total});
    };
    // Only the index rows planning leaves behind are wanted here; what was
    // read or ranked before them is done again.
    engine::run_files(*engine, fresh, *choices, live, options);
    reread = true;
    ranked.reset();
  }
  if (stopped()) {
    End early;
    early.ending = End::Ending::Stopped;
    early.stopped = true;
    early.files = listing.get();
    on_event(std::move(early));
    return;
  }
  const auto folder_now = [&] {
    return *(rows_now.valid() && !reread ? rows_now.get() : read_rows());
  };
  // The rows of the folder whose files are still there.
  auto candidates = [&] {
    std::vector<journal::IndexedFile> rows = folder_now();
    std::erase_if(rows, [&](const journal::IndexedFile& row) { return !still_there(row); });
    return rows;
  };
  std::set<std::string> emitted;
  auto emit = [&](std::vector<Match> found_now) {
    Matches out;
    for (auto& m : found_now) {
      if (emitted.insert(m.file.path).second) {
        out.matches.push_back(std::move(m));
      }
    }
    if (!out.matches.empty()) {
      on_event(std::move(out));
    }
  };
  const auto matches_of = [](const std::vector<journal::IndexedFile>& files, Reason reason,
                             std::size_t limit = SIZE_MAX) {
    std::vector<Match> out;
    for (const auto& f : files) {
      if (out.size() >= limit) {
        break;
      }
      out.push_back({f, reason, std::nullopt});
    }
    return out;
  };

  End end;
  if (embedder) {
    if (!ranked) {
      ranked = rank_rows(folder_now());
    }
    std::vector<Match> rows;
    for (const auto& r : *ranked) {
      rows.push_back({r.item, Reason::Embedding, r.score});
    }
    emit(std::move(rows));
    end.mode = "embeddings \u00b7 " + embedder->model();
  } else if (engine) {
    on_event(Progress{Progress::Step::Judging, 0, 0});
    engine::SearchCallbacks callbacks;
    callbacks.should_stop = stopped;
    callbacks.on_match = [&](const std::vector<journal::IndexedFile>& judged) {
      emit(matches_of(judged, Reason::Judge));
    };
    callbacks.on_word_match = [&](const std::vector<journal::IndexedFile>& by_words,
                                  engine::WordMatch how) {
      emit(matches_of(by_words,
                      how == engine::WordMatch::EveryWord ? Reason::EveryWord : Reason::Keyword));
    };
    end.mode = engine->semantic_search(query, candidates(), callbacks).mode;
  } else {
    emit(matches_of(*found, Reason::Keyword));
    end.unread = fresh.size();
    if (emitted.empty() && !fresh.empty() && !stopped()) {
      // Before saying nothing matches, the files the model never read are
      // read here, as far as that needs no model. Only then: it is done
      // again at every search, and what the index holds answers at once.
      const LocalRead local =
          read_locally(fresh, query, stopped, [&on_event](std::size_t done, std::size_t total) {
            on_event(Progress{Progress::Step::ReadingLocal, done, total});
          });
      emit(matches_of(local.matches, Reason::Keyword, KEYWORD_LIMIT));
      end.unread = local.unreadable;
    }
    end.mode = "keyword (no model server)";
  }
  end.ending = End::Ending::Searched;
  end.stopped = stopped();
  end.count = emitted.size();
  end.files = listing.get();
  on_event(std::move(end));
}

} // namespace quillet::search
