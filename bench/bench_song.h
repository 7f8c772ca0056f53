// The song the synthesis benchmarks render: a bank of eight analysed vowels written
// from known parameters, and forty adjacent notes over ten seconds with a vibrato in
// the control track.
#pragma once
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/analysis_file.h"
#include "platform/path.h"
#include "platform/text.h"
#include "score/score.h"
#include "voicebank/voice_bank.h"

namespace benchsong {

constexpr int32_t kBins = 1025;
constexpr double kSongSeconds = 10.0;
constexpr int32_t kSongSamples = static_cast<int32_t>(kSongSeconds * 44100);
constexpr int32_t kAliases = 8;

inline double vowelPower(double hz, double f1, double f2) {
  double p = 1e-7;
  for (double f : {f1, f2, 2600.0}) {
    double d = (hz - f) / 90.0;
    p += 1e-3 / (1 + d * d);
  }
  return p;
}

// A bank of eight analysed vowels of one second, and a song of forty adjacent notes.
struct Song {
  std::string folder;
  VoiceBank *bank = nullptr;
  Score *score = nullptr;

  Song() {
    char tmpl[] = "/tmp/sorane-synth-bench-XXXXXX";
    folder = mkdtemp(tmpl);
    bank = static_cast<VoiceBank *>(std::calloc(1, sizeof(VoiceBank)));
    bank->aliases = static_cast<AliasEntry *>(std::calloc(kAliases, sizeof(AliasEntry)));
    sorane::U16Copy(bank->rootPath, sorane::PathFromNative(folder + "/").c_str());
    const int32_t frames = 201;
    for (int32_t a = 0; a < kAliases; ++a) {
      std::vector<double> f0(frames, 200.0), ap(kBins);
      std::vector<std::vector<double>> env(frames, std::vector<double>(kBins));
      std::vector<const double *> envRows(frames), apRows(frames, ap.data());
      for (int k = 0; k < kBins; ++k) ap[k] = k < 190 ? 0.001 : 0.3;
      for (int32_t i = 0; i < frames; ++i) {
        for (int k = 0; k < kBins; ++k)
          env[i][k] = vowelPower(k * 44100.0 / 2048, 300 + 80 * a + i, 900 + 150 * a);
        envRows[i] = env[i].data();
      }
      std::string name = "v" + std::to_string(a) + ".wav";
      WriteAnalysisFile(sorane::PathFromNative(folder + "/" + name + ".orv").c_str(), 44100, 5.0, frames, 2048,
                        f0.data(), envRows.data(), apRows.data());
      AliasEntry &e = bank->aliases[a];
      sorane::U16Copy(e.fileName, sorane::Utf8ToU16(name).c_str());
      e.offset = 50;
      e.consonant = 60;
      e.cutoff = -500;  // shorter than the notes: they are stretched
      e.preutterance = 40;
      e.overlap = 20;
    }
    bank->aliasCount = kAliases;
    score = CreateScore();
    const int32_t notes = 40;
    for (int32_t i = 0; i < notes; ++i) {
      ScoreNote &n = score->notes[i];
      n.startSec = 0.05 + i * 0.245;
      n.lengthSec = 0.245;
      n.noteNum = 57 + (i * 5) % 12;
      n.tempo = 120;
      n.aliasIndex[0] = i % kAliases;
      n.aliasIndex[1] = (i + 3) % kAliases;
    }
    score->noteCount = notes;
    score->frameCount = static_cast<int32_t>(kSongSeconds * 200) + 200;
    score->frames = static_cast<ControlFrame *>(std::calloc(score->frameCount, sizeof(ControlFrame)));
    setControls(0, 0, 0);
  }
  ~Song() {
    DestroyScore(score);
    FreeVoiceBank(bank);
    std::filesystem::remove_all(folder);
  }
  void setControls(double morph, int32_t gender, double breathiness) {
    for (int32_t i = 0; i < score->frameCount; ++i) {
      ControlFrame &f = score->frames[i];
      f = ControlFrame{};
      f.gain = 1.0;
      f.morph = morph;
      f.gender = gender;
      f.breathiness = breathiness;
      // A 5.5 Hz vibrato of 40 cents: the pitch comes from the control track.
      f.pitchCents = 6000 + static_cast<int32_t>(40 * std::sin(2 * M_PI * 5.5 * i / 200.0));
    }
  }
};

}  // namespace benchsong
