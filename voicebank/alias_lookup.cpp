/*
 * Turns a text and a note number into an index in the bank's alias table, or -1. A prefix map is
 * picked first, by subbank number or by a name found at the end of the text, and its prefix and
 * suffix for that note are put around the text. The combined form is searched first, the bare text
 * after it.
 */
#include "include/sorlib.h"
#include "platform/text.h"
#include "voicebank/voice_bank.h"

namespace {

constexpr size_t kAliasUnits = 31;

// With duplicate aliases the lowest index wins.
int32_t FindAlias(const VoiceBank *bank, const char16_t *text) {
  for (int32_t i = 0; i < bank->aliasCount; ++i)
    if (sorane::U16Compare(bank->aliases[i].alias, text) == 0) return i;
  return -1;
}

bool EndsWith(const char16_t *text, size_t textLength, const char16_t *tail, size_t tailLength) {
  for (size_t i = 0; i < tailLength; ++i)
    if (text[textLength - tailLength + i] != tail[i]) return false;
  return true;
}

}  // namespace

int32_t LookupAlias(const VoiceBank *bank, const char16_t *text, int32_t noteNumber, int32_t subbankChoice) {
  if (!bank || !text) return -1;
  // Notes 24 to 107 become k 0 to 83, the index into the map's prefix and suffix tables.
  if (noteNumber < 24 || noteNumber > 107) return -1;
  const int32_t k = noteNumber - 24;
  const size_t textLength = sorane::U16Length(text);

  const PrefixMap *map = nullptr;
  if (subbankChoice >= 0) {
    // A subbank that character.yaml never filled adds nothing; so do numbers past
    // the last subbank.
    if (subbankChoice < kMaxPrefixMaps) map = &bank->subbanks[subbankChoice];
  } else if (subbankChoice == -1) {
    for (const PrefixMap &named : bank->namedMaps) {
      // An empty name ends the list, so named maps must be filled without gaps.
      if (named.name[0] == 0) break;
      size_t nameLength = sorane::U16Length(named.name);
      // Requiring a shorter name keeps EndsWith from indexing before the start of the text.
      if (nameLength < textLength && EndsWith(text, textLength, named.name, nameLength)) {
        map = &named;
        break;
      }
    }
    if (!map) map = &bank->defaultMap;
  } else {
    map = &bank->defaultMap;
  }

  if (bank->aliasCount <= 0 || !bank->aliases) return -1;

  if (map) {
    const char16_t *prefix = map->prefix[k];
    const char16_t *suffix = map->suffix[k];
    // When both are empty the candidate would equal the bare text, which the last search covers
    // anyway.
    size_t prefixLength = sorane::U16Length(prefix), suffixLength = sorane::U16Length(suffix);
    // No alias is longer than 31 units, so a longer candidate cannot match; cutting
    // it instead could match an alias it does not name.
    if ((prefixLength || suffixLength) && prefixLength + textLength + suffixLength <= kAliasUnits) {
      char16_t candidate[kAliasUnits + 1];
      sorane::U16Copy(candidate, prefix);
      sorane::U16Append(candidate, text);
      sorane::U16Append(candidate, suffix);
      int32_t index = FindAlias(bank, candidate);
      if (index >= 0) return index;
    }
  }
  return FindAlias(bank, text);
}
