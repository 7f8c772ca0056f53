#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "audio/wave_reader.h"
#include "engine/project.h"
#include "include/sorlib.h"
#include "platform/numbers.h"
#include "score/score.h"
#include "synthesis/synth_context.h"

RenderBlockObserver g_renderBlockObserver = nullptr;

namespace {

// A project position in a track's own time. Both are int32 and may lie at opposite
// ends of the range, so the difference is taken in 64 bits and saturated: a track
// that starts beyond the end of time is silent instead of wrapping round to its start.
int32_t TrackPosition(int32_t position, int32_t offset) {
  return sorane::SaturateInt32(static_cast<int64_t>(position) - offset);
}

}  // namespace

void PrepareProjectRender(Project *project) {
  // A run that has ended since the last render may have written or rewritten analysis
  // files: the tracks read theirs again, once. (A run still going is caught up with
  // after it ends; the run count is read before its end flag, which it was reset before.)
  const uint32_t runs = project->analysisRuns.load();
  if (runs != project->analysisRunsRendered && project->analysis.done.load()) {
    project->analysisRunsRendered = runs;
    for (VoiceTrack &track : project->voiceTracks) {
      TakeRunVerdicts(track.score);
      markSynthContextChanged(track.synth, kSynthVoicesChanged);
    }
  }
  // Every track, heard or not: unmuting or a change of solo then reads no file either.
  for (VoiceTrack &track : project->voiceTracks) prepareVoiceTrack(track.synth, track.voice, track.score);
}

namespace {

int SoloCount(const Project *project) {
  int soloCount = 0;
  for (const VoiceTrack &track : project->voiceTracks) soloCount += track.solo != 0;
  for (const AudioTrack &track : project->audioTracks) soloCount += track.solo != 0;
  return soloCount;
}

// The gains of the two sides at a balance: the linear law, the louder side at volume.
void SideGains(double volume, double pan, double *gL, double *gR) {
  double c = pan < -1.0 ? -1.0 : (pan > 1.0 ? 1.0 : pan);
  *gL = c > 0 ? volume * (1 - c) : volume;
  *gR = c < 0 ? volume * (1 + c) : volume;
}

}  // namespace

bool HeardTrack(const Project *project, const VoiceTrack &track) {
  return track.score && !track.mute && (SoloCount(project) == 0 || track.solo);
}

int32_t RenderBlock(Project *project, int32_t position, int32_t n) {
  RenderBlockWithin(project, position, n, nullptr);
  return 0;
}

namespace {

// The project's own synthesizers, one per voice track.
void OwnSynths(const Project *project, SynthContext *synth[kVoiceTracks]) {
  for (int32_t i = 0; i < kVoiceTracks; ++i) synth[i] = project->voiceTracks[i].synth;
}

}  // namespace

bool RenderBlockWithin(Project *project, int32_t position, int32_t n, int64_t *work) {
  if (g_renderBlockObserver) g_renderBlockObserver(project, position, n);
  PrepareProjectRender(project);
  SynthContext *synth[kVoiceTracks];
  WaveReader *readers[kAudioTracks];
  OwnSynths(project, synth);
  for (int32_t i = 0; i < kAudioTracks; ++i) readers[i] = project->audioTracks[i].reader;
  return RenderTracksWithin(project, synth, readers, project->voiceBuffer, project->mixBuffer, position, n, work);
}

bool RenderTracksWithin(const Project *project, SynthContext *const synth[kVoiceTracks],
                        WaveReader *const readers[kAudioTracks], double *voice, double *mix, int32_t position,
                        int32_t n, int64_t *work) {
  bool ready = true;
  // Only the block's frames: the mix is read no further, and a host's 64-frame blocks
  // would otherwise clear all 8820 frames for each 64 they ask for.
  const int32_t frames = std::clamp<int32_t>(n, 0, static_cast<int32_t>(project->blockSize));
  std::memset(mix, 0, sizeof(double) * 2 * static_cast<size_t>(frames));
  const int soloCount = SoloCount(project);

  for (int32_t i = 0; i < kVoiceTracks; ++i) {
    const VoiceTrack &track = project->voiceTracks[i];
    if (!track.score || track.mute || (soloCount > 0 && !track.solo)) continue;
    ready = renderVoiceTrackWithin(synth[i], track.voice, track.score, TrackPosition(position, track.offset), n, voice,
                                   work) && ready;
    MixMonoTrack(voice, mix, track.volume, track.pan, n);
  }
  for (int32_t i = 0; i < kAudioTracks; ++i) {
    const AudioTrack &track = project->audioTracks[i];
    if (!readers[i] || track.mute || (soloCount > 0 && !track.solo)) continue;
    const double *frames = nullptr;
    ReadWaveBlock(readers[i], &frames, TrackPosition(position, track.offset), n);
    MixTrack(frames, mix, track.volume, track.pan, n);
  }
  return ready;
}

void MixTrack(const double *s, double *d, double volume, double pan, int32_t n) {
  if (!s || !d || n < 1) return;
  double gL = 0, gR = 0;
  SideGains(volume, pan, &gL, &gR);
  for (int32_t k = 0; k < n; ++k) {
    d[2 * k] += gL * s[2 * k];
    d[2 * k + 1] += gR * s[2 * k + 1];
  }
}

void MixMonoTrack(const double *s, double *d, double volume, double pan, int32_t n) {
  if (!s || !d || n < 1) return;
  double gL = 0, gR = 0;
  SideGains(volume, pan, &gL, &gR);
  for (int32_t k = 0; k < n; ++k) {
    d[2 * k] += gL * s[k];
    d[2 * k + 1] += gR * s[k];
  }
}

void SeedDither(DitherRandom *random, uint64_t seed) { random->state = seed; }

void ConvertToPcm16(const double *s, int16_t *d, int32_t n, DitherRandom *random) {
  if (!s || !d || !random || n < 1) return;
  for (int32_t k = 0; k < 2 * n; ++k) {
    double x = s[k];
    double y = x * 32768.0;
    // Clamp before the truncation so that out-of-range and non-finite values stay defined.
    if (!(y > -2147483648.0)) y = -2147483648.0;
    if (y > 2147483647.0) y = 2147483647.0;
    int64_t i = static_cast<int32_t>(y);
    double f = y - static_cast<double>(i);
    const int r = static_cast<int>(sorane::NextRandom64(&random->state) >> 56);  // 0 .. 255
    if (x >= 0) {
      if (f * 256 > r) i += 1;
    } else {
      if (-f * 256 > r) i -= 1;
    }
    if (i < -32768) i = -32768;
    if (i > 32767) i = 32767;
    d[k] = static_cast<int16_t>(i);
  }
}

using sorane::SaturateInt32;

int32_t SeekPreRollOfTracks(const Project *project, SynthContext *const synth[kVoiceTracks], int32_t position,
                            int32_t maxPreRoll) {
  int64_t most = 0;
  for (int32_t i = 0; i < kVoiceTracks; ++i) {
    const VoiceTrack &track = project->voiceTracks[i];
    if (!HeardTrack(project, track)) continue;
    const int64_t need =
        seekPreRollOf(synth[i], track.voice, track.score, TrackPosition(position, track.offset), maxPreRoll);
    if (need < 0) return -1;
    if (need > most) most = need;
  }
  return static_cast<int32_t>(most);
}

void SeekTracks(const Project *project, SynthContext *const synth[kVoiceTracks], int32_t position,
                int32_t maxPreRoll) {
  for (int32_t i = 0; i < kVoiceTracks; ++i) {
    const VoiceTrack &track = project->voiceTracks[i];
    if (HeardTrack(project, track))
      seekVoiceTrack(synth[i], track.voice, track.score, TrackPosition(position, track.offset), maxPreRoll);
  }
}

namespace {

// Frames start .. start+count-1 into out, block by block; false when a voice track was
// still catching up with a bound on its pre-roll (`work`, null for none).
bool SynthesizeBlocks(Project *project, int32_t start, int32_t count, double *out, int64_t *work) {
  // Also with a count of 0: a host prepares the project this way before its audio
  // thread renders.
  PrepareProjectRender(project);
  bool all = true;
  int64_t end = static_cast<int64_t>(start) + count;
  for (int64_t p = start; p < end; p += project->blockSize) {
    int32_t n = static_cast<int32_t>(end - p < project->blockSize ? end - p : project->blockSize);
    all = RenderBlockWithin(project, static_cast<int32_t>(p), n, work) && all;
    std::memcpy(out + 2 * (p - start), project->mixBuffer, sizeof(double) * 2 * n);
  }
  return all;
}

}  // namespace

extern "C" {

SORLIB_API int32_t SorLibSynthesize(SorLibProject project, int32_t start, int32_t count, double *out) {
  if (!project || !out || count < 0) return SORLIB_ERR_INVALID_ARG;
  SynthesizeBlocks(project, start, count, out, nullptr);
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibSynthesizeWithin(SorLibProject project, int32_t start, int32_t count, double *out,
                                          int32_t workFrames, int32_t *ready) {
  if (!project || !out || count < 0 || workFrames < 0) return SORLIB_ERR_INVALID_ARG;
  int64_t work = workFrames;
  const bool all = SynthesizeBlocks(project, start, count, out, &work);
  if (ready) *ready = all ? 1 : 0;
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibSetSeekPreRoll(SorLibProject project, int32_t frames) {
  if (!project || frames < 0) return SORLIB_ERR_INVALID_ARG;
  for (VoiceTrack &track : project->voiceTracks)
    if (track.synth) track.synth->seekPreRollLimit = frames;
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibGetSeekPreRoll(SorLibProject project, int32_t position, int32_t maxPreRoll,
                                        int32_t *frames) {
  if (!project || !frames || maxPreRoll < 0) return SORLIB_ERR_INVALID_ARG;
  SynthContext *synth[kVoiceTracks];
  OwnSynths(project, synth);
  *frames = SeekPreRollOfTracks(project, synth, position, maxPreRoll);
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibPrepareSeek(SorLibProject project, int32_t position, int32_t maxPreRoll) {
  if (!project || maxPreRoll < 0) return SORLIB_ERR_INVALID_ARG;
  PrepareProjectRender(project);
  SynthContext *synth[kVoiceTracks];
  OwnSynths(project, synth);
  SeekTracks(project, synth, position, maxPreRoll);
  return SORLIB_OK;
}

// The latest end of any track, muted or not, and at least 0. Milliseconds are cut off, not
// rounded.
SORLIB_API int32_t SorLibGetProjectLength(SorLibProject project, int32_t unit, uint32_t *length) {
  if (!project || !length || (unit != SORLIB_UNIT_SAMPLES && unit != SORLIB_UNIT_MS))
    return SORLIB_ERR_INVALID_ARG;
  int32_t frames = 0;
  for (const VoiceTrack &track : project->voiceTracks) {
    if (!track.score) continue;
    const Score *score = track.score;
    double e = 0;
    if (score->noteCount > 0) {
      // Takes the last note in the array as the last in time and adds one beat as a tail: start 10
      // s, length 1 s and tempo 120 give 11.5 s, or 507150 frames. A tempo of 0 adds none, which
      // avoids the division.
      const ScoreNote &last = score->notes[score->noteCount - 1];
      e = last.startSec + last.lengthSec + (last.tempo > 0 ? 60.0 / last.tempo : 0.0);
    }
    int32_t end = SaturateInt32(static_cast<double>(track.offset) + SaturateInt32(44100 * e));
    if (end > frames) frames = end;
  }
  for (const AudioTrack &track : project->audioTracks) {
    if (!track.reader) continue;
    int32_t end = SaturateInt32(static_cast<double>(track.reader->dataFrames) + track.offset);
    if (end > frames) frames = end;
  }
  *length = unit == SORLIB_UNIT_SAMPLES ? static_cast<uint32_t>(frames)
                                        : static_cast<uint32_t>(static_cast<int32_t>(frames * 1000.0 / 44100.0));
  return SORLIB_OK;
}

}  // extern "C"
