// A process for the journal's kill tests, in three forms:
//
//   journal_crash_child DB FOLDER COUNT
//     renames FOLDER/file-N.txt to FOLDER/renamed-N.txt one by one,
//     journaling each, printing "renamed N" after each;
//   journal_crash_child swap DB FOLDER STOP
//     applies a swap of FOLDER/a.txt and FOLDER/b.txt (a hop aside and two
//     renames) and halts at STOP, "before-K" or "after-K": just before or
//     just after the K-th rename on disk, printing "halted";
//   journal_crash_child copy DB FROM_FOLDER TO_FOLDER [STOP]
//     moves FROM_FOLDER/big.bin into TO_FOLDER as if TO_FOLDER were another
//     file system, and halts at STOP, printing "halted": "mid-copy" (the
//     default) after the first write of the copy, "published" once the copy
//     has its name and before the source is removed;
//   journal_crash_child undo-copy DB FROM_FOLDER TO_FOLDER STOP
//     makes that move whole, then undoes it, halting the move back at STOP
//     as above.
//
// The tests kill it with SIGKILL there.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/config/settings.h"
#include "core/engine/engine.h"
#include "core/journal/history.h"
#include "core/model/vision_backend.h"
#include "core/util/fs_ops.h"

namespace {

namespace fs = std::filesystem;
using namespace quillet;

[[noreturn]] void halt() {
  std::cout << "halted" << std::endl;
  for (;;) {
    ::pause();
  }
}

int renames_seen = 0;
int halt_at = 0;
bool halt_after = false;

int halting_renameat2(int olddirfd, const char* from, int newdirfd, const char* to,
                      unsigned flags) {
  ++renames_seen;
  if (renames_seen == halt_at && !halt_after) {
    halt();
  }
  const int rc = ::renameat2(olddirfd, from, newdirfd, to, flags);
  if (renames_seen == halt_at) {
    halt();
  }
  return rc;
}

// Plays another file system: a rename between two folders answers EXDEV;
// within one (the copy taking its name) it goes through, and halts after
// with halt_after.
int cross_device_renameat2(int olddirfd, const char* from, int newdirfd, const char* to,
                           unsigned flags) {
  if (fs::path(from).parent_path() != fs::path(to).parent_path()) {
    errno = EXDEV;
    return -1;
  }
  const int rc = ::renameat2(olddirfd, from, newdirfd, to, flags);
  if (halt_after) {
    halt();
  }
  return rc;
}

ssize_t halting_write(int fd, const void* buf, std::size_t count) {
  const ssize_t n = ::write(fd, buf, count);
  halt();
  return n;
}

void apply(const std::string& db, const std::vector<engine::RenameProposal>& proposals,
           const std::optional<std::string>& dest = std::nullopt) {
  auto history = std::make_shared<journal::History>(fs::path(db));
  config::Settings settings;
  engine::Engine engine(model::create_backend(settings, [](double) {}), history);
  std::vector<engine::RenameProposal> copy = proposals;
  engine.apply(copy, "generic", dest);
}

} // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "swap" && argc == 5) {
    const std::string folder = argv[3];
    const std::string stop = argv[4];
    halt_after = stop.rfind("after-", 0) == 0;
    halt_at = std::atoi(stop.substr(stop.find('-') + 1).c_str());
    util::rename_calls().renameat2 = halting_renameat2;
    apply(argv[2], {{.path = folder + "/a.txt", .new_name = "b.txt"},
                    {.path = folder + "/b.txt", .new_name = "a.txt"}});
    std::cout << "finished" << std::endl;
    return 0;
  }
  if (mode == "copy" && (argc == 5 || argc == 6)) {
    util::rename_calls().renameat2 = cross_device_renameat2;
    if (argc == 6 && std::string(argv[5]) == "published") {
      halt_after = true;
    } else {
      util::rename_calls().write = halting_write;
    }
    apply(argv[2], {{.path = std::string(argv[3]) + "/big.bin", .new_name = "big.bin"}}, argv[4]);
    std::cout << "finished" << std::endl;
    return 0;
  }
  if (mode == "undo-copy" && argc == 6) {
    util::rename_calls().renameat2 = cross_device_renameat2;
    apply(argv[2], {{.path = std::string(argv[3]) + "/big.bin", .new_name = "big.bin"}}, argv[4]);
    if (std::string(argv[5]) == "published") {
      halt_after = true;
    } else {
      util::rename_calls().write = halting_write;
    }
    journal::History history{fs::path(argv[2])};
    history.undo_batch(history.latest_undoable_batch_id().value());
    std::cout << "finished" << std::endl;
    return 0;
  }
  if (argc != 4) {
    std::cerr << "usage: journal_crash_child DB FOLDER COUNT | swap DB FOLDER STOP | "
                 "copy DB FROM TO [STOP] | undo-copy DB FROM TO STOP\n";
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
