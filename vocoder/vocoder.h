// The whole vocoder interface: analysis (Harvest, CheapTrick, D4C), the streaming
// synthesizer, and interp1.
#ifndef SORANE_VOCODER_VOCODER_H_
#define SORANE_VOCODER_VOCODER_H_

#include "vocoder/cheaptrick.h"
#include "vocoder/common.h"
#include "vocoder/d4c.h"
#include "vocoder/harvest.h"
#include "vocoder/synthesis_realtime.h"

#endif  // SORANE_VOCODER_VOCODER_H_
