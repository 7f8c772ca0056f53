// The project: four voice tracks, eight accompaniment tracks, the render buffers, and
// the state of playback and of the analysis run.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "analysis/analysis_run.h"

struct Score;
struct VoiceBank;
struct SynthContext;
struct WaveReader;
struct PlaybackState;

constexpr int32_t kVoiceTracks = 4;
constexpr int32_t kVoiceSlots = 2;
constexpr int32_t kAudioTracks = 8;
constexpr int32_t kSampleRate = 44100;
constexpr int32_t kBlockSize = 8820;
constexpr int32_t kPathUnits = 260;

// The records behind the public handles carry the header's prefixed tags.
struct SorLibVoiceTrackRec {
  double volume;
  double pan;
  int32_t mute;
  int32_t solo;
  int32_t offset;  // project frame of the track's time 0
  Score *score;    // owned; present from creation to deletion
  VoiceBank *voice[kVoiceSlots];  // owned; null = no voice
  SynthContext *synth;            // owned
  char16_t voicePath[kVoiceSlots][kPathUnits];  // folder last given to SorLibSetVoiceW
  // A new serial whenever a slot's bank is replaced, copied to convertedSerial by each
  // conversion: the notes' alias indices are answered for only while the two agree.
  uint64_t voiceSerial[kVoiceSlots];
  uint64_t convertedSerial[kVoiceSlots];
  bool converted;         // since the score was last loaded
  std::u16string scorePath;  // the score file last loaded; empty for none
};
using VoiceTrack = SorLibVoiceTrackRec;

// The serial of a bank that replaces another in a slot; never 0.
uint64_t NextVoiceSerial();
// The bank the notes of `slot` found their aliases in: an empty slot looks in the other.
inline int32_t LookupSlot(const VoiceTrack &track, int32_t slot) {
  return track.voice[slot] ? slot : 1 - slot;
}

struct AudioTrack {
  double volume;
  double pan;
  int32_t mute;
  int32_t solo;
  int32_t offset;      // project frame of the file's first frame
  WaveReader *reader;  // owned; present while a file is loaded
  char16_t fileName[kPathUnits];
};

// The generator of the random rounding to 16 bits. Each project owns one, so that an
// export's samples depend on nothing else in the process: not on another project's
// export or playback, nor on what else draws random numbers.
struct DitherRandom {
  uint64_t state;
};

// The export seeds with 0 before its first block, so every export of a project gives
// the same bytes; playback draws on from wherever the generator is.
void SeedDither(DitherRandom *random, uint64_t seed);

struct SorLibProjectRec {
  PlaybackState *playback;
  VoiceTrack voiceTracks[kVoiceTracks];
  AudioTrack audioTracks[kAudioTracks];
  double *mixBuffer;     // 2 * blockSize, interleaved left/right
  double *voiceBuffer;   // 2 * blockSize, mono in the first blockSize values
  double *stereoBuffer;  // 2 * blockSize, interleaved
  // Playback: the caller and the feeder thread both read and write these.
  std::atomic<uint32_t> playbackOpen;
  uint32_t blockSize;
  std::thread *feederThread;
  std::atomic<uint32_t> feederStop;
  std::atomic<uint32_t> playing;
  std::atomic<int32_t> playStart;      // project frame at which the current run starts
  std::atomic<int32_t> queuedSamples;  // frames rendered and queued since then
  std::atomic<uint32_t> deviceBase;    // device frame counter at that start
  std::thread *analysisThread;
  AnalysisRunState analysis;
  // Told by the run's thread as it ends, so that a waiting host wakes at once.
  std::mutex analysisMutex;
  std::condition_variable analysisEnded;
  bool analysisRunning;  // under analysisMutex
  // Export progress, read by other threads while SorLibExportWaveFileW runs.
  std::atomic<uint32_t> exportRunning;
  std::atomic<uint32_t> exportTotal;  // frames of the export in progress
  std::atomic<uint32_t> exportDone;   // frames of it rendered so far
  // Analysis runs started, and the count the renderers last caught up with: a run that
  // has ended since may have written files the tracks' analysis stores lack.
  std::atomic<uint32_t> analysisRuns;
  uint32_t analysisRunsRendered;
  double projectParameter;
  DitherRandom dither;  // drawn by the export and playback of this project only
};
using Project = SorLibProjectRec;

// The render driver's pieces (engine/render.cpp).
// Makes every voice track ready to render (its analysis data read) before a block is
// rendered; nothing happens when nothing changed since the last call.
void PrepareProjectRender(Project *project);
int32_t RenderBlock(Project *project, int32_t position, int32_t n);
// RenderBlock with a bound on the stream the voice tracks run before `position` (see
// renderVoiceTrackWithin), shared by the tracks and reduced by what they ran; false when
// some heard voice track has not reached its position yet (it is silent in the block).
bool RenderBlockWithin(Project *project, int32_t position, int32_t n, int64_t *work);
void MixTrack(const double *source, double *destination, double volume, double pan, int32_t n);
// Random rounding of 2 * n values to 16 bits, one draw of `random` per value; a value
// moves one step away from zero with the probability of its fraction.
void ConvertToPcm16(const double *source, int16_t *destination, int32_t n, DitherRandom *random);

// Told of every block RenderBlock renders; null except in tests that watch the driver.
using RenderBlockObserver = void (*)(Project *project, int32_t position, int32_t n);
extern RenderBlockObserver g_renderBlockObserver;

// Ends a running analysis run of the project and waits for it (engine/analysis_entry.cpp);
// deletion calls it so that no worker reads freed memory.
void EndAnalysisRun(Project *project);

// The voice track behind a handle, checked against nothing (handles are trusted).
inline VoiceTrack *TrackFromHandle(SorLibVoiceTrackRec *handle) { return handle; }
