#include "extract/office_text.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <zip.h>

#include "extract/extensions.h"
#include "extract/payload.h"
#include "util/unicode.h"

namespace quillet::extract {

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct XmlDocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct XmlCtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

class OfficeReadError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

std::unique_ptr<xmlDoc, XmlDocFree> parse_xml(const std::string& xml) {
  std::unique_ptr<xmlParserCtxt, XmlCtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) {
    throw std::runtime_error("out of memory");
  }
  // No network, no DTD loading, no entity substitution: a crafted part cannot
  // fetch anything or expand entities; libxml2's amplification limits stay on.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  xmlDoc* doc = xmlCtxtReadMemory(ctxt.get(), xml.data(), static_cast<int>(xml.size()), nullptr,
                                  nullptr, options);
  if (!doc || !ctxt->wellFormed) {
    if (doc) {
      xmlFreeDoc(doc);
    }
    const xmlError* err = xmlCtxtGetLastError(ctxt.get());
    std::string message = err && err->message ? err->message : "not well-formed XML";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
      message.pop_back();
    }
    throw std::runtime_error(message);
  }
  return std::unique_ptr<xmlDoc, XmlDocFree>(doc);
}

bool is_element(const xmlNode* n, const char* local) {
  return n->type == XML_ELEMENT_NODE && n->ns != nullptr &&
         xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(local)) == 0;
}

// Only the element's own text and CDATA children: entity references are never
// expanded.
std::string direct_text(const xmlNode* n) {
  std::string out;
  for (const xmlNode* c = n->children; c; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
      out += reinterpret_cast<const char*>(c->content);
    }
  }
  return out;
}

void collect_t(const xmlNode* n, std::string& out) {
  for (const xmlNode* c = n->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) {
      continue;
    }
    if (is_element(c, "t")) {
      out += direct_text(c);
    }
    collect_t(c, out);
  }
}

void walk(const xmlNode* n, std::vector<std::string>& paragraphs, std::vector<std::string>& texts) {
  for (const xmlNode* c = n; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) {
      continue;
    }
    if (is_element(c, "p")) {
      std::string text;
      collect_t(c, text);
      text = util::trim(text);
      if (!text.empty()) {
        paragraphs.push_back(text);
      }
    } else if (is_element(c, "t")) {
      std::string text = util::trim(direct_text(c));
      if (!text.empty()) {
        texts.push_back(text);
      }
    }
    walk(c->children, paragraphs, texts);
  }
}

std::string read_member(zip_t* archive, const std::string& member) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(archive, member.c_str(), 0, &st) != 0) {
    throw OfficeReadError(zip_strerror(archive));
  }
  if ((st.valid & ZIP_STAT_SIZE) && st.size > OFFICE_MEMBER_CAP) {
    throw OfficeReadError(member + " is larger than " + std::to_string(OFFICE_MEMBER_CAP >> 20) +
                          " MiB");
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen(archive, member.c_str(), 0));
  if (!file) {
    throw OfficeReadError(zip_strerror(archive));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
    if (n < 0) {
      throw OfficeReadError(zip_file_strerror(file.get()));
    }
    if (n == 0) {
      break;
    }
    // The declared size may lie; the cap holds for what is actually inflated.
    if (out.size() + static_cast<std::size_t>(n) > OFFICE_MEMBER_CAP) {
      throw OfficeReadError(member + " is larger than " + std::to_string(OFFICE_MEMBER_CAP >> 20) +
                            " MiB");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::vector<std::string> sheet_names(const std::string& xml) {
  auto doc = parse_xml(xml);
  std::vector<std::string> names;
  // Document order: depth first, children in order.
  std::function<void(const xmlNode*)> visit = [&](const xmlNode* n) {
    for (const xmlNode* c = n; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) {
        continue;
      }
      if (is_element(c, "sheet")) {
        xmlChar* name = xmlGetNoNsProp(c, reinterpret_cast<const xmlChar*>("name"));
        if (name) {
          std::string value = reinterpret_cast<const char*>(name);
          xmlFree(name);
          if (!value.empty()) {
            names.push_back(value);
          }
        }
      }
      visit(c->children);
    }
  };
  visit(xmlDocGetRootElement(doc.get()));
  return names;
}

} // namespace

std::vector<std::string> xml_paragraphs(const std::string& xml) {
  auto doc = parse_xml(xml);
  std::vector<std::string> paragraphs;
  std::vector<std::string> texts;
  walk(xmlDocGetRootElement(doc.get()), paragraphs, texts);
  return paragraphs.empty() ? texts : paragraphs;
}

std::string office_text(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const std::string ext = file_extension(path);
  std::vector<std::string> lines;
  try {
    int error = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(path.c_str(), ZIP_RDONLY, &error));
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
      auto paragraphs = xml_paragraphs(read_member(archive.get(), member));
      lines.insert(lines.end(), paragraphs.begin(), paragraphs.end());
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
      if (slides.size() > 10) {
        slides.resize(10);
      }
      for (const auto& slide : slides) {
        add_paragraphs(slide);
      }
    } else if (ext == ".xlsx") {
      if (has("xl/workbook.xml")) {
        auto sheets = sheet_names(read_member(archive.get(), "xl/workbook.xml"));
        if (!sheets.empty()) {
          std::string line = "Sheets: ";
          for (std::size_t i = 0; i < sheets.size(); ++i) {
            line += (i ? ", " : "") + sheets[i];
          }
          lines.push_back(line);
        }
      }
      if (has("xl/sharedStrings.xml")) {
        add_paragraphs("xl/sharedStrings.xml");
      }
    }
  } catch (const std::exception& e) {
    throw UnsupportedFileError(name + ": not a readable Office file (" + e.what() + ")");
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += (i ? "\n" : "") + lines[i];
  }
  text = util::take(text, TEXT_SNIPPET_CHARS);
  if (util::trim(text).empty()) {
    throw UnsupportedFileError(name + ": no readable text found");
  }
  return text;
}

} // namespace quillet::extract
