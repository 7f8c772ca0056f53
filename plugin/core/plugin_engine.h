// The plug-in's engine side, shared by every processor instance in the process: eight
// score channels (one project each, guarded by one semaphore each), the render buffers,
// and the score watcher thread that loads the channels' score files.
#pragma once

#include <cstdint>

namespace sorane::plugin {

// Score channels: the settings file's UstPath1..8 and the "ust Channel" entries CH1..CH8.
inline constexpr int32_t kChannelCount = 8;

// The processor's initialize: the first instance sets up the shared engine (locale,
// channel locks, render buffers, eight channel projects) and starts the score watcher.
// Returns false if that set-up failed; nothing is then counted and nothing is left set up.
bool AttachInstance();

// The processor's terminate, once for every AttachInstance that returned true: the last
// instance stops the watcher and deletes the channel projects.
void DetachInstance();

// One block of one channel, on the host's audio thread: decode the time code from input,
// then render the channel, beep its status, or pass the input through into output.
// input and output may be the same buffer. Never waits for a lock.
void ProcessChannel(const float *input, float *output, int32_t n, int32_t channelIndex);

// The same, with the block's project frame given (the host's transport) instead of read
// from a time code: the channel sings from `position` on. The frames before the song's
// frame 0 (or past the 32-bit range) pass the input through.
void ProcessChannelAt(const float *input, float *output, int32_t n, int32_t channelIndex, int64_t position);

} // namespace sorane::plugin
