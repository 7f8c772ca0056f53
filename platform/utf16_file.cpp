/*
 * Reads a whole file into UTF-16 units and writes units out as little-endian bytes. Reading hands
 * the bytes past the mark to a decoder and joins CR LF only afterwards, so one rule serves both
 * decoders. Each call opens and closes the file itself; nothing is kept between calls.
 */
#include "platform/utf16_file.h"

#include <cstdio>
#include <string>

#include "platform/path.h"
#include "platform/text.h"

namespace sorane {
namespace {

// Lone surrogates become U+FFFD, so that what we hand on is always well formed.
void RepairSurrogates(std::u16string &text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A proper pair is stepped over whole; otherwise its low half would be taken for a lone one
      // on the next turn.
      if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        ++i;
      } else {
        text[i] = 0xFFFD;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      text[i] = 0xFFFD;
    }
  }
}

// Compacts in place, since out never passes i. Only a CR directly before LF goes: CR CR LF becomes
// CR LF, and a lone CR stays.
void DropCarriageReturns(std::u16string &text) {
  size_t out = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;
    text[out++] = text[i];
  }
  text.resize(out);
}

bool WriteUnits(std::FILE *file, const std::u16string &units) {
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t c : units) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

}  // namespace

std::u16string Utf16BytesToU16(const char *bytes, size_t length, bool bigEndian) {
  std::u16string text;
  text.reserve(length / 2);
  for (size_t i = 0; i + 1 < length; i += 2) {
    unsigned a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    text.push_back(static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a)));
  }
  RepairSurrogates(text);
  return text;
}

bool ReadUtf16TextFile(const char16_t *path, std::u16string &text) {
  text.clear();
  std::FILE *file = OpenFile(path, "rb");
  if (!file) return false;
  std::string bytes;
  char chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.append(chunk, got);
  // fread returns 0 at the end and on an error alike; the flag tells them apart and must be read
  // before the file is closed.
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return false;

  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    text = Utf8ToU16(bytes.data() + 3, bytes.size() - 3);
  } else {
    bool bigEndian = bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF;
    size_t start = (bigEndian || (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE)) ? 2 : 0;
    text = Utf16BytesToU16(bytes.data() + start, bytes.size() - start, bigEndian);
  }
  DropCarriageReturns(text);
  return true;
}

bool CreateUtf16TextFile(const char16_t *path) {
  std::FILE *file = OpenFile(path, "wb");
  if (!file) return false;
  bool ok = WriteUnits(file, std::u16string(1, u'\xFEFF'));
  return std::fclose(file) == 0 && ok;
}

bool AppendUtf16TextLine(const char16_t *path, const std::u16string &line) {
  // Binary mode matters: text mode on Windows would put a CR byte before each 0A byte and so split
  // the units.
  std::FILE *file = OpenFile(path, "ab");
  if (!file) return false;
  std::u16string units;
  // A file that is new (or was emptied by someone else) starts with its mark.
  if (std::fseek(file, 0, SEEK_END) == 0 && std::ftell(file) == 0) units.push_back(u'\xFEFF');
  units += line;
  units += kTextLineEnd;
  bool ok = WriteUnits(file, units);
  // The close stands first in the test so that it runs after a failed write too; it also flushes,
  // so its result counts.
  return std::fclose(file) == 0 && ok;
}

}  // namespace sorane
