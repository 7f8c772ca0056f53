/*
 * Turns tone names into note indexes and fills one PrefixMap of a bank from a tab-separated file.
 * ReadPrefixMapFile first settles the target, the default map or a free named one, then opens the
 * file and takes it line by line. ToneIndex gives each row's slot, and StoreCp932 converts its two
 * texts into the fixed fields there. Rows read before an early end stay in the bank.
 */
#include <cstring>
#include <string>

#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/text.h"
#include "voicebank/voice_bank.h"

namespace {

// Computes (octave - 1) * 12 + semitones, so "A4" gives 3 * 12 + 9 = 45. Sharps are accepted on
// any letter: "B#3" gives 36, the same as "C4", while "B#7" reaches 84 and is refused by the last
// check.
template <typename Char>
int32_t ToneIndex(const Char *text, size_t length) {
  if (!text || (length != 2 && length != 3)) return -1;
  int32_t semitones;
  switch (text[0]) {
    case 'C': semitones = 0; break;
    case 'D': semitones = 2; break;
    case 'E': semitones = 4; break;
    case 'F': semitones = 5; break;
    case 'G': semitones = 7; break;
    case 'A': semitones = 9; break;
    case 'B': semitones = 11; break;
    default: return -1;
  }
  if (length == 3) {
    if (text[1] != '#') return -1;
    semitones += 1;
  }
  Char octave = text[length - 1];
  if (octave < '1' || octave > '7') return -1;
  int32_t index = (static_cast<int32_t>(octave - '1')) * 12 + semitones;
  return index > kPrefixMapNotes - 1 ? -1 : index;
}

void StoreCp932(char16_t (&field)[32], const char *text, size_t length) {
  std::u16string wide = sorane::Cp932ToU16(text, length);
  sorane::U16CopyN(field, 32, wide.data(), wide.size());
}

}  // namespace

int32_t ParseToneName(const char16_t *text) { return ToneIndex(text, sorane::U16Length(text)); }

int32_t ParseToneName(const char *text, size_t length) { return ToneIndex(text, length); }

int32_t ReadPrefixMapFile(const char16_t *path, VoiceBank *bank, const char16_t *mapName) {
  if (!path || !bank) return SORLIB_ERR_INVALID_ARG;
  PrefixMap *target = &bank->defaultMap;
  if (mapName && mapName[0]) {
    target = nullptr;
    for (PrefixMap &map : bank->namedMaps) {
      // LoadVoiceBank zeroes the bank, so an empty name marks a free slot. A repeated map name
      // takes a further slot.
      if (map.name[0] == 0) {
        target = &map;
        break;
      }
    }
    if (!target) return SORLIB_ERR_SUBBANK_LIMIT;
    sorane::U16Copy(target->name, mapName);
  }
  std::FILE *file = sorane::OpenFile(path, "rb");
  if (!file) return SORLIB_ERR_PREFIX_MAP_OPEN;
  char piece[256];
  try {
    while (sorane::ReadTextPiece(file, piece, sizeof(piece)) > 0) {
      size_t length = std::strlen(piece);
      const char *end = piece + length;
      const char *tab1 = static_cast<const char *>(std::memchr(piece, '\t', length));
      if (!tab1) continue;
      const char *tab2 = static_cast<const char *>(std::memchr(tab1 + 1, '\t', static_cast<size_t>(end - tab1 - 1)));
      const char *lineFeed = static_cast<const char *>(std::memchr(piece, '\n', length));
      // A row needs both tabs ahead of its line feed, so a last line without a line feed is
      // skipped.
      if (!tab2 || !lineFeed || lineFeed < tab2) continue;
      int32_t k = ParseToneName(piece, static_cast<size_t>(tab1 - piece));
      if (k < 0) break;  // UTAU's own maps never hold one; what follows is not a map
      StoreCp932(target->prefix[k], tab1 + 1, static_cast<size_t>(tab2 - tab1 - 1));
      StoreCp932(target->suffix[k], tab2 + 1, static_cast<size_t>(lineFeed - tab2 - 1));
    }
  } catch (const std::bad_alloc &) {
    std::fclose(file);
    return SORLIB_ERR_NO_MEMORY;
  }
  std::fclose(file);
  return SORLIB_OK;
}
