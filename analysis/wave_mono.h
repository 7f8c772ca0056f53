// A sample's WAV file read as one channel of doubles, for the analysis.
#pragma once
#include <cstdint>

// maxFrames value that asks only for the rate and length.
constexpr uint32_t kWaveMonoQuery = 0xffffffffu;

// Reads the first maxFrames frames of the WAV at `path` (all of them for 0) as mono
// samples (decoded as the WAV file layer decodes them), a stereo frame giving the mean
// of its channels. Returns a malloc'd
// array of *length values (free with std::free), or null: always for kWaveMonoQuery,
// which stores only *rate and *length, and for a file that cannot be opened, is not
// RIFF/WAVE, has neither 1 nor 2 channels, a rate below 1, no data or an encoding the
// decoder does not know (then *rate and *length are 0). Null with *rate and *length set
// when the memory for the samples cannot be had. Frames are counted from the data that
// the file really holds, so a data chunk cut short reads as shorter.
double *ReadWaveMono(const char16_t *path, int32_t *rate, int32_t *length, uint32_t maxFrames);
