/*
 * Lets a host convert a voice track, by handle or by project and index, the second form passing on
 * to the first. Open render streams refuse the conversion, since it replaces the frames.
 */
#include "conversion/track_conversion.h"
#include "engine/project.h"
#include "include/sorlib.h"
#include "synthesis/synth_context.h"

extern "C" {

SORLIB_API int32_t SorLibConvertVoiceTrack(SorLibVoiceTrack track, uint32_t options) {
  if (!track) return SORLIB_ERR_INVALID_ARG;
  if (HasRenderStreams(track)) return SORLIB_ERR_PROJECT_IN_USE;
  // New alias indices: the next render reads the analysis data they need.
  markSynthContextChanged(track->synth, kSynthNotesChanged);
  const int32_t result = ConvertTrack(track->score, track->voice, options);
  if (result == SORLIB_OK) {
    // Only a successful conversion records the voice serials it ran with; a failure keeps the
    // earlier record.
    for (int32_t slot = 0; slot < kVoiceSlots; ++slot) track->convertedSerial[slot] = track->voiceSerial[slot];
    track->converted = true;
  }
  return result;
}

SORLIB_API int32_t _SorLibConvertVoiceTrack(SorLibProject project, int32_t track, uint32_t options) {
  if (!project || static_cast<uint32_t>(track) >= kVoiceTracks) return SORLIB_ERR_INVALID_ARG;
  return SorLibConvertVoiceTrack(&project->voiceTracks[track], options);
}

}  // extern "C"
