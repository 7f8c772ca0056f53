// The WAV export: the project rendered block by block into a file that takes the
// output's place when it is complete.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "analysis/analysis_run.h"
#include "audio/wave_writer.h"
#include "engine/ansi.h"
#include "engine/project.h"
#include "engine/project_inputs.h"
#include "include/sorlib.h"
#include "platform/numbers.h"
#include "platform/system_error.h"
#include "score/score.h"
#include "synthesis/synth_context.h"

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

// Renders every block of the export on this thread and writes it to the stream:
// SORLIB_OK, or the result of the write that failed (rendering stops soon after it,
// within the queue).
int32_t ExportSerially(Project *project, int32_t frames, WaveStream *stream) {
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

// The parallel export: the song cut at block boundaries into sections, each rendered by
// a render stream of the project on a worker thread, which also rounds it to 16 bits
// with the project's generator stepped on to the section's first value, while this
// thread writes the blocks in the song's order. A section starts only where a stream
// that seeks there gives the samples of the whole render (just after a rest that
// emptied the synthesizer), so the file holds the very bytes of the serial export.

// The longest a section is cut (when a rest lets it), which is also the most a worker
// holds rounded and not yet written (6 s of 16-bit frames, 1 MB); the shortest; and the
// most pre-roll a section's start may cost. Measured on the demo song and a 4-minute one: shorter sections start
// at dearer places and spend more on pre-roll, longer ones share a short song among
// fewer workers.
constexpr int32_t kSectionMostFrames = 6 * 44100;
constexpr int32_t kSectionLeastFrames = 44100;
constexpr int32_t kSectionPreRollFrames = 2 * 44100;

struct Section {
  int32_t first, end;  // blocks
};

// Whether some voice track that is heard has notes: the song's cost is in them, and
// the sections are cut by their rests.
bool SingsAnything(const Project *project) {
  for (const VoiceTrack &track : project->voiceTracks)
    if (HeardTrack(project, track) && track.score->noteCount > 0 && track.voice[0]) return true;
  return false;
}

// Whether a seek of the stream can give the whole render's samples at all: a track
// that never restarts at its rests gives them only from its start.
bool StreamsRestartAtRests(const Project *project, const RenderStream *stream) {
  for (int32_t i = 0; i < kVoiceTracks; ++i)
    if (stream->synth[i] && HeardTrack(project, project->voiceTracks[i]) && !stream->synth[i]->skipSilence)
      return false;
  return true;
}

// The sections of `blocks` blocks, each at least `least` long: each ends where the
// next starts, at the block `least .. most` blocks from its start whose seek costs the
// least pre-roll for the section's length (the latest of equals), or else at the first
// block after that a seek of at most `bound` frames reaches, and at most half the
// section's length; with none, the rest of the song stays with the section.
std::vector<Section> PlanSections(const Project *project, RenderStream *probe, int32_t blocks, int32_t least,
                                  int32_t most, int32_t bound) {
  const int32_t blockSize = static_cast<int32_t>(project->blockSize);
  std::vector<Section> sections;
  int32_t first = 0;
  for (;;) {
    int32_t best = -1;
    int64_t bestRoll = 0;
    for (int32_t b = first + least; b <= blocks - least; ++b) {
      const int32_t roll = SeekPreRollOfTracks(project, probe->synth, b * blockSize, bound);
      // A start that runs through more than half the section before it saves little.
      if (roll < 0 || static_cast<int64_t>(roll) * 2 > static_cast<int64_t>(b - first) * blockSize) continue;
      if (b > first + most) {
        if (best < 0) best = b;
        break;
      }
      // roll / length against bestRoll / bestLength, in whole numbers.
      if (best < 0 || static_cast<int64_t>(roll) * (best - first) <= bestRoll * (b - first)) best = b, bestRoll = roll;
      if (b == first + most) break;
    }
    if (best < 0) break;
    sections.push_back({first, best});
    first = best;
  }
  sections.push_back({first, blocks});
  return sections;
}

struct SectionWorker {
  SorLibRenderStream stream = nullptr;
  double *mix = nullptr;    // 2 * blockSize: the block rendered
  int16_t *ring = nullptr;  // span blocks of 2 * blockSize, rounded
  int32_t section = -1;     // the section it renders, of the shared list
  int32_t rendered = 0;     // blocks of it rendered and rounded, and written
  int32_t written = 0;
  std::thread thread;
};

struct SectionExport {
  Project *project;
  WaveStream *out;
  int32_t frames, blockSize, span;
  std::vector<Section> sections;
  std::vector<int32_t> owner;  // the worker of each section, -1 until one takes it
  std::unique_ptr<SectionWorker[]> workers;
  int32_t workerCount = 0;
  std::mutex lock;
  std::condition_variable changed;
  int32_t nextSection = 0;
  bool stopped = false;      // a write failed: nothing more is rendered
  uint64_t ditherStart = 0;  // the project's generator before the first block

  int32_t Length(int32_t k) const { return sections[k].end - sections[k].first; }
  int16_t *Place(SectionWorker &w, int32_t i) const {
    return w.ring + static_cast<size_t>(i % span) * 2 * static_cast<size_t>(blockSize);
  }
  int32_t Count(int32_t block) const {
    const int32_t start = block * blockSize;
    return frames - start < blockSize ? frames - start : blockSize;
  }

  // Takes the next section once the last one's blocks are all written, and renders it
  // into the ring, at most `span` blocks ahead of the writer.
  void Work(int32_t me) {
    SectionWorker &w = workers[me];
    for (;;) {
      int32_t k = 0;
      {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return stopped || w.section < 0 || w.written == Length(w.section); });
        if (stopped || nextSection >= static_cast<int32_t>(sections.size())) return;
        k = nextSection++;
        w.section = k;
        w.rendered = w.written = 0;
        owner[k] = me;
      }
      changed.notify_all();
      // One draw per value before the section's first, as the serial export draws.
      DitherRandom dither{ditherStart};
      sorane::SkipRandom64(&dither.state, 2 * static_cast<uint64_t>(sections[k].first) * blockSize);
      for (int32_t i = 0; i < Length(k); ++i) {
        {
          std::unique_lock<std::mutex> hold(lock);
          changed.wait(hold, [&] { return stopped || w.rendered - w.written < span; });
          if (stopped) return;
        }
        const int32_t block = sections[k].first + i;
        SorLibStreamSynthesize(w.stream, block * blockSize, Count(block), w.mix);
        ConvertToPcm16(w.mix, Place(w, i), Count(block), &dither);
        {
          std::lock_guard<std::mutex> hold(lock);
          w.rendered = i + 1;
        }
        changed.notify_all();
      }
    }
  }

  // The writer, on the export's thread: every section's blocks in order, as they are
  // rendered. SORLIB_OK or the failed write's result (its reason recorded). The
  // project's generator is left where the serial export leaves it.
  int32_t Write() {
    for (int32_t k = 0; k < static_cast<int32_t>(sections.size()); ++k) {
      for (int32_t i = 0; i < Length(k); ++i) {
        SectionWorker *w = nullptr;
        {
          std::unique_lock<std::mutex> hold(lock);
          changed.wait(hold, [&] { return owner[k] >= 0 && workers[owner[k]].rendered > i; });
          w = &workers[owner[k]];
        }
        const int32_t block = sections[k].first + i;
        const int32_t count = Count(block);
        const int32_t wrote = WriteWaveStream(out, Place(*w, i), count);
        if (wrote != SORLIB_OK) {
          SkipDitherTo(block * blockSize + count);
          const sorane::SystemError why = sorane::LastSystemError();
          {
            std::lock_guard<std::mutex> hold(lock);
            stopped = true;
          }
          changed.notify_all();
          sorane::RecordSystemError(why);
          return wrote;
        }
        project->exportDone = static_cast<uint32_t>(block * blockSize + count);
        {
          std::lock_guard<std::mutex> hold(lock);
          w->written = i + 1;
        }
        changed.notify_all();
      }
    }
    SkipDitherTo(frames);
    return SORLIB_OK;
  }
  // The project's generator where the serial export leaves it once it has rounded the
  // frames before `end`.
  void SkipDitherTo(int32_t end) {
    project->dither.state = ditherStart;
    sorane::SkipRandom64(&project->dither.state, 2 * static_cast<uint64_t>(end));
  }

  ~SectionExport() {
    {
      std::lock_guard<std::mutex> hold(lock);
      stopped = true;
    }
    changed.notify_all();
    for (int32_t i = 0; i < workerCount; ++i) {
      SectionWorker &w = workers[i];
      if (w.thread.joinable()) w.thread.join();
      if (w.stream) SorLibDeleteRenderStream(w.stream);
      std::free(w.mix);
      std::free(w.ring);
    }
  }
};

// The export in sections on `workers` threads: SORLIB_OK or a write's result, with
// *done set; *done false when it could not start (no stream, memory or thread), nothing
// then written and the generator not drawn.
int32_t ExportInSections(Project *project, int32_t frames, WaveStream *out, int32_t workers, bool *done) {
  *done = false;
  const int32_t blockSize = static_cast<int32_t>(project->blockSize);
  if (blockSize < 1 || !SingsAnything(project)) return SORLIB_OK;
  const int32_t blocks = frames / blockSize + (frames % blockSize != 0);
  const int32_t least = std::max<int32_t>(1, kSectionLeastFrames / blockSize);
  // A short song is shared among the workers, two sections each; a long one is cut in
  // the longest sections, which start at the cheapest places.
  const int32_t most =
      std::max(2 * least, std::min<int32_t>(kSectionMostFrames / blockSize, 2 * ((blocks + workers - 1) / workers)));
  if (blocks < 2 * least) return SORLIB_OK;  // too short to be worth cutting
  SectionExport job;
  job.project = project;
  job.out = out;
  job.frames = frames;
  job.blockSize = blockSize;
  job.span = most;
  job.workers.reset(new (std::nothrow) SectionWorker[workers]);
  if (!job.workers) return SORLIB_OK;
  job.workerCount = workers;
  // The bound a seek of a section's stream runs within: the one the plan is made with.
  const int32_t bound = kSectionPreRollFrames;
  // The first worker's stream, fresh, is asked where seeks are whole.
  if (SorLibCreateRenderStream(project, &job.workers[0].stream) != SORLIB_OK) return SORLIB_OK;
  SorLibSetStreamSeekPreRoll(job.workers[0].stream, bound);
  if (!StreamsRestartAtRests(project, job.workers[0].stream)) return SORLIB_OK;
  try {
    job.sections = PlanSections(project, job.workers[0].stream, blocks, least, most, bound);
    job.owner.assign(job.sections.size(), -1);
  } catch (const std::exception &) {
    return SORLIB_OK;
  }
  if (job.sections.size() < 2) return SORLIB_OK;  // no rest to start a section at
  const int32_t used = std::min(workers, static_cast<int32_t>(job.sections.size()));
  job.ditherStart = project->dither.state;
  for (int32_t i = 0; i < used; ++i) {
    SectionWorker &w = job.workers[i];
    if (!w.stream) {
      if (SorLibCreateRenderStream(project, &w.stream) != SORLIB_OK) return SORLIB_OK;
      SorLibSetStreamSeekPreRoll(w.stream, bound);
    }
    w.mix = static_cast<double *>(std::malloc(sizeof(double) * 2 * static_cast<size_t>(blockSize)));
    w.ring = static_cast<int16_t *>(std::malloc(sizeof(int16_t) * 2 * static_cast<size_t>(blockSize) * most));
    if (!w.mix || !w.ring) return SORLIB_OK;
  }
  int32_t started = 0;
  try {
    for (; started < used; ++started) job.workers[started].thread = std::thread([&job, started] { job.Work(started); });
  } catch (const std::exception &) {  // the workers started take every section
  }
  if (started == 0) return SORLIB_OK;
  *done = true;
  return job.Write();
}

// The export's blocks into the stream, in sections on the analysis workers when there
// are several and the song has rests to cut it at, else on this thread.
int32_t ExportBlocks(Project *project, int32_t frames, WaveStream *stream) {
  const int32_t workers = AnalysisPoolSize();
  if (workers > 1) {
    bool done = false;
    const int32_t result = ExportInSections(project, frames, stream, workers, &done);
    if (done) return result;
  }
  return ExportSerially(project, frames, stream);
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
