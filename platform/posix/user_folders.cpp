/*
 * Finds the user's home and configuration folders from the environment, with the password database
 * as the fallback for home. Relative values are ignored, and an empty string means that no folder
 * was found.
 */
#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/path.h"

namespace sorane {
namespace {

std::string WithoutFinalSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string HomeFolder() {
  const char *home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  if (const struct passwd *pw = ::getpwuid(::getuid()))
    if (pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
  return std::string();
}

std::u16string UserAppDataFolder() {
  const char *config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return PathFromNative(WithoutFinalSlashes(config));
  std::string home = HomeFolder();
  if (home.empty()) return std::u16string();
  home = WithoutFinalSlashes(home);
  // Otherwise a home of "/" would give "//.config".
  if (home == "/") home.clear();
  return PathFromNative(home + "/.config");
}

}  // namespace sorane
