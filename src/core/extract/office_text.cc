/*
 * Turns the text parts of a zipped Office document into one snippet of at most TEXT_SNIPPET_CHARS
 * characters. office_text opens the archive, picks members by the file's extension, and has each
 * one streamed through a MemberSource into a libxml2 reader. ParagraphCollector or sheet_names
 * walks that reader and returns strings, which office_text appends to its lines while counting
 * characters. That count sets the budget of the next member, so reading ends early once the
 * snippet is full. Failures inside the archive travel as OfficeReadError or std::runtime_error and
 * leave as UnsupportedFileError under the file's name.
 */
#include "core/extract/office_text.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <zip.h>

#include "core/extract/extensions.h"
#include "core/extract/extract_guard.h"
#include "core/extract/payload.h"
#include "core/util/unicode.h"

namespace quillet::extract {

namespace {

// zip_discard closes the archive without trying to write anything back; the code here only reads.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Carries the detail of an archive failure up to office_text, which puts it in the brackets of its
// UnsupportedFileError.
class OfficeReadError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct ReaderFree {
  void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};
using ReaderPtr = std::unique_ptr<xmlTextReader, ReaderFree>;

// No network, no DTD loading, no entity substitution: a crafted part cannot
// fetch anything or expand entities; libxml2's amplification limits stay on.
constexpr int XML_OPTIONS = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// The first error the reader reports, kept as the detail of the failure.
void keep_first_error(void* user, const xmlError* error) {
  auto* message = static_cast<std::string*>(user);
  // Only an empty message is filled: later errors are often mere consequences of the first.
  if (message->empty() && error && error->message) {
    *message = error->message;
  }
}

[[noreturn]] void throw_xml_error(std::string message) {
  // libxml2 ends its messages with a newline, which would break the one-line error text built from
  // them.
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  throw std::runtime_error(message.empty() ? "not well-formed XML" : message);
}

// Any namespace will do, but there must be one: `w:p` and `a:p` both match "p", while a bare `<p>`
// with no default namespace does not.
bool is_ns_element(xmlTextReader* r, const char* local) {
  return xmlTextReaderConstNamespaceUri(r) != nullptr &&
         xmlStrcmp(xmlTextReaderConstLocalName(r), reinterpret_cast<const xmlChar*>(local)) == 0;
}

// Walks one XML part as a stream, in document order, and collects what
// xml_paragraphs returns: the text of every namespaced `p` (the direct text of
// the namespaced `t` elements inside it), else every non-blank namespaced `t`.
// With a budget, it stops once the paragraphs already hold that many
// characters, and no paragraph grows without bound.
class ParagraphCollector {
public:
  explicit ParagraphCollector(std::size_t max_chars) : max_chars_(max_chars) {}

  // Reads until the end of the part or until enough text is known. Throws
  // std::runtime_error with the parser's message for malformed XML.
  std::vector<std::string> run(xmlTextReader* reader, const ExtractGuard* guard) {
    // The handler keeps a pointer to this local, so the reader must not be read again once run has
    // returned.
    std::string error;
    xmlTextReaderSetStructuredErrorHandler(
        reader, reinterpret_cast<xmlStructuredErrorFunc>(keep_first_error), &error);
    int rc = 0;
    int steps = 0;
    while ((rc = xmlTextReaderRead(reader)) == 1) {
      // Asks the guard once in 4096 nodes, so that a long part can be stopped midway.
      if (guard && (++steps & 4095) == 0) {
        guard->check();
      }
      switch (xmlTextReaderNodeType(reader)) {
      case XML_READER_TYPE_ELEMENT: {
        Open open{is_ns_element(reader, "p"), is_ns_element(reader, "t"), 0};
        if (open.is_p) {
          // The slot is claimed at the start tag, so nested paragraphs come out in the order they
          // begin, not the order they end.
          open.slot = paragraphs_.size();
          paragraphs_.emplace_back();
          ++open_paragraphs_;
        } else if (open.is_t) {
          open.slot = texts_.size();
          texts_.emplace_back();
        }
        stack_.push_back(open);
        // `<p/>` brings no end-element event; without this call the stack would stay one level too
        // deep for the rest of the part.
        if (xmlTextReaderIsEmptyElement(reader)) {
          close();
        }
        break;
      }
      case XML_READER_TYPE_END_ELEMENT:
        close();
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        // Only the innermost element counts: `<w:t>a<w:x>b</w:x></w:t>` gives "a" but not "b".
        if (!stack_.empty() && stack_.back().is_t) {
          if (const xmlChar* value = xmlTextReaderConstValue(reader)) {
            add_text(reinterpret_cast<const char*>(value));
          }
        }
        break;
      default:
        break;
      }
      if (enough()) {
        return result();
      }
    }
    // xmlTextReaderRead gives 0 at the end of the document and -1 on an error. After an early
    // return above, the rest of the part has not been checked for being well formed.
    if (rc != 0) {
      throw_xml_error(error);
    }
    return result();
  }

private:
  // One entry for each element now open. `slot` indexes paragraphs_ for a `p` and texts_ for a
  // `t`, and has no meaning for other elements.
  struct Open {
    bool is_p;
    bool is_t;
    std::size_t slot;
  };

  // A budget of 0 means no limit. A budget of 4001 characters gives 16012 bytes, so a cut that
  // splits a character falls beyond the last one wanted.
  std::size_t byte_cap() const {
    // Every character takes at most four bytes.
    return max_chars_ == 0 ? std::string::npos : max_chars_ * 4 + 8;
  }

  static void append_capped(std::string& to, const char* text, std::size_t cap) {
    if (to.empty()) {
      // Leading blanks are trimmed anyway; skipping them keeps the cap for text.
      text += std::strspn(text, " \t\r\n");
    }
    // A cap of 0 leaves no room at all, which is how add_text stops texts_ from growing.
    const std::size_t room = cap == std::string::npos ? std::strlen(text)
                             : to.size() >= cap       ? 0
                                                      : cap - to.size();
    to.append(text, std::min(room, std::strlen(text)));
  }

  // Needs a `t` on top of the stack. The text goes to that `t` and to every `p` around it, so an
  // outer paragraph also holds the text of the paragraphs nested in it.
  void add_text(const char* text) {
    std::string& own = texts_[stack_.back().slot];
    append_capped(own, text, text_budget_left() ? byte_cap() : 0);
    for (const Open& open : stack_) {
      if (open.is_p) {
        append_capped(paragraphs_[open.slot], text, byte_cap());
      }
    }
  }

  // Bounds the fallback list: a long part without paragraphs is read to its end, but its strings
  // stop piling up here.
  bool text_budget_left() const { return max_chars_ == 0 || text_chars_ < max_chars_; }

  // Ends the innermost element and settles its counts. The extra 1 stands for the line end that
  // joins entries. A blank paragraph adds nothing, so it neither uses up the budget nor rules out
  // the `t` fallback.
  void close() {
    if (stack_.empty()) {
      return;
    }
    Open open = stack_.back();
    stack_.pop_back();
    if (open.is_p) {
      --open_paragraphs_;
      paragraphs_[open.slot] = util::trim(paragraphs_[open.slot]);
      if (!paragraphs_[open.slot].empty()) {
        ++kept_paragraphs_;
        paragraph_chars_ += util::length(paragraphs_[open.slot]) + 1;
      }
    } else if (open.is_t) {
      texts_[open.slot] = util::trim(texts_[open.slot]);
      text_chars_ += util::length(texts_[open.slot]) + 1;
    }
  }

  // Every paragraph begun so far is finished and together they hold more
  // than the snippet can show.
  bool enough() const {
    // `t` texts alone do not satisfy this, since one later non-blank paragraph would make result()
    // drop them.
    return max_chars_ > 0 && open_paragraphs_ == 0 && kept_paragraphs_ > 0 &&
           paragraph_chars_ > max_chars_;
  }

  // Moves the strings out, so a collector serves a single run. One non-blank paragraph is enough
  // to leave texts_ out entirely, including text that stood outside any paragraph.
  std::vector<std::string> result() {
    std::vector<std::string> out;
    const bool use_paragraphs = kept_paragraphs_ > 0;
    for (auto& entry : use_paragraphs ? paragraphs_ : texts_) {
      if (!entry.empty()) {
        out.push_back(std::move(entry));
      }
    }
    return out;
  }

  std::size_t max_chars_;
  std::vector<Open> stack_;
  std::vector<std::string> paragraphs_;
  std::vector<std::string> texts_;
  int open_paragraphs_ = 0;
  std::size_t kept_paragraphs_ = 0;
  std::size_t paragraph_chars_ = 0;
  std::size_t text_chars_ = 0;
};

// Streams one archive member into the XML reader, holding the inflated size
// to OFFICE_MEMBER_CAP whatever the archive declares.
struct MemberSource {
  // Borrowed: with_member_reader owns the handle and closes it.
  zip_file_t* file = nullptr;
  std::string member;
  std::size_t read = 0;
  bool too_large = false;
  std::string zip_error;

  // The parser learns only that a read failed, from the -1; the cause stays in too_large or
  // zip_error for with_member_reader to pick up. A return of 0 marks the end of the member.
  static int read_cb(void* user, char* buffer, int len) {
    auto* self = static_cast<MemberSource*>(user);
    zip_int64_t n = zip_fread(self->file, buffer, static_cast<zip_uint64_t>(len));
    if (n < 0) {
      self->zip_error = zip_file_strerror(self->file);
      return -1;
    }
    self->read += static_cast<std::size_t>(n);
    if (self->read > OFFICE_MEMBER_CAP) {
      self->too_large = true;
      return -1;
    }
    return static_cast<int>(n);
  }
};

std::string too_large_text(const std::string& member) {
  return member + " is larger than " + std::to_string(OFFICE_MEMBER_CAP >> 20) + " MiB";
}

// Opens a member for streaming; checks the declared size first.
std::unique_ptr<zip_file_t, ZipFileCloser> open_member(zip_t* archive, const std::string& member) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(archive, member.c_str(), 0, &st) != 0) {
    throw OfficeReadError(zip_strerror(archive));
  }
  // A declared size over the cap is refused before anything is inflated; a missing or understated
  // one is caught by the running count in read_cb.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > OFFICE_MEMBER_CAP) {
    throw OfficeReadError(too_large_text(member));
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen(archive, member.c_str(), 0));
  if (!file) {
    throw OfficeReadError(zip_strerror(archive));
  }
  return file;
}

// Runs `visit` over a reader on one member; maps read failures to our terms.
template <typename Visit>
auto with_member_reader(zip_t* archive, const std::string& member, Visit visit) {
  auto file = open_member(archive, member);
  // Declared after the file and before the reader, so destruction runs reader, source, file: the
  // reader points to the source, and the source to the file.
  MemberSource source;
  source.file = file.get();
  source.member = member;
  ReaderPtr reader(
      xmlReaderForIO(MemberSource::read_cb, nullptr, &source, nullptr, nullptr, XML_OPTIONS));
  if (!reader) {
    throw OfficeReadError("out of memory");
  }
  try {
    return visit(reader.get());
  } catch (const std::runtime_error&) {
    // A failed read reaches the visitor as an XML error about a part cut short. The cause noted in
    // the source is more exact and goes first; if none was noted, the error passes on as it was.
    if (source.too_large) {
      throw OfficeReadError(too_large_text(member));
    }
    if (!source.zip_error.empty()) {
      throw OfficeReadError(source.zip_error);
    }
    throw;
  }
}

std::vector<std::string> member_paragraphs(zip_t* archive, const std::string& member,
                                           std::size_t max_chars, const ExtractGuard* guard) {
  return with_member_reader(archive, member, [&](xmlTextReader* reader) {
    return ParagraphCollector(max_chars).run(reader, guard);
  });
}

// Lists the non-empty sheet names in workbook order. It shares the streaming and error path of the
// paragraphs but keeps no element stack, as only start tags matter.
std::vector<std::string> sheet_names(zip_t* archive, const ExtractGuard* guard) {
  return with_member_reader(archive, "xl/workbook.xml", [&](xmlTextReader* reader) {
    std::string error;
    xmlTextReaderSetStructuredErrorHandler(
        reader, reinterpret_cast<xmlStructuredErrorFunc>(keep_first_error), &error);
    std::vector<std::string> names;
    std::size_t chars = 0;
    int rc = 0;
    int steps = 0;
    while ((rc = xmlTextReaderRead(reader)) == 1) {
      if (guard && (++steps & 4095) == 0) {
        guard->check();
      }
      if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT ||
          !is_ns_element(reader, "sheet")) {
        continue;
      }
      // Only the attribute without a namespace, as the workbook writes it.
      for (int more = xmlTextReaderMoveToFirstAttribute(reader); more == 1;
           more = xmlTextReaderMoveToNextAttribute(reader)) {
        if (xmlTextReaderConstNamespaceUri(reader) == nullptr &&
            xmlStrcmp(xmlTextReaderConstLocalName(reader),
                      reinterpret_cast<const xmlChar*>("name")) == 0) {
          const xmlChar* value = xmlTextReaderConstValue(reader);
          std::string name = value ? reinterpret_cast<const char*>(value) : "";
          if (!name.empty()) {
            // The 2 stands for the ", " between names. The finished line is six characters longer
            // than this count: eight for "Sheets: ", less the separator the last name does not
            // get.
            chars += util::length(name) + 2;
            names.push_back(std::move(name));
          }
        }
      }
      xmlTextReaderMoveToElement(reader);
      if (chars > TEXT_SNIPPET_CHARS) {
        return names; // the line is longer than the snippet already
      }
    }
    if (rc != 0) {
      throw_xml_error(error);
    }
    return names;
  });
}

} // namespace

std::vector<std::string> xml_paragraphs(const std::string& xml) {
  ReaderPtr reader(
      xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_OPTIONS));
  if (!reader) {
    throw std::runtime_error("out of memory");
  }
  // A budget of 0 lifts the caps and the early stop, so the whole part is read and checked.
  return ParagraphCollector(0).run(reader.get(), nullptr);
}

std::string office_text(const std::string& path, const ExtractGuard* guard) {
  const std::string name = std::filesystem::path(path).filename().string();
  const std::string ext = file_extension(path);
  // Opened outside the try block, so that its own errors keep their type instead of being reworded
  // as an unreadable Office file.
  OpenedFile file(path);
  std::vector<std::string> lines;
  // Characters collected so far, with their line ends: reading stops once
  // the snippet is full.
  std::size_t chars = 0;
  // Gives 4001 at the start, 1 at exactly 4000 characters and 0 beyond that.
  auto room = [&] { return chars > TEXT_SNIPPET_CHARS ? 0 : TEXT_SNIPPET_CHARS - chars + 1; };
  try {
    int error = 0;
    // If this fails, the descriptor still belongs to `file`, which closes it.
    std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(file.fd(), ZIP_RDONLY, &error));
    if (archive) {
      file.release(); // the archive closes it
    }
    if (!archive) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, error);
      std::string detail = zip_error_strerror(&ze);
      zip_error_fini(&ze);
      throw OfficeReadError(detail);
    }
    std::vector<std::string> members;
    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      if (const char* m = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0)) {
        members.emplace_back(m);
      }
    }
    auto has = [&](const std::string& m) {
      return std::find(members.begin(), members.end(), m) != members.end();
    };
    auto add_paragraphs = [&](const std::string& member) {
      // Must return before a collector is made, since that would take a budget of 0 as no limit.
      if (room() == 0) {
        return;
      }
      if (guard) {
        guard->check();
      }
      for (auto& paragraph : member_paragraphs(archive.get(), member, room(), guard)) {
        chars += util::length(paragraph) + 1;
        lines.push_back(std::move(paragraph));
      }
    };
    if (ext == ".docx") {
      if (has("word/document.xml")) {
        add_paragraphs("word/document.xml");
      }
    } else if (ext == ".pptx") {
      std::vector<std::string> slides;
      for (const auto& m : members) {
        if (m.rfind("ppt/slides/slide", 0) == 0 && m.size() >= 4 &&
            m.compare(m.size() - 4, 4, ".xml") == 0) {
          slides.push_back(m);
        }
      }
      std::sort(slides.begin(), slides.end());
      // At most ten slides are read, even if the snippet has room for more.
      if (slides.size() > 10) {
        slides.resize(10);
      }
      for (const auto& slide : slides) {
        add_paragraphs(slide);
      }
    } else if (ext == ".xlsx") {
      if (has("xl/workbook.xml")) {
        // The sheet names use the budget first; the shared strings get what is left.
        auto sheets = sheet_names(archive.get(), guard);
        if (!sheets.empty()) {
          std::string line = "Sheets: ";
          for (std::size_t i = 0; i < sheets.size(); ++i) {
            line += (i ? ", " : "") + sheets[i];
          }
          chars += util::length(line) + 1;
          lines.push_back(line);
        }
      }
      // Shared strings sit in `t` elements with no `p` around them, so the collector's fallback
      // supplies them.
      if (has("xl/sharedStrings.xml")) {
        add_paragraphs("xl/sharedStrings.xml");
      }
    }
  } catch (const ExtractStopped&) {
    throw;
  } catch (const UnsupportedFileError&) {
    throw; // the guard's deadline
  } catch (const std::exception& e) {
    throw UnsupportedFileError(name + ": not a readable Office file (" + e.what() + ")");
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += (i ? "\n" : "") + lines[i];
  }
  // The last paragraph may run past the budget, so the exact cut is made here.
  text = util::take(text, TEXT_SNIPPET_CHARS);
  // An extension not handled above leaves no lines and ends here too, while an .xlsx with sheet
  // names but no strings succeeds on its "Sheets: " line alone.
  if (util::trim(text).empty()) {
    throw UnsupportedFileError(name + ": no readable text found");
  }
  return text;
}

} // namespace quillet::extract
