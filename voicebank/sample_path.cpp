#include <new>
#include <string>

#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/text.h"
#include "voicebank/voice_bank.h"

namespace {

// Whether a name relative to the bank folder stays in it when read as written: not
// absolute, and no ".." that climbs above where it started.
bool StaysInsideAsWritten(const char16_t *name) {
  if (sorane::IsPathSeparator(name[0]) || (name[0] && name[1] == u':')) return false;
  int32_t depth = 0;
  for (const char16_t *p = name; *p;) {
    const char16_t *end = p;
    while (*end && !sorane::IsPathSeparator(*end)) ++end;
    const size_t length = static_cast<size_t>(end - p);
    if (length == 2 && p[0] == u'.' && p[1] == u'.') {
      if (--depth < 0) return false;
    } else if (length > 0 && !(length == 1 && p[0] == u'.')) {
      ++depth;
    }
    p = *end ? end + 1 : end;
  }
  return true;
}

bool IsWithin(const std::u16string &path, const std::u16string &root) {
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || sorane::IsPathSeparator(path[root.size()]) ||
         (!root.empty() && sorane::IsPathSeparator(root.back()));
}

}  // namespace

int32_t BankSamplePath(const VoiceBank *bank, int32_t alias, std::u16string *path) {
  if (!bank || !bank->aliases || alias < 0 || alias >= bank->aliasCount || !path) return SORLIB_ERR_INVALID_ARG;
  try {
    const char16_t *name = bank->aliases[alias].fileName;
    // Records are always terminated; one that is not names no file that can be opened,
    // and a cut name would name another.
    const size_t nameUnits = sizeof(AliasEntry::fileName) / sizeof(char16_t);
    const size_t rootUnits = sizeof(VoiceBank::rootPath) / sizeof(char16_t);
    size_t nameLength = 0, rootLength = 0;
    while (nameLength < nameUnits && name[nameLength]) ++nameLength;
    while (rootLength < rootUnits && bank->rootPath[rootLength]) ++rootLength;
    path->clear();
    if (nameLength == nameUnits || rootLength == rootUnits) return SORLIB_ERR_WAVE_OPEN;
    path->assign(bank->rootPath, rootLength);
    path->append(name, nameLength);
    if (!StaysInsideAsWritten(name)) return SORLIB_ERR_SAMPLE_OUTSIDE_BANK;
    // With links followed: the sample where it exists, else the folder it would be in
    // (where its analysis file would be written). Nothing there at all: nothing can be
    // read or written, which the reader reports on its own.
    const std::u16string root = sorane::ResolvedPath(bank->rootPath);
    if (root.empty()) return SORLIB_OK;
    std::u16string resolved = sorane::ResolvedPath(path->c_str());
    if (resolved.empty()) {
      size_t cut = path->size();
      while (cut > 0 && !sorane::IsPathSeparator((*path)[cut - 1])) --cut;
      resolved = sorane::ResolvedPath(path->substr(0, cut).c_str());
      if (resolved.empty()) return SORLIB_OK;
    }
    return IsWithin(resolved, root) ? SORLIB_OK : SORLIB_ERR_SAMPLE_OUTSIDE_BANK;
  } catch (const std::bad_alloc &) {
    return SORLIB_ERR_NO_MEMORY;
  }
}
