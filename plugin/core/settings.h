// The plug-in's settings file and log, both in the plug-in's folder of the user's
// application data ("mizutone/Sorane"), which the watcher creates when it is missing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/core/engine_state.h"

namespace sorane::plugin {

constexpr size_t kSettingsMaxBytes = 1 << 20;  // a settings file is a few hundred bytes
constexpr size_t kPathUnits = 260;
constexpr size_t kMorphingUnits = 64;        // 63 and the terminator
constexpr size_t kPitchModeUnits = 15;
constexpr size_t kAffixUnits = 8;            // 7 and the terminator

struct PluginSettings {
  char16_t voiceRoot[kPathUnits];
  char16_t ustPath[kChannelCount][kPathUnits];
  char16_t morphing[kChannelCount][kMorphingUnits];
  int32_t pitchMode[kChannelCount];  // 1: pitch list; anything else: pitch bends and vibrato
  int32_t classic[kChannelCount];    // 1: UTAU's note dynamics left out; anything else: sung
};

// The plug-in's folder, "mizutone/Sorane" in the user's application data; empty when
// the user has no such place. The two files inside it.
std::u16string PluginFolder();
std::u16string SettingsFilePath(const std::u16string &folder);  // empty for an empty folder
std::u16string LogFilePath(const std::u16string &folder);

// Reads the settings file at `path` into `settings`, which the caller has zeroed. Keys
// (exact case, at the start of a line): VoiceRoot=, and UstPath%d=, Morphing%d=,
// PitchMode%d=, Classic%d= for channel numbers 1..8; the later of two lines wins. Values the file
// does not give are left as they are. The text is UTF-8 or UTF-16 as its byte order
// mark says; without one it is UTF-8, or UTF-16LE where the bytes plainly are that, or
// code page 932 where they are not UTF-8 at all. Bytes that are both UTF-8 and code page
// 932 (half-width katakana can be) are read the way whose paths name more existing
// files, UTF-8 where that does not decide (the log then gives both readings). Quotation
// marks around a path are taken off. Lines may be of any length; a path
// longer than the engine takes is refused rather than cut (a cut path could name some
// other file). False when the file cannot be read. When `log` is given, it receives
// the lines the log should hold about the file: one that says where it was read from
// (or why it was not) and which channels it names a score for, then one for each
// value or line not taken.
bool ReadSettings(const char16_t *path, PluginSettings &settings, std::vector<std::u16string> *log = nullptr);

// The four affixes of a "Morphing" value: prefix and suffix of voice slot 0, prefix and
// suffix of voice slot 1, separated by commas (the last takes the rest, commas and
// all). Missing fields are empty; each is cut to 7 units.
void SplitMorphing(const char16_t *morphing, char16_t (&affixes)[4][kAffixUnits]);

// The log: emptied when the watcher starts, one line per event; UTF-8 (UTF-16 with its
// mark on Windows). Both do nothing when the file cannot be opened (for example because
// the folder does not exist).
void ResetLog(const std::u16string &path);
void AppendLog(const std::u16string &path, const std::u16string &text);

}  // namespace sorane::plugin
