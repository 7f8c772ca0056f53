// Reading the time code at host rates other than the engine's, as a host's import
// converts it (blurred, its top line gone), written at the rate itself, or played at the
// wrong speed; and the engine's frames resampled to the host's rate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/resampler.h"
#include "plugin/core/host_rate.h"
#include "test_timecode.h"

namespace {

using sorane::plugin::HostCode;
using sorane::plugin::HostRateCode;
using sorane::plugin::kHostChunk;

constexpr double kPi = 3.14159265358979323846;

// The 44.1 kHz code from project frame `start` (a multiple of ten) on, `lead` silent
// samples first.
std::vector<float> Code(uint32_t start, size_t frames, size_t lead = 0, float amplitude = 0.5f) {
  std::vector<float> code(lead + frames, 0.0f);
  for (size_t k = 0; k + 10 <= frames; k += 10) testsupport::WriteCodeFrame(&code[lead + k], start + static_cast<uint32_t>(k), amplitude);
  return code;
}

// Converted by our own resampler; output n stands for input n * 44100 / rate - latency.
std::vector<float> Converted(const std::vector<float> &code, int32_t rate, int32_t &latency) {
  auto r = audio::Resampler::Create(44100, rate);
  latency = r->LatencyInput();
  std::vector<float> out(r->OutputFor(code.size()));
  r->Process(code.data(), code.size(), out.data());
  return out;
}

// Another converter: a Blackman-windowed sinc cut at 20.5 kHz, 24 zero crossings a side,
// evaluated straight at each output time, so that the reader is not tuned to ours.
std::vector<float> ConvertedElsewhere(const std::vector<float> &code, int32_t rate) {
  const double fc = 20500.0 / 44100.0, half = 24.0 / (2 * fc);
  std::vector<float> out(static_cast<size_t>(static_cast<double>(code.size()) * rate / 44100.0));
  for (size_t n = 0; n < out.size(); ++n) {
    const double t = static_cast<double>(n) * 44100.0 / rate;
    double acc = 0;
    for (long k = static_cast<long>(std::ceil(t - half)); k <= static_cast<long>(std::floor(t + half)); ++k) {
      if (k < 0 || k >= static_cast<long>(code.size())) continue;
      const double u = t - k, x = 2 * fc * u;
      const double sinc = x == 0 ? 1 : std::sin(kPi * x) / (kPi * x);
      const double w = 0.42 + 0.5 * std::cos(kPi * u / half) + 0.08 * std::cos(2 * kPi * u / half);
      acc += code[static_cast<size_t>(k)] * 2 * fc * sinc * w;
    }
    out[n] = static_cast<float>(acc);
  }
  return out;
}

struct Reading {
  long found = 0, wrong = 0, unsure = 0, none = 0;
  long mismatched = 0;  // found with a position other than the truth
};

// Feeds `input` in pieces of `piece` samples; truth(S) is the engine time of host sample
// S in units, or INT64_MIN where there is no code yet.
template <class Truth>
Reading ReadAll(HostRateCode &reader, const std::vector<float> &input, int32_t piece, Truth truth) {
  Reading r;
  for (size_t at = 0; at < input.size(); at += static_cast<size_t>(piece)) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(piece, input.size() - at));
    int64_t units = 0;
    int32_t from = 0;
    switch (reader.Read(input.data() + at, n, units, from)) {
      case HostCode::kFound:
        ++r.found;
        if (units != truth(static_cast<int64_t>(at))) ++r.mismatched;
        break;
      case HostCode::kWrongSpeed: ++r.wrong; break;
      case HostCode::kUnsure: ++r.unsure; break;
      case HostCode::kNone: ++r.none; break;
    }
  }
  return r;
}

TEST(HostRateCode, ReadsTheConvertedCodeAtEveryHostRate) {
  for (int32_t rate : {48000, 88200, 96000, 176400, 192000}) {
    for (int32_t piece : {kHostChunk, 64, 1}) {
      const uint32_t start = 1234560;
      int32_t latency = 0;
      std::vector<float> input = Converted(Code(start, 44100 / 2), rate, latency);
      HostRateCode reader;
      ASSERT_TRUE(reader.Setup(rate));
      const int64_t up = reader.Up(), down = reader.Down();
      Reading r = ReadAll(reader, input, piece, [&](int64_t s) { return (int64_t{start} - latency) * up + s * down; });
      EXPECT_EQ(r.mismatched, 0) << rate << " Hz in pieces of " << piece;
      EXPECT_EQ(r.wrong, 0) << rate;
      // Locked within the first few milliseconds, and never lost.
      EXPECT_GT(r.found, static_cast<long>(input.size() / piece) - 2 - 4 * rate / 1000 / piece) << rate << " " << piece;
    }
  }
}

}  // namespace

namespace {

TEST(HostRateCode, ReadsACodeConvertedByAnotherConverter) {
  for (int32_t rate : {48000, 96000}) {
    const uint32_t start = 77770;
    std::vector<float> input = ConvertedElsewhere(Code(start, 44100 / 4), rate);
    HostRateCode reader;
    ASSERT_TRUE(reader.Setup(rate));
    const int64_t up = reader.Up(), down = reader.Down();
    Reading r = ReadAll(reader, input, 256, [&](int64_t s) { return int64_t{start} * up + s * down; });
    EXPECT_EQ(r.mismatched, 0) << rate;
    EXPECT_GT(r.found, static_cast<long>(input.size() / 256) - 4) << rate;
  }
}

TEST(HostRateCode, RefusesACodePlayedAtTheWrongSpeed) {
  // The 44.1 kHz file played as it is at 48 kHz, and a code converted to 48 kHz played
  // at 96 kHz: never a position, and said to run at the wrong speed.
  struct Case {
    int32_t madeFor, host;
  } cases[] = {{44100, 48000}, {48000, 96000}, {96000, 48000}};
  for (const Case &c : cases) {
    std::vector<float> code = Code(500000, 44100 / 4);
    int32_t latency = 0;
    std::vector<float> input = c.madeFor == 44100 ? code : Converted(code, c.madeFor, latency);
    HostRateCode reader;
    ASSERT_TRUE(reader.Setup(c.host));
    Reading r = ReadAll(reader, input, 512, [](int64_t) { return int64_t{0}; });
    EXPECT_EQ(r.found, 0) << c.madeFor << " at " << c.host;
    EXPECT_GT(r.wrong, r.none + r.unsure) << c.madeFor << " at " << c.host;
  }
}

TEST(HostRateCode, ACodeThatBeginsLaterIsFoundFromItsFirstFrame) {
  // Half a second of a tone, then the code from song frame 0, converted to 48 kHz.
  const int32_t rate = 48000;
  std::vector<float> code = Code(0, 44100 / 2, 44100 / 2);
  for (size_t k = 0; k < 44100 / 2; ++k) code[k] = 0.3f * static_cast<float>(std::sin(0.05 * k));
  int32_t latency = 0;
  std::vector<float> input = Converted(code, rate, latency);
  HostRateCode reader;
  ASSERT_TRUE(reader.Setup(rate));
  const int64_t up = reader.Up(), down = reader.Down();
  // Host sample s is code time s * 147 / 160 - latency; the code's frame 0 at 22050.
  const double codeStart = (22050.0 + latency) * 160 / 147;
  long unsureSamples = 0;
  bool found = false;
  for (size_t at = 0; at < input.size(); at += 300) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(300, input.size() - at));
    int64_t units = 0;
    int32_t from = 0;
    HostCode heard = reader.Read(input.data() + at, n, units, from);
    if (at + n < codeStart - 20) {
      EXPECT_EQ(heard, HostCode::kNone) << "before the code, at " << at;
    }
    if (heard == HostCode::kUnsure) unsureSamples += n;
    if (heard == HostCode::kFound) {
      EXPECT_EQ(units, (-int64_t{22050} - latency) * up + static_cast<int64_t>(at) * down);
      if (!found) {
        EXPECT_NEAR(static_cast<double>(at) + from, codeStart, 2.0) << "sings from the first frame";
      }
      found = true;
    } else {
      EXPECT_FALSE(found) << "lost at " << at;
    }
  }
  EXPECT_TRUE(found);
  // The code is locked on to within a few frames (2 ms) of its start.
  EXPECT_LT(unsureSamples, 2 * 300);
}

TEST(HostRateCode, TheFirstFramesOfASoundAreNeverPassedAsTheyAre) {
  // A host's first small blocks of a code region with its fade-in: too few frames to
  // read, but never taken for the track's own sound.
  int32_t latency = 0;
  std::vector<float> input = Converted(Code(0, 44100 / 10, 200), 48000, latency);
  for (size_t k = 0; k < input.size(); ++k) input[k] *= std::min(1.0f, static_cast<float>(k) / 64.0f);
  HostRateCode reader;
  ASSERT_TRUE(reader.Setup(48000));
  for (size_t at = 0; at + 16 <= 600; at += 16) {
    int64_t units = 0;
    int32_t from = 0;
    bool sound = false;
    for (size_t k = at; k < at + 16; ++k) sound = sound || std::fabs(input[k]) > 1e-6f;
    HostCode heard = reader.Read(input.data() + at, 16, units, from);
    if (sound) {
      EXPECT_NE(heard, HostCode::kNone) << "at " << at;
    }
  }
}

TEST(HostRateCode, AJumpBackInTheCodeIsNeverPassedAsItIs) {
  // Half a second of the code, then its start again (a host's loop, or the export's
  // first cycle run twice): nothing of it comes back as the track's own sound.
  int32_t latency = 0;
  std::vector<float> input = Converted(Code(0, 44100 / 2), 48000, latency);
  HostRateCode reader;
  ASSERT_TRUE(reader.Setup(48000));
  for (int pass = 0; pass < 2; ++pass)
    for (size_t at = 0; at + 32 <= input.size() / 2; at += 32) {
      int64_t units = 0;
      int32_t from = 0;
      EXPECT_NE(reader.Read(input.data() + at, 32, units, from), HostCode::kNone) << "pass " << pass << " at " << at;
    }
}

TEST(HostRateCode, MusicIsNoCode) {
  HostRateCode reader;
  ASSERT_TRUE(reader.Setup(48000));
  std::vector<float> music(48000);
  uint32_t seed = 7;
  for (size_t k = 0; k < music.size(); ++k) {
    seed = seed * 1664525u + 1013904223u;
    music[k] = 0.4f * static_cast<float>(std::sin(0.02 * k) + std::sin(0.31 * k)) +
               0.2f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
  }
  // Its first few frames' worth after silence are held back (it might be a code).
  Reading r = ReadAll(reader, music, 512, [](int64_t) { return int64_t{0}; });
  EXPECT_EQ(r.found + r.wrong, 0);
  EXPECT_LE(r.unsure, 1);
}

}  // namespace
