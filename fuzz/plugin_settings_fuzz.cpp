// libFuzzer target for the plug-in's settings file. The first byte chooses the mark put
// before the rest (none, UTF-16LE, UTF-16BE, UTF-8) and whether the rest is taken as
// bytes or widened to one UTF-16 unit per byte, so that plain text seeds reach the keys.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "plugin/core/settings.h"

namespace {

using fuzzsupport::Terminated;
using sorane::plugin::kChannelCount;
using sorane::plugin::PluginSettings;

void CheckSettings(const PluginSettings &s) {
  Check(Terminated(s.voiceRoot));
  for (int32_t c = 0; c < kChannelCount; ++c) {
    Check(Terminated(s.ustPath[c]) && Terminated(s.morphing[c]));
    char16_t affixes[4][sorane::plugin::kAffixUnits];
    std::memset(affixes, 0xff, sizeof affixes);
    sorane::plugin::SplitMorphing(s.morphing[c], affixes);
    for (auto &affix : affixes) Check(Terminated(affix));
  }
}

bool ReadBytes(const std::string &bytes, PluginSettings &settings) {
  fuzzsupport::InputFile input("settings-fuzz", ".ini", reinterpret_cast<const uint8_t *>(bytes.data()),
                               bytes.size());
  if (!input.ok()) return false;
  Check(sorane::plugin::ReadSettings(input.path(), settings));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const int mark = selector % 4;
  const bool widen = (selector & 0x04) != 0;
  static const char *const kMarks[] = {"", "\xFF\xFE", "\xFE\xFF", "\xEF\xBB\xBF"};
  std::string bytes = kMarks[mark];
  bool ascii = true;
  for (size_t i = 1; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    // Zero units would make a file without a mark read as UTF-8 (text holds none).
    ascii = ascii && data[i] < 0x80 && data[i] != 0;
    if (widen && mark == 2) bytes.push_back('\0');
    bytes.push_back(c);
    if (widen && mark != 2) bytes.push_back('\0');
  }

  PluginSettings settings;
  std::memset(&settings, 0, sizeof settings);
  if (!ReadBytes(bytes, settings)) return 0;
  CheckSettings(settings);

  // Plain ASCII reads the same in every encoding the marks select, and without a mark.
  if (widen && mark != 3 && ascii) {
    PluginSettings same;
    std::memset(&same, 0, sizeof same);
    if (!ReadBytes("\xEF\xBB\xBF" + std::string(reinterpret_cast<const char *>(data + 1), size - 1), same)) return 0;
    Check(std::memcmp(&same, &settings, sizeof same) == 0);
  }
  return 0;
}
