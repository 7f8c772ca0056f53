// Parallel rendering: 1, 2, 4 and 8 projects, each on its own thread, render the same
// ten-second song through SorLibSynthesize at once. The figure is the throughput (seconds
// of song per second, all projects together) against one project alone in the same run;
// with nothing shared between renders it approaches the thread count as long as the
// machine has idle cores. The load average is printed beside it, since a busy machine
// caps what the ratios can reach.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "bench/bench_song.h"
#include "engine/project.h"
#include "include/sorlib.h"

namespace {

using benchsong::kSongSamples;
using benchsong::kSongSeconds;

benchsong::Song &TheSong() {
  static benchsong::Song song;
  return song;
}

// A project whose first voice track sings the shared song. The bank and the score are
// only read while rendering, so every project may point at the same ones; they are
// handed back before the project is deleted.
struct SongProject {
  SorLibProject project = nullptr;
  Score *ownScore = nullptr;

  SongProject() {
    SorLibCreateProject(&project);
    VoiceTrack &track = project->voiceTracks[0];
    ownScore = track.score;
    track.score = TheSong().score;
    track.voice[0] = TheSong().bank;
  }
  ~SongProject() {
    VoiceTrack &track = project->voiceTracks[0];
    track.score = ownScore;
    track.voice[0] = nullptr;
    SorLibDeleteProject(project);
  }
  void renderSong(std::vector<double> &out) {
    // From 0 in blocks of 8820 frames, as playback and export render.
    for (int32_t at = 0; at < kSongSamples; at += 8820)
      SorLibSynthesize(project, at, std::min(8820, kSongSamples - at), out.data());
  }
};

std::map<int, double> g_bestSeconds;  // per thread count: the best wall time of a pass

void BM_ParallelProjects(benchmark::State &state) {
  const int threads = static_cast<int>(state.range(0));
  std::vector<SongProject> projects(static_cast<size_t>(threads));
  std::vector<std::vector<double>> buffers(static_cast<size_t>(threads), std::vector<double>(2 * 8820));
  TheSong().setControls(0.3, -100, 0.2);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i)
      running.emplace_back([&, i] { projects[static_cast<size_t>(i)].renderSong(buffers[static_cast<size_t>(i)]); });
    for (std::thread &t : running) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    auto it = g_bestSeconds.find(threads);
    if (it == g_bestSeconds.end() || seconds < it->second) g_bestSeconds[threads] = seconds;
  }
  state.counters["x_realtime_total"] =
      benchmark::Counter(kSongSeconds * threads * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ParallelProjects)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

double LoadAverage() {
  double load[1] = {-1};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const double loadBefore = LoadAverage();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double loadAfter = LoadAverage();
  auto one = g_bestSeconds.find(1);
  if (one == g_bestSeconds.end()) return 0;
  std::printf("\nThroughput of N projects rendering at once against one (best pass; %u processors, load "
              "average %.1f before, %.1f after):\n",
              std::thread::hardware_concurrency(), loadBefore, loadAfter);
  for (const auto &[threads, seconds] : g_bestSeconds) {
    const double ratio = threads * one->second / seconds;
    std::printf("  %d project%s  %6.1f x real time in all   %5.2f x one project   (%.2f x the thread count)\n",
                threads, threads == 1 ? " " : "s", kSongSeconds * threads / seconds, ratio, ratio / threads);
  }
  return 0;
}
