// The analysis data a voice track sings from, read once for every alias its notes use
// and kept until the track is converted again or a voice changes. Rendering then reads
// no file and allocates nothing, which the plug-in's audio thread needs; and a note that
// spans many render requests, or an alias sung many times, is read only once.
#pragma once
#include <bit>
#include <cstdint>

struct AnalysisData;
struct Score;
struct VoiceBank;

// The logarithms of every value a stored code reads as, made once for the process and
// never changed, so that the rows can stay as the file's codes (about a quarter of the
// memory of their logarithms in double) and a frame still costs no logarithm.
constexpr int32_t kAnalysisCodes = 65536;
struct AnalysisLogTables {
  double logEnvelope[kAnalysisCodes];        // ln(envelope)
  double logAperiodicShare[kAnalysisCodes];  // ln(aperiodicity squared)
};
// Made on the first call, which loadAnalysisStore makes on the thread that reads the
// files: never inside a render that reads none (the plug-in's audio thread).
const AnalysisLogTables &analysisLogTables();

// ln(aperiodic power) of one bin from its two codes. The power's logarithm is taken of the
// product, rounded once; the sum of the factors' logarithms can lie one unit in the last
// place off it, so each bin keeps the step (-1, 0 or 1) that gives the product's very bits.
inline double storedLogAperiodicPower(const AnalysisLogTables &tables, uint16_t envelope, uint16_t aperiodicity,
                                      int64_t step) {
  const double sum = tables.logEnvelope[envelope] + tables.logAperiodicShare[aperiodicity];
  return std::bit_cast<double>(std::bit_cast<int64_t>(sum) + step);
}

// One alias's data, ready for blending. Rows of the synthesizer's own bin spacing are
// kept as the file's codes, whose logarithms the tables give; rows of another spacing
// (a sample analysed at another rate) are kept as read and blended by interpolation.
// Either way a blend gives the bits it gives of the rows as read.
struct StoredAnalysis {
  int32_t frameTotal;  // frames of the whole analysed sample
  int32_t firstFrame;  // first frame whose rows were read
  int32_t endFrame;    // one past the last
  int32_t bins;        // values per row
  double *f0;          // owned; frameTotal values
  double pitch;        // the median F0 of the voiced frames read: the pitch it was sung at; 0 if none
  uint16_t *codes;     // owned; per row read: the envelope's codes, then the aperiodicity's; null for `asRead`
  uint8_t *steps;      // owned; per row read: powerStepBytes(bins) bytes, four bins' steps a byte, each plus 1
  const AnalysisLogTables *tables;  // set with `codes`
  // Owned; the data as read when its bins are spaced otherwise (or when its values are
  // not those of codes: a file of the linear coding), else null.
  AnalysisData *asRead;
  // Entries of codes are shared by every store of the process that read the same rows
  // (the same bank in both slots, in several tracks, projects or plug-in channels): each
  // store holds one reference, and the last one to let go frees the entry. Never
  // changed while shared.
  int32_t references;    // guarded by the registry's lock
  uint64_t contentHash;  // of f0, codes and steps; 0 for an entry that is not shared
};

constexpr int32_t powerStepBytes(int32_t bins) { return (bins + 3) / 4; }

// The code rows and steps of frame `row` (firstFrame <= row < endFrame).
inline const uint16_t *storedEnvelopeCodes(const StoredAnalysis &s, int32_t row) {
  return s.codes + static_cast<int64_t>(row - s.firstFrame) * 2 * s.bins;
}
inline const uint16_t *storedAperiodicityCodes(const StoredAnalysis &s, int32_t row) {
  return storedEnvelopeCodes(s, row) + s.bins;
}
inline const uint8_t *storedPowerSteps(const StoredAnalysis &s, int32_t row) {
  return s.steps + static_cast<int64_t>(row - s.firstFrame) * powerStepBytes(s.bins);
}
inline int64_t powerStepOf(const uint8_t *steps, int32_t k) { return (steps[k >> 2] >> (2 * (k & 3)) & 3) - 1; }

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

// The same without reading: what a loaded store holds for `alias`, null (with *failure
// the reason, 0 when the store never looked for it) when nothing. Writes nothing, so
// any number of threads may look up one store at once while nobody loads into it.
const StoredAnalysis *storedAnalysisIn(const AnalysisStore &store, const VoiceBank *bank, int32_t alias,
                                       int32_t *failure);

// What the store's entries hold, in bytes (their rows and F0), and the analysis frames
// whose rows they hold.
int64_t analysisStoreBytes(const AnalysisStore &store);
int64_t analysisStoreFrames(const AnalysisStore &store);

// Entries shared by the stores of the whole process at this moment, and the bytes they
// hold once (what analysisStoreBytes would count of them in each store).
struct SharedAnalysisFigures {
  int64_t entries;
  int64_t bytes;
};
SharedAnalysisFigures sharedAnalysisFigures();

// Releases every entry and the store's arrays; the store is empty afterwards.
void releaseAnalysisStore(AnalysisStore *store);
