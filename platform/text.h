// UTF-16 text in fixed arrays, and conversions between the encodings the engine meets:
// code page 932 (Shift-JIS) of UTAU's files, UTF-8, and the user's 8-bit locale.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace sorane {

// Length in units of a terminated UTF-16 text; 0 for null.
size_t U16Length(const char16_t *s);

// Copies src into dst of `capacity` units (terminator included), cutting it when too
// long, never between the two halves of a surrogate pair. dst is always terminated
// (when capacity > 0). A null src gives the empty text. Returns the units copied.
size_t U16Copy(char16_t *dst, size_t capacity, const char16_t *src);
size_t U16CopyN(char16_t *dst, size_t capacity, const char16_t *src, size_t srcLength);

// Appends src to the terminated text in dst, with the same cutting rule.
size_t U16Append(char16_t *dst, size_t capacity, const char16_t *src);

// strcmp-like comparison by code unit; null counts as the empty text.
int U16Compare(const char16_t *a, const char16_t *b);
// Case-insensitive for ASCII letters only.
int U16CompareNoCaseAscii(const char16_t *a, const char16_t *b);

template <size_t N>
inline size_t U16Copy(char16_t (&dst)[N], const char16_t *src) { return U16Copy(dst, N, src); }
template <size_t N>
inline size_t U16Append(char16_t (&dst)[N], const char16_t *src) { return U16Append(dst, N, src); }

// Where a text of `length` bytes may be cut to at most `limit` bytes without splitting
// a character: a Shift-JIS lead byte keeps its trail byte, a UTF-8 sequence stays whole.
size_t CutCp932(const char *s, size_t length, size_t limit);
size_t CutUtf8(const char *s, size_t length, size_t limit);

// The engine's one UTF-8 decoder, fed a byte at a time so that texts in memory and
// files read the same. Bad bytes follow Unicode's advice: each maximal ill-formed
// subsequence (the longest start of a well-formed sequence, else a single byte) counts
// as one bad character, so E3 81 41 reads as U+FFFD U+0041 and ED A0 80 (a surrogate)
// as three U+FFFD.
class Utf8Decoder {
 public:
  enum Step {
    kMore,             // the byte is taken; the character goes on
    kCodePoint,        // the byte ends the character value()
    kIllFormed,        // the byte ends a bad subsequence, itself included
    kIllFormedBefore,  // the bytes before it were a bad subsequence: feed this one again
  };
  Step Feed(unsigned char byte);
  // A character begun and not ended: at the end of the text, one bad subsequence.
  bool Pending() const { return need_ > 0; }
  char32_t value() const { return value_; }

 private:
  char32_t value_ = 0;
  int need_ = 0;
  unsigned char lowest_ = 0x80, highest_ = 0xBF;  // the next byte's range
};

// Decodes the whole text into out, each bad subsequence as U+FFFD; false when there
// was one.
bool DecodeUtf8(const char *s, size_t length, std::u16string &out);

// Whole-text conversions. Invalid input is replaced, never fatal: bytes that do not
// decode become U+FFFD (CP932, and UTF-8 as DecodeUtf8 reads it) and lone surrogates
// become U+FFFD (UTF-16).
std::u16string Cp932ToU16(const char *s, size_t length);
inline std::u16string Cp932ToU16(const std::string &s) { return Cp932ToU16(s.data(), s.size()); }
std::string U16ToCp932(const std::u16string &s);
std::u16string Utf8ToU16(const char *s, size_t length);
std::u16string Utf8ToU16(const std::string &s);
std::string U16ToUtf8(const char16_t *s);
std::string U16ToUtf8(const std::u16string &s);

// The 8-bit strings of the "A" functions, in the user's locale (LC_CTYPE as set by
// setlocale). LocaleToU16 cuts the result to `maxUnits` units at a character boundary.
std::u16string LocaleToU16(const char *s, size_t maxUnits);
// Converts to the locale's 8-bit form into out of `capacity` bytes, cut at a character
// boundary so that the terminator fits. Returns false when capacity < 1.
bool U16ToLocale(const char16_t *s, char *out, size_t capacity);

// Reading text files the way a Windows C runtime reads them in text mode: CR LF
// becomes LF. Each call reads one piece of at most capacity - 1 bytes (or units),
// ending after a LF or when the buffer is full, and terminates it. Returns the
// length of the piece, 0 at the end of the file. Bytes are kept as read, NULs
// included, so callers that treat a piece as a C string see it end at a NUL.
size_t ReadTextPiece(std::FILE *file, char *buffer, size_t capacity);
// The same for a UTF-8 file read into UTF-16: a leading byte order mark is skipped
// (pass true for the first piece of a file), bytes that do not decode become U+FFFD,
// and a surrogate pair never straddles two pieces.
size_t ReadUtf8TextPiece(std::FILE *file, char16_t *buffer, size_t capacity, bool atStart);

// Whether an open file, read from its present position to its end, is UTF-8 rather than
// code page 932: every sequence well formed (no overlong form, no surrogate, nothing
// past U+10FFFF) and at least one of more than a byte. A line that begins with
// refusingLine (null for none) answers false. The file position is left at the end.
bool LooksLikeUtf8(std::FILE *file, const char *refusingLine);

}  // namespace sorane
