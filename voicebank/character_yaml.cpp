/*
 * Fills the bank's subbanks from the colour entries of a YAML file, matching fixed line beginnings
 * instead of parsing YAML in general. Colour, prefix and suffix are remembered as their lines
 * pass, and each tone range that follows writes the remembered prefix and suffix into the subbank
 * of that colour. Prefix and suffix lines therefore have to come before tone_ranges within an
 * entry.
 */
#include <string>

#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/text.h"
#include "voicebank/voice_bank.h"

namespace {

constexpr size_t kValueUnits = 64;  // colour, prefix and suffix: at most 63 units

// A line shorter than head stops the comparison at its terminating zero, so nothing past it is
// read.
bool StartsWith(const char16_t *line, const char16_t *head) {
  while (*head)
    if (*line++ != *head++) return false;
  return true;
}

// The value after a key; two double quotes alone stand for the empty text.
void SetValue(char16_t (&value)[kValueUnits], const char16_t *rest) {
  if (rest[0] == u'"' && rest[1] == u'"' && rest[2] == 0) {
    value[0] = 0;
    return;
  }
  sorane::U16Copy(value, kValueUnits, rest);
}

}  // namespace

int32_t ReadCharacterYaml(const char16_t *path, VoiceBank *bank) {
  if (!path || !bank) return SORLIB_ERR_INVALID_ARG;
  std::FILE *file = sorane::OpenFile(path, "rb");
  if (!file) return SORLIB_ERR_CHARACTER_OPEN;
  char16_t colour[kValueUnits] = {};
  char16_t prefix[kValueUnits] = {};
  char16_t suffix[kValueUnits] = {};
  int32_t used = 0;
  bool inRanges = false;
  char16_t line[256];
  bool first = true;
  while (sorane::ReadUtf8TextPiece(file, line, 256, first) > 0) {
    first = false;
    size_t length = sorane::U16Length(line);
    if (length > 0 && line[length - 1] == u'\n') line[--length] = 0;
    if (StartsWith(line, u"- color: ")) {
      SetValue(colour, line + 9);
      inRanges = false;
      continue;
    }
    if (!inRanges) {
      if (StartsWith(line, u"  prefix: ")) {
        SetValue(prefix, line + 10);
      } else if (StartsWith(line, u"  suffix: ")) {
        SetValue(suffix, line + 10);
      } else if (StartsWith(line, u"  tone_ranges:")) {
        inRanges = true;
      }
      continue;
    }
    // Until the next colour line, only range items count here.
    if (!StartsWith(line, u"  - ")) continue;
    const char16_t *range = line + 4;
    size_t rangeLength = sorane::U16Length(range);
    size_t hyphen = 0;
    while (hyphen < rangeLength && range[hyphen] != u'-') ++hyphen;
    char16_t low[256], high[256];
    // "C4-B4" has its hyphen at index 2, giving low "C4" and high "B4"; without a hyphen the whole
    // text serves as both ends.
    sorane::U16CopyN(low, 256, range, hyphen);
    if (hyphen < rangeLength)
      sorane::U16Copy(high, 256, range + hyphen + 1);
    else
      sorane::U16Copy(high, 256, range);
    int32_t from = ParseToneName(low), to = ParseToneName(high);
    if (from < 0 || to < 0 || from > to) continue;
    // The subbank's name holds 31 units; a longer colour is matched by those units.
    char16_t name[32];
    sorane::U16Copy(name, colour);
    PrefixMap *subbank = nullptr;
    // Entries of the same colour share one subbank, and where their ranges overlap the later one
    // overwrites.
    for (int32_t i = 0; i < used; ++i) {
      if (sorane::U16Compare(bank->subbanks[i].name, name) == 0) {
        subbank = &bank->subbanks[i];
        break;
      }
    }
    if (!subbank) {
      // Once all slots are taken, new colours are skipped, but ranges for colours already stored
      // still apply. A slot is used up only by a colour with a valid range.
      if (used == kMaxPrefixMaps) continue;
      subbank = &bank->subbanks[used++];
      sorane::U16Copy(subbank->name, name);
    }
    for (int32_t k = from; k <= to; ++k) {
      sorane::U16Copy(subbank->prefix[k], prefix);
      sorane::U16Copy(subbank->suffix[k], suffix);
    }
  }
  std::fclose(file);
  return SORLIB_OK;
}
