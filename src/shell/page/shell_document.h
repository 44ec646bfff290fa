#pragma once
// The shell document: the four page files lifted into one document with a
// sidebar, the colour tokens, the style sheets and the wrapped page scripts.
// Only the Rename view, its sheets and scripts are live when the document
// loads; the other views, the sheet for them and their scripts wait in a
// <template id="laterViews"> that the shell mounts after the first paint.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillet::shell {

// A page file without a <main> block, or a missing asset file.
class ShellDocumentError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Where the page files live: $QUILLET_ASSETS, else <prefix>/share/quillet/assets
// next to the installed program, else the source tree's assets folder.
std::filesystem::path assets_dir();

// Lifts one page's <main> into a view: `view` first in its class list, then
// id="view-{page}", data-view="{page}" and, unless `first`, hidden.
// Throws ShellDocumentError "no <main> found in the {page} page".
std::string lift_view(const std::string& page, const std::string& html, bool first);

// The script files of a page ("shell", "rename", "search", "history",
// "settings"), in the order they run in the page's one function scope.
std::vector<std::string> page_scripts(const std::string& page);

enum class DocumentForm { Inline, Linked };

// Assembles the document from the files in `dir` (default assets_dir()).
// Throws ShellDocumentError naming a missing file or page.
std::string shell_document(DocumentForm form = DocumentForm::Inline,
                           const std::filesystem::path& dir = assets_dir());

// Writes tokens.css and shell.html (the linked form) into the assets folder.
std::filesystem::path build_shell(const std::filesystem::path& dir = assets_dir());

} // namespace quillet::shell
