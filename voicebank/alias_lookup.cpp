#include "voicebank/voice_bank.h"

int32_t LookupAlias(const VoiceBank *bank, const char16_t *text, int32_t noteNumber, int32_t subbankChoice) {
  (void)bank;
  (void)text;
  (void)noteNumber;
  (void)subbankChoice;
  return -1;
}
