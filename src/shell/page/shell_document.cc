#include "shell/page/shell_document.h"

#include <cstdlib>
#include <iterator>
#include <vector>

#include "core/util/fs_ops.h"
#include "shell/page/tokens.h"

#ifndef QUILLET_SOURCE_ASSETS
#define QUILLET_SOURCE_ASSETS ""
#endif

namespace quillet::shell {

namespace fs = std::filesystem;

namespace {

struct PageFile {
  const char* page;
  const char* file;
};
// The first view is painted with the window; the others, with their sheet
// and scripts, are added after the first paint (the shell mounts them).
const PageFile FIRST_PAGE = {"rename", "rename.html"};
const PageFile LATER_PAGES[] = {
    {"search", "search.html"}, {"history", "history.html"}, {"settings", "settings.html"}};
// A page's scripts run in one function scope, in this order, as though they
// were one file: each reaches the top-level names of the others, and none of
// them reaches another page's.
const PageFile FIRST_SCRIPTS[] = {{"shell", "shell.js"},         {"rename", "rename_list.js"},
                                  {"rename", "rename_cards.js"}, {"rename", "rename_setup.js"},
                                  {"rename", "rename_run.js"},   {"rename", "rename.js"}};
const PageFile LATER_SCRIPTS[] = {
    {"search", "search.js"}, {"history", "history.js"}, {"settings", "settings.js"}};
const char* const FIRST_STYLES[] = {"style.css", "rename.css"};
const char* const LATER_STYLES[] = {"pages.css"};

// Only the shell's own inline styles and scripts run, images only as data:.
// The linked form loads its style sheets from beside the document, so it
// allows same-origin sheets and nothing else.
const char* const CSP_INLINE =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:; "
    "font-src data:; connect-src 'none'; form-action 'none'; base-uri 'none'";
const char* const CSP_LINKED =
    "default-src 'none'; style-src 'self' 'unsafe-inline'; script-src 'unsafe-inline'; "
    "img-src data:; font-src data:; connect-src 'none'; form-action 'none'; base-uri 'none'";

std::string read_asset(const fs::path& dir, const std::string& name) {
  try {
    return util::read_file(dir / name);
  } catch (const std::exception& e) {
    throw ShellDocumentError("cannot read " + name + ": " + e.what());
  }
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Sidebar icons are inline SVG: no glyph sends the text engine through the
// system's fonts looking for one that has it, and they look the same
// whatever fonts are installed.
const char* const SIDEBAR = R"(<nav class="sidebar" aria-label="Sections">
  <div class="brand" title="Quillet">QL</div>
  <button class="side-btn is-active" data-page="rename" title="Rename"><span class="glyph"><svg class="side-icon" viewBox="0 0 24 24" aria-hidden="true"><path d="M4 20h4L19 9l-4-4L4 16zM13.5 6.5l4 4"/></svg></span><span class="side-label">Rename</span></button>
  <button class="side-btn" data-page="search" title="Search"><span class="glyph"><svg class="side-icon" viewBox="0 0 24 24" aria-hidden="true"><path d="M10.5 17a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13zM15.5 15.5L20 20"/></svg></span><span class="side-label">Search</span></button>
  <button class="side-btn" data-page="history" title="History"><span class="glyph"><svg class="side-icon" viewBox="0 0 24 24" aria-hidden="true"><path d="M4 12a8 8 0 1 0 2.3-5.7M4 4v4.5h4.5M12 8v4.5l3 2"/></svg></span><span class="side-label">History</span></button>
  <button class="side-btn" data-page="settings" title="Settings"><span class="glyph"><svg class="side-icon" viewBox="0 0 24 24" aria-hidden="true"><path d="M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM19 12a7 7 0 0 0-.1-1.2l2-1.6-2-3.4-2.4 1a7 7 0 0 0-2-1.2L14 3h-4l-.5 2.6a7 7 0 0 0-2 1.2l-2.4-1-2 3.4 2 1.6A7 7 0 0 0 5 12c0 .4 0 .8.1 1.2l-2 1.6 2 3.4 2.4-1a7 7 0 0 0 2 1.2L10 21h4l.5-2.6a7 7 0 0 0 2-1.2l2.4 1 2-3.4-2-1.6c.1-.4.1-.8.1-1.2z"/></svg></span><span class="side-label">Settings</span></button>
  <button class="side-btn side-watch" id="watchBtn" data-page="settings" title="Watched folders — manage in Settings" hidden><span class="glyph"><svg class="side-icon" viewBox="0 0 24 24" aria-hidden="true"><path d="M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z"/></svg><span class="watch-dot"></span></span><span class="side-label">Watching <span class="watch-count"></span></span></button>
  <div class="side-spacer"></div>
  <button class="side-btn" id="densityBtn" title="Toggle compact / detailed list"><span class="glyph"><svg class="side-icon" viewBox="0 0 24 24" aria-hidden="true"><path d="M4 6h16M4 10h16M4 14h16M4 18h16"/></svg></span><span class="side-label">Density</span></button>
  <button class="side-btn" id="themeBtn" title="Toggle theme"><span class="glyph"><svg class="side-icon" viewBox="0 0 24 24" aria-hidden="true"><path d="M12 21a9 9 0 1 0 0-18zM12 3a9 9 0 0 1 0 18"/></svg></span><span class="side-label">Theme</span></button>
</nav>)";

const char* const ERROR_LISTENER = R"(<script>
window.__err = '';
window.addEventListener('error', function (e) {
  var file = (e && e.filename) ? String(e.filename).split('/').pop() : '';
  window.__err += (e && e.message ? e.message : 'error') + ' @' + file + ':' + (e && e.lineno ? e.lineno : 0) + '\n';
});
</script>)";

} // namespace

fs::path assets_dir() {
  if (const char* env = std::getenv("QUILLET_ASSETS"); env && *env) {
    return env;
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path installed = self.parent_path().parent_path() / "share" / "quillet" / "assets";
    if (fs::exists(installed / "shell.js", ec)) {
      return installed;
    }
  }
  return QUILLET_SOURCE_ASSETS;
}

std::vector<std::string> page_scripts(const std::string& page) {
  std::vector<std::string> out;
  for (const auto& s : FIRST_SCRIPTS) {
    if (page == s.page) {
      out.emplace_back(s.file);
    }
  }
  for (const auto& s : LATER_SCRIPTS) {
    if (page == s.page) {
      out.emplace_back(s.file);
    }
  }
  return out;
}

std::string lift_view(const std::string& page, const std::string& html, bool first) {
  std::size_t start = 0;
  std::size_t tag = std::string::npos;
  while ((start = html.find("<main", start)) != std::string::npos) {
    std::size_t after = start + 5;
    if (after < html.size() && !word_char(html[after])) {
      tag = start;
      break;
    }
    start = after;
  }
  std::size_t attrs_end = tag == std::string::npos ? std::string::npos : html.find('>', tag);
  std::size_t close = html.rfind("</main>");
  if (tag == std::string::npos || attrs_end == std::string::npos || close == std::string::npos ||
      close < attrs_end) {
    throw ShellDocumentError("no <main> found in the " + page + " page");
  }
  std::string attrs = html.substr(tag + 5, attrs_end - tag - 5);
  const std::string content = html.substr(attrs_end + 1, close - attrs_end - 1);
  if (auto cls = attrs.find("class=\""); cls != std::string::npos) {
    attrs.insert(cls + 7, "view ");
  } else {
    attrs += " class=\"view\"";
  }
  std::string out = "<main" + attrs + " id=\"view-" + page + "\" data-view=\"" + page + "\"";
  if (!first) {
    out += " hidden";
  }
  return out + ">" + content + "</main>";
}

std::string shell_document(DocumentForm form, const fs::path& dir) {
  const bool inline_form = form == DocumentForm::Inline;
  auto style = [&](const char* sheet) {
    return inline_form ? "<style>\n" + read_asset(dir, sheet) + "\n</style>\n"
                       : std::string("<link rel=\"stylesheet\" href=\"") + sheet + "\">\n";
  };
  // One <script> a page, its files one after the other in one function.
  auto scripts = [&](const auto& list) {
    std::string text;
    for (std::size_t i = 0; i < std::size(list); ++i) {
      if (i == 0 || std::string(list[i].page) != list[i - 1].page) {
        text += "<script>\n(function () {\n";
      }
      text += read_asset(dir, list[i].file) + "\n";
      if (i + 1 == std::size(list) || std::string(list[i].page) != list[i + 1].page) {
        text += "})();\n</script>\n";
      }
    }
    return text;
  };
  std::string out = "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
         std::string(inline_form ? CSP_INLINE : CSP_LINKED) + "\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += std::string("<title>") + APP_NAME + "</title>\n";
  out += inline_form ? "<style>\n" + css_vars() + "\n</style>\n"
                     : "<link rel=\"stylesheet\" href=\"tokens.css\">\n";
  for (const char* sheet : FIRST_STYLES) {
    out += style(sheet);
  }
  if (!inline_form) {
    // A linked sheet added later would load after its views are shown.
    for (const char* sheet : LATER_STYLES) {
      out += style(sheet);
    }
  }
  out += "<style>.view[hidden] { display: none !important; }</style>\n";
  out += std::string(ERROR_LISTENER) + "\n</head>\n<body>\n<div class=\"shell\">\n";
  out += std::string(SIDEBAR) + "\n";
  out += lift_view(FIRST_PAGE.page, read_asset(dir, FIRST_PAGE.file), true) + "\n";
  out +=
      "</div>\n<div id=\"appToast\" class=\"toast\" role=\"status\" aria-live=\"polite\"></div>\n";
  out += scripts(FIRST_SCRIPTS);
  // Inert until the shell mounts it: nothing in it is parsed into the
  // document, styled or run before the first view has been painted.
  out += "<template id=\"laterViews\">\n";
  if (inline_form) {
    for (const char* sheet : LATER_STYLES) {
      out += style(sheet);
    }
  }
  for (const auto& p : LATER_PAGES) {
    out += lift_view(p.page, read_asset(dir, p.file), false) + "\n";
  }
  out += scripts(LATER_SCRIPTS);
  out += "</template>\n</body>\n</html>\n";
  return out;
}

fs::path build_shell(const fs::path& dir) {
  util::write_file_atomic(dir / "tokens.css",
                          "/* Generated from the palette by build_shell(); do not edit. */\n\n" +
                              css_vars() + "\n",
                          0644);
  util::write_file_atomic(dir / "shell.html", shell_document(DocumentForm::Linked, dir), 0644);
  return dir / "shell.html";
}

} // namespace quillet::shell
