// Sound quality on real recordings. Takes a folder of samples that come with a reference
// analysis and reference renders (input.wav, f0.csv, ap.csv, sp.csv, world_s*.wav,
// measures*.csv per sample, and bank/ with the samples and their oto.ini) and reports,
// per sample and as medians over the samples:
//   - the recording, the reference renders, our analysis -> our streaming synthesizer
//     (fed one shared row pair, as the renderer does, and each frame its own rows), and
//     the whole engine (a score sung through SorLibSynthesize), each at -12, -5, 0, +5
//     and +12 semitones (the reference renders exist at 0, +5 and +12): LB (low band
//     against the first harmonic), HNR 0-4 kHz, HF (6-8 kHz against the recording);
//     H1 (the first harmonic against 0.5-4 kHz) and the 0.06-4 kHz level against the
//     same path unshifted;
//   - what the analysis file keeps of the envelope: the share of loud voiced frames
//     that lose more than 6 dB in the 2-4, 4-6, 6-8 and 8-11 kHz bands through the file;
//   - our F0 against f0.csv, our aperiodicity against ap.csv, and our envelope against
//     sp.csv per band (on f0.csv's F0).
// --check measures the recording and the reference renders and compares them, frame by
// frame, with measures_frames.csv and measures.csv: the yardstick must be the same one.
//
// The material is read from the folder at run time only and never copied anywhere but
// a temporary folder that is removed at the end.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "analysis/analysis_file.h"
#include "analysis/analysis_sample.h"
#include "analysis/wave_mono.h"
#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/text.h"
#include "vocoder/cheaptrick.h"
#include "vocoder/d4c.h"
#include "vocoder/fft.h"
#include "vocoder/harvest.h"
#include "vocoder/synthesis_realtime.h"
#include "engine/project.h"
#include "score/score.h"
#include "synthesis/note_timing.h"
#include "voicebank/voice_bank.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 44100;
constexpr int kWindow = 4096;
constexpr int kHalfWindow = kWindow / 2;
constexpr int kShifts[] = {-12, -5, 0, 5, 12};
constexpr int kShiftCount = 5;
constexpr int kUnshifted = 2;  // kShifts[kUnshifted] == 0
constexpr int kApBands = 45;  // 0, 250, ..., 11000 Hz
constexpr double kApBandStep = 250.0;
constexpr double kSummaryBelowHz = 6000.0;
// sp.csv's frequencies: 50 * (11000 / 50)^(j / 63), j = 0..63.
constexpr int kSpPoints = 64;
double SpPointHz(int j) { return 50.0 * std::pow(11000.0 / 50.0, j / 63.0); }
// The bands the envelope's agreement with sp.csv is reported in.
constexpr double kSpBandEdges[] = {0, 60, 150, 300, 500, 2000, 6000, 11001};
constexpr int kSpBands = 7;
// Medians of the reference synthesizer fed the renderer's way (one shared row pair),
// quoted with the material; its own files hold only the each-frame-its-own-rows renders.
constexpr double kWorldSharedLb[kShiftCount] = {NAN, NAN, -38.6, -34.6, -24.6};
constexpr double kWorldSharedHnr[kShiftCount] = {NAN, NAN, 30.6, 29.1, 22.3};

// Thrown on any problem with the material or the engine; main reports it after the
// temporary folder is gone.
struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string &message) { throw BenchFailure(message); }

double Median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }), v.end());
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::vector<double> ReadWave(const fs::path &path) {
  int32_t rate = 0, length = 0;
  double *x = ReadWaveMono(sorane::PathFromNative(path.string()).c_str(), &rate, &length, 0);
  if (!x) Fail("cannot read " + path.string());
  std::vector<double> out(x, x + length);
  std::free(x);
  if (rate != kRate) Fail(path.string() + " is not at 44,100 Hz");
  return out;
}

// A CSV file as rows of fields, without its header line.
std::vector<std::vector<std::string>> ReadCsv(const fs::path &path) {
  std::ifstream in(path);
  if (!in) Fail("cannot read " + path.string());
  std::vector<std::vector<std::string>> rows;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (header) {
      header = false;
      continue;
    }
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::stringstream s(line);
    std::string field;
    while (std::getline(s, field, ',')) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

double Number(const std::string &text, const fs::path &from) {
  char *end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || errno) Fail("bad number '" + text + "' in " + from.string());
  return v;
}

// ---------------------------------------------------------------------------------
// The yardstick

// Odd frames fall on half samples (220.5 per frame); they go to the even neighbour,
// the rounding the reference figures were made with.
int64_t FrameCentre(int i) { return static_cast<int64_t>(std::nearbyint(0.005 * i * kRate)); }

// Power spectra of 4096-sample frames under a periodic 4-term Blackman-Harris window.
class Spectrum {
 public:
  Spectrum() : plans_(GetFftPlans(kWindow)), in_(AllocateFftDoubles(kWindow)), out_(AllocateFftComplex(kWindow / 2 + 1)) {
    window_.resize(kWindow);
    for (int n = 0; n < kWindow; ++n) {
      const double a = 2.0 * M_PI * n / kWindow;
      window_[n] = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
    }
  }
  ~Spectrum() {
    FreeFft(in_);
    FreeFft(out_);
  }
  Spectrum(const Spectrum &) = delete;
  Spectrum &operator=(const Spectrum &) = delete;

  // The frame from centre - 2048; samples outside the signal count as zero.
  std::vector<double> Power(const std::vector<double> &x, int64_t centre) {
    for (int n = 0; n < kWindow; ++n) {
      const int64_t m = centre - kHalfWindow + n;
      in_[n] = (m >= 0 && m < static_cast<int64_t>(x.size())) ? x[m] * window_[n] : 0.0;
    }
    fftw_execute_dft_r2c(plans_->forward, in_, out_);
    std::vector<double> p(kWindow / 2 + 1);
    for (int k = 0; k <= kWindow / 2; ++k) p[k] = out_[k][0] * out_[k][0] + out_[k][1] * out_[k][1];
    return p;
  }

 private:
  const FftPlanPair *plans_;
  double *in_;
  fftw_complex *out_;
  std::vector<double> window_;
};

double BinHz(int k) { return static_cast<double>(k) * kRate / kWindow; }

struct FrameMeasure {
  int frame = 0;
  double f0Nominal = 0, f0Refined = 0, lb = 0, hnr = 0, hf = 0;
  double h1 = 0;     // the first harmonic against 0.5-4 kHz, dB
  double level = 0;  // 0.06-4 kHz, dB of the window's power
};

// The first harmonic near the nominal F0: the strongest bin within 6 %, refined by a
// parabola through ln P. A peak at an end of the range may be the slope of a harmonic
// outside it, so the nominal F0 stands then.
double RefineF0(const std::vector<double> &p, double nominal) {
  int best = -1, first = -1, last = -1;
  for (int k = 0; k <= kWindow / 2; ++k) {
    const double f = BinHz(k);
    if (f < 0.94 * nominal || f > 1.06 * nominal) continue;
    if (first < 0) first = k;
    last = k;
    if (best < 0 || p[k] > p[best]) best = k;
  }
  if (best < 0) return nominal;
  if (best == first || best == last) return nominal;
  const double a = std::log(std::max(p[best - 1], 1e-300));
  const double b = std::log(std::max(p[best], 1e-300));
  const double c = std::log(std::max(p[best + 1], 1e-300));
  const double denominator = a - 2 * b + c;
  const double d = denominator != 0 ? 0.5 * (a - c) / denominator : 0.0;
  return (best + d) * kRate / kWindow;
}

double Db(double num, double den) { return 10.0 * std::log10(num / den); }

FrameMeasure MeasureFrame(const std::vector<double> &py, const std::vector<double> &pin, double nominal) {
  FrameMeasure m;
  m.f0Nominal = nominal;
  const double f0 = RefineF0(py, nominal);
  m.f0Refined = f0;
  double low = 0, h1 = 0, harmonic = 0, rest = 0, hfY = 0, hfIn = 0, mid = 0, speech = 0;
  for (int k = 0; k <= kWindow / 2; ++k) {
    const double f = BinHz(k);
    if (f >= 60 && f < 0.8 * f0) low += py[k];
    if (std::fabs(f - f0) <= f0 / 6) h1 += py[k];
    if (f >= 500 && f <= 4000) mid += py[k];
    if (f >= 60 && f <= 4000) {
      speech += py[k];
      const double h = std::round(f / f0);
      if (h >= 1 && std::fabs(f - h * f0) <= f0 / 6)
        harmonic += py[k];
      else
        rest += py[k];
    }
    if (f >= 6000 && f <= 8000) {
      hfY += py[k];
      hfIn += pin[k];
    }
  }
  m.lb = Db(low, h1);
  m.hnr = Db(harmonic, rest);
  m.hf = Db(hfY, hfIn);
  m.h1 = Db(h1, mid);
  m.level = Db(speech, 1.0);
  return m;
}

// The steady vowel frames of a recording: F0 held within 50 cents over 19 frames, the
// window inside the signal, and no more than 20 dB below the loudest frame before it.
std::vector<int> SteadyFrames(const std::vector<double> &x, const std::vector<double> &f0) {
  std::vector<int> frames;
  const int n = static_cast<int>(f0.size());
  bool any = false;
  double loudest = 0;
  for (int i = 9; i <= n - 10; ++i) {
    const int64_t c = FrameCentre(i);
    if (c - kHalfWindow < 0 || c + kHalfWindow - 1 >= static_cast<int64_t>(x.size())) continue;
    double lo = INFINITY, hi = 0;
    bool voiced = true;
    for (int j = i - 9; j <= i + 9; ++j) {
      voiced = voiced && f0[j] > 0;
      lo = std::min(lo, f0[j]);
      hi = std::max(hi, f0[j]);
    }
    if (!voiced || 1200.0 * std::log2(hi / lo) > 50.0) continue;
    double energy = 0;
    for (int64_t m = c - kHalfWindow; m < c + kHalfWindow; ++m) energy += x[m] * x[m];
    const double e = 10.0 * std::log10(energy / kWindow);
    if (any && e < loudest - 20.0) continue;
    if (!any || e > loudest) loudest = e;
    any = true;
    frames.push_back(i);
  }
  return frames;
}

// y measured on the steady frames at F0 * 2^(shift/12), against the input's spectra.
std::vector<FrameMeasure> MeasureFile(Spectrum &spectrum, const std::vector<double> &y, const std::vector<double> &x,
                                      const std::vector<double> &f0, const std::vector<int> &frames, int shift) {
  std::vector<FrameMeasure> out;
  for (int i : frames) {
    const int64_t c = FrameCentre(i);
    FrameMeasure m = MeasureFrame(spectrum.Power(y, c), spectrum.Power(x, c), f0[i] * std::pow(2.0, shift / 12.0));
    m.frame = i;
    out.push_back(m);
  }
  return out;
}

struct Figures {
  double lb = NAN, hnr = NAN, hf = NAN;
  int frames = 0;
  double h1 = NAN, level = NAN;
  double levelChange = NAN;  // level against the same path unshifted
};

Figures Summarise(const std::vector<FrameMeasure> &measures) {
  std::vector<double> lb, hnr, hf, h1, level;
  for (const FrameMeasure &m : measures) {
    lb.push_back(m.lb);
    hnr.push_back(m.hnr);
    hf.push_back(m.hf);
    h1.push_back(m.h1);
    level.push_back(m.level);
  }
  Figures f{Median(lb), Median(hnr), Median(hf), static_cast<int>(measures.size())};
  f.h1 = Median(h1);
  f.level = Median(level);
  return f;
}

// Every shift's level against the unshifted one of the same path.
void SetLevelChanges(Figures *shifts) {
  for (int i = 0; i < kShiftCount; ++i) shifts[i].levelChange = shifts[i].level - shifts[kUnshifted].level;
}

// ---------------------------------------------------------------------------------
// One sample's material

struct Sample {
  std::string name;
  fs::path folder;
  std::vector<double> x;
  std::vector<double> f0Ref;                  // f0.csv
  std::vector<std::vector<double>> apRefDb;   // ap.csv, kApBands values per frame
  std::vector<std::vector<double>> spRefDb;   // sp.csv, kSpPoints values per frame
  std::vector<int> steady;
};

Sample LoadSample(const fs::path &folder) {
  Sample s;
  s.name = folder.filename().string();
  s.folder = folder;
  s.x = ReadWave(folder / "input.wav");
  for (const auto &row : ReadCsv(folder / "f0.csv")) {
    if (row.size() < 2) Fail("short line in " + (folder / "f0.csv").string());
    s.f0Ref.push_back(Number(row[1], folder / "f0.csv"));
  }
  for (const auto &row : ReadCsv(folder / "ap.csv")) {
    if (row.size() < 1 + kApBands) Fail("short line in " + (folder / "ap.csv").string());
    std::vector<double> v;
    for (int b = 0; b < kApBands; ++b) v.push_back(Number(row[1 + b], folder / "ap.csv"));
    s.apRefDb.push_back(v);
  }
  for (const auto &row : ReadCsv(folder / "sp.csv")) {
    if (row.size() < 1 + kSpPoints) Fail("short line in " + (folder / "sp.csv").string());
    std::vector<double> v;
    for (int j = 0; j < kSpPoints; ++j) v.push_back(Number(row[1 + j], folder / "sp.csv"));
    s.spRefDb.push_back(v);
  }
  s.steady = SteadyFrames(s.x, s.f0Ref);
  return s;
}

// The reference's medians per file of a sample (measures.csv), with their frame count.
std::map<std::string, Figures> ReadReferenceMedians(const fs::path &folder) {
  std::map<std::string, Figures> out;
  for (const auto &row : ReadCsv(folder / "measures.csv")) {
    if (row.size() < 6) Fail("short line in " + (folder / "measures.csv").string());
    out[row[0]] = {Number(row[3], folder), Number(row[4], folder), Number(row[5], folder),
                   static_cast<int>(Number(row[2], folder))};
  }
  return out;
}

// ---------------------------------------------------------------------------------
// --check: the yardstick against the reference's own figures

struct RefFrame {
  std::string file;
  int shift, frame;
  double values[5];  // f0 nominal, f0 refined, LB, HNR, HF
};

bool CheckSample(Spectrum &spectrum, const Sample &s, double *maxDeviation, int *frames, int *framesBeyond) {
  std::vector<RefFrame> ref;
  for (const auto &row : ReadCsv(s.folder / "measures_frames.csv")) {
    if (row.size() < 9) Fail("short line in measures_frames.csv of " + s.name);
    RefFrame r;
    r.file = row[0];
    r.shift = static_cast<int>(Number(row[1], s.folder));
    r.frame = static_cast<int>(Number(row[2], s.folder));
    for (int v = 0; v < 5; ++v) r.values[v] = Number(row[4 + v], s.folder);
    ref.push_back(r);
  }
  const std::map<std::string, Figures> medians = ReadReferenceMedians(s.folder);
  // The files round Hz to 3 decimals and dB to 2, and f0.csv's 3 decimals, scaled by
  // the shift, carry into the nominal F0. Now and then that F0 moves a bin across a band
  // edge; such frames are counted, and may be at most one in a thousand of all.
  const double dbTolerance = 0.005 + 1e-9;
  bool ok = true;
  struct File {
    const char *name;
    int shift;
  } files[] = {{"input.wav", 0}, {"world_s0.wav", 0}, {"world_s5.wav", 5}, {"world_s12.wav", 12}};
  for (const File &file : files) {
    std::vector<double> y = std::string(file.name) == "input.wav" ? s.x : ReadWave(s.folder / file.name);
    std::vector<FrameMeasure> ours = MeasureFile(spectrum, y, s.x, s.f0Ref, s.steady, file.shift);
    std::vector<const RefFrame *> theirs;
    for (const RefFrame &r : ref)
      if (r.file == file.name) theirs.push_back(&r);
    const double hzTolerance = 0.0005 * (1 + std::pow(2.0, file.shift / 12.0)) + 1e-9;
    double worst[5] = {0, 0, 0, 0, 0};
    int beyond = 0;
    bool sameFrames = theirs.size() == ours.size();
    for (size_t i = 0; sameFrames && i < ours.size(); ++i) {
      sameFrames = theirs[i]->frame == ours[i].frame && theirs[i]->shift == file.shift;
      const double mine[5] = {ours[i].f0Nominal, ours[i].f0Refined, ours[i].lb, ours[i].hnr, ours[i].hf};
      bool within = true;
      for (int v = 0; v < 5; ++v) {
        const double d = std::fabs(mine[v] - theirs[i]->values[v]);
        worst[v] = std::max(worst[v], d);
        within = within && d <= (v < 2 ? hzTolerance : dbTolerance);
      }
      beyond += !within;
    }
    Figures f = Summarise(ours);
    double medianDeviation = INFINITY;
    const auto m = medians.find(file.name);
    if (m != medians.end()) {
      medianDeviation = std::max({std::fabs(f.lb - m->second.lb), std::fabs(f.hnr - m->second.hnr),
                                  std::fabs(f.hf - m->second.hf)});
      sameFrames = sameFrames && m->second.frames == f.frames;
    } else {
      sameFrames = false;
    }
    const bool fileOk = sameFrames && medianDeviation <= dbTolerance;
    for (int v = 2; v < 5; ++v) *maxDeviation = std::max(*maxDeviation, worst[v]);
    *frames += static_cast<int>(ours.size());
    *framesBeyond += beyond;
    std::printf("| %s | %s | %zu / %zu | %s | %.4f | %.4f | %.4f | %.4f | %.4f | %d | %.4f | %s |\n", s.name.c_str(),
                file.name, ours.size(), theirs.size(), sameFrames ? "same" : "DIFFER", worst[0], worst[1], worst[2],
                worst[3], worst[4], beyond, medianDeviation, !fileOk ? "FAIL" : beyond ? "ok, edge" : "ok");
    ok = ok && fileOk;
  }
  return ok;
}

// ---------------------------------------------------------------------------------
// Our analysis and our synthesizer

struct Analysis {
  int frames = 0, fftSize = 0, bins = 0;
  std::vector<double> time, f0, envelope, aperiodicity;
  std::vector<double *> envelopeRows, aperiodicityRows;
};

// The engine's analysis settings on the recording as it is (input.wav is already
// normalised the engine's way). With f0Given, D4C and CheapTrick run on that F0 instead.
Analysis Analyse(const std::vector<double> &x, const std::vector<double> *f0Given = nullptr,
                 double gateThreshold = kAnalysisThreshold) {
  Analysis a;
  const int length = static_cast<int>(x.size());
  a.frames = GetSamplesForHarvest(kRate, length, kAnalysisFramePeriod);
  a.fftSize = AnalysisFftSize(kRate);
  a.bins = a.fftSize / 2 + 1;
  a.time.resize(a.frames);
  a.f0.resize(a.frames);
  HarvestOption harvest;
  InitializeHarvestOption(&harvest);
  harvest.f0_floor = kAnalysisF0Floor;
  harvest.f0_ceil = kAnalysisF0Ceil;
  harvest.frame_period = kAnalysisFramePeriod;
  Harvest(x.data(), length, kRate, &harvest, a.time.data(), a.f0.data());
  if (f0Given) {
    if (static_cast<int>(f0Given->size()) != a.frames) Fail("f0.csv does not have one line per frame");
    a.f0 = *f0Given;
  }
  a.envelope.assign(static_cast<size_t>(a.frames) * a.bins, 0.0);
  a.aperiodicity.assign(static_cast<size_t>(a.frames) * a.bins, 0.0);
  for (int i = 0; i < a.frames; ++i) {
    a.envelopeRows.push_back(a.envelope.data() + static_cast<size_t>(i) * a.bins);
    a.aperiodicityRows.push_back(a.aperiodicity.data() + static_cast<size_t>(i) * a.bins);
  }
  CheapTrickOption cheapTrick;
  InitializeCheapTrickOption(kRate, &cheapTrick);
  cheapTrick.q1 = kAnalysisQ1;
  cheapTrick.f0_floor = kAnalysisEnvelopeF0Floor;
  cheapTrick.fft_size = a.fftSize;
  CheapTrick(x.data(), length, kRate, a.time.data(), a.f0.data(), a.frames, &cheapTrick, a.envelopeRows.data());
  D4COption d4c;
  InitializeD4COption(&d4c);
  d4c.threshold = gateThreshold;
  D4C(x.data(), length, kRate, a.time.data(), a.f0.data(), a.frames, a.fftSize, &d4c, a.aperiodicityRows.data());
  return a;
}

// Streams the analysis through the synthesizer with every F0 shifted. sharedRows: every
// frame is copied into one row pair that is handed over each time and refilled for the
// next frame, the renderer's way, and every block that frame makes ready is made before
// the refill. Otherwise each frame is handed its own rows. The last frame is repeated to
// flush the stream, as the reference renders were made.
std::vector<double> Synthesize(const Analysis &a, int shift, bool sharedRows, size_t length) {
  WorldSynthesizer synth;
  InitializeSynthesizer(kRate, kAnalysisFramePeriod, a.fftSize, 64, 100, &synth);
  if (!synth.state) Fail("the synthesizer cannot be set up");
  const double ratio = std::pow(2.0, shift / 12.0);
  std::vector<double> envelope(a.bins), aperiodicity(a.bins);
  double *sharedEnvelope = envelope.data(), *sharedAperiodicity = aperiodicity.data();
  std::vector<double> out;
  out.reserve(length + 64);
  const int flush = 60;
  for (int i = 0; i < a.frames + flush && out.size() < length; ++i) {
    const int row = std::min(i, a.frames - 1);
    double f0 = a.f0[row] * ratio;
    double **env, **ap;
    if (sharedRows) {
      std::copy(a.envelopeRows[row], a.envelopeRows[row] + a.bins, envelope.begin());
      std::copy(a.aperiodicityRows[row], a.aperiodicityRows[row] + a.bins, aperiodicity.begin());
      env = &sharedEnvelope;
      ap = &sharedAperiodicity;
    } else {
      env = const_cast<double **>(&a.envelopeRows[row]);
      ap = const_cast<double **>(&a.aperiodicityRows[row]);
    }
    if (AddParameters(&f0, 1, env, ap, &synth) != 1) Fail("the synthesizer refused a frame");
    while (Synthesis2(&synth) == 1) out.insert(out.end(), synth.buffer, synth.buffer + synth.buffer_size);
  }
  DestroySynthesizer(&synth);
  out.resize(length, 0.0);
  return out;
}

// ---------------------------------------------------------------------------------
// F0 and aperiodicity against the reference analysis

struct F0Agreement {
  double medianCents = NAN, shareOver50 = NAN, voicingAgreement = NAN;
  std::vector<double> cents;  // |cents| of the frames voiced in both
  int agree = 0, frames = 0;
};

F0Agreement CompareF0(const std::vector<double> &ours, const std::vector<double> &ref) {
  F0Agreement out;
  std::vector<double> cents;
  int agree = 0;
  const size_t n = std::min(ours.size(), ref.size());
  for (size_t i = 0; i < n; ++i) {
    agree += (ours[i] > 0) == (ref[i] > 0);
    if (ours[i] > 0 && ref[i] > 0) cents.push_back(std::fabs(1200.0 * std::log2(ours[i] / ref[i])));
  }
  out.medianCents = Median(cents);
  if (!cents.empty())
    out.shareOver50 = static_cast<double>(std::count_if(cents.begin(), cents.end(), [](double c) { return c > 50; })) /
                      cents.size();
  if (n) out.voicingAgreement = static_cast<double>(agree) / n;
  out.cents = cents;
  out.agree = agree;
  out.frames = static_cast<int>(n);
  return out;
}

// Mean |dB difference| per band over the frames voiced in both F0 tracks. apPower: the
// values are power ratios (dB = 10 log10); otherwise amplitude ratios (dB = 20 log10).
std::vector<double> CompareAperiodicity(const Analysis &a, const Sample &s, bool apPower, int *framesUsed) {
  std::vector<double> sum(kApBands, 0.0);
  int count = 0;
  const double scale = apPower ? 10.0 : 20.0;
  const int n = std::min<int>(a.frames, static_cast<int>(std::min(s.apRefDb.size(), s.f0Ref.size())));
  std::vector<double> db(a.bins);
  for (int i = 0; i < n; ++i) {
    if (!(a.f0[i] > 0 && s.f0Ref[i] > 0)) continue;
    for (int k = 0; k < a.bins; ++k) db[k] = scale * std::log10(std::max(a.aperiodicityRows[i][k], 1e-300));
    for (int b = 0; b < kApBands; ++b) {
      const double p = b * kApBandStep * a.fftSize / kRate;
      const int k = std::min(static_cast<int>(p), a.bins - 2);
      const double frac = p - k;
      const double v = (1 - frac) * db[k] + frac * db[k + 1];
      sum[b] += std::fabs(v - s.apRefDb[i][b]);
    }
    ++count;
  }
  for (double &v : sum) v = count ? v / count : NAN;
  *framesUsed = count;
  return sum;
}

// Frames the voicing gate made fully aperiodic: voiced by F0, yet aperiodic at 500 Hz,
// where a voiced frame that passed the gate reads tens of dB below 0. The same reading
// finds WORLD's gated frames in ap.csv.
constexpr double kGatedBelowDb = -1.0;
int GatedFrames(const Analysis &a, const std::vector<double> &f0, std::vector<bool> *gated) {
  const int k = static_cast<int>(std::lround(500.0 * a.fftSize / kRate));
  gated->assign(a.frames, false);
  int count = 0;
  for (int i = 0; i < a.frames && i < static_cast<int>(f0.size()); ++i) {
    // The row is an amplitude ratio or a power ratio; either is 1 when gated.
    if (f0[i] > 0 && a.aperiodicityRows[i][k] > std::pow(10.0, kGatedBelowDb / 10.0)) {
      (*gated)[i] = true;
      ++count;
    }
  }
  return count;
}

double SummaryBelow(const std::vector<double> &bands) {
  double sum = 0;
  int n = 0;
  for (int b = 0; b < kApBands; ++b)
    if (b * kApBandStep < kSummaryBelowHz) {
      sum += bands[b];
      ++n;
    }
  return n ? sum / n : NAN;
}

// Our envelope against sp.csv, in dB (ours minus the reference), on the frames f0.csv
// voices: per band of kSpBandEdges, the median over those frames and the band's points.
// Between bins our envelope is read linearly in dB, as the reference's points were.
std::vector<double> CompareEnvelope(const Analysis &a, const Sample &s) {
  std::vector<std::vector<double>> diffs(kSpBands);
  const int n = std::min<int>(a.frames, static_cast<int>(std::min(s.spRefDb.size(), s.f0Ref.size())));
  for (int i = 0; i < n; ++i) {
    if (!(s.f0Ref[i] > 0)) continue;
    for (int j = 0; j < kSpPoints; ++j) {
      const double f = SpPointHz(j);
      const double p = f * a.fftSize / kRate;
      const int k = std::min(static_cast<int>(p), a.bins - 2);
      const double frac = p - k;
      const double v = (1 - frac) * 10.0 * std::log10(a.envelopeRows[i][k]) + frac * 10.0 * std::log10(a.envelopeRows[i][k + 1]);
      int b = 0;
      while (b + 1 < kSpBands && f >= kSpBandEdges[b + 1]) ++b;
      diffs[b].push_back(v - s.spRefDb[i][j]);
    }
  }
  std::vector<double> out;
  for (const auto &d : diffs) out.push_back(Median(d));
  return out;
}

// ---------------------------------------------------------------------------------
// The whole engine

struct OtoLine {
  std::string file, alias;  // code page 932 bytes as in oto.ini
};

std::vector<OtoLine> ReadOto(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path.string());
  std::vector<OtoLine> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const size_t comma = line.find(',', eq);
    lines.push_back({line.substr(0, eq), line.substr(eq + 1, comma == std::string::npos ? std::string::npos : comma - eq - 1)});
  }
  return lines;
}

// The bank's sample that input.wav was cut from: the same samples after the analysis's
// peak normalisation, to the 16-bit rounding of input.wav.
std::string FindBankFile(const fs::path &bank, const std::vector<OtoLine> &oto, const std::vector<double> &x) {
  std::vector<std::string> seen;
  for (const OtoLine &line : oto) {
    if (std::find(seen.begin(), seen.end(), line.file) != seen.end()) continue;
    seen.push_back(line.file);
    const std::string native = sorane::U16ToUtf8(sorane::Cp932ToU16(line.file));
    std::error_code ec;
    if (!fs::exists(bank / native, ec)) continue;
    std::vector<double> y = ReadWave(bank / native);
    if (y.size() < x.size()) continue;
    NormalisePeak(y.data(), static_cast<int32_t>(y.size()));
    bool same = true;
    for (size_t i = 0; same && i < x.size(); ++i) same = std::fabs(y[i] - x[i]) <= 1.01 / 32768;
    if (same) return line.file;
  }
  return {};
}

// The aliases of a sample that sing its first syllable: the syllable is what its "- X"
// alias sings, and every alias of the same sample ending in " X" sings it too ("e え",
// "a ば").
std::vector<std::string> VowelAliases(const std::vector<OtoLine> &oto, const std::string &file) {
  std::string syllable;
  for (const OtoLine &line : oto)
    if (line.file == file && line.alias.rfind("- ", 0) == 0) {
      syllable = line.alias.substr(2);
      break;
    }
  std::vector<std::string> aliases;
  if (syllable.empty()) return aliases;
  for (const OtoLine &line : oto) {
    if (line.file != file) continue;
    const size_t space = line.alias.find(' ');
    if (space != std::string::npos && line.alias.substr(space + 1) == syllable &&
        std::find(aliases.begin(), aliases.end(), line.alias) == aliases.end())
      aliases.push_back(line.alias);
  }
  return aliases;
}

// A temporary copy of the bank: the analysis writes its files beside the samples, and
// the material's folder is never written to.
struct TempBank {
  fs::path root, bank;
  explicit TempBank(const fs::path &source) {
    std::string pattern = (fs::temp_directory_path() / "voice_quality.XXXXXX").string();
    if (!mkdtemp(pattern.data())) Fail("cannot make a temporary folder");
    root = pattern;
    bank = root / "bank";
    std::error_code ec;
    fs::create_directory(bank, ec);
    for (const auto &entry : fs::directory_iterator(source)) {
      if (!entry.is_regular_file()) continue;
      fs::copy_file(entry.path(), bank / entry.path().filename(), ec);
      if (ec) Fail("cannot copy " + entry.path().string() + ": " + ec.message());
      fs::permissions(bank / entry.path().filename(), fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::add, ec);
    }
  }
  ~TempBank() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// At 120 bpm: a rest of 1 s, longer than any preutterance, so that the note is not
// squeezed; then a note of 0.5 s, a common sung length, over which the vowel part is
// stretched 2 to 3 times.
constexpr int kRestTicks = 960;
constexpr int kNoteTicks = 480;

// Where the renderer reads the note's sample, in its own timing functions: the head
// (onset minus preutterance) to the tail, the consonant part at its own speed, the rest
// of the usable part stretched over the rest of the note. A window counts only where the
// note sounds at full weight (past the overlap, before the fade-out) and past the
// consonant part.
struct NotePlacement {
  NoteTiming timing{};
  AliasEntry entry{};
  int32_t frameTotal = 0;
  int64_t fullFrom = 0, fullTo = 0;
  int32_t SourceFrame(int64_t t) const { return sourceFrameSlot0(timing, &entry, frameTotal, t); }
};

std::string Ust(const std::string &aliasCp932) {
  std::string t = "[#VERSION]\r\nUST Version1.2\r\n[#SETTING]\r\nTempo=120.00\r\nTracks=1\r\nProjectName=bench\r\nMode2=True\r\n";
  t += "[#0000]\r\nLength=" + std::to_string(kRestTicks) + "\r\nLyric=R\r\nNoteNum=60\r\nIntensity=100\r\n";
  t += "[#0001]\r\nLength=" + std::to_string(kNoteTicks) + "\r\nLyric=" + aliasCp932 + "\r\nNoteNum=60\r\nIntensity=100\r\n";
  return t + "[#TRACKEND]\r\n";
}

void Check(int32_t rc, const char *what) {
  if (rc != SORLIB_OK) Fail(std::string(what) + " failed with result " + std::to_string(rc));
}

// Sings one alias at `cents` (flat, the control track's pitch set frame by frame) and
// returns the left channel with the note's timing.
std::vector<double> RenderNote(const TempBank &temp, const std::string &fileCp932, const std::string &aliasCp932,
                               int32_t cents, NotePlacement *placement, int64_t sampleLength) {
  const fs::path score = temp.root / "score.ust";
  {
    std::ofstream out(score, std::ios::binary);
    out << Ust(aliasCp932);
    if (!out) Fail("cannot write the score");
  }
  SorLibProject project = nullptr;
  Check(SorLibCreateProject(&project), "SorLibCreateProject");
  SorLibVoiceTrack track = nullptr;
  Check(SorLibGetVoiceTrackHandle(project, 0, &track), "SorLibGetVoiceTrackHandle");
  const std::u16string scorePath = sorane::PathFromNative(score.string());
  const int32_t loaded = SorLibLoadUstFileW(project, 0, scorePath.c_str(), u"");
  if (loaded != SORLIB_OK && loaded != SORLIB_ERR_PATH_NOT_FOUND) Check(loaded, "SorLibLoadUstFileW");
  const std::u16string bankPath = sorane::PathFromNative(temp.bank.string());
  Check(SorLibSetVoiceW(project, 0, 0, bankPath.c_str()), "SorLibSetVoiceW");
  Check(SorLibConvertVoiceTrack(track, 1), "SorLibConvertVoiceTrack");
  Check(SorLibStartCreatingFrqFile(project), "SorLibStartCreatingFrqFile");
  Check(SorLibWaitCreatingFrqFile(project), "SorLibWaitCreatingFrqFile");
  std::error_code ec;
  if (!fs::exists(temp.bank / (sorane::U16ToUtf8(sorane::Cp932ToU16(fileCp932)) + ".orv"), ec))
    Fail("the analysis run left no analysis file for the note's sample");

  const int32_t alias = SorLibGetAliasNum(track, 0, 0);  // the rest is no note
  SorLibVoice handle = nullptr;
  Check(SorLibGetVoiceHandle(project, 0, 0, &handle), "SorLibGetVoiceHandle");
  const VoiceBank *voice = reinterpret_cast<const VoiceBank *>(handle);  // the engine's record behind it
  if (!voice || alias < 0 || alias >= voice->aliasCount ||
      sorane::U16ToCp932(std::u16string(voice->aliases[alias].alias)) != aliasCp932)
    Fail("the score's note did not find its alias in the copied bank (alias index " + std::to_string(alias) +
         (voice && alias >= 0 && alias < voice->aliasCount
              ? ", which is \"" + sorane::U16ToUtf8(std::u16string(voice->aliases[alias].alias)) + "\")"
              : ")"));
  placement->entry = voice->aliases[alias];
  placement->timing = computeNoteTiming(*TrackFromHandle(track)->score, 0, voice);
  placement->frameTotal = GetSamplesForHarvest(kRate, static_cast<int>(sampleLength), kAnalysisFramePeriod);
  placement->fullFrom = placement->timing.head + std::max(placement->timing.overlap,
                                                          static_cast<int64_t>(msToSamples(placement->entry.consonant)));
  placement->fullTo = placement->timing.tail - placement->timing.nextOverlap;

  uint32_t length = 0;
  Check(SorLibGetProjectLength(project, SORLIB_UNIT_SAMPLES, &length), "SorLibGetProjectLength");
  for (int32_t frame = 0; frame < static_cast<int32_t>(length / 220) + 2; ++frame)
    SorLibSetControlPrm(track, frame, SORLIB_CTRLPRM_PITCH, cents);
  std::vector<double> stereo(2 * static_cast<size_t>(length));
  Check(SorLibSynthesize(project, 0, static_cast<int32_t>(length), stereo.data()), "SorLibSynthesize");
  SorLibDeleteProject(project);
  std::vector<double> left(length);
  for (uint32_t i = 0; i < length; ++i) left[i] = stereo[2 * i];
  return left;
}

// The rendered note measured on the 5 ms grid of the track: a frame counts when its
// whole window lies where the note sounds at full weight past the consonant, and the
// sample frame the renderer reads at the window's centre is one of the recording's
// steady frames. Its F0 is the sung one, its HF reference that sample frame's input.
void MeasureNote(Spectrum &spectrum, const Sample &s, const std::vector<double> &y, const NotePlacement &note, double f0,
                 std::vector<FrameMeasure> *out) {
  for (int k = 0;; ++k) {
    const int64_t c = FrameCentre(k);
    if (c + kHalfWindow - 1 >= note.fullTo || c + kHalfWindow - 1 >= static_cast<int64_t>(y.size())) break;
    if (c - kHalfWindow < note.fullFrom) continue;
    const int j = note.SourceFrame(c);
    if (!std::binary_search(s.steady.begin(), s.steady.end(), j)) continue;
    FrameMeasure m = MeasureFrame(spectrum.Power(y, c), spectrum.Power(s.x, FrameCentre(j)), f0);
    m.frame = j;
    out->push_back(m);
  }
}

// What the analysis file keeps of the envelope: a bank sample analysed in memory (the
// vocoder path) and through its analysis file (the engine path), on the loud voiced
// frames (voiced, window power within 20 dB of the sample's loudest voiced frame).
constexpr double kLossBandEdges[] = {2000, 4000, 6000, 8000, 11000};
constexpr int kLossBands = 4;
constexpr double kLossLimitDb = 6.0;

struct ThroughFile {
  int loudFrames = 0;
  double shareLosing[kLossBands] = {NAN, NAN, NAN, NAN};  // frames losing more than 6 dB
  double medianLoss[kLossBands] = {NAN, NAN, NAN, NAN};   // dB, memory over file
  double shareOff = NAN;      // values of voiced frames read back more than 0.01 dB off
  double shareClipped = NAN;  // values above 1 read back lower
};

ThroughFile CompareThroughFile(const TempBank &temp, const fs::path &wave) {
  std::vector<double> x = ReadWave(wave);
  NormalisePeak(x.data(), static_cast<int32_t>(x.size()));
  const Analysis a = Analyse(x);
  const fs::path file = temp.root / "through_file.orv";
  const std::u16string wave16 = sorane::PathFromNative(wave.string()), file16 = sorane::PathFromNative(file.string());
  Check(AnalyseSample(wave16.c_str(), file16.c_str(), kAnalysisF0Floor, kAnalysisF0Ceil), "AnalyseSample");
  AnalysisData *data = nullptr;
  Check(ReadAnalysisFile(file16.c_str(), &data, 0, 0), "ReadAnalysisFile");
  std::unique_ptr<AnalysisData, void (*)(AnalysisData *)> owned(data, ReleaseAnalysisData);
  if (data->frameTotal != a.frames || data->fftSize != a.fftSize) Fail("the analysis file's frames differ from ours");

  std::vector<double> power(a.frames, -INFINITY);
  double loudest = -INFINITY;
  for (int i = 0; i < a.frames; ++i) {
    if (!(a.f0[i] > 0)) continue;
    const int64_t c = FrameCentre(i);
    double e = 0;
    for (int64_t m = c - 1024; m < c + 1024; ++m)
      if (m >= 0 && m < static_cast<int64_t>(x.size())) e += x[m] * x[m];
    power[i] = 10.0 * std::log10(e / 2048 + 1e-300);
    loudest = std::max(loudest, power[i]);
  }
  ThroughFile out;
  std::vector<double> loss[kLossBands];
  int64_t values = 0, off = 0, above = 0, clipped = 0;
  for (int i = 0; i < a.frames; ++i) {
    if (!(a.f0[i] > 0)) continue;
    const double *memory = a.envelopeRows[i];
    const float *stored = data->envelope[i];
    for (int k = 0; k < a.bins; ++k) {
      const double d = 10.0 * std::log10(memory[k] / stored[k]);
      ++values;
      off += std::fabs(d) > 0.01;
      if (memory[k] > 1.0) {
        ++above;
        clipped += d > 0.01;
      }
    }
    if (power[i] < loudest - 20.0) continue;
    ++out.loudFrames;
    for (int b = 0; b < kLossBands; ++b) {
      double m = 0, f = 0;
      for (int k = 0; k < a.bins; ++k) {
        const double hz = static_cast<double>(k) * kRate / a.fftSize;
        if (hz < kLossBandEdges[b] || hz >= kLossBandEdges[b + 1]) continue;
        m += memory[k];
        f += stored[k];
      }
      loss[b].push_back(10.0 * std::log10(m / f));
    }
  }
  for (int b = 0; b < kLossBands; ++b) {
    out.medianLoss[b] = Median(loss[b]);
    if (!loss[b].empty())
      out.shareLosing[b] = static_cast<double>(std::count_if(loss[b].begin(), loss[b].end(),
                                                             [](double v) { return v > kLossLimitDb; })) /
                           loss[b].size();
  }
  if (values) out.shareOff = static_cast<double>(off) / values;
  out.shareClipped = above ? static_cast<double>(clipped) / above : 0.0;
  return out;
}

// ---------------------------------------------------------------------------------
// Report

struct SampleResult {
  std::string name;
  int steadyFrames = 0;
  Figures input[kShiftCount], world[kShiftCount], shared[kShiftCount], ownRows[kShiftCount], engine[kShiftCount];
  bool hasWorld = false, hasEngine = false;
  int engineNotes = 0;
  F0Agreement f0;
  std::vector<double> apOurF0, apRefF0;
  std::vector<double> envelopeRefF0;  // ours minus sp.csv per band, on f0.csv's F0
  ThroughFile throughFile;
  int apFramesOurF0 = 0, apFramesRefF0 = 0;
  int gateOurs = 0, gateWorld = 0, gateBoth = 0;  // on f0.csv's F0
};

std::string Fmt(double v, bool sign = true) {
  if (!std::isfinite(v)) return "n/a";
  char b[32];
  std::snprintf(b, sizeof b, sign ? "%+.1f" : "%.1f", v);
  return b;
}

struct Column {
  const char *label;
  double Figures::*value;
};

// One table of figures per shift, for every sample and path, then the medians over the
// samples. The recording has only the unshifted column; the reference renders only the
// shifts they were made at.
void PrintFiguresTable(const std::vector<SampleResult> &results, bool engine, const std::string &title,
                       const std::vector<Column> &columns) {
  std::printf("\n### %s; last block: medians over the %zu samples\n\n| sample | path |", title.c_str(), results.size());
  std::string rule = "|---|---|";
  for (const Column &c : columns)
    for (int shift : kShifts) {
      std::printf(" %s %s%d |", c.label, shift > 0 ? "+" : "", shift);
      rule += "---|";
    }
  std::printf("\n%s\n", rule.c_str());
  auto row = [&](const std::string &name, const char *path, const Figures *f, bool unshiftedOnly) {
    std::printf("| %s | %s |", name.c_str(), path);
    for (const Column &c : columns)
      for (int i = 0; i < kShiftCount; ++i)
        std::printf(" %s |", unshiftedOnly && i != kUnshifted ? "" : Fmt(f[i].*c.value).c_str());
    std::printf("\n");
  };
  auto medianOf = [&](auto pick) {
    std::vector<Figures> f(kShiftCount);
    for (int i = 0; i < kShiftCount; ++i)
      for (const Column &c : columns) {
        std::vector<double> v;
        for (const SampleResult &r : results)
          if (const Figures *g = pick(r)) v.push_back(g[i].*c.value);
        f[i].*c.value = Median(v);
      }
    return f;
  };
  auto block = [&](const std::string &name, const SampleResult *r) {
    auto get = [&](auto pick) { return r ? std::vector<Figures>(pick(*r), pick(*r) + kShiftCount) : medianOf(pick); };
    auto input = [](const SampleResult &s) -> const Figures * { return s.input; };
    auto world = [](const SampleResult &s) -> const Figures * { return s.hasWorld ? s.world : nullptr; };
    auto shared = [](const SampleResult &s) -> const Figures * { return s.shared; };
    auto own = [](const SampleResult &s) -> const Figures * { return s.ownRows; };
    auto eng = [](const SampleResult &s) -> const Figures * { return s.hasEngine ? s.engine : nullptr; };
    row(name, "recording", get(input).data(), true);
    if (!r || r->hasWorld) row(name, "reference (measures.csv), own rows", get(world).data(), false);
    const bool quotedHere = std::any_of(columns.begin(), columns.end(), [](const Column &c) {
      return c.value == &Figures::lb || c.value == &Figures::hnr;
    });
    if (!r && quotedHere) {
      Figures quoted[kShiftCount];
      for (int i = 0; i < kShiftCount; ++i) {
        quoted[i].lb = kWorldSharedLb[i];
        quoted[i].hnr = kWorldSharedHnr[i];
      }
      row(name, "reference, shared rows (quoted)", quoted, false);
    }
    row(name, "ours, shared rows", get(shared).data(), false);
    row(name, "ours, own rows", get(own).data(), false);
    if (engine && (!r || r->hasEngine)) row(name, "ours, whole engine", get(eng).data(), false);
  };
  for (const SampleResult &r : results) block(r.name, &r);
  block("**median**", nullptr);
}

void PrintAnalysisTables(const std::vector<SampleResult> &results, bool apPower) {
  std::printf("\n### Our F0 against f0.csv; our aperiodicity against ap.csv (read as %s ratios)\n\n",
              apPower ? "power" : "amplitude");
  std::printf("| sample | median abs cents | share > 50 cents | voicing agreement | AP mean abs dB < 6 kHz, our F0 | "
              "AP < 6 kHz, f0.csv F0 | steady frames | engine notes / frames |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  std::vector<double> cents, over, agree, apOur, apRef;
  for (const SampleResult &r : results) {
    const double a = SummaryBelow(r.apOurF0), b = SummaryBelow(r.apRefF0);
    std::printf("| %s | %.1f | %.1f %% | %.1f %% | %.2f | %.2f | %d | %d / %d |\n", r.name.c_str(), r.f0.medianCents,
                100 * r.f0.shareOver50, 100 * r.f0.voicingAgreement, a, b, r.steadyFrames, r.engineNotes,
                r.engine[kUnshifted].frames);
    cents.push_back(r.f0.medianCents);
    over.push_back(r.f0.shareOver50);
    agree.push_back(r.f0.voicingAgreement);
    apOur.push_back(a);
    apRef.push_back(b);
  }
  std::printf("| **median** | %.1f | %.1f %% | %.1f %% | %.2f | %.2f | | |\n", Median(cents), 100 * Median(over),
              100 * Median(agree), Median(apOur), Median(apRef));
  std::vector<double> pooled;
  int agreeAll = 0, framesAll = 0;
  for (const SampleResult &r : results) {
    pooled.insert(pooled.end(), r.f0.cents.begin(), r.f0.cents.end());
    agreeAll += r.f0.agree;
    framesAll += r.f0.frames;
  }
  const double overAll = pooled.empty() ? NAN
                                        : static_cast<double>(std::count_if(pooled.begin(), pooled.end(),
                                                                            [](double c) { return c > 50; })) /
                                              pooled.size();
  std::printf("| **all frames pooled** | %.1f | %.1f %% | %.1f %% | | | | |\n", Median(pooled), 100 * overAll,
              framesAll ? 100.0 * agreeAll / framesAll : NAN);

  std::printf("\nAperiodicity, mean abs dB difference per band over the frames voiced in both F0 tracks (the mean "
              "over each sample's frames, then the median over the samples):\n\n");
  std::printf("| band Hz |");
  for (int b = 0; b < kApBands; b += 2) std::printf(" %d |", static_cast<int>(b * kApBandStep));
  std::printf("\n|---|");
  for (int b = 0; b < kApBands; b += 2) std::printf("---|");
  auto bandRow = [&](const char *name, bool ours) {
    std::printf("\n| %s |", name);
    for (int b = 0; b < kApBands; b += 2) {
      std::vector<double> v;
      for (const SampleResult &r : results) v.push_back(ours ? r.apOurF0[b] : r.apRefF0[b]);
      std::printf(" %.1f |", Median(v));
    }
  };
  bandRow("our F0", true);
  bandRow("f0.csv F0", false);
  std::printf("\n");

  std::printf("\nEnvelope against sp.csv on f0.csv's F0: median dB difference (ours minus the reference) over the "
              "voiced frames and the band's points; last row: the median over the samples\n\n| sample |");
  for (int b = 0; b < kSpBands; ++b)
    std::printf(" %g-%g Hz |", kSpBandEdges[b], std::min(kSpBandEdges[b + 1], 11000.0));
  std::printf("\n|---|");
  for (int b = 0; b < kSpBands; ++b) std::printf("---|");
  std::printf("\n");
  for (const SampleResult &r : results) {
    std::printf("| %s |", r.name.c_str());
    for (int b = 0; b < kSpBands; ++b) std::printf(" %s |", Fmt(r.envelopeRefF0[b]).c_str());
    std::printf("\n");
  }
  std::printf("| **median** |");
  for (int b = 0; b < kSpBands; ++b) {
    std::vector<double> v;
    for (const SampleResult &r : results) v.push_back(r.envelopeRefF0[b]);
    std::printf(" %s |", Fmt(Median(v)).c_str());
  }
  std::printf("\n");

  int ours = 0, world = 0, both = 0;
  std::printf("\nD4C's voicing gate on f0.csv's F0: frames made fully aperiodic though voiced\n\n"
              "| sample | ours | WORLD (ap.csv) | both |\n|---|---|---|---|\n");
  for (const SampleResult &r : results) {
    std::printf("| %s | %d | %d | %d |\n", r.name.c_str(), r.gateOurs, r.gateWorld, r.gateBoth);
    ours += r.gateOurs;
    world += r.gateWorld;
    both += r.gateBoth;
  }
  std::printf("| **all** | %d | %d | %d |\n", ours, world, both);
}

void PrintThroughFileTable(const std::vector<SampleResult> &results) {
  std::printf("\n### The envelope through the analysis file against the analysis in memory (the vocoder path), "
              "on each bank sample's loud voiced frames: share of frames losing more than %.0f dB per band, and "
              "the median loss (dB)\n\n| sample | loud frames |",
              kLossLimitDb);
  for (int b = 0; b < kLossBands; ++b) std::printf(" > %.0f dB %g-%g kHz |", kLossLimitDb, kLossBandEdges[b] / 1000, kLossBandEdges[b + 1] / 1000);
  for (int b = 0; b < kLossBands; ++b) std::printf(" loss %g-%g kHz |", kLossBandEdges[b] / 1000, kLossBandEdges[b + 1] / 1000);
  std::printf(" voiced values off > 0.01 dB | values above 1 clipped |\n|---|---|");
  for (int b = 0; b < 2 * kLossBands + 2; ++b) std::printf("---|");
  std::printf("\n");
  auto row = [](const std::string &name, const ThroughFile &t) {
    std::printf("| %s | %d |", name.c_str(), t.loudFrames);
    for (int b = 0; b < kLossBands; ++b) std::printf(" %.1f %% |", 100 * t.shareLosing[b]);
    for (int b = 0; b < kLossBands; ++b) std::printf(" %s |", Fmt(t.medianLoss[b]).c_str());
    std::printf(" %.1f %% | %.1f %% |\n", 100 * t.shareOff, 100 * t.shareClipped);
  };
  ThroughFile median;
  std::vector<double> loud, off, clipped;
  for (const SampleResult &r : results) {
    row(r.name, r.throughFile);
    loud.push_back(r.throughFile.loudFrames);
    off.push_back(r.throughFile.shareOff);
    clipped.push_back(r.throughFile.shareClipped);
  }
  for (int b = 0; b < kLossBands; ++b) {
    std::vector<double> share, loss;
    for (const SampleResult &r : results) {
      share.push_back(r.throughFile.shareLosing[b]);
      loss.push_back(r.throughFile.medianLoss[b]);
    }
    median.shareLosing[b] = Median(share);
    median.medianLoss[b] = Median(loss);
  }
  median.loudFrames = static_cast<int>(Median(loud));
  median.shareOff = Median(off);
  median.shareClipped = Median(clipped);
  row("**median**", median);
}

struct Options {
  fs::path folder;
  bool check = false, apPower = false, engine = true;
  std::string only;
  std::vector<fs::path> speech;
  double gateThreshold = kAnalysisThreshold;
};

Options ParseOptions(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--check") {
      o.check = true;
    } else if (a == "--ap-power") {
      o.apPower = true;
    } else if (a == "--no-engine") {
      o.engine = false;
    } else if (a == "--only" && i + 1 < argc) {
      o.only = argv[++i];
    } else if (a == "--speech" && i + 1 < argc) {
      o.speech.push_back(argv[++i]);
    } else if (a == "--gate-threshold" && i + 1 < argc) {
      o.gateThreshold = std::atof(argv[++i]);
    } else if (a == "-h" || a == "--help") {
      std::printf(
          "usage: voice_quality [--check] [--ap-power] [--no-engine] [--only SAMPLE] FOLDER\n"
          "  FOLDER       samples with input.wav, f0.csv, ap.csv, world_s*.wav, measures*.csv, and bank/\n"
          "  --check      only compare the yardstick with measures_frames.csv and measures.csv\n"
          "  --ap-power   read our aperiodicity as a power ratio (dB = 10 log10), not an amplitude ratio\n"
          "  --no-engine  skip the renders through the whole engine\n"
          "  --only S     one sample folder\n"
          "  --speech W   (repeatable, no FOLDER then) a 44,100 Hz WAV of speech: how often the voicing gate\n"
          "               makes frames our F0 voices fully aperiodic\n"
          "  --gate-threshold T  the gate's threshold for --speech (default: the engine's)\n");
      std::exit(0);
    } else if (!a.empty() && a[0] == '-') {
      Fail("unknown option " + a + " (see --help)");
    } else if (o.folder.empty()) {
      o.folder = a;
    } else {
      Fail("more than one folder given");
    }
  }
  if (o.folder.empty() && o.speech.empty()) Fail("no folder given (see --help)");
  return o;
}

// Speech has no reference analysis here: the gate is counted on our own F0.
int RunSpeech(const Options &options) {
  std::printf("Voicing gate at threshold %.2f\n\n| speech | frames | voiced by our F0 | gated |\n|---|---|---|---|\n",
              options.gateThreshold);
  for (const fs::path &file : options.speech) {
    const Analysis a = Analyse(ReadWave(file), nullptr, options.gateThreshold);
    std::vector<bool> gated;
    const int count = GatedFrames(a, a.f0, &gated);
    const int voiced = static_cast<int>(std::count_if(a.f0.begin(), a.f0.end(), [](double f) { return f > 0; }));
    std::printf("| %s | %d | %d | %d |\n", file.filename().string().c_str(), a.frames, voiced, count);
  }
  return 0;
}

int Run(const Options &options) {
  if (!options.speech.empty()) return RunSpeech(options);
  std::error_code ec;
  if (!fs::is_directory(options.folder, ec)) Fail(options.folder.string() + " is not a folder");
  std::vector<fs::path> folders;
  for (const auto &entry : fs::directory_iterator(options.folder))
    if (entry.is_directory() && fs::exists(entry.path() / "input.wav") &&
        (options.only.empty() || entry.path().filename() == options.only))
      folders.push_back(entry.path());
  std::sort(folders.begin(), folders.end());
  if (folders.empty()) Fail("no sample folders (with input.wav) in " + options.folder.string());

  Spectrum spectrum;
  if (options.check) {
    std::printf("| sample | file | frames ours / ref | frame set | max dev F0 nominal Hz | F0 refined Hz | LB dB | "
                "HNR dB | HF dB | frames beyond rounding | median dev dB | |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    bool ok = true;
    double worst = 0;
    int frames = 0, beyond = 0;
    for (const fs::path &folder : folders)
      ok = CheckSample(spectrum, LoadSample(folder), &worst, &frames, &beyond) && ok;
    ok = ok && beyond * 1000 <= frames;
    std::printf("\nmax deviation of a frame's dB value: %.4f dB; %d of %d frames beyond the files' rounding; %s\n",
                worst, beyond, frames, ok ? "the yardstick agrees to within rounding" : "THE YARDSTICK DISAGREES");
    return ok ? 0 : 1;
  }

  const fs::path bankSource = options.folder / "bank";
  std::vector<OtoLine> oto;
  std::unique_ptr<TempBank> temp;
  if (options.engine) {
    if (!fs::exists(bankSource / "oto.ini", ec)) Fail("no bank/oto.ini in " + options.folder.string());
    oto = ReadOto(bankSource / "oto.ini");
    temp = std::make_unique<TempBank>(bankSource);
  }

  std::vector<SampleResult> results;
  for (const fs::path &folder : folders) {
    const Sample s = LoadSample(folder);
    SampleResult r;
    r.name = s.name;
    r.steadyFrames = static_cast<int>(s.steady.size());
    // The reference's own figures (--check shows that the yardstick here gives the same),
    // and the loudness figures, which the reference does not give, measured here. The
    // reference renders exist for some shifts only.
    const std::map<std::string, Figures> reference = ReadReferenceMedians(folder);
    auto withReference = [&](Figures measured, const std::string &file) {
      const auto quoted = reference.find(file);
      if (quoted == reference.end()) Fail("no " + file + " line in " + (folder / "measures.csv").string());
      measured.lb = quoted->second.lb;
      measured.hnr = quoted->second.hnr;
      measured.hf = quoted->second.hf;
      return measured;
    };
    r.input[kUnshifted] = withReference(Summarise(MeasureFile(spectrum, s.x, s.x, s.f0Ref, s.steady, 0)), "input.wav");
    for (int i = 0; i < kShiftCount; ++i) {
      const std::string file = "world_s" + std::to_string(kShifts[i]) + ".wav";
      if (kShifts[i] < 0 || !fs::exists(folder / file, ec)) continue;
      r.world[i] = withReference(Summarise(MeasureFile(spectrum, ReadWave(folder / file), s.x, s.f0Ref, s.steady, kShifts[i])), file);
      r.hasWorld = true;
    }
    SetLevelChanges(r.world);
    SetLevelChanges(r.input);

    const Analysis ours = Analyse(s.x);
    for (int i = 0; i < kShiftCount; ++i) {
      const size_t length = s.x.size() + 1;
      r.shared[i] = Summarise(MeasureFile(spectrum, Synthesize(ours, kShifts[i], true, length), s.x, s.f0Ref, s.steady, kShifts[i]));
      r.ownRows[i] = Summarise(MeasureFile(spectrum, Synthesize(ours, kShifts[i], false, length), s.x, s.f0Ref, s.steady, kShifts[i]));
    }
    SetLevelChanges(r.shared);
    SetLevelChanges(r.ownRows);
    r.f0 = CompareF0(ours.f0, s.f0Ref);
    r.apOurF0 = CompareAperiodicity(ours, s, options.apPower, &r.apFramesOurF0);
    const Analysis onRefF0 = Analyse(s.x, &s.f0Ref);
    r.apRefF0 = CompareAperiodicity(onRefF0, s, options.apPower, &r.apFramesRefF0);
    r.envelopeRefF0 = CompareEnvelope(onRefF0, s);
    std::vector<bool> gated;
    r.gateOurs = GatedFrames(onRefF0, s.f0Ref, &gated);
    for (size_t i = 0; i < s.apRefDb.size() && i < s.f0Ref.size(); ++i) {
      if (!(s.f0Ref[i] > 0 && s.apRefDb[i][2] > kGatedBelowDb)) continue;
      ++r.gateWorld;
      if (i < gated.size() && gated[i]) ++r.gateBoth;
    }

    if (options.engine) {
      const std::string file = FindBankFile(temp->bank, oto, s.x);
      if (file.empty()) Fail("no sample of bank/ matches " + (folder / "input.wav").string());
      r.throughFile = CompareThroughFile(*temp, temp->bank / sorane::U16ToUtf8(sorane::Cp932ToU16(file)));
      const std::vector<std::string> aliases = VowelAliases(oto, file);
      if (aliases.empty()) Fail("no \"- X\" alias for the sample of " + s.name);
      const int64_t sampleLength =
          static_cast<int64_t>(ReadWave(temp->bank / sorane::U16ToUtf8(sorane::Cp932ToU16(file))).size());
      std::vector<double> steadyF0;
      for (int i : s.steady) steadyF0.push_back(s.f0Ref[i]);
      const double sung = Median(steadyF0);
      r.engineNotes = static_cast<int>(aliases.size());
      for (int i = 0; i < kShiftCount; ++i) {
        // The sample's own pitch, shifted, to the cent: the engine sings the control track's pitch.
        const int32_t cents = static_cast<int32_t>(std::lround(6900 + 1200 * std::log2(sung / 440.0))) + 100 * kShifts[i];
        const double f0 = 440.0 * std::pow(2.0, (cents - 6900) / 1200.0);
        std::vector<FrameMeasure> measures;
        for (const std::string &alias : aliases) {
          NotePlacement note;
          const std::vector<double> y = RenderNote(*temp, file, alias, cents, &note, sampleLength);
          MeasureNote(spectrum, s, y, note, f0, &measures);
        }
        r.engine[i] = Summarise(measures);
      }
      SetLevelChanges(r.engine);
      r.hasEngine = true;
    }
    std::fprintf(stderr, "voice_quality: %s done\n", s.name.c_str());
    results.push_back(r);
  }

  PrintFiguresTable(results, options.engine, "LB / HNR 0-4 kHz / HF 6-8 kHz (dB), medians over the steady frames",
                    {{"LB", &Figures::lb}, {"HNR", &Figures::hnr}, {"HF", &Figures::hf}});
  PrintFiguresTable(results, options.engine,
                    "Loudness at pitch (dB, medians over the steady frames): H1, the first harmonic against "
                    "0.5-4 kHz; level, 0.06-4 kHz against the same path unshifted",
                    {{"H1", &Figures::h1}, {"level", &Figures::levelChange}});
  if (options.engine) PrintThroughFileTable(results);
  PrintAnalysisTables(results, options.apPower);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return Run(ParseOptions(argc, argv));
  } catch (const std::exception &failure) {
    std::fprintf(stderr, "voice_quality: %s\n", failure.what());
  }
  return 2;
}
