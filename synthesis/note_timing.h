// Where each note's recorded sample sits around the note, and which analysis frame of
// the sample stands for a given track sample. Everything is recomputed per frame.
#pragma once
#include <cstdint>

struct AliasEntry;
struct Score;
struct VoiceBank;

// Track positions are int32 samples at 44,100 Hz; the arithmetic on them is done in 64
// bits so that no sum of two positions can overflow.
int32_t secondsToSamples(double seconds);
int32_t msToSamples(double ms);
// Analysis frame of a sample position, truncated toward zero. A position that is not a
// number gives kNoSourceFrame; one beyond the int32 range is held at its end.
int32_t samplesToFrame(double samples);
int32_t framesToSamples(int32_t frames);

constexpr int32_t kNoSourceFrame = INT32_MIN;

// The default preutterance and overlap of a note whose successor does not join it: it
// fades out over its last 1543 samples (just under 35 ms).
constexpr int32_t kDefaultNextOverlap = 1543;

struct NoteTiming {
  int64_t noteOn;       // S
  int64_t noteOff;      // E
  int64_t preutter;     // P, after the squeeze by the preceding note
  int64_t overlap;      // V, after the same squeeze
  double scale;         // R: 1, or how much the preutterance was squeezed
  double consonantScale; // k: the consonant lasts k times its length (the note's velocity)
  int64_t nextPreutter; // NP
  int64_t nextOverlap;  // NV
  int64_t head;         // H: first sample at which the note sounds
  int64_t tail;         // T: first sample at which it no longer sounds
};

// The slot-0 entry of a note: the alias of `bank` at `aliasIndex`, or null when the index
// is -1 or outside the bank's alias table.
const AliasEntry *aliasEntryAt(const VoiceBank *bank, int32_t aliasIndex);

NoteTiming computeNoteTiming(const Score &score, int32_t noteIndex, const VoiceBank *bank0);

enum class NoteState { kNotYet, kActive, kFinished };
NoteState noteStateAt(const NoteTiming &timing, int64_t t);

// The crossfade weight of an active note at t, in [0, 1].
double noteFade(const NoteTiming &timing, int64_t t);

// The analysis frame of slot 0's sample that stands for t (may lie outside the data).
// entry may be null (every value then 0); frameTotal is the data's frame count.
int32_t sourceFrameSlot0(const NoteTiming &timing, const AliasEntry *entry, int32_t frameTotal, int64_t t);

// The same for slot 1, which follows slot 0's time axis: consonant0 is slot 0's
// consonant in samples.
int32_t sourceFrameSlot1(const NoteTiming &timing, int64_t consonant0, const AliasEntry *entry1,
                         int32_t frameTotal1, int64_t t);
