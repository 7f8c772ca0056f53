/*
 * Reads an oto.ini file piece by piece and appends its entries to the bank's alias table. Parsed
 * lines collect in a temporary list, and the bank changes only at the end, when a joined table
 * replaces the old one. Running out of memory at any step therefore leaves the bank as it was.
 */
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "include/sorlib.h"
#include "platform/numbers.h"
#include "platform/path.h"
#include "platform/text.h"
#include "voicebank/voice_bank.h"

namespace {

constexpr size_t kPieceBytes = 256;  // pieces of at most 255 bytes, as UTAU reads them
constexpr size_t kAliasBytes = 31;

using sorane::ReadDecimal;

// Parses one piece (a C string); false when it is not an entry line.
bool ParseOtoLine(const char *piece, const std::u16string &subPrefix, AliasEntry *entry) {
  size_t length = std::strlen(piece);
  const char *end = piece + length;
  const char *lineFeed = static_cast<const char *>(std::memchr(piece, '\n', length));
  const char *equals = static_cast<const char *>(std::memchr(piece, '=', length));
  // A piece without a line feed, such as the first part of an overlong line, is refused.
  if (!lineFeed || !equals) return false;
  const char *commas[5];
  int found = 0;
  // Only commas after the equals sign count: "a.wav=ka,10,50,-80,30,5" gives offset 10, consonant
  // 50, cutoff -80, preutterance 30 and overlap 5.
  for (const char *p = equals + 1; p < end && found < 5; ++p)
    if (*p == ',') commas[found++] = p;
  if (found < 5) return false;

  // The slot may be raw memory from realloc, so fields not set below must be cleared.
  std::memset(entry, 0, sizeof(*entry));
  size_t fileLength = static_cast<size_t>(equals - piece);
  std::u16string fileName = subPrefix + sorane::Cp932ToU16(piece, fileLength);
  sorane::U16CopyN(entry->fileName, 80, fileName.data(), fileName.size());

  const char *aliasText = equals + 1;
  size_t aliasLength = static_cast<size_t>(commas[0] - aliasText);
  if (aliasLength == 0) {
    // No alias: the file name up to its first "." stands for it.
    aliasText = piece;
    const char *dot = static_cast<const char *>(std::memchr(piece, '.', fileLength));
    aliasLength = dot ? static_cast<size_t>(dot - piece) : fileLength;
  }
  // The limit counts CP932 bytes before conversion, so an alias of two-byte characters keeps at
  // most 15 of them.
  aliasLength = sorane::CutCp932(aliasText, aliasLength, kAliasBytes);
  std::u16string alias = sorane::Cp932ToU16(aliasText, aliasLength);
  sorane::U16CopyN(entry->alias, 32, alias.data(), alias.size());

  entry->offset = ReadDecimal(commas[0] + 1, commas[1]);
  entry->consonant = ReadDecimal(commas[1] + 1, commas[2]);
  entry->cutoff = ReadDecimal(commas[2] + 1, commas[3]);
  entry->preutterance = ReadDecimal(commas[3] + 1, commas[4]);
  entry->overlap = ReadDecimal(commas[4] + 1, lineFeed);
  return true;
}

// The parsed entries of one file, grown as lines parse, so that a large file of
// garbage costs no memory.
struct EntryList {
  AliasEntry *items = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  ~EntryList() { std::free(items); }
  // Returns the slot at count without claiming it; the caller raises count once a line parses, so
  // a refused line's slot is reused. The pointer holds only until the next growth, which moves
  // entries bytewise and so needs AliasEntry to stay trivially copyable.
  AliasEntry *Next() {
    if (count == capacity) {
      size_t grown = capacity ? capacity * 2 : 64;
      void *p = std::realloc(items, grown * sizeof(AliasEntry));
      // The old block is still owned by items here and is freed by the destructor.
      if (!p) return nullptr;
      items = static_cast<AliasEntry *>(p);
      capacity = grown;
    }
    return &items[count];
  }
};

}  // namespace

int32_t ReadOtoIni(const char16_t *path, const char16_t *subPrefix, VoiceBank *bank) {
  if (!path || !bank) return SORLIB_ERR_INVALID_ARG;
  std::FILE *file = sorane::OpenFile(path, "rb");
  if (!file) return SORLIB_ERR_OTO_OPEN;
  int32_t result = SORLIB_OK;
  EntryList parsed;
  try {
    const std::u16string prefix = subPrefix ? subPrefix : u"";
    char piece[kPieceBytes];
    while (sorane::ReadTextPiece(file, piece, sizeof(piece)) > 0) {
      // The marker is honoured on any piece, not just the first. Entries parsed before it are
      // still appended below, and the error code is returned with them.
      if (std::strncmp(piece, "#Charset:UTF8", 13) == 0) {
        result = SORLIB_ERR_OTO_UTF8;
        break;
      }
      AliasEntry *slot = parsed.Next();
      if (!slot) {
        result = SORLIB_ERR_NO_MEMORY;
        break;
      }
      if (ParseOtoLine(piece, prefix, slot)) ++parsed.count;
    }
  } catch (const std::bad_alloc &) {
    result = SORLIB_ERR_NO_MEMORY;
  }
  std::fclose(file);
  if (result == SORLIB_ERR_NO_MEMORY) return result;
  if (parsed.count == 0) return result;

  size_t total = static_cast<size_t>(bank->aliasCount) + parsed.count;
  if (total > static_cast<size_t>(INT32_MAX)) return SORLIB_ERR_NO_MEMORY;
  // A fresh block instead of a realloc keeps the old table intact if this fails.
  AliasEntry *table = static_cast<AliasEntry *>(std::malloc(total * sizeof(AliasEntry)));
  if (!table) return SORLIB_ERR_NO_MEMORY;
  if (bank->aliasCount > 0) std::memcpy(table, bank->aliases, static_cast<size_t>(bank->aliasCount) * sizeof(AliasEntry));
  std::memcpy(table + bank->aliasCount, parsed.items, parsed.count * sizeof(AliasEntry));
  // The old table must be null or come from the malloc family, and is freed only after its entries
  // are copied.
  std::free(bank->aliases);
  bank->aliases = table;
  bank->aliasCount = static_cast<int32_t>(total);
  return result;
}
