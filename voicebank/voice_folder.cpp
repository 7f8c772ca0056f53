#include <new>
#include <string>
#include <vector>

#include "include/sorlib.h"
#include "platform/directory.h"
#include "platform/path.h"
#include "platform/text.h"
#include "voicebank/voice_bank.h"

namespace {

constexpr char16_t kSeparator[2] = {sorane::kPathSeparator, 0};

int32_t ScanEntries(const std::u16string &dir, const std::u16string &subPrefix, VoiceBank *bank) {
  std::vector<sorane::DirectoryEntry> entries;
  if (!sorane::ListDirectory(dir.c_str(), entries)) return SORLIB_OK;
  const std::u16string prefixFolder = std::u16string(u"prefix") + kSeparator;
  for (const sorane::DirectoryEntry &entry : entries) {
    const std::u16string &name = entry.name;
    int32_t result = SORLIB_OK;
    if (entry.kind == sorane::EntryKind::kDirectory) {
      // Only the voice folder's own sub-folders are walked, and no hidden ones.
      if (name[0] == u'.' || !subPrefix.empty()) continue;
      result = ScanEntries(dir + name + kSeparator, subPrefix + name + kSeparator, bank);
    } else if (entry.kind == sorane::EntryKind::kFile) {
      const std::u16string path = dir + name;
      const int32_t aliasesBefore = bank->aliasCount;
      bool read = true;
      if (name == u"oto.ini") {
        result = ReadOtoIni(path.c_str(), subPrefix.c_str(), bank);
      } else if (subPrefix.empty() && name == u"prefix.map") {
        result = ReadPrefixMapFile(path.c_str(), bank, u"");
      } else if (subPrefix.empty() && name == u"character.yaml") {
        result = ReadCharacterYaml(path.c_str(), bank);
      } else if (subPrefix == prefixFolder) {
        size_t dot = name.rfind(u'.');
        // An empty base name would name no map and land in the default map.
        if (dot == std::u16string::npos || dot == 0 || name.compare(dot, std::u16string::npos, u".map") != 0)
          continue;
        char16_t base[32];
        sorane::U16CopyN(base, 32, name.data(), dot);
        result = ReadPrefixMapFile(path.c_str(), bank, base);
      } else {
        read = false;
      }
      // What was read is listed, so that the bank's files can be named and guarded;
      // a file that could not be opened was not read.
      if (read && result != SORLIB_ERR_OTO_OPEN && result != SORLIB_ERR_PREFIX_MAP_OPEN &&
          result != SORLIB_ERR_CHARACTER_OPEN) {
        const int32_t index = AddBankFile(bank, (subPrefix + name).c_str());
        if (index < 0) return SORLIB_ERR_NO_MEMORY;
        for (int32_t a = aliasesBefore; a < bank->aliasCount; ++a) bank->aliases[a].otoFile = index;
      }
    }
    if (result != SORLIB_OK) return result;
  }
  return SORLIB_OK;
}

}  // namespace

int32_t ScanVoiceFolder(const char16_t *dir, const char16_t *subPrefix, VoiceBank *bank) {
  if (!dir || !subPrefix || !bank) return SORLIB_ERR_INVALID_ARG;
  try {
    return ScanEntries(dir, subPrefix, bank);
  } catch (const std::bad_alloc &) {
    return SORLIB_ERR_NO_MEMORY;
  }
}
