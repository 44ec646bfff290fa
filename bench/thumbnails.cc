// quillet-thumbnails [--vips-alone] FILES...: makes the 96-pixel thumbnail of
// every file in turn, as the pages ask for them. With --vips-alone, the same
// thumbnails come from one vips_thumbnail call each (centre crop, the same
// JPEG settings): the baseline Quillet's own pipeline is measured against.

#include <iostream>
#include <string>
#include <vector>

#include <vips/vips.h>

#include "core/extract/image_codec.h"
#include "core/util/base64.h"
#include "shell/services/thumbnails.h"

namespace {

std::size_t vips_alone(const std::string& path) {
  VipsImage* thumb = nullptr;
  if (vips_thumbnail(path.c_str(), &thumb, quillet::shell::THUMB_BOX, "height",
                     quillet::shell::THUMB_BOX, "crop", VIPS_INTERESTING_CENTRE, nullptr) != 0) {
    vips_error_clear();
    return 0;
  }
  void* buffer = nullptr;
  size_t length = 0;
  const int rc = vips_jpegsave_buffer(thumb, &buffer, &length, "Q", quillet::shell::THUMB_QUALITY,
                                      "strip", TRUE, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON,
                                      "interlace", FALSE, nullptr);
  g_object_unref(thumb);
  if (rc != 0) {
    vips_error_clear();
    return 0;
  }
  const std::string uri =
      "data:image/jpeg;base64," +
      quillet::util::base64_encode(std::string(static_cast<char*>(buffer), length));
  g_free(buffer);
  return uri.size();
}

} // namespace

int main(int argc, char** argv) {
  bool alone = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--vips-alone") {
      alone = true;
    } else {
      files.push_back(a);
    }
  }
  if (alone) {
    quillet::extract::ensure_vips();
  }
  int failures = 0;
  for (const auto& file : files) {
    if (alone) {
      failures += vips_alone(file) == 0;
    } else {
      failures += quillet::shell::thumb_answer(file)["uri"].is_null();
    }
  }
  if (failures) {
    std::cerr << failures << " thumbnails failed\n";
  }
  return failures ? 1 : 0;
}
