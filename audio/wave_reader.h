// WAV files: the reader an accompaniment track keeps for its file, and the streaming
// read the render driver calls.
#pragma once
#include <cstdint>

namespace audio {
class Resampler;
}

// A file at another rate than 44,100 Hz is resampled as it is read: every frame the
// track delivers is a 44,100 Hz frame, so the file keeps its pitch and length.
struct WaveReader {
  char16_t filePath[260];
  int32_t dataFrames;  // frames the track delivers at 44,100 Hz
  int32_t fileFrames;  // frames in the data chunk, rounded down
  int32_t sampleRate;  // of the file
  int32_t dataOffset;  // file position of the first data byte
  int32_t formatTag;   // 1 (integer) or 3 (float)
  int32_t bitsPerSample;
  int32_t channels;    // 1 or 2
  int32_t cacheFrames;  // 3 s at 44,100 Hz
  double *cache;        // owned; 2 * cacheFrames decoded frames, interleaved left/right
  int32_t cacheStart;   // track frame of the first cached frame
  int32_t cacheLength;  // frames covered by the cache window; 0 before the first read
  audio::Resampler *resampler[2];  // owned, left and right; null at 44,100 Hz
};

// The highest sample rate a file may declare: the cache holds three seconds of the
// file's frames, so the rate bounds what a read allocates.
constexpr int32_t kMaxWaveSampleRate = 768000;
// The lowest: the resampler to 44,100 Hz starts every window some periods of its ratio
// early, which for a rate of a few hertz would be millions of frames; no audio file a
// host writes comes near it.
constexpr int32_t kMinWaveSampleRate = 1000;

// Opens a WAV file and describes it in a new reader (its cache still empty), which the
// caller frees with FreeWaveReader. SORLIB_ERR_WAVE_OPEN when the file cannot be
// opened or its path is longer than 259 units; SORLIB_ERR_WAVE_FORMAT when it is not a
// RIFF/WAVE file whose format the decoder knows (1 or 2 channels, kMinWaveSampleRate to
// kMaxWaveSampleRate, data present); SORLIB_ERR_NO_MEMORY. *out is null on failure.
int32_t OpenWaveReader(const char16_t *path, WaveReader **out);

// Points *out at `count` interleaved stereo frames of the file starting at track frame
// `first` (zeros outside the file), valid until the next read of the same reader; or
// at null when they cannot be delivered. Returns a result code.
int32_t ReadWaveBlock(WaveReader *reader, const double **out, int32_t first, int32_t count);

// Frees the reader and its cache. Null is accepted.
void FreeWaveReader(WaveReader *reader);
