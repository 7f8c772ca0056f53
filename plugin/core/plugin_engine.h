// The plug-in's engine side, shared by every processor instance in the process: eight
// score channels, a stream of the channel for every instance that plays it, and the
// score watcher thread that loads the channels' score files.
#pragma once

#include <cstdint>

namespace sorane::plugin {

// Score channels: the settings file's UstPath1..8 and the "ust Channel" entries CH1..CH8.
inline constexpr int32_t kChannelCount = 8;
// Processor instances a process may hold at once, each with a stream of its own.
inline constexpr int32_t kMaxInstances = 32;

// The processor's initialize: the first instance sets up the shared engine and starts
// the score watcher, which loads the channels. The instance's number (0 ..
// kMaxInstances - 1), or -1 when the set-up failed or every number is taken; nothing is
// then counted and nothing is left set up.
int32_t AttachInstance();

// The processor's terminate, once for every number AttachInstance gave: the last
// instance stops the watcher and frees the channels. Any other value does nothing.
void DetachInstance(int32_t instance);

// One block of one channel for one instance (its number from AttachInstance), on the
// host's audio thread: decode the time code from input, then render the channel, beep
// its status, or pass the input through into output. A code that begins inside the
// block sings from its first frame, and what comes before passes. input and output may
// be the same buffer. Never waits, allocates or opens a file. False when the block
// gave no code (the input passed, or nothing was done for arguments out of range).
bool ProcessChannel(int32_t instance, const float *input, float *output, int32_t n, int32_t channelIndex);

// The same, with the block's project frame given (the host's transport) instead of read
// from a time code: the channel sings from `position` on. The frames before the song's
// frame 0 (or past the 32-bit range) pass the input through (silence for a null input).
void ProcessChannelAt(int32_t instance, const float *input, float *output, int32_t n, int32_t channelIndex,
                      int64_t position);

// The engine's 44,100 Hz frames start .. start + n - 1 of the channel into out, for a
// host at another rate to resample: the song, or the beeps of the channel's state, and
// silence before the song's frame 0 and past the 32-bit range. False, with nothing
// written, when no engine is set up.
bool RenderSongFrames(int32_t instance, int32_t channelIndex, int64_t start, int32_t n, float *out);

// The channel the instance is set to, every block, code or not: the watcher makes each
// instance its stream of that channel before the code reaches it (and the instance
// gives back its stream of the channel it played before).
void SetInstanceChannel(int32_t instance, int32_t channelIndex);

// Whether the instance's host processes offline (a bounce, no deadline). A jump in the
// song runs the render up to its position either way, so that a section equals the same
// stretch of the whole song within 1 LSB: offline in the block itself, in real time
// spread over the blocks that follow (the voice silent meanwhile, up to about 0.6 s
// after a jump far from any rest).
void SetInstanceOffline(int32_t instance, bool offline);

// For the log, which the score watcher writes (the audio thread and the host's calls
// open no file): a host rate the plug-in was set up with, and a channel whose code ran
// at the wrong speed for the host's rate. Each is logged once per change.
void NoteHostRate(double rate);
void NoteWrongSpeed(int32_t channelIndex);
// Whether the channel's code was noted as running at the wrong speed; the note is never
// taken back, so a block need not look for it again.
bool WrongSpeedNoted(int32_t channelIndex);

} // namespace sorane::plugin
