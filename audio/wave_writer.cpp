#include "audio/wave_writer.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/text.h"

WaveWriteFunction g_waveWriteHook = nullptr;

namespace {

constexpr int64_t kPieceFrames = 88200;  // two seconds per write
constexpr int kHeaderBytes = 44;
constexpr int kTemporaryNames = 100;

void Put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t *p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

void MakeHeader(uint8_t *h, uint32_t dataSize) {
  std::memcpy(h, "RIFF", 4);
  Put32(h + 4, dataSize + 36);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  Put32(h + 16, 16);
  Put16(h + 20, 1);
  Put16(h + 22, 2);
  Put32(h + 24, 44100);
  Put32(h + 28, 176400);
  Put16(h + 32, 4);
  Put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  Put32(h + 40, dataSize);
}

bool WriteAll(const void *data, size_t bytes, std::FILE *file) {
  size_t written = g_waveWriteHook ? g_waveWriteHook(data, bytes, file) : std::fwrite(data, 1, bytes, file);
  return written == bytes;
}

// Creates a file beside path that did not exist before, so that no other file is
// overwritten on the way. Null when none can be created.
std::FILE *CreateTemporary(const char16_t *path, std::u16string *name) {
  for (int k = 0; k < kTemporaryNames; ++k) {
    std::string suffix = ".part" + std::to_string(k);
    *name = path;
    name->append(suffix.begin(), suffix.end());
    if (sorane::PathExists(name->c_str())) continue;
    return sorane::OpenFile(name->c_str(), "wbx");
  }
  return nullptr;
}

}  // namespace

int32_t WriteWaveFile(const char16_t *path, int64_t frames, const int16_t *samples) {
  if (!path || frames < 0 || (frames > 0 && !samples)) return SORLIB_ERR_INVALID_ARG;
  if (frames > kMaxWaveWriteFrames) return SORLIB_ERR_EXPORT_WRITE;
  // No file can be made under an empty name or in place of a folder.
  if (path[0] == 0 || sorane::IsDirectory(path)) return SORLIB_ERR_EXPORT_CREATE;
  uint8_t *staging = static_cast<uint8_t *>(std::malloc(kPieceFrames * 4));
  if (!staging) return SORLIB_ERR_NO_MEMORY;

  std::u16string temporary;
  std::FILE *file = CreateTemporary(path, &temporary);
  if (!file) {
    std::free(staging);
    return SORLIB_ERR_EXPORT_CREATE;
  }
  uint8_t header[kHeaderBytes];
  MakeHeader(header, 0);
  bool ok = WriteAll(header, sizeof header, file);
  for (int64_t done = 0; ok && done < frames; done += kPieceFrames) {
    int64_t n = frames - done < kPieceFrames ? frames - done : kPieceFrames;
    // Little-endian whatever the machine's order.
    const int16_t *src = samples + 2 * done;
    for (int64_t k = 0; k < 2 * n; ++k) Put16(staging + 2 * k, static_cast<uint16_t>(src[k]));
    ok = WriteAll(staging, static_cast<size_t>(n * 4), file);
  }
  if (ok) {
    MakeHeader(header, static_cast<uint32_t>(frames * 4));
    ok = std::fseek(file, 0, SEEK_SET) == 0 && WriteAll(header, sizeof header, file);
  }
  // Buffered data reaches the file only here, so a full disk may show up at the flush;
  // it reaches the disk before the rename publishes it.
  if (!sorane::FlushFileToDisk(file)) ok = false;
  if (std::fclose(file) != 0) ok = false;
  std::free(staging);
  if (ok) ok = sorane::RenameFile(temporary.c_str(), path);
  if (!ok) {
    sorane::RemoveFile(temporary.c_str());
    return SORLIB_ERR_EXPORT_WRITE;
  }
  return SORLIB_OK;
}
