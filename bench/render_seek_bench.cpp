// The demo song rendered through SorLibSynthesize in blocks of 8820 frames: the render
// pass with rests skipped against the same pass with the stream run through them (as
// before rests were skipped), in the same run; and seeks: 20 random starts, each against
// the whole render from there (largest difference in 16-bit steps), with the pre-roll
// each ran and the time of its first block against a block that continues the stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/sung_project.h"
#include "engine/project.h"
#include "include/sorlib.h"
#include "platform/text.h"
#include "synthesis/synth_context.h"

namespace fs = std::filesystem;

namespace {

// Times whole passes over one shared song, then compares renders sample by sample on the left
// channel. The song is loaded on first use and kept until exit, so the benchmark, the rest figures
// and the seeks all work on the same project and the stream state it carries. The benchmark leaves
// its best times in a map, which main reads once the benchmarks have ended. The rest figures and
// the seeks run after that, outside the benchmark library, and print their own results.
constexpr int32_t kBlock = 8820;

// Owns the temporary copy of the voice and the project that sings from it. The voice is copied
// because the analysis writes its files beside the samples.
struct DemoSong {
  std::string folder;
  SorLibProject project = nullptr;
  int32_t frames = 0;
  DemoSong() {
    char tmpl[] = "/tmp/sorane-seek-bench-XXXXXX";
    folder = mkdtemp(tmpl);
    fs::copy(SORANE_SOURCE_DIR "/demo/voice", folder + "/voice", fs::copy_options::recursive);
    project = benchsong::LoadSungProject(SORANE_SOURCE_DIR "/demo/song/demo.ust", folder + "/voice",
                                         SORLIB_CONVERT_PITCH_POINTS);
    uint32_t length = 0;
    SorLibGetProjectLength(project, SORLIB_UNIT_SAMPLES, &length);
    frames = static_cast<int32_t>(length);
  }
  ~DemoSong() {
    // The project goes first, while the folder its voice was loaded from still exists.
    SorLibDeleteProject(project);
    fs::remove_all(folder);
  }
  // Sets the flag on every voice track but does not restart a stream already under way; callers
  // that compare the two settings also clear streamReady.
  void skipRests(bool skip) {
    for (VoiceTrack &t : project->voiceTracks) t.synth->skipSilence = skip ? 1 : 0;
  }
  // The whole song from 0, left channel.
  std::vector<double> pass() {
    // Each block is written at its own place in the interleaved buffer, so frame i has its left
    // sample at 2 * i. The last block is cut to the frames that remain.
    std::vector<double> stereo(2 * static_cast<size_t>(frames)), left(static_cast<size_t>(frames));
    for (int32_t at = 0; at < frames; at += kBlock)
      SorLibSynthesize(project, at, std::min(kBlock, frames - at), &stereo[2 * static_cast<size_t>(at)]);
    for (int32_t i = 0; i < frames; ++i) left[i] = stereo[2 * static_cast<size_t>(i)];
    return left;
  }
};

DemoSong &Song() {
  static DemoSong song;
  return song;
}

std::map<std::string, double> g_best;
// Keeps the smallest time seen under each name, so an iteration slowed by other work on the
// machine does not count.
void record(const std::string &name, double seconds) {
  auto it = g_best.find(name);
  if (it == g_best.end() || seconds < it->second) g_best[name] = seconds;
}
double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Both passes in every iteration, one after the other, so that a busy machine weighs on
// both alike.
void BM_RenderPass(benchmark::State &state) {
  DemoSong &song = Song();
  song.pass();  // reads the analysis
  for (auto _ : state) {
    for (bool skip : {false, true}) {
      song.skipRests(skip);
      // The previous pass ran under the other setting; clearing this makes the stream start anew.
      // It is done before the clock is read.
      song.project->voiceTracks[0].synth->streamReady = 0;
      auto t0 = std::chrono::steady_clock::now();
      std::vector<double> out = song.pass();
      benchmark::DoNotOptimize(out.data());
      record(skip ? "rests skipped" : "rests run through", since(t0));
    }
  }
  song.skipRests(true);
  // The factor 2 stands for the two passes of each iteration, one per setting.
  state.counters["x_realtime"] =
      benchmark::Counter(2.0 * song.frames / 44100.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderPass)->Unit(benchmark::kMillisecond)->Iterations(5);

// Where the two passes differ: the stretches the skipping stream leaves quiet, and how
// loud the stream run through rests is there.
void restFigures() {
  DemoSong &song = Song();
  song.skipRests(false);
  song.project->voiceTracks[0].synth->streamReady = 0;
  const std::vector<double> through = song.pass();
  song.skipRests(true);
  song.project->voiceTracks[0].synth->streamReady = 0;
  const std::vector<double> skipped = song.pass();
  int64_t quiet = 0, firstDifference = -1;
  double loudest = 0;
  for (size_t i = 0; i < skipped.size(); ++i) {
    // Only samples that are exactly zero with skipping and not zero without it count, so silence
    // common to both passes is left out of the share.
    if (skipped[i] == 0.0 && through[i] != 0.0) {
      ++quiet;
      loudest = std::max(loudest, std::fabs(through[i]));
    }
    // Stays at -1 when the passes are identical, which prints as -0.000 s.
    if (firstDifference < 0 && skipped[i] != through[i]) firstDifference = static_cast<int64_t>(i);
  }
  std::printf("\nThe two passes: %.1f %% of the song is quiet when rests are skipped, where the stream run\n"
              "through them peaks at %.4f LSB; they first differ at %.3f s\n",
              100.0 * quiet / static_cast<double>(skipped.size()), loudest * 32768, firstDifference / 44100.0);
}

void seeks() {
  DemoSong &song = Song();
  song.skipRests(true);
  const std::vector<double> whole = song.pass();
  // The fixed seed gives the same starts in every run for a song of the same length.
  std::mt19937 random(2027);
  std::vector<double> stereo(2 * kBlock);
  double worst = 0, seekSeconds = 0, continueSeconds = 0;
  int64_t mostPreRoll = 0;
  int exact = 0;
  std::printf("\nSeeks into the demo song (%.1f s), each against the whole render from there:\n",
              song.frames / 44100.0);
  std::printf("  %9s  %9s  %14s  %9s\n", "start", "pre-roll", "largest diff", "1st block");
  for (int i = 0; i < 20; ++i) {
    // The remainder keeps the start within 0 to frames - 1, so at least one frame is rendered; the
    // song must not be empty.
    const int32_t at = static_cast<int32_t>(random() % static_cast<uint32_t>(song.frames));
    int32_t preRoll = 0;
    SorLibGetSeekPreRoll(song.project, at, kDefaultSeekPreRoll, &preRoll);
    double diff = 0;
    double first = 0;
    // Renders on to the end of the song, not just the first block, so a difference that shows up
    // late is still found. Block 0 pays for the seek, and block 1 is the reference for a block
    // that continues the stream. A start in the last 8820 frames has no block 1 and adds nothing
    // to that sum.
    for (int32_t from = at, block = 0; from < song.frames; from += kBlock, ++block) {
      const int32_t n = std::min(kBlock, song.frames - from);
      auto t0 = std::chrono::steady_clock::now();
      SorLibSynthesize(song.project, from, n, stereo.data());
      const double seconds = since(t0);
      if (block == 0) first = seconds;
      if (block == 1) continueSeconds += seconds;
      for (int32_t k = 0; k < n; ++k) diff = std::max(diff, std::fabs(stereo[2 * k] - whole[from + k]) * 32768);
    }
    seekSeconds += first;
    worst = std::max(worst, diff);
    // The difference is a maximum that starts at 0, so it is 0 only if every compared sample
    // equals the whole render's.
    exact += diff == 0;
    mostPreRoll = std::max<int64_t>(mostPreRoll, preRoll);
    std::printf("  %8.3fs  %8.3fs  %10.6f LSB  %7.2fms\n", at / 44100.0, preRoll / 44100.0, diff, first * 1e3);
  }
  std::printf("  largest difference %.6f LSB, %d of 20 bit-identical; longest pre-roll %.3f s;\n", worst, exact,
              mostPreRoll / 44100.0);
  std::printf("  a seek's first block takes %.2fx a block that continues the stream (means)\n",
              seekSeconds / std::max(continueSeconds, 1e-9));
  // The same seeks by an audio thread of 512-frame blocks that allows 16 blocks' worth of
  // pre-roll per block: how many blocks are silent before the voice sings.
  random.seed(2027);
  // Reseeding repeats the 20 starts of the first loop, as each loop draws one number per seek.
  int mostSilent = 0, silentSum = 0;
  double mostBlock = 0;
  for (int i = 0; i < 20; ++i) {
    int32_t at = static_cast<int32_t>(random() % static_cast<uint32_t>(song.frames));
    // Moves the stream to the song's end, so that the coming start is a seek and not a
    // continuation of the last one.
    SorLibSynthesize(song.project, song.frames, 1, stereo.data());  // elsewhere
    int silent = 0;
    // The loop's step also counts the block that reports ready, so the decrement below takes that
    // one back. If the third call is ready, silent goes 1, 2, then 1 and 2 again: two silent
    // blocks.
    for (int32_t ready = 0; !ready && at < song.frames; at += 512, ++silent) {
      auto t0 = std::chrono::steady_clock::now();
      SorLibSynthesizeWithin(song.project, at, 512, stereo.data(), 16 * 512, &ready);
      mostBlock = std::max(mostBlock, since(t0));
      if (ready) --silent;
    }
    mostSilent = std::max(mostSilent, silent);
    silentSum += silent;
  }
  std::printf("  bounded (SorLibSynthesizeWithin, 512-frame blocks, 8192 frames of pre-roll a block): %.1f silent\n"
              "  blocks on average, %d at the most; the longest block took %.2f ms (a block lasts 11.61 ms)\n",
              silentSum / 20.0, mostSilent, mostBlock * 1e3);
  auto t0 = std::chrono::steady_clock::now();
  // Starts one second (44100 frames) after the last frame, where nothing is left to sing.
  SorLibSynthesize(song.project, song.frames + 44100, kBlock, stereo.data());
  std::printf("  a seek past the end: %.3f ms for its first block\n", since(t0) * 1e3);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Either entry is absent if a benchmark filter left the render pass out; the comparison is then
  // omitted, while the figures below still run.
  auto through = g_best.find("rests run through"), skipped = g_best.find("rests skipped");
  if (through != g_best.end() && skipped != g_best.end()) {
    const double song = Song().frames / 44100.0;
    std::printf("\nRender pass of the demo song (%.1f s), best of the passes, interleaved:\n", song);
    std::printf("  rests run through  %7.1f x real time\n", song / through->second);
    std::printf("  rests skipped      %7.1f x real time   (%.2fx the speed)\n", song / skipped->second,
                through->second / skipped->second);
  }
  restFigures();
  seeks();
  return 0;
}
