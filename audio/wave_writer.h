// Writing 16-bit stereo WAV files at 44,100 Hz, whole or block by block.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// The most frames a file can hold: the header's 32-bit RIFF size is the data size + 36.
constexpr int64_t kMaxWaveWriteFrames = (0xFFFFFFFFll - 36) / 4;

// Blocks the export renders ahead of the thread that writes them, at most.
constexpr int32_t kExportQueuedBlocks = 4;

// A WAV file being written under a temporary name beside its path, which it takes only
// when it is finished whole. Zero-filled when made; used by the functions below only.
struct WaveStream {
  std::FILE *file;
  std::u16string path;
  std::u16string temporary;
  int64_t frames;  // written so far
  int64_t pushed;  // of them, handed on to the disk (StartFlushToDisk) as the writing goes
  bool ok;         // every write so far succeeded
  uint8_t *staging;
};

// Creates the temporary file ("<path>.<process id>-<number>.part", a name no other
// export uses) and writes the header, after removing the parts that exports of
// processes no longer running left beside path. SORLIB_OK; SORLIB_ERR_INVALID_ARG for a
// null path; SORLIB_ERR_EXPORT_CREATE when path is empty or a folder or the temporary
// file cannot be created; SORLIB_ERR_EXPORT_WRITE when the header cannot be written;
// SORLIB_ERR_NO_MEMORY. On failure nothing is left and the stream needs no closing.
int32_t OpenWaveStream(const char16_t *path, WaveStream *stream);

// Appends `frames` interleaved left/right 16-bit frames. SORLIB_OK, or
// SORLIB_ERR_EXPORT_WRITE when the write came short or the file would pass what the
// header can describe (the stream is then only good for closing).
int32_t WriteWaveStream(WaveStream *stream, const int16_t *samples, int64_t frames);

// finish true: writes the final header, pushes the data to the disk and puts the file in
// place of path (SORLIB_OK, or SORLIB_ERR_EXPORT_WRITE after which path is as it was).
// finish false, or any earlier failure: removes the temporary file and leaves path alone.
int32_t CloseWaveStream(WaveStream *stream, bool finish);

// Writes `frames` frames at once through a stream: the same results.
// SORLIB_ERR_INVALID_ARG also for null samples with frames > 0, and
// SORLIB_ERR_EXPORT_WRITE, before anything is written, when frames does not fit the header.
int32_t WriteWaveFile(const char16_t *path, int64_t frames, const int16_t *samples);

// Stand in for fwrite and for the flush to the disk while set, so that tests can make
// them fail; null otherwise.
using WaveWriteFunction = size_t (*)(const void *data, size_t bytes, std::FILE *file);
extern WaveWriteFunction g_waveWriteHook;
using WaveFlushFunction = bool (*)(std::FILE *file);
extern WaveFlushFunction g_waveFlushHook;
