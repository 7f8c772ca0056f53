#include "system.h"

namespace cli {

bool FileBeside::Create(const std::string &path, std::string &error) {
  Drop();
  path_ = path;
  // The name carries the process and a counter; a name that is taken is never opened.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath_ = path + "." + ProcessIdText() + "-" + std::to_string(attempt) + ".part";
    const int made = CreateNew(tempPath_, error);
    if (made != 0) return made > 0;
  }
  error = "no free temporary name beside it";
  return false;
}

}  // namespace cli
