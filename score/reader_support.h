// Pieces shared by the score readers: numbers read from the start of a value, key
// matching on 8-bit or UTF-16 lines, and growing the note array.
#pragma once
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/numbers.h"

struct Score;
struct ScoreNote;

namespace scoreread {

// Lines are read in pieces of at most 4095 bytes (8-bit) or units (UTF-16).
constexpr size_t kPieceCapacity = 4096;

template <class Ch>
inline bool IsAsciiLetter(Ch c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True when [s, s + n) starts with the ASCII text key.
template <class Ch>
inline bool StartsWith(const Ch *s, size_t n, const char *key) {
  size_t i = 0;
  for (; key[i]; ++i)
    if (i >= n || s[i] != static_cast<unsigned char>(key[i])) return false;
  return true;
}
inline size_t KeyLength(const char *key) {
  size_t i = 0;
  while (key[i]) ++i;
  return i;
}

using sorane::ReadDecimal;
using sorane::ReadInteger;
using sorane::SaturateInt32;

// UST heights are in 10-cent units; the stored values are cents.
template <class Ch>
inline int32_t ReadTenths(const Ch *s, const Ch *end) {
  return SaturateInt32(ReadDecimal(s, end) * 10.0);
}

// Removes one trailing LF. A CR left at the very end (a file that stops right after
// a CR) is removed too, so that no value keeps a stray CR.
template <class Ch>
inline size_t TrimLineEnd(const Ch *s, size_t n) {
  if (n > 0 && s[n - 1] == '\n') return n - 1;
  if (n > 0 && s[n - 1] == '\r') return n - 1;
  return n;
}

// Frees the pitch lists of the stored notes and sets noteCount to 0, so that a read
// that starts over never leaks what an earlier read stored.
void DiscardNotes(Score *score);

// A zero-filled note slot at the end of the note array (grown by 256 when full), or
// null when memory runs out. noteCount is not changed.
ScoreNote *NextNoteSlot(Score *score);

// True when the file could not be read from the start (a folder, a read error).
inline bool ReadFailed(std::FILE *file, size_t firstPieceLength) {
  return firstPieceLength == 0 && std::ferror(file);
}

}  // namespace scoreread
