#include "voicebank/voice_bank.h"

#include <cstdlib>

void FreeVoiceBank(VoiceBank *bank) {
  if (!bank) return;
  std::free(bank->aliases);
  bank->aliases = nullptr;
  std::free(bank);
}
