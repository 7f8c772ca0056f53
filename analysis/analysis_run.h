// The analysis run: finds the samples that a project's converted notes use and whose
// analysis file is missing or invalid, and analyses them on worker threads.
#pragma once
#include <atomic>
#include <cstdint>

struct Project;
struct VoiceTrack;
struct VoiceBank;

// One unit of work: the sample of alias entry aliasIndex of bank.
struct AnalysisJob {
  const VoiceBank *bank;
  int32_t aliasIndex;
};

constexpr int32_t kAnalysisBatchSize = 8;
constexpr int32_t kAnalysisMaxWorkers = 8;

// The thread body of SorLibStartCreatingFrqFile: every voice track, slot 0 then 1, until
// done or asked to stop; sets analysisDone at the end.
void AnalysisRun(Project *project);

// Analyses the missing samples of one voice slot of a track, in batches of 8.
void AnalyseSlot(Project *project, const VoiceTrack *track, int32_t slot);

// Runs up to 8 jobs in waves of AnalysisPoolSize() threads and returns when all are done.
void RunAnalysisBatch(const AnalysisJob *jobs, int32_t count);

// Worker threads per wave: the processor count (or g_analysisWorkerLimit when set),
// clamped to 1..8.
int32_t AnalysisPoolSize();

// 0 uses the processor count; benchmarks set 1 to measure the speed-up over one worker.
extern std::atomic<int32_t> g_analysisWorkerLimit;

// Told of every batch before it runs, on the run's thread; null except in tests.
using AnalysisBatchObserver = void (*)(const AnalysisJob *jobs, int32_t count);
extern AnalysisBatchObserver g_analysisBatchObserver;
