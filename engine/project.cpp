#include "engine/project.h"

#include <cstdlib>
#include <new>

#include "audio/wave_reader.h"
#include "include/sorlib.h"
#include "score/score.h"
#include "synthesis/synth_context.h"
#include "voicebank/voice_bank.h"

extern "C" {

SORLIB_API int32_t SorLibGetVersion(void) { return SORLIB_VERSION; }

SORLIB_API int32_t SorLibCreateProject(SorLibProject *out) {
  if (!out) return SORLIB_ERR_INVALID_ARG;
  Project *project = new (std::nothrow) Project();  // value-initialised: all zero
  *out = project;
  if (!project) return SORLIB_ERR_NO_MEMORY;
  for (VoiceTrack &track : project->voiceTracks) {
    track.score = CreateScore();
    track.synth = createSynthContext();
    track.volume = 1.0;
  }
  for (AudioTrack &track : project->audioTracks) track.volume = 1.0;
  project->blockSize = kBlockSize;
  project->mixBuffer = static_cast<double *>(std::calloc(2 * kBlockSize, sizeof(double)));
  project->voiceBuffer = static_cast<double *>(std::calloc(kBlockSize, sizeof(double)));
  project->projectParameter = 1.0;
  // A project missing any of its pieces would crash later in rendering; report it now.
  bool complete = project->mixBuffer && project->voiceBuffer;
  for (VoiceTrack &track : project->voiceTracks)
    complete = complete && track.score && track.score->notes && track.synth;
  if (!complete) {
    SorLibDeleteProject(project);
    *out = nullptr;
    return SORLIB_ERR_NO_MEMORY;
  }
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibDeleteProject(SorLibProject project) {
  if (!project) return SORLIB_ERR_INVALID_ARG;
  // Its streams would be left reading freed memory.
  if (HasRenderStreams(project)) return SORLIB_ERR_PROJECT_IN_USE;
  // Playback is ended here; a running analysis is stopped and waited for, since its
  // workers read the tracks that are freed below.
  SorLibWoStop(project);
  SorLibCloseWaveOut(project);
  EndAnalysisRun(project);
  std::free(project->mixBuffer);
  project->mixBuffer = nullptr;
  std::free(project->voiceBuffer);
  project->voiceBuffer = nullptr;
  for (VoiceTrack &track : project->voiceTracks) {
    DestroyScore(track.score);
    track.score = nullptr;
    destroySynthContext(track.synth);
    track.synth = nullptr;
    for (VoiceBank *&bank : track.voice) {
      FreeVoiceBank(bank);
      bank = nullptr;
    }
  }
  for (AudioTrack &track : project->audioTracks) {
    FreeWaveReader(track.reader);
    track.reader = nullptr;
  }
  delete project;
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibGetVoiceTrackHandle(SorLibProject project, int32_t track, SorLibVoiceTrack *out) {
  // The cast turns a negative track into a large number, -1 into 4294967295, so one comparison
  // rejects both ends of the range.
  if (!project || !out || static_cast<uint32_t>(track) >= kVoiceTracks) return SORLIB_ERR_INVALID_ARG;
  *out = &project->voiceTracks[track];
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibGetVoiceHandle(SorLibProject project, int32_t track, int32_t slot, SorLibVoice *out) {
  if (!project || !out || static_cast<uint32_t>(track) >= kVoiceTracks ||
      static_cast<uint32_t>(slot) >= kVoiceSlots)
    return SORLIB_ERR_INVALID_ARG;
  // The handle is opaque to hosts: the bank's record under the header's own tag.
  *out = reinterpret_cast<SorLibVoice>(project->voiceTracks[track].voice[slot]);
  return SORLIB_OK;
}

}  // extern "C"
