// The analysis run over a voice bank of forty samples of about a second each, with 1, 2,
// 4 and 8 workers and the default pool, in the same process. Reports samples analysed
// per second and the speed-up of each over one worker.
//   analysis_run_bench [BANK-FOLDER]: the samples of a real bank instead, its WAV files
//   copied six times under other names into a temporary folder (never written to).
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "analysis/analysis_run.h"
#include "engine/project.h"
#include "include/sorlib.h"
#include "platform/text.h"
#include "score/score.h"
#include "tests/test_wave.h"

namespace {

constexpr int kMadeSamples = 40;
constexpr int kCopies = 6;  // of a real bank's samples
int g_samples = kMadeSamples;

struct Bank {
  std::string folder;
  SorLibProject project = nullptr;
  double audioSeconds = 0;

  explicit Bank(const char *source) {
    char tmpl[] = "/tmp/sorane-bench-XXXXXX";
    folder = mkdtemp(tmpl);
    auto write = [&](const std::string &name, const std::string &bytes) {
      std::ofstream(folder + "/" + name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    if (source) {
      // One alias per copy, the whole sample: what matters here is how long each takes.
      std::ofstream oto(folder + "/oto.ini", std::ios::binary);
      g_samples = 0;
      for (int copy = 0; copy < kCopies; ++copy) {
        int j = 0;
        for (const auto &e : std::filesystem::directory_iterator(source)) {
          if (e.path().extension() != ".wav") continue;
          const std::string name = "s" + std::to_string(copy) + "_" + std::to_string(j++);
          std::filesystem::copy_file(e.path(), folder + "/" + name + ".wav");
          oto << name << ".wav=" << name << ",0,0,0,0,0\r\n";
          audioSeconds += static_cast<double>(std::filesystem::file_size(e.path()) - 44) / (44100 * 2);
          ++g_samples;
        }
      }
    } else {
      for (double seconds : testsupport::MakeTakeBank(kMadeSamples, 0, write)) audioSeconds += seconds;  // no fades
    }
    SorLibCreateProject(&project);
    SorLibSetVoiceW(project, 0, 0, sorane::Utf8ToU16(folder).c_str());
    Score *score = project->voiceTracks[0].score;
    score->noteCount = g_samples;
    for (int i = 0; i < g_samples; ++i) {
      score->notes[i].aliasIndex[0] = i;
      score->notes[i].aliasIndex[1] = -1;
    }
  }
  ~Bank() {
    SorLibDeleteProject(project);
    std::filesystem::remove_all(folder);
  }
  void RemoveAnalysisFiles() {
    for (const auto &e : std::filesystem::directory_iterator(folder))
      if (e.path().extension() == ".orv") std::filesystem::remove(e.path());
  }
};

Bank *g_bank = nullptr;
double g_oneWorkerSeconds = 0, g_fullPoolSeconds = 0;  // per run

void BM_AnalysisRun(benchmark::State &state) {
  const int limit = static_cast<int>(state.range(0));
  g_analysisWorkerLimit.store(limit);
  double total = 0, cpu = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    g_bank->RemoveAnalysisFiles();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    std::clock_t cpuStart = std::clock();  // all threads of the process
    SorLibStartCreatingFrqFile(g_bank->project);
    SorLibWaitCreatingFrqFile(g_bank->project);
    cpu += static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  g_analysisWorkerLimit.store(0);
  const double perRun = total / static_cast<double>(runs);
  if (limit == 1) g_oneWorkerSeconds = perRun;
  if (limit == 0) g_fullPoolSeconds = perRun;
  g_analysisWorkerLimit.store(limit);
  state.counters["workers"] = AnalysisPoolSize();
  g_analysisWorkerLimit.store(0);
  if (g_oneWorkerSeconds > 0) state.counters["speed-up"] = g_oneWorkerSeconds / perRun;
  // Processor time of all threads per run: when it grows with the workers they slow each
  // other down; when it stays, the loss is waiting for the last samples at the end.
  state.counters["cpu s/run"] = cpu / static_cast<double>(runs);
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(g_samples * runs), benchmark::Counter::kIsRate);
  state.counters["x realtime"] =
      benchmark::Counter(g_bank->audioSeconds * static_cast<double>(runs), benchmark::Counter::kIsRate);
}
// The argument is the worker limit; 0 is the default (8, at most the processor count).
// One worker runs first, so that every later line can show its speed-up over it.
BENCHMARK(BM_AnalysisRun)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A run over the same bank with every file already valid: what it costs to judge the
// files (header, values, the sample's length and time) when nothing needs analysing, as
// a ratio to the full pool's run that made them.
void BM_AnalysisCheckOnly(benchmark::State &state) {
  double total = 0;
  int64_t runs = 0;
  SorLibStartCreatingFrqFile(g_bank->project);
  SorLibWaitCreatingFrqFile(g_bank->project);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    SorLibStartCreatingFrqFile(g_bank->project);
    SorLibWaitCreatingFrqFile(g_bank->project);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
  }
  const double perRun = total / static_cast<double>(runs);
  state.counters["ms/sample"] = perRun * 1000.0 / g_samples;
  if (g_fullPoolSeconds > 0) state.counters["of full run"] = perRun / g_fullPoolSeconds;
}
BENCHMARK(BM_AnalysisCheckOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  Bank bank(argc > 1 ? argv[1] : nullptr);
  g_bank = &bank;
  // A first run outside the measurement, so that one-time set-up (FFT plans) is not
  // charged to the one-worker case.
  SorLibStartCreatingFrqFile(bank.project);
  SorLibWaitCreatingFrqFile(bank.project);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_oneWorkerSeconds > 0 && g_fullPoolSeconds > 0)
    std::printf("speed-up of %d workers over one: %.2f (processors: %d)\n", AnalysisPoolSize(),
                g_oneWorkerSeconds / g_fullPoolSeconds, static_cast<int>(std::thread::hardware_concurrency()));
  g_bank = nullptr;
  return 0;
}
