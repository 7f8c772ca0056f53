// The sound output of this system, which each system's files provide.
#pragma once
#include "platform/audio_device.h"

namespace sorane {

const AudioBackend &SystemAudioBackend();

}  // namespace sorane
