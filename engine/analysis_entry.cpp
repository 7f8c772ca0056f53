#include <new>
#include <thread>

#include "analysis/analysis_run.h"
#include "engine/project.h"
#include "include/sorlib.h"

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
    } catch (...) {
      return;
    }
  }
  delete thread;
  project->analysisThread = nullptr;
}

}  // namespace

void EndAnalysisRun(Project *project) {
  if (!project || !project->analysisThread) return;
  project->analysisStop.store(1);
  JoinAnalysisThread(project);
}

extern "C" {

SORLIB_API int32_t SorLibStartCreatingFrqFile(SorLibProject project) {
  if (!project) return SORLIB_ERR_INVALID_ARG;
  // A run that ended without being waited for still holds its thread; one that is still
  // going is let finish, so that no two runs share the project.
  JoinAnalysisThread(project);
  if (project->analysisThread) return SORLIB_ERR_INVALID_ARG;
  project->analysisStop.store(0);
  project->analysisDone.store(0);
  project->analysisResult.store(SORLIB_OK);
  try {
    project->analysisThread = new std::thread(AnalysisRun, project);
  } catch (...) {
    project->analysisThread = nullptr;
    project->analysisDone.store(1);
    return SORLIB_ERR_NO_MEMORY;
  }
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibWaitCreatingFrqFile(SorLibProject project) {
  if (!project) return SORLIB_ERR_INVALID_ARG;
  JoinAnalysisThread(project);
  return static_cast<int32_t>(project->analysisResult.load());
}

SORLIB_API int32_t SorLibStopCreatingFrqFile(SorLibProject project) {
  if (!project) return SORLIB_ERR_INVALID_ARG;
  project->analysisStop.store(1);
  JoinAnalysisThread(project);
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibGetCreatingFrqFileProgress(SorLibProject project, uint32_t *track, uint32_t *slot,
                                                     uint32_t *total, uint32_t *done) {
  if (!project || !track || !slot || !total || !done) return SORLIB_ERR_INVALID_ARG;
  *track = project->progressTrack.load();
  *slot = project->progressSlot.load();
  *total = project->progressTotal.load();
  *done = project->progressDone.load();
  return static_cast<int32_t>(project->analysisDone.load());
}

}  // extern "C"
