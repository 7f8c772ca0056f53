// The files a project is made of: its scores, accompaniments, and every file of its voice
// banks. Listed for hosts, and guarded so that an export never replaces one of them.
#include <cstdint>
#include <new>
#include <set>
#include <string>

#include "engine/ansi.h"
#include "engine/project.h"
#include "engine/project_inputs.h"
#include "include/sorlib.h"
#include "platform/file_identity.h"
#include "platform/text.h"
#include "voicebank/voice_bank.h"

namespace {

// Input `index` in the listed order: per voice track its score, then per voice slot the
// bank's files and every alias's sample and analysis file; then the accompaniments.
bool InputAt(const Project *project, int64_t index, std::u16string &path, int32_t &kind) {
  if (index < 0) return false;
  for (const VoiceTrack &track : project->voiceTracks) {
    if (!track.scorePath.empty()) {
      if (index == 0) {
        path = track.scorePath;
        kind = SORLIB_INPUT_SCORE;
        return true;
      }
      --index;
    }
    for (const VoiceBank *bank : track.voice) {
      if (!bank) continue;
      if (index < bank->fileCount) {
        path = std::u16string(bank->rootPath) + bank->files[index];
        kind = SORLIB_INPUT_BANK_FILE;
        return true;
      }
      index -= bank->fileCount;
      if (index < 2 * static_cast<int64_t>(bank->aliasCount)) {
        path = std::u16string(bank->rootPath) + bank->aliases[index / 2].fileName;
        kind = index % 2 == 0 ? SORLIB_INPUT_SAMPLE : SORLIB_INPUT_ANALYSIS;
        if (kind == SORLIB_INPUT_ANALYSIS) path += u".orv";
        return true;
      }
      index -= 2 * static_cast<int64_t>(bank->aliasCount);
    }
  }
  for (const AudioTrack &audio : project->audioTracks) {
    if (!audio.fileName[0]) continue;
    if (index == 0) {
      path = audio.fileName;
      kind = SORLIB_INPUT_ACCOMPANIMENT;
      return true;
    }
    --index;
  }
  return false;
}

}  // namespace

int32_t FindProjectInput(const Project *project, const char16_t *path, int32_t *index) {
  sorane::FileIdentity target;
  // A file that is not there yet replaces nothing.
  if (!sorane::ReadFileIdentity(path, target)) return SORLIB_OK;
  try {
    // Each input's identity is read once, however many aliases share its sample.
    std::set<std::u16string> seen;
    std::u16string input;
    int32_t kind = 0;
    for (int64_t i = 0; i <= INT32_MAX && InputAt(project, i, input, kind); ++i) {
      if (!seen.insert(input).second) continue;
      sorane::FileIdentity identity;
      if (sorane::ReadFileIdentity(input.c_str(), identity) && identity == target) {
        if (index) *index = static_cast<int32_t>(i);
        return SORLIB_ERR_EXPORT_IS_INPUT;
      }
    }
  } catch (const std::bad_alloc &) {
    return SORLIB_ERR_NO_MEMORY;
  }
  return SORLIB_OK;
}

extern "C" {

SORLIB_API int32_t SorLibGetProjectInputW(SorLibProject project, int32_t index, int32_t *kind, SorLibChar *out,
                                          int32_t capacity) {
  if (!project || !out || capacity < 1) return SORLIB_ERR_INVALID_ARG;
  try {
    std::u16string path;
    int32_t found = 0;
    if (!InputAt(project, index, path, found)) return SORLIB_ERR_INVALID_ARG;
    sorane::U16Copy(reinterpret_cast<char16_t *>(out), static_cast<size_t>(capacity), path.c_str());
    if (kind) *kind = found;
    return SORLIB_OK;
  } catch (const std::bad_alloc &) {
    return SORLIB_ERR_NO_MEMORY;
  }
}

SORLIB_API int32_t SorLibGetProjectInputA(SorLibProject project, int32_t index, int32_t *kind, char *out,
                                          int32_t capacity) {
  sorane::UseUserLocale();
  if (!out || capacity < 1) return SORLIB_ERR_INVALID_ARG;
  SorLibChar wide[2 * kPathUnits] = {};
  const int32_t result = SorLibGetProjectInputW(project, index, kind, wide, 2 * kPathUnits);
  if (result == SORLIB_OK) sorane::WriteAnsiText(reinterpret_cast<const char16_t *>(wide), out, capacity);
  return result;
}

SORLIB_API int32_t SorLibFindProjectInputW(SorLibProject project, const SorLibChar *path, int32_t *index) {
  if (!project || !path) return SORLIB_ERR_INVALID_ARG;
  return FindProjectInput(project, reinterpret_cast<const char16_t *>(path), index);
}

SORLIB_API int32_t SorLibFindProjectInputA(SorLibProject project, const char *path, int32_t *index) {
  sorane::UseUserLocale();
  if (!path) return SORLIB_ERR_INVALID_ARG;
  sorane::AnsiText wide(path);
  return SorLibFindProjectInputW(project, wide.wide(), index);
}

}  // extern "C"
