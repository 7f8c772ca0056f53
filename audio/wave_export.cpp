// The WAV export: the project rendered block by block into a file that takes the
// output's place when it is complete.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "audio/wave_writer.h"
#include "engine/ansi.h"
#include "engine/project.h"
#include "engine/project_inputs.h"
#include "include/sorlib.h"
#include "platform/system_error.h"

static_assert(kMaxWaveWriteFrames == SORLIB_EXPORT_MAX_FRAMES, "the header names the writer's limit");

namespace {

// Blocks rendered and not yet written that the export holds at most: the renderer runs
// this far ahead of the writer, and goes on this far past a block whose write failed.
constexpr int32_t kQueuedBlocks = kExportQueuedBlocks;

// The export's blocks between the renderer (this thread) and the writer (a thread of its
// own): each block is rounded to 16 bits and written there, in order, while the next
// ones render. The rounding draws the project's generator in block order as before, so
// the bytes are the same.
struct BlockQueue {
  Project *project;
  WaveStream *stream;
  int32_t blockSize;
  double *blocks;  // kQueuedBlocks * 2 * blockSize
  int32_t counts[kQueuedBlocks];
  int16_t *pcm;  // 2 * blockSize, the writer's
  std::mutex lock;
  std::condition_variable changed;
  int64_t rendered = 0, written = 0;  // blocks
  bool ended = false;                 // nothing more is rendered
  int32_t result = SORLIB_OK;         // the writer's
  sorane::SystemError why{};          // the system's reason for a failed write, from the writer's thread

  // Rounds and writes one block; false when the write failed.
  bool Write(const double *block, int32_t count, int32_t start) {
    ConvertToPcm16(block, pcm, count, &project->dither);
    const int32_t wrote = WriteWaveStream(stream, pcm, count);
    if (wrote != SORLIB_OK) {
      result = wrote;
      why = sorane::LastSystemError();
      return false;
    }
    project->exportDone = static_cast<uint32_t>(start + count);
    return true;
  }

  void Writer() {
    for (int64_t next = 0;; ++next) {
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [&] { return rendered > next || ended; });
      if (rendered <= next) return;  // ended with everything written
      hold.unlock();
      const int32_t slot = static_cast<int32_t>(next % kQueuedBlocks);
      const bool ok = Write(blocks + static_cast<size_t>(slot) * 2 * blockSize, counts[slot],
                            static_cast<int32_t>(next * blockSize));
      hold.lock();
      written = next + 1;
      if (!ok) ended = true;
      hold.unlock();
      changed.notify_all();
      if (!ok) return;
    }
  }
};

// Renders every block of the export and writes it to the stream: SORLIB_OK, or the
// result of the write that failed (rendering stops soon after it, within the queue).
int32_t ExportBlocks(Project *project, int32_t frames, WaveStream *stream) {
  const int32_t blockSize = static_cast<int32_t>(project->blockSize);
  BlockQueue queue;
  queue.project = project;
  queue.stream = stream;
  queue.blockSize = blockSize;
  queue.blocks = static_cast<double *>(std::malloc(sizeof(double) * 2 * static_cast<size_t>(blockSize) * kQueuedBlocks));
  queue.pcm = static_cast<int16_t *>(std::calloc(2 * static_cast<size_t>(blockSize), sizeof(int16_t)));
  if (!queue.blocks || !queue.pcm) {
    std::free(queue.blocks);
    std::free(queue.pcm);
    return SORLIB_ERR_NO_MEMORY;
  }
  std::thread writer;
  try {
    writer = std::thread([&queue] { queue.Writer(); });
  } catch (const std::exception &) {  // no thread: each block is written as it is rendered
  }
  int32_t result = SORLIB_OK;
  for (int32_t start = 0, block = 0;; start += blockSize, ++block) {
    const int32_t count = frames - start < blockSize ? frames - start : blockSize;
    const int32_t slot = block % kQueuedBlocks;
    if (writer.joinable()) {
      // A slot is free once the block kQueuedBlocks before it is written.
      std::unique_lock<std::mutex> hold(queue.lock);
      queue.changed.wait(hold, [&] { return queue.ended || queue.written > block - kQueuedBlocks; });
      if (queue.ended) break;
    }
    RenderBlock(project, start, count);
    double *place = queue.blocks + static_cast<size_t>(slot) * 2 * blockSize;
    std::memcpy(place, project->mixBuffer, sizeof(double) * 2 * static_cast<size_t>(count));
    queue.counts[slot] = count;
    const bool last = start + count >= frames;
    if (writer.joinable()) {
      {
        std::lock_guard<std::mutex> hold(queue.lock);
        queue.rendered = block + 1;
        if (last) queue.ended = true;
      }
      queue.changed.notify_all();
    } else if (!queue.Write(place, count, start)) {
      break;
    }
    if (last) break;
  }
  if (writer.joinable()) {
    {
      std::lock_guard<std::mutex> hold(queue.lock);
      queue.ended = true;
    }
    queue.changed.notify_all();
    writer.join();
  }
  result = queue.result;
  // The caller asks this thread why the write failed.
  if (result != SORLIB_OK) sorane::RecordSystemError(queue.why);
  std::free(queue.blocks);
  std::free(queue.pcm);
  return result;
}

}  // namespace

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
  // The file is made before the first block is rendered, so that an output that cannot
  // be created costs no rendering.
  WaveStream stream;
  // The reason told is the output's own, not that of a look at the inputs before it.
  sorane::ClearLastSystemError();
  int32_t result = OpenWaveStream(reinterpret_cast<const char16_t *>(path), &stream);
  if (result != SORLIB_OK) return result;

  // The same rounding sequence on every export, so the same project gives the same bytes.
  SeedDither(&project->dither, 0);
  project->exportDone = 0;
  project->exportTotal = length;
  project->exportRunning = 1;
  result = ExportBlocks(project, frames, &stream);
  const int32_t closed = CloseWaveStream(&stream, result == SORLIB_OK);
  if (result == SORLIB_OK) result = closed;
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
