#include "engine/project.h"

void EndAnalysisRun(Project *project) {
  if (!project || !project->analysisThread) return;
  project->analysisStop.store(1);
  if (project->analysisThread->joinable()) project->analysisThread->join();
  delete project->analysisThread;
  project->analysisThread = nullptr;
}
