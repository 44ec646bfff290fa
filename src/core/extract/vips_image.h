#pragma once
// What the libvips users in Quillet share: an owning pointer for VipsImage
// and the conversion every decoded image goes through before it is resized.

#include <memory>

#include <vips/vips.h>

namespace quillet::extract {

struct VipsUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using VipsPtr = std::unique_ptr<VipsImage, VipsUnref>;

enum class GreyBands {
  Expand, // grey becomes three equal RGB bands
  Keep    // grey stays one band
};

// To 8-bit sRGB with exactly three bands, or with GreyBands::Keep an 8- or
// 16-bit grey image to 8-bit grey with one band. Alpha is dropped, never
// composited. Throws ImageDecodeError.
VipsPtr to_8bit(VipsPtr image, GreyBands grey);

} // namespace quillet::extract
