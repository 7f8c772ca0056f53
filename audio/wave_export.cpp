// The WAV export: the project rendered block by block into a file that takes the
// output's place when it is complete.
#include <cstdlib>

#include "audio/wave_writer.h"
#include "engine/ansi.h"
#include "engine/project.h"
#include "engine/project_inputs.h"
#include "include/sorlib.h"
#include "platform/system_error.h"

static_assert(kMaxWaveWriteFrames == SORLIB_EXPORT_MAX_FRAMES, "the header names the writer's limit");

extern "C" {

SORLIB_API int32_t SorLibExportWaveFileW(SorLibProject project, const SorLibChar *path, uint32_t bits,
                                         uint32_t channels) {
  if (!project || !path || bits != 16 || channels != 2) return SORLIB_ERR_INVALID_ARG;
  uint32_t length = 0;
  SorLibGetProjectLength(project, SORLIB_UNIT_SAMPLES, &length);
  // Refused before rendering: the header's sizes could not describe the file.
  if (length > kMaxWaveWriteFrames) return SORLIB_ERR_EXPORT_TOO_LONG;
  // Nor may the new file take the place of one the song is made of.
  if (const int32_t input = FindProjectInput(project, reinterpret_cast<const char16_t *>(path), nullptr);
      input != SORLIB_OK)
    return input;
  const int32_t frames = static_cast<int32_t>(length);
  const int32_t blockSize = static_cast<int32_t>(project->blockSize);
  int16_t *block = static_cast<int16_t *>(std::calloc(2 * static_cast<size_t>(blockSize), sizeof(int16_t)));
  if (!block) return SORLIB_ERR_NO_MEMORY;
  // The file is made before the first block is rendered, so that an output that cannot
  // be created costs no rendering; each block goes to it as soon as it is made.
  WaveStream stream;
  // The reason told is the output's own, not that of a look at the inputs before it.
  sorane::ClearLastSystemError();
  int32_t result = OpenWaveStream(reinterpret_cast<const char16_t *>(path), &stream);
  if (result != SORLIB_OK) {
    std::free(block);
    return result;
  }

  // The same rounding sequence on every export, so the same project gives the same bytes.
  SeedDither(&project->dither, 0);
  project->exportDone = 0;
  project->exportTotal = length;
  project->exportRunning = 1;
  for (int32_t start = 0;; start += blockSize) {
    int32_t count = frames - start < blockSize ? frames - start : blockSize;
    RenderBlock(project, start, count);
    ConvertToPcm16(project->mixBuffer, block, count, &project->dither);
    result = WriteWaveStream(&stream, block, count);
    project->exportDone = static_cast<uint32_t>(start + count);
    if (result != SORLIB_OK || start + count >= frames) break;
  }
  const int32_t closed = CloseWaveStream(&stream, result == SORLIB_OK);
  if (result == SORLIB_OK) result = closed;
  std::free(block);
  project->exportRunning = 0;
  return result;
}

SORLIB_API int32_t SorLibGetExportProgress(SorLibProject project, uint32_t *done, uint32_t *total) {
  if (!project || !done || !total) return SORLIB_ERR_INVALID_ARG;
  // Running is read first: an export sets its length before it says it runs, so a
  // running export is never reported with the length of none.
  const bool running = project->exportRunning.load() != 0;
  *total = project->exportTotal.load();
  *done = project->exportDone.load();
  return running ? SORLIB_EXPORT_RUNNING : SORLIB_EXPORT_IDLE;
}

SORLIB_API int32_t SorLibExportWaveFileA(SorLibProject project, const char *path, uint32_t bits,
                                         uint32_t channels) {
  sorane::UseUserLocale();
  if (!path) return SORLIB_ERR_INVALID_ARG;
  sorane::AnsiText text(path);
  return SorLibExportWaveFileW(project, reinterpret_cast<const SorLibChar *>(text.text), bits, channels);
}

}  // extern "C"
