// The analysis run: finds the samples that a project's converted notes use and whose
// analysis file is missing or invalid, and analyses them on worker threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

struct Score;
struct ScoreNote;
struct VoiceBank;

// One unit of work: the sample of alias entry aliasIndex of bank. The worker leaves the
// sample's state in `result`: SORLIB_OK when its analysis file is now valid, else why not.
struct AnalysisJob {
  const VoiceBank *bank;
  int32_t aliasIndex;
  int32_t result;
};

// Workers when no limit is set (and the machine has as many processors).
constexpr int32_t kAnalysisDefaultWorkers = 8;
// The largest limit the library takes.
constexpr int32_t kAnalysisMaxWorkerLimit = 1024;
constexpr int32_t kAnalysisTracks = 4;
constexpr int32_t kAnalysisSlots = 2;

// The state of a run that its caller and the run's thread share. The run's thread alone
// writes all but `stop`, which the caller sets to ask it to end early.
struct AnalysisRunState {
  std::atomic<uint32_t> stop;
  std::atomic<uint32_t> done;    // 0 while the run goes on, 1 when it has ended
  std::atomic<uint32_t> result;  // SORLIB_OK, or SORLIB_ERR_ANALYSIS_CREATE when a needed file is not valid
  std::atomic<uint32_t> progressTrack;
  std::atomic<uint32_t> progressSlot;
  std::atomic<uint32_t> progressTotal;  // aliases in this slot whose file needs making
  std::atomic<uint32_t> progressDone;   // sample files of this slot analysed so far
};

// What the run reads of one voice track; the notes' runVerdict is what it writes.
struct AnalysisTrack {
  Score *score;
  const VoiceBank *voice[kAnalysisSlots];
};

// The thread body of SorLibStartCreatingFrqFile: every track, slot 0 then 1, until done
// or asked to stop; sets state->done at the end.
void AnalysisRun(AnalysisRunState *state, const AnalysisTrack *tracks, int32_t trackCount);

// Judges the analysis files of one voice slot's notes and makes those that are missing or
// invalid, all of them in one queue (RunAnalysisJobs); records in every note with an
// alias in the slot whether its file is now valid. False when a needed file could not
// be made valid. A sample in `validInRun` (may be null) counts as valid without being
// judged again; those found or made valid here are added to it.
bool AnalyseSlot(AnalysisRunState *state, Score *score, const VoiceBank *bank, int32_t slot,
                 std::unordered_set<std::u16string> *validInRun = nullptr);

// Takes the verdicts of a run that has ended into the notes' analysisState: what renders
// find from now on is newer. Null is accepted. The next run's thread may already be
// writing its own, so each is taken atomically: a verdict is taken whole or left whole.
void TakeRunVerdicts(Score *score);

// What a note's slot was last found to be: the run's verdict while no render has taken
// it, else what the renders found since.
int32_t NoteAnalysisState(ScoreNote &note, int32_t slot);

// Runs the jobs as a queue: AnalysisPoolSize() workers (the calling thread one of them),
// each taking the next job not yet taken as soon as it has finished its last, in the
// order given; returns when all are done. Once `state` (may be null) is asked to stop,
// no job is taken any more: those left keep the result they came with. Each job done
// adds one to state->progressDone.
void RunAnalysisJobs(AnalysisJob *jobs, int32_t count, AnalysisRunState *state);

// Runs task(0) .. task(count - 1) on AnalysisPoolSize() workers (the calling thread one
// of them), each taking the next index as soon as it has finished its last; returns
// when all are done. Once a task returns false no index is taken any more. No more
// workers start than give each `leastPerWorker` tasks: a thread costs about as much to
// start as a short task (a file judged, a piece of a table) takes.
void RunOnAnalysisWorkers(int32_t count, const std::function<bool(int32_t)> &task, int32_t leastPerWorker = 1);
// What the short tasks ask for (measured on the demo song: fewer threads for its eleven
// files judge and read them faster than one each).
constexpr int32_t kShortTasksPerWorker = 3;

// Workers of a run: g_analysisWorkerLimit when set, else kAnalysisDefaultWorkers, and
// never more than the processors.
int32_t AnalysisPoolSize();

// 0 uses the default; SorLibSetAnalysisWorkers sets it (1..kAnalysisMaxWorkerLimit), and
// the benchmarks, to measure the speed-up over one worker.
extern std::atomic<int32_t> g_analysisWorkerLimit;

// Told of every job as a worker takes it, on that worker's thread, before it runs; null
// except in tests.
using AnalysisJobObserver = void (*)(const AnalysisJob &job);
extern AnalysisJobObserver g_analysisJobObserver;
