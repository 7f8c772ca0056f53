// A loaded voice bank: its alias table from every oto.ini, and its prefix maps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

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
  int32_t otoFile;  // the oto.ini it is listed in: an index into VoiceBank::files; -1 none
  int32_t otoLine;  // its line in that file, from 1
  // The line names the sample in other letter case than the one file of the folder that
  // fileName now names (a bank made on a system that ignores case).
  bool caseMatched;
};

// A file of the bank's folder that loading read, relative to rootPath.
constexpr size_t kBankFileUnits = 260;
using BankFileName = char16_t[kBankFileUnits];

struct VoiceBank {
  char16_t rootPath[260];  // ends in a separator
  int32_t aliasCount;
  AliasEntry *aliases;  // owned; null while empty
  // Every oto.ini, prefix map and character.yaml read, in the order read; owned.
  int32_t fileCount;
  BankFileName *files;
  PrefixMap defaultMap;
  PrefixMap namedMaps[kMaxPrefixMaps];
  PrefixMap subbanks[kMaxPrefixMaps];
};

// The path of alias entry `alias`'s sample (rootPath then fileName) in *path, when the
// sample stays inside the bank's folder: SORLIB_OK. SORLIB_ERR_SAMPLE_OUTSIDE_BANK when
// its name is absolute, climbs above the folder by "..", or leads out of it through a
// symbolic link (the sample's own or a folder's on its way; the bank folder itself may
// be one, and is then followed once as the root). Banks come from strangers: their
// oto.ini must not choose what the engine reads, nor where it writes analysis files.
// SORLIB_ERR_WAVE_OPEN for a record without its terminator (no file can be opened by a
// cut name); SORLIB_ERR_INVALID_ARG for no such alias; SORLIB_ERR_NO_MEMORY.
int32_t BankSamplePath(const VoiceBank *bank, int32_t alias, std::u16string *path);

// Frees the alias table, then the record. Null is accepted.
void FreeVoiceBank(VoiceBank *bank);

// Builds the voice bank of `folder` (not empty): rootPath is the folder with one
// separator at its end, and the folder is walked by ScanVoiceFolder. A folder that
// does not exist, cannot be listed or is too long for rootPath gives a bank without
// aliases. On success *out owns the new bank; on failure *out is null and the result
// is the walk's code, or SORLIB_ERR_NO_MEMORY.
int32_t LoadVoiceBank(const char16_t *folder, VoiceBank **out);

// Walks `dir` (ending in a separator) in name order: reads every oto.ini of it and of
// its direct sub-folders (those not starting with "."), the root prefix.map and
// character.yaml, and the *.map files of the "prefix/" sub-folder as named maps.
// subPrefix is empty for the voice folder and "name/" for a sub-folder. Stops at the
// first failing reader and returns its code.
int32_t ScanVoiceFolder(const char16_t *dir, const char16_t *subPrefix, VoiceBank *bank);

// Appends `name` (relative to rootPath) to the bank's files; its index, or -1 when out
// of memory or too long to hold.
int32_t AddBankFile(VoiceBank *bank, const char16_t *name);

// Appends the entries of one oto.ini to the alias table, file names prefixed with
// subPrefix, each with its line number (otoFile is left -1 for the caller). SORLIB_ERR_OTO_OPEN when the file cannot be opened, SORLIB_ERR_OTO_UTF8
// when a line announces "#Charset:UTF8" (the entries before it are kept).
int32_t ReadOtoIni(const char16_t *path, const char16_t *subPrefix, VoiceBank *bank);

// Reads a prefix map (tone, tab, prefix, tab, suffix per line, code page 932) into
// the default map when mapName is empty, else into the next free named map.
// SORLIB_ERR_SUBBANK_LIMIT when all named maps are in use, SORLIB_ERR_PREFIX_MAP_OPEN
// when the file cannot be opened. Reading ends quietly at the first bad tone name.
int32_t ReadPrefixMapFile(const char16_t *path, VoiceBank *bank, const char16_t *mapName);

// Reads the subbank list of a character.yaml (UTF-8) into the subbanks, numbered in
// the order their colours first receive a tone range. SORLIB_ERR_CHARACTER_OPEN when
// the file cannot be opened.
int32_t ReadCharacterYaml(const char16_t *path, VoiceBank *bank);

// The note index 0..83 of a tone name such as "C1", "A4" or "F#5", else -1.
int32_t ParseToneName(const char16_t *text);
int32_t ParseToneName(const char *text, size_t length);

// The index of the alias to sing for `text` at MIDI note `noteNumber`, or -1 when
// nothing matches. subbankChoice: -1 chooses a named prefix map automatically, 0..15
// a subbank of character.yaml, any other negative value the default map.
int32_t LookupAlias(const VoiceBank *bank, const char16_t *text, int32_t noteNumber, int32_t subbankChoice);
