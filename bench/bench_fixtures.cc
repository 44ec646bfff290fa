// quillet-bench-fixtures DIR: writes the benchmark inputs into DIR once
// (files that exist are kept): 100 copies of a 4000×3000 JPEG, a 3000×2000
// PNG with alpha, a 4032×3024 HEIC, a 10-page text PDF, a 50-slide .pptx,
// and for planning 800 JPEG photos of 3000×2000 and 200 text PDFs.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "support/fixtures.h"

namespace fs = std::filesystem;
using namespace quillet::test_support;

// Lays out the benchmark inputs in stages, making each master photo before the loop that copies it
// under numbered names, so a photo size is encoded once however many copies are wanted. Each
// output has its own existence check, so an interrupted run continues with what is absent.
// Existence is the sole test: after changing a size or text here, delete the old file to have it
// made again.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quillet-bench-fixtures DIR\n";
    return 2;
  }
  const fs::path dir = argv[1];
  // Text that is not a number counts as 0 and makes no files; a count below an earlier run's
  // leaves the extra files in place.
  const int plan_jpegs =
      std::getenv("BENCH_PLAN_JPEGS") ? std::atoi(std::getenv("BENCH_PLAN_JPEGS")) : 800;
  const int plan_pdfs =
      std::getenv("BENCH_PLAN_PDFS") ? std::atoi(std::getenv("BENCH_PLAN_PDFS")) : 200;
  fs::create_directories(dir / "jpeg");
  fs::create_directories(dir / "plan");
  const fs::path master = dir / "photo-4000x3000.jpg";
  if (!fs::exists(master)) {
    make_jpeg(master, 4000, 3000);
  }
  for (int i = 0; i < 100; ++i) {
    fs::path copy = dir / "jpeg" / ("photo-" + std::to_string(i) + ".jpg");
    if (!fs::exists(copy)) {
      fs::copy_file(master, copy);
    }
  }
  if (!fs::exists(dir / "alpha-3000x2000.png")) {
    make_png(dir / "alpha-3000x2000.png", 3000, 2000, true);
  }
  if (!fs::exists(dir / "phone-4032x3024.heic")) {
    make_heic(dir / "phone-4032x3024.heic", 4032, 3024, 6);
  }
  // Comes to 11,490 characters, so the 300 and 600 taken below are full length.
  std::string words;
  for (int i = 0; i < 400; ++i) {
    words += "invoice total amount due " + std::to_string(i) + " ";
  }
  if (!fs::exists(dir / "report-10-pages.pdf")) {
    make_pdf(dir / "report-10-pages.pdf", words, 10);
  }
  if (!fs::exists(dir / "deck-50.pptx")) {
    std::vector<std::pair<std::string, std::string>> slides;
    for (int i = 1; i <= 50; ++i) {
      slides.emplace_back(
          "ppt/slides/slide" + std::to_string(i) + ".xml",
          pptx_slide({"Quarterly review slide " + std::to_string(i), words.substr(0, 300)}));
    }
    make_zip(dir / "deck-50.pptx", slides);
  }
  const fs::path photo = dir / "photo-3000x2000.jpg";
  if (!fs::exists(photo)) {
    make_jpeg(photo, 3000, 2000);
  }
  for (int i = 0; i < plan_jpegs; ++i) {
    fs::path p = dir / "plan" / ("img-" + std::to_string(i) + ".jpg");
    if (!fs::exists(p)) {
      fs::copy_file(photo, p);
    }
  }
  for (int i = 0; i < plan_pdfs; ++i) {
    fs::path p = dir / "plan" / ("doc-" + std::to_string(i) + ".pdf");
    if (!fs::exists(p)) {
      // The number comes first, so each PDF's text differs, unlike the photos, which are identical
      // copies.
      make_pdf(p, "Invoice " + std::to_string(i) + " " + words.substr(0, 600));
    }
  }
  return 0;
}
