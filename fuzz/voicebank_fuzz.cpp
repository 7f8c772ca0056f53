// libFuzzer target for the voice bank readers. The first byte picks the reader (oto.ini,
// prefix.map, character.yaml) and how it is called; the rest is the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "include/sorlib.h"
#include "platform/text.h"
#include "voicebank/voice_bank.h"

namespace {

using fuzzsupport::Terminated;

void CheckMap(const PrefixMap &map) {
  Check(Terminated(map.name));
  for (int32_t k = 0; k < kPrefixMapNotes; ++k) Check(Terminated(map.prefix[k]) && Terminated(map.suffix[k]));
}

void CheckBank(const VoiceBank *bank, const char16_t *subPrefix) {
  Check(bank->aliasCount >= 0);
  Check((bank->aliasCount > 0) == (bank->aliases != nullptr));
  const size_t prefixLength = sorane::U16Length(subPrefix);
  for (int32_t i = 0; i < bank->aliasCount; ++i) {
    const AliasEntry &e = bank->aliases[i];
    Check(Terminated(e.fileName) && Terminated(e.alias));
    Check(std::memcmp(e.fileName, subPrefix, prefixLength * sizeof(char16_t)) == 0);
  }
  CheckMap(bank->defaultMap);
  for (const PrefixMap &map : bank->namedMaps) CheckMap(map);
  for (const PrefixMap &map : bank->subbanks) CheckMap(map);
}

// The lookup that consumes what the readers stored: any text, note and subbank choice
// gives an index into the table or -1.
void CheckLookups(const VoiceBank *bank, uint8_t selector) {
  static const char16_t *const kTexts[] = {u"a", u"\u3042", u"- a", u"", u"ka"};
  const int32_t note = selector;  // 0..255, beyond both ends of the maps' range
  const int32_t choice = static_cast<int32_t>(selector % 19) - 2;  // -2..16
  for (const char16_t *text : kTexts) {
    const int32_t index = LookupAlias(bank, text, note, choice);
    Check(index >= -1 && index < bank->aliasCount);
  }
  for (int32_t i = 0; i < bank->aliasCount && i < 4; ++i) {
    const int32_t index = LookupAlias(bank, bank->aliases[i].alias, note, choice);
    Check(index >= -1 && index < bank->aliasCount);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const int which = selector % 3;
  static const char *const kSuffixes[] = {".ini", ".map", ".yaml"};
  fuzzsupport::InputFile input("voicebank-fuzz", kSuffixes[which], data + 1, size - 1);
  if (!input.ok()) return 0;

  VoiceBank *bank = static_cast<VoiceBank *>(std::calloc(1, sizeof(VoiceBank)));
  if (!bank) return 0;
  const char16_t *subPrefix = u"";
  if (which == 0) {
    if (selector & 0x08) subPrefix = u"sub/";
    int32_t result = ReadOtoIni(input.path(), subPrefix, bank);
    Check(result == SORLIB_OK || result == SORLIB_ERR_OTO_UTF8 || result == SORLIB_ERR_NO_MEMORY);
    // A second file appends to the table that the first one made.
    if (selector & 0x10) {
      const int32_t before = bank->aliasCount;
      result = ReadOtoIni(input.path(), subPrefix, bank);
      Check(result == SORLIB_OK || result == SORLIB_ERR_OTO_UTF8 || result == SORLIB_ERR_NO_MEMORY);
      Check(result == SORLIB_ERR_NO_MEMORY || bank->aliasCount == 2 * before);
    }
  } else if (which == 1) {
    // Named maps already in use: 0..16, so that the limit is reached too.
    const int32_t used = (selector >> 2) % (kMaxPrefixMaps + 1);
    for (int32_t i = 0; i < used; ++i) sorane::U16Copy(bank->namedMaps[i].name, u"taken");
    const char16_t *mapName = (selector & 0x80) ? u"" : u"named";
    const int32_t result = ReadPrefixMapFile(input.path(), bank, mapName);
    if (mapName[0] && used == kMaxPrefixMaps)
      Check(result == SORLIB_ERR_SUBBANK_LIMIT);
    else
      Check(result == SORLIB_OK || result == SORLIB_ERR_NO_MEMORY);
    const int32_t tone = ParseToneName(reinterpret_cast<const char *>(data + 1), size - 1 < 4 ? size - 1 : 4);
    Check(tone >= -1 && tone < kPrefixMapNotes);
  } else {
    const int32_t result = ReadCharacterYaml(input.path(), bank);
    Check(result == SORLIB_OK);
  }
  CheckBank(bank, subPrefix);
  CheckLookups(bank, selector);
  FreeVoiceBank(bank);
  return 0;
}
