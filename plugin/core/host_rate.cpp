#include "plugin/core/host_rate.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>

#include "plugin/core/plugin_engine.h"
#include "vocoder/portable_math.h"

namespace sorane::plugin {
namespace {

constexpr double kPi = 3.14159265358979323846;
// The interpolator between host samples: 64 taps, a fraction of a sample in 256ths.
constexpr int32_t kHalfTaps = 32;
constexpr int32_t kTaps = 2 * kHalfTaps;
constexpr int32_t kFractions = 256;
// Frames the search reads to lock on, and the history it needs for them.
constexpr int32_t kSearchFrames = 12;
constexpr int32_t kHistoryFrames = 24;
// The most one frame's ten digit readings may miss whole steps by (sum of squares, in
// steps): a converted code reads within about 0.15 step at every digit.
constexpr double kFrameResidual = 0.6;

// Samples the held window may move on by before it is moved back to the buffer's start.
constexpr size_t kHistorySlack = 4 * kHostChunk;

// std::lround's value as an int32_t, inline: half away from zero. Values too large for a
// digit or a fraction of a sample (or not numbers) give INT32_MIN.
int32_t RoundHalfAway(double v) {
  if (!(std::fabs(v) < 1073741824.0)) return INT32_MIN;
  int32_t whole = static_cast<int32_t>(v);  // toward zero
  const double rest = v - whole;            // exact
  if (rest >= 0.5) ++whole;
  if (rest <= -0.5) --whole;
  return whole;
}

// Two syncs a frame apart, or two with one missed between them (a trough the blur left
// shallower than the others).
bool EvenlySpaced(double gap, double period) {
  const double frames = gap / period, whole = std::round(frames);
  return (whole == 1.0 || whole == 2.0) && std::fabs(frames - whole) < 0.25;
}

}  // namespace

bool HostRateServable(double rate) {
  return std::isfinite(rate) && rate > kEngineRate && rate <= 768000.0 && rate == std::floor(rate);
}

bool HostRateCode::Setup(int32_t hostRate) {
  if (hostRate < 1 || hostRate > 1000000) return false;
  const int64_t g = std::gcd(int64_t{hostRate}, int64_t{kEngineRate});
  up_ = hostRate / g;
  down_ = kEngineRate / g;
  framePeriod_ = 10.0 * hostRate / kEngineRate;
  const size_t history = static_cast<size_t>(kHostChunk + std::ceil(kHistoryFrames * framePeriod_) + 2 * kTaps);
  // The code holds nothing above 22.05 kHz; the interpolator passes that and cuts off
  // before the host's Nyquist frequency.
  const double nyquist = hostRate / 2.0;
  const double cutoff = std::max(22050.0, nyquist - 0.6 * (nyquist - 22050.0)) / hostRate;
  const double beta = 7.0;
  try {
    held_ = history;
    history_.assign(history + kHistorySlack, 0.0f);
    syncs_.assign(history, 0.0);
    scratch_.assign(history, 0.0);
    kernel_.assign(static_cast<size_t>(kFractions + 1) * kTaps, 0.0f);
  } catch (const std::bad_alloc &) {
    return false;
  }
  for (int32_t p = 0; p <= kFractions; ++p) {
    const double f = static_cast<double>(p) / kFractions;
    double row[kTaps], sum = 0.0;
    for (int32_t m = 0; m < kTaps; ++m) {
      const double u = (m - kHalfTaps + 1) - f;
      const double edge = u / kHalfTaps;
      const double x = 2.0 * cutoff * u;
      const double sinc = x == 0.0 ? 1.0 : vocoder::Sin(kPi * x) / (kPi * x);
      row[m] = edge > -1.0 && edge < 1.0 ? sinc * audio::BesselI0(beta * std::sqrt(1.0 - edge * edge)) : 0.0;
      sum += row[m];
    }
    for (int32_t m = 0; m < kTaps; ++m) kernel_[static_cast<size_t>(p) * kTaps + m] = static_cast<float>(row[m] / sum);
  }
  Reset();
  return true;
}

void HostRateCode::Reset() {
  std::fill(history_.begin(), history_.end(), 0.0f);
  begin_ = 0;
  received_ = 0;
  locked_ = false;
  sinceCheck_ = 0;
  quiet_ = 0;
  sounding_ = 0;
  sinceCode_ = INT32_MAX;
  missedChecks_ = 0;
  relock_ = false;
}

double HostRateCode::HostTimeOf(int64_t codeTime, int64_t alignment) const {
  // Relative to the oldest sample held, computed whole before the one division.
  const int64_t oldest = received_ - static_cast<int64_t>(held_);
  return static_cast<double>(codeTime * up_ - alignment - oldest * down_) / static_cast<double>(down_);
}

bool HostRateCode::Usable(int64_t codeTime, int64_t alignment, int32_t extent) const {
  const double first = HostTimeOf(codeTime, alignment), last = HostTimeOf(codeTime + extent, alignment);
  return first >= kHalfTaps && last < static_cast<double>(held_) - kHalfTaps - 1;
}

// The input between samples at a time relative to the oldest sample held.
double HostRateCode::Sample(double t) const {
  const double whole = std::floor(t);
  int64_t i = static_cast<int64_t>(whole);
  int32_t p = RoundHalfAway((t - whole) * kFractions);
  const float *row = &kernel_[static_cast<size_t>(p) * kTaps];
  const float *x = Held() + (i - kHalfTaps + 1);
  // Four sums side by side, added in a fixed order: one chain of 64 additions would bound
  // the speed (the products of two floats are exact in a double).
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  for (int32_t m = 0; m < kTaps; m += 4) {
    a0 += static_cast<double>(x[m]) * row[m];
    a1 += static_cast<double>(x[m + 1]) * row[m + 1];
    a2 += static_cast<double>(x[m + 2]) * row[m + 2];
    a3 += static_cast<double>(x[m + 3]) * row[m + 3];
  }
  return (a0 + a1) + (a2 + a3);
}

// One frame, its sync at code time syncCodeTime. From the sums of neighbouring code
// samples: the sync and digit 0 give the code's height for each guess of that digit,
// every later sum the next digit, the last sum the next sync; the guess whose digits all
// fall on whole steps, within range and with the right check digit, wins.
HostRateCode::Frame HostRateCode::ReadFrame(int64_t syncCodeTime, int64_t alignment, double heightHint) const {
  Frame best{false, 0, 1e30, 0.0, 1.0};
  double z[11];
  for (int32_t r = 0; r <= 10; ++r) z[r] = Sample(HostTimeOf(syncCodeTime + r, alignment));
  double q[10];
  for (int32_t r = 0; r < 10; ++r) q[r] = z[r] + z[r + 1];
  for (int32_t guess = 0; guess < 32; ++guess) {
    // The height from the first sum alone is poor where digit 0 is large (the sum is
    // then small): refined once by least squares over the whole chain it gives, and
    // tried from the height of the frames around as well.
    const int32_t first = guess % 16;
    if (guess >= 16 && !(heightHint > 0.0)) break;
    double height = guess < 16 ? -q[0] / (1.0 - first / 16.0) : heightHint;
    int32_t digit[10];
    double residual = 0.0;
    bool inRange = false;
    for (int32_t pass = 0; pass < 2; ++pass) {
      if (!(height > 1e-5)) break;
      digit[1] = first;
      residual = 0.0;
      inRange = true;
      for (int32_t r = 1; r <= 8 && inRange; ++r) {
        const double v = 16.0 * q[r] / height - digit[r];
        digit[r + 1] = RoundHalfAway(v);
        residual += (v - digit[r + 1]) * (v - digit[r + 1]);
        inRange = digit[r + 1] >= 0 && digit[r + 1] < 16;
      }
      if (!inRange) break;
      double qm = q[0] * (first - 16) + q[9] * (digit[9] - 16), mm = (first - 16.0) * (first - 16) + (digit[9] - 16.0) * (digit[9] - 16);
      for (int32_t r = 1; r <= 8; ++r) {
        qm += q[r] * (digit[r] + digit[r + 1]);
        mm += static_cast<double>(digit[r] + digit[r + 1]) * (digit[r] + digit[r + 1]);
      }
      height = 16.0 * qm / mm;
    }
    if (!inRange || !(height > 1e-5)) continue;
    const double opening = 16.0 * q[0] / height - first + 16.0;
    const double closing = 16.0 * q[9] / height - digit[9] + 16.0;
    residual += opening * opening + closing * closing;
    best.fit = std::min(best.fit, residual);
    int32_t sum = 0;
    uint32_t value = 0;
    for (int32_t j = 0; j < 8; ++j) {
      sum += digit[1 + j];
      value |= static_cast<uint32_t>(digit[1 + j]) << (4 * j);
    }
    if (sum % 16 != digit[9] || residual >= best.residual) continue;
    best = Frame{true, value, residual, height, best.fit};
  }
  best.ok = best.ok && best.residual < kFrameResidual;
  return best;
}

// The host times of the held input's syncs (its deepest troughs), refined between
// samples; amplitude gets the deepest.
int32_t HostRateCode::FindSyncs(double *times, int32_t capacity, double &amplitude) const {
  const int32_t size = static_cast<int32_t>(held_);
  const float *held = Held();
  double deepest = 0.0;
  for (int32_t i = kHalfTaps; i < size - kHalfTaps; ++i) deepest = std::max(deepest, -static_cast<double>(held[i]));
  amplitude = deepest;
  if (!(deepest > 1e-5)) return 0;
  const double threshold = -0.5 * deepest;
  int32_t count = 0;
  for (int32_t i = kHalfTaps; i < size - kHalfTaps && count < capacity; ++i) {
    const double y0 = held[i - 1], y1 = held[i], y2 = held[i + 1];
    if (!(y1 < threshold && y1 <= y0 && y1 < y2)) continue;
    const double bend = y0 - 2.0 * y1 + y2;
    times[count++] = i + (bend > 0.0 ? 0.5 * (y0 - y2) / bend : 0.0);
  }
  return count;
}

// Locks on to the code from the syncs found (times relative to the oldest sample held).
bool HostRateCode::Search(const double *syncs, int32_t count) {
  if (count < 3) return false;
  // The run of evenly spaced syncs that ends with the last one.
  int32_t first = count - 1;
  while (first > 0 && EvenlySpaced(syncs[first] - syncs[first - 1], framePeriod_)) --first;
  const int32_t run = count - first;
  if (run < 3) return false;
  // Each sync's frame number along the run, and their spacing by least squares: a
  // code made for another rate (played as it is) runs at a speed this rate does not give.
  double *frame = scratch_.data();
  frame[first] = 0.0;
  for (int32_t k = first + 1; k < count; ++k) frame[k] = frame[k - 1] + std::round((syncs[k] - syncs[k - 1]) / framePeriod_);
  double sj = 0, st = 0, sjj = 0, sjt = 0;
  for (int32_t k = first; k < count; ++k) {
    sj += frame[k];
    st += syncs[k];
    sjj += frame[k] * frame[k];
    sjt += frame[k] * syncs[k];
  }
  const double denominator = run * sjj - sj * sj;
  if (denominator > 0.0) {
    const double period = (run * sjt - sj * st) / denominator;
    if (run >= 5 && std::fabs(period / framePeriod_ - 1.0) > 0.02) {
      wrongSpeed_ = true;
      return false;
    }
  }
  // Where the run's first sync lies by the syncs' fit, as a first guess of the
  // alignment: code time (t * down + alignment) / up falls on a multiple of ten there.
  double start = 0.0;
  for (int32_t k = first; k < count; ++k) start += syncs[k] - frame[k] * framePeriod_;
  start /= run;
  const int64_t oldest = received_ - static_cast<int64_t>(held_);
  const int64_t span = 10 * up_;
  const double absolute = static_cast<double>(oldest) + start;
  const int64_t guess = FloorMod(static_cast<int64_t>(std::llround(-absolute * static_cast<double>(down_))), span);
  // Sync at code time nearest to the guess for an alignment.
  auto syncTimeFor = [&](int64_t alignment) {
    const double codeTime = (absolute * static_cast<double>(down_) + alignment) / static_cast<double>(up_);
    return static_cast<int64_t>(std::llround(codeTime / 10.0)) * 10;
  };
  // How near an alignment comes: the frames of the run read at it, by how far their
  // digits miss whole steps. That grows fast with the distance from the right one (a
  // hundredth of a code sample spoils it), and is capped where the digits are no more
  // than noise.
  // The frames are counted before they are read, so that a reading that can no longer
  // come to `limit` or below stops there (it is then above it).
  auto closeness = [&](int64_t alignment, double limit) {
    const int64_t firstSync = syncTimeFor(alignment);
    int64_t last = firstSync + 10 * (run - 1);
    while (last >= firstSync && !Usable(last, alignment, 10)) last -= 10;
    int32_t frames = 0;
    for (int64_t k = last; k >= firstSync && frames < kSearchFrames && Usable(k, alignment, 10); k -= 10) ++frames;
    if (frames < 2) return 1e30;
    double total = 0.0;
    for (int32_t f = 0; f < frames && total / frames <= limit; ++f)
      total += std::min(1.0, ReadFrame(last - 10 * f, alignment, 0.0).fit);
    return total / frames;
  };
  // The frames at the alignment found: each valid (a frame now and then reads badly
  // alone, its height poorly fixed by its own sums, and is read again with the others'
  // height), all naming frames ten apart.
  auto confirm = [&](int64_t alignment, int64_t &baseOut, double &heightOut) {
    const int64_t firstSync = syncTimeFor(alignment);
    int64_t last = firstSync + 10 * (run - 1);
    while (last >= firstSync && !Usable(last, alignment, 10)) last -= 10;
    Frame read[kSearchFrames];
    int64_t at[kSearchFrames];
    int32_t frames = 0;
    for (int64_t k = last; k >= firstSync && frames < kSearchFrames && Usable(k, alignment, 10); k -= 10) {
      at[frames] = k;
      read[frames++] = ReadFrame(k, alignment, 0.0);
    }
    double heights[kSearchFrames];
    int32_t good = 0;
    for (int32_t i = 0; i < frames; ++i)
      if (read[i].ok) heights[good++] = read[i].height;
    if (good < 2) return false;
    std::nth_element(heights, heights + good / 2, heights + good);
    heightOut = heights[good / 2];
    int32_t bad = 0;
    bool first = true;
    for (int32_t i = 0; i < frames; ++i) {
      if (!read[i].ok) read[i] = ReadFrame(at[i], alignment, heightOut);
      if (!read[i].ok) {
        ++bad;
        continue;
      }
      const int64_t base = static_cast<int64_t>(read[i].value) - at[i];
      if (!first && base != baseOut) return false;
      first = false;
      baseOut = base;
    }
    return bad * 4 <= frames;
  };
  // Coarse to fine: a 160th of a code sample over half a sample either way, then
  // every unit around the best. The best is the least closeness, the first in that
  // order among equals. The coarse steps are tried from the guess outward: the best
  // lies near it, and once it is found every reading far from it stops after a frame
  // or two (a search reads a few hundred frames instead of two thousand, all in one
  // block of the audio thread).
  const int64_t step = std::max<int64_t>(1, up_ / 160), lowest = -(up_ + 1) / 2;
  const int64_t steps = ((up_ + 1) / 2 - lowest) / step + 1;
  double best = 1e30;
  int64_t bestAlignment = 0, bestOrder = -1;
  auto consider = [&](int64_t alignment, int64_t order) {
    alignment = FloorMod(alignment, span);
    const double c = closeness(alignment, best);
    if (c < best || (c == best && order < bestOrder)) {
      best = c;
      bestAlignment = alignment;
      bestOrder = order;
    }
  };
  const int64_t centre = std::min(steps - 1, (-lowest + step / 2) / step);
  for (int64_t j = 0; j < 2 * steps; ++j) {
    const int64_t i = centre + (j % 2 == 0 ? j / 2 : -(j + 1) / 2);
    if (i >= 0 && i < steps) consider(guess + lowest + i * step, i);
  }
  if (best >= 1e30) return false;
  const int64_t around = bestAlignment;
  for (int64_t d = -step + 1; d < step; ++d) consider(around + d, steps + d + step);
  int64_t bestBase = 0;
  double bestHeight = 0.0;
  if (!confirm(bestAlignment, bestBase, bestHeight)) return false;
  locked_ = true;
  alignment_ = bestAlignment;
  base_ = bestBase;
  height_ = bestHeight;
  firstSyncTime_ = oldest + HostTimeOf(syncTimeFor(bestAlignment), bestAlignment);
  return true;
}

// Syncs that come regularly, but at a spacing no frame at this rate has: a code made for
// another rate. Most of the gaps within 3 % of their median, and at least eight syncs.
bool HostRateCode::RegularAtAnotherSpeed(const double *syncs, int32_t count) {
  if (count < 9) return false;
  double *gaps = scratch_.data();
  for (int32_t k = 1; k < count; ++k) gaps[k - 1] = syncs[k] - syncs[k - 1];
  std::nth_element(gaps, gaps + (count - 1) / 2, gaps + count - 1);
  const double median = gaps[(count - 1) / 2];
  int32_t near = 0;
  for (int32_t k = 1; k < count; ++k) near += std::fabs((syncs[k] - syncs[k - 1]) / median - 1.0) < 0.03;
  const double frames = median / framePeriod_;
  return near * 4 >= (count - 1) * 3 && std::fabs(frames - 1.0) > 0.05;
}

// The newest whole frame still names what the lock says it should.
bool HostRateCode::Verify() {
  const double newest = static_cast<double>(held_) - kHalfTaps - 2;
  const int64_t oldest = received_ - static_cast<int64_t>(held_);
  // The code time at the newest usable host time, then the last sync whose frame fits.
  const double codeTime = ((newest + static_cast<double>(oldest)) * static_cast<double>(down_) + alignment_) /
                          static_cast<double>(up_);
  int64_t sync = FloorDiv(static_cast<int64_t>(std::floor(codeTime)) - 10, 10) * 10;
  // The newest frame, or the one before where that one reads badly.
  for (int32_t tries = 0; tries < 2; ++tries, sync -= 10) {
    if (!Usable(sync, alignment_, 10)) return true;  // not enough held yet to tell
    const Frame f = ReadFrame(sync, alignment_, height_);
    if (f.ok) return static_cast<int64_t>(f.value) == base_ + sync;
  }
  return false;
}

HostCode HostRateCode::Read(const float *in, int32_t n, int64_t &startUnits, int32_t &codeFrom) {
  codeFrom = 0;
  if (!in || n <= 0 || n > kHostChunk) return HostCode::kNone;
  const size_t size = held_, take = static_cast<size_t>(n);
  // The window moves on by n; its samples are moved back to the buffer's start only when
  // it reaches the end, once every few blocks.
  if (begin_ + size + take > history_.size()) {
    std::copy(history_.begin() + static_cast<std::ptrdiff_t>(begin_ + take),
              history_.begin() + static_cast<std::ptrdiff_t>(begin_ + size), history_.begin());
    begin_ = 0;
  } else {
    begin_ += take;
  }
  float *held = history_.data() + begin_;
  std::copy(in, in + n, held + (size - take));
  for (size_t i = size - take; i < size; ++i) {
    if (!std::isfinite(held[i])) held[i] = 0.0f;  // a NaN would poison every reading
    // How long the input has sounded since it was last silent for two frames.
    if (std::fabs(held[i]) > 1e-6f) {
      quiet_ = 0;
      sounding_ = sounding_ + 1;
    } else if (++quiet_ > 2 * framePeriod_) {
      sounding_ = 0;
    }
  }
  received_ += n;
  sinceCheck_ += n;
  const int64_t blockStart = received_ - n;

  // The lock is checked against a frame every eight frames' worth of input.
  if (locked_ && sinceCheck_ >= 8 * framePeriod_) {
    sinceCheck_ = 0;
    // One frame read amiss is no jump: the lock goes after two checks in a row fail.
    if (Verify()) {
      missedChecks_ = 0;
    } else if (++missedChecks_ >= 2) {
      locked_ = false;
      missedChecks_ = 0;
      relock_ = true;
    }
  }
  if (!locked_) {
    const int64_t lastAlignment = alignment_, lastBase = base_;
    wrongSpeed_ = false;
    double amplitude = 0.0;
    const int32_t count = FindSyncs(syncs_.data(), static_cast<int32_t>(syncs_.size()), amplitude);
    if (!Search(syncs_.data(), count)) {
      if (wrongSpeed_ || RegularAtAnotherSpeed(syncs_.data(), count)) return HostCode::kWrongSpeed;
      // Four syncs evenly spaced that reach this block but cannot be read yet (the
      // code's first frames): neither sung nor passed.
      int32_t run = 0;
      for (int32_t k = count - 1; k > 0 && run < 3 && EvenlySpaced(syncs_[k] - syncs_[k - 1], framePeriod_); --k) ++run;
      const bool reaches = count > 0 && syncs_[count - 1] > static_cast<double>(size) - take - 2 * framePeriod_;
      // A sound that has just begun after silence may be a code too short yet to tell
      // (a host's first small block, a fade-in): its first sixteen frames' worth (3.6 ms
      // at 48 kHz) are held back, never passed raw.
      // So is what follows a code just lost (a jump in the host, the region's end) for as
      // long.
      const bool beginning = sounding_ > 0 && sounding_ < 16 * framePeriod_;
      const bool afterCode = sinceCode_ < 16 * framePeriod_;
      sinceCode_ += n;
      if ((run >= 3 && reaches) || beginning || afterCode) return HostCode::kUnsure;
      return HostCode::kNone;
    }
    sinceCheck_ = 0;
    sinceCode_ = 0;
    // Found again where the lost lock would have had it, within a quarter of a frame:
    // the same code read with a slightly other alignment. The old one stays, so that
    // the voice goes on unbroken.
    if (relock_) {
      relock_ = false;
      const int64_t before = lastBase * up_ + blockStart * down_ + lastAlignment;
      const int64_t now = base_ * up_ + blockStart * down_ + alignment_;
      if (std::llabs(now - before) <= up_ / 4) {
        alignment_ = lastAlignment;
        base_ = lastBase;
      }
    }
    if (firstSyncTime_ > static_cast<double>(blockStart))
      codeFrom = static_cast<int32_t>(std::min<double>(n, std::floor(firstSyncTime_ - static_cast<double>(blockStart))));
  }
  sinceCode_ = 0;
  startUnits = base_ * up_ + blockStart * down_ + alignment_;
  return HostCode::kFound;
}

bool HostRateVoice::Setup(int32_t hostRate) {
  resampler_ = audio::Resampler::Create(kEngineRate, hostRate);
  if (!resampler_) return false;
  const size_t frames = static_cast<size_t>(resampler_->InputFor(kHostChunk)) + 2 * resampler_->LatencyInput() + 8;
  try {
    frames_.assign(frames, 0.0f);
  } catch (const std::bad_alloc &) {
    return false;
  }
  running_ = false;
  return true;
}

bool HostRateVoice::Render(int32_t instance, int32_t channelIndex, int64_t startUnits, int32_t n, float *out) {
  if (!resampler_ || n <= 0 || n > kHostChunk) return false;
  const int64_t up = resampler_->Up();
  const int32_t latency = resampler_->LatencyInput();
  if (!running_ || startUnits != nextUnits_) {
    // Elsewhere in the song: the filter starts afresh with its window full of the
    // frames before the new position.
    resampler_->Reset(FloorMod(startUnits, up), 2 * int64_t{latency} - 1);
    nextFrame_ = FloorDiv(startUnits, up) - latency + 1;
    running_ = true;
  }
  const size_t need = resampler_->InputFor(static_cast<size_t>(n));
  if (need > frames_.size() || !RenderSongFrames(instance, channelIndex, nextFrame_, static_cast<int32_t>(need), frames_.data())) {
    running_ = false;
    return false;
  }
  resampler_->ProcessExactly(frames_.data(), need, out, static_cast<size_t>(n));
  nextFrame_ += static_cast<int64_t>(need);
  nextUnits_ = startUnits + int64_t{n} * resampler_->Down();
  return true;
}

}  // namespace sorane::plugin
