// Render streams: renders of one loaded project at positions of their own. The project
// (scores, control tracks, banks, analysis data, where notes sound) is made ready once
// and then only read; a stream owns what a render position needs, so that streams at
// different places, on different threads, never disturb each other or the project.
#include <cstdlib>
#include <cstring>
#include <new>

#include "audio/wave_reader.h"
#include "engine/project.h"
#include "include/sorlib.h"
#include "score/score.h"
#include "synthesis/synth_context.h"
#include "voicebank/voice_bank.h"

namespace {

// Whether the analysis run of the project is still going: its end would make the
// tracks read their files again.
bool AnalysisGoing(const Project *project) {
  return project->analysisThread != nullptr && project->analysis.done.load() == 0;
}

// Whether the track's context has what a stream reads made: the data of every alias of
// its notes in both slots, and where the notes sound.
bool TrackDataComplete(const VoiceTrack &track) {
  const SynthTrackData &data = *track.synth->track;
  if (data.storeState != 0) return false;
  for (int32_t slot = 0; slot < kVoiceSlots; ++slot) {
    const VoiceBank *bank = track.voice[slot] ? track.voice[slot] : track.voice[0];
    if (data.store[slot].places != bank->aliasCount) return false;
  }
  return !track.synth->skipSilence || data.spanNotes != nullptr;
}

void FreeRenderStream(RenderStream *stream) {
  if (!stream) return;
  for (SynthContext *&synth : stream->synth) {
    destroySynthContext(synth);
    synth = nullptr;
  }
  for (WaveReader *&reader : stream->reader) {
    FreeWaveReader(reader);
    reader = nullptr;
  }
  std::free(stream->voiceBuffer);
  delete stream;
}

bool SynthesizeStreamBlocks(RenderStream *stream, int32_t start, int32_t count, double *out, int64_t *work) {
  const Project *project = stream->project;
  bool all = true;
  const int64_t end = static_cast<int64_t>(start) + count;
  // The project's own blocks, so that a bound on the pre-roll is spent as it spends it.
  for (int64_t p = start; p < end; p += project->blockSize) {
    const int32_t n = static_cast<int32_t>(end - p < project->blockSize ? end - p : project->blockSize);
    all = RenderTracksWithin(project, stream->synth, stream->reader, stream->voiceBuffer, out + 2 * (p - start),
                             static_cast<int32_t>(p), n, work) &&
          all;
  }
  return all;
}

}  // namespace

extern "C" {

SORLIB_API int32_t SorLibCreateRenderStream(SorLibProject project, SorLibRenderStream *out) {
  if (!out) return SORLIB_ERR_INVALID_ARG;
  *out = nullptr;
  if (!project) return SORLIB_ERR_INVALID_ARG;
  if (AnalysisGoing(project)) return SORLIB_ERR_PROJECT_IN_USE;
  // The first stream makes the project ready; the later ones find it so (nothing has
  // changed it since), and only read it while other streams render.
  if (!HasRenderStreams(project)) PrepareProjectRender(project);
  auto *stream = new (std::nothrow) RenderStream();
  if (!stream) return SORLIB_ERR_NO_MEMORY;
  stream->project = project;
  stream->voiceBuffer = static_cast<double *>(std::calloc(project->blockSize, sizeof(double)));
  if (!stream->voiceBuffer) {
    FreeRenderStream(stream);
    return SORLIB_ERR_NO_MEMORY;
  }
  for (int32_t i = 0; i < kVoiceTracks; ++i) {
    const VoiceTrack &track = project->voiceTracks[i];
    // A track that is not heard, or has nothing to sing, renders silence without one.
    if (!HeardTrack(project, track) || track.score->noteCount < 1 || !track.voice[0] || !track.synth) continue;
    // Data that the preparation could not make (out of memory) would be read by the
    // streams on demand, which they must not do.
    if (!TrackDataComplete(track)) {
      FreeRenderStream(stream);
      return SORLIB_ERR_NO_MEMORY;
    }
    stream->synth[i] = createSynthStream(track.synth);
    if (!stream->synth[i]) {
      FreeRenderStream(stream);
      return SORLIB_ERR_NO_MEMORY;
    }
  }
  // An accompaniment's reader keeps the place it read last: each stream has its own.
  for (int32_t i = 0; i < kAudioTracks; ++i) {
    const WaveReader *reader = project->audioTracks[i].reader;
    if (!reader) continue;
    const int32_t r = OpenWaveReader(reader->filePath, &stream->reader[i]);
    if (r != SORLIB_OK) {
      FreeRenderStream(stream);
      return r;
    }
  }
  project->renderStreams.fetch_add(1);
  for (VoiceTrack &track : project->voiceTracks) track.renderStreams.fetch_add(1);
  *out = stream;
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibDeleteRenderStream(SorLibRenderStream stream) {
  if (!stream) return SORLIB_ERR_INVALID_ARG;
  Project *project = stream->project;
  for (VoiceTrack &track : project->voiceTracks) track.renderStreams.fetch_sub(1);
  project->renderStreams.fetch_sub(1);
  FreeRenderStream(stream);
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibStreamSynthesize(SorLibRenderStream stream, int32_t start, int32_t count, double *out) {
  if (!stream || !out || count < 0) return SORLIB_ERR_INVALID_ARG;
  SynthesizeStreamBlocks(stream, start, count, out, nullptr);
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibStreamSynthesizeWithin(SorLibRenderStream stream, int32_t start, int32_t count, double *out,
                                                int32_t workFrames, int32_t *ready) {
  if (!stream || !out || count < 0 || workFrames < 0) return SORLIB_ERR_INVALID_ARG;
  int64_t work = workFrames;
  const bool all = SynthesizeStreamBlocks(stream, start, count, out, &work);
  if (ready) *ready = all ? 1 : 0;
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibGetStreamSeekPreRoll(SorLibRenderStream stream, int32_t position, int32_t maxPreRoll,
                                              int32_t *frames) {
  if (!stream || !frames || maxPreRoll < 0) return SORLIB_ERR_INVALID_ARG;
  *frames = SeekPreRollOfTracks(stream->project, stream->synth, position, maxPreRoll);
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibPrepareStreamSeek(SorLibRenderStream stream, int32_t position, int32_t maxPreRoll) {
  if (!stream || maxPreRoll < 0) return SORLIB_ERR_INVALID_ARG;
  SeekTracks(stream->project, stream->synth, position, maxPreRoll);
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibSetStreamSeekPreRoll(SorLibRenderStream stream, int32_t frames) {
  if (!stream || frames < 0) return SORLIB_ERR_INVALID_ARG;
  for (SynthContext *synth : stream->synth)
    if (synth) synth->seekPreRollLimit = frames;
  return SORLIB_OK;
}

}  // extern "C"
