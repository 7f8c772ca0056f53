#include "voicebank/voice_bank.h"

#include <cstdlib>

#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/text.h"

void FreeVoiceBank(VoiceBank *bank) {
  if (!bank) return;
  std::free(bank->aliases);
  bank->aliases = nullptr;
  std::free(bank->files);
  bank->files = nullptr;
  std::free(bank);
}

int32_t AddBankFile(VoiceBank *bank, const char16_t *name) {
  const size_t length = sorane::U16Length(name);
  if (length >= kBankFileUnits || bank->fileCount == INT32_MAX) return -1;
  void *grown = std::realloc(bank->files, (static_cast<size_t>(bank->fileCount) + 1) * sizeof(BankFileName));
  if (!grown) return -1;
  bank->files = static_cast<BankFileName *>(grown);
  sorane::U16Copy(bank->files[bank->fileCount], name);
  return bank->fileCount++;
}

int32_t LoadVoiceBank(const char16_t *folder, VoiceBank **out) {
  if (!out) return SORLIB_ERR_INVALID_ARG;
  *out = nullptr;
  // The empty text means "no voice"; it must never become the root folder "/".
  if (!folder || !folder[0]) return SORLIB_ERR_INVALID_ARG;
  VoiceBank *bank = static_cast<VoiceBank *>(std::calloc(1, sizeof(VoiceBank)));
  if (!bank) return SORLIB_ERR_NO_MEMORY;
  size_t length = sorane::U16Length(folder);
  // "dir", "dir/" and "dir\" all name the same folder and give the same rootPath.
  size_t base = (length > 0 && sorane::IsPathSeparator(folder[length - 1])) ? length - 1 : length;
  constexpr size_t kRootUnits = sizeof(bank->rootPath) / sizeof(bank->rootPath[0]);
  if (base + 2 > kRootUnits) {
    // A cut path would name another folder; like a folder that cannot be listed,
    // this one gives an empty bank.
    sorane::U16Copy(bank->rootPath, folder);
    *out = bank;
    return SORLIB_OK;
  }
  sorane::U16CopyN(bank->rootPath, kRootUnits, folder, base);
  bank->rootPath[base] = sorane::kPathSeparator;
  bank->rootPath[base + 1] = 0;
  int32_t result = ScanVoiceFolder(bank->rootPath, u"", bank);
  if (result != SORLIB_OK) {
    FreeVoiceBank(bank);
    return result;
  }
  *out = bank;
  return SORLIB_OK;
}
