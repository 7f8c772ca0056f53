#include "synthesis/note_timing.h"

#include <algorithm>
#include <cmath>

#include "platform/numbers.h"
#include "score/score.h"
#include "voicebank/voice_bank.h"

namespace {

int32_t truncToInt32(double x) { return sorane::SaturateInt32(x); }

struct EntryTimes {
  int64_t offset, consonant, cutoff, preutter, overlap;
};

EntryTimes entryTimes(const AliasEntry *entry) {
  // With zeros a note starts exactly at its noteOn without a fade-in, and a note joined to it ends
  // at its own noteOff without a fade-out.
  if (!entry) return {0, 0, 0, 0, 0};
  return {msToSamples(entry->offset), msToSamples(entry->consonant), msToSamples(entry->cutoff),
          msToSamples(entry->preutterance), msToSamples(entry->overlap)};
}

// The usable length of a sample from its offset, after clipping the cutoff to the
// sample's length L.
int64_t usableLength(int64_t offset, int64_t cutoff, int64_t length) {
  // A negative cutoff is a length counted from the offset, a positive one is trimmed from the
  // sample's end. With offset 1000 and length 4000, -5000 is clipped to -3000 and gives 3000,
  // while 500 gives 2500.
  if (cutoff < 0 && offset - cutoff > length) cutoff = offset - length;
  if (cutoff >= 0 && cutoff > length) cutoff = 0;
  return cutoff < 0 ? -cutoff : length - cutoff - offset;
}

double consonantScaleOf(const ScoreNote &note) { return note.consonantScale > 0.0 ? note.consonantScale : 1.0; }

void scaleByVelocity(EntryTimes &times, double k) {
  if (k == 1.0) return;
  times.preutter = static_cast<int64_t>(static_cast<double>(times.preutter) * k);
  times.overlap = static_cast<int64_t>(static_cast<double>(times.overlap) * k);
}

// Slot 0's source position for a note whose consonant lasts k times its length: the
// sample's consonant plays at 1/k of its speed (the part before the note start also
// squeezed by R), and the rest of the note is mapped as for any note from where the
// consonant ends.
double sourceWithVelocity(const NoteTiming &timing, const EntryTimes &e, int64_t G, int64_t t) {
  const double k = timing.consonantScale, R = timing.scale;
  const double O = static_cast<double>(e.offset), C = static_cast<double>(e.consonant);
  const double P0 = static_cast<double>(e.preutter);  // as the bank gives it
  const double H = static_cast<double>(timing.head), S = static_cast<double>(timing.noteOn);
  const double P = static_cast<double>(timing.preutter), T = static_cast<double>(timing.tail);
  const double u = static_cast<double>(t) - H;
  const double rest = C > P0 ? C - P0 : 0.0;  // consonant after the preutterance
  if (static_cast<double>(t) <= S) return O + u * R / k;
  if (static_cast<double>(t) <= S + rest * k) return O + P0 + (static_cast<double>(t) - S) / k;
  const double consonantEnd = O + P0 + rest;
  const double after = T - H - P - rest * k;  // the note's time past its consonant
  const double w = u - P - rest * k;
  const double room = static_cast<double>(G) - (P0 + rest);
  if (after > room && after > 0.0) return room / after * w + consonantEnd;
  return consonantEnd + w;
}

}  // namespace

int32_t secondsToSamples(double seconds) { return truncToInt32(seconds * 44100.0); }
int32_t msToSamples(double ms) { return truncToInt32(ms * 44100.0 * 0.001); }

int32_t samplesToFrame(double samples) {
  if (!(samples == samples)) return kNoSourceFrame;
  double frame = samples / 44100.0 * 200.0;
  // The smallest int32 is the "no frame" mark; a position far before the sample stays
  // just above it and is still refused as lying outside the data.
  if (frame <= -2147483647.0) return INT32_MIN + 1;
  return truncToInt32(frame);
}

int32_t framesToSamples(int32_t frames) { return truncToInt32(frames * 44100.0 / 200.0); }

const AliasEntry *aliasEntryAt(const VoiceBank *bank, int32_t aliasIndex) {
  if (!bank || !bank->aliases || aliasIndex < 0 || aliasIndex >= bank->aliasCount) return nullptr;
  return &bank->aliases[aliasIndex];
}

NoteTiming computeNoteTiming(const Score &score, int32_t i, const VoiceBank *bank0) {
  const ScoreNote &note = score.notes[i];
  NoteTiming timing{};
  timing.noteOn = secondsToSamples(note.startSec);
  timing.noteOff = secondsToSamples(note.startSec + note.lengthSec);
  EntryTimes own = entryTimes(aliasEntryAt(bank0, note.aliasIndex[0]));
  // A note's velocity scales its consonant, and with it its preutterance and overlap.
  timing.consonantScale = consonantScaleOf(note);
  scaleByVelocity(own, timing.consonantScale);
  int64_t S = timing.noteOn, P = own.preutter, V = own.overlap;
  double R = 1.0;
  if (i > 0) {
    const ScoreNote &previous = score.notes[i - 1];
    int64_t Sp = secondsToSamples(previous.startSec);
    int64_t Ep = secondsToSamples(previous.startSec + previous.lengthSec);
    if (Ep == S && Sp > S - P) {
      if (S - Sp > 0) {
        R = static_cast<double>(P) / static_cast<double>(S - Sp);
        P = static_cast<int64_t>(P / R);
        V = static_cast<int64_t>(V / R);
      } else {
        // A preceding note without length leaves no room at all: the squeeze in its
        // limit. (The ratio itself would be infinite and turn every source position of
        // this note into not-a-number, silencing it.)
        P = 0;
        V = 0;
      }
    }
  }
  int64_t NP = kDefaultNextOverlap, NV = kDefaultNextOverlap;
  int64_t E = timing.noteOff;
  if (i + 1 < score.noteCount) {
    const ScoreNote &next = score.notes[i + 1];
    int64_t Sn = secondsToSamples(next.startSec);
    if (Sn == E) {
      EntryTimes following = entryTimes(aliasEntryAt(bank0, next.aliasIndex[0]));
      scaleByVelocity(following, consonantScaleOf(next));
      NP = following.preutter;
      NV = following.overlap;
      if (S > Sn - NP) {
        if (Sn - S > 0) {
          double r = static_cast<double>(NP) / static_cast<double>(Sn - S);
          NP = static_cast<int64_t>(NP / r);
          NV = static_cast<int64_t>(NV / r);
        } else {
          NP = 0;  // the same limit as above, seen from this side
          NV = 0;
        }
      }
    }
  }
  timing.preutter = P;
  timing.overlap = V;
  timing.scale = R;
  timing.nextPreutter = NP;
  timing.nextOverlap = NV;
  timing.head = S - P;
  timing.tail = E + NV - NP;
  return timing;
}

NoteState noteStateAt(const NoteTiming &timing, int64_t t) {
  if (t < timing.head) return NoteState::kNotYet;
  if (t >= timing.tail) return NoteState::kFinished;
  return NoteState::kActive;
}

double noteFade(const NoteTiming &timing, int64_t t) {
  double f = 1.0;
  // At or after the head the left side is at least 0, so an overlap of 0 skips the division. The
  // test against the tail works likewise.
  if (t - timing.head < timing.overlap)
    f = static_cast<double>(t - timing.head) / static_cast<double>(timing.overlap);
  if (timing.tail - t < timing.nextOverlap)
    f = std::min(f, static_cast<double>(timing.tail - t) / static_cast<double>(timing.nextOverlap));
  return f;
}

int32_t sourceFrameSlot0(const NoteTiming &timing, const AliasEntry *entry, int32_t frameTotal, int64_t t) {
  EntryTimes e = entryTimes(entry);
  const int64_t O = e.offset, C = e.consonant;
  const int64_t L = framesToSamples(frameTotal);
  const int64_t G = usableLength(O, e.cutoff, L);
  if (timing.consonantScale != 1.0 && timing.consonantScale > 0.0)
    return samplesToFrame(sourceWithVelocity(timing, e, G, t));
  const int64_t S = timing.noteOn, H = timing.head, T = timing.tail, P = timing.preutter;
  const double R = timing.scale;
  const double X = (R - 1) * static_cast<double>(P);
  double src;
  if (t <= S) {
    src = static_cast<double>(t - H) * R + static_cast<double>(O);
  } else if (t <= H + C) {
    src = static_cast<double>(P) * R + static_cast<double>(O) + static_cast<double>(t - P - H);
  } else {
    double D = static_cast<double>(T - H) + X;
    if (D > static_cast<double>(G)) {
      src = static_cast<double>(G - C) / (D - static_cast<double>(C)) *
                (static_cast<double>(t - H) + X - static_cast<double>(C)) +
            static_cast<double>(C) + static_cast<double>(O);
    } else {
      src = static_cast<double>(O - H + t) + X;
    }
  }
  return samplesToFrame(src);
}

// Slot 1's own preutterance is scaled to end at noteOn, whatever its length, so both slots reach
// that point together.
int32_t sourceFrameSlot1(const NoteTiming &timing, int64_t consonant0, const AliasEntry *entry1,
                         int32_t frameTotal1, int64_t t) {
  EntryTimes e = entryTimes(entry1);
  const int64_t O1 = e.offset, C1 = e.consonant, P1 = e.preutter;
  const int64_t L1 = framesToSamples(frameTotal1);
  const int64_t G1 = usableLength(O1, e.cutoff, L1);
  const int64_t S = timing.noteOn, H = timing.head, T = timing.tail, P = timing.preutter;
  const double X = (timing.scale - 1) * static_cast<double>(P);
  const int64_t C = consonant0;
  double src1;
  if (t <= S) {
    // With no preutterance and t at the head this is 0 / 0: no frame.
    src1 = static_cast<double>(t - H) / static_cast<double>(P) * static_cast<double>(P1) +
           static_cast<double>(O1);
  } else if (t <= H + C1) {
    src1 = static_cast<double>((t - P - H) + (O1 + P1));
  } else if (G1 - P1 < (T - H) - P) {
    // Slot 0's consonant end maps to slot 1's, and the tail to O1 + G1.
    src1 = static_cast<double>(G1 - C1) / (static_cast<double>(T - H) + X - static_cast<double>(C)) *
               (static_cast<double>(t - H) + X - static_cast<double>(C)) +
           static_cast<double>(C1) + static_cast<double>(O1);
  } else {
    src1 = static_cast<double>(O1 - P - H + P1 + t);
  }
  return samplesToFrame(src1);
}
