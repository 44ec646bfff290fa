#pragma once
// Separable reduction of 8-bit interleaved pixel rows that streams: rows go
// in top to bottom, and each output row comes out as soon as the rows it
// needs are in, so no full-size image is ever held. Not thread-safe; one
// resampler per image.

#include <cstdint>
#include <vector>

namespace quillet::extract {

enum class ResampleKernel {
  Cubic,   // Catmull-Rom, the "bicubic" of the payloads
  Lanczos3 // the thumbnails' filter
};

// One axis of a resampling: for every output position, the first input
// index and the fixed-point weights (14 fractional bits) of the taps.
struct ResampleAxis {
  std::vector<int> first;         // out positions
  std::vector<int> count;         // taps per out position
  std::vector<std::int16_t> taps; // out positions × `stride` weights
  int stride = 0;                 // the largest tap count
};

// The weights that take `in` samples to `out` samples with the kernel
// stretched by the reduction ratio (so reducing filters, never aliases);
// every output's weights sum to exactly 1 in fixed point.
ResampleAxis resample_axis(int in, int out, ResampleKernel kernel);

// Takes rows of in_w × channels bytes and produces rows of out_w × channels
// bytes; channels is 1 or 3.
class RowResampler {
public:
  RowResampler(int in_w, int in_h, int out_w, int out_h, int channels, ResampleKernel kernel);

  // The row buffer the next input row should be written to (in_w × channels
  // bytes), valid until the next call of push().
  std::uint8_t* next_input_row();
  // Takes the row written into next_input_row(). Returns the number of output
  // rows now ready; every one must be taken with take_output_row() before
  // the next push(), as the input rows they need are then overwritten.
  int push();
  // The next finished output row (out_w × channels bytes), valid until the
  // next call of push() or take_output_row().
  const std::uint8_t* take_output_row();

  int rows_in() const { return rows_in_; }
  int rows_out() const { return rows_out_; }

private:
  int in_w_, in_h_, out_w_, out_h_, channels_;
  ResampleAxis horizontal_;
  ResampleAxis vertical_;
  int ring_rows_;                           // input rows kept: the tallest vertical window
  std::vector<std::uint8_t> ring_;          // ring_rows_ × in_w × channels
  std::vector<std::int32_t> sums_;          // in_w × channels
  std::vector<std::uint8_t> column_;        // one vertically reduced row, in_w × channels
  std::vector<std::uint8_t> out_row_;       // out_w × channels
  std::vector<const std::uint8_t*> window_; // the input rows of one output row
  int rows_in_ = 0;                         // input rows pushed
  int rows_out_ = 0;                        // output rows taken
  int ready_ = 0;                           // output rows whose window is complete
};

} // namespace quillet::extract
