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

// How an oto.ini's bytes are read: code page 932 as UTAU reads them, or UTF-8 for the
// files that current tools save without saying so.
enum class OtoEncoding { kCp932, kUtf8 };

// Units of an alias read from UTF-8 that fit the same 31 bytes a code page 932 alias
// gets, so that a bank reads the same aliases whichever way it was saved: ASCII and
// half-width katakana count one byte, everything else two; a pair is never split.
size_t AliasUnitsWithinCp932Bytes(const std::u16string &alias, size_t limit) {
  size_t bytes = 0, i = 0;
  while (i < alias.size()) {
    char16_t c = alias[i];
    bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < alias.size();
    size_t width = (c < 0x80 || (c >= 0xFF61 && c <= 0xFF9F)) ? 1 : 2;
    if (bytes + width > limit) break;
    bytes += width;
    i += pair ? 2 : 1;
  }
  return i;
}

std::u16string DecodeField(OtoEncoding encoding, const char *text, size_t length) {
  return encoding == OtoEncoding::kUtf8 ? sorane::Utf8ToU16(text, length) : sorane::Cp932ToU16(text, length);
}

// Parses one piece (a C string); false when it is not an entry line.
bool ParseOtoLine(const char *piece, const std::u16string &subPrefix, OtoEncoding encoding,
                  AliasEntry *entry) {
  size_t length = std::strlen(piece);
  const char *end = piece + length;
  const char *lineFeed = static_cast<const char *>(std::memchr(piece, '\n', length));
  const char *equals = static_cast<const char *>(std::memchr(piece, '=', length));
  if (!lineFeed || !equals) return false;
  const char *commas[5];
  int found = 0;
  for (const char *p = equals + 1; p < end && found < 5; ++p)
    if (*p == ',') commas[found++] = p;
  if (found < 5) return false;

  std::memset(entry, 0, sizeof(*entry));
  size_t fileLength = static_cast<size_t>(equals - piece);
  std::u16string fileName = subPrefix + DecodeField(encoding, piece, fileLength);
  sorane::U16CopyN(entry->fileName, 80, fileName.data(), fileName.size());

  const char *aliasText = equals + 1;
  size_t aliasLength = static_cast<size_t>(commas[0] - aliasText);
  if (aliasLength == 0) {
    // No alias: the file name up to its first "." stands for it.
    aliasText = piece;
    const char *dot = static_cast<const char *>(std::memchr(piece, '.', fileLength));
    aliasLength = dot ? static_cast<size_t>(dot - piece) : fileLength;
  }
  std::u16string alias;
  if (encoding == OtoEncoding::kUtf8) {
    alias = sorane::Utf8ToU16(aliasText, aliasLength);
    alias.resize(AliasUnitsWithinCp932Bytes(alias, kAliasBytes));
  } else {
    aliasLength = sorane::CutCp932(aliasText, aliasLength, kAliasBytes);
    alias = sorane::Cp932ToU16(aliasText, aliasLength);
  }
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
  // A "#Charset:UTF8" line keeps the file on the code page rule, whose reading of that
  // line the interface defines.
  const OtoEncoding encoding = sorane::LooksLikeUtf8(file, "#Charset:UTF8") ? OtoEncoding::kUtf8 : OtoEncoding::kCp932;
  std::rewind(file);
  try {
    const std::u16string prefix = subPrefix ? subPrefix : u"";
    char piece[kPieceBytes];
    bool first = true;
    int32_t line = 1;  // of the piece in hand: a line longer than a piece spans several
    for (size_t got; (got = sorane::ReadTextPiece(file, piece, sizeof(piece))) > 0;
         line += piece[got - 1] == '\n' ? 1 : 0) {
      const char *text = piece;
      // A UTF-8 file may begin with a byte order mark; it is not part of a name.
      if (first && encoding == OtoEncoding::kUtf8 && std::strncmp(piece, "\xEF\xBB\xBF", 3) == 0) text += 3;
      first = false;
      if (std::strncmp(text, "#Charset:UTF8", 13) == 0) {
        result = SORLIB_ERR_OTO_UTF8;
        break;
      }
      AliasEntry *slot = parsed.Next();
      if (!slot) {
        result = SORLIB_ERR_NO_MEMORY;
        break;
      }
      if (ParseOtoLine(text, prefix, encoding, slot)) {
        slot->otoFile = -1;
        slot->otoLine = line;
        ++parsed.count;
      }
    }
  } catch (const std::bad_alloc &) {
    result = SORLIB_ERR_NO_MEMORY;
  }
  std::fclose(file);
  if (result == SORLIB_ERR_NO_MEMORY) return result;
  if (parsed.count == 0) return result;

  size_t total = static_cast<size_t>(bank->aliasCount) + parsed.count;
  if (total > static_cast<size_t>(INT32_MAX)) return SORLIB_ERR_NO_MEMORY;
  AliasEntry *table = static_cast<AliasEntry *>(std::malloc(total * sizeof(AliasEntry)));
  if (!table) return SORLIB_ERR_NO_MEMORY;
  if (bank->aliasCount > 0) std::memcpy(table, bank->aliases, static_cast<size_t>(bank->aliasCount) * sizeof(AliasEntry));
  std::memcpy(table + bank->aliasCount, parsed.items, parsed.count * sizeof(AliasEntry));
  std::free(bank->aliases);
  bank->aliases = table;
  bank->aliasCount = static_cast<int32_t>(total);
  return result;
}
