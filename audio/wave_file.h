// The WAV file layer: the RIFF chunk walk and sample decoding, shared by the
// accompaniment reader and the analysis.
#pragma once
#include <cstdint>
#include <cstdio>

struct WaveChunkInfo {
  int32_t formatTag;  // from the last "fmt " before "data"; 0 when none
  int32_t channels;
  int32_t sampleRate;
  int32_t bitsPerSample;
  uint32_t dataSize;   // size of the "data" chunk as stated
  int64_t dataOffset;  // file position of the first data byte
  bool hasFormat;      // a "fmt " chunk came before "data"
  bool hasData;        // a "data" chunk was found
};

// Walks the chunks of an open file from its start. SORLIB_OK when "RIFF"/"WAVE" and a
// "data" chunk were found (hasFormat tells whether a format came before it);
// SORLIB_ERR_WAVE_FORMAT otherwise.
int32_t WalkWaveChunks(std::FILE *file, WaveChunkInfo *info);

// True for the formats the decoder knows: tag 1 with 8, 16, 24 or 32 bits, tag 3 with
// 32 or 64 bits.
bool IsSupportedWaveFormat(int32_t formatTag, int32_t bitsPerSample);

// The size of an open file in bytes, or -1 when it cannot be told. Moves the file
// position.
int64_t WaveFileSize(std::FILE *file);

// Decodes frames * channels values (interleaved as stored) into out: integer samples in
// -1..1, float samples as stored, and non-finite ones as 0.
void DecodeSamples(const uint8_t *raw, double *out, int32_t formatTag, int32_t bits, int32_t channels,
                   int32_t frames);
