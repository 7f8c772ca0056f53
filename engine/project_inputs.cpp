// The files a project is made of: its scores, accompaniments, and every file of its voice
// banks. Listed for hosts, and guarded so that an export never replaces one of them.
#include <cstdint>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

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

// The identities of the inputs, asked once per file, or once per folder where the system
// lists them: a bank of a thousand samples costs as much as one file (an open per sample
// took seconds under Wine).
class InputIdentities {
 public:
  bool Read(const std::u16string &path, sorane::FileIdentity &identity) {
    const size_t cut = path.find_last_of(u"/\\");
    if (cut != std::u16string::npos && cut + 1 < path.size()) {
      const Folder &folder = Listing(path.substr(0, cut));
      const std::u16string name = path.substr(cut + 1);
      const auto found = folder.entries.find(Folded(name));
      if (found != folder.entries.end() && !found->second.link) {
        identity = found->second.identity;
        return true;
      }
      // Not in the listing: no such file (most analysis files of a bank not yet sung),
      // unless the name could be spelt otherwise than the listing spells it.
      if (found == folder.entries.end() && folder.listed && SpeltOneWay(name)) return false;
    }
    // Not listed (no listing here, a link, or a name the listing spells otherwise).
    return sorane::ReadFileIdentity(path.c_str(), identity);
  }

 private:
  struct Folder {
    bool listed = false;
    std::map<std::u16string, sorane::FolderEntryIdentity> entries;
  };

  // ASCII letters, digits and plain punctuation, with no "~" of a short 8.3 name and no
  // trailing dot or space that Windows drops: a name the listing holds as given.
  static bool SpeltOneWay(const std::u16string &name) {
    if (name.empty() || name.back() == u'.' || name.back() == u' ') return false;
    for (char16_t c : name)
      if (c < 0x20 || c >= 0x7F || c == u'~') return false;
    return true;
  }

  // Names as a system that ignores case compares them, for the names the listing gives.
  static std::u16string Folded(std::u16string name) {
    for (char16_t &c : name)
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return name;
  }
  const Folder &Listing(const std::u16string &folder) {
    auto [at, added] = folders_.try_emplace(folder);
    if (added) {
      std::vector<sorane::FolderEntryIdentity> entries;
      at->second.listed = sorane::ReadFolderIdentities(folder.c_str(), entries);
      for (sorane::FolderEntryIdentity &entry : entries) {
        const std::u16string key = Folded(entry.name);
        // Two names that differ only in case cannot both be looked up by either.
        auto [slot, fresh] = at->second.entries.try_emplace(key, entry);
        if (!fresh) slot->second.link = true;
      }
    }
    return at->second;
  }
  std::map<std::u16string, Folder> folders_;
};

}  // namespace

int32_t FindProjectInput(const Project *project, const char16_t *path, int32_t *index) {
  sorane::FileIdentity target;
  // A file that is not there yet replaces nothing.
  if (!sorane::ReadFileIdentity(path, target)) return SORLIB_OK;
  try {
    // Each input's identity is read once, however many aliases share its sample.
    std::set<std::u16string> seen;
    InputIdentities identities;
    std::u16string input;
    int32_t kind = 0;
    for (int64_t i = 0; i <= INT32_MAX && InputAt(project, i, input, kind); ++i) {
      if (!seen.insert(input).second) continue;
      sorane::FileIdentity identity;
      if (identities.Read(input, identity) && identity == target) {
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
