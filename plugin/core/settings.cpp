/*
 * Builds the paths of the plug-in's folder, settings file and log, reads the settings file into a
 * PluginSettings, and splits a morphing value into its four affixes. ReadSettings cuts the text
 * into lines and hands each to ApplyLine, which stores the value of a key it knows and ignores
 * other lines. An empty folder path carries through: the file paths built from it are empty too,
 * settings are then not read and nothing is logged.
 */
#include "plugin/core/settings.h"

#include <cstring>
#include <string>

#include "platform/numbers.h"
#include "platform/path.h"
#include "platform/text.h"
#include "platform/user_folders.h"
#include "platform/utf16_file.h"

namespace sorane::plugin {
namespace {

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

void ApplyLine(const std::u16string &line, PluginSettings &settings) {
  static const std::u16string kVoiceRoot = u"VoiceRoot=";
  if (StartsWith(line, kVoiceRoot)) {
    std::u16string rest = line.substr(kVoiceRoot.size());
    U16CopyN(settings.voiceRoot, kPathUnits, rest.c_str(), rest.size());
    return;
  }
  for (int32_t n = 1; n <= kChannelCount; ++n) {
    std::u16string key = NumberedKey(u"UstPath", n);
    if (StartsWith(line, key)) {
      std::u16string rest = line.substr(key.size());
      U16CopyN(settings.ustPath[n - 1], kPathUnits, rest.c_str(), rest.size());
      break;
    }
  }
  for (int32_t n = 1; n <= kChannelCount; ++n) {
    std::u16string key = NumberedKey(u"Morphing", n);
    if (StartsWith(line, key)) {
      std::u16string rest = line.substr(key.size());
      U16CopyN(settings.morphing[n - 1], kMorphingUnits, rest.c_str(), rest.size());
      break;
    }
  }
  for (int32_t n = 1; n <= kChannelCount; ++n) {
    std::u16string key = NumberedKey(u"PitchMode", n);
    if (StartsWith(line, key)) {
      // Only the first kPitchModeUnits units after the key are looked at as the number.
      std::u16string rest = line.substr(key.size(), kPitchModeUnits);
      settings.pitchMode[n - 1] = ReadInteger(rest.data(), rest.data() + rest.size());
      break;
    }
  }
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

// Returns false, with settings untouched, when there is no path or the file cannot be read.
// Otherwise true, even if no key was found; settings without a line keep the value they had.
bool ReadSettings(const char16_t *path, PluginSettings &settings) {
  std::u16string text;
  if (!path || !path[0] || !ReadUtf16TextFile(path, text)) return false;
  // Lines are read in pieces of at most 255 units, each ending after its line feed.
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(u'\n', at);
    size_t stop = (end == std::u16string::npos) ? text.size() : end + 1;
    // The rest of a long line is then treated as a line of its own: 300 units become 255 and 45,
    // and those 45 count only if they begin with a key.
    if (stop - at > kSettingsPieceUnits) stop = at + kSettingsPieceUnits;
    std::u16string line = text.substr(at, stop - at);
    at = stop;
    if (!line.empty() && line.back() == u'\n') line.pop_back();
    // A NUL ends a line as it ends any C string that carries it.
    size_t nul = line.find(u'\0');
    // Drops the rest of this piece only; reading goes on with the next one.
    if (nul != std::u16string::npos) line.resize(nul);
    ApplyLine(line, settings);
  }
  return true;
}

// Fields missing at the end come out empty: "a,b" gives "a", "b", "" and "". Null gives four empty
// ones.
void SplitMorphing(const char16_t *morphing, char16_t (&affixes)[4][kAffixUnits]) {
  std::u16string value = morphing ? morphing : u"";
  size_t at = 0;
  for (int32_t j = 0; j < 4; ++j) {
    // The last field is not searched for a comma and takes all that is left: "a,b,c,d,e" ends with
    // "d,e".
    size_t comma = (j < 3 && at != std::u16string::npos) ? value.find(u',', at) : std::u16string::npos;
    std::u16string field;
    if (at != std::u16string::npos) field = value.substr(at, comma == std::u16string::npos ? std::u16string::npos : comma - at);
    U16CopyN(affixes[j], kAffixUnits, field.c_str(), field.size());
    // npos marks the value as used up. After a trailing comma, at equals the length, which substr
    // accepts and answers with an empty field.
    at = (comma == std::u16string::npos) ? std::u16string::npos : comma + 1;
  }
}

void ResetLog(const std::u16string &path) {
  if (!path.empty()) CreateUtf16TextFile(path.c_str());
}

void AppendLog(const std::u16string &path, const std::u16string &text) {
  if (!path.empty()) AppendUtf16TextLine(path.c_str(), text);
}

}  // namespace sorane::plugin
