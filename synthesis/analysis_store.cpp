#include "synthesis/analysis_store.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/analysis_file.h"
#include "analysis/analysis_run.h"
#include "analysis/analysis_sample.h"
#include "analysis/content_hash.h"
#include "include/sorlib.h"
#include "platform/numbers.h"
#include "platform/text.h"
#include "score/score.h"
#include "synthesis/frame_shaping.h"
#include "synthesis/note_timing.h"
#include "voicebank/voice_bank.h"
#include "vocoder/portable_math.h"

namespace {

constexpr uint8_t kNeeded = 1;      // a note of the score sings this alias
constexpr uint8_t kUnreadable = 2;  // its file could not be read when last tried

void freeStored(StoredAnalysis *stored) {
  std::free(stored->f0);
  std::free(stored->codes);
  std::free(stored->steps);
  ReleaseAnalysisData(stored->asRead);
  std::free(stored);
}

// The entries of codes that some store holds, by the hash of their content. A store that
// reads rows an entry already holds, bit for bit, takes that entry and frees its own
// copy: the same bank in two slots, or in eight plug-in channels, is held once. Each
// store still reads and checks its files as it always did (a sample replaced is noticed
// per store); sharing by content means a changed file can never reach another store's
// entry, which nobody changes while it is shared.
struct SharedRegistry {
  std::mutex lock;
  std::unordered_multimap<uint64_t, StoredAnalysis *> entries;
};

SharedRegistry &sharedRegistry() {
  static SharedRegistry *const registry = new SharedRegistry;  // outlives every store
  return *registry;
}

int64_t rowsOf(const StoredAnalysis &s) { return s.endFrame > s.firstFrame ? s.endFrame - s.firstFrame : 0; }
size_t codeBytes(const StoredAnalysis &s) { return sizeof(uint16_t) * static_cast<size_t>(rowsOf(s) * 2 * s.bins); }
size_t stepBytes(const StoredAnalysis &s) { return static_cast<size_t>(rowsOf(s) * powerStepBytes(s.bins)); }

// The analysis's content hash over the entry's shape, F0, codes and steps: a
// fingerprint to find candidates by, each then compared whole.
uint64_t contentHashOf(const StoredAnalysis &s) {
  ContentHash hash;
  StartContentHash(&hash);
  const int32_t shape[4] = {s.frameTotal, s.firstFrame, s.endFrame, s.bins};
  AddToContentHash(&hash, shape, sizeof shape);
  AddToContentHash(&hash, s.f0, sizeof(double) * static_cast<size_t>(s.frameTotal));
  AddToContentHash(&hash, s.codes, codeBytes(s));
  AddToContentHash(&hash, s.steps, stepBytes(s));
  const uint64_t h = FinishContentHash(&hash);
  return h == 0 ? 1 : h;  // 0 marks an entry that is not shared
}

bool sameContent(const StoredAnalysis &a, const StoredAnalysis &b) {
  return a.frameTotal == b.frameTotal && a.firstFrame == b.firstFrame && a.endFrame == b.endFrame &&
         a.bins == b.bins && a.tables == b.tables &&
         std::memcmp(a.f0, b.f0, sizeof(double) * static_cast<size_t>(a.frameTotal)) == 0 &&
         std::memcmp(a.codes, b.codes, codeBytes(a)) == 0 && std::memcmp(a.steps, b.steps, stepBytes(a)) == 0;
}

// The shared entry equal to `stored` (which is then freed), or `stored` itself, now
// shared; `hash` is its contentHashOf. Entries kept as read (another bin spacing, rare) are not shared.
StoredAnalysis *share(StoredAnalysis *stored, uint64_t hash) {
  if (!stored->codes) {
    stored->references = 1;
    return stored;
  }
  SharedRegistry &registry = sharedRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  auto [first, last] = registry.entries.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (sameContent(*it->second, *stored)) {
      ++it->second->references;
      freeStored(stored);
      return it->second;
    }
  }
  stored->references = 1;
  stored->contentHash = hash;
  try {
    registry.entries.emplace(hash, stored);
  } catch (const std::bad_alloc &) {
    stored->contentHash = 0;  // out of memory: kept unshared, which is only bigger
  }
  return stored;
}

void releaseStored(StoredAnalysis *stored) {
  if (!stored) return;
  if (stored->contentHash != 0) {
    SharedRegistry &registry = sharedRegistry();
    std::lock_guard<std::mutex> hold(registry.lock);
    if (--stored->references > 0) return;
    auto [first, last] = registry.entries.equal_range(stored->contentHash);
    for (auto it = first; it != last; ++it) {
      if (it->second == stored) {
        registry.entries.erase(it);
        break;
      }
    }
  }
  freeStored(stored);
}

// The code a value as read stands for; false when no code reads as exactly this value
// (a file of the linear coding, whose rows are then kept as read).
bool codeOf(float value, uint16_t *code) {
  *code = QuantiseAnalysisValue(value);
  return AnalysisStoredValue(*code) == value;
}

// The step each bin's aperiodic power needs to come out as the logarithm of the values
// its codes read as takes; false when one would not fit.
bool encodeSteps(const uint16_t *envelopeCodes, const uint16_t *aperiodicityCodes, int32_t bins,
                 const AnalysisLogTables &tables, uint8_t *rowSteps) {
  std::memset(rowSteps, 0, static_cast<size_t>(powerStepBytes(bins)));
  for (int32_t k = 0; k < bins; ++k) {
    const uint16_t e = envelopeCodes[k], a = aperiodicityCodes[k];
    const double wanted = logAperiodicPowerValue(AnalysisStoredValue(a), AnalysisStoredValue(e));
    const int64_t step =
        std::bit_cast<int64_t>(wanted) - std::bit_cast<int64_t>(storedLogAperiodicPower(tables, e, a, 0));
    if (step < -1 || step > 1 ||
        std::bit_cast<int64_t>(storedLogAperiodicPower(tables, e, a, step)) != std::bit_cast<int64_t>(wanted))
      return false;
    rowSteps[k >> 2] |= static_cast<uint8_t>((step + 1) << (2 * (k & 3)));
  }
  return true;
}

// The rows as read as the file's codes, with their steps; false when a value is not one
// a code reads as or a step would not fit.
bool encodeRows(const AnalysisData &read, const AnalysisLogTables &tables, int32_t bins, uint16_t *codes,
                uint8_t *steps) {
  for (int32_t row = read.firstFrame; row < read.endFrame; ++row) {
    const float *envelope = read.envelope[row];
    const float *aperiodicity = read.aperiodicity[row];
    const int64_t at = row - read.firstFrame;
    uint16_t *envelopeCodes = codes + at * 2 * bins;
    uint16_t *aperiodicityCodes = envelopeCodes + bins;
    for (int32_t k = 0; k < bins; ++k)
      if (!codeOf(envelope[k], &envelopeCodes[k]) || !codeOf(aperiodicity[k], &aperiodicityCodes[k])) return false;
    if (!encodeSteps(envelopeCodes, aperiodicityCodes, bins, tables, steps + at * powerStepBytes(bins)))
      return false;
  }
  return true;
}

// The median F0 of the voiced frames whose rows were read, 0 when none is voiced.
double sungPitch(const double *f0, int32_t firstFrame, int32_t endFrame, int32_t frameTotal) {
  std::vector<double> voiced;
  for (int32_t j = firstFrame < 0 ? 0 : firstFrame; j < endFrame && j < frameTotal; ++j)
    if (f0[j] > 0) voiced.push_back(f0[j]);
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
  stored->pitch = sungPitch(read->f0, read->firstFrame, read->endFrame, read->frameTotal);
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

// What readStored asks of a file once its header is read: the frame range the alias can
// reach (one frame of margin on each side), and codes only at the synthesizer's spacing.
struct FrameChoice {
  const AliasEntry *entry;
  int32_t fftSize, sampleRate;
  int32_t first, end;  // as asked, before clamping
};

bool chooseFrames(const AnalysisFileHeader &header, void *context, int32_t *firstFrame, int32_t *endFrame) {
  FrameChoice &choice = *static_cast<FrameChoice *>(context);
  const int32_t O = msToSamples(choice.entry->offset);
  const int64_t f1 = samplesToFrame(O);
  const int32_t K = msToSamples(choice.entry->cutoff);
  int64_t f2;
  if (K < 0) {
    f2 = samplesToFrame(static_cast<double>(static_cast<int64_t>(O) - K));
  } else {
    const int64_t N = header.frames;
    const int64_t kc = samplesToFrame(K);
    f2 = kc <= N ? N - kc : N;
  }
  *firstFrame = choice.first = sorane::SaturateInt32(f1 - 1);
  *endFrame = choice.end = sorane::SaturateInt32(f2 + 1);
  return header.fftSize == choice.fftSize && header.sampleRate == choice.sampleRate;
}

// One alias on its way into a store: read in three stages so that the reading and the
// steps (a logarithm a bin, most of the work) spread over the workers evenly.
struct Reading {
  int32_t alias;
  std::u16string sample, analysis;
  FrameChoice choice;
  StoredAnalysis *stored = nullptr;  // the codes taken over, steps not yet made
  std::atomic<bool> fallBack{false};  // the rows are to be kept as read instead
  int32_t failure = 0;
  uint64_t hash = 0;  // contentHashOf the entry, once its steps are made
};

// Stage one: the file read (one pass: its header for the frame range, its checksum, its
// codes) and its sample's bytes checked.
void readCodes(Reading &r, const VoiceBank *bank, int32_t fftSize, int32_t sampleRate) {
  const AliasEntry *entry = aliasEntryAt(bank, r.alias);
  if (!entry) return;  // failure 0: no such alias
  // A sample outside the bank is never read, nor its analysis file.
  r.failure = BankSamplePath(bank, r.alias, &r.sample);
  if (r.failure != SORLIB_OK) return;
  r.analysis = r.sample + u".orv";
  r.choice = FrameChoice{entry, fftSize, sampleRate, 0, 0};
  AnalysisCodes codes;
  r.failure = ReadAnalysisCodes(r.analysis.c_str(), chooseFrames, &r.choice, &codes);
  if (r.failure != SORLIB_OK) return;
  if (codes.codes && codes.header.source.hash != 0) r.failure = CheckSampleSource(r.sample.c_str(), codes.header.source);
  if (r.failure == SORLIB_OK) {
    r.stored = static_cast<StoredAnalysis *>(std::calloc(1, sizeof(StoredAnalysis)));
    if (!r.stored) r.failure = SORLIB_ERR_NO_MEMORY;
  }
  if (r.failure == SORLIB_OK && !codes.codes) r.fallBack = true;
  if (r.failure == SORLIB_OK && codes.codes) {
    // Each code reads as exactly the value the reader would give, so these hold what
    // adopt would make of the decoded rows.
    StoredAnalysis &stored = *r.stored;
    stored.frameTotal = codes.header.frames;
    stored.firstFrame = codes.firstFrame;
    stored.endFrame = codes.endFrame;
    stored.bins = codes.header.fftSize / 2 + 1;
    stored.f0 = codes.f0;
    stored.codes = codes.codes;
    codes.f0 = nullptr;
    codes.codes = nullptr;
    stored.pitch = sungPitch(stored.f0, stored.firstFrame, stored.endFrame, stored.frameTotal);
    stored.steps = static_cast<uint8_t *>(
        std::malloc(static_cast<size_t>(rowsOf(stored) * powerStepBytes(stored.bins) + 1)));
    if (!stored.steps) r.failure = SORLIB_ERR_NO_MEMORY;
  }
  std::free(codes.f0);
  std::free(codes.codes);
  if (r.failure != SORLIB_OK && r.stored) {
    freeStored(r.stored);
    r.stored = nullptr;
  }
}

// Stage two: the steps of rows first..end-1 of the entry read.
void makeSteps(Reading &r, int64_t first, int64_t end) {
  const StoredAnalysis &stored = *r.stored;
  const AnalysisLogTables &tables = analysisLogTables();
  const int32_t bins = stored.bins;
  for (int64_t at = first; at < end && !r.fallBack.load(std::memory_order_relaxed); ++at) {
    const uint16_t *envelopeCodes = stored.codes + at * 2 * bins;
    if (!encodeSteps(envelopeCodes, envelopeCodes + bins, bins, tables, stored.steps + at * powerStepBytes(bins)))
      r.fallBack = true;
  }
}

// Stage three, one alias at a time: rows of another spacing or coding (or whose steps
// would not fit) read as the reader gives them, and the entry shared.
StoredAnalysis *finishReading(Reading &r, int32_t fftSize, int32_t sampleRate, int32_t *failure) {
  *failure = r.failure;
  if (r.failure != SORLIB_OK || !r.stored) return nullptr;
  StoredAnalysis *stored = r.stored;
  r.stored = nullptr;
  if (r.fallBack) {
    freeStored(stored);
    *failure = SORLIB_ERR_NO_MEMORY;
    stored = static_cast<StoredAnalysis *>(std::calloc(1, sizeof(StoredAnalysis)));
    if (!stored) return nullptr;
    AnalysisData *read = nullptr;
    *failure = ReadSampleAnalysis(r.sample.c_str(), r.analysis.c_str(), &read, r.choice.first, r.choice.end);
    if (*failure != SORLIB_OK) {
      freeStored(stored);
      return nullptr;
    }
    *failure = SORLIB_ERR_NO_MEMORY;
    if (!read || !adopt(stored, read, fftSize, sampleRate)) {
      if (read && stored->asRead != read) ReleaseAnalysisData(read);
      freeStored(stored);
      return nullptr;
    }
    *failure = SORLIB_OK;
    return share(stored, stored->codes ? contentHashOf(*stored) : 0);
  }
  stored->tables = &analysisLogTables();
  return share(stored, r.hash);
}

// Puts what became of a reading into its alias's place in the store.
void place(AnalysisStore *store, Reading &r, StoredAnalysis *entry, int32_t failure) {
  if (r.stored) freeStored(r.stored);  // left by a failure in the finishing
  r.stored = nullptr;
  store->entries[r.alias] = entry;
  store->failures[r.alias] = entry ? SORLIB_OK : failure;
  store->wanted[r.alias] = entry ? kNeeded : kNeeded | kUnreadable;
  if (!entry) ++store->unreadable;
}

// Reads the aliases of `readings` into store entries (each with its failure in the
// store), on the analysis workers when `workers`, else on this thread.
void readAll(std::vector<Reading> &readings, AnalysisStore *store, const VoiceBank *bank, int32_t fftSize,
             int32_t sampleRate, bool workers) {
  auto run = [workers](int32_t count, const std::function<bool(int32_t)> &task) {
    if (workers) RunOnAnalysisWorkers(count, task, kShortTasksPerWorker);
    else
      for (int32_t i = 0; i < count; ++i) task(i);
  };
  auto guarded = [&](Reading &r, const std::function<void()> &work) {
    try {
      work();
    } catch (const std::bad_alloc &) {  // a path's copy
      r.failure = SORLIB_ERR_NO_MEMORY;
    }
  };
  const int32_t count = static_cast<int32_t>(readings.size());
  // The tables the steps need are made beside the reading, as one more task.
  run(count + 1, [&](int32_t i) {
    if (i == count) analysisLogTables();
    else guarded(readings[i], [&] { readCodes(readings[i], bank, fftSize, sampleRate); });
    return true;
  });
  constexpr int64_t kRowsATask = 32;
  std::vector<std::pair<int32_t, int64_t>> pieces;  // reading, first row
  for (int32_t i = 0; i < count; ++i)
    if (readings[i].stored && !readings[i].fallBack)
      for (int64_t row = 0; row < rowsOf(*readings[i].stored); row += kRowsATask) pieces.emplace_back(i, row);
  run(static_cast<int32_t>(pieces.size()), [&](int32_t i) {
    Reading &r = readings[pieces[i].first];
    makeSteps(r, pieces[i].second, std::min(pieces[i].second + kRowsATask, rowsOf(*r.stored)));
    return true;
  });
  // The fingerprints by which the registry finds equal entries, before its lock.
  run(count, [&](int32_t i) {
    Reading &r = readings[i];
    if (r.stored && !r.fallBack) r.hash = contentHashOf(*r.stored);
    return true;
  });
  for (Reading &r : readings) {
    StoredAnalysis *entry = nullptr;
    int32_t failure = SORLIB_ERR_NO_MEMORY;
    guarded(r, [&] { entry = finishReading(r, fftSize, sampleRate, &failure); });
    place(store, r, entry, failure);
  }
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

// One alias read on this thread, its three stages in turn: nothing to allocate beyond
// the reading itself, since this serves when the memory for a list ran out, and the
// render's own lookups.
void readInto(AnalysisStore *store, const VoiceBank *bank, int32_t alias, int32_t fftSize, int32_t sampleRate) {
  Reading r;
  r.alias = alias;
  StoredAnalysis *entry = nullptr;
  int32_t failure = SORLIB_ERR_NO_MEMORY;
  try {
    readCodes(r, bank, fftSize, sampleRate);
    if (r.stored && !r.fallBack) {
      makeSteps(r, 0, rowsOf(*r.stored));
      if (!r.fallBack) r.hash = contentHashOf(*r.stored);
    }
    entry = finishReading(r, fftSize, sampleRate, &failure);
  } catch (const std::bad_alloc &) {  // a path's copy
    entry = nullptr;
    failure = SORLIB_ERR_NO_MEMORY;
  }
  place(store, r, entry, failure);
}

}  // namespace

const AnalysisLogTables &analysisLogTables() {
  static const AnalysisLogTables *const tables = [] {
    static AnalysisLogTables made;
    // 131,072 logarithms, in pieces on the analysis workers: the first loading of a
    // process waits for them.
    constexpr int32_t kPiece = 4096;
    AnalysisStoredValue(0);  // its own table first
    RunOnAnalysisWorkers(kAnalysisCodes / kPiece, [](int32_t piece) {
      for (int32_t q = piece * kPiece; q < (piece + 1) * kPiece; ++q) {
        made.logEnvelope[q] = logEnvelopeValue(AnalysisStoredValue(static_cast<unsigned>(q)));
        const double a = AnalysisStoredValue(static_cast<unsigned>(q));
        made.logAperiodicShare[q] = vocoder::Log(a * a);
      }
      return true;
    }, kShortTasksPerWorker);
    return &made;
  }();
  return *tables;
}

void loadAnalysisStore(AnalysisStore *store, const VoiceBank *bank, const Score &score, int slot, int32_t fftSize,
                       int32_t sampleRate, bool retryUnreadable) {
  if (!resize(store, bank ? bank->aliasCount : 0)) return;
  for (int32_t a = 0; a < store->places; ++a) store->wanted[a] &= static_cast<uint8_t>(~kNeeded);
  for (int32_t i = 0; score.notes && i < score.noteCount; ++i) {
    const int32_t a = score.notes[i].aliasIndex[slot];
    if (a >= 0 && a < store->places) store->wanted[a] |= kNeeded;
  }
  store->unreadable = 0;
  size_t toRead = 0;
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
        ++toRead;
    }
  }
  auto wantsReading = [&](int32_t a) {
    return (store->wanted[a] & kNeeded) && !store->entries[a] && (retryUnreadable || !(store->wanted[a] & kUnreadable));
  };
  // The tables are made here too, on the loading thread or its workers, so that no
  // render is the first to need them.
  try {
    std::vector<Reading> readings(toRead);
    for (int32_t a = 0, k = 0; a < store->places; ++a)
      if (wantsReading(a)) readings[static_cast<size_t>(k++)].alias = a;
    readAll(readings, store, bank, fftSize, sampleRate, true);
  } catch (const std::bad_alloc &) {  // no room for the list: one alias at a time
    analysisLogTables();
    for (int32_t a = 0; a < store->places; ++a)
      if (wantsReading(a)) readInto(store, bank, a, fftSize, sampleRate);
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

const StoredAnalysis *storedAnalysisIn(const AnalysisStore &store, const VoiceBank *bank, int32_t alias,
                                       int32_t *failure) {
  *failure = 0;
  if (!bank || alias < 0 || alias >= bank->aliasCount || alias >= store.places) return nullptr;
  if (!store.entries[alias]) *failure = store.failures[alias];
  return store.entries[alias];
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

SharedAnalysisFigures sharedAnalysisFigures() {
  SharedRegistry &registry = sharedRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  SharedAnalysisFigures figures{0, 0};
  for (const auto &entry : registry.entries) {
    const StoredAnalysis &s = *entry.second;
    ++figures.entries;
    figures.bytes += static_cast<int64_t>(sizeof(StoredAnalysis)) + 8 * static_cast<int64_t>(s.frameTotal) +
                     static_cast<int64_t>(codeBytes(s) + stepBytes(s));
  }
  return figures;
}

void releaseAnalysisStore(AnalysisStore *store) {
  for (int32_t i = 0; i < store->places; ++i) releaseStored(store->entries[i]);
  std::free(store->entries);
  std::free(store->wanted);
  std::free(store->failures);
  *store = AnalysisStore{};
}
