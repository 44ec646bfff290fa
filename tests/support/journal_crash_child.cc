// journal_crash_child DB FOLDER COUNT: renames FOLDER/file-N.txt to
// FOLDER/renamed-N.txt one by one, journaling each, printing "renamed N" after
// each. The journal test kills it with SIGKILL in the middle of the batch.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "core/journal/history.h"
#include "core/util/fs_ops.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: journal_crash_child DB FOLDER COUNT\n";
    return 2;
  }
  quillet::journal::History history{std::filesystem::path(argv[1])};
  const std::string folder = argv[2];
  const int count = std::atoi(argv[3]);
  auto batch = history.start_batch(folder, "generic");
  for (int i = 0; i < count; ++i) {
    const std::string old_path = folder + "/file-" + std::to_string(i) + ".txt";
    const std::string new_path = folder + "/renamed-" + std::to_string(i) + ".txt";
    auto id = history.begin_rename(batch, old_path, new_path);
    quillet::util::rename_no_replace(old_path, new_path);
    history.finish_rename(id, old_path, new_path);
    std::cout << "renamed " << i << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return 0;
}
