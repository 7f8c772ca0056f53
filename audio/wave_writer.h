// Writing 16-bit stereo WAV files at 44,100 Hz.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// The most frames a file can hold: the header's 32-bit RIFF size is the data size + 36.
constexpr int64_t kMaxWaveWriteFrames = (0xFFFFFFFFll - 36) / 4;

// Writes `frames` interleaved left/right 16-bit frames as a WAV file at path. The file
// is written under a temporary name beside path and takes its place only when every
// write succeeded, so a failure leaves whatever was at path as it was.
// SORLIB_ERR_INVALID_ARG for a null path, or null samples with frames > 0;
// SORLIB_ERR_EXPORT_WRITE when frames does not fit the header (nothing is written), a
// write came short or the file could not take path's place; SORLIB_ERR_EXPORT_CREATE
// when path is empty or a folder, or the temporary file cannot be created;
// SORLIB_ERR_NO_MEMORY.
int32_t WriteWaveFile(const char16_t *path, int64_t frames, const int16_t *samples);

// Stands in for fwrite while set, so that tests can make writes fail; null otherwise.
using WaveWriteFunction = size_t (*)(const void *data, size_t bytes, std::FILE *file);
extern WaveWriteFunction g_waveWriteHook;
