/*
 * Checks the profiles that tell the model which fields to extract and turn its answer back into
 * values. One list of fields feeds the example line, the system prompt, the grammar and the reply
 * parser, so a change to a field shows up in several of these tests. Built-in profiles are tested
 * first; the fixture then writes JSON files into the user's profile folder and loads them over the
 * built-ins. The last test pins the constants used to sort files into profiles.
 */
#include "core/naming/profiles.h"

#include <gtest/gtest.h>

#include "core/config/app_dir.h"
#include "support/temp_home.h"

namespace quillet::naming {
namespace {

using test_support::write_text;

const Profile& builtin(const std::string& name) {
  const Profile* p = find_profile(builtin_profiles(), name);
  EXPECT_NE(p, nullptr) << name;
  return *p;
}

// Drops the field names and keeps the order, so a parsed reply can be compared with a plain list.
std::vector<std::string> values(const Fields& fields) {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields) {
    out.push_back(v);
  }
  return out;
}

TEST(Profiles, BuiltinsInOrderWithPlaceholderExamples) {
  // The order matters as well as the names, since other tests here look up profiles by position.
  const auto& all = builtin_profiles();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first, "generic");
  EXPECT_EQ(all[1].first, "product_catalog");
  EXPECT_EQ(all[2].first, "document");
  // A field with a vocabulary is shown by one of its words, such as photo, and a free field by a
  // placeholder in angle brackets. The date is shown as a pattern, so the example offers no real
  // date to copy.
  EXPECT_EQ(builtin("generic").prompt_example(), "<subject> | <detail> | photo");
  EXPECT_EQ(builtin("product_catalog").prompt_example(),
            "mens | <color> | shirt | cotton | <details>");
  EXPECT_EQ(builtin("document").prompt_example(), "YYYY-MM-DD | <sender> | invoice | <topic>");
}

TEST(Profiles, DocumentSystemPromptIsAssembledLineByLine) {
  // The prompt is compared as a whole, so a change to one rule, field hint or vocabulary word has
  // to be repeated here. The field lines stand in the order of the format line above them, and the
  // example reply comes last.
  const std::string expected =
      "You are a document filing assistant. Identify what this document is.\n"
      "Reply with EXACTLY one line in this format:\n"
      "date | sender | doctype | topic\n"
      "\n"
      "Rules:\n"
      "- date: the document's main date in YYYY-MM-DD format (use YYYY-MM if the day is not "
      "shown); expand a 2-digit year to four digits in the 2000s (a year shown as 24 means 2024); "
      "prefer the issue date over due dates; use ONLY a date actually printed on the document, and "
      "answer unknown if none is clearly shown \u2014 never invent or guess one, or unknown\n"
      "- sender: who issued or wrote the document \u2014 company or person name, 1-4 words, no "
      "addresses, or unknown\n"
      "- doctype: one of invoice, receipt, contract, letter, statement, report, form, certificate, "
      "resume, manual, ticket, note, minutes, memo, budget, presentation, proposal, policy, email, "
      "agreement, quote, or unknown\n"
      "- topic: what the document is about, 2-4 words, or unknown\n"
      "- Only write 'unknown' when a field is truly impossible to tell\n"
      "- Write every value in English\n"
      "- Use only what is actually visible in the file; if something is not shown, the field is "
      "unknown\n"
      "- Copy company names, people's names, brands and acronyms exactly as they are written\n"
      "- State what is there, not how good it looks\n"
      "- In the free-text fields, name the subject itself rather than the kind of file \u2014 "
      "'golden retriever' rather than 'photo of a dog'\n"
      "- Give the free-text fields different words from each other, so each one adds something "
      "new\n"
      "- Reply with ONLY the pipe-delimited line. No greetings, no extra words.\n"
      "\n"
      "Example reply:\n"
      "YYYY-MM-DD | <sender> | invoice | <topic>";
  EXPECT_EQ(builtin("document").system_prompt(), expected);
}

TEST(Profiles, PrimingMessagesOnlyForADemo) {
  // A profile without a demo yields no messages at all, not a pair with empty text.
  EXPECT_TRUE(builtin("generic").priming_messages().empty());
  auto msgs = builtin("document").priming_messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["role"], "user");
  EXPECT_EQ(msgs[0]["content"][0]["type"], "text");
  // The user's turn holds a list of content parts, while the assistant's turn below holds a plain
  // string.
  EXPECT_EQ(msgs[0]["content"][0]["text"],
            "Extract filing fields from this document.\n\nFile content:\n"
            "ACME INSURANCE\nInvoice\nAuto policy renewal premium");
  // The demo text contains no date, so the model is shown answering unknown instead of inventing
  // one.
  EXPECT_EQ(msgs[1], (nlohmann::json{
                         {"role", "assistant"},
                         {"content", "unknown | acme insurance | invoice | car policy renewal"}}));
}

TEST(Profiles, ProductCatalogGrammar) {
  // Rules are numbered by field position, so f1 and f4 are the free fields color and details, and
  // both refer to the shared text rule appended at the end. Each vocabulary gets unknown as an
  // additional choice, which leaves the model a way out when no word fits.
  EXPECT_EQ(
      builtin("product_catalog").gbnf_grammar(),
      "root ::= f0 \" | \" f1 \" | \" f2 \" | \" f3 \" | \" f4\n"
      "f0 ::= \"mens\" | \"womens\" | \"boys\" | \"girls\" | \"baby\" | \"unknown\"\n"
      "f1 ::= text\n"
      "f2 ::= \"shirt\" | \"tshirt\" | \"hoodie\" | \"jacket\" | \"pants\" | \"jeans\" | "
      "\"shorts\" | \"dress\" | \"skirt\" | \"socks\" | \"shoes\" | \"hat\" | \"accessories\" "
      "| \"onesie\" | \"bodysuit\" | \"sweater\" | \"sweatshirt\" | \"vest\" | \"sleepwear\" "
      "| \"swimwear\" | \"unknown\"\n"
      "f3 ::= \"cotton\" | \"denim\" | \"polyester\" | \"knit\" | \"fleece\" | \"leather\" | "
      "\"wool\" | \"mesh\" | \"nylon\" | \"spandex\" | \"ribbed\" | \"corduroy\" | \"terry\" | "
      "\"unknown\"\n"
      "f4 ::= text\n" +
          text_rule());
}

TEST(Profiles, ParseReply) {
  struct Case {
    const char* name;
    const char* profile;
    std::string reply;
    std::vector<std::string> expected;
  };
  // The last line with a pipe is taken as the answer, which skips greetings before it and thanks
  // after it. Copying the placeholders or the demo turns all fields into unknown, even where a
  // piece such as photo would be a valid word. Missing or empty pieces become unknown, and surplus
  // ones are ignored. Values are lower-cased, and a word outside the vocabulary, like the Japanese
  // one for the doctype, becomes unknown.
  const std::vector<Case> cases = {
      {"greeting line then answer, alias applied",
       "generic",
       "Sure, here it is:\nGolden Retriever | Running on Beach | Photograph",
       {"golden retriever", "running on beach", "photo"}},
      {"placeholder copied without brackets",
       "generic",
       "subject | detail | photo",
       {"unknown", "unknown", "unknown"}},
      {"demo reply copied",
       "document",
       "unknown | ACME Insurance | Invoice | car policy renewal",
       {"unknown", "unknown", "unknown", "unknown"}},
      {"fewer pieces than fields",
       "product_catalog",
       "mens | navy",
       {"mens", "navy", "unknown", "unknown", "unknown"}},
      {"no pipe: whole reply is the first field",
       "generic",
       "photo",
       {"photo", "unknown", "unknown"}},
      {"extra pieces ignored", "generic", "a | b | chart | extra | more", {"a", "b", "chart"}},
      {"empty piece becomes unknown", "generic", "cat |  | logo", {"cat", "unknown", "logo"}},
      {"last line with a pipe wins",
       "generic",
       "x | y | photo\nbetter | answer | logo\nthanks",
       {"better", "answer", "logo"}},
      // An empty demo text never matches: a reply whose normalised form is
      // empty (all Japanese) is still an answer.
      {"empty demo never matches an all-Japanese reply",
       "generic",
       "犬 | 浜辺 | 写真",
       {"犬", "浜辺", "unknown"}},
      {"lines end at CR too", "generic", "note\rcat | sofa | photo", {"cat", "sofa", "photo"}},
      {"lines end at CR LF", "generic", "note\r\ncat | sofa | logo\r\n", {"cat", "sofa", "logo"}},
      {"non-breaking and ideographic spaces are trimmed",
       "generic",
       "\u00a0cat\u3000| sofa\u00a0| logo",
       {"cat", "sofa", "logo"}},
      {"values lower-cased with full mapping",
       "generic",
       "STRASSE İ | X | logo",
       {"strasse i\u0307", "x", "logo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(values(builtin(c.profile).parse_reply(c.reply)), c.expected);
  }
}

TEST(Profiles, Clamp) {
  // Position 2 is the garment field with a vocabulary; position 1, used below, is the free color
  // field.
  const auto& cat = builtin("product_catalog").fields()[2];
  EXPECT_EQ(cat.clamp("tshirt"), "tshirt");
  // Matching ignores case and the hyphen, and must settle on tshirt although shirt is a word of
  // the vocabulary too.
  EXPECT_EQ(cat.clamp("T-Shirt"), "tshirt");
  // No entry equals the whole value, so the vocabulary word contained in it is used.
  EXPECT_EQ(cat.clamp("Polo Shirt"), "shirt");
  EXPECT_EQ(cat.clamp("linen"), "unknown");
  const auto& color = builtin("product_catalog").fields()[1];
  // A free field has no vocabulary to fit, so the value comes back unchanged, capitals included.
  EXPECT_EQ(color.clamp("Deep Navy"), "Deep Navy");
}

class UserProfilesTest : public test_support::HomeTest {};

TEST_F(UserProfilesTest, UserProfileReplacesBuiltinInPlaceAndBrokenFilesAreSkipped) {
  const auto dir = config::user_profile_dir();
  // Bears the name of a built-in profile, so it must take over that place in the list and not be
  // added at the end.
  write_text(dir / "a.json", R"({"name": "generic", "fields": [{"name": "what"}],
                                   "template": "{what}"})");
  write_text(dir / "b.json", "{not json");
  // Valid JSON, but without a list of fields, so it is skipped like the file that cannot be
  // parsed.
  write_text(dir / "c.json", R"({"name": "nofields", "template": "{x}"})");
  // The quotes and the backslash in the vocabulary are there to test the escaping in the grammar
  // further down.
  write_text(dir / "d.json", R"({"name": "mine", "template": "{kind}-{x}", "fields": [
      {"name": "kind", "allowed": ["say \"hi\"", "b\\c"], "aliases": {"hello": "say \"hi\""}},
      {"name": "x", "hint": "a thing"}]})");
  write_text(dir / "notes.txt", "ignored");
  // Nested 200,000 levels deep: skipped like any broken file, not a crash.
  write_text(dir / "e.json", R"({"name": "deep", "template": "{x}", "fields": )" +
                                 std::string(200000, '[') + std::string(200000, ']') + "}");

  ProfileMap all = get_profiles();
  // Three built-in profiles, one of them replaced, plus mine. The broken files and notes.txt add
  // nothing and do not stop the others from loading.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].first, "generic");
  EXPECT_EQ(all[0].second.template_text(), "{what}");
  // The file sets no introduction of its own, so the default one is used; its first sentence is 32
  // characters long.
  EXPECT_EQ(all[0].second.system_prompt().substr(0, 32), "You are a file naming assistant.");
  EXPECT_EQ(all[3].first, "mine");
  const Profile& mine = all[3].second;
  // Unescaped, the inner quotes would end the grammar string early, and the backslash would be
  // read as the start of an escape.
  EXPECT_NE(mine.gbnf_grammar().find(R"(f0 ::= "say \"hi\"" | "b\\c" | "unknown")"),
            std::string::npos);
  // Goes through the alias hello, which is found regardless of case, to the vocabulary word it
  // stands for.
  EXPECT_EQ(mine.fields()[0].clamp("HELLO"), "say \"hi\"");
  EXPECT_EQ(mine.user_prompt(), "Extract naming fields from this file.");
}

TEST_F(UserProfilesTest, EmptyVocabularyIsAVocabularyWithNoWords) {
  // An empty allowed list is not the same as a missing one: it still limits the field, but to no
  // words.
  write_text(config::user_profile_dir() / "e.json",
             R"({"name": "e", "template": "{a}", "fields": [{"name": "a", "allowed": []}]})");
  ProfileMap users = load_user_profiles();
  ASSERT_EQ(users.size(), 1u);
  const Profile& p = users[0].second;
  // clamp and the grammar: no words, so always "unknown"
  EXPECT_EQ(p.fields()[0].clamp("anything"), "unknown");
  // With no words to list, unknown is the only choice left in the rule.
  EXPECT_NE(p.gbnf_grammar().find("f0 ::= \"unknown\""), std::string::npos);
  // the prompt line and the placeholder: a free field
  EXPECT_EQ(p.prompt_example(), "<a>");
  EXPECT_NE(p.system_prompt().find("- a: a short lowercase phrase (1-4 words), or unknown"),
            std::string::npos);
}

TEST(Router, Constants) {
  ASSERT_EQ(AUTO_ROUTES.size(), 3u);
  EXPECT_EQ(AUTO_ROUTES[0], (std::pair<std::string, std::string>{"product", "product_catalog"}));
  // The grammar permits exactly these three words, so a change here has to be matched where the
  // answer is looked up.
  EXPECT_EQ(std::string(ROUTER_GRAMMAR), "root ::= \"product\" | \"document\" | \"other\"");
  // Only the first 63 characters are pinned, which leaves the rest of the prompt free to change.
  EXPECT_EQ(std::string(ROUTER_SYSTEM_PROMPT).substr(0, 63),
            "You are a file classifier. Look at the content and classify it.");
}

} // namespace
} // namespace quillet::naming
