// Speed of the vocoder on 10 s of synthetic song at 44.1 kHz, single-threaded:
// analysis (Harvest, CheapTrick, D4C) as a fraction of real time ("rt_fraction", lower
// is faster), and the streaming synthesizer fed frame by frame as a multiple of real
// time ("x_realtime", higher is faster). The audio's own duration is the baseline.
// With --voices=FOLDER (sample folders holding input.wav, 44,100 Hz 16-bit mono, read
// there at run time only), Harvest also runs on one real recording (3 s) and on the
// recordings one after another to 60 s, as a multiple of real time: whether its cost
// per second grows with the file's length; so do all three stages, one by one and
// together (BM_AnalysisRecording).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/test_vocoder.h"
#include "vocoder/cheaptrick.h"
#include "vocoder/d4c.h"
#include "vocoder/harvest.h"
#include "vocoder/portable_math_arrays.h"
#include "vocoder/synthesis_realtime.h"

namespace {

constexpr int kFs = 44100;
constexpr double kSeconds = 10.0;
constexpr double kPi = 3.14159265358979323846;
// CheapTrick gets its FFT size from its option struct, D4C and the synthesizer get this constant.
// The two must agree, because every row is allocated kBins long.
constexpr int kFftSize = 2048;
// A real signal's spectrum needs only the bins from 0 Hz to Nyquist inclusive: 2048 / 2 + 1 =
// 1025.
constexpr int kBins = kFftSize / 2 + 1;

// Notes of 0.4 to 0.9 s with short rests, vibrato, changing vowels, a little breath
// noise: enough variety that every stage does its usual work.
std::vector<double> MakeSong() {
  // The fixed seed gives the same song on each run, so timings of two runs compare the same work.
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> g(0.0, 1.0);
  const int n = static_cast<int>(kSeconds * kFs);
  std::vector<double> x(static_cast<size_t>(n), 0.0);
  const double vowels[3][2] = {{750, 1200}, {300, 2300}, {500, 900}};
  int at = 0;
  while (at < n) {
    // Between 17,640 and 39,690 samples. The rest below takes up to 0.1 s more.
    const int length = static_cast<int>((0.4 + 0.5 * u(rng)) * kFs);
    const int rest = static_cast<int>(0.1 * u(rng) * kFs);
    // A whole number of semitones, 0 to 23, above 130 Hz, so the notes lie between 130 and about
    // 491 Hz.
    const double f0 = 130.0 * std::pow(2.0, std::floor(u(rng) * 24.0) / 12.0);
    // The remainder keeps the index within the three vowels even if the draw were to round up to
    // 1.0.
    const auto &v = vowels[static_cast<int>(u(rng) * 3) % 3];
    double phase = 0.0;
    for (int i = 0; i < length && at + i < n; ++i) {
      const double t = static_cast<double>(i) / kFs;
      // Vibrato of 40 cents either way, 5.5 times a second.
      const double f = f0 * std::pow(2.0, 40.0 / 1200.0 * std::sin(2.0 * kPi * 5.5 * t));
      double acc = 0.0;
      // Harmonics stop below 8 kHz, so a low note costs more to make than a high one: at 130 Hz
      // there are 61 of them.
      for (int h = 1; h * f < 8000.0; ++h) {
        const double fh = h * f;
        const double d1 = (fh - v[0]) / 60.0, d2 = (fh - v[1]) / 80.0;
        // Two resonance peaks over a floor of 0.3. A harmonic 60 Hz away from the first formant
        // has d1 = 1 and gets 8 / sqrt(2), about 5.7, from that peak instead of 8.
        const double gain = 0.3 + 8.0 / std::sqrt(1.0 + d1 * d1) + 5.0 / std::sqrt(1.0 + d2 * d2);
        acc += gain / h * std::cos(2.0 * kPi * h * phase);
      }
      // A linear fade of 30 ms (1,323 samples) at both ends of the note, so it starts from zero
      // and does not click. The noise is scaled by it too, which leaves the rests exactly zero.
      const double env = std::min({1.0, t / 0.03, (length - i) / (0.03 * kFs)});
      x[static_cast<size_t>(at + i)] = 0.02 * acc * env + 1e-3 * g(rng) * env;
      // Phase is counted in cycles and accumulated, so the waveform stays continuous while the
      // vibrato moves f. Dropping the whole cycles changes nothing for the harmonics, since h is
      // an integer, and keeps the cosine's argument small.
      phase += f / kFs;
      phase -= std::floor(phase);
    }
    at += length + rest;
  }
  return x;
}

// Built on the first call and then shared, so each synthetic-song benchmark reads the same samples
// and the cost of making them falls outside the timed loops as long as the first call does.
const std::vector<double> &Song() {
  static const std::vector<double> song = MakeSong();
  return song;
}

// Output storage for the three analysis stages. The row pointers aim into env and ap, the form in
// which CheapTrick and D4C take a matrix. Moving the struct keeps them valid; a copy's rows would
// still point into the original's storage.
struct Analysis {
  int frames = 0;
  std::vector<double> time, f0, env, ap;
  std::vector<double *> env_rows, ap_rows;
  // Sizes everything for count frames and rebuilds the row pointers. They are taken only after env
  // and ap have their final size, because a later reallocation would leave them dangling.
  void Allocate(int count) {
    frames = count;
    time.assign(static_cast<size_t>(count), 0.0);
    f0.assign(static_cast<size_t>(count), 0.0);
    env.assign(static_cast<size_t>(count) * kBins, 0.0);
    ap.assign(static_cast<size_t>(count) * kBins, 0.0);
    env_rows.clear();
    ap_rows.clear();
    for (int i = 0; i < count; ++i) {
      env_rows.push_back(env.data() + static_cast<size_t>(i) * kBins);
      ap_rows.push_back(ap.data() + static_cast<size_t>(i) * kBins);
    }
  }
};

// The song analysed once, by Harvest, CheapTrick and D4C in that order: the later two read the
// frame times and F0 that Harvest writes. The single-stage and synthesis benchmarks take their
// input from here, so they do not time the stages before them.
const Analysis &Reference() {
  static const Analysis reference = [] {
    const std::vector<double> &x = Song();
    Analysis a;
    a.Allocate(GetSamplesForHarvest(kFs, static_cast<int>(x.size()), 5.0));
    const HarvestOption ho = testsupport::EngineHarvestOption();
    Harvest(x.data(), static_cast<int>(x.size()), kFs, &ho, a.time.data(), a.f0.data());
    const CheapTrickOption co = testsupport::EngineCheapTrickOption(kFs);
    CheapTrick(x.data(), static_cast<int>(x.size()), kFs, a.time.data(), a.f0.data(), a.frames, &co,
               a.env_rows.data());
    const D4COption d = testsupport::EngineD4COption();
    D4C(x.data(), static_cast<int>(x.size()), kFs, a.time.data(), a.f0.data(), a.frames, kFftSize, &d,
        a.ap_rows.data());
    return a;
  }();
  return reference;
}

void SetAnalysisCounter(benchmark::State &state) {
  state.counters["rt_fraction"] = benchmark::Counter(
      kSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The output arrays are allocated once, before the loop, so only the call itself is timed.
void BM_Harvest(benchmark::State &state) {
  const std::vector<double> &x = Song();
  Analysis a;
  a.Allocate(GetSamplesForHarvest(kFs, static_cast<int>(x.size()), 5.0));
  const HarvestOption o = testsupport::EngineHarvestOption();
  for (auto _ : state) {
    Harvest(x.data(), static_cast<int>(x.size()), kFs, &o, a.time.data(), a.f0.data());
    benchmark::DoNotOptimize(a.f0.data());
  }
  SetAnalysisCounter(state);
}

// Reads the reference's times and F0 and writes its envelope into its own storage, leaving the
// shared reference untouched.
void BM_CheapTrick(benchmark::State &state) {
  const std::vector<double> &x = Song();
  const Analysis &ref = Reference();
  Analysis a;
  a.Allocate(ref.frames);
  const CheapTrickOption o = testsupport::EngineCheapTrickOption(kFs);
  for (auto _ : state) {
    CheapTrick(x.data(), static_cast<int>(x.size()), kFs, ref.time.data(), ref.f0.data(), ref.frames, &o,
               a.env_rows.data());
    benchmark::DoNotOptimize(a.env.data());
  }
  SetAnalysisCounter(state);
}

void BM_D4C(benchmark::State &state) {
  const std::vector<double> &x = Song();
  const Analysis &ref = Reference();
  Analysis a;
  a.Allocate(ref.frames);
  const D4COption o = testsupport::EngineD4COption();
  for (auto _ : state) {
    D4C(x.data(), static_cast<int>(x.size()), kFs, ref.time.data(), ref.f0.data(), ref.frames, kFftSize, &o,
        a.ap_rows.data());
    benchmark::DoNotOptimize(a.ap.data());
  }
  SetAnalysisCounter(state);
}

// Unlike the single-stage benchmarks, each pass hands on the F0 it has just estimated, so the
// order of the three calls matters.
void BM_WholeAnalysis(benchmark::State &state) {
  const std::vector<double> &x = Song();
  Analysis a;
  a.Allocate(GetSamplesForHarvest(kFs, static_cast<int>(x.size()), 5.0));
  const HarvestOption ho = testsupport::EngineHarvestOption();
  const CheapTrickOption co = testsupport::EngineCheapTrickOption(kFs);
  const D4COption d = testsupport::EngineD4COption();
  for (auto _ : state) {
    Harvest(x.data(), static_cast<int>(x.size()), kFs, &ho, a.time.data(), a.f0.data());
    CheapTrick(x.data(), static_cast<int>(x.size()), kFs, a.time.data(), a.f0.data(), a.frames, &co,
               a.env_rows.data());
    D4C(x.data(), static_cast<int>(x.size()), kFs, a.time.data(), a.f0.data(), a.frames, kFftSize, &d,
        a.ap_rows.data());
    benchmark::DoNotOptimize(a.ap.data());
  }
  SetAnalysisCounter(state);
}

// Frame by frame into one pair of reused rows, draining after each frame: the way a
// renderer drives it.
void BM_StreamingSynthesis(benchmark::State &state) {
  const Analysis &ref = Reference();
  // The extra 4,096 samples leave room for output past the nominal 10 s; the bound in the drain
  // loop keeps writes inside the buffer.
  std::vector<double> env_row(kBins), ap_row(kBins), out(static_cast<size_t>(kSeconds * kFs) + 4096);
  double *env_ptr = env_row.data();
  double *ap_ptr = ap_row.data();
  WorldSynthesizer synth;
  InitializeSynthesizer(kFs, 5.0, kFftSize, 64, 100, &synth);
  for (auto _ : state) {
    // Clears what the previous pass left in the synthesizer, so that each iteration streams the
    // song from the same starting state without paying for a new setup.
    RefreshSynthesizer(&synth);
    size_t written = 0;
    for (int i = 0; i < ref.frames; ++i) {
      std::copy(ref.env_rows[static_cast<size_t>(i)], ref.env_rows[static_cast<size_t>(i)] + kBins, env_row.begin());
      std::copy(ref.ap_rows[static_cast<size_t>(i)], ref.ap_rows[static_cast<size_t>(i)] + kBins, ap_row.begin());
      double f0 = ref.f0[static_cast<size_t>(i)];
      // One frame per call. The function takes arrays of row pointers, hence the addresses of
      // env_ptr and ap_ptr, which act as arrays of length one.
      AddParameters(&f0, 1, &env_ptr, &ap_ptr, &synth);
      // A frame may complete several 64-sample blocks or none, so blocks are taken until the
      // synthesizer has no more ready. The 64 here must match the block size given to
      // InitializeSynthesizer.
      while (Synthesis2(&synth) == 1 && written + 64 <= out.size()) {
        std::copy(synth.buffer, synth.buffer + 64, out.begin() + static_cast<long>(written));
        written += 64;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  DestroySynthesizer(&synth);
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

// The samples of a 16-bit PCM mono WAV file at 44,100 Hz, as int16 / 32768; empty when
// it is not one.
std::vector<double> ReadPcm16Mono(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // memcpy allows reads at any alignment. The bytes are taken in the machine's own order, which
  // matches WAV on little-endian processors. Callers check the bounds first.
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  std::vector<double> x;
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return x;
  // Set only by an accepted fmt chunk, so a data chunk that comes before it is passed over.
  bool format_ok = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = u32(at + 4);
    const size_t body = at + 8;
    // A chunk that claims more bytes than the file holds ends the search, and the result stays
    // empty.
    if (body + size > bytes.size()) break;
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16)
      format_ok = u16(body) == 1 && u16(body + 2) == 1 && u32(body + 4) == kFs && u16(body + 14) == 16;
    if (std::memcmp(bytes.data() + at, "data", 4) == 0 && format_ok) {
      // An odd last byte is ignored. The cast restores the sign: 0x8000 becomes -32768 and so
      // -1.0, while 0x7FFF becomes just under 1.0.
      for (size_t k = 0; k + 1 < size; k += 2) x.push_back(static_cast<int16_t>(u16(body + k)) / 32768.0);
      return x;
    }
    // RIFF pads chunks to an even length without counting the pad byte: after a chunk of size 5,
    // the next header starts 6 bytes past the body.
    at = body + size + (size & 1);
  }
  return x;
}

// Harvest on a recording, as a multiple of real time.
void BM_HarvestRecording(benchmark::State &state, const std::vector<double> *x) {
  const int length = static_cast<int>(x->size());
  Analysis a;
  a.Allocate(GetSamplesForHarvest(kFs, length, 5.0));
  const HarvestOption o = testsupport::EngineHarvestOption();
  for (auto _ : state) {
    Harvest(x->data(), length, kFs, &o, a.time.data(), a.f0.data());
    benchmark::DoNotOptimize(a.f0.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(length) / kFs, benchmark::Counter::kIsIterationInvariantRate);
}

// One stage of the analysis (arg 0 Harvest, 1 CheapTrick, 2 D4C, 3 all three) on a
// recording, as a multiple of real time; CheapTrick and D4C on the recording's own F0.
void BM_AnalysisRecording(benchmark::State &state, const std::vector<double> *x) {
  const int length = static_cast<int>(x->size());
  Analysis a;
  a.Allocate(GetSamplesForHarvest(kFs, length, 5.0));
  const HarvestOption ho = testsupport::EngineHarvestOption();
  const CheapTrickOption co = testsupport::EngineCheapTrickOption(kFs);
  const D4COption d = testsupport::EngineD4COption();
  // Run once untimed, so that stages 1 and 2 have frame times and F0 to work on. Stages 0 and 3
  // overwrite these with the same analysis in each pass.
  Harvest(x->data(), length, kFs, &ho, a.time.data(), a.f0.data());
  const int stage = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (stage == 0 || stage == 3) Harvest(x->data(), length, kFs, &ho, a.time.data(), a.f0.data());
    if (stage == 1 || stage == 3)
      CheapTrick(x->data(), length, kFs, a.time.data(), a.f0.data(), a.frames, &co, a.env_rows.data());
    if (stage == 2 || stage == 3)
      D4C(x->data(), length, kFs, a.time.data(), a.f0.data(), a.frames, kFftSize, &d, a.ap_rows.data());
    benchmark::DoNotOptimize(a.f0.data());
    benchmark::DoNotOptimize(a.env.data());
    benchmark::DoNotOptimize(a.ap.data());
  }
  const char *names[] = {"Harvest", "CheapTrick", "D4C", "whole analysis"};
  state.SetLabel(names[stage]);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(length) / kFs, benchmark::Counter::kIsIterationInvariantRate);
}

// Registers the recording benchmarks for the folder; false when it holds no recording.
bool RegisterRecordings(const std::string &folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With the error code, a folder that cannot be opened yields no entries, and the function
  // returns false instead of throwing.
  for (const auto &entry : std::filesystem::directory_iterator(folder, ec))
    if (std::filesystem::exists(entry.path() / "input.wav")) files.push_back(entry.path() / "input.wav");
  // Directory order is unspecified; sorting fixes which recording comes first and how the long one
  // is put together.
  std::sort(files.begin(), files.end());
  std::vector<std::vector<double>> recordings;
  for (const auto &f : files) {
    std::vector<double> x = ReadPcm16Mono(f);
    if (!x.empty()) recordings.push_back(std::move(x));
  }
  if (recordings.empty()) return false;
  // Static because the benchmarks registered below keep these addresses and run only after this
  // function has returned.
  static std::vector<double> short_file, long_file;
  short_file = recordings.front();
  const size_t long_length = static_cast<size_t>(60.0 * kFs);
  // Cycles through the recordings until there are at least 2,646,000 samples, then the surplus is
  // cut. It ends because the list is not empty and neither is any recording in it.
  for (size_t i = 0; long_file.size() < long_length; ++i) {
    const std::vector<double> &r = recordings[i % recordings.size()];
    long_file.insert(long_file.end(), r.begin(), r.end());
  }
  long_file.resize(long_length);
  benchmark::RegisterBenchmark("BM_HarvestRecording/3s", BM_HarvestRecording, &short_file)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_HarvestRecording/60s", BM_HarvestRecording, &long_file)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_AnalysisRecording/3s", BM_AnalysisRecording, &short_file)
      ->DenseRange(0, 3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_AnalysisRecording/60s", BM_AnalysisRecording, &long_file)
      ->DenseRange(0, 3)
      ->Unit(benchmark::kMillisecond);
  return true;
}

// The per-bin functions of the synthesizer's two minimum-phase spectra per frame, over
// one spectrum's 1,025 bins: the C library's calls per value (arg 0), the vocoder's
// array forms compiled for the baseline (1) and for AVX2 (2, where the processor has it).
void BM_SpectrumFunctions(benchmark::State &state) {
  std::vector<double> x(kBins), log_in(kBins), y(kBins), s(kBins), c(kBins);
  for (int k = 0; k < kBins; ++k) {
    // Arguments run from -3 to just under 3. The logarithm's inputs start at 1e-6 rather than 0,
    // so each result is finite.
    x[k] = -3.0 + 6.0 * k / kBins;
    log_in[k] = 1e-6 + k;
  }
  const auto *kernels = state.range(0) == 2 ? &vocoder::portable_math_arrays::kAvx2
                                            : &vocoder::portable_math_arrays::kBaseline;
  // Checked before any kernel is called, since AVX2 instructions would crash a processor that
  // lacks them.
  if (state.range(0) == 2 && !vocoder::portable_math_arrays::Avx2Available()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  for (auto _ : state) {
    if (state.range(0) == 0) {
      for (int k = 0; k < kBins; ++k) y[k] = std::log(log_in[k]);
      // Added to the logarithms rather than stored over them, so the compiler cannot discard the
      // first loop.
      for (int k = 0; k < kBins; ++k) y[k] += std::exp(x[k]);
      for (int k = 0; k < kBins; ++k) {
        s[k] = std::sin(x[k]);
        c[k] = std::cos(x[k]);
      }
    } else {
      kernels->log(log_in.data(), y.data(), kBins);
      kernels->exp(x.data(), s.data(), kBins);
      kernels->sincos(x.data(), s.data(), c.data(), kBins);
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::DoNotOptimize(s.data());
    benchmark::DoNotOptimize(c.data());
  }
  state.SetLabel(state.range(0) == 0 ? "C library" : (state.range(0) == 1 ? "arrays, SSE2" : "arrays, AVX2"));
}

BENCHMARK(BM_Harvest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheapTrick)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_D4C)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeAnalysis)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamingSynthesis)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpectrumFunctions)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  // One analysis before timing: makes the song, and the FFT plans every stage reuses.
  Reference();
  // Arguments not meant for this program are packed down in place, after the program name.
  // --voices is taken out because the benchmark library would reject it as unrecognized.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--voices=", 0) == 0) {
      // Registration has to come before RunSpecifiedBenchmarks, which runs only what is registered
      // by then. The 9 is the length of "--voices=".
      if (!RegisterRecordings(a.substr(9))) {
        std::fprintf(stderr, "vocoder_bench: no 44,100 Hz 16-bit mono input.wav in the folders of %s\n", a.c_str() + 9);
        return 1;
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
