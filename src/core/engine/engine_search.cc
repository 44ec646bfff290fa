// The model-judged search: the model picks the files that match a query from
// numbered batches of indexed files, and tags images for search.

#include <algorithm>
#include <utility>

#include "core/engine/engine.h"
#include "core/engine/engine_detail.h"
#include "core/util/unicode.h"

namespace quillet::engine {

using detail::file_name;

// semantic_search reads each run of digits in the reply as a file number, so the reply format
// asked for here and the parsing there have to change together. "none" holds no digits and so
// picks nothing.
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

// image_search_attrs flattens the reply to one line and cuts it at 200, so a longer or multi-line
// answer to this prompt still ends up as one short line.
const char* const IMAGE_SEARCH_ATTRS_SYSTEM =
    "Describe this image for search in ONE short line of comma-separated tags. ALWAYS begin with "
    "whether any person is present, written exactly as 'people' or 'no people'. Then add the "
    "setting (indoor or outdoor) and the main objects, animals or subjects you actually see. Facts "
    "only, no guessing. Example: 'no people, outdoor, mountain, snow, sky'.";

// Splits the query at white space and case-folds each word: "Red  Car" gives {"red", "car"}.
// Doubled spaces add no empty word, punctuation stays part of its word, and a blank query gives an
// empty list.
std::vector<std::string> query_words(const std::string& query) {
  std::vector<std::string> words;
  std::string word;
  for (char32_t c : util::to_code_points(util::sanitize_utf8(query))) {
    if (util::is_white_space(c)) {
      if (!word.empty()) {
        words.push_back(util::case_fold(word));
      }
      word.clear();
    } else {
      util::append_code_point(word, c);
    }
  }
  if (!word.empty()) {
    words.push_back(util::case_fold(word));
  }
  return words;
}

// Only the file's text is folded here, so `words` have to come in already case-folded, as
// query_words leaves them.
bool holds_words(const journal::IndexedFile& item, const std::vector<std::string>& words,
                 WordMatch how) {
  // std::all_of is true for an empty range, so without this a blank query would match every file.
  if (words.empty()) {
    return false;
  }
  // The spaces between the parts keep a word from matching across the end of one and the start of
  // the next. Words are found as substrings, so "art" is held by "party".
  const std::string text =
      util::case_fold(file_name(item.path) + " " + item.proposed + " " + item.content);
  const auto held = [&text](const std::string& w) { return text.find(w) != std::string::npos; };
  return how == WordMatch::EveryWord ? std::all_of(words.begin(), words.end(), held)
                                     : std::any_of(words.begin(), words.end(), held);
}

// Files that hold every query word go straight into the result; the rest are listed to the model
// batch by batch, and the numbers it answers are mapped back to files. The result has the word
// matches first, then each batch's picks in the model's order, so relevance is ranked within a
// batch and not across them. With a blank query every file goes to the model.
JudgedSearch Engine::semantic_search(const std::string& query,
                                     const std::vector<journal::IndexedFile>& all_items,
                                     const SearchCallbacks& callbacks, int batch) {
  // A batch of zero would leave `start` standing still and the loop below would not end.
  batch = std::max(1, batch);
  std::vector<journal::IndexedFile> matches;
  // What the words of the query find needs no judgement, and a judge that
  // misses a file holding them all would hide what a keyword search shows.
  const std::vector<std::string> words = query_words(query);
  std::vector<journal::IndexedFile> items;
  for (const auto& item : all_items) {
    (holds_words(item, words, WordMatch::EveryWord) ? matches : items).push_back(item);
  }
  if (!matches.empty() && callbacks.on_word_match) {
    callbacks.on_word_match(matches, WordMatch::EveryWord);
  }
  int cut_parts = 0;
  const int total = static_cast<int>(items.size());
  for (int start = 0; start < total; start += batch) {
    // Polled between batches, not during a request; what was matched before the stop is still
    // returned.
    if (callbacks.should_stop && callbacks.should_stop()) {
      break;
    }
    const int end = std::min(total, start + batch);
    std::string listing;
    for (int i = start; i < end; ++i) {
      const auto& item = items[static_cast<std::size_t>(i)];
      // Numbers restart at 1 in each batch: with batches of 40, items[45] is in the second one,
      // where start is 40, and is listed as 6.
      std::string line = std::to_string(i - start + 1) + ". " +
                         (item.proposed.empty() ? file_name(item.path) : item.proposed);
      // The tags written on a file are the user's words for it as much as its name.
      if (!item.tags.empty()) {
        line += " [tags: " + item.tags + "]";
      }
      if (!item.content.empty()) {
        // The cut at 160 keeps one long file from crowding the others out of the listing.
        line += " \u2014 " + util::take(util::trim(item.content), 160);
      }
      listing += (i > start ? "\n" : "") + line;
    }
    model::DescribeOptions options;
    // The numbers of a batch, comma-separated, or "none".
    options.max_tokens = 8 * (end - start) + 16;
    std::string reply;
    try {
      reply =
          backend_->describe({"text", listing}, SEMANTIC_SEARCH_SYSTEM, "Query: " + query, options);
    } catch (const model::BackendError& e) {
      // Any other failure ends the whole search with the exception: matches already handed to the
      // callbacks stay reported, but no result is returned.
      if (e.failure() != model::Failure::ReplyCut) {
        throw;
      }
      // One part's cut-off judgement costs that part its judgement, not the
      // whole search: its files are found by their words instead.
      ++cut_parts;
      std::vector<journal::IndexedFile> by_words;
      for (int i = start; i < end; ++i) {
        // AnyWord, because EveryWord would find nothing here: the files holding all the words were
        // taken out of `items` at the start.
        if (holds_words(items[static_cast<std::size_t>(i)], words, WordMatch::AnyWord)) {
          by_words.push_back(items[static_cast<std::size_t>(i)]);
        }
      }
      matches.insert(matches.end(), by_words.begin(), by_words.end());
      if (!by_words.empty() && callbacks.on_word_match) {
        callbacks.on_word_match(by_words, WordMatch::AnyWord);
      }
      // Reported here as well, since the `continue` skips the report at the end of the loop.
      if (callbacks.on_progress) {
        callbacks.on_progress(end, total);
      }
      continue;
    }
    std::vector<int> picked;
    // -1 means that no number is being read, which keeps that state apart from a number that
    // starts with 0.
    long long number = -1;
    // Keeps a number only if it is in this batch's range and not picked yet, in the order of the
    // reply. For a batch of 3, "3, 7, 3, 1" gives {3, 1}.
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
        // The cap keeps a long run of digits from overflowing: the value stays small enough for
        // the next multiplication by 10 and for the cast to int.
        number = std::min<long long>((number < 0 ? 0 : number) * 10 + d, 1'000'000'000LL);
      } else if (number >= 0) {
        take_number();
      }
    }
    // A number at the very end of the reply has no character after it to close it.
    if (number >= 0) {
      take_number();
    }
    std::vector<journal::IndexedFile> batch_matches;
    for (int n : picked) {
      // Undoes the numbering of the listing: with start at 40, the answer 6 is items[45].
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
  std::string mode = cut_parts == 0 ? "AI judge"
                                    : "AI judge, keywords for " + std::to_string(cut_parts) +
                                          (cut_parts == 1 ? " part" : " parts") +
                                          " whose judgement was cut off";
  return {std::move(matches), std::move(mode)};
}

// A backend failure, a cut reply included, is passed on to the caller.
std::string Engine::image_search_attrs(const extract::Payload& payload) {
  model::DescribeOptions options;
  options.max_tokens = 64;
  std::string reply = backend_->describe(payload, IMAGE_SEARCH_ATTRS_SYSTEM, "Tags:", options);
  std::string collapsed;
  bool space = false;
  for (char32_t c : util::to_code_points(reply)) {
    if (util::is_white_space(c)) {
      // A space is only noted here and written before the next visible character, so leading and
      // trailing white space is dropped and inner runs become one space: " no people,\n indoor "
      // gives "no people, indoor".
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
