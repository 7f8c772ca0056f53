#include "synthesis/analysis_store.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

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
  std::free(stored->codes);
  std::free(stored->steps);
  ReleaseAnalysisData(stored->asRead);
  std::free(stored);
}

// The code a value as read stands for; false when no code reads as exactly this value.
bool codeOf(float value, double floor, uint16_t *code) {
  const double scaled = static_cast<double>(value) * 65536.0;
  if (!(scaled >= 0.0 && scaled < kAnalysisCodes - 0.5)) return false;
  *code = static_cast<uint16_t>(scaled + 0.5);
  return AnalysisStoredValue(*code, floor) == value;
}

// The rows as read as the file's codes, with the step each bin's aperiodic power needs to
// come out as the logarithm of the rows as read takes; false when a value is not one a
// code reads as or a step would not fit.
bool encodeRows(const AnalysisData &read, const AnalysisLogTables &tables, int32_t bins, uint16_t *codes,
                uint8_t *steps) {
  for (int32_t row = read.firstFrame; row < read.endFrame; ++row) {
    const float *envelope = read.envelope[row];
    const float *aperiodicity = read.aperiodicity[row];
    const int64_t at = row - read.firstFrame;
    uint16_t *envelopeCodes = codes + at * 2 * bins;
    uint16_t *aperiodicityCodes = envelopeCodes + bins;
    uint8_t *rowSteps = steps + at * powerStepBytes(bins);
    std::memset(rowSteps, 0, static_cast<size_t>(powerStepBytes(bins)));
    for (int32_t k = 0; k < bins; ++k) {
      uint16_t &e = envelopeCodes[k];
      uint16_t &a = aperiodicityCodes[k];
      if (!codeOf(envelope[k], kAnalysisEnvelopeFloor, &e) || !codeOf(aperiodicity[k], kAnalysisAperiodicityFloor, &a))
        return false;
      const double wanted = logAperiodicPowerValue(aperiodicity[k], envelope[k]);
      const int64_t step =
          std::bit_cast<int64_t>(wanted) - std::bit_cast<int64_t>(storedLogAperiodicPower(tables, e, a, 0));
      if (step < -1 || step > 1 ||
          std::bit_cast<int64_t>(storedLogAperiodicPower(tables, e, a, step)) != std::bit_cast<int64_t>(wanted))
        return false;
      rowSteps[k >> 2] |= static_cast<uint8_t>((step + 1) << (2 * (k & 3)));
    }
  }
  return true;
}

// The median F0 of the voiced frames whose rows were read, 0 when none is voiced.
double sungPitch(const AnalysisData &read) {
  std::vector<double> voiced;
  for (int32_t j = read.firstFrame < 0 ? 0 : read.firstFrame; j < read.endFrame && j < read.frameTotal; ++j)
    if (read.f0[j] > 0) voiced.push_back(read.f0[j]);
  if (voiced.empty()) return 0;
  std::nth_element(voiced.begin(), voiced.begin() + voiced.size() / 2, voiced.end());
  return voiced[voiced.size() / 2];
}

// Takes over what the renderer needs of a reader result; false when out of memory or
// when the rows it should hold are not there.
bool adopt(StoredAnalysis *stored, AnalysisData *read, int32_t fftSize, int32_t sampleRate) {
  stored->frameTotal = read->frameTotal;
  stored->firstFrame = read->firstFrame;
  stored->endFrame = read->endFrame;
  if (!read->f0 || !read->envelope || !read->aperiodicity || read->frameTotal < 0) return false;
  for (int32_t row = read->firstFrame; row < read->endFrame; ++row)
    if (!read->envelope[row] || !read->aperiodicity[row]) return false;
  stored->f0 = static_cast<double *>(std::malloc(sizeof(double) * (static_cast<size_t>(read->frameTotal) + 1)));
  if (!stored->f0) return false;
  std::memcpy(stored->f0, read->f0, sizeof(double) * static_cast<size_t>(read->frameTotal));
  stored->pitch = sungPitch(*read);
  const bool sameBins = read->fftSize == fftSize && read->sampleRate == sampleRate;
  if (sameBins) {
    const int32_t bins = fftSize / 2 + 1;
    const int64_t rows = read->endFrame > read->firstFrame ? read->endFrame - read->firstFrame : 0;
    stored->bins = bins;
    stored->codes = static_cast<uint16_t *>(std::malloc(sizeof(uint16_t) * static_cast<size_t>(rows * 2 * bins + 1)));
    stored->steps = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(rows * powerStepBytes(bins) + 1)));
    if (!stored->codes || !stored->steps) return false;
    const AnalysisLogTables &tables = analysisLogTables();
    if (encodeRows(*read, tables, bins, stored->codes, stored->steps)) {
      stored->tables = &tables;
      ReleaseAnalysisData(read);
      return true;
    }
    std::free(stored->codes);
    std::free(stored->steps);
    stored->codes = nullptr;
    stored->steps = nullptr;
  }
  stored->asRead = read;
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
    if (stored->asRead != read) ReleaseAnalysisData(read);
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

const AnalysisLogTables &analysisLogTables() {
  static const AnalysisLogTables *const tables = [] {
    static AnalysisLogTables made;
    for (int32_t q = 0; q < kAnalysisCodes; ++q) {
      made.logEnvelope[q] = logEnvelopeValue(AnalysisStoredValue(static_cast<unsigned>(q), kAnalysisEnvelopeFloor));
      const double a = AnalysisStoredValue(static_cast<unsigned>(q), kAnalysisAperiodicityFloor);
      made.logAperiodicShare[q] = std::log(a * a);
    }
    return &made;
  }();
  return *tables;
}

void loadAnalysisStore(AnalysisStore *store, const VoiceBank *bank, const Score &score, int slot, int32_t fftSize,
                       int32_t sampleRate, bool retryUnreadable) {
  // Made here, on the loading thread, so that no render is the first to need them.
  analysisLogTables();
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

int64_t analysisStoreBytes(const AnalysisStore &store) {
  int64_t bytes = 0;
  for (int32_t a = 0; a < store.places; ++a) {
    const StoredAnalysis *s = store.entries[a];
    if (!s) continue;
    const int64_t rows = s->endFrame > s->firstFrame ? s->endFrame - s->firstFrame : 0;
    bytes += static_cast<int64_t>(sizeof(StoredAnalysis)) + 8 * static_cast<int64_t>(s->frameTotal);
    if (s->codes) bytes += rows * (2 * s->bins * static_cast<int64_t>(sizeof(uint16_t)) + powerStepBytes(s->bins));
    if (s->asRead) bytes += rows * 2 * (s->asRead->fftSize / 2 + 1) * static_cast<int64_t>(sizeof(float));
  }
  return bytes;
}

int64_t analysisStoreFrames(const AnalysisStore &store) {
  int64_t frames = 0;
  for (int32_t a = 0; a < store.places; ++a) {
    const StoredAnalysis *s = store.entries[a];
    if (s && s->endFrame > s->firstFrame) frames += s->endFrame - s->firstFrame;
  }
  return frames;
}

void releaseAnalysisStore(AnalysisStore *store) {
  for (int32_t i = 0; i < store->places; ++i) releaseStored(store->entries[i]);
  std::free(store->entries);
  std::free(store->wanted);
  std::free(store->failures);
  *store = AnalysisStore{};
}
