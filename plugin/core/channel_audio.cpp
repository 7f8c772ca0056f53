// The per-block signal work: reading the time code that the host's input carries, and
// the beep patterns that say why a channel cannot sing.
#include <cmath>
#include <cstdint>

#include "plugin/core/engine_state.h"

namespace sorane::plugin {
namespace {

constexpr int32_t kCodeFrameLength = 10;  // sync, eight digits, check digit
constexpr double kSyncThreshold = -0.001;

// A digit sample scaled to 0..16 and rounded; false when it is no 4-bit digit at all
// (noise, or a value too large to be a digit), so that such input is never read as code.
bool ReadDigit(float sample, double scale, int32_t &digit) {
  double d = std::trunc(static_cast<double>(sample) * scale + 0.5);
  if (!(d >= 0.0 && d < 16.0)) return false;
  digit = static_cast<int32_t>(d);
  return true;
}

}  // namespace

bool DecodeTimecode(const float *in, int32_t n, int32_t &position) {
  if (!in || n <= 0) return false;
  int32_t i = 0;
  while (i < n && !(static_cast<double>(in[i]) < kSyncThreshold)) ++i;
  if (i >= n) return false;
  // A frame cut by the block's end is not read: the samples after it are not ours.
  if (n - i < kCodeFrameLength) return false;
  double sync = static_cast<double>(in[i]);
  if (!std::isfinite(sync)) return false;
  double scale = 16.0 / -sync;
  uint32_t value = 0;
  int32_t sum = 0;
  for (int32_t j = 0; j < 8; ++j) {
    int32_t digit = 0;
    if (!ReadDigit(in[i + 1 + j], scale, digit)) return false;
    value += static_cast<uint32_t>(digit) << (4 * j);
    sum += digit;
  }
  int32_t check = 0;
  if (!ReadDigit(in[i + 9], scale, check)) return false;
  if (sum % 16 != check) return false;
  // The code gives the frame of its sync sample; the block starts i frames earlier.
  int32_t start = static_cast<int32_t>(value - static_cast<uint32_t>(i));
  if (start < 0) return false;
  position = start;
  return true;
}

void RenderStatusBeeps(float *out, int32_t n, int32_t position, int32_t beeps) {
  if (!out) return;
  for (int32_t k = 0; k < n; ++k) {
    // In 64 bits: a position near the top of the range must not wrap.
    double p = static_cast<double>(static_cast<int64_t>(position) + k);
    double t = p * 2.2675736961451248e-5;
    int32_t slot = static_cast<int32_t>(std::trunc((t - std::trunc(t)) * 16.0));
    if (slot % 2 == 0 && slot / 2 < beeps) {
      double u = p * 0.019954648526077097;
      out[k] = (u - std::trunc(u) < 0.5) ? 0.1f : -0.1f;
    } else {
      out[k] = -0.0f;
    }
  }
}

}  // namespace sorane::plugin
