#include "analysis/analysis_run.h"

#include <atomic>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/analysis_file.h"
#include "analysis/analysis_sample.h"
#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/system.h"
#include "platform/temporary_files.h"
#include "score/score.h"
#include "voicebank/voice_bank.h"

std::atomic<int32_t> g_analysisWorkerLimit{0};
AnalysisBatchObserver g_analysisBatchObserver = nullptr;

namespace {

// An alias's verdict while a slot is judged, besides the result codes it ends with.
constexpr int32_t kUnseen = -1;
constexpr int32_t kNeedsAnalysis = -2;

// Relaxed: the run's end (its done flag) is what orders the verdicts before their taking.
void SetRunVerdict(ScoreNote &note, int32_t slot, int32_t verdict) {
  std::atomic_ref<int32_t>(note.runVerdict[slot]).store(verdict, std::memory_order_relaxed);
}

// A file counts as made only when the check that the next run and the renderer rely on
// accepts it.
void RunJob(AnalysisJob *job) {
  try {
    if (!job->bank || !job->bank->aliases || job->aliasIndex < 0 || job->aliasIndex >= job->bank->aliasCount) {
      job->result = SORLIB_ERR_INVALID_ARG;
      return;
    }
    std::u16string wav;
    job->result = BankSamplePath(job->bank, job->aliasIndex, &wav);
    if (job->result != SORLIB_OK) return;
    std::u16string analysis = wav + u".orv";
    job->result = AnalyseSample(wav.c_str(), analysis.c_str(), kAnalysisF0Floor, kAnalysisF0Ceil);
    if (job->result == SORLIB_OK) job->result = CheckSampleAnalysis(wav.c_str(), analysis.c_str());
  } catch (...) {
    job->result = SORLIB_ERR_NO_MEMORY;
  }
}

}  // namespace

int32_t AnalysisPoolSize() {
  int32_t limit = g_analysisWorkerLimit.load();
  int32_t n = limit > 0 ? limit : sorane::ProcessorCount();
  if (n < 1) n = 1;
  if (n > kAnalysisMaxWorkers) n = kAnalysisMaxWorkers;
  return n;
}

void RunAnalysisBatch(AnalysisJob *jobs, int32_t count) {
  if (!jobs || count < 1) return;
  if (g_analysisBatchObserver) g_analysisBatchObserver(jobs, count);
  const int32_t pool = AnalysisPoolSize();
  for (int32_t start = 0; start < count;) {
    int32_t k = count - start < pool ? count - start : pool;
    if (k == 1) {
      RunJob(&jobs[start]);
    } else {
      std::thread workers[kAnalysisMaxWorkers];
      for (int32_t i = 0; i < k; ++i) {
        // A worker that cannot start leaves its sample for the next run.
        jobs[start + i].result = SORLIB_ERR_NO_MEMORY;
        try {
          workers[i] = std::thread(RunJob, &jobs[start + i]);
        } catch (...) {
        }
      }
      for (int32_t i = 0; i < k; ++i)
        if (workers[i].joinable()) workers[i].join();
    }
    start += k;
  }
}

bool AnalyseSlot(AnalysisRunState *state, Score *score, const VoiceBank *bank, int32_t slot) {
  state->progressSlot.store(static_cast<uint32_t>(slot));
  state->progressTotal.store(0);
  state->progressDone.store(0);
  if (!score) return true;
  if (!bank || bank->aliasCount < 1 || !bank->aliases) {
    for (int32_t i = 0; i < score->noteCount; ++i) SetRunVerdict(score->notes[i], slot, kNoteAnalysisUnknown);
    return true;
  }

  // Each file is judged once, however many notes sing its alias.
  std::vector<int32_t> verdict(static_cast<size_t>(bank->aliasCount), kUnseen);
  uint32_t total = 0;
  for (int32_t i = 0; i < score->noteCount; ++i) {
    int32_t index = score->notes[i].aliasIndex[slot];
    if (index < 0 || index >= bank->aliasCount || verdict[index] != kUnseen) continue;
    std::u16string wav;
    // A sample outside the bank is never read: its notes keep the refusal.
    const int32_t where = BankSamplePath(bank, index, &wav);
    if (where != SORLIB_OK) {
      verdict[index] = where;
      continue;
    }
    std::u16string analysis = wav + u".orv";
    verdict[index] = CheckSampleAnalysis(wav.c_str(), analysis.c_str()) == SORLIB_OK ? SORLIB_OK : kNeedsAnalysis;
    total += verdict[index] == kNeedsAnalysis;
  }
  state->progressTotal.store(total);

  // Aliases that share a sample share its file: the sample is analysed once, and every
  // alias of it takes the verdict of the one that was queued.
  std::unordered_map<std::u16string, int32_t> queued;
  std::unordered_set<std::u16string> cleaned;  // folders whose stale temporaries are gone
  std::vector<int32_t> sharing(static_cast<size_t>(bank->aliasCount), -1);
  AnalysisJob batch[kAnalysisBatchSize];
  int32_t batched = 0;
  auto runBatch = [&]() {
    RunAnalysisBatch(batch, batched);
    for (int32_t k = 0; k < batched; ++k) verdict[batch[k].aliasIndex] = batch[k].result;
    state->progressDone.fetch_add(static_cast<uint32_t>(batched));
    batched = 0;
  };
  for (int32_t index = 0; index < bank->aliasCount; ++index) {
    if (verdict[index] == kNeedsAnalysis) {
      std::u16string wav;
      BankSamplePath(bank, index, &wav);
      auto [place, isNew] = queued.emplace(wav, index);
      if (isNew) {
        // A run that was killed leaves its half-written files; their process is gone.
        const std::u16string &path = place->first;
        size_t cut = path.size();
        while (cut > 0 && !sorane::IsPathSeparator(path[cut - 1])) --cut;
        if (cleaned.insert(path.substr(0, cut)).second)
          sorane::RemoveStaleTemporaries(path.substr(0, cut), u".orv", true, kAnalysisTemporarySuffix);
        batch[batched++] = AnalysisJob{bank, index, kNeedsAnalysis};
        if (batched == kAnalysisBatchSize) runBatch();
      } else {
        sharing[index] = place->second;
      }
    }
    if (state->stop.load()) break;
  }
  if (!state->stop.load() && batched > 0) runBatch();

  // Jobs a stop left waiting keep kNeedsAnalysis: their notes are not judged.
  bool complete = true;
  for (int32_t index = 0; index < bank->aliasCount; ++index) {
    if (sharing[index] >= 0) verdict[index] = verdict[sharing[index]];
    if (verdict[index] != kUnseen && verdict[index] != kNeedsAnalysis && verdict[index] != SORLIB_OK) complete = false;
  }
  for (int32_t i = 0; i < score->noteCount; ++i) {
    ScoreNote &note = score->notes[i];
    const int32_t index = note.aliasIndex[slot];
    int32_t v = index >= 0 && index < bank->aliasCount ? verdict[index] : kUnseen;
    SetRunVerdict(note, slot, v == SORLIB_OK ? kNoteAnalysisValid : (v < 0 ? kNoteAnalysisUnknown : v));
  }
  return complete;
}

int32_t NoteAnalysisState(ScoreNote &note, int32_t slot) {
  const int32_t verdict = std::atomic_ref<int32_t>(note.runVerdict[slot]).load(std::memory_order_relaxed);
  return verdict != kNoteVerdictTaken ? verdict : note.analysisState[slot];
}

void TakeRunVerdicts(Score *score) {
  for (int32_t i = 0; score && score->notes && i < score->noteCount; ++i) {
    ScoreNote &note = score->notes[i];
    for (int32_t slot = 0; slot < kAnalysisSlots; ++slot) {
      const int32_t verdict =
          std::atomic_ref<int32_t>(note.runVerdict[slot]).exchange(kNoteVerdictTaken, std::memory_order_relaxed);
      if (verdict != kNoteVerdictTaken) note.analysisState[slot] = verdict;
    }
  }
}

void AnalysisRun(AnalysisRunState *state, const AnalysisTrack *tracks, int32_t trackCount) {
  if (!state) return;
  bool complete = true;
  try {
    for (int32_t t = 0; t < trackCount; ++t) {
      state->progressTrack.store(static_cast<uint32_t>(t));
      const AnalysisTrack &track = tracks[t];
      if (track.score) {
        for (int32_t slot = 0; slot < kAnalysisSlots; ++slot) {
          complete = AnalyseSlot(state, track.score, track.voice[slot], slot) && complete;
          if (state->stop.load()) break;
        }
      }
      if (state->stop.load()) break;
    }
  } catch (...) {
    // Out of memory for the bookkeeping: what could not be judged is not known to be valid.
    complete = false;
  }
  if (!complete) state->result.store(SORLIB_ERR_ANALYSIS_CREATE);
  state->done.store(1);
}
