#include "plugin/core/settings.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/directory.h"
#include "platform/numbers.h"
#include "platform/path.h"
#include "platform/text.h"
#include "platform/unicode.h"
#include "platform/user_folders.h"
#include "platform/utf16_file.h"

namespace sorane::plugin {
namespace {

// Lines of the file that are neither keys nor comments, logged one by one up to this
// many (a binary file would otherwise fill the log).
constexpr int32_t kMaxIgnoredLinesLogged = 8;
// How much of a refused value the log repeats.
constexpr size_t kQuotedUnits = 60;

std::u16string Ascii(const char *text) { return std::u16string(text, text + std::strlen(text)); }

std::u16string Decimal(int64_t value) { return Ascii(std::to_string(value).c_str()); }

std::u16string Quoted(const std::u16string &text) {
  if (text.size() <= kQuotedUnits) return u"\"" + text + u"\"";
  size_t cut = kQuotedUnits;
  if (IsLowSurrogate(text[cut])) --cut;  // never half a pair
  return u"\"" + text.substr(0, cut) + u"...\"";
}

// The key must open the line exactly: a leading space or different case makes it an unknown line.
bool StartsWith(const std::u16string &line, const std::u16string &key) {
  return line.size() >= key.size() && line.compare(0, key.size(), key) == 0;
}

// Adds one character for the number, so it holds for 0..9; name UstPath and 3 give "UstPath3=".
std::u16string NumberedKey(const char16_t *name, int32_t number) {
  std::u16string key = name;
  key.push_back(static_cast<char16_t>(u'0' + number));
  key.push_back(u'=');
  return key;
}

// UTF-16LE without a mark: the keys are ASCII, so every unit of them has a zero high
// byte at an odd offset. Text in UTF-8 (or code page 932) holds no zero bytes at all,
// and a binary file has them at both offsets alike.
bool PlainlyUtf16Le(const std::string &bytes) {
  size_t oddZeros = 0, evenZeros = 0;
  for (size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] == 0) ++(i % 2 ? oddZeros : evenZeros);
  size_t units = bytes.size() / 2;
  return oddZeros >= 2 && oddZeros * 16 >= units && oddZeros >= 4 * evenZeros;
}

// The file's text and the name of the encoding it was read in. Where the bytes are
// valid UTF-8 and valid code page 932 alike (half-width katakana in code page 932 can
// be both), *other gets the code page 932 reading for the caller to judge.
std::u16string Decode(const std::string &bytes, const char **encoding, std::u16string *other) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    *encoding = "UTF-8 with byte order mark";
    return Utf8ToU16(bytes.data() + 3, bytes.size() - 3);
  }
  if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    *encoding = "UTF-16LE with byte order mark";
    return Utf16BytesToU16(bytes.data() + 2, bytes.size() - 2, false);
  }
  if (bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
    *encoding = "UTF-16BE with byte order mark";
    return Utf16BytesToU16(bytes.data() + 2, bytes.size() - 2, true);
  }
  if (PlainlyUtf16Le(bytes)) {
    *encoding = "UTF-16LE without byte order mark";
    return Utf16BytesToU16(bytes.data(), bytes.size(), false);
  }
  std::u16string utf8;
  if (sorane::DecodeUtf8(bytes.data(), bytes.size(), utf8)) {
    *encoding = "UTF-8";
    // Only where code page 932 reads as half-width katakana alone: its double-byte
    // characters are hardly ever valid UTF-8, and UTF-8 text is now and then valid code
    // page 932 by chance.
    std::u16string cp932 = Cp932ToU16(bytes);
    bool katakana = false, onlyKatakana = true;
    for (char16_t c : cp932) {
      if (c < 0x80) continue;
      katakana = true;
      onlyKatakana = onlyKatakana && c >= 0xFF61 && c <= 0xFF9F;
    }
    if (katakana && onlyKatakana) *other = cp932;
    return utf8;
  }
  // UTAU's own files without a mark are code page 932; so are settings saved as "ANSI"
  // by an editor on a Japanese Windows.
  *encoding = "code page 932 (not valid UTF-8)";
  return Cp932ToU16(bytes);
}

// The four fields of a Morphing value, uncut: the last takes the rest, commas and all.
std::array<std::u16string, 4> MorphingFields(const char16_t *morphing) {
  std::u16string value = morphing ? morphing : u"";
  std::array<std::u16string, 4> fields;
  size_t at = 0;
  for (size_t j = 0; j < 4 && at != std::u16string::npos; ++j) {
    size_t comma = j < 3 ? value.find(u',', at) : std::u16string::npos;
    fields[j] = value.substr(at, comma == std::u16string::npos ? std::u16string::npos : comma - at);
    at = comma == std::u16string::npos ? comma : comma + 1;
  }
  return fields;
}

enum class FileRead { kRead, kMissing, kFolder, kNotAFile, kFailed };

// At most kSettingsMaxBytes of the file; `more` tells whether it holds more than that.
FileRead ReadBytes(const char16_t *path, std::string &bytes, bool &more) {
  bytes.clear();
  more = false;
  if (!PathExists(path)) return FileRead::kMissing;
  if (IsDirectory(path)) return FileRead::kFolder;
  // A pipe or a device could block the watcher for good, and the tear-down waits for it.
  if (!IsRegularFile(path)) return FileRead::kNotAFile;
  std::FILE *file = OpenFile(path, "rb");
  if (!file) return FileRead::kFailed;
  bytes.resize(kSettingsMaxBytes + 1);
  size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return FileRead::kFailed;
  more = got > kSettingsMaxBytes;
  bytes.resize(more ? kSettingsMaxBytes : got);
  return FileRead::kRead;
}

struct LineReader {
  PluginSettings &settings;
  std::vector<std::u16string> *log;
  int32_t ignored = 0;

  void Note(const std::u16string &text) {
    if (log) log->push_back(u"Settings: " + text);
  }

  // A path value: refused whole when it does not fit, since a cut one names another file.
  // Quotation marks around it (Explorer's "Copy as path" gives them) are no part of it.
  void TakePath(char16_t (&field)[kPathUnits], const std::u16string &key, std::u16string value,
                size_t lineNumber) {
    if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"') {
      value = value.substr(1, value.size() - 2);
      Note(u"line " + Decimal(static_cast<int64_t>(lineNumber)) + u": the quotation marks around the path of " + key +
           u" are taken off: " + Quoted(value));
    }
    if (value.size() >= kPathUnits) {
      Note(u"line " + Decimal(static_cast<int64_t>(lineNumber)) + u": the path of " + key + u" is " +
           Decimal(static_cast<int64_t>(value.size())) + u" characters long; the longest taken is " +
           Decimal(kPathUnits - 1) + u", so it is left out: " + Quoted(value));
      field[0] = 0;
      return;
    }
    U16CopyN(field, kPathUnits, value.c_str(), value.size());
  }

  void TakeMorphing(int32_t channel, const std::u16string &key, const std::u16string &value, size_t lineNumber) {
    std::u16string where = u"line " + Decimal(static_cast<int64_t>(lineNumber)) + u": " + key;
    if (value.size() >= kMorphingUnits)
      Note(where + u" is longer than " + Decimal(kMorphingUnits - 1) + u" characters; only its start is used");
    U16CopyN(settings.morphing[channel], kMorphingUnits, value.c_str(), value.size());
    for (const std::u16string &affix : MorphingFields(settings.morphing[channel]))
      if (affix.size() >= kAffixUnits)
        Note(where + u": the affix " + Quoted(affix) + u" is longer than " + Decimal(kAffixUnits - 1) +
             u" characters and is cut to its start");
  }

  void Apply(const std::u16string &line, size_t lineNumber) {
    static const std::u16string kVoiceRoot = u"VoiceRoot=";
    if (StartsWith(line, kVoiceRoot)) {
      TakePath(settings.voiceRoot, kVoiceRoot, line.substr(kVoiceRoot.size()), lineNumber);
      return;
    }
    bool known = false;
    for (int32_t n = 1; n <= kChannelCount && !known; ++n) {
      std::u16string key = NumberedKey(u"UstPath", n);
      if (StartsWith(line, key)) {
        TakePath(settings.ustPath[n - 1], key, line.substr(key.size()), lineNumber);
        known = true;
      }
    }
    for (int32_t n = 1; n <= kChannelCount && !known; ++n) {
      std::u16string key = NumberedKey(u"Morphing", n);
      if (StartsWith(line, key)) {
        TakeMorphing(n - 1, key, line.substr(key.size()), lineNumber);
        known = true;
      }
    }
    // The switches per channel: a number, read as UTAU reads it.
    const struct {
      const char16_t *name;
      int32_t *values;
    } switches[] = {{u"PitchMode", settings.pitchMode}, {u"Classic", settings.classic}};
    for (const auto &entry : switches) {
      for (int32_t n = 1; n <= kChannelCount && !known; ++n) {
        std::u16string key = NumberedKey(entry.name, n);
        if (StartsWith(line, key)) {
          std::u16string rest = line.substr(key.size(), kPitchModeUnits);
          entry.values[n - 1] = ReadInteger(rest.data(), rest.data() + rest.size());
          known = true;
        }
      }
    }
    if (known) return;
    // Blank lines, comments and section heads are a user's own; anything else may be a
    // mistyped key, which the user wants to hear of.
    size_t first = line.find_first_not_of(u" \t");
    if (first == std::u16string::npos || line[first] == u';' || line[first] == u'#' || line[first] == u'[') return;
    if (++ignored <= kMaxIgnoredLinesLogged)
      Note(u"line " + Decimal(static_cast<int64_t>(lineNumber)) + u" is no setting and is ignored: " + Quoted(line) +
           u" (a line starts with one of the keys VoiceRoot=, UstPath1= to UstPath8=, Morphing1= to Morphing8=, "
           u"PitchMode1= to PitchMode8=, Classic1= to Classic8=, written as here)");
  }
};

// Every line of the text through the reader; the count of lines that are no settings.
int32_t ApplyLines(const std::u16string &text, PluginSettings &settings, std::vector<std::u16string> *notes) {
  LineReader reader{settings, notes};
  size_t lineNumber = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(u'\n', at);
    if (end == std::u16string::npos) end = text.size();
    std::u16string line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    // A NUL ends a line as it ends any C string that carries it.
    size_t nul = line.find(u'\0');
    if (nul != std::u16string::npos) line.resize(nul);
    reader.Apply(line, lineNumber);
  }
  return reader.ignored;
}

// How many of the paths a reading gives name something that exists.
int32_t ExistingPaths(const PluginSettings &settings) {
  int32_t count = settings.voiceRoot[0] && PathExists(settings.voiceRoot) ? 1 : 0;
  for (const auto &path : settings.ustPath) count += path[0] && PathExists(path) ? 1 : 0;
  return count;
}

std::u16string ChannelList(const PluginSettings &settings) {
  std::u16string list;
  for (int32_t k = 0; k < kChannelCount; ++k) {
    if (!settings.ustPath[k][0]) continue;
    if (!list.empty()) list += u", ";
    list += Decimal(k + 1);
  }
  return list;
}

}  // namespace

std::u16string PluginFolder() {
  std::u16string base = UserAppDataFolder();
  if (base.empty()) return base;
  return base + kPathSeparator + u"mizutone" + kPathSeparator + u"Sorane";
}

std::u16string SettingsFilePath(const std::u16string &folder) {
  return folder.empty() ? folder : folder + kPathSeparator + u"SoraneEx.ini";
}

std::u16string LogFilePath(const std::u16string &folder) {
  return folder.empty() ? folder : folder + kPathSeparator + u"Log.txt";
}

bool ReadSettings(const char16_t *path, PluginSettings &settings, std::vector<std::u16string> *log) {
  std::u16string where = path ? path : u"";
  const auto say = [&](const std::u16string &text) {
    if (log) log->push_back(u"Settings: " + text);
  };
  if (where.empty()) {
    say(u"no folder for the settings file is known (no home folder); no channel has a score.");
    return false;
  }
  std::string bytes;
  bool more = false;
  FileRead read = ReadBytes(path, bytes, more);
  if (read != FileRead::kRead) {
    const char16_t *why = read == FileRead::kMissing  ? u" does not exist"
                          : read == FileRead::kFolder  ? u" is a folder, not a file"
                          : read == FileRead::kNotAFile ? u" is no plain file (a pipe or a device?)"
                                                        : u" cannot be read";
    say(u"the settings file " + where + why + u"; no channel has a score.");
    return false;
  }
  const char *encoding = "";
  std::u16string other;
  std::u16string text = Decode(bytes, &encoding, &other);
  bytes.clear();
  bytes.shrink_to_fit();
  // Both readings valid: the one whose paths name files that exist; where that does not
  // decide, UTF-8, and the log gives both.
  std::vector<std::u16string> both;
  if (!other.empty()) {
    PluginSettings asUtf8 = settings, asCp932 = settings;
    ApplyLines(text, asUtf8, nullptr);
    ApplyLines(other, asCp932, nullptr);
    const int32_t utf8Found = ExistingPaths(asUtf8), cp932Found = ExistingPaths(asCp932);
    if (cp932Found > utf8Found) {
      text.swap(other);
      encoding = "code page 932 (valid UTF-8 too, but only so do its paths name existing files)";
    } else if (cp932Found == utf8Found) {
      encoding = "UTF-8 (valid code page 932 too, and neither reading names more existing files)";
      for (int32_t k = 0; k < kChannelCount; ++k)
        if (std::u16string(asUtf8.ustPath[k]) != asCp932.ustPath[k])
          both.push_back(u"UstPath" + Decimal(k + 1) + u"= reads as " + Quoted(asUtf8.ustPath[k]) +
                         u" in UTF-8 and as " + Quoted(asCp932.ustPath[k]) + u" in code page 932.");
      if (std::u16string(asUtf8.voiceRoot) != asCp932.voiceRoot)
        both.push_back(u"VoiceRoot= reads as " + Quoted(asUtf8.voiceRoot) + u" in UTF-8 and as " +
                       Quoted(asCp932.voiceRoot) + u" in code page 932.");
    }
  }

  std::vector<std::u16string> notes;
  const int32_t ignored = ApplyLines(text, settings, log ? &notes : nullptr);
  for (const std::u16string &line : both) notes.push_back(u"Settings: " + line);

  std::u16string channels = ChannelList(settings);
  say(u"read " + where + u" as " + Ascii(encoding) + u"; " +
      (channels.empty() ? u"it names no channel's score (UstPath1= to UstPath8=)." : u"scores for channels " + channels + u"."));
  if (more) say(u"the file is larger than 1 MiB; only its first 1 MiB was read.");
  if (log) {
    log->insert(log->end(), notes.begin(), notes.end());
    if (ignored > kMaxIgnoredLinesLogged)
      say(Decimal(ignored - kMaxIgnoredLinesLogged) + u" more lines that are no settings are ignored.");
  }
  return true;
}

void SplitMorphing(const char16_t *morphing, char16_t (&affixes)[4][kAffixUnits]) {
  std::array<std::u16string, 4> fields = MorphingFields(morphing);
  for (int32_t j = 0; j < 4; ++j) U16CopyN(affixes[j], kAffixUnits, fields[j].c_str(), fields[j].size());
}

#if defined(_WIN32)
// On Windows UTF-16 with its mark: what Notepad and every editor there read without
// being told (an unmarked UTF-8 file is "ANSI" to older ones).
void ResetLog(const std::u16string &path) {
  if (!path.empty()) CreateUtf16TextFile(path.c_str());
}

void AppendLog(const std::u16string &path, const std::u16string &text) {
  if (!path.empty()) AppendUtf16TextLine(path.c_str(), text);
}
#else
// Elsewhere UTF-8, which grep, less and every editor read as it is.
void ResetLog(const std::u16string &path) {
  if (path.empty()) return;
  if (std::FILE *file = OpenFile(path.c_str(), "wb")) std::fclose(file);
}

void AppendLog(const std::u16string &path, const std::u16string &text) {
  if (path.empty()) return;
  std::FILE *file = OpenFile(path.c_str(), "ab");
  if (!file) return;
  const std::string line = U16ToUtf8(text + kTextLineEnd);
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
}
#endif

}  // namespace sorane::plugin
