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
#include <cstdlib>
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

  int Run(const char *command, const std::string &score, const char *program = SORANE_CLI_PATH) const {
    const pid_t pid = fork();
    if (pid == 0) {
      std::FILE *null = std::fopen("/dev/null", "w");
      if (null) {
        dup2(fileno(null), 1);
        dup2(fileno(null), 2);
      }
      const std::string root = folder + "/voice", output = folder + "/out.wav";
      // SORANE_BENCH_JOBS=N renders with `--jobs N` (1: the serial export).
      const char *jobs = std::getenv("SORANE_BENCH_JOBS");
      if (std::string(command) == "render" && jobs)
        execl(program, "sorane", "render", score.c_str(), "--voice-root", root.c_str(), "-o", output.c_str(), "--jobs",
              jobs, static_cast<char *>(nullptr));
      if (std::string(command) == "render")
        execl(program, "sorane", "render", score.c_str(), "--voice-root", root.c_str(), "-o", output.c_str(),
              static_cast<char *>(nullptr));
      execl(program, "sorane", command, score.c_str(), "--voice-root", root.c_str(), static_cast<char *>(nullptr));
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

// A song loaded, converted and analysed as the command does (pitch points and UTAU's
// note dynamics), to be sung block by block as the export does.
struct SungSong {
  static constexpr int32_t kBlock = 4096;
  SorLibProject project;
  uint32_t length = 0;
  std::vector<double> out = std::vector<double>(2 * kBlock);
  explicit SungSong(const std::string &score)
      : project(benchsong::LoadSungProject(score, TheSongs().folder + "/voice",
                                           SORLIB_CONVERT_PITCH_POINTS | SORLIB_CONVERT_NOTE_DYNAMICS)) {
    SorLibGetProjectLength(project, SORLIB_UNIT_SAMPLES, &length);
  }
  ~SungSong() { SorLibDeleteProject(project); }
  void Pass() {
    for (uint32_t at = 0; at < length; at += kBlock) {
      const int32_t count = static_cast<int32_t>(std::min<uint32_t>(kBlock, length - at));
      SorLibSynthesize(project, static_cast<int32_t>(at), count, out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
};

// The render pass alone: the song prepared outside the timing.
void BM_RenderPass(benchmark::State &state) {
  SungSong song(Score(static_cast<int>(state.range(0))));
  for (auto _ : state) song.Pass();
  state.counters["song_s"] = song.length / 44100.0;
}

using Clock = std::chrono::steady_clock;
double MsSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The render pass, this build's command and (with SORANE_BENCH_OTHER_CLI naming another
// build's sorane, such as one of an earlier version) that command, one after the other
// in every iteration, so that a load that comes and goes weighs on all of them alike.
// Counters: each one's mean time in ms, and command / render pass.
void BM_Interleaved(benchmark::State &state) {
  const std::string &score = Score(static_cast<int>(state.range(0)));
  SungSong song(score);
  const char *other = std::getenv("SORANE_BENCH_OTHER_CLI");
  double pass = 0, command = 0, otherCommand = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    song.Pass();
    pass += MsSince(start);
    start = Clock::now();
    if (TheSongs().Run("render", score) != 0) state.SkipWithError("sorane render failed");
    command += MsSince(start);
    if (other) {
      start = Clock::now();
      if (TheSongs().Run("render", score, other) != 0) state.SkipWithError("the other sorane render failed");
      otherCommand += MsSince(start);
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pass_ms"] = pass / n;
  state.counters["command_ms"] = command / n;
  state.counters["command_per_pass"] = command / pass;
  if (other) {
    state.counters["other_ms"] = otherCommand / n;
    state.counters["other_per_pass"] = otherCommand / pass;
  }
}

// Where a command's time goes beyond the render pass, in the library calls it makes,
// each iteration a whole fresh project: its creation, the score and bank, the
// conversion, the analysis run (every file judged), the first render request (which
// reads the analysis data), and the export (the render, written and put in place).
// What a process does once (the FFT plans, the code tables) shows only in the first
// iteration, so these figures are a little under a fresh process's.
void BM_CommandPhases(benchmark::State &state) {
  const std::string &score = Score(static_cast<int>(state.range(0)));
  const std::u16string root = sorane::Utf8ToU16(TheSongs().folder + "/voice");
  const std::u16string output = sorane::Utf8ToU16(TheSongs().folder + "/phases.wav");
  double ms[6] = {};
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    SorLibProject project = nullptr;
    SorLibCreateProject(&project);
    ms[0] += MsSince(start);
    start = Clock::now();
    SorLibLoadUstFileW(project, 0, sorane::Utf8ToU16(score).c_str(), root.c_str());
    ms[1] += MsSince(start);
    start = Clock::now();
    SorLibVoiceTrack track = nullptr;
    SorLibGetVoiceTrackHandle(project, 0, &track);
    SorLibConvertVoiceTrack(track, SORLIB_CONVERT_PITCH_POINTS | SORLIB_CONVERT_NOTE_DYNAMICS);
    ms[2] += MsSince(start);
    start = Clock::now();
    SorLibStartCreatingFrqFile(project);
    if (SorLibWaitCreatingFrqFile(project) != SORLIB_OK) state.SkipWithError("the analysis failed");
    ms[3] += MsSince(start);
    start = Clock::now();
    double none[2];
    SorLibSynthesize(project, 0, 0, none);
    ms[4] += MsSince(start);
    start = Clock::now();
    if (SorLibExportWaveFileW(project, output.c_str(), 16, 2) != SORLIB_OK) state.SkipWithError("the export failed");
    ms[5] += MsSince(start);
    SorLibDeleteProject(project);
  }
  const char *names[6] = {"create_ms", "load_ms", "convert_ms", "analyse_ms", "read_ms", "export_ms"};
  for (int k = 0; k < 6; ++k) state.counters[names[k]] = ms[k] / static_cast<double>(state.iterations());
}

}  // namespace

// 0: the demo song, 1: the long song.
BENCHMARK(BM_Command)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Interleaved)->Arg(0)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Interleaved)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommandPhases)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
