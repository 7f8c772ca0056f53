// The score of one voice track: its notes as read from a UTAU project file, the USTX
// tempo map and expression samples, and the control track the conversion writes.
#pragma once
#include <cstdint>

struct ControlFrame;

// One stored note. A new note is all zero; the readers fill it.
struct ScoreNote {
  int32_t startTick;   // ticks from the start of the song (480 per quarter note)
  int32_t lengthTicks;
  double tempo;        // bpm in force at the note start
  double startSec;
  double lengthSec;
  int32_t noteNum;     // MIDI note number
  char16_t lyric[32];
  int32_t *pitchList;  // owned; cents relative to noteNum, one value per 5 ticks
  int32_t pitchCount;
  int32_t pitchStartMs;  // ms relative to the note start
  int32_t intensity;   // percent of the note's volume
  int32_t velocity;    // percent; the consonant lasts 2^((100 - velocity) / 100) times its length
  int32_t modulation;  // percent of the sample's own pitch movement kept
  int32_t envelopeCount;  // 0: the default envelope
  double envelope[11];    // p1, p2, p3, v1, v2, v3, v4, (ignored), p4, p5, v5 as given
  // Written by the conversion for the renderer: how many times its length the consonant
  // lasts (0 as 1) and the share of the sample's own pitch movement kept.
  double consonantScale;
  double sampleMovement;
  int32_t flagG, flagT, flagB, flagW, flagS, flagM, flagR;
  int32_t alt;         // alias number, 0 = none (USTX)
  int32_t toneShift;   // semitones (USTX)
  int32_t colorIndex;  // voice colour, 0 = none (USTX)
  int32_t pbwCount;    // 0..5
  int32_t pbw[5];      // ms
  int32_t pbs[2];      // [0] ms relative to the note start, [1] cents
  int32_t pby[4];      // cents
  char pbm[5];         // shape letters, 0 = default
  int32_t vbr[8];
  char16_t alias[32];     // the text looked up in the voice bank
  int32_t aliasIndex[2];  // per voice slot, -1 = none
  // Per voice slot: whether the alias's analysis file was last found usable, as the
  // renderer judged it, or the last analysis run once its verdict is taken (below):
  // kNoteAnalysisUnknown, kNoteAnalysisValid, or the result code of why not.
  int32_t analysisState[2];
  // Per voice slot: what the last analysis run found, in the same terms, until the first
  // render after the run's end takes it into analysisState (kNoteVerdictTaken then). The
  // run's thread writes only this and the renderer only analysisState, as the two run at
  // once; and a render the run's end overtook, still singing from the data read before,
  // finds what is older than the run's verdict. The analysis run's functions touch it
  // atomically; the conversion, which never goes on during a run, drops it.
  int32_t runVerdict[2];
};

constexpr int32_t kNoteAnalysisUnknown = 0;
constexpr int32_t kNoteAnalysisValid = 1;
constexpr int32_t kNoteVerdictTaken = -1;

struct TempoPoint {
  int32_t tick;  // from the start of the voice part
  double bpm;
  double seconds;  // time of tick
};

// One expression sample per 5 ticks (USTX).
struct ExpressionPoint {
  int32_t dyn, pitd, genc, brec, voic, grwc, mrpc;
};

// One 5 ms frame of the control track; frame k describes the moment k / 200 s.
struct ControlFrame {
  double breathiness;
  double gain;
  double morph;
  int32_t pitchCents;
  int32_t gender;
  double growl;
  double devoicing;
};

struct Score {
  int32_t noteCount;
  int32_t noteCapacity;  // grows by 256 at a time
  ScoreNote *notes;
  int32_t expressionCount;
  ExpressionPoint *expressions;
  int32_t tempoCount;
  int32_t tempoCapacity;  // grows by 256 at a time
  TempoPoint *tempos;
  int32_t frameCount;
  ControlFrame *frames;
  char16_t voiceDir[260];
  char16_t slotPrefix[2][8];
  char16_t slotSuffix[2][8];
};

constexpr int32_t kScoreGrowth = 256;

// A zero-filled Score with room for 256 notes; null when out of memory.
Score *CreateScore();
// Frees everything the Score owns and empties it, keeping voiceDir and the affixes.
// A null Score is accepted.
void ReleaseScore(Score *score);
// ReleaseScore, then frees the record itself.
void DestroyScore(Score *score);
