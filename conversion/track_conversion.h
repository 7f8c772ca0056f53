// Turns the Score of one voice track into what the renderer plays: the control track
// of 5 ms frames (pitch, gain and the voice-quality controls) and, for every note and
// both voice slots, the alias index to sing.
#pragma once
#include <cstdint>

struct Score;
struct VoiceBank;

// The longest control track: frames past the last sample that an int32 position at
// 44,100 Hz can address are never rendered, and a score with absurd lengths must not
// make the conversion allocate without bound.
constexpr int32_t kMaxControlFrames = static_cast<int32_t>(2147483647.0 / 44100.0 * 200.0) + 1;

// The number of control frames for the score: one beat past the end of its last note.
int32_t ControlFrameCount(const Score &score);

// Writes a fresh control track into the score (replacing the old one) and rewrites the
// alias and both alias indices of every note. banks are the voice banks of slots 0 and
// 1; either may be null. SORLIB_OK, or SORLIB_ERR_NO_MEMORY (the score is then left
// as it was) and SORLIB_ERR_INVALID_ARG for a null score.
int32_t ConvertTrack(Score *score, VoiceBank *const banks[2], uint32_t options);
