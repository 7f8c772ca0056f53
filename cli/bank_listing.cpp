/*
 * Builds a flat list of a voice bank's alias lines, which callers index by the library's alias
 * number. ListBank collects and sorts the folder's entries and passes each oto.ini it meets to
 * ReadOto, which picks one encoding for the whole file, splits it into lines and appends the
 * accepted ones to the shared vector. Since the position in that vector is the key, a line wrongly
 * kept or dropped shifts the entries after it.
 */
#include "bank_listing.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "utf16.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace cli {
namespace {

namespace fs = std::filesystem;

std::string Utf8Of(const fs::path &path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The library's rule: well-formed UTF-8 with at least one multi-byte sequence and no
// "#Charset:UTF8" line is UTF-8; everything else is code page 932.
bool IsPlainUtf8(const std::string &bytes) {
  // The marker counts only at the start of a line: at the very beginning or right after a newline.
  if (bytes.find("\n#Charset:UTF8") != std::string::npos || bytes.rfind("#Charset:UTF8", 0) == 0) return false;
  bool multiByte = false;
  for (unsigned char c : bytes) multiByte = multiByte || c >= 0x80;
  return multiByte && Utf8ToUtf16(bytes).has_value();
}

std::string Cp932ToUtf8(const std::string &bytes) {
  if (bytes.empty()) return {};
#ifdef _WIN32
  // The first call only measures; a result of 0 leaves `wide` empty, and the text comes out empty.
  int units = MultiByteToWideChar(932, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(units > 0 ? units : 0), L'\0');
  if (units > 0) MultiByteToWideChar(932, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), units);
  return Utf16ToUtf8(reinterpret_cast<const SorLibChar *>(wide.c_str()), wide.size());
#else
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return bytes;
  std::string out;
  char buffer[1024];
  char *in = const_cast<char *>(bytes.data());
  size_t inLeft = bytes.size();
  while (inLeft > 0) {
    char *o = buffer;
    size_t outLeft = sizeof buffer;
    // iconv also returns -1 after converting part of the input, so errno matters only when this
    // round wrote nothing. Text before a bad byte is appended first, and the next round meets that
    // byte at the front.
    if (iconv(cd, &in, &inLeft, &o, &outLeft) == static_cast<size_t>(-1) && o == buffer) {
      if (errno != E2BIG) {  // a byte that does not decode
        // Dropping one byte per replacement character lets the loop end even on a character cut
        // off at the end of the text.
        out += "\xEF\xBF\xBD";
        ++in;
        --inLeft;
      }
    }
    out.append(buffer, static_cast<size_t>(o - buffer));
  }
  iconv_close(cd);
  return out;
#endif
}

void ReadOto(const fs::path &path, const std::string &subFolder, std::vector<OtoLine> &out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return;
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const bool utf8 = IsPlainUtf8(bytes);
  size_t at = utf8 && bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  // Skipped lines are counted too, so the number is the line's place in the file.
  for (int number = 1; at < bytes.size(); ++number) {
    size_t end = bytes.find('\n', at);
    if (end == std::string::npos) break;  // the library takes only lines that end
    std::string line = bytes.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("#Charset:UTF8", 0) == 0) break;
    const size_t equals = line.find('=');
    // An alias and five numbers need five commas: "a.wav=a,0,0,0,0,0" passes, with one fewer the
    // line is dropped.
    if (equals == std::string::npos || std::count(line.begin() + equals, line.end(), ',') < 5) continue;
    OtoLine entry;
    const std::string file8 = utf8 ? line.substr(0, equals) : Cp932ToUtf8(line.substr(0, equals));
    const size_t comma = line.find(',', equals);
    std::string alias = line.substr(equals + 1, comma - equals - 1);
    entry.alias = utf8 ? alias : Cp932ToUtf8(alias);
    if (entry.alias.empty()) entry.alias = file8.substr(0, file8.find('.'));
    entry.sample = subFolder + file8;
    entry.otoFile = subFolder + "oto.ini";
    entry.line = number;
    out.push_back(std::move(entry));
  }
}

}  // namespace

std::vector<OtoLine> ListBank(const std::string &folder) {
  std::vector<OtoLine> out;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(fs::path(std::u8string(folder.begin(), folder.end())), ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  // Directory iteration has no fixed order; sorting by UTF-16 code units makes the positions in
  // the list repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const fs::path &a, const fs::path &b) { return a.filename().u16string() < b.filename().u16string(); });
  for (const fs::path &entry : entries) {
    const std::string name = Utf8Of(entry.filename());
    if (fs::is_directory(entry, ec)) {
      if (name[0] == '.') continue;
      // Looks one level down only; an oto.ini in a deeper folder is not listed.
      if (fs::is_regular_file(entry / "oto.ini", ec)) ReadOto(entry / "oto.ini", name + "/", out);
    } else if (name == "oto.ini") {
      ReadOto(entry, "", out);
    }
  }
  return out;
}

}  // namespace cli
