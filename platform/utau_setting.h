// The parts of UTAU's lookup that read UTAU's own texts, the same on every system.
#pragma once
#include <string>

#include "platform/utau_install.h"

namespace sorane {

// The registry key of UTAU's open command, and its setting.ini beside utau.exe.
constexpr const char16_t *kUtauCommandKey = u"Software\\Classes\\UTAUInstallerArchive\\shell\\open\\command";

// The registry and setting.ini texts are read into fields of 259 units.
void CutToUtauField(std::u16string &text);

// Reads the open command "<folder>utau.exe" "%1" into install (folder and default voice
// root); false, and install untouched, when the command names no utau.exe.
bool ParseUtauCommand(std::u16string command, UtauInstall &install);

// Reads setting.ini the way UTAU's own settings are read: lines of up to 259 bytes in
// text mode, one line feed removed; the last "VoiceRoot=" line wins. A missing file
// leaves voiceRoot as it is.
void ReadUtauVoiceRoot(const char16_t *settingIni, std::u16string &voiceRoot);

}  // namespace sorane
