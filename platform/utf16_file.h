// UTF-16 text files, as the Windows C runtime reads and writes them in its Unicode
// text mode: a byte-order mark decides the encoding of a file that is read, and files
// that are written are UTF-16 little-endian with a byte-order mark.
#pragma once
#include <string>

namespace sorane {

// The line end written: the system's own, CR LF on Windows as its text mode writes.
#ifdef _WIN32
constexpr const char16_t *kTextLineEnd = u"\r\n";
#else
constexpr const char16_t *kTextLineEnd = u"\n";
#endif

// Reads the whole file as text. A leading mark selects UTF-8 (EF BB BF), UTF-16LE
// (FF FE) or UTF-16BE (FE FF) and is dropped; without one the file is UTF-16LE. CR LF
// becomes LF. Units that do not decode become U+FFFD; a last odd byte is dropped.
// False when the file cannot be opened or read (text is then empty).
bool ReadUtf16TextFile(const char16_t *path, std::u16string &text);

// UTF-16 bytes (no mark) as text; lone surrogates become U+FFFD, a last odd byte is dropped.
std::u16string Utf16BytesToU16(const char *bytes, size_t length, bool bigEndian);

// Creates the file or empties it, leaving only the byte-order mark. False when it
// cannot be created (for example because its folder does not exist).
bool CreateUtf16TextFile(const char16_t *path);

// Appends `line` and kTextLineEnd, creating the file (with its mark) when it does not
// exist yet. False when the file cannot be opened or the write fails.
bool AppendUtf16TextLine(const char16_t *path, const std::u16string &line);

}  // namespace sorane
