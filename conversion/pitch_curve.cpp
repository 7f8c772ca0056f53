/*
 * Turns the notes' pitch data into pitchCents on a track of 200 frames a second. Both entry points
 * walk the notes in score order and take only those of their own mode, so where two notes of one
 * mode reach the same frame the later one wins. Curves replace the pitch, while vibrato adds to
 * the pitch it finds and scales the gain, so it must run after its own note's curve.
 */
#include "conversion/pitch_curve.h"

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "conversion/frame_grid.h"
#include "score/score.h"
#include "vocoder/portable_math.h"

namespace {

using sorane::FramesClamped;
using sorane::FramesInside;
using sorane::SaturateInt32;

// Milliseconds per tick at 1 bpm: the double that 1000 / 480 * 60 gives in that order,
// one unit in the last place above 125. UST timings were made with this value.
constexpr double kMsPerTickAtOneBpm = 125.00000000000001;

constexpr double kHalfPi = std::numbers::pi / 2.0;

// Maps progress x through a segment (0 to 1) to the share of the pitch step made so far. Halfway,
// the S-curve and the straight line give 0.5, 'j' about 0.29 and 'r' about 0.71. Case 0 is the
// zero character, not the digit.
double SegmentShape(char letter, double x) {
  switch (letter) {
    case 0: return vocoder::Sin((2.0 * x - 1.0) * kHalfPi) * 0.5 + 0.5;  // S-curve
    case 'j': return 1.0 - vocoder::Cos(x * kHalfPi);                   // slow start
    case 'r': return vocoder::Sin(x * kHalfPi);                         // slow end
    default: return x;                                              // straight
  }
}

// Joins neighbouring list entries, 5 ticks apart and in cents relative to the note number, with
// straight lines sampled at the frames between them.
void ApplyPitchList(const ScoreNote &note, ControlFrame *frames, int32_t count) {
  if (note.pitchCount < 2 || !note.pitchList) return;
  const double m = kMsPerTickAtOneBpm / note.tempo;
  const double s = note.startSec * 1000.0;
  // A tempo of 0 (or a time that cannot be placed) gives no positions at all.
  if (!std::isfinite(m) || !std::isfinite(s)) return;
  const int64_t base = static_cast<int64_t>(note.noteNum) * 100;

  double t1 = 0.0;
  for (int32_t k = 0; k + 1 < note.pitchCount; ++k) {
    const double p0 = static_cast<double>(note.pitchList[k] + base);
    const double p1 = static_cast<double>(note.pitchList[k + 1] + base);
    // Positions are in frames, not ms. At tempo 120, start 1 s and pitchStartMs 0, segment 1 runs
    // from 201.04 to 202.08 and sets only frame 202. Fast tempos leave some segments without a
    // frame.
    const double t0 = (static_cast<double>(5 * static_cast<int64_t>(k)) * m + s + note.pitchStartMs) * 200.0 / 1000.0;
    t1 = (static_cast<double>(5 * (static_cast<int64_t>(k) + 1)) * m + s + note.pitchStartMs) * 200.0 / 1000.0;
    int32_t lo, hi;
    if (!FramesInside(std::ceil(t0), std::trunc(t1), count, lo, hi)) continue;
    for (int32_t f = lo; f <= hi; ++f) {
      const double v = (f - t0) * (p1 - p0) / (t1 - t0) + p0;
      if (std::isfinite(v)) frames[f].pitchCents = SaturateInt32(v);
    }
  }

  // A list that ends before the note starts leaves the stretch up to the note start at
  // the plain note pitch (without the t flag).
  const double e = std::trunc(t1);
  // A list ending at frame 190 for a note starting at frame 200 fills 191 to 199; one that reaches
  // the start leaves this range empty.
  const double j = std::trunc(note.startSec * 200.0);
  int32_t lo, hi;
  if (FramesInside(e + 1.0, j - 1.0, count, lo, hi)) {
    const int32_t plain = SaturateInt32(base);
    for (int32_t f = lo; f <= hi; ++f) frames[f].pitchCents = plain;
  }
}

// Builds n segments through n + 1 pitches, the last being the note's own. Note 60 with three
// widths and pby 50, -20 passes through 6050 and 5980 to 6000.
void ApplyPoints(const ScoreNote *previous, const ScoreNote &note, ControlFrame *frames, int32_t count) {
  int32_t n = note.pbwCount;
  if (n < 1) return;
  if (n > 5) n = 5;
  const int64_t base = static_cast<int64_t>(note.noteNum) * 100;
  double p[6];
  p[0] = static_cast<double>(base + note.pbs[1]);
  for (int32_t k = 1; k < n; ++k) p[k] = static_cast<double>(base + note.pby[k - 1]);
  p[n] = static_cast<double>(base);
  // A note sung straight after another starts its curve at the previous pitch.
  if (previous && FollowsWithoutRest(*previous, note)) p[0] = 100.0 * previous->noteNum;

  // Running offset in seconds from the note start, negative for a curve that begins early. It
  // advances before the range check, so a segment off the track still places the next ones.
  double o = note.pbs[0] * 0.001;
  for (int32_t k = 0; k < n; ++k) {
    const double t = o + note.startSec;
    const double w = note.pbw[k] * 0.001;
    o = o + w;
    if (w == 0.0) continue;  // no width to spread the segment over
    int32_t lo, hi;
    if (!FramesClamped(std::ceil(200.0 * t), std::trunc(200.0 * (t + w)), count, lo, hi)) continue;
    for (int32_t f = lo; f <= hi; ++f) {
      const double x = (f / 200.0 - t) / w;
      const double v = (p[k + 1] - p[k]) * SegmentShape(note.pbm[k], x) + p[k];
      if (std::isfinite(v)) frames[f].pitchCents = SaturateInt32(v);
    }
  }
}

void ApplyVibrato(const ScoreNote &note, ControlFrame *frames, int32_t count) {
  const int32_t *vbr = note.vbr;
  if (vbr[0] <= 0) return;
  // The vibrato fills the last vbr[0] percent of the note: 65 on a 1 s note starts at 0.35 s and
  // lasts 0.65 s.
  const double length = vbr[0] * note.lengthSec * 0.01;
  const double start = (100 - vbr[0]) * note.lengthSec * 0.01 + note.startSec;
  // A cycle of 0 or a note without length gives no vibrato to place.
  if (vbr[1] == 0 || length == 0.0) return;
  const double fadeIn = vbr[3] * 0.01;
  const double fadeOut = vbr[4] * 0.01;
  const double phase = vbr[5] * 0.01;
  const double height = vbr[6] * 0.01;
  const double swing = std::fabs(static_cast<double>(vbr[7])) * 0.004;

  int32_t lo, hi;
  if (!FramesClamped(std::ceil(200.0 * start), std::trunc(200.0 * (start + length)), count, lo, hi)) return;
  for (int32_t f = lo; f <= hi; ++f) {
    const double t = f / 200.0 - start;
    const double x = t / length;
    double v = 1.0;
    if (fadeIn > x) v = x / fadeIn;
    // Tested last, so the fade-out wins where both fades overlap.
    if (fadeOut > 1.0 - x) v = (1.0 - x) / fadeOut;
    const double angle = ((t * 1000.0 / vbr[1] - phase) * 2.0) * std::numbers::pi;
    const double s = vocoder::Sin(angle);
    // The height lifts the sine before scaling: depth 30 swings -30 to 30 cents at height 0, and 0
    // to 60 at height 100.
    const double offset = (height + s) * vbr[2] * v;
    if (!std::isfinite(offset)) continue;
    ControlFrame &frame = frames[f];
    frame.pitchCents = SaturateInt32(static_cast<int64_t>(frame.pitchCents) + SaturateInt32(offset));
    double gain = frame.gain;
    // The sign picks whether loudness peaks with the pitch or against it. A vbr[7] of 50 gives a
    // swing of 0.2, so the gain factor moves between 1 and 0.6.
    if (vbr[7] > 0)
      gain = gain * (1.0 - (1.0 - s) * swing * v);
    else if (vbr[7] < 0)
      gain = gain * (1.0 - (1.0 - vocoder::Sin(-angle)) * swing * v);
    if (std::isfinite(gain)) frame.gain = gain;
  }
}

}  // namespace

// Compares whole ticks, so an overlap fails just as a gap does; the 64-bit sum cannot wrap.
bool FollowsWithoutRest(const ScoreNote &previous, const ScoreNote &note) {
  return static_cast<int64_t>(note.startTick) ==
         static_cast<int64_t>(previous.startTick) + previous.lengthTicks;
}

bool NoteUsesPitchList(const ScoreNote &note, uint32_t options) {
  return note.flagM == 1 || (note.flagM == 0 && !(options & kConvertPointsForUnflagged));
}

bool NoteUsesPitchPoints(const ScoreNote &note, uint32_t options) {
  return note.flagM == 2 || (note.flagM == 0 && (options & kConvertPointsForUnflagged));
}

void ApplyPitchListCurves(const Score &score, ControlFrame *frames, int32_t frameCount, uint32_t options) {
  if (!score.notes || !frames) return;
  for (int32_t i = 0; i < score.noteCount; ++i)
    if (NoteUsesPitchList(score.notes[i], options)) ApplyPitchList(score.notes[i], frames, frameCount);
}

void ApplyPitchPointCurves(const Score &score, ControlFrame *frames, int32_t frameCount, uint32_t options) {
  if (!score.notes || !frames) return;
  for (int32_t i = 0; i < score.noteCount; ++i) {
    const ScoreNote &note = score.notes[i];
    if (!NoteUsesPitchPoints(note, options)) continue;
    // The neighbour is passed whatever its own mode is, as only its timing and note number are
    // used.
    ApplyPoints(i > 0 ? &score.notes[i - 1] : nullptr, note, frames, frameCount);
    ApplyVibrato(note, frames, frameCount);
  }
}
