#include "analysis/analysis_run.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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
AnalysisJobObserver g_analysisJobObserver = nullptr;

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
  } catch (const std::bad_alloc &) {  // the path's copy; the analysis reports its own
    job->result = SORLIB_ERR_NO_MEMORY;
  }
}

// The size of a file in bytes; unknown (unreadable, or beyond what ftell tells) counts as
// the largest, so that it is taken early.
int64_t FileSize(const std::u16string &path) {
  std::FILE *file = sorane::OpenFile(path.c_str(), "rb");
  if (!file) return INT64_MAX;
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  std::fclose(file);
  return size < 0 ? INT64_MAX : static_cast<int64_t>(size);
}

}  // namespace

int32_t AnalysisPoolSize() {
  const int32_t limit = g_analysisWorkerLimit.load();
  int32_t n = limit > 0 ? limit : kAnalysisDefaultWorkers;
  const int32_t processors = sorane::ProcessorCount();
  if (processors > 0 && n > processors) n = processors;
  return n < 1 ? 1 : n;
}

void RunOnAnalysisWorkers(int32_t count, const std::function<bool(int32_t)> &task, int32_t leastPerWorker) {
  if (count < 1) return;
  std::atomic<int32_t> next{0};
  std::atomic<bool> ended{false};
  auto work = [&] {
    while (!ended.load(std::memory_order_relaxed)) {
      const int32_t i = next.fetch_add(1);
      if (i >= count) return;
      if (!task(i)) ended.store(true);
    }
  };
  const int32_t least = leastPerWorker > 1 ? leastPerWorker : 1;
  const int32_t pool = std::min(AnalysisPoolSize(), count / least + (count % least != 0));
  std::vector<std::thread> workers;
  try {
    workers.reserve(static_cast<size_t>(pool - 1));
    // A worker that cannot start leaves its share to the others.
    for (int32_t i = 1; i < pool; ++i) workers.emplace_back(work);
  } catch (const std::exception &) {  // no memory or no thread: the workers started do it all
  }
  work();
  for (std::thread &worker : workers) worker.join();
}

void RunAnalysisJobs(AnalysisJob *jobs, int32_t count, AnalysisRunState *state) {
  if (!jobs || count < 1) return;
  RunOnAnalysisWorkers(count, [&](int32_t i) {
    if (state && state->stop.load()) return false;
    if (g_analysisJobObserver) g_analysisJobObserver(jobs[i]);
    RunJob(&jobs[i]);
    if (state) state->progressDone.fetch_add(1);
    return true;
  });
}

bool AnalyseSlot(AnalysisRunState *state, Score *score, const VoiceBank *bank, int32_t slot,
                 std::unordered_set<std::u16string> *validInRun) {
  state->progressSlot.store(static_cast<uint32_t>(slot));
  state->progressTotal.store(0);
  state->progressDone.store(0);
  if (!score) return true;
  if (!bank || bank->aliasCount < 1 || !bank->aliases) {
    for (int32_t i = 0; i < score->noteCount; ++i) SetRunVerdict(score->notes[i], slot, kNoteAnalysisUnknown);
    return true;
  }

  // Each file is judged once, however many notes sing its alias; the files are judged
  // on the workers.
  std::vector<int32_t> verdict(static_cast<size_t>(bank->aliasCount), kUnseen);
  std::vector<std::pair<int32_t, std::u16string>> judged;  // alias, sample
  for (int32_t i = 0; i < score->noteCount; ++i) {
    int32_t index = score->notes[i].aliasIndex[slot];
    if (index < 0 || index >= bank->aliasCount || verdict[index] != kUnseen) continue;
    std::u16string wav;
    // A sample outside the bank is never read: its notes keep the refusal.
    const int32_t where = BankSamplePath(bank, index, &wav);
    verdict[index] = where;
    if (where == SORLIB_OK && !(validInRun && validInRun->count(wav))) judged.emplace_back(index, std::move(wav));
  }
  RunOnAnalysisWorkers(static_cast<int32_t>(judged.size()), [&](int32_t i) {
    const auto &[index, wav] = judged[static_cast<size_t>(i)];
    int32_t result = SORLIB_ERR_NO_MEMORY;
    try {
      result = CheckSampleAnalysis(wav.c_str(), (wav + u".orv").c_str());
    } catch (const std::bad_alloc &) {  // the path's copy
    }
    verdict[index] = result == SORLIB_OK ? SORLIB_OK : kNeedsAnalysis;
    return true;
  }, kShortTasksPerWorker);
  uint32_t total = 0;
  for (const auto &entry : judged) total += verdict[entry.first] == kNeedsAnalysis;
  state->progressTotal.store(total);

  // Aliases that share a sample share its file: the sample is analysed once, and every
  // alias of it takes the verdict of the one that was queued.
  std::unordered_map<std::u16string, int32_t> queued;
  std::unordered_set<std::u16string> cleaned;  // folders whose stale temporaries are gone
  std::vector<int32_t> sharing(static_cast<size_t>(bank->aliasCount), -1);
  std::vector<std::pair<int64_t, AnalysisJob>> sized;  // with the size of the sample's file
  for (int32_t index = 0; index < bank->aliasCount; ++index) {
    if (verdict[index] != kNeedsAnalysis) continue;
    std::u16string wav;
    BankSamplePath(bank, index, &wav);
    auto [place, isNew] = queued.emplace(wav, index);
    if (!isNew) {
      sharing[index] = place->second;
      continue;
    }
    // A run that was killed leaves its half-written files; their process is gone.
    const std::u16string &path = place->first;
    size_t cut = path.size();
    while (cut > 0 && !sorane::IsPathSeparator(path[cut - 1])) --cut;
    if (cleaned.insert(path.substr(0, cut)).second)
      sorane::RemoveStaleTemporaries(path.substr(0, cut), u".orv", true, kAnalysisTemporarySuffix);
    sized.emplace_back(FileSize(path), AnalysisJob{bank, index, kNeedsAnalysis});
  }
  // The longest samples first: a long one taken last would keep every other worker
  // waiting at the end.
  std::stable_sort(sized.begin(), sized.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
  std::vector<AnalysisJob> queue;
  queue.reserve(sized.size());
  for (const auto &entry : sized) queue.push_back(entry.second);
  RunAnalysisJobs(queue.data(), static_cast<int32_t>(queue.size()), state);
  for (const AnalysisJob &job : queue) verdict[job.aliasIndex] = job.result;

  // Jobs a stop left waiting keep kNeedsAnalysis: their notes are not judged.
  bool complete = true;
  for (int32_t index = 0; index < bank->aliasCount; ++index) {
    if (sharing[index] >= 0) verdict[index] = verdict[sharing[index]];
    if (verdict[index] != kUnseen && verdict[index] != kNeedsAnalysis && verdict[index] != SORLIB_OK) complete = false;
  }
  if (validInRun) {
    // Every queued alias was judged first: its verdict is now the analysis's.
    for (const auto &entry : judged)
      if (verdict[entry.first] == SORLIB_OK) validInRun->insert(entry.second);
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
    // Slot 1 often sings from slot 0's bank, and tracks share banks: a sample found
    // valid once in the run is not judged again in it.
    std::unordered_set<std::u16string> validInRun;
    for (int32_t t = 0; t < trackCount; ++t) {
      state->progressTrack.store(static_cast<uint32_t>(t));
      const AnalysisTrack &track = tracks[t];
      if (track.score) {
        for (int32_t slot = 0; slot < kAnalysisSlots; ++slot) {
          complete = AnalyseSlot(state, track.score, track.voice[slot], slot, &validInRun) && complete;
          if (state->stop.load()) break;
        }
      }
      if (state->stop.load()) break;
    }
  } catch (const std::bad_alloc &) {
    // Out of memory for the bookkeeping: what could not be judged is not known to be valid.
    complete = false;
  }
  if (!complete) state->result.store(SORLIB_ERR_ANALYSIS_CREATE);
  state->done.store(1);
}
