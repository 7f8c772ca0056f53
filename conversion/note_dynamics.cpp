#include "conversion/note_dynamics.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "score/score.h"
#include "voicebank/voice_bank.h"

namespace {

// The renderer fades a note that no other joins over its last 1543 samples.
constexpr double kLoneFadeSeconds = 1543.0 / 44100.0;
// The default envelope's own fades, which the renderer's crossfade always covers.
constexpr double kEnvelopeRiseSeconds = 0.005;
constexpr double kEnvelopeFallSeconds = 0.035;

double Clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

// A time on the renderer's sample grid, as its note timing truncates it.
int64_t Samples(double seconds) {
  const double s = std::trunc(seconds * 44100.0);
  return std::isfinite(s) ? static_cast<int64_t>(Clamp(s, -9e15, 9e15)) : 0;
}

double ConsonantScale(int32_t velocity) {
  return std::pow(2.0, (100.0 - Clamp(velocity, 0.0, 200.0)) / 100.0);
}

// Where a note sounds, in seconds, and how long it fades in and out: the renderer's
// note timing, with the preutterance and overlap scaled by the note's velocity.
struct Span {
  double head, tail, overlap, nextOverlap;
};

struct EntryTimes {
  double preutter, overlap;
};

EntryTimes TimesOf(const ScoreNote &note, const VoiceBank *bank) {
  EntryTimes t = {0.0, 0.0};
  const int32_t index = note.aliasIndex[0];
  if (bank && bank->aliases && index >= 0 && index < bank->aliasCount) {
    const double k = note.consonantScale > 0.0 ? note.consonantScale : 1.0;
    t.preutter = bank->aliases[index].preutterance * 0.001 * k;
    t.overlap = bank->aliases[index].overlap * 0.001 * k;
  }
  return t;
}

// A preutterance longer than the note before it leaves room for is squeezed into that
// room, its overlap with it.
void Squeeze(double &P, double &V, double room) {
  if (room > 0) {
    const double r = P / room;
    P /= r;
    V /= r;
  } else {
    P = V = 0.0;
  }
}

Span SpanOf(const Score &score, int32_t i, const VoiceBank *bank) {
  const ScoreNote &note = score.notes[i];
  const double S = note.startSec, E = note.startSec + note.lengthSec;
  EntryTimes own = TimesOf(note, bank);
  double P = own.preutter, V = own.overlap;
  if (i > 0) {
    const ScoreNote &previous = score.notes[i - 1];
    const double Sp = previous.startSec;
    if (Samples(previous.startSec + previous.lengthSec) == Samples(S) && Sp > S - P) Squeeze(P, V, S - Sp);
  }
  double NP = kLoneFadeSeconds, NV = kLoneFadeSeconds;
  if (i + 1 < score.noteCount && Samples(score.notes[i + 1].startSec) == Samples(E)) {
    const double Sn = score.notes[i + 1].startSec;
    EntryTimes next = TimesOf(score.notes[i + 1], bank);
    NP = next.preutter;
    NV = next.overlap;
    if (S > Sn - NP) Squeeze(NP, NV, Sn - S);
  }
  return Span{S - P, E + NV - NP, V, NV};
}

double Fade(const Span &s, double t) {
  double f = 1.0;
  if (t - s.head < s.overlap) f = (t - s.head) / s.overlap;
  if (s.tail - t < s.nextOverlap) f = std::min(f, (s.tail - t) / s.nextOverlap);
  return f;
}

bool HasDefaultLevel(const ScoreNote &note) { return note.intensity == 100 && note.envelopeCount < 7; }

void ApplyLevels(Score &score, const VoiceBank *bank0, ControlFrame *frames, int32_t frameCount) {
  bool levels = false;
  for (int32_t i = 0; i < score.noteCount; ++i) {
    ScoreNote &note = score.notes[i];
    note.consonantScale = ConsonantScale(note.velocity);
    note.sampleMovement = Clamp(note.modulation, -200.0, 200.0) * 0.01;
    levels = levels || !HasDefaultLevel(note);
  }
  if (!levels || !frames || frameCount <= 0) return;

  // Per frame: the sounding notes' squared levels (the gain weighs the power) averaged
  // with the weights of their crossfade.
  std::vector<double> weighted(static_cast<size_t>(frameCount), 0.0), fades(static_cast<size_t>(frameCount), 0.0);
  for (int32_t i = 0; i < score.noteCount; ++i) {
    const ScoreNote &note = score.notes[i];
    const Span s = SpanOf(score, i, bank0);
    if (!(s.tail > s.head) || !std::isfinite(s.head) || !std::isfinite(s.tail)) continue;
    const double first = std::max(0.0, std::ceil(s.head * 200.0));
    const double end = std::min(static_cast<double>(frameCount), std::ceil(s.tail * 200.0));
    const double length = s.tail - s.head;
    const double rise = std::max(s.overlap, kEnvelopeRiseSeconds);
    const double fall = std::max(length - std::max(s.nextOverlap, kEnvelopeFallSeconds), rise);
    const double intensity = Clamp(note.intensity, 0.0, 200.0) * 0.01;
    for (double f = first; f < end; ++f) {
      const int32_t k = static_cast<int32_t>(f);
      const double t = k / 200.0;
      const double fade = Fade(s, t);
      if (!(fade > 0.0)) continue;
      const double at = Clamp(t - s.head, rise, fall);
      const double level = intensity * EnvelopeFactor(note.envelope, note.envelopeCount, at * 1000.0, length * 1000.0);
      weighted[k] += fade * level * level;
      fades[k] += fade;
    }
  }
  for (int32_t k = 0; k < frameCount; ++k)
    if (fades[k] > 0.0 && weighted[k] != fades[k]) frames[k].gain *= weighted[k] / fades[k];
}

}  // namespace

double EnvelopeFactor(const double *values, int32_t count, double t, double length) {
  if (!values || count < 7) return 1.0;
  // A value that is not a number leaves the note with the default envelope.
  for (int32_t k = 0; k < count && k < 11; ++k)
    if (k != 7 && !std::isfinite(values[k])) return 1.0;
  auto time = [&](int32_t k) { return k < count && values[k] > 0.0 ? values[k] : 0.0; };
  auto level = [&](int32_t k) { return k < count ? Clamp(values[k], 0.0, 200.0) * 0.01 : 0.0; };
  if (!(length > 0.0)) return 0.0;
  // Points in order: silence at 0, p1, p1 + p2, (p1 + p2 + p5), end - p4 - p3,
  // end - p4, silence at the end.
  double xs[7], ys[7];
  int32_t n = 0;
  auto add = [&](double x, double y) {
    x = Clamp(x, n > 0 ? xs[n - 1] : 0.0, length);
    xs[n] = x;
    ys[n] = y;
    ++n;
  };
  const double p1 = time(0), p2 = time(1), p3 = time(2), p4 = time(8), p5 = time(9);
  add(0.0, 0.0);
  add(p1, level(3));
  add(p1 + p2, level(4));
  if (count >= 11) add(p1 + p2 + p5, level(10));
  add(length - p4 - p3, level(5));
  add(length - p4, level(6));
  add(length, 0.0);
  if (!(t > 0.0)) t = 0.0;
  for (int32_t k = 1; k < n; ++k) {
    if (t > xs[k]) continue;
    // At a point shared by two, the later one's value counts.
    while (k + 1 < n && xs[k + 1] == xs[k] && t == xs[k]) ++k;
    const double span = xs[k] - xs[k - 1];
    return span > 0.0 ? ys[k - 1] + (ys[k] - ys[k - 1]) * (t - xs[k - 1]) / span : ys[k];
  }
  return ys[n - 1];
}

void ClearNoteDynamics(Score &score) {
  for (int32_t i = 0; i < score.noteCount; ++i) {
    score.notes[i].consonantScale = 0.0;
    score.notes[i].sampleMovement = 0.0;
  }
}

bool ApplyNoteDynamics(Score &score, const VoiceBank *bank0, ControlFrame *frames, int32_t frameCount) {
  try {
    ApplyLevels(score, bank0, frames, frameCount);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}
