// The analysis settings the engine gives the vocoder (F0 search of 110 to 784 Hz, 5 ms
// frames, the envelope's q1 and F0 floor, the aperiodicity threshold), for the vocoder
// tests and benchmark, which do not link the engine. Header only, no GoogleTest.
#pragma once
#include "vocoder/cheaptrick.h"
#include "vocoder/d4c.h"
#include "vocoder/harvest.h"

namespace testsupport {

inline HarvestOption EngineHarvestOption() {
  HarvestOption o;
  InitializeHarvestOption(&o);
  o.f0_floor = 110.0;
  o.f0_ceil = 784.0;
  o.frame_period = 5.0;
  return o;
}

inline CheapTrickOption EngineCheapTrickOption(int fs) {
  CheapTrickOption o;
  InitializeCheapTrickOption(fs, &o);
  o.q1 = -0.15;
  o.f0_floor = 71.0;
  o.fft_size = GetFFTSizeForCheapTrick(fs, &o);
  return o;
}

inline D4COption EngineD4COption() {
  D4COption o;
  InitializeD4COption(&o);
  o.threshold = 0.3;
  return o;
}

}  // namespace testsupport
