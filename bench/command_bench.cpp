// The whole `sorane render` command against its render pass: what a user waits for,
// against the part of it that sings. Both sing the demo song and a long song (the demo
// song's notes repeated to over three minutes) from analysis files made beforehand, so
// the command's figure is its start, loading, checks, render, writing and waits. The
// ratio command / render pass is the overhead; near 1 the command wastes nothing.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/sung_project.h"
#include "include/sorlib.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;

// The demo song, and the long song: its notes after the settings, repeated.
struct Songs {
  std::string folder, demo, longSong;
  Songs() {
    char tmpl[] = "/tmp/sorane-command-bench-XXXXXX";
    folder = mkdtemp(tmpl);
    fs::copy(SORANE_SOURCE_DIR "/demo/voice", folder + "/voice", fs::copy_options::recursive);
    demo = folder + "/demo.ust";
    fs::copy_file(SORANE_SOURCE_DIR "/demo/song/demo.ust", demo);
    std::ifstream in(demo, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t notes = text.find("[#0000]");
    std::string body = text.substr(notes);
    const size_t end = body.find("[#TRACKEND]");
    if (end != std::string::npos) body.erase(end);
    std::string out = text.substr(0, notes);
    int index = 0;
    // The demo song lasts about 9 s: 24 copies pass three minutes.
    for (int copy = 0; copy < 24; ++copy) {
      size_t at = 0;
      while ((at = body.find("[#", at)) != std::string::npos) {
        const size_t close = body.find(']', at);
        const size_t next = body.find("[#", close);
        char tag[16];
        std::snprintf(tag, sizeof tag, "[#%04d]", index++);
        out += tag;
        out += body.substr(close + 1, next == std::string::npos ? std::string::npos : next - close - 1);
        at = close;
      }
    }
    out += "[#TRACKEND]\r\n";
    longSong = folder + "/long.ust";
    std::ofstream(longSong, std::ios::binary) << out;
    Run("analyse", demo);
  }
  ~Songs() { fs::remove_all(folder); }

  int Run(const char *command, const std::string &score) const {
    const pid_t pid = fork();
    if (pid == 0) {
      std::FILE *null = std::fopen("/dev/null", "w");
      if (null) {
        dup2(fileno(null), 1);
        dup2(fileno(null), 2);
      }
      const std::string root = folder + "/voice", output = folder + "/out.wav";
      if (std::string(command) == "render")
        execl(SORANE_CLI_PATH, "sorane", "render", score.c_str(), "--voice-root", root.c_str(), "-o",
              output.c_str(), static_cast<char *>(nullptr));
      execl(SORANE_CLI_PATH, "sorane", command, score.c_str(), "--voice-root", root.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

Songs &TheSongs() {
  static Songs songs;
  return songs;
}

const std::string &Score(int which) { return which == 0 ? TheSongs().demo : TheSongs().longSong; }

void BM_Command(benchmark::State &state) {
  const std::string &score = Score(static_cast<int>(state.range(0)));
  for (auto _ : state)
    if (TheSongs().Run("render", score) != 0) state.SkipWithError("sorane render failed");
}

// The render pass alone: the same song loaded, converted and analysed outside the
// timing, then sung block by block as the export does.
void BM_RenderPass(benchmark::State &state) {
  const std::string &score = Score(static_cast<int>(state.range(0)));
  // The conversion the command makes: pitch points and UTAU's note dynamics.
  SorLibProject project = benchsong::LoadSungProject(score, TheSongs().folder + "/voice",
                                                     SORLIB_CONVERT_PITCH_POINTS | SORLIB_CONVERT_NOTE_DYNAMICS);
  uint32_t length = 0;
  SorLibGetProjectLength(project, SORLIB_UNIT_SAMPLES, &length);
  constexpr int32_t kBlock = 4096;
  std::vector<double> out(2 * kBlock);
  for (auto _ : state) {
    for (uint32_t at = 0; at < length; at += kBlock) {
      const int32_t count = static_cast<int32_t>(std::min<uint32_t>(kBlock, length - at));
      SorLibSynthesize(project, static_cast<int32_t>(at), count, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["song_s"] = length / 44100.0;
  SorLibDeleteProject(project);
}

}  // namespace

// 0: the demo song, 1: the long song.
BENCHMARK(BM_Command)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
