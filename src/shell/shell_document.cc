#include "shell/shell_document.h"

#include <cstdlib>
#include <vector>

#include "shell/tokens.h"
#include "core/util/fs_ops.h"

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
const PageFile PAGES[] = {{"rename", "rename.html"},
                          {"search", "index.html"},
                          {"history", "history.html"},
                          {"settings", "settings.html"}};
const char* const SCRIPTS[] = {"shell.js", "rename.js", "app.js", "history.js", "settings.js"};
const char* const STYLES[] = {"style.css", "rename.css", "pages.css"};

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

const char* const SIDEBAR = R"(<nav class="sidebar" aria-label="Sections">
  <div class="brand" title="Quillet">QL</div>
  <button class="side-btn is-active" data-page="rename" title="Rename"><span class="glyph">✎</span><span class="side-label">Rename</span></button>
  <button class="side-btn" data-page="search" title="Search"><span class="glyph">⌕</span><span class="side-label">Search</span></button>
  <button class="side-btn" data-page="history" title="History"><span class="glyph">↺</span><span class="side-label">History</span></button>
  <button class="side-btn" data-page="settings" title="Settings"><span class="glyph">⚙</span><span class="side-label">Settings</span></button>
  <button class="side-btn side-watch" id="watchBtn" data-page="settings" title="Watched folders — manage in Settings" hidden><span class="glyph">◉<span class="watch-dot"></span></span><span class="side-label">Watching <span class="watch-count"></span></span></button>
  <div class="side-spacer"></div>
  <button class="side-btn" id="densityBtn" title="Toggle compact / detailed list"><span class="glyph">▤</span><span class="side-label">Density</span></button>
  <button class="side-btn" id="themeBtn" title="Toggle theme"><span class="glyph">◐</span><span class="side-label">Theme</span></button>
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
  std::string out = "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
         std::string(form == DocumentForm::Inline ? CSP_INLINE : CSP_LINKED) + "\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += std::string("<title>") + APP_NAME + "</title>\n";
  if (form == DocumentForm::Inline) {
    out += "<style>\n" + css_vars() + "\n</style>\n";
    for (const char* sheet : STYLES) {
      out += "<style>\n" + read_asset(dir, sheet) + "\n</style>\n";
    }
  } else {
    out += "<link rel=\"stylesheet\" href=\"tokens.css\">\n";
    for (const char* sheet : STYLES) {
      out += std::string("<link rel=\"stylesheet\" href=\"") + sheet + "\">\n";
    }
  }
  out += "<style>.view[hidden] { display: none !important; }</style>\n";
  out += std::string(ERROR_LISTENER) + "\n</head>\n<body>\n<div class=\"shell\">\n";
  out += std::string(SIDEBAR) + "\n";
  bool first = true;
  for (const auto& p : PAGES) {
    out += lift_view(p.page, read_asset(dir, p.file), first) + "\n";
    first = false;
  }
  out +=
      "</div>\n<div id=\"appToast\" class=\"toast\" role=\"status\" aria-live=\"polite\"></div>\n";
  for (const char* script : SCRIPTS) {
    out += "<script>\n(function () {\n" + read_asset(dir, script) + "\n})();\n</script>\n";
  }
  out += "</body>\n</html>\n";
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
