#include "analysis/analysis_run.h"

#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "analysis/analysis_file.h"
#include "analysis/analysis_sample.h"
#include "engine/project.h"
#include "platform/system.h"
#include "score/score.h"
#include "voicebank/voice_bank.h"

std::atomic<int32_t> g_analysisWorkerLimit{0};
AnalysisBatchObserver g_analysisBatchObserver = nullptr;

namespace {

std::u16string SamplePath(const VoiceBank *bank, int32_t index) {
  std::u16string path(bank->rootPath);
  path += bank->aliases[index].fileName;
  return path;
}

// The failures of one sample are not reported: its file stays missing and the next run
// tries again.
void RunJob(AnalysisJob job) {
  try {
    if (!job.bank || !job.bank->aliases || job.aliasIndex < 0 || job.aliasIndex >= job.bank->aliasCount) return;
    std::u16string wav = SamplePath(job.bank, job.aliasIndex);
    std::u16string analysis = wav + u".orv";
    AnalyseSample(wav.c_str(), analysis.c_str(), kAnalysisF0Floor, kAnalysisF0Ceil);
  } catch (...) {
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

void RunAnalysisBatch(const AnalysisJob *jobs, int32_t count) {
  if (!jobs || count < 1) return;
  if (g_analysisBatchObserver) g_analysisBatchObserver(jobs, count);
  const int32_t pool = AnalysisPoolSize();
  for (int32_t start = 0; start < count;) {
    int32_t k = count - start < pool ? count - start : pool;
    if (k == 1) {
      RunJob(jobs[start]);
    } else {
      std::thread workers[kAnalysisMaxWorkers];
      for (int32_t i = 0; i < k; ++i) {
        try {
          workers[i] = std::thread(RunJob, jobs[start + i]);
        } catch (...) {
          // A worker that cannot start leaves its sample for the next run.
        }
      }
      for (int32_t i = 0; i < k; ++i)
        if (workers[i].joinable()) workers[i].join();
    }
    start += k;
  }
}

void AnalyseSlot(Project *project, const VoiceTrack *track, int32_t slot) {
  project->progressSlot.store(static_cast<uint32_t>(slot));
  project->progressTotal.store(0);
  project->progressDone.store(0);
  const VoiceBank *bank = track->voice[slot];
  const Score *score = track->score;
  if (!bank || !score || bank->aliasCount < 1 || !bank->aliases) return;

  // Per alias: 0 not looked at, 1 its file is valid, 2 it needs analysing. Each file is
  // judged once, however many notes sing its alias.
  std::vector<uint8_t> state(static_cast<size_t>(bank->aliasCount), 0);
  uint32_t total = 0;
  for (int32_t i = 0; i < score->noteCount; ++i) {
    int32_t index = score->notes[i].aliasIndex[slot];
    if (index < 0 || index >= bank->aliasCount || state[index] != 0) continue;
    std::u16string analysis = SamplePath(bank, index) + u".orv";
    state[index] = CheckAnalysisFile(analysis.c_str()) == 0 ? 1 : 2;
    total += state[index] == 2;
  }
  project->progressTotal.store(total);

  // Aliases that share a sample share its file: the sample is analysed once.
  std::unordered_set<std::u16string> queued;
  AnalysisJob batch[kAnalysisBatchSize];
  int32_t batched = 0;
  for (int32_t index = 0; index < bank->aliasCount; ++index) {
    if (state[index] == 2) {
      std::u16string path = SamplePath(bank, index);
      if (queued.insert(path).second) {
        batch[batched++] = AnalysisJob{bank, index};
        if (batched == kAnalysisBatchSize) {
          RunAnalysisBatch(batch, batched);
          project->progressDone.fetch_add(static_cast<uint32_t>(batched));
          batched = 0;
        }
      }
    }
    if (project->analysisStop.load()) break;
  }
  if (project->analysisStop.load()) return;
  if (batched > 0) {
    RunAnalysisBatch(batch, batched);
    project->progressDone.fetch_add(static_cast<uint32_t>(batched));
  }
}

void AnalysisRun(Project *project) {
  if (!project) return;
  try {
    for (int32_t t = 0; t < kVoiceTracks; ++t) {
      project->progressTrack.store(static_cast<uint32_t>(t));
      const VoiceTrack *track = &project->voiceTracks[t];
      if (track->score) {
        for (int32_t slot = 0; slot < kVoiceSlots; ++slot) {
          AnalyseSlot(project, track, slot);
          if (project->analysisStop.load()) break;
        }
      }
      if (project->analysisStop.load()) break;
    }
  } catch (...) {
    // Out of memory for the bookkeeping: what is missing is found by the next run.
  }
  project->analysisDone.store(1);
}
