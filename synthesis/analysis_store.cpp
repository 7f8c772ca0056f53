#include "synthesis/analysis_store.h"

#include <cstdlib>
#include <cstring>

#include "analysis/analysis_file.h"
#include "include/sorlib.h"
#include "platform/numbers.h"
#include "platform/text.h"
#include "score/score.h"
#include "synthesis/frame_shaping.h"
#include "synthesis/note_timing.h"
#include "voicebank/voice_bank.h"

namespace {

constexpr uint8_t kNeeded = 1;      // a note of the score sings this alias
constexpr uint8_t kUnreadable = 2;  // its file could not be read when last tried

// Room for the longest root and file name a bank can hold, and ".orv": the analysis run
// writes the file of every sample, so a shorter buffer would leave such notes silent.
constexpr size_t kAnalysisPathUnits =
    sizeof(VoiceBank::rootPath) / sizeof(char16_t) + sizeof(AliasEntry::fileName) / sizeof(char16_t) + 4;

// The analysis file of an alias: the sample's name with ".orv" appended. False when the
// path does not fit (an unterminated record): a cut path would name another file.
bool analysisPath(const VoiceBank &bank, const AliasEntry &entry, char16_t (&path)[kAnalysisPathUnits]) {
  const size_t length = sorane::U16Length(bank.rootPath) + sorane::U16Length(entry.fileName) + 4;
  if (length >= kAnalysisPathUnits) return false;
  sorane::U16Copy(path, bank.rootPath);
  sorane::U16Append(path, entry.fileName);
  sorane::U16Append(path, u".orv");
  return true;
}

void releaseStored(StoredAnalysis *stored) {
  if (!stored) return;
  std::free(stored->f0);
  std::free(stored->logRows);
  ReleaseAnalysisData(stored->foreign);
  std::free(stored);
}

// Takes over what the renderer needs of a reader result; false when out of memory or
// when the rows it should hold are not there.
bool adopt(StoredAnalysis *stored, AnalysisData *read, int32_t fftSize, int32_t sampleRate) {
  stored->frameTotal = read->frameTotal;
  stored->firstFrame = read->firstFrame;
  stored->endFrame = read->endFrame;
  if (!read->f0 || !read->envelope || !read->aperiodicity || read->frameTotal < 0) return false;
  stored->f0 = static_cast<double *>(std::malloc(sizeof(double) * (static_cast<size_t>(read->frameTotal) + 1)));
  if (!stored->f0) return false;
  std::memcpy(stored->f0, read->f0, sizeof(double) * static_cast<size_t>(read->frameTotal));
  const bool sameBins = read->fftSize == fftSize && read->sampleRate == sampleRate;
  if (!sameBins) {
    stored->foreign = read;
    return true;
  }
  const int32_t bins = fftSize / 2 + 1;
  const int64_t rows = read->endFrame > read->firstFrame ? read->endFrame - read->firstFrame : 0;
  stored->bins = bins;
  stored->logRows = static_cast<double *>(std::malloc(sizeof(double) * static_cast<size_t>(rows * 2 * bins + 1)));
  if (!stored->logRows) return false;
  for (int32_t row = read->firstFrame; row < read->endFrame; ++row) {
    const float *envelope = read->envelope[row];
    const float *aperiodicity = read->aperiodicity[row];
    if (!envelope || !aperiodicity) return false;
    double *logEnvelope = stored->logRows + static_cast<int64_t>(row - read->firstFrame) * 2 * bins;
    double *logAperiodic = logEnvelope + bins;
    for (int32_t k = 0; k < bins; ++k) {
      logEnvelope[k] = logEnvelopeValue(envelope[k]);
      logAperiodic[k] = logAperiodicPowerValue(aperiodicity[k], envelope[k]);
    }
  }
  ReleaseAnalysisData(read);
  return true;
}

// Reads the frame range the alias can reach (one frame of margin on each side); null
// when there is no such alias (*failure 0) or its file cannot be read (*failure says why).
StoredAnalysis *readStored(const VoiceBank *bank, int32_t alias, int32_t fftSize, int32_t sampleRate,
                           int32_t *failure) {
  *failure = 0;
  const AliasEntry *entry = aliasEntryAt(bank, alias);
  if (!entry) return nullptr;
  char16_t path[kAnalysisPathUnits];
  // No file by a name that does not fit can be opened.
  *failure = SORLIB_ERR_ANALYSIS_OPEN;
  if (!analysisPath(*bank, *entry, path)) return nullptr;
  const int32_t O = msToSamples(entry->offset);
  const int64_t f1 = samplesToFrame(O);
  const int32_t K = msToSamples(entry->cutoff);
  int64_t f2;
  if (K < 0) {
    f2 = samplesToFrame(static_cast<double>(static_cast<int64_t>(O) - K));
  } else {
    const int64_t N = PeekAnalysisFrameCount(path);
    const int64_t kc = samplesToFrame(K);
    f2 = kc <= N ? N - kc : N;
  }
  AnalysisData *read = nullptr;
  *failure = ReadAnalysisFile(path, &read, sorane::SaturateInt32(f1 - 1), sorane::SaturateInt32(f2 + 1));
  if (*failure != SORLIB_OK) return nullptr;
  *failure = SORLIB_ERR_NO_MEMORY;
  if (!read) return nullptr;
  auto *stored = static_cast<StoredAnalysis *>(std::calloc(1, sizeof(StoredAnalysis)));
  if (!stored) {
    ReleaseAnalysisData(read);
    return nullptr;
  }
  if (!adopt(stored, read, fftSize, sampleRate)) {
    if (stored->foreign != read) ReleaseAnalysisData(read);
    releaseStored(stored);
    return nullptr;
  }
  *failure = SORLIB_OK;
  return stored;
}

// Gives the store room for `places` aliases, keeping the entries below that. False when
// out of memory (the store is then unchanged).
bool resize(AnalysisStore *store, int32_t places) {
  if (places == store->places) return true;
  const size_t n = static_cast<size_t>(places > 0 ? places : 0);
  auto **entries = static_cast<StoredAnalysis **>(std::calloc(n + 1, sizeof(StoredAnalysis *)));
  auto *wanted = static_cast<uint8_t *>(std::calloc(n + 1, 1));
  auto *failures = static_cast<int32_t *>(std::calloc(n + 1, sizeof(int32_t)));
  if (!entries || !wanted || !failures) {
    std::free(entries);
    std::free(wanted);
    std::free(failures);
    return false;
  }
  for (int32_t i = 0; i < store->places; ++i) {
    if (i < places) {
      entries[i] = store->entries[i];
      wanted[i] = store->wanted[i];
      failures[i] = store->failures[i];
    } else {
      releaseStored(store->entries[i]);
    }
  }
  std::free(store->entries);
  std::free(store->wanted);
  std::free(store->failures);
  store->entries = entries;
  store->wanted = wanted;
  store->failures = failures;
  store->places = places;
  return true;
}

void readInto(AnalysisStore *store, const VoiceBank *bank, int32_t alias, int32_t fftSize, int32_t sampleRate) {
  store->entries[alias] = readStored(bank, alias, fftSize, sampleRate, &store->failures[alias]);
  store->wanted[alias] = store->entries[alias] ? kNeeded : kNeeded | kUnreadable;
  if (!store->entries[alias]) ++store->unreadable;
}

}  // namespace

void loadAnalysisStore(AnalysisStore *store, const VoiceBank *bank, const Score &score, int slot, int32_t fftSize,
                       int32_t sampleRate, bool retryUnreadable) {
  if (!resize(store, bank ? bank->aliasCount : 0)) return;
  for (int32_t a = 0; a < store->places; ++a) store->wanted[a] &= static_cast<uint8_t>(~kNeeded);
  for (int32_t i = 0; score.notes && i < score.noteCount; ++i) {
    const int32_t a = score.notes[i].aliasIndex[slot];
    if (a >= 0 && a < store->places) store->wanted[a] |= kNeeded;
  }
  store->unreadable = 0;
  for (int32_t a = 0; a < store->places; ++a) {
    uint8_t &state = store->wanted[a];
    if (!(state & kNeeded)) {
      releaseStored(store->entries[a]);
      store->entries[a] = nullptr;
      state = 0;
    } else if (!store->entries[a]) {
      if ((state & kUnreadable) && !retryUnreadable)
        ++store->unreadable;
      else
        readInto(store, bank, a, fftSize, sampleRate);
    }
  }
}

const StoredAnalysis *storedAnalysisFor(AnalysisStore *store, const VoiceBank *bank, int32_t alias, int32_t fftSize,
                                        int32_t sampleRate, int32_t *failure) {
  *failure = 0;
  if (!bank || alias < 0 || alias >= bank->aliasCount) return nullptr;
  if (alias >= store->places && !resize(store, bank->aliasCount)) {
    *failure = SORLIB_ERR_NO_MEMORY;
    return nullptr;
  }
  if (!store->entries[alias] && !(store->wanted[alias] & kNeeded)) readInto(store, bank, alias, fftSize, sampleRate);
  if (!store->entries[alias]) *failure = store->failures[alias];
  return store->entries[alias];
}

void releaseAnalysisStore(AnalysisStore *store) {
  for (int32_t i = 0; i < store->places; ++i) releaseStored(store->entries[i]);
  std::free(store->entries);
  std::free(store->wanted);
  std::free(store->failures);
  *store = AnalysisStore{};
}
