#include "audio/wave_writer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/system_error.h"
#include "platform/temporary_files.h"

WaveWriteFunction g_waveWriteHook = nullptr;
WaveFlushFunction g_waveFlushHook = nullptr;

namespace {

constexpr int64_t kPieceFrames = 88200;  // two seconds per write
// Written data is handed on to the disk every this many frames (a MiB), so that the
// flush before the rename has only the last of it left to wait for.
constexpr int64_t kPushFrames = 262144;
constexpr int kHeaderBytes = 44;
constexpr int kTemporaryNames = 1000;
const char16_t kPartSuffix[] = u".part";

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
  if (written == bytes) return true;
  if (std::ferror(file)) sorane::RecordSystemError();  // the reason the write left behind (a full disk)
  return false;
}

// Parts of exports that were killed before they finished: they belong to processes that
// no longer run. Parts of live processes, this one included, are someone's export in hand.
void RemoveStaleParts(const std::u16string &path) {
  size_t cut = path.size();
  while (cut > 0 && !sorane::IsPathSeparator(path[cut - 1])) --cut;
  sorane::RemoveStaleTemporaries(path.substr(0, cut), path.substr(cut), false, kPartSuffix);
}

// Creates a file beside path that did not exist before, so that no other file is
// overwritten on the way.
std::FILE *CreateTemporary(const std::u16string &path, std::u16string *name) {
  for (int k = 0; k < kTemporaryNames; ++k) {
    *name = sorane::TemporaryNameBeside(path, kPartSuffix);
    if (std::FILE *file = sorane::OpenFile(name->c_str(), "wbx")) return file;
    // Taken (by a part whose owner's id came back), or the folder refuses: a few more tries.
    if (!sorane::PathExists(name->c_str())) return nullptr;
  }
  return nullptr;
}

}  // namespace

int32_t OpenWaveStream(const char16_t *path, WaveStream *stream) {
  if (!path || !stream) return SORLIB_ERR_INVALID_ARG;
  *stream = WaveStream{};
  // No file can be made under an empty name or in place of a folder.
  if (path[0] == 0 || sorane::IsDirectory(path)) {
    sorane::RecordSystemError(path[0] == 0 ? sorane::SystemErrorKind::kNotFound : sorane::SystemErrorKind::kIsFolder);
    return SORLIB_ERR_EXPORT_CREATE;
  }
  // Named for what it is when the system would take the name, or the part's beside it,
  // as no file of its own (Windows' streams, devices, raw forms and length limit).
  if (!sorane::CheckPathPolicy(path, sorane::kTemporaryNameRoom + std::size(kPartSuffix) - 1).ok())
    return SORLIB_ERR_PATH_REFUSED;
  try {
    stream->path = path;
    RemoveStaleParts(stream->path);
    stream->staging = static_cast<uint8_t *>(std::malloc(kPieceFrames * 4));
    if (!stream->staging) return SORLIB_ERR_NO_MEMORY;
    stream->file = CreateTemporary(stream->path, &stream->temporary);
  } catch (const std::bad_alloc &) {
    std::free(stream->staging);
    *stream = WaveStream{};
    return SORLIB_ERR_NO_MEMORY;
  }
  if (!stream->file) {
    std::free(stream->staging);
    *stream = WaveStream{};
    return SORLIB_ERR_EXPORT_CREATE;
  }
  uint8_t header[kHeaderBytes];
  MakeHeader(header, 0);
  stream->ok = WriteAll(header, sizeof header, stream->file);
  if (!stream->ok) {
    CloseWaveStream(stream, false);
    return SORLIB_ERR_EXPORT_WRITE;
  }
  return SORLIB_OK;
}

int32_t WriteWaveStream(WaveStream *stream, const int16_t *samples, int64_t frames) {
  if (!stream || !stream->file || frames < 0 || (frames > 0 && !samples)) return SORLIB_ERR_INVALID_ARG;
  if (stream->frames + frames > kMaxWaveWriteFrames) stream->ok = false;
  for (int64_t done = 0; stream->ok && done < frames; done += kPieceFrames) {
    const int64_t n = frames - done < kPieceFrames ? frames - done : kPieceFrames;
    // Little-endian whatever the machine's order.
    const int16_t *src = samples + 2 * done;
    for (int64_t k = 0; k < 2 * n; ++k) Put16(stream->staging + 2 * k, static_cast<uint16_t>(src[k]));
    stream->ok = WriteAll(stream->staging, static_cast<size_t>(n * 4), stream->file);
  }
  if (stream->ok) stream->frames += frames;
  if (stream->ok && stream->frames - stream->pushed >= kPushFrames) {
    stream->ok = sorane::StartFlushToDisk(stream->file);
    stream->pushed = stream->frames;
  }
  return stream->ok ? SORLIB_OK : SORLIB_ERR_EXPORT_WRITE;
}

int32_t CloseWaveStream(WaveStream *stream, bool finish) {
  if (!stream || !stream->file) return SORLIB_ERR_INVALID_ARG;
  bool ok = finish && stream->ok;
  if (ok) {
    uint8_t header[kHeaderBytes];
    MakeHeader(header, static_cast<uint32_t>(stream->frames * 4));
    ok = std::fseek(stream->file, 0, SEEK_SET) == 0 && WriteAll(header, sizeof header, stream->file);
    // Buffered data reaches the file only here, so a full disk may show up at the flush;
    // it must reach the disk before the rename publishes it in place of the user's file.
    if (ok) ok = g_waveFlushHook ? g_waveFlushHook(stream->file) : sorane::FlushFileToDisk(stream->file);
  }
  if (std::fclose(stream->file) != 0 && ok) {
    sorane::RecordSystemError();
    ok = false;
  }
  stream->file = nullptr;
  std::free(stream->staging);
  stream->staging = nullptr;
  if (ok) ok = sorane::RenameFile(stream->temporary.c_str(), stream->path.c_str());
  if (!ok) {
    // The caller is told why the file failed, not why its part could not be removed.
    const sorane::SystemError why = sorane::LastSystemError();
    sorane::RemoveFile(stream->temporary.c_str());
    sorane::RecordSystemError(why);
  }
  return ok || !finish ? SORLIB_OK : SORLIB_ERR_EXPORT_WRITE;
}

int32_t WriteWaveFile(const char16_t *path, int64_t frames, const int16_t *samples) {
  if (!path || frames < 0 || (frames > 0 && !samples)) return SORLIB_ERR_INVALID_ARG;
  if (frames > kMaxWaveWriteFrames) return SORLIB_ERR_EXPORT_WRITE;
  WaveStream stream;
  int32_t result = OpenWaveStream(path, &stream);
  if (result != SORLIB_OK) return result;
  result = WriteWaveStream(&stream, samples, frames);
  const int32_t closed = CloseWaveStream(&stream, result == SORLIB_OK);
  return result != SORLIB_OK ? result : closed;
}
