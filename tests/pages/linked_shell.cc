// Writes the linked form of the shell document and its tokens.css into a
// folder, for the browser tests, which serve them beside the style sheets.
//
//   linked_shell OUT-DIR [ASSETS-DIR]

#include <filesystem>
#include <iostream>

#include "core/util/fs_ops.h"
#include "shell/page/shell_document.h"
#include "shell/page/tokens.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: linked_shell OUT-DIR [ASSETS-DIR]\n";
    return 2;
  }
  namespace fs = std::filesystem;
  using namespace quillet;
  try {
    const fs::path out = argv[1];
    const fs::path assets = argc == 3 ? fs::path(argv[2]) : shell::assets_dir();
    fs::create_directories(out);
    util::write_file_atomic(out / "tokens.css", shell::css_vars() + "\n", 0644);
    util::write_file_atomic(out / "shell.html",
                            shell::shell_document(shell::DocumentForm::Linked, assets), 0644);
    std::cout << assets.string() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "linked_shell: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
