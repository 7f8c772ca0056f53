// What the analysis file keeps of the analysis, on real recordings. Takes a folder of
// samples (every .wav under it, read at run time only) and reports, through the current
// logarithmic codes and through the linear codes of the version before:
//   - the largest envelope and aperiodicity error in dB (values the codes span), and how
//     many values were clipped;
//   - the aperiodicity's error in dB on voiced frames (median, 99th percentile, largest);
//   - the share of loud voiced frames (0.06-4 kHz power within 30 dB of the sample's
//     loudest) that lose more than 6 dB in the 2-4, 4-6, 6-8 and 8-11 kHz bands;
//   - file sizes, and the cost of hashing a sample and of reading its file (with the
//     checksum judged) and of writing it against the cost of analysing it.
//   analysis_coding <folder>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "analysis/analysis_file.h"
#include "analysis/analysis_sample.h"
#include "analysis/content_hash.h"
#include "analysis/wave_mono.h"
#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/text.h"
#include "vocoder/cheaptrick.h"
#include "vocoder/d4c.h"
#include "vocoder/harvest.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// One block of n rows of bins values, with a pointer to the start of each row, because the vocoder
// calls and the file writer take arrays of row pointers. The pointers lead into values, so
// resizing values or copying a Rows would leave them pointing at the wrong memory.
struct Rows {
  std::vector<double> values;
  std::vector<double *> rows;
  void Make(int32_t n, int32_t bins) {
    values.assign(static_cast<size_t>(n) * bins, 0.0);
    rows.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) rows[i] = values.data() + static_cast<size_t>(i) * bins;
  }
};

// Band edges in Hz. BandPower counts the lower edge and leaves out the upper, so a bin on a shared
// edge falls into one band.
constexpr double kBands[][2] = {{2000, 4000}, {4000, 6000}, {6000, 8000}, {8000, 11000}};
constexpr int kBandCount = 4;

// Sums for one coding over all samples. The clipped and floored counts concern envelope values
// alone.
struct Totals {
  double worstEnvelope = 0, worstAperiodicity = 0;
  long clipped = 0, floored = 0;
  // One entry per bin of every voiced frame whose aperiodicity lies in the measured range, kept
  // whole because the percentiles need a sort.
  std::vector<double> apErrors;
  long loudFrames = 0, lost[kBandCount] = {};
};

// Sorts its own copy and truncates the rank, so it returns a value that occurs: of ten values, p =
// 0.5 gives index 4 (from 4.5) and p = 0.99 gives index 8 (from 8.91). An empty list gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

// Adds up the bins whose centre frequency k * rate / fft lies in [low, high). At 44,100 Hz with an
// FFT of 2048, the band 2000-4000 Hz starts at bin 93 (92.88 rounded up) and ends with bin 185.
double BandPower(const double *row, int32_t fft, int32_t rate, double low, double high) {
  double sum = 0;
  for (int32_t k = static_cast<int32_t>(std::ceil(low * fft / rate)); k * static_cast<double>(rate) / fft < high; ++k)
    sum += row[k];
  return sum;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: analysis_coding <folder of samples>\n");
    return 2;
  }
  std::vector<fs::path> samples;
  // The extension is compared with its case, so ".WAV" is not taken; names beginning with "world_"
  // are left out.
  for (const auto &e : fs::recursive_directory_iterator(argv[1]))
    if (e.is_regular_file() && e.path().extension() == ".wav" && e.path().filename().string().rfind("world_", 0) != 0)
      samples.push_back(e.path());
  // Directory iteration has no fixed order; sorting gives repeated runs the same sequence.
  std::sort(samples.begin(), samples.end());
  // The process id keeps runs at the same time apart. Each sample reuses the one name s.orv inside
  // the folder.
  const fs::path temp = fs::temp_directory_path() / ("analysis_coding." + std::to_string(::getpid()));
  fs::create_directories(temp);

  Totals totals[2];  // 0: linear codes, 1: logarithmic codes
  double analysisSeconds = 0, hashSeconds = 0, readSeconds = 0, checksumSeconds = 0, writeSeconds = 0;
  int64_t oldBytes = 0, newBytes = 0, sampleBytes = 0;
  for (const fs::path &sample : samples) {
    const std::u16string wav = sorane::PathFromNative(sample.string());
    const std::u16string orv = sorane::PathFromNative((temp / "s.orv").string());
    auto t0 = Clock::now();
    // The timed span is the whole call, writing the file included. A sample that fails adds
    // nothing to any total or time.
    if (AnalyseSample(wav.c_str(), orv.c_str(), kAnalysisF0Floor, kAnalysisF0Ceil) != SORLIB_OK) continue;
    auto t1 = Clock::now();
    uint64_t hash, size;
    HashFile(wav.c_str(), &hash, &size);
    auto t2 = Clock::now();
    AnalysisData *read = nullptr;
    if (ReadAnalysisFile(orv.c_str(), &read, 0, 0) != SORLIB_OK) return 1;
    auto t3 = Clock::now();
    // Loaded between t3 and t4, outside every timed span, so that the checksum time below is
    // hashing in memory alone.
    const std::string bytes = [&] {
      std::FILE *f = std::fopen((temp / "s.orv").c_str(), "rb");
      std::string b(static_cast<size_t>(fs::file_size(temp / "s.orv")), '\0');
      if (std::fread(b.data(), 1, b.size(), f) != b.size()) b.clear();
      std::fclose(f);
      return b;
    }();
    auto t4 = Clock::now();
    // The volatile store keeps the compiler from dropping a hash whose result nobody uses.
    volatile uint64_t sink = HashBytes(bytes.data(), bytes.size());
    (void)sink;
    auto t5 = Clock::now();
    analysisSeconds += Seconds(t0, t1);
    hashSeconds += Seconds(t1, t2);
    readSeconds += Seconds(t2, t3);
    checksumSeconds += Seconds(t4, t5);
    sampleBytes += static_cast<int64_t>(size);
    newBytes += static_cast<int64_t>(bytes.size());
    // The linear size is calculated from the frame count and FFT size; no linear file is written.
    oldBytes += AnalysisFileSize(read->frameTotal, read->fftSize);

    // The analysis again, as AnalyseSample makes it, to compare with what the file holds.
    int32_t rate = 0, length = 0;
    double *x = ReadWaveMono(wav.c_str(), &rate, &length, 0);
    NormalisePeak(x, length);
    HarvestOption ho;
    InitializeHarvestOption(&ho);
    ho.f0_floor = kAnalysisF0Floor;
    ho.f0_ceil = kAnalysisF0Ceil;
    ho.frame_period = kAnalysisFramePeriod;
    // Harvest fills arrays the caller has sized, so this period must equal the one set in the
    // options.
    const int32_t n = GetSamplesForHarvest(rate, length, kAnalysisFramePeriod);
    std::vector<double> t(n), f0(n);
    Harvest(x, length, rate, &ho, t.data(), f0.data());
    // Written as !(v > 0) so that NaN becomes unvoiced along with zero and negative values; clamp
    // alone would let NaN through.
    for (double &v : f0) v = !(v > 0) ? 0 : std::clamp(v, kAnalysisF0Floor, kAnalysisF0Ceil);
    CheapTrickOption co;
    InitializeCheapTrickOption(rate, &co);
    co.q1 = kAnalysisQ1;
    co.f0_floor = kAnalysisEnvelopeF0Floor;
    co.fft_size = AnalysisFftSize(rate);
    // Both vocoder calls must get this same FFT size, since the rows hold exactly fft / 2 + 1
    // values, 1025 for 2048.
    const int32_t fft = co.fft_size, bins = fft / 2 + 1;
    Rows env, ap;
    env.Make(n, bins);
    ap.Make(n, bins);
    CheapTrick(x, length, rate, t.data(), f0.data(), n, &co, env.rows.data());
    D4COption dc;
    InitializeD4COption(&dc);
    dc.threshold = kAnalysisThreshold;
    D4C(x, length, rate, t.data(), f0.data(), n, fft, &dc, ap.rows.data());
    std::free(x);

    // The writer alone, its logarithms included, on the same rows.
    {
      // This overwrites s.orv, whose size and bytes have already been taken.
      auto w0 = Clock::now();
      WriteAnalysisFile(orv.c_str(), rate, kAnalysisFramePeriod, n, fft, f0.data(), env.rows.data(), ap.rows.data());
      writeSeconds += Seconds(w0, Clock::now());
    }
    // Rows through each coding.
    Rows through[2][2];
    // First index: 0 linear, 1 logarithmic. Second: 0 envelope, 1 aperiodicity.
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < 2; ++b) through[c][b].Make(n, bins);
    for (int32_t i = 0; i < n; ++i)
      for (int32_t k = 0; k < bins; ++k) {
        // The linear coding is imitated in memory, while the logarithmic values come from the file
        // read back. Comparing them by index relies on the second analysis giving the same frames
        // and bins as the file.
        through[0][0].rows[i][k] = LinearStoredValue(QuantiseLinearAnalysisValue(env.rows[i][k]), kAnalysisEnvelopeFloor);
        through[0][1].rows[i][k] =
            LinearStoredValue(QuantiseLinearAnalysisValue(ap.rows[i][k]), kAnalysisAperiodicityFloor);
        through[1][0].rows[i][k] = read->envelope[i][k];
        through[1][1].rows[i][k] = read->aperiodicity[i][k];
      }
    ReleaseAnalysisData(read);

    std::vector<double> loudness(n);
    double loudest = 0;
    for (int32_t i = 0; i < n; ++i) {
      // Every frame is measured, but only voiced ones may set the loudest level, so a loud noise
      // does not raise the threshold.
      loudness[i] = BandPower(env.rows[i], fft, rate, 60, 4000);
      if (f0[i] > 0) loudest = std::max(loudest, loudness[i]);
    }
    for (int c = 0; c < 2; ++c) {
      Totals &tt = totals[c];
      // The largest value each coding can return. Envelope values above it count as clipped and
      // are kept out of the worst error; floored ones from 1e-12 up stay in it.
      const double top = c == 0 ? 65535 / 65536.0 : AnalysisStoredValue(65535);
      for (int32_t i = 0; i < n; ++i) {
        for (int32_t k = 0; k < bins; ++k) {
          const double e = env.rows[i][k], a = ap.rows[i][k];
          if (e > top) ++tt.clipped;
          if (e < (c == 0 ? 1.0 / 65536 : kAnalysisFloor)) ++tt.floored;
          if (e >= 1e-12 && e <= top)
            tt.worstEnvelope = std::max(tt.worstEnvelope, std::fabs(10 * std::log10(through[c][0].rows[i][k] / e)));
          if (a >= 1e-12 && a <= 1.0) {
            // The envelope is a power and uses 10 * log10, the aperiodicity an amplitude ratio and
            // uses 20: a factor of two is 3.01 dB there and 6.02 dB here.
            const double err = std::fabs(20 * std::log10(through[c][1].rows[i][k] / a));
            tt.worstAperiodicity = std::max(tt.worstAperiodicity, err);
            if (f0[i] > 0) tt.apErrors.push_back(err);
          }
        }
        // A power ratio of 1e-3 is -30 dB. The test uses the uncoded envelope, so both codings are
        // judged on the same frames and their loudFrames agree.
        if (f0[i] > 0 && loudness[i] > loudest * 1e-3) {
          ++tt.loudFrames;
          for (int b = 0; b < kBandCount; ++b) {
            const double before = BandPower(env.rows[i], fft, rate, kBands[b][0], kBands[b][1]);
            const double after = BandPower(through[c][0].rows[i], fft, rate, kBands[b][0], kBands[b][1]);
            // Only a loss counts: a band falling from 4 to 1 loses 6.02 dB and is counted, while
            // one that gains power gives a negative figure and is not.
            if (10 * std::log10(before / after) > 6.0) ++tt.lost[b];
          }
        }
      }
    }
  }
  fs::remove_all(temp);

  std::printf("%zu samples\n", samples.size());
  std::printf("%-26s %12s %12s\n", "", "linear", "logarithmic");
  std::printf("%-26s %12.4f %12.4f\n", "envelope worst dB", totals[0].worstEnvelope, totals[1].worstEnvelope);
  std::printf("%-26s %12ld %12ld\n", "envelope values clipped", totals[0].clipped, totals[1].clipped);
  std::printf("%-26s %12ld %12ld\n", "envelope values floored", totals[0].floored, totals[1].floored);
  std::printf("%-26s %12.4f %12.4f\n", "aperiodicity worst dB", totals[0].worstAperiodicity, totals[1].worstAperiodicity);
  for (double p : {0.5, 0.99})
    std::printf("aperiodicity p%-2.0f dB (voiced) %11.4f %12.4f\n", p * 100, Percentile(totals[0].apErrors, p),
                Percentile(totals[1].apErrors, p));
  // The divisor is at least 1, so a folder without loud voiced frames prints 0 % instead of
  // dividing by zero.
  for (int b = 0; b < kBandCount; ++b)
    std::printf("loud frames losing >6 dB %2.0f-%2.0f kHz %6.2f %% %10.2f %%\n", kBands[b][0] / 1000, kBands[b][1] / 1000,
                100.0 * totals[0].lost[b] / std::max(1L, totals[0].loudFrames),
                100.0 * totals[1].lost[b] / std::max(1L, totals[1].loudFrames));
  std::printf("loud voiced frames: %ld\n", totals[1].loudFrames);
  std::printf("file bytes: linear %lld, logarithmic %lld\n", static_cast<long long>(oldBytes),
              static_cast<long long>(newBytes));
  std::printf("analysis %.3f s; hashing the samples (%lld bytes) %.5f s = %.5f of it; reading the files %.4f s, "
              "of which the checksum's hashing %.5f s\n",
              analysisSeconds, static_cast<long long>(sampleBytes), hashSeconds, hashSeconds / analysisSeconds,
              readSeconds, checksumSeconds);
  std::printf("writing the files %.4f s = %.4f of the analysis\n", writeSeconds, writeSeconds / analysisSeconds);
  return 0;
}
