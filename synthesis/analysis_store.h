// The analysis data a voice track sings from, read once for every alias its notes use
// and kept until the track is converted again or a voice changes. Rendering then reads
// no file and allocates nothing, which the plug-in's audio thread needs; and a note that
// spans many render requests, or an alias sung many times, is read only once.
#pragma once
#include <cstdint>

struct AnalysisData;
struct Score;
struct VoiceBank;

// One alias's data, ready for blending. Rows of the synthesizer's own bin spacing are
// kept as their logarithms (the blend works in the log domain), so that a frame costs no
// logarithm; rows of another spacing (a sample analysed at another rate) are kept as read
// and blended by interpolation.
struct StoredAnalysis {
  int32_t frameTotal;  // frames of the whole analysed sample
  int32_t firstFrame;  // first frame whose rows were read
  int32_t endFrame;    // one past the last
  int32_t bins;        // values per log row
  double *f0;          // owned; frameTotal values
  double *logRows;     // owned; per row read: ln(envelope), then ln(aperiodic power); null for `foreign`
  AnalysisData *foreign;  // owned; the data as read when its bins are spaced otherwise, else null
};

// The log row pair of frame `row` (firstFrame <= row < endFrame).
inline const double *storedLogEnvelope(const StoredAnalysis &s, int32_t row) {
  return s.logRows + static_cast<int64_t>(row - s.firstFrame) * 2 * s.bins;
}
inline const double *storedLogAperiodicPower(const StoredAnalysis &s, int32_t row) {
  return storedLogEnvelope(s, row) + s.bins;
}

// The data of one voice slot, by alias index.
struct AnalysisStore {
  int32_t places;            // alias indices it has room for
  StoredAnalysis **entries;  // per alias: null = not needed, or not readable
  uint8_t *wanted;           // per alias: 1 once a note has needed it
  int32_t *failures;         // per alias: why its data is missing (a result code), else 0
  int32_t unreadable;        // wanted aliases whose file could not be read
};

// Makes the store hold every alias the score's notes use in `slot` (0 or 1) of `bank`:
// reads what is missing, releases what no note needs any more. With `retryUnreadable`
// files that could not be read before are tried again. The synthesizer's bins are
// sampleRate / fftSize apart.
void loadAnalysisStore(AnalysisStore *store, const VoiceBank *bank, const Score &score, int slot, int32_t fftSize,
                       int32_t sampleRate, bool retryUnreadable);

// The data of `alias`, or null with *failure the reason (a result code; 0 when the alias
// is none of the bank's). An alias that no loading has seen yet (a score changed without
// the context being told) is read now, so that it still sings.
const StoredAnalysis *storedAnalysisFor(AnalysisStore *store, const VoiceBank *bank, int32_t alias, int32_t fftSize,
                                        int32_t sampleRate, int32_t *failure);

// Releases every entry and the store's arrays; the store is empty afterwards.
void releaseAnalysisStore(AnalysisStore *store);
