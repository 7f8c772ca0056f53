// A project that sings one score from a voice root, converted and analysed: what the
// benchmarks that time the render set up before timing.
#pragma once
#include <string>

#include "include/sorlib.h"
#include "platform/text.h"

namespace benchsong {

// Null when the project cannot be made; the caller deletes it.
inline SorLibProject LoadSungProject(const std::string &score, const std::string &voiceRoot, uint32_t options) {
  SorLibProject project = nullptr;
  if (SorLibCreateProject(&project) != SORLIB_OK) return nullptr;
  SorLibLoadUstFileW(project, 0, sorane::Utf8ToU16(score).c_str(), sorane::Utf8ToU16(voiceRoot).c_str());
  SorLibVoiceTrack track = nullptr;
  SorLibGetVoiceTrackHandle(project, 0, &track);
  SorLibConvertVoiceTrack(track, options);
  SorLibStartCreatingFrqFile(project);
  SorLibWaitCreatingFrqFile(project);
  return project;
}

}  // namespace benchsong
