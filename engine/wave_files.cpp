// The accompaniment tracks' files: loading, unloading and naming.
#include <cstdio>
#include <string>

#include "audio/wave_file.h"
#include "audio/wave_reader.h"
#include "engine/ansi.h"
#include "engine/project.h"
#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/system_error.h"
#include "platform/text.h"

extern "C" {

// Gives accompaniment tracks their WAV files and describes a WAV file in words without a project.
// Loading replaces the track's reader and records the name; unloading is a load of an empty path,
// so both keep to the same checks. Neither is allowed while render streams exist. The 8-bit
// functions convert text around the same work.
SORLIB_API int32_t SorLibLoadWaveFileW(SorLibProject project, int32_t track, const SorLibChar *path) {
  if (!project || !path || static_cast<uint32_t>(track) >= kAudioTracks) return SORLIB_ERR_INVALID_ARG;
  if (HasRenderStreams(project)) return SORLIB_ERR_PROJECT_IN_USE;
  sorane::ClearLastSystemError();
  AudioTrack &audio = project->audioTracks[track];
  FreeWaveReader(audio.reader);
  // Cleared at once, because the empty path below returns without setting a reader and would leave
  // a freed one behind.
  audio.reader = nullptr;
  const char16_t *text = reinterpret_cast<const char16_t *>(path);
  // Recorded before the file is opened, so the name can be read back even when opening fails.
  sorane::U16Copy(audio.fileName, text);
  if (audio.fileName[0] == 0) return SORLIB_OK;
  return OpenWaveReader(text, &audio.reader);
}

SORLIB_API int32_t SorLibLoadWaveFileA(SorLibProject project, int32_t track, const char *path) {
  sorane::UseUserLocale();
  // Refused like a null "W" path: read as the empty text it would empty the track.
  if (!path) return SORLIB_ERR_INVALID_ARG;
  sorane::AnsiText text(path);
  return SorLibLoadWaveFileW(project, track, text.wide());
}

// The empty text takes the load path up to the point where the old reader is freed and the name
// emptied.
SORLIB_API int32_t SorLibUnloadWaveFile(SorLibProject project, int32_t track) {
  return SorLibLoadWaveFileA(project, track, "");
}

SORLIB_API int32_t SorLibGetWaveFileNameW(SorLibProject project, int32_t track, SorLibChar *out, int32_t capacity) {
  if (!project || !out || static_cast<uint32_t>(track) >= kAudioTracks) return SORLIB_ERR_INVALID_ARG;
  // Without room nothing is written, and the call still succeeds.
  if (capacity > 0)
    sorane::U16Copy(reinterpret_cast<char16_t *>(out), static_cast<size_t>(capacity),
                    project->audioTracks[track].fileName);
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibGetWaveFileNameA(SorLibProject project, int32_t track, char *out, int32_t capacity) {
  sorane::UseUserLocale();
  if (!project || !out || static_cast<uint32_t>(track) >= kAudioTracks) return SORLIB_ERR_INVALID_ARG;
  sorane::WriteAnsiText(project->audioTracks[track].fileName, out, capacity);
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibDescribeWaveFileW(const SorLibChar *path, SorLibChar *out, int32_t capacity) {
  if (!path || !out || capacity < 1) return SORLIB_ERR_INVALID_ARG;
  sorane::ClearLastSystemError();
  const char16_t *name = reinterpret_cast<const char16_t *>(path);
  std::string text;
  WaveReader *reader = nullptr;
  int32_t result = OpenWaveReader(name, &reader);
  // The reader was opened only for its result code, the one a load of this file would meet.
  FreeWaveReader(reader);
  // Opened a second time because the description comes from the chunks, which can often be told
  // even for a file the reader refused.
  if (std::FILE *file = sorane::OpenFile(name, "rb")) {
    WaveChunkInfo info;
    const int32_t walked = WalkWaveChunks(file, &info);
    std::fclose(file);
    if (walked == SORLIB_OK && info.hasFormat)
      text = DescribeWaveFormat(info);
    else if (walked == SORLIB_OK)
      text = "no \"fmt \" chunk before the samples";
    else
      text = "not a RIFF/WAVE file with a \"data\" chunk";
  } else {
    // The reason is read right after the failed open, before another call can replace it.
    text = std::string("cannot be opened (") + SorLibGetSystemReasonText(SorLibGetSystemReason(nullptr)) + ")";
  }
  const std::u16string wide = sorane::Utf8ToU16(text);
  sorane::U16Copy(reinterpret_cast<char16_t *>(out), static_cast<size_t>(capacity), wide.c_str());
  // The reader's verdict, not the walk's: a refused file returns its error along with a text.
  return result;
}

SORLIB_API int32_t SorLibDescribeWaveFileA(const char *path, char *out, int32_t capacity) {
  sorane::UseUserLocale();
  if (!path || !out || capacity < 1) return SORLIB_ERR_INVALID_ARG;
  sorane::AnsiText text(path);
  SorLibChar wide[256];
  const int32_t result = SorLibDescribeWaveFileW(text.wide(), wide, 256);
  // Written whatever the result, since the text matters most when the file is refused.
  sorane::WriteAnsiText(reinterpret_cast<const char16_t *>(wide), out, capacity);
  return result;
}

}  // extern "C"
