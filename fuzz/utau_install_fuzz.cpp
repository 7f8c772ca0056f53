// libFuzzer target for the readers of UTAU's install under Wine: the registry file
// (user.reg) and UTAU's setting.ini, each alone and together in a prefix of the target's
// own. The first byte chooses (0 registry, 1 setting.ini, 2 both: the rest up to its
// first zero byte is the registry, what follows the setting.ini).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/posix/wine_prefix.h"
#include "platform/text.h"
#include "platform/utau_setting.h"

namespace {

void Write(const std::string &path, const char *data, size_t size) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (!file) return;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
}

void CheckInstall(const sorane::UtauInstall &install) {
  if (!install.found) return;
  // The folder lies between the command's opening quote and "utau.exe", within a field.
  Check(!install.folder.empty() && install.folder.size() <= 258);
  Check(install.voiceRoot.size() <= 259 || install.voiceRoot == install.folder + u"voice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const char *text = reinterpret_cast<const char *>(data + 1);
  const size_t length = size - 1;
  const std::string root = "/tmp/sorane-utau-fuzz-" + std::to_string(getpid());
  ::mkdir(root.c_str(), 0700);
  switch (data[0] % 3) {
    case 0: {
      Write(root + "/user.reg", text, length);
      std::u16string command, appData;
      if (sorane::ReadWineRegistryString(root + "/user.reg", sorane::kUtauCommandKey, u"", command)) {
        sorane::UtauInstall install;
        if (sorane::ParseUtauCommand(command, install)) CheckInstall(install);
      }
      sorane::ReadWineRegistryString(root + "/user.reg",
                                     u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                                     u"AppData", appData);
      break;
    }
    case 1: {
      Write(root + "/setting.ini", text, length);
      std::u16string voiceRoot = u"unchanged";
      sorane::ReadUtauVoiceRoot(sorane::PathFromNative(root + "/setting.ini").c_str(), voiceRoot);
      Check(voiceRoot.size() <= 259);
      if (voiceRoot != u"unchanged") Check(std::string(text, length).find("VoiceRoot=") != std::string::npos);
      break;
    }
    default: {
      const char *zero = static_cast<const char *>(std::memchr(text, 0, length));
      const size_t registry = zero ? static_cast<size_t>(zero - text) : length;
      ::mkdir((root + "/drive_c").c_str(), 0700);
      ::mkdir((root + "/drive_c/UTAU").c_str(), 0700);
      Write(root + "/user.reg", text, registry);
      Write(root + "/drive_c/UTAU/setting.ini", zero ? zero + 1 : "", zero ? length - registry - 1 : 0);
      CheckInstall(sorane::FindUtauInstall(sorane::WinePrefix{root}));
      std::remove((root + "/drive_c/UTAU/setting.ini").c_str());
      ::rmdir((root + "/drive_c/UTAU").c_str());
      ::rmdir((root + "/drive_c").c_str());
      break;
    }
  }
  std::remove((root + "/user.reg").c_str());
  std::remove((root + "/setting.ini").c_str());
  ::rmdir(root.c_str());
  return 0;
}
