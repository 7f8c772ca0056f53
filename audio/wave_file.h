// The WAV file layer: the RIFF chunk walk and sample decoding, shared by the
// accompaniment reader and the analysis.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

constexpr int32_t kWaveFormatExtensible = 0xFFFE;

struct WaveChunkInfo {
  // The samples' format from the last "fmt " before "data": its tag, or for
  // WAVE_FORMAT_EXTENSIBLE the tag its subformat stands for (0 for a subformat that
  // stands for none); 0 when there is no format.
  int32_t formatTag;
  int32_t fileFormatTag;  // the tag as the file states it
  uint8_t subFormat[16];  // the subformat GUID as stored (EXTENSIBLE only)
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

// The file's format in words for a message, e.g. "WAVE_FORMAT_EXTENSIBLE with subformat
// 00000002-0000-0010-8000-00AA00389B71, 16-bit, 2 channels, 48000 Hz".
std::string DescribeWaveFormat(const WaveChunkInfo &info);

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
