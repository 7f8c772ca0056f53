#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "analysis/analysis_run.h"
#include "analysis/analysis_sample.h"
#include "engine/project.h"
#include "include/sorlib.h"
#include "platform/directory.h"
#include "platform/path.h"
#include "platform/system_error.h"
#include "score/score.h"
#include "voicebank/voice_bank.h"

static_assert(kAnalysisTracks == kVoiceTracks && kAnalysisSlots == kVoiceSlots);

namespace {

// Waits for the run's thread and forgets it. A call from the run's own thread (which no
// host makes) cannot wait for itself and leaves the handle for a later call.
void JoinAnalysisThread(Project *project) {
  std::thread *thread = project->analysisThread;
  if (!thread) return;
  if (thread->joinable()) {
    if (thread->get_id() == std::this_thread::get_id()) return;
    try {
      thread->join();
    } catch (const std::system_error &) {
      return;  // not joinable after all: the handle stays for a later call
    }
  }
  delete thread;
  project->analysisThread = nullptr;
}

void SetAnalysisRunning(Project *project, bool running) {
  {
    std::lock_guard<std::mutex> lock(project->analysisMutex);
    project->analysisRunning = running;
  }
  if (!running) project->analysisEnded.notify_all();
}

}  // namespace

void EndAnalysisRun(Project *project) {
  if (!project || !project->analysisThread) return;
  project->analysis.stop.store(1);
  JoinAnalysisThread(project);
}

extern "C" {

SORLIB_API int32_t SorLibStartCreatingFrqFile(SorLibProject project) {
  if (!project) return SORLIB_ERR_INVALID_ARG;
  // The run's end would have the tracks read their files again under the streams.
  if (HasRenderStreams(project)) return SORLIB_ERR_PROJECT_IN_USE;
  // A run that ended without being waited for still holds its thread; one that is still
  // going is let finish, so that no two runs share the project.
  JoinAnalysisThread(project);
  if (project->analysisThread) return SORLIB_ERR_INVALID_ARG;
  AnalysisRunState *state = &project->analysis;
  state->stop.store(0);
  state->done.store(0);
  project->analysisRuns.fetch_add(1);
  state->result.store(SORLIB_OK);
  AnalysisTrack tracks[kVoiceTracks];
  for (int32_t t = 0; t < kVoiceTracks; ++t) {
    const VoiceTrack &track = project->voiceTracks[t];
    // An empty slot 1 sings from slot 0's bank, as the renderer does.
    tracks[t] = AnalysisTrack{track.score, {track.voice[0], track.voice[1] ? track.voice[1] : track.voice[0]}};
  }
  SetAnalysisRunning(project, true);
  try {
    project->analysisThread = new std::thread([project, state, tracks] {
      AnalysisRun(state, tracks, kVoiceTracks);
      SetAnalysisRunning(project, false);
    });
  } catch (const std::exception &) {  // no memory or no thread left (bad_alloc, system_error)
    project->analysisThread = nullptr;
    state->done.store(1);
    SetAnalysisRunning(project, false);
    return SORLIB_ERR_NO_MEMORY;
  }
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibSetAnalysisWorkers(int32_t count) {
  if (count < 0 || count > kAnalysisMaxWorkerLimit) return SORLIB_ERR_INVALID_ARG;
  g_analysisWorkerLimit.store(count);
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibWaitCreatingFrqFile(SorLibProject project) {
  if (!project) return SORLIB_ERR_INVALID_ARG;
  JoinAnalysisThread(project);
  return static_cast<int32_t>(project->analysis.result.load());
}

SORLIB_API int32_t SorLibWaitCreatingFrqFileFor(SorLibProject project, uint32_t milliseconds) {
  if (!project) return SORLIB_ERR_INVALID_ARG;
  {
    std::unique_lock<std::mutex> lock(project->analysisMutex);
    if (!project->analysisEnded.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                         [project] { return !project->analysisRunning; }))
      return 0;
  }
  // A project that never ran an analysis has nothing left to make.
  if (!project->analysisThread) return 1;
  const uint32_t result = project->analysis.result.load();
  return result == SORLIB_OK ? 1 : static_cast<int32_t>(result);
}

SORLIB_API int32_t SorLibStopCreatingFrqFile(SorLibProject project) {
  if (!project) return SORLIB_ERR_INVALID_ARG;
  project->analysis.stop.store(1);
  JoinAnalysisThread(project);
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibGetCreatingFrqFileProgress(SorLibProject project, uint32_t *track, uint32_t *slot,
                                                     uint32_t *total, uint32_t *done) {
  if (!project || !track || !slot || !total || !done) return SORLIB_ERR_INVALID_ARG;
  const AnalysisRunState &state = project->analysis;
  *track = state.progressTrack.load();
  *slot = state.progressSlot.load();
  *total = state.progressTotal.load();
  *done = state.progressDone.load();
  if (!state.done.load()) return 0;
  return state.result.load() == SORLIB_OK ? 1 : static_cast<int32_t>(state.result.load());
}

SORLIB_API int32_t SorLibGetFrqFileResult(SorLibVoiceTrack track, int32_t note, uint32_t slot) {
  if (!track || !track->score || slot >= static_cast<uint32_t>(kVoiceSlots)) return SORLIB_ERR_INVALID_ARG;
  Score *score = track->score;
  if (note < 0 || note >= score->noteCount) return SORLIB_ERR_INVALID_ARG;
  ScoreNote &entry = score->notes[note];
  const VoiceBank *bank = track->voice[slot] ? track->voice[slot] : track->voice[0];
  const int32_t index = entry.aliasIndex[slot];
  if (!bank || !bank->aliases || index < 0 || index >= bank->aliasCount) return SORLIB_ERR_INVALID_ARG;
  const int32_t state = NoteAnalysisState(entry, static_cast<int32_t>(slot));
  if (state == kNoteAnalysisValid) return SORLIB_OK;
  sorane::ClearLastSystemError();
  if (state != kNoteAnalysisUnknown && state != SORLIB_ERR_WAVE_OPEN) return state;
  try {
    std::u16string wav;
    const int32_t where = BankSamplePath(bank, index, &wav);
    if (where != SORLIB_OK) return where;
    // The verdict keeps the code; why the sample cannot be opened is asked of the
    // system again, for SorLibGetSystemReason.
    if (state == SORLIB_ERR_WAVE_OPEN) {
      if (sorane::CheckRegularFile(wav.c_str()))
        if (std::FILE *file = sorane::OpenFile(wav.c_str(), "rb")) std::fclose(file);
      return state;
    }
    // Not judged since the conversion: judged now, as the run would.
    const int32_t result = CheckSampleAnalysis(wav.c_str(), (wav + u".orv").c_str());
    return result == SORLIB_ERR_NO_MEMORY ? result : (result == SORLIB_OK ? SORLIB_OK : SORLIB_ERR_ANALYSIS_OPEN);
  } catch (const std::bad_alloc &) {
    return SORLIB_ERR_NO_MEMORY;
  }
}

}  // extern "C"
