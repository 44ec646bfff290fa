// The test model server's replies: the chat completions as llama-server and
// Ollama answer them (scripted rules, made-up fields that follow the
// request's format, grammar or schema, thinking, runaway and context limits,
// log probabilities) and the embeddings of a text.

#include "support/model_server.h"

#include <chrono>
#include <cmath>
#include <sstream>

#include "core/util/unicode.h"

namespace quillet::test_support {

using nlohmann::json;

namespace {

// view_of divides its hash by 10, the length of this list, to draw a second word; change the two
// together.
const std::vector<std::string> IMAGE_WORDS = {"sunset",  "harbor",  "meadow", "bicycle", "lantern",
                                              "granite", "orchard", "violin", "glacier", "teapot"};

// Splits at ASCII characters that are neither letters nor digits and lowercases ASCII letters.
// Pieces under two bytes are dropped, so "A 3-page Harbor" gives "page" and "harbor". The size is
// in bytes, so a single accented letter still counts as a word.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (word.size() >= 2) {
      out.push_back(word);
    }
    word.clear();
  };
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) {
      word.push_back(static_cast<char>(std::tolower(u)));
    } else if (u >= 0x80) {
      word.push_back(c); // a letter of another script, left as written
    } else {
      flush();
    }
  }
  // The last word has no separator after it to push it out.
  flush();
  return out;
}

// The multiplication wraps modulo 2^64 by design. The result depends on the bytes alone, so a text
// gets the same words and vector slots in every run, which std::hash does not promise.
std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

struct RequestView {
  std::string system;
  std::string user_text;
  std::string content; // what follows "File content:\n", or the image's words
  bool has_image = false;
};

RequestView view_of(const json& request) {
  RequestView v;
  if (!request.contains("messages") || !request["messages"].is_array()) {
    // An empty view has no system prompt, so default_reply answers "ok" for such a request.
    return v;
  }
  const json& messages = request["messages"];
  if (!messages.empty() && messages[0].value("role", "") == "system") {
    v.system = messages[0].value("content", "");
  }
  // The last message is taken for the user's without a look at its role, so earlier turns do not
  // influence the reply.
  const json& user = messages.back();
  if (user.contains("content") && user["content"].is_array()) {
    for (const auto& part : user["content"]) {
      if (part.value("type", "") == "image_url") {
        v.has_image = true;
        std::string url = part["image_url"].value("url", "");
        // The URL stands in for the picture: the same one always gets the same two words. A hash
        // of 123 picks entries 3 and 2, "bicycle meadow". With several images the last one
        // decides.
        std::uint64_t h = fnv1a(url);
        v.content =
            IMAGE_WORDS[h % IMAGE_WORDS.size()] + " " + IMAGE_WORDS[(h / 10) % IMAGE_WORDS.size()];
      } else if (part.value("type", "") == "text") {
        v.user_text += part.value("text", "");
      }
    }
  } else if (user.contains("content") && user["content"].is_string()) {
    v.user_text = user["content"].get<std::string>();
  }
  // Searched after all parts are joined, so file text replaces the words of an image when a
  // request has both. The marker is 14 bytes long.
  auto at = v.user_text.find("File content:\n");
  if (at != std::string::npos) {
    v.content = v.user_text.substr(at + 14);
  }
  return v;
}

// Returns the first ten characters shaped like 2024-05-17. Only the shape is tested, so month 99
// would pass too. Adding 10 to i, rather than subtracting it from the size, keeps short texts from
// wrapping around.
std::string find_date(const std::string& text) {
  for (std::size_t i = 0; i + 10 <= text.size(); ++i) {
    bool ok = true;
    for (std::size_t k = 0; k < 10 && ok; ++k) {
      char c = text[i + k];
      ok = (k == 4 || k == 7) ? c == '-' : std::isdigit(static_cast<unsigned char>(c)) != 0;
    }
    if (ok) {
      return text.substr(i, 10);
    }
  }
  return "unknown";
}

// One code point from UTF-8 at `at` (advanced past it); U+FFFD for a bad byte.
char32_t next_code_point(const std::string& text, std::size_t& at) {
  const auto b = static_cast<unsigned char>(text[at]);
  // The leading bits tell how many bytes follow: 110 one, 1110 two, 11110 three. A stray
  // continuation byte matches none of them and gives -1.
  const int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
  // A bad lead byte or a sequence cut off by the end uses up one byte. Since every call advances,
  // the loops that call this come to an end.
  if (extra < 0 || at + static_cast<std::size_t>(extra) >= text.size()) {
    ++at;
    return 0xFFFD;
  }
  // The mask shrinks with the length: 0x1F, 0x0F, 0x07. For the bytes C3 A9 the lead leaves 3, and
  // (3 << 6) | 0x29 is U+00E9.
  char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
  ++at;
  for (int k = 0; k < extra; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[at++]) & 0x3F);
  }
  return cp;
}

using CharClass = std::vector<std::pair<char32_t, char32_t>>;

// One character of a GBNF class at `at`: a \u, \U or \x escape, another
// escaped character, or a UTF-8 character.
char32_t class_char(const std::string& g, std::size_t& at) {
  if (g[at] != '\\') {
    return next_code_point(g, at);
  }
  const char kind = g[at + 1];
  const int digits = kind == 'u' ? 4 : kind == 'U' ? 8 : kind == 'x' ? 2 : 0;
  if (digits == 0) {
    at += 2;
    return kind == 'n' ? '\n' : kind == 't' ? '\t' : kind == 'r' ? '\r' : kind;
  }
  const char32_t cp = static_cast<char32_t>(std::stoul(g.substr(at + 2, digits), nullptr, 16));
  at += 2 + digits;
  return cp;
}

// The class that starts at g[at] == '['; `at` ends past its ']'.
CharClass parse_class(const std::string& g, std::size_t& at) {
  CharClass out;
  ++at;
  while (at < g.size() && g[at] != ']') {
    const char32_t first = class_char(g, at);
    char32_t last = first;
    // A hyphen makes a range only when something other than the closing bracket follows, so [a-]
    // holds the two characters "a" and "-". An escaped bracket is consumed by class_char and does
    // not end the class.
    if (at + 1 < g.size() && g[at] == '-' && g[at + 1] != ']') {
      ++at;
      last = class_char(g, at);
    }
    out.emplace_back(first, last);
  }
  ++at;
  return out;
}

bool in_class(const CharClass& c, char32_t cp) {
  for (const auto& [first, last] : c) {
    if (cp >= first && cp <= last) {
      return true;
    }
  }
  return false;
}

// A free-text value as a model bound by the grammar's `text ::= [A] [B]{0,N}`
// rule would write it: characters the rule does not admit are left out.
std::string follow_text_rule(const std::string& grammar, const std::string& value) {
  const auto rule = grammar.find("text ::= [");
  if (rule == std::string::npos) {
    return value;
  }
  // The opening bracket is nine bytes into the match, and parse_class expects to start on it.
  std::size_t at = rule + 9;
  const CharClass head = parse_class(grammar, at);
  while (at < grammar.size() && grammar[at] == ' ') {
    ++at;
  }
  const CharClass tail = parse_class(grammar, at);
  // The limit counts the head character as well, so {0,46} allows 47 characters, the same as the
  // default for a rule without that bound.
  std::size_t limit = 47;
  if (grammar.compare(at, 3, "{0,") == 0) {
    limit = 1 + std::stoul(grammar.substr(at + 3));
  }
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < value.size() && count < limit;) {
    const char32_t cp = next_code_point(value, i);
    // The head class applies until one character has been accepted, not just to the first of the
    // value. With head [a-z] and tail [a-z ], "3d cat" loses the 3 and becomes "d cat".
    if (count == 0 ? in_class(head, cp) : in_class(tail, cp)) {
      util::append_code_point(out, cp);
      ++count;
    }
  }
  // The cut at the limit, or dropped characters, can leave spaces at the end. A value with nothing
  // left becomes "unknown", so a field is not left blank.
  while (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  return out.empty() ? "unknown" : out;
}

bool thinking_turned_off(const json& body) {
  if (!body.is_object()) {
    return false;
  }
  // The null default keeps a missing or oddly typed field from throwing. Null equals neither
  // "none" nor false, so thinking stays on unless the request clearly turns it off.
  if (body.value("reasoning_effort", json()) == "none") {
    return true;
  }
  const json kwargs = body.value("chat_template_kwargs", json());
  return kwargs.is_object() && kwargs.value("enable_thinking", json()) == false;
}

// The schema a request's response_format carries, or null.
json schema_of(const json& body) {
  if (!body.is_object() || !body.contains("response_format")) {
    return nullptr;
  }
  const json& format = body["response_format"];
  if (format.value("type", "") != "json_schema" || !format.contains("json_schema")) {
    return nullptr;
  }
  return format["json_schema"].value("schema", json());
}

} // namespace

// Works from the system prompt's own wording: the phrases searched for here must match the prompts
// exactly, or the reply falls back to "ok". The one-word question is tested first, then the format
// line is split into fields and a value is made up for each.
std::string default_reply(const json& chat_request) {
  RequestView v = view_of(chat_request);
  if (v.system.find("Reply with EXACTLY one word") != std::string::npos) {
    return v.has_image ? "other" : "document";
  }
  const std::string marker = "Reply with EXACTLY one line in this format:\n";
  auto at = v.system.find(marker);
  if (at == std::string::npos) {
    return "ok";
  }
  std::string rest = v.system.substr(at + marker.size());
  std::string format_line = rest.substr(0, rest.find('\n'));
  std::vector<std::string> fields;
  for (std::size_t start = 0;;) {
    auto bar = format_line.find(" | ", start);
    // For the last field bar is npos, and the resulting huge count is cut by substr to the rest of
    // the line. "date | type" gives "date" and "type".
    fields.push_back(format_line.substr(start, bar - start));
    if (bar == std::string::npos) {
      break;
    }
    start = bar + 3;
  }
  std::vector<std::string> content_words = words_of(v.content);
  // Shared by the free-text fields, each of which takes the next two words. For "Harbor invoice
  // March total" the first gets "harbor invoice", the second "march total" and a third "unknown".
  std::size_t next_word = 0;
  const std::string grammar =
      chat_request.is_object() && chat_request.value("grammar", json()).is_string()
          ? chat_request["grammar"].get<std::string>()
          : std::string();
  std::vector<std::string> values;
  for (const auto& field : fields) {
    const std::string rule_prefix = "\n- " + field + ": one of ";
    auto rule = v.system.find(rule_prefix);
    if (field == "date") {
      values.push_back(find_date(v.content));
    } else if (rule != std::string::npos) {
      // From "one of invoice, letter, or unknown" this keeps "invoice, letter", which is then
      // split at the commas.
      std::string list = v.system.substr(rule + rule_prefix.size());
      list = list.substr(0, list.find(", or unknown"));
      std::vector<std::string> words;
      std::stringstream ss(list);
      for (std::string w; std::getline(ss, w, ',');) {
        words.push_back(w.substr(w.find_first_not_of(' ')));
      }
      // The first choice is the fallback. Otherwise the order of the list decides, not the order
      // in the content. Content words are lowercase and hold no ASCII punctuation, so a choice
      // with a capital or a hyphen cannot match.
      std::string chosen = words.empty() ? "unknown" : words.front();
      for (const auto& w : words) {
        if (std::find(content_words.begin(), content_words.end(), w) != content_words.end()) {
          chosen = w;
          break;
        }
      }
      values.push_back(chosen);
    } else {
      std::string value;
      for (int k = 0; k < 2 && next_word < content_words.size(); ++k) {
        value += (value.empty() ? "" : " ") + content_words[next_word++];
      }
      values.push_back(value.empty() ? "unknown" : follow_text_rule(grammar, value));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += (i ? " | " : "") + values[i];
  }
  return out;
}

json default_schema_reply(const json& chat_request) {
  const json schema = schema_of(chat_request);
  json out = json::object();
  // Without a schema that names properties the reply is an empty object, which still parses as
  // JSON.
  if (!schema.is_object() || !schema.contains("properties")) {
    return out;
  }
  const std::string line = default_reply(chat_request);
  std::vector<std::string> values;
  for (std::size_t start = 0;;) {
    auto bar = line.find(" | ", start);
    values.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) {
      break;
    }
    start = bar + 3;
  }
  std::size_t i = 0;
  for (const auto& [name, property] : schema["properties"].items()) {
    std::string value = i < values.size() ? values[i] : "unknown";
    if (property.contains("enum") && property["enum"].is_array() && !property["enum"].empty()) {
      bool allowed = false;
      for (const auto& word : property["enum"]) {
        allowed = allowed || word == value;
      }
      // A made-up value outside the enum is swapped for its last entry, because a reply bound by
      // the schema could not contain it.
      if (!allowed) {
        value = property["enum"].back().get<std::string>();
      }
    }
    out[name] = value;
    ++i;
  }
  return out;
}

std::vector<float> embed_text(const std::string& text, int dims) {
  // At least one slot, even for dims of 0 or less, since the hash is taken modulo the size.
  std::vector<float> v(static_cast<std::size_t>(std::max(1, dims)), 0.0f);
  for (const auto& w : words_of(text)) {
    // Words that share a slot add up. "cat cat dog" in two different slots gives 2 and 1, which
    // become about 0.894 and 0.447 after division by the root of 5.
    v[fnv1a(w) % v.size()] += 1.0f;
  }
  double norm = 0;
  for (float x : v) {
    norm += static_cast<double>(x) * x;
  }
  // A text without words would divide by zero below; the first axis is returned instead, so the
  // vector still has length one.
  if (norm == 0) {
    v[0] = 1.0f;
    return v;
  }
  for (float& x : v) {
    x = static_cast<float>(x / std::sqrt(norm));
  }
  return v;
}

// Works in the order a server would refuse: model name, context size, then the scripted rules, and
// only then the content. A request turned away by the early checks uses up none of a rule's
// `times`. Thinking, runaway and log probabilities are layered on the content afterwards, and
// every return has set *status first.
json ModelServer::answer_chat(const RecordedRequest& request, int* status) {
  json body = request.json();
  const std::string model = body.is_object() ? body.value("model", "") : "";
  if (!options_.router_models.empty()) {
    bool listed = false;
    for (const auto& m : options_.router_models) {
      listed = listed || m.id == model;
    }
    if (!listed) {
      *status = 400;
      return {{"error",
               {{"code", 400},
                {"message", model.empty() ? "model name is missing from the request"
                                          : "model '" + model + "' not found"},
                {"type", "invalid_request_error"}}}};
    }
  }
  if (options_.ollama) {
    bool listed = false;
    for (const auto& m : options_.ollama_models) {
      // A name without a tag also finds the listed ":latest" model, so "llava" matches
      // "llava:latest".
      listed = listed || m.name == model || m.name == model + ":latest";
    }
    if (!listed) {
      *status = 404;
      return {{"error",
               {{"message", "model \"" + model + "\" not found, try pulling it first"},
                {"type", "api_error"},
                {"param", nullptr},
                {"code", nullptr}}}};
    }
    // Ollama's OpenAI-compatible endpoint has no grammar field.
    body.erase("grammar");
  }
  // Measured on the messages serialized as JSON, so keys, quotes and inline image data count too:
  // 300 bytes make 100 tokens. A request exactly at the limit passes.
  const int prompt_tokens =
      static_cast<int>(body.is_object() ? body.value("messages", json()).dump().size() / 3 : 0);
  if (options_.context_tokens > 0 && prompt_tokens > options_.context_tokens) {
    *status = 400;
    return {
        {"error",
         {{"code", 400},
          {"message", "request (" + std::to_string(prompt_tokens) +
                          " tokens) exceeds the available context size (" +
                          std::to_string(options_.context_tokens) + " tokens), try increasing it"},
          {"type", "exceed_context_size_error"},
          {"n_prompt_tokens", prompt_tokens},
          {"n_ctx", options_.context_tokens}}}};
  }
  bool has_image = request.body.find("\"image_url\"") != std::string::npos;
  std::optional<ReplyRule> chosen;
  {
    // Matching and counting down happen under one lock, so two simultaneous requests cannot both
    // take a rule's last use. The rule is copied out, which lets the delay below run without
    // holding up others.
    std::lock_guard lock(lock_);
    for (auto& rule : rules_) {
      // Zero means used up. A negative count is not decremented and so never gets here; the first
      // rule in the list that matches wins.
      if (rule.times == 0) {
        continue;
      }
      bool match = !rule.has_image || *rule.has_image == has_image;
      for (const auto& text : rule.contains) {
        match = match && request.body.find(text) != std::string::npos;
      }
      if (match) {
        if (rule.times > 0) {
          --rule.times;
        }
        chosen = rule;
        break;
      }
    }
  }
  if (chosen && chosen->delay_seconds > 0) {
    // In slices, so that stopping the server never waits out a long delay.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(chosen->delay_seconds);
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Checked after the delay, so a rule can script a slow failure as well as a quick one. For
  // errors the reply text serves as the message.
  if (chosen && chosen->status != 200) {
    *status = chosen->status;
    return {{"error",
             {{"message", chosen->reply.empty() ? "scripted failure" : chosen->reply},
              {"code", chosen->status}}}};
  }
  // A runaway model follows no format it is given; llama-server follows the
  // grammar over a schema, Ollama the schema alone.
  const json schema =
      !options_.runaway_without_grammar && (options_.ollama || !body.contains("grammar"))
          ? schema_of(body)
          : json();
  // A scripted reply is sent word for word, with no schema or grammar applied, so a test can also
  // script malformed answers.
  std::string content = chosen               ? chosen->reply
                        : schema.is_object() ? default_schema_reply(body).dump()
                                             : default_reply(body);
  std::string finish = "stop";
  json message = {{"role", "assistant"}};
  if (!options_.thinking.empty()) {
    const std::string thoughts = "The user wants naming fields. Let me look at the file closely.";
    const std::string field = options_.thinking == "reasoning" ? "reasoning" : "reasoning_content";
    if (!thinking_turned_off(body)) {
      // It thinks until the bound: no answer is ever written.
      const int limit = body.value("max_tokens", 8192);
      std::string long_thoughts;
      // Counts four characters to a token: max_tokens of 100 repeats the sentence until there are
      // at least 400.
      while (static_cast<int>(long_thoughts.size()) < limit * 4) {
        long_thoughts += thoughts + " ";
      }
      // The tag is left open, as the bound cuts the reply off in mid-thought. In the other modes
      // the thoughts go to their own field and the content is empty.
      if (options_.thinking == "tags") {
        content = "<think>\n" + long_thoughts;
      } else {
        content.clear();
        message[field] = long_thoughts;
      }
      finish = "length";
    } else if (options_.thinking == "tags") {
      content = "<think>\n\n</think>\n\n" + content;
    }
  }
  // Comes after the thinking step and replaces whatever content that left; scripted replies are
  // exempt. The words repeat in turn, so a limit of 12 ends in "sunset harbor ".
  if (!chosen && options_.runaway_without_grammar && body.is_object() &&
      !body.contains("grammar")) {
    // One word a token, until the bound the request set or the context ends.
    const int limit = body.value("max_tokens", 8192);
    content.clear();
    for (int i = 0; i < limit; ++i) {
      content += IMAGE_WORDS[static_cast<std::size_t>(i) % IMAGE_WORDS.size()] + " ";
    }
    finish = "length";
  }
  *status = 200;
  message["content"] = content;
  // Stays null unless both the server's options and the request ask for probabilities; the choice
  // built at the end then leaves the field out altogether.
  json logprobs;
  if (options_.logprobs && body.is_object() && body.value("logprobs", false)) {
    json tokens = json::array();
    std::string piece;
    auto flush = [&] {
      if (piece.empty()) {
        return;
      }
      bool doubtful = false;
      for (const auto& w : options_.doubtful_words) {
        doubtful = doubtful || piece.find(w) != std::string::npos;
      }
      // As probabilities these are about 0.08 and 0.98. A doubtful word only has to occur
      // somewhere inside the token.
      tokens.push_back({{"token", piece}, {"logprob", doubtful ? -2.5 : -0.02}});
      piece.clear();
    };
    for (char c : content) {
      // Bytes of multi-byte characters count as word characters, so no character is split between
      // tokens. Hyphenated names also stay whole.
      const bool word = std::isalnum(static_cast<unsigned char>(c)) || (c & 0x80) || c == '-';
      if (!word) {
        // Ends the word before the separator, then sends the separator as a token of its own.
        // "red-fox | ok" gives "red-fox", " ", "|", " ", "ok", and the tokens joined together are
        // the content again.
        flush();
        piece.push_back(c);
        flush();
      } else {
        piece.push_back(c);
      }
    }
    flush();
    logprobs = {{"content", tokens}};
  }
  // The completion count uses the same three bytes to a token and covers the content alone, so
  // thoughts sent in a separate field are not included.
  return {{"id", "chatcmpl-test"},
          {"object", "chat.completion"},
          {"model", model},
          {"choices",
           json::array({logprobs.is_null()
                            ? json{{"index", 0}, {"message", message}, {"finish_reason", finish}}
                            : json{{"index", 0},
                                   {"message", message},
                                   {"logprobs", logprobs},
                                   {"finish_reason", finish}}})},
          {"usage",
           {{"prompt_tokens", prompt_tokens},
            {"completion_tokens", static_cast<int>(content.size() / 3)},
            {"total_tokens", prompt_tokens + static_cast<int>(content.size() / 3)},
            {"prompt_tokens_details", {{"cached_tokens", 0}}}}}};
}

} // namespace quillet::test_support
