// The export's peak memory for songs of 1, 10 and 30 minutes: the demo song on a voice
// track and an accompaniment file placed so that the project lasts that long. Each
// export runs in a child process of its own, which reports how far its resident memory
// rose above what it held before; the figure should not grow with the song's length.
// Also reported: what one buffer for the whole song, as an export that renders into
// memory first would hold, comes to. SORANE_BENCH_JOBS=1 measures the serial export.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/sung_project.h"
#include "include/sorlib.h"
#include "platform/text.h"
#include "tests/test_wave.h"

namespace {

namespace fs = std::filesystem;

// Kibibytes of a "VmHWM:"/"VmRSS:" line of this process's status.
long StatusKiB(const char *key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

struct Song {
  std::string folder;
  SorLibProject project = nullptr;
  Song() {
    char tmpl[] = "/tmp/sorane-export-bench-XXXXXX";
    folder = mkdtemp(tmpl);
    fs::copy(SORANE_SOURCE_DIR "/demo/voice", folder + "/voice", fs::copy_options::recursive);
    std::vector<int16_t> beat(44100, 0);
    for (size_t k = 0; k < beat.size(); k += 441) beat[k] = 8000;
    std::ofstream(folder + "/beat.wav", std::ios::binary) << testsupport::Wav16(beat, 1);
    project = benchsong::LoadSungProject(SORANE_SOURCE_DIR "/demo/song/demo.ust", folder + "/voice",
                                         SORLIB_CONVERT_PITCH_POINTS);
    SorLibLoadWaveFileW(project, 0, sorane::Utf8ToU16(folder + "/beat.wav").c_str());
  }
  ~Song() {
    SorLibDeleteProject(project);
    fs::remove_all(folder);
  }
};

Song *g_song = nullptr;

void BM_ExportPeakMemory(benchmark::State &state) {
  if (!g_song) g_song = new Song;
  // SORANE_BENCH_JOBS=N exports on N workers (1: serially), else on the default.
  if (const char *jobs = std::getenv("SORANE_BENCH_JOBS")) SorLibSetAnalysisWorkers(std::atoi(jobs));
  const int64_t minutes = state.range(0);
  const double frames = minutes * 60.0 * 44100;
  SorLibSetAudioTrackPrm(g_song->project, 0, SORLIB_TRACKPRM_OFFSET, frames - 44100);
  const std::string out = g_song->folder + "/out.wav";
  long growthKiB = -1;
  double seconds = 0;
  for (auto _ : state) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
      const long before = StatusKiB("VmRSS:");
      // The peak so far is forgotten, so that the one read after is the export's.
      std::ofstream("/proc/self/clear_refs") << "5";
      const int32_t rc = SorLibExportWaveFileW(g_song->project, sorane::Utf8ToU16(out).c_str(), 16, 2);
      long growth = rc == SORLIB_OK ? StatusKiB("VmHWM:") - before : -1;
      if (write(pipeEnds[1], &growth, sizeof growth) != sizeof growth) _exit(2);
      _exit(0);
    }
    close(pipeEnds[1]);
    if (read(pipeEnds[0], &growthKiB, sizeof growthKiB) != sizeof growthKiB) growthKiB = -1;
    close(pipeEnds[0]);
    waitpid(child, nullptr, 0);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  if (growthKiB < 0) state.SkipWithError("the export failed");
  std::error_code ec;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(out, ec)) / 1048576.0;
  state.counters["peak_growth_MiB"] = growthKiB / 1024.0;
  state.counters["whole_song_buffer_MiB"] = frames * 4 / 1048576.0;
  state.counters["song_s_per_s"] = frames / 44100.0 / seconds;
  fs::remove(out, ec);
}
BENCHMARK(BM_ExportPeakMemory)->Arg(1)->Arg(10)->Arg(30)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
