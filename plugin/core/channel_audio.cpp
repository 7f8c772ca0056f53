// The per-block signal work: reading the time code that the host's input carries, and
// the beep patterns that say why a channel cannot sing.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "plugin/core/engine_state.h"

namespace sorane::plugin {
namespace {

constexpr int32_t kCodeFrameLength = 10;  // sync, eight digits, check digit
constexpr double kSyncThreshold = -0.001;
// Two syncs closer than this (relative) are one steady code, not a fade.
constexpr double kSteadyAmplitude = 1e-3;

bool IsSync(float sample) { return static_cast<double>(sample) < kSyncThreshold; }

// A digit sample scaled to 0..16 and rounded; false when it is no 4-bit digit at all
// (noise, or a value too large to be a digit), so that such input is never read as code.
bool ReadDigit(float sample, double scale, int32_t &digit) {
  double d = std::trunc(static_cast<double>(sample) * scale + 0.5);
  if (!(d >= 0.0 && d < 16.0)) return false;
  digit = static_cast<int32_t>(d);
  return true;
}

// Reads the ten samples at in[0..9] with the code's amplitude running in a line from
// `sync` by `slope` per sample.
bool ReadDigits(const float *in, double sync, double slope, uint32_t &value) {
  uint32_t v = 0;
  int32_t sum = 0;
  for (int32_t j = 0; j < 8; ++j) {
    int32_t digit = 0;
    if (!ReadDigit(in[1 + j], 16.0 / (sync + slope * (1 + j)), digit)) return false;
    v += static_cast<uint32_t>(digit) << (4 * j);
    sum += digit;
  }
  int32_t check = 0;
  if (!ReadDigit(in[9], 16.0 / (sync + slope * 9), check)) return false;
  if (sum % 16 != check) return false;
  value = v;
  return true;
}

// Read nothing: no block start.
constexpr int64_t kNoStart = INT64_MIN;

// The project frame of the block's first sample from a frame's value, or kNoStart. The
// code gives the frame of its sync sample; the block starts i frames earlier, before
// the song's start where the code begins inside the block.
int64_t BlockStart(uint32_t value, int32_t i) {
  int64_t start = static_cast<int64_t>(value) - i;
  return start > INT32_MAX ? kNoStart : start;
}

// The block's start from the frame at in[i] read against its own sync alone, or kNoStart.
int64_t ReadSteadyFrame(const float *in, int32_t n, int32_t i) {
  if (n - i < kCodeFrameLength) return kNoStart;  // cut by the block's end: the rest is not ours
  double sync = -static_cast<double>(in[i]);
  uint32_t value = 0;
  if (!std::isfinite(sync) || !ReadDigits(in + i, sync, 0.0, value)) return kNoStart;
  return BlockStart(value, i);
}

// The block's start from the two frames at in[i] and in[i + 10], or kNoStart unless both
// are whole and agree. The amplitude is taken as running in a line through the two
// syncs: a host's fade-in scales every sample of a frame differently, and read against
// its own sync alone a faded frame fails its check digit (or, worse, passes it with a
// wrong value).
int64_t ReadFramePair(const float *in, int32_t n, int32_t i) {
  if (n - i < 2 * kCodeFrameLength || !IsSync(in[i + kCodeFrameLength])) return kNoStart;
  double sync = -static_cast<double>(in[i]);
  double next = -static_cast<double>(in[i + kCodeFrameLength]);
  if (!std::isfinite(sync) || !std::isfinite(next)) return kNoStart;
  double slope = (next - sync) / kCodeFrameLength;
  // The second frame follows its own line to the third sync where the block holds it:
  // a curved fade is nearer a line over ten samples than over twenty.
  double laterSlope = slope;
  if (n - i > 2 * kCodeFrameLength && IsSync(in[i + 2 * kCodeFrameLength])) {
    double third = -static_cast<double>(in[i + 2 * kCodeFrameLength]);
    if (std::isfinite(third)) laterSlope = (third - next) / kCodeFrameLength;
  }
  uint32_t value = 0, later = 0;
  if (!ReadDigits(in + i, sync, slope, value) || !ReadDigits(in + i + kCodeFrameLength, next, laterSlope, later))
    return kNoStart;
  int64_t start = BlockStart(value, i);
  return start != kNoStart && BlockStart(later, i + kCodeFrameLength) == start ? start : kNoStart;
}

// True when the ten samples at in[0..9] cannot be a code frame at any amplitude or fade:
// a digit is never negative.
bool IsNoFrame(const float *in) {
  for (int32_t j = 1; j < kCodeFrameLength; ++j)
    if (!(static_cast<double>(in[j]) >= kSyncThreshold)) return true;
  return false;
}

// The block's start from the frame at i, when that frame can be trusted; else kNoStart.
// The block's first sync may stand alone where the code is steady, as the code's
// design has it. A frame whose amplitude moves (a fade), and any frame after the
// first sync (among the many negative samples of music one would now and then pass a
// check digit), counts only when the frame after it agrees.
int64_t TrustedStart(const float *in, int32_t n, int32_t i, bool firstSync) {
  double sync = -static_cast<double>(in[i]);
  bool steady = n - i <= kCodeFrameLength || !IsSync(in[i + kCodeFrameLength]) ||
                std::fabs(-static_cast<double>(in[i + kCodeFrameLength]) - sync) <= kSteadyAmplitude * sync;
  if (firstSync && steady) return ReadSteadyFrame(in, n, i);
  int64_t start = ReadFramePair(in, n, i);
  if (start != kNoStart) return start;
  // The code's last frame, followed by music whose sample ten later happens to be
  // negative: what follows is plainly no code, so the frame stands alone after all.
  if (firstSync && n - i >= 2 * kCodeFrameLength && IsNoFrame(in + i + kCodeFrameLength))
    return ReadSteadyFrame(in, n, i);
  return kNoStart;
}

}  // namespace

bool DecodeBlockStart(const float *in, int32_t n, int64_t &position, int32_t &syncAt) {
  if (!in || n <= 0) return false;
  int32_t first = 0;
  while (first < n && !IsSync(in[first])) ++first;
  if (first >= n) return false;
  // The code repeats, so when the first sync gives no frame (faded in, damaged, or the
  // block begins with music before the code) a later one fixes the block's start.
  for (int32_t i = first; i + kCodeFrameLength <= n; ++i) {
    if (!IsSync(in[i])) continue;
    int64_t start = TrustedStart(in, n, i, i == first);
    if (start != kNoStart) {
      position = start;
      syncAt = i;
      return true;
    }
  }
  return false;
}

bool DecodeTimecode(const float *in, int32_t n, int32_t &position) {
  int64_t start = 0;
  int32_t syncAt = 0;
  if (!DecodeBlockStart(in, n, start, syncAt) || start < 0) return false;
  position = static_cast<int32_t>(start);
  return true;
}

int32_t CodeBeginsAt(const float *in, int32_t syncAt) {
  // Back from the frame read, a frame at a time, while the frame before is there: a
  // sync ten samples back and digits between, of no more than the larger of the two
  // syncs' heights (a fade-in makes every frame's height its own). Where the block
  // begins inside a frame, that frame's end is code too.
  int32_t from = syncAt;
  double height = -static_cast<double>(in[syncAt]);
  auto digits = [&](int32_t first, int32_t end, double limit) {
    for (int32_t k = first; k < end; ++k)
      if (!(in[k] >= 0.0f && static_cast<double>(in[k]) <= limit)) return false;
    return true;
  };
  while (from > 0) {
    const int32_t before = from - kCodeFrameLength;
    if (before < 0) return digits(0, from, height) ? 0 : from;
    const double earlier = -static_cast<double>(in[before]);
    if (!IsSync(in[before]) || !digits(before + 1, from, std::max(earlier, height))) break;
    from = before;
    height = earlier;
  }
  return from;
}

namespace {

// A code of another rate played at 44,100 Hz has its frames 10.9 (written at 48 kHz)
// to 174 samples apart (at 768 kHz, the highest rate the command writes); a code at a
// rate below the engine's would have them closer. (Converted down to 22,050 Hz with a
// filter, a code keeps too little of its syncs to be told from music at all.)
constexpr double kFewestBetweenSyncs = 4.0, kMostBetweenSyncs = 200.0;
// Gaps within 6 % of the run's mean are one steady spacing, and one more than 4 % away
// from ten samples is no 44,100 Hz frame's.
constexpr double kEvenGap = 0.06, kOtherSpacing = 0.04;
constexpr int32_t kGapsToTell = 8;
// A code's syncs are narrow: of the samples between two, at most a fifth (one or two
// at 48 kHz, a few more at the higher rates) lie deeper than half the syncs' depth. A
// tone's troughs are wide (a third of a sine's period, a quarter of a triangle's).
constexpr double kNarrowSyncs = 0.2;
// The depth held from the last troughs fades to half in about 350 samples, slowly
// enough to reach over the longest gap.
constexpr double kDepthFade = 1.0 - 1.0 / 512.0;
// Troughs no deeper than a sync the decoder would take are no code.
constexpr double kQuietest = -kSyncThreshold;

}  // namespace

void CodeSpeedWatch::Trough(double time) {
  if (lastSync_ >= 0.0) {
    const double gap = time - lastSync_;
    const double mean = runGaps_ > 0 ? runSpan_ / runGaps_ : gap;
    if (!(gap >= kFewestBetweenSyncs && gap <= kMostBetweenSyncs)) {
      runSpan_ = 0.0;
      runGaps_ = runDeep_ = 0;
    } else if (std::fabs(gap - mean) <= kEvenGap * mean) {
      runSpan_ += gap;
      ++runGaps_;
      runDeep_ += deepSince_;
    } else {
      runSpan_ = gap;
      runGaps_ = 1;
      runDeep_ = deepSince_;
    }
  }
  lastSync_ = time;
  deepSince_ = 0;
}

bool CodeSpeedWatch::Look(const float *in, int32_t n) {
  if (!in || n <= 0) return false;
  for (int32_t k = 0; k < n; ++k) {
    const double v = std::isfinite(in[k]) ? static_cast<double>(in[k]) : 0.0;
    depth_ = std::max(depth_ * kDepthFade, -v);
    const double half = -0.5 * depth_;
    if (depth_ > kQuietest && v < half) ++deepSince_;
    // The sample before, when it is a trough; its time refined between the samples.
    if (clock_ > 1 && depth_ > kQuietest && last_ < half && last_ <= before_ && last_ < v) {
      const double bend = before_ - 2.0 * last_ + v;
      Trough(static_cast<double>(clock_ - 1) + (bend > 0.0 ? 0.5 * (before_ - v) / bend : 0.0));
    }
    before_ = last_;
    last_ = v;
    ++clock_;
  }
  if (runGaps_ < kGapsToTell) return false;
  const double mean = runSpan_ / runGaps_;
  // The run must reach this block, its syncs be narrow, and its spacing not ten.
  if (static_cast<double>(clock_) - lastSync_ > 2.0 * mean) return false;
  if (runDeep_ > kNarrowSyncs * runSpan_) return false;
  return std::fabs(mean / kCodeFrameLength - 1.0) > kOtherSpacing;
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
