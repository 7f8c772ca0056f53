#include "audio/wave_reader.h"

#include <cstdlib>

#include "include/sorlib.h"

int32_t ReadWaveBlock(WaveReader *reader, const double **out, int32_t first, int32_t count) {
  (void)first;
  (void)count;
  if (out) *out = nullptr;
  return reader ? SORLIB_ERR_WAVE_OPEN : SORLIB_ERR_INVALID_ARG;
}

void FreeWaveReader(WaveReader *reader) {
  if (!reader) return;
  std::free(reader->cache);
  std::free(reader);
}
