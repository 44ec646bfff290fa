/*
 * Resizes an image one row at a time with fixed-point filter weights, holding only as many input
 * rows as the tallest vertical window needs. resample_axis works out the weights of both axes when
 * a RowResampler is built. The caller then repeats a fixed cycle: fill the row given by
 * next_input_row, call push, and call take_output_row exactly as often as push says. Each output
 * row is weighed vertically at full input width first, then horizontally down to the output width.
 */
#include "core/extract/row_resampler.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace quillet::extract {

namespace {

// With 14 bits, 1.0 is 16384, which leaves a 16-bit tap room for negative weights and for values
// somewhat above one. A full-white sum, 255 · 16384, is far within 32 bits.
constexpr int WEIGHT_BITS = 14;
constexpr std::int32_t WEIGHT_ONE = 1 << WEIGHT_BITS;
constexpr std::int32_t WEIGHT_HALF = 1 << (WEIGHT_BITS - 1);

// Passes through the samples: 1 at 0 and 0 at 1 and 2. Between 1 and 2 it is negative, for example
// -0.0625 at 1.5.
double catmull_rom(double x) {
  x = std::fabs(x);
  if (x < 1.0) {
    return (1.5 * x - 2.5) * x * x + 1.0;
  }
  if (x < 2.0) {
    return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  }
  return 0.0;
}

// The limit at zero is given directly, since the formula would divide 0 by 0.
double sinc(double x) {
  if (x == 0.0) {
    return 1.0;
  }
  x *= M_PI;
  return std::sin(x) / x;
}

double lanczos3(double x) {
  return std::fabs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// Adding half before the shift rounds to nearest: 8191 gives 0, 8192 gives 1. Negative taps can
// push a sum below 0 or above 255, so the clamp is needed.
std::uint8_t clamp_pixel(std::int32_t sum) {
  const std::int32_t v = (sum + WEIGHT_HALF) >> WEIGHT_BITS;
  return static_cast<std::uint8_t>(std::clamp<std::int32_t>(v, 0, 255));
}

// The vertical pass is a weighted sum of whole rows: one long loop the
// compiler vectorises, built twice so AVX2 machines take the wider version.
// Not under ThreadSanitizer: the clone chooser runs while the program is
// loaded, before TSan's runtime is up, and crashes there.
#if defined(__SANITIZE_THREAD__)
#define QUILLET_WIDE_CLONES
#else
#define QUILLET_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#endif
QUILLET_WIDE_CLONES void weigh_rows(const std::uint8_t* const* rows, const std::int16_t* weights,
                                    int taps, int n, std::int32_t* sums, std::uint8_t* out) {
  {
    // The first row assigns instead of adding, so `sums` needs no clearing; `taps` must be at
    // least 1. `n` counts bytes, not pixels.
    const std::uint8_t* row = rows[0];
    const std::int32_t w = weights[0];
    for (int x = 0; x < n; ++x) {
      sums[x] = w * static_cast<std::int16_t>(row[x]);
    }
  }
  for (int k = 1; k < taps; ++k) {
    const std::uint8_t* row = rows[k];
    const std::int32_t w = weights[k];
    for (int x = 0; x < n; ++x) {
      sums[x] += w * static_cast<std::int16_t>(row[x]);
    }
  }
  for (int x = 0; x < n; ++x) {
    const std::int32_t v = (sums[x] + WEIGHT_HALF) >> WEIGHT_BITS;
    out[x] = static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  }
}

// The horizontal pass over one finished row. C is the number of interleaved channels, fixed at
// compile time, and `first` counts pixels, hence its multiplication by C.
template <int C>
void weigh_columns(const std::uint8_t* in, const ResampleAxis& axis, int out_w, std::uint8_t* out) {
  for (int x = 0; x < out_w; ++x) {
    const std::uint8_t* p = in + static_cast<std::size_t>(axis.first[x]) * C;
    const std::int16_t* w = &axis.taps[static_cast<std::size_t>(x) * axis.stride];
    std::int32_t sum[C] = {};
    for (int k = 0; k < axis.count[x]; ++k) {
      for (int c = 0; c < C; ++c) {
        sum[c] += w[k] * p[k * C + c];
      }
    }
    for (int c = 0; c < C; ++c) {
      out[x * C + c] = clamp_pixel(sum[c]);
    }
  }
}

} // namespace

ResampleAxis resample_axis(int in, int out, ResampleKernel kernel) {
  assert(in > 0 && out > 0);
  const double scale = static_cast<double>(in) / out;
  // Shrinking widens the kernel to cover all the input; enlarging leaves it at its own width. From
  // 8 to 4 with the cubic kernel, the stretch is 2, the support 4 and the stride 9.
  const double stretch = std::max(1.0, scale);
  const double radius = kernel == ResampleKernel::Cubic ? 2.0 : 3.0;
  const double support = radius * stretch;
  ResampleAxis axis;
  axis.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
  axis.first.resize(out);
  axis.count.resize(out);
  axis.taps.assign(static_cast<std::size_t>(out) * axis.stride, 0);
  std::vector<double> weights(axis.stride);
  for (int i = 0; i < out; ++i) {
    // Pixel centres line up: output i covers input [i·scale, (i+1)·scale).
    const double centre = (i + 0.5) * scale;
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support + 0.5)));
    const int hi = std::min(in, static_cast<int>(std::floor(centre + support + 0.5)));
    // At least one tap, even where rounding leaves the window empty.
    int n = std::max(1, std::min(hi - lo, axis.stride));
    double total = 0.0;
    for (int k = 0; k < n; ++k) {
      const double d = (lo + k + 0.5 - centre) / stretch;
      weights[k] = kernel == ResampleKernel::Cubic ? catmull_rom(d) : lanczos3(d);
      // Windows are cut off at the image's edges, so the weights are divided by their actual total
      // rather than by a fixed one.
      total += weights[k];
    }
    std::int16_t* taps = &axis.taps[static_cast<std::size_t>(i) * axis.stride];
    if (total == 0.0) {
      taps[0] = static_cast<std::int16_t>(WEIGHT_ONE);
      n = 1;
    } else {
      // Rounded weights may not add up to one; the largest tap takes the rest,
      // so a flat area stays exactly flat.
      std::int32_t sum = 0;
      int largest = 0;
      for (int k = 0; k < n; ++k) {
        taps[k] = static_cast<std::int16_t>(std::lround(weights[k] / total * WEIGHT_ONE));
        sum += taps[k];
        if (taps[k] > taps[largest]) {
          largest = k;
        }
      }
      // Three equal weights round to 5461 each, 16383 together; the first of them becomes 5462.
      taps[largest] = static_cast<std::int16_t>(taps[largest] + WEIGHT_ONE - sum);
    }
    // Taps that rounded to nothing cost as much as the others: drop them at
    // both ends (an unscaled axis keeps a single tap).
    int skip = 0;
    // For an unscaled cubic axis, an inner pixel has the weights 0, 1, 0, 0, which leaves the
    // single tap 1.
    while (skip < n - 1 && taps[skip] == 0) {
      ++skip;
    }
    while (n > skip + 1 && taps[n - 1] == 0) {
      --n;
    }
    // Moves the kept taps to the front of their slot and clears the places they left; `first`
    // below moves by the same amount, so each tap still meets its own sample.
    if (skip > 0) {
      std::copy(taps + skip, taps + n, taps);
      std::fill(taps + n - skip, taps + n, std::int16_t{0});
    }
    axis.first[i] = std::min(lo + skip, in - 1);
    axis.count[i] = n - skip;
  }
  return axis;
}

RowResampler::RowResampler(int in_w, int in_h, int out_w, int out_h, int channels,
                           ResampleKernel kernel)
    : in_w_(in_w), in_h_(in_h), out_w_(out_w), out_h_(out_h), channels_(channels),
      horizontal_(resample_axis(in_w, out_w, kernel)),
      vertical_(resample_axis(in_h, out_h, kernel)) {
  assert(channels == 1 || channels == 3);
  // Output rows finish in order, so a row's window must still be in the ring
  // when the windows before it have ended.
  ring_rows_ = 1;
  // Reducing 8 rows to 4 with the cubic kernel gives the windows [0,5), [0,7), [1,8) and [3,8), so
  // seven rows are enough.
  int ended = 0;
  for (int y = 0; y < out_h; ++y) {
    ended = std::max(ended, vertical_.first[y] + vertical_.count[y]);
    ring_rows_ = std::max(ring_rows_, ended - vertical_.first[y]);
  }
  const std::size_t row_bytes = static_cast<std::size_t>(in_w) * channels;
  ring_.resize(static_cast<std::size_t>(ring_rows_) * row_bytes);
  sums_.resize(row_bytes);
  column_.resize(row_bytes);
  out_row_.resize(static_cast<std::size_t>(out_w) * channels);
  window_.resize(ring_rows_);
}

// The slot for the next input row, to be filled before push. It reuses the place of the row
// ring_rows_ earlier, and repeated calls without a push return the same slot.
std::uint8_t* RowResampler::next_input_row() {
  const std::size_t row_bytes = static_cast<std::size_t>(in_w_) * channels_;
  return &ring_[static_cast<std::size_t>(rows_in_ % ring_rows_) * row_bytes];
}

// Counts the row just filled and returns how many output rows are now complete: possibly none when
// shrinking, several when enlarging. All of them must be taken before the next push, or later
// input could overwrite rows they still need.
int RowResampler::push() {
  assert(rows_out_ == ready_ && rows_in_ < in_h_);
  ++rows_in_;
  while (ready_ < out_h_ && vertical_.first[ready_] + vertical_.count[ready_] <= rows_in_) {
    ++ready_;
  }
  return ready_ - rows_out_;
}

// Produces the next finished row in a shared buffer, so the pointer's contents last only until the
// next call.
const std::uint8_t* RowResampler::take_output_row() {
  assert(rows_out_ < ready_);
  const int y = rows_out_++;
  const std::size_t row_bytes = static_cast<std::size_t>(in_w_) * channels_;
  const int taps = vertical_.count[y];
  for (int k = 0; k < taps; ++k) {
    const int r = vertical_.first[y] + k;
    // Input row r lies at r modulo ring_rows_, so a window may wrap around the end of the ring;
    // the pointer list puts its rows back in order.
    window_[k] = &ring_[static_cast<std::size_t>(r % ring_rows_) * row_bytes];
  }
  weigh_rows(window_.data(), &vertical_.taps[static_cast<std::size_t>(y) * vertical_.stride], taps,
             static_cast<int>(row_bytes), sums_.data(), column_.data());
  if (channels_ == 3) {
    weigh_columns<3>(column_.data(), horizontal_, out_w_, out_row_.data());
  } else {
    weigh_columns<1>(column_.data(), horizontal_, out_w_, out_row_.data());
  }
  return out_row_.data();
}

} // namespace quillet::extract
