// Loudness at every pitch, through the whole engine, on real recordings: every alias of
// a bank (the material's bank/ folder, given as the argument) sung as one note at its
// sample's own pitch and at -12, -5, +5 and +12 semitones, with the renderer's level
// correction and without it, in the same run. Reported per shift, as medians (and the
// extremes) over the aliases, against the unshifted note:
//   - level: the 0.06-4 kHz power of the note's vowel (past the consonant, at full
//     weight), in dB;
//   - noise: the power of the same band between the harmonics (the aperiodic part);
//   - HF: the 4-8 kHz power.
// The material is read at run time and copied only to a temporary folder.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "analysis/analysis_file.h"
#include "engine/project.h"
#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/text.h"
#include "score/score.h"
#include "synthesis/note_timing.h"
#include "synthesis/synth_context.h"
#include "vocoder/fft.h"
#include "voicebank/voice_bank.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 44100;
constexpr int kWindow = 4096;
constexpr int kShifts[] = {-12, -5, 0, 5, 12};
constexpr int kShiftCount = 5;

struct Band {
  double level = 0, noise = 0, hf = 0;  // power sums
};

// The note's window measures: Blackman-Harris, 4096 samples from centre - 2048.
Band Measure(const std::vector<double> &y, int64_t centre, double f0) {
  static const FftPlanPair *plans = GetFftPlans(kWindow);
  static double *in = AllocateFftDoubles(kWindow);
  static fftw_complex *out = AllocateFftComplex(kWindow / 2 + 1);
  for (int n = 0; n < kWindow; ++n) {
    const double a = 2.0 * M_PI * n / kWindow;
    const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
    in[n] = y[static_cast<size_t>(centre - kWindow / 2 + n)] * w;
  }
  fftw_execute_dft_r2c(plans->forward, in, out);
  Band b;
  for (int k = 0; k <= kWindow / 2; ++k) {
    const double f = static_cast<double>(k) * kRate / kWindow;
    const double p = out[k][0] * out[k][0] + out[k][1] * out[k][1];
    if (f >= 60 && f <= 4000) {
      b.level += p;
      const double h = std::round(f / f0);
      if (!(h >= 1 && std::fabs(f - h * f0) <= f0 / 6)) b.noise += p;
    }
    if (f >= 4000 && f <= 8000) b.hf += p;
  }
  return b;
}

double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void Check(int32_t rc, const char *what) {
  if (rc == SORLIB_OK) return;
  std::fprintf(stderr, "render_level_bench: %s failed with %d\n", what, rc);
  std::exit(2);
}

// The median voiced F0 of the frames the renderer reads for an alias (offset to cutoff,
// a frame more on each side): the pitch the renderer takes the sample to be sung at.
double SampleF0(const VoiceBank &bank, const AliasEntry &entry) {
  const std::u16string path = std::u16string(bank.rootPath) + entry.fileName + u".orv";
  AnalysisData *data = nullptr;
  if (ReadAnalysisFile(path.c_str(), &data, 0, 1) != 0 || !data) return 0;
  const int32_t from = samplesToFrame(msToSamples(entry.offset)) - 1;
  const int32_t cutoff = msToSamples(entry.cutoff);
  const int32_t to = (cutoff < 0 ? samplesToFrame(msToSamples(entry.offset) - cutoff)
                                 : data->frameTotal - samplesToFrame(cutoff)) + 2;
  std::vector<double> voiced;
  for (int32_t j = std::max(from, 0); j < std::min(to, data->frameTotal); ++j)
    if (data->f0[j] > 0) voiced.push_back(data->f0[j]);
  ReleaseAnalysisData(data);
  return Median(voiced);
}

// The aperiodic power of every voiced frame handed to the synthesizer.
double g_aperiodicPower = 0;
void SumAperiodicPower(double f0, const double *envelope, const double *aperiodicity, int32_t bins) {
  if (!(f0 > 0)) return;
  for (int32_t k = 0; k < bins; ++k) g_aperiodicPower += envelope[k] * aperiodicity[k] * aperiodicity[k];
}

struct Result {
  // Per shift and correction: dB against the unshifted note, one value per alias.
  std::vector<double> level[2][kShiftCount], noise[2][kShiftCount], hf[2][kShiftCount];
  std::vector<double> aperiodic[kShiftCount];  // dB, with correction against without
  std::vector<double> unshiftedSame;  // largest difference at 0 between the two, per alias
};

void SingAlias(const fs::path &root, const fs::path &bank, int32_t aliasIndex, Result *result) {
  SorLibProject project = nullptr;
  Check(SorLibCreateProject(&project), "SorLibCreateProject");
  Check(SorLibSetVoiceW(project, 0, 0, sorane::PathFromNative(bank.string()).c_str()), "SorLibSetVoiceW");
  SorLibVoice voice = nullptr;
  Check(SorLibGetVoiceHandle(project, 0, 0, &voice), "SorLibGetVoiceHandle");
  const AliasEntry entry = voice->aliases[aliasIndex];
  // A rest of 1 s, then the alias for 0.5 s, at 120 bpm.
  const std::string alias = sorane::U16ToCp932(std::u16string(entry.alias));
  const fs::path score = root / "score.ust";
  std::ofstream(score, std::ios::binary)
      << "[#VERSION]\r\nUST Version1.2\r\n[#SETTING]\r\nTempo=120.00\r\nTracks=1\r\nMode2=True\r\n"
      << "[#0000]\r\nLength=960\r\nLyric=R\r\nNoteNum=60\r\n[#0001]\r\nLength=480\r\nLyric=" << alias
      << "\r\nNoteNum=60\r\n[#TRACKEND]\r\n";
  const int32_t loaded = SorLibLoadUstFileW(project, 0, sorane::PathFromNative(score.string()).c_str(), u"");
  if (loaded != SORLIB_OK && loaded != SORLIB_ERR_PATH_NOT_FOUND) Check(loaded, "SorLibLoadUstFileW");
  Check(SorLibSetVoiceW(project, 0, 0, sorane::PathFromNative(bank.string()).c_str()), "SorLibSetVoiceW");
  SorLibVoiceTrack track = nullptr;
  Check(SorLibGetVoiceTrackHandle(project, 0, &track), "SorLibGetVoiceTrackHandle");
  Check(SorLibConvertVoiceTrack(track, 1), "SorLibConvertVoiceTrack");
  Check(SorLibStartCreatingFrqFile(project), "SorLibStartCreatingFrqFile");
  Check(SorLibWaitCreatingFrqFile(project), "SorLibWaitCreatingFrqFile");
  Check(SorLibGetVoiceHandle(project, 0, 0, &voice), "SorLibGetVoiceHandle");
  if (SorLibGetAliasNum(track, 0, 0) != aliasIndex) {
    SorLibDeleteProject(project);
    return;  // an alias another one shadows
  }
  const double sampleF0 = SampleF0(*voice, entry);
  VoiceTrack *vt = TrackFromHandle(track);
  const NoteTiming timing = computeNoteTiming(*vt->score, 0, voice);
  const int64_t from = timing.head + std::max<int64_t>(timing.overlap, msToSamples(entry.consonant)) + kWindow / 2;
  const int64_t to = timing.tail - timing.nextOverlap - kWindow / 2;
  uint32_t length = 0;
  Check(SorLibGetProjectLength(project, SORLIB_UNIT_SAMPLES, &length), "SorLibGetProjectLength");
  if (!(sampleF0 > 0) || to <= from || to + kWindow / 2 > static_cast<int64_t>(length)) {
    SorLibDeleteProject(project);
    return;
  }
  const int32_t baseCents = static_cast<int32_t>(std::lround(6900 + 1200 * std::log2(sampleF0 / 440.0)));
  Band measured[2][kShiftCount];
  double aperiodic[2][kShiftCount];
  std::vector<double> unshifted[2];
  for (int corrected = 0; corrected < 2; ++corrected) {
    vt->synth->keepLevelAtPitch = static_cast<uint8_t>(corrected);
    for (int s = 0; s < kShiftCount; ++s) {
      const int32_t cents = baseCents + 100 * kShifts[s];
      for (int32_t frame = 0; frame < static_cast<int32_t>(length / 220) + 2; ++frame)
        SorLibSetControlPrm(track, frame, SORLIB_CTRLPRM_PITCH, cents);
      std::vector<double> stereo(2 * static_cast<size_t>(length)), y(length);
      vt->synth->streamReady = 0;
      g_aperiodicPower = 0;
      g_synthFrameObserver = SumAperiodicPower;
      Check(SorLibSynthesize(project, 0, static_cast<int32_t>(length), stereo.data()), "SorLibSynthesize");
      g_synthFrameObserver = nullptr;
      aperiodic[corrected][s] = g_aperiodicPower;
      for (uint32_t i = 0; i < length; ++i) y[i] = stereo[2 * i];
      const double f0 = 440.0 * std::pow(2.0, (cents - 6900) / 1200.0);
      for (int64_t c = from; c <= to; c += 441) {
        const Band b = Measure(y, c, f0);
        measured[corrected][s].level += b.level;
        measured[corrected][s].noise += b.noise;
        measured[corrected][s].hf += b.hf;
      }
      if (kShifts[s] == 0) unshifted[corrected] = y;
    }
  }
  SorLibDeleteProject(project);
  const int zero = 2;
  for (int corrected = 0; corrected < 2; ++corrected)
    for (int s = 0; s < kShiftCount; ++s) {
      const Band &b = measured[corrected][s], &z = measured[0][zero];
      result->level[corrected][s].push_back(10 * std::log10(b.level / z.level));
      result->noise[corrected][s].push_back(10 * std::log10(b.noise / z.noise));
      result->hf[corrected][s].push_back(10 * std::log10(b.hf / z.hf));
    }
  for (int s = 0; s < kShiftCount; ++s) result->aperiodic[s].push_back(10 * std::log10(aperiodic[1][s] / aperiodic[0][s]));
  double same = 0;
  for (size_t i = 0; i < unshifted[0].size(); ++i) same = std::max(same, std::fabs(unshifted[0][i] - unshifted[1][i]));
  result->unshiftedSame.push_back(same);
}

void Row(const char *what, const std::vector<double> (&values)[kShiftCount]) {
  std::printf("  %-22s", what);
  for (int s = 0; s < kShiftCount; ++s) {
    if (values[s].empty()) continue;
    const auto [lo, hi] = std::minmax_element(values[s].begin(), values[s].end());
    std::printf("  %+6.2f (%+6.2f..%+6.2f)", Median(values[s]), *lo, *hi);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: render_level_bench <folder with bank/>\n");
    return 2;
  }
  const fs::path source = fs::path(argv[1]) / "bank";
  std::string pattern = (fs::temp_directory_path() / "render_level.XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 2;
  const fs::path root = pattern, bank = root / "bank";
  fs::create_directory(bank);
  for (const auto &e : fs::directory_iterator(source))
    if (e.is_regular_file()) fs::copy_file(e.path(), bank / e.path().filename());

  SorLibProject probe = nullptr;
  Check(SorLibCreateProject(&probe), "SorLibCreateProject");
  Check(SorLibSetVoiceW(probe, 0, 0, sorane::PathFromNative(bank.string()).c_str()), "SorLibSetVoiceW");
  SorLibVoice voice = nullptr;
  Check(SorLibGetVoiceHandle(probe, 0, 0, &voice), "SorLibGetVoiceHandle");
  const int32_t aliases = voice->aliasCount;
  SorLibDeleteProject(probe);

  Result result;
  for (int32_t a = 0; a < aliases; ++a) SingAlias(root, bank, a, &result);
  fs::remove_all(root);

  std::printf("Vowels of %zu aliases, dB against the unshifted note without correction: median (range)\n",
              result.unshiftedSame.size());
  std::printf("  %-22s", "shift");
  for (int s : kShifts) std::printf("  %+4d st %17s", s, "");
  std::printf("\n");
  const char *names[2] = {"without correction", "with correction"};
  for (int c = 0; c < 2; ++c) {
    std::printf("%s\n", names[c]);
    Row("level 0.06-4 kHz", result.level[c]);
    Row("noise between harmonics", result.noise[c]);
    Row("HF 4-8 kHz", result.hf[c]);
  }
  Row("aperiodic power, frames", result.aperiodic);
  std::printf("  (the aperiodic power handed to the synthesizer, with correction against without)\n");
  std::printf("unshifted, with against without: largest sample difference %.3g\n",
              *std::max_element(result.unshiftedSame.begin(), result.unshiftedSame.end()));
  return 0;
}
