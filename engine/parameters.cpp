/*
 * Gives hosts numbered access to project, track and control-frame values and to the affixes of the
 * two voice slots. Numbers cross as doubles and are fitted to their field on the way in. Project
 * and track calls report an unknown index as an error, while control and affix calls quietly do
 * nothing and return OK. Track and control setters are refused while render streams are open.
 */
#include <cmath>

#include "engine/ansi.h"
#include "engine/project.h"
#include "include/sorlib.h"
#include "platform/numbers.h"
#include "platform/text.h"
#include "score/score.h"

namespace {

// The value within lo..hi; NaN, which no range holds, is 0. Past the range a control
// value only distorts: breathiness 50 (UTAU's neutral B50 given as is) turns whole
// songs into full-scale noise.
double Limited(double value, double lo, double hi) {
  // NaN fails both comparisons below and would otherwise pass through unchanged.
  if (std::isnan(value)) return 0.0;
  return value < lo ? lo : value > hi ? hi : value;
}

// Integer-valued parameters are truncated toward zero; values beyond int32 saturate
// and NaN gives 0, so that no conversion is undefined.
using sorane::SaturateInt32;

// One index list serves voice and audio tracks, which share these field names. Volume and pan are
// stored as given; the integer fields drop fractions, so 2.9 becomes 2.
template <typename Track>
int32_t SetTrackPrm(Track &track, int32_t index, double value) {
  switch (index) {
    case SORLIB_TRACKPRM_VOLUME: track.volume = value; return SORLIB_OK;
    case SORLIB_TRACKPRM_PAN: track.pan = value; return SORLIB_OK;
    case SORLIB_TRACKPRM_MUTE: track.mute = SaturateInt32(value); return SORLIB_OK;
    case SORLIB_TRACKPRM_SOLO: track.solo = SaturateInt32(value); return SORLIB_OK;
    case SORLIB_TRACKPRM_OFFSET: track.offset = SaturateInt32(value); return SORLIB_OK;
    default: return SORLIB_ERR_INVALID_ARG;
  }
}

// An unknown index leaves *value untouched.
template <typename Track>
int32_t GetTrackPrm(const Track &track, int32_t index, double *value) {
  switch (index) {
    case SORLIB_TRACKPRM_VOLUME: *value = track.volume; return SORLIB_OK;
    case SORLIB_TRACKPRM_PAN: *value = track.pan; return SORLIB_OK;
    case SORLIB_TRACKPRM_MUTE: *value = track.mute; return SORLIB_OK;
    case SORLIB_TRACKPRM_SOLO: *value = track.solo; return SORLIB_OK;
    case SORLIB_TRACKPRM_OFFSET: *value = track.offset; return SORLIB_OK;
    default: return SORLIB_ERR_INVALID_ARG;
  }
}

// Null stands for a missing track or score, a track without frames yet, or a frame out of range.
// The pointer must not be kept, because the next conversion frees the array it points into.
ControlFrame *FrameAt(SorLibVoiceTrack track, int32_t frame) {
  if (!track || !track->score || !track->score->frames) return nullptr;
  if (frame < 0 || frame >= track->score->frameCount) return nullptr;
  return &track->score->frames[frame];
}

// Bit 0 picks suffix over prefix and the remaining bit the slot: 0 and 1 are slot 0's prefix and
// suffix, 2 and 3 slot 1's. Index 3 therefore gives slotSuffix[1].
char16_t *AffixAt(SorLibVoiceTrack track, int32_t index) {
  if (!track || !track->score || index < 0 || index > 3) return nullptr;
  Score *score = track->score;
  return (index & 1) ? score->slotSuffix[index >> 1] : score->slotPrefix[index >> 1];
}

}  // namespace

extern "C" {

SORLIB_API int32_t SorLibSetProjectPrm(SorLibProject project, int32_t index, double value) {
  if (!project || index != 0) return SORLIB_ERR_INVALID_ARG;
  project->projectParameter = value;
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibGetProjectPrm(SorLibProject project, int32_t index, double *value) {
  if (!project || !value || index != 0) return SORLIB_ERR_INVALID_ARG;
  *value = project->projectParameter;
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibSetVoiceTrackPrm(SorLibProject project, int32_t track, int32_t index, double value) {
  // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295.
  if (!project || static_cast<uint32_t>(track) >= kVoiceTracks) return SORLIB_ERR_INVALID_ARG;
  if (HasRenderStreams(project)) return SORLIB_ERR_PROJECT_IN_USE;
  return SetTrackPrm(project->voiceTracks[track], index, value);
}

SORLIB_API int32_t SorLibGetVoiceTrackPrm(SorLibProject project, int32_t track, int32_t index, double *value) {
  if (!project || !value || static_cast<uint32_t>(track) >= kVoiceTracks) return SORLIB_ERR_INVALID_ARG;
  return GetTrackPrm(project->voiceTracks[track], index, value);
}

SORLIB_API int32_t SorLibSetAudioTrackPrm(SorLibProject project, int32_t track, int32_t index, double value) {
  if (!project || static_cast<uint32_t>(track) >= kAudioTracks) return SORLIB_ERR_INVALID_ARG;
  if (HasRenderStreams(project)) return SORLIB_ERR_PROJECT_IN_USE;
  return SetTrackPrm(project->audioTracks[track], index, value);
}

SORLIB_API int32_t SorLibGetAudioTrackPrm(SorLibProject project, int32_t track, int32_t index, double *value) {
  if (!project || !value || static_cast<uint32_t>(track) >= kAudioTracks) return SORLIB_ERR_INVALID_ARG;
  return GetTrackPrm(project->audioTracks[track], index, value);
}

SORLIB_API int32_t SorLibSetControlPrm(SorLibVoiceTrack track, int32_t frame, int32_t index, double value) {
  // A null track skips this test and then ends as OK through FrameAt.
  if (track && HasRenderStreams(track)) return SORLIB_ERR_PROJECT_IN_USE;
  ControlFrame *f = FrameAt(track, frame);
  if (!f) return SORLIB_OK;
  switch (index) {
    case SORLIB_CTRLPRM_PITCH: f->pitchCents = SaturateInt32(value); break;
    case SORLIB_CTRLPRM_GENDER:
      // Limiting comes before the cast, so NaN is already 0 when the fraction is dropped.
      f->gender = static_cast<int32_t>(Limited(value, SORLIB_CTRL_GENDER_MIN, SORLIB_CTRL_GENDER_MAX));
      break;
    case SORLIB_CTRLPRM_GAIN: f->gain = value; break;
    case SORLIB_CTRLPRM_BREATHINESS:
      f->breathiness = Limited(value, SORLIB_CTRL_BREATHINESS_MIN, SORLIB_CTRL_BREATHINESS_MAX);
      break;
    case SORLIB_CTRLPRM_MORPH: f->morph = Limited(value, SORLIB_CTRL_AMOUNT_MIN, SORLIB_CTRL_AMOUNT_MAX); break;
    case SORLIB_CTRLPRM_GROWL: f->growl = Limited(value, SORLIB_CTRL_AMOUNT_MIN, SORLIB_CTRL_AMOUNT_MAX); break;
    case SORLIB_CTRLPRM_DEVOICING:
      f->devoicing = Limited(value, SORLIB_CTRL_AMOUNT_MIN, SORLIB_CTRL_AMOUNT_MAX);
      break;
    default: break;
  }
  return SORLIB_OK;
}

// The result is set to 0 before the lookup, so a missing frame or an unknown index reads as 0 with
// an OK return, and the caller cannot tell it from a stored 0.
SORLIB_API int32_t SorLibGetControlPrm(SorLibVoiceTrack track, int32_t frame, int32_t index, double *value) {
  if (!value) return SORLIB_OK;
  *value = 0.0;
  const ControlFrame *f = FrameAt(track, frame);
  if (!f) return SORLIB_OK;
  switch (index) {
    case SORLIB_CTRLPRM_PITCH: *value = f->pitchCents; break;
    case SORLIB_CTRLPRM_GENDER: *value = f->gender; break;
    case SORLIB_CTRLPRM_GAIN: *value = f->gain; break;
    case SORLIB_CTRLPRM_BREATHINESS: *value = f->breathiness; break;
    case SORLIB_CTRLPRM_MORPH: *value = f->morph; break;
    case SORLIB_CTRLPRM_GROWL: *value = f->growl; break;
    case SORLIB_CTRLPRM_DEVOICING: *value = f->devoicing; break;
    default: break;
  }
  return SORLIB_OK;
}

// The field has room for 8 units. Conversion reads the affixes when it builds alias texts, so a
// change reaches the notes' alias indices only with the next conversion. A null text keeps the
// current affix.
SORLIB_API int32_t SorLibSetMorphingPrefixW(SorLibVoiceTrack track, int32_t index, const SorLibChar *text) {
  char16_t *affix = AffixAt(track, index);
  if (affix && text) sorane::U16Copy(affix, 8, reinterpret_cast<const char16_t *>(text));
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibSetMorphingPrefixA(SorLibVoiceTrack track, int32_t index, const char *text) {
  // AnsiText turns null into the empty text, which would clear the affix; returning here keeps it,
  // as the W form does.
  if (!text) return SORLIB_OK;
  sorane::AnsiText wide(text);
  return SorLibSetMorphingPrefixW(track, index, wide.wide());
}

SORLIB_API int32_t SorLibGetMorphingPrefixW(SorLibVoiceTrack track, int32_t index, SorLibChar *out, int32_t capacity) {
  const char16_t *affix = AffixAt(track, index);
  // The capacity is checked before the cast to size_t, where a negative value would become a huge
  // one.
  if (affix && out && capacity > 0)
    sorane::U16Copy(reinterpret_cast<char16_t *>(out), static_cast<size_t>(capacity), affix);
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibGetMorphingPrefixA(SorLibVoiceTrack track, int32_t index, char *out, int32_t capacity) {
  // The 8-bit result depends on the locale, so it is set before the text is converted; this
  // changes LC_CTYPE for the whole process, even when no affix is found.
  sorane::UseUserLocale();
  const char16_t *affix = AffixAt(track, index);
  // A capacity below 1 needs no check here, because WriteAnsiText then writes nothing.
  if (affix && out) sorane::WriteAnsiText(affix, out, capacity);
  return SORLIB_OK;
}

}  // extern "C"
