/*
 * Finds UTAU's folder in its open command and the voice root in its setting.ini. Both texts pass
 * through the same cut to 259 units. The command supplies folder + "voice" as the default, so the
 * setting has to be read after it to replace that.
 */
#include "platform/utau_setting.h"

#include <cstdio>
#include <cstring>

#include "platform/directory.h"
#include "platform/path.h"
#include "platform/text.h"

namespace sorane {

void CutToUtauField(std::u16string &text) {
  if (text.size() <= 259) return;
  char16_t field[260];
  U16CopyN(field, 260, text.data(), text.size());
  text = field;
}

bool ParseUtauCommand(std::u16string command, UtauInstall &install) {
  CutToUtauField(command);
  // The folder runs from the second character (past the opening quote) to the name.
  size_t at = command.find(u"utau.exe\"");
  if (at == std::u16string::npos || at < 2) return false;
  install.found = true;
  install.folder = command.substr(1, at - 1);
  install.voiceRoot = install.folder + u"voice";
  return true;
}

void ReadUtauVoiceRoot(const char16_t *settingIni, std::u16string &voiceRoot) {
  if (!IsRegularFile(settingIni)) return;
  std::FILE *f = OpenFile(settingIni, "rb");
  if (!f) return;
  char line[260];
  while (ReadTextPiece(f, line, sizeof(line)) > 0) {
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[--length] = 0;
    if (std::strncmp(line, "VoiceRoot=", 10) == 0) {
      std::u16string value = Cp932ToU16(line + 10, length - 10);
      CutToUtauField(value);
      voiceRoot = value;
    }
  }
  std::fclose(f);
}

}  // namespace sorane
