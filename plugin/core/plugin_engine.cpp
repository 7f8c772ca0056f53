#include "plugin/core/plugin_engine.h"

namespace sorane::plugin {

bool AttachInstance() { return true; }

void DetachInstance() {}

void ProcessChannel(const float *input, float *output, int32_t n, int32_t channelIndex) {
  (void)channelIndex;
  if (input == nullptr || output == nullptr || n <= 0) return;
  for (int32_t k = 0; k < n; ++k) output[k] = input[k];
}

} // namespace sorane::plugin
