// The two voice slots of a voice track: setting a voice bank and reading its folder.
#include <atomic>
#include <cstdint>

#include "engine/ansi.h"
#include "engine/project.h"
#include "include/sorlib.h"
#include "platform/system_error.h"
#include "platform/text.h"
#include "synthesis/synth_context.h"
#include "voicebank/voice_bank.h"

namespace {

bool ValidSlot(const Project *project, int32_t track, int32_t slot) {
  return project && static_cast<uint32_t>(track) < kVoiceTracks && static_cast<uint32_t>(slot) < kVoiceSlots;
}

}  // namespace

uint64_t NextVoiceSerial() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

extern "C" {

SORLIB_API int32_t SorLibSetVoiceW(SorLibProject project, int32_t track, int32_t slot, const SorLibChar *folder) {
  if (!ValidSlot(project, track, slot) || !folder) return SORLIB_ERR_INVALID_ARG;
  if (HasRenderStreams(project)) return SORLIB_ERR_PROJECT_IN_USE;
  sorane::ClearLastSystemError();
  VoiceTrack &voiceTrack = project->voiceTracks[track];
  // The alias indices now name another bank's samples: the next render reads them all.
  markSynthContextChanged(voiceTrack.synth, kSynthVoicesChanged);
  FreeVoiceBank(voiceTrack.voice[slot]);
  voiceTrack.voice[slot] = nullptr;
  voiceTrack.voiceSerial[slot] = NextVoiceSerial();
  const char16_t *text = reinterpret_cast<const char16_t *>(folder);
  // The folder is kept even when loading fails, so that the host can read back what
  // it asked for.
  sorane::U16Copy(voiceTrack.voicePath[slot], text);
  if (!text[0]) return SORLIB_OK;
  return LoadVoiceBank(text, &voiceTrack.voice[slot]);
}

SORLIB_API int32_t SorLibSetVoiceA(SorLibProject project, int32_t track, int32_t slot, const char *folder) {
  sorane::UseUserLocale();
  if (!folder) return SORLIB_ERR_INVALID_ARG;
  sorane::AnsiText wide(folder);
  return SorLibSetVoiceW(project, track, slot, wide.wide());
}

SORLIB_API int32_t SorLibGetVoiceW(SorLibProject project, int32_t track, int32_t slot, SorLibChar *out, int32_t capacity) {
  if (!ValidSlot(project, track, slot) || !out || capacity < 1) return SORLIB_ERR_INVALID_ARG;
  sorane::U16Copy(reinterpret_cast<char16_t *>(out), static_cast<size_t>(capacity),
                  project->voiceTracks[track].voicePath[slot]);
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibGetVoiceA(SorLibProject project, int32_t track, int32_t slot, char *out, int32_t capacity) {
  sorane::UseUserLocale();
  if (!ValidSlot(project, track, slot) || !out || capacity < 1) return SORLIB_ERR_INVALID_ARG;
  sorane::WriteAnsiText(project->voiceTracks[track].voicePath[slot], out, capacity);
  return SORLIB_OK;
}

}  // extern "C"
