// A loaded voice bank: its alias table from every oto.ini, and its prefix maps.
#pragma once
#include <cstdint>

// Note index k of a prefix map stands for MIDI note k + 24 (C1 .. B7).
constexpr int32_t kPrefixMapNotes = 84;
constexpr int32_t kMaxPrefixMaps = 16;

struct PrefixMap {
  char16_t name[32];  // map name (named maps) or colour (subbanks)
  char16_t prefix[kPrefixMapNotes][32];
  char16_t suffix[kPrefixMapNotes][32];
};

// One line of an oto.ini; the five values in milliseconds, as read.
struct AliasEntry {
  char16_t fileName[80];  // relative to rootPath, sub-folder part included
  char16_t alias[32];
  double offset;
  double consonant;
  double cutoff;
  double preutterance;
  double overlap;
};

struct VoiceBank {
  char16_t rootPath[260];  // ends in a separator
  int32_t aliasCount;
  AliasEntry *aliases;  // owned; null while empty
  PrefixMap defaultMap;
  PrefixMap namedMaps[kMaxPrefixMaps];
  PrefixMap subbanks[kMaxPrefixMaps];
};

// Frees the alias table, then the record. Null is accepted.
void FreeVoiceBank(VoiceBank *bank);

// The index of the alias to sing for `text` at MIDI note `noteNumber`, or -1 when
// nothing matches. subbankChoice: -1 chooses a named prefix map automatically, 0..15
// a subbank of character.yaml, any other negative value the default map.
int32_t LookupAlias(const VoiceBank *bank, const char16_t *text, int32_t noteNumber, int32_t subbankChoice);
