#include "audio/wave_file.h"

#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "include/sorlib.h"

namespace {

uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t Le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t Le64(const uint8_t *p) {
  return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

bool ReadAt(std::FILE *file, int64_t position, void *buffer, size_t size) {
  if (position < 0 || position > LONG_MAX) return false;
  if (std::fseek(file, static_cast<long>(position), SEEK_SET) != 0) return false;
  return std::fread(buffer, 1, size, file) == size;
}

// A damaged float file must not carry NaN or infinity into the mix or the analysis.
double Finite(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

int64_t WaveFileSize(std::FILE *file) {
  if (!file || std::fseek(file, 0, SEEK_END) != 0) return -1;
  long size = std::ftell(file);
  return size < 0 ? -1 : static_cast<int64_t>(size);
}

int32_t WalkWaveChunks(std::FILE *file, WaveChunkInfo *info) {
  if (!file || !info) return SORLIB_ERR_INVALID_ARG;
  std::memset(info, 0, sizeof(*info));
  int64_t fileSize = WaveFileSize(file);
  uint8_t header[12];
  if (fileSize < 12 || !ReadAt(file, 0, header, sizeof header)) return SORLIB_ERR_WAVE_FORMAT;
  if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0)
    return SORLIB_ERR_WAVE_FORMAT;

  // Every step moves at least 8 bytes on and the walk never passes the file's end, so it
  // ends on any input.
  int64_t position = 12;
  while (position + 8 <= fileSize) {
    uint8_t chunk[8];
    if (!ReadAt(file, position, chunk, sizeof chunk)) break;
    uint32_t size = Le32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      // The stated size is reported as it is; a data chunk cut short by the end of the
      // file is the reader's concern.
      info->hasData = true;
      info->dataSize = size;
      info->dataOffset = position + 8;
      return SORLIB_OK;
    }
    int64_t bodyEnd = position + 8 + static_cast<int64_t>(size);
    if (bodyEnd > fileSize) break;  // a size larger than the file: nothing more to trust
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // A short "fmt " leaves its missing fields at 0, which makes the file unusable.
      uint8_t fields[40] = {};
      size_t want = size < sizeof fields ? size : sizeof fields;
      if (want > 0 && !ReadAt(file, position + 8, fields, want)) break;
      uint32_t rate = Le32(fields + 4);
      info->fileFormatTag = Le16(fields);
      info->formatTag = info->fileFormatTag;
      info->channels = Le16(fields + 2);
      info->sampleRate = rate > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rate);
      info->bitsPerSample = Le16(fields + 14);
      info->hasFormat = true;
      std::memcpy(info->subFormat, fields + 24, sizeof info->subFormat);
      if (info->fileFormatTag == kWaveFormatExtensible) {
        // The samples' format is the subformat's: a GUID whose first two bytes are a
        // format tag when the rest is the one every tag-derived GUID shares. Any other
        // subformat (or a format too short to hold one) is no format the decoder knows.
        static const uint8_t kTagGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        const bool tagged = size >= 40 && std::memcmp(fields + 26, kTagGuidTail, sizeof kTagGuidTail) == 0;
        info->formatTag = tagged ? Le16(fields + 24) : 0;
      }
    }
    position = bodyEnd + (size & 1);
  }
  return SORLIB_ERR_WAVE_FORMAT;
}

std::string DescribeWaveFormat(const WaveChunkInfo &info) {
  char text[160];
  const char *name = nullptr;
  switch (info.fileFormatTag) {
    case 1: name = "PCM"; break;
    case 2: name = "Microsoft ADPCM"; break;
    case 3: name = "IEEE float"; break;
    case 6: name = "A-law"; break;
    case 7: name = "mu-law"; break;
    case 0x11: name = "IMA ADPCM"; break;
    case 0x55: name = "MPEG layer 3"; break;
    case kWaveFormatExtensible: name = "WAVE_FORMAT_EXTENSIBLE"; break;
    default: break;
  }
  int used;
  if (name)
    used = std::snprintf(text, sizeof text, "%s", name);
  else
    used = std::snprintf(text, sizeof text, "format tag 0x%04X", static_cast<unsigned>(info.fileFormatTag));
  if (info.fileFormatTag == kWaveFormatExtensible && used > 0) {
    const uint8_t *g = info.subFormat;
    if (info.formatTag == 1 || info.formatTag == 3) {
      used += std::snprintf(text + used, sizeof text - used, " (%s)", info.formatTag == 1 ? "PCM" : "IEEE float");
    } else {
      used += std::snprintf(text + used, sizeof text - used,
                            " with subformat %02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                            g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
                            g[14], g[15]);
    }
  }
  if (used > 0 && static_cast<size_t>(used) < sizeof text)
    std::snprintf(text + used, sizeof text - used, ", %d-bit, %d channel%s, %d Hz", info.bitsPerSample,
                  info.channels, info.channels == 1 ? "" : "s", info.sampleRate);
  return text;
}

bool IsSupportedWaveFormat(int32_t formatTag, int32_t bitsPerSample) {
  if (formatTag == 1)
    return bitsPerSample == 8 || bitsPerSample == 16 || bitsPerSample == 24 || bitsPerSample == 32;
  if (formatTag == 3) return bitsPerSample == 32 || bitsPerSample == 64;
  return false;
}

void DecodeSamples(const uint8_t *raw, double *out, int32_t formatTag, int32_t bits, int32_t channels,
                   int32_t frames) {
  if (!raw || !out || channels < 1 || frames < 1) return;
  const int64_t count = static_cast<int64_t>(frames) * channels;
  if (!IsSupportedWaveFormat(formatTag, bits)) {
    // Nothing to decode: silence rather than noise.
    for (int64_t k = 0; k < count; ++k) out[k] = 0.0;
    return;
  }
  const int width = bits / 8;
  const uint8_t *p = raw;
  for (int64_t k = 0; k < count; ++k, p += width) {
    double v;
    if (formatTag == 1) {
      switch (bits) {
        case 8:
          v = (static_cast<int>(p[0]) - 128) / 128.0;
          break;
        case 16:
          v = static_cast<int16_t>(Le16(p)) / 32768.0;
          break;
        case 24:
          v = static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                                   (static_cast<uint32_t>(p[2]) << 24)) /
              2147483648.0;
          break;
        default:
          v = static_cast<int32_t>(Le32(p)) / 2147483648.0;
          break;
      }
    } else if (bits == 32) {
      v = Finite(std::bit_cast<float>(Le32(p)));
    } else {
      v = Finite(std::bit_cast<double>(Le64(p)));
    }
    out[k] = v;
  }
}
