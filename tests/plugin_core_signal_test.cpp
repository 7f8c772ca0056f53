// The plug-in's per-block signal work without the engine: reading the time code from
// signals made here, the status beeps, and the pass-through of uncoded input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "plugin/core/engine_state.h"
#include "plugin/core/plugin_engine.h"
#include "test_timecode.h"

namespace {

using sorane::plugin::DecodeTimecode;
using sorane::plugin::ProcessChannel;
using sorane::plugin::RenderStatusBeeps;
using testsupport::WriteCodeFrame;


// The code as a host carries it: a frame every ten samples, each naming the project frame
// of its own sync sample. `first` is the project frame of the block's first sample.
std::vector<float> CodedBlock(int32_t n, uint32_t first, float amplitude = 0.8f) {
  std::vector<float> block(n + 10, 0.0f);
  uint32_t phase = (10 - first % 10) % 10;  // syncs fall on project frames divisible by 10
  for (uint32_t i = phase; i < static_cast<uint32_t>(n); i += 10) WriteCodeFrame(&block[i], first + i, amplitude);
  block.resize(n);
  return block;
}

TEST(PluginTimecodeTest, DecodesThePositionOfTheBlocksFirstSample) {
  struct Case {
    const char *what;
    uint32_t code;
    int32_t syncAt;
    float amplitude;
    int32_t want;
  } cases[] = {
      {"sync first", 1000, 0, 0.8f, 1000},
      {"sync at index 3", 1000, 3, 0.8f, 997},
      {"half the amplitude", 1000, 3, 0.4f, 997},
      {"faint code", 123456, 0, 0.0015f, 123456},
      {"loud code", 0x0FEDCBA9, 5, 4.0f, 0x0FEDCBA4},
      {"all digits 15 but the top", 0x7FFFFFFF, 0, 1.0f, 0x7FFFFFFF},
      {"top bit taken back by the index", 0x80000005u, 6, 1.0f, 0x7FFFFFFF},
      {"sync at the last place a frame fits", 77, 22, 0.5f, 55},
  };
  for (const Case &c : cases) {
    std::vector<float> block(32, 0.0f);
    WriteCodeFrame(&block[c.syncAt], c.code, c.amplitude);
    int32_t position = -1;
    ASSERT_TRUE(DecodeTimecode(block.data(), 32, position)) << c.what;
    EXPECT_EQ(position, c.want) << c.what;
  }
}

TEST(PluginTimecodeTest, RefusesWhatIsNoValidCode) {
  std::vector<float> block(64, 0.0f);
  int32_t position = 0;
  EXPECT_FALSE(DecodeTimecode(block.data(), 64, position)) << "silence";
  block.assign(64, -0.0009f);
  EXPECT_FALSE(DecodeTimecode(block.data(), 64, position)) << "below the sync threshold";

  block.assign(64, 0.0f);
  WriteCodeFrame(&block[0], 1000, 0.8f, 1);
  EXPECT_FALSE(DecodeTimecode(block.data(), 64, position)) << "wrong check digit";

  block.assign(64, 0.0f);
  WriteCodeFrame(&block[3], 2, 0.8f);
  EXPECT_FALSE(DecodeTimecode(block.data(), 64, position)) << "block would start before frame 0";

  block.assign(64, 0.0f);
  WriteCodeFrame(&block[0], 0x80000000u, 0.8f);
  EXPECT_FALSE(DecodeTimecode(block.data(), 64, position)) << "negative as a 32-bit position";

  block.assign(64, 0.0f);
  WriteCodeFrame(&block[0], 1000, 0.8f);
  block[4] = -0.3f;  // a digit far below zero
  EXPECT_FALSE(DecodeTimecode(block.data(), 64, position)) << "negative digit";

  block.assign(64, 0.0f);
  WriteCodeFrame(&block[0], 0, 0.8f);
  block[0] = -INFINITY;
  EXPECT_FALSE(DecodeTimecode(block.data(), 64, position)) << "infinite sync";
  block[0] = -0.8f;
  block[2] = NAN;
  EXPECT_FALSE(DecodeTimecode(block.data(), 64, position)) << "NaN digit";
  EXPECT_EQ(position, 0) << "a refused block leaves the position alone";
}

// Music outside the coded stretch must never be taken for code: a false decode would
// replace the user's audio by a render or beeps.
TEST(PluginTimecodeTest, NoiseAndMusicAreNotCode) {
  std::mt19937 random(12345);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  int32_t decoded = 0;
  std::vector<float> block(256);
  for (int trial = 0; trial < 2000; ++trial) {
    for (float &s : block) s = uniform(random);
    int32_t position = 0;
    decoded += DecodeTimecode(block.data(), 256, position);
  }
  for (int trial = 0; trial < 200; ++trial) {
    double f = 50.0 + 20.0 * trial;  // tones from 50 Hz up
    for (size_t k = 0; k < block.size(); ++k)
      block[k] = static_cast<float>(0.7 * std::sin(2 * M_PI * f * (k + trial * 7) / 44100.0));
    int32_t position = 0;
    decoded += DecodeTimecode(block.data(), 256, position);
  }
  EXPECT_EQ(decoded, 0);
}

// The blocks that give no code are looked at for a code at another speed; the code at
// its own speed (faint, fading in, or in blocks too small to hold a frame) and music
// never count as one: its syncs are ten samples apart, and a tone's troughs are wide.
TEST(PluginTimecodeTest, OnlyACodeAtAnotherSpeedIsSaidToRunAtTheWrongSpeed) {
  struct Signal {
    const char *what;
    double (*sample)(int64_t k, double f);
  } signals[] = {
      {"sine", [](int64_t k, double f) { return 0.7 * std::sin(2 * M_PI * f * k / 44100.0); }},
      {"square", [](int64_t k, double f) { return std::fmod(f * k / 44100.0, 1.0) < 0.5 ? 0.5 : -0.5; }},
      {"triangle", [](int64_t k, double f) { return 2.0 * std::fabs(std::fmod(f * k / 44100.0, 1.0) - 0.5) - 0.5; }},
      {"falling saw", [](int64_t k, double f) { return 0.5 - std::fmod(f * k / 44100.0, 1.0); }},
      {"two sines", [](int64_t k, double f) {
         return 0.4 * std::sin(2 * M_PI * f * k / 44100.0) + 0.3 * std::sin(2 * M_PI * 1.5 * f * k / 44100.0);
       }},
  };
  std::vector<float> block(4410);
  for (const Signal &signal : signals) {
    for (double f = 100.0; f < 16000.0; f *= 1.07) {
      sorane::plugin::CodeSpeedWatch watch;
      for (int64_t at = 0; at < 44100; at += 4410) {
        for (int32_t k = 0; k < 4410; ++k) block[k] = static_cast<float>(signal.sample(at + k, f));
        ASSERT_FALSE(watch.Look(block.data(), 4410)) << signal.what << " at " << f << " Hz";
      }
    }
  }
  std::mt19937 random(3);
  std::uniform_real_distribution<float> uniform(-0.8f, 0.8f);
  sorane::plugin::CodeSpeedWatch watch;
  for (int32_t b = 0; b < 100; ++b) {
    for (float &v : block) v = uniform(random);
    ASSERT_FALSE(watch.Look(block.data(), 4410)) << "noise";
  }

  // The code at its own speed: loud, faint, faded in, in blocks of one sample.
  std::vector<float> code = CodedBlock(44100, 1234567, 0.5f);
  for (int32_t k = 0; k < 8820; ++k) code[k] *= static_cast<float>(k / 8820.0);
  for (float gain : {1.0f, 0.004f}) {
    for (int32_t size : {1, 7, 512}) {
      sorane::plugin::CodeSpeedWatch own;
      for (int32_t at = 0; at + size <= 44100; at += size) {
        std::vector<float> piece(code.begin() + at, code.begin() + at + size);
        for (float &v : piece) v *= gain;
        ASSERT_FALSE(own.Look(piece.data(), size)) << "gain " << gain << ", size " << size << " at " << at;
      }
    }
  }

  // The same code at other speeds: each sample held over `finer` samples, then one in
  // `every` of those kept. A frame 10.5, 12 or 20 samples long is another speed; 10.2 is
  // within a code's own steadiness. Too faint to be read at any speed, it is no code.
  struct Speed {
    int32_t finer, every;  // frames of 10 * finer samples, one in `every` kept
    bool wrong;
  } speeds[] = {{21, 20, true}, {6, 5, true}, {2, 1, true}, {51, 50, false}};
  for (const Speed &s : speeds) {
    std::vector<float> fine(10 * s.finer * 400, 0.0f);
    for (int32_t frame = 0; frame < 400; ++frame) {
      float one[10];
      WriteCodeFrame(one, 5000 + 10 * frame, 0.5f);
      for (int32_t j = 0; j < 10 * s.finer; ++j) fine[10 * s.finer * frame + j] = one[j / s.finer];
    }
    for (float gain : {1.0f, 0.0015f}) {
      std::vector<float> played;
      for (size_t k = 0; k < fine.size(); k += s.every) played.push_back(fine[k] * gain);
      sorane::plugin::CodeSpeedWatch other;
      bool said = false;
      for (size_t at = 0; at + 64 <= played.size(); at += 64) said = other.Look(played.data() + at, 64);
      EXPECT_EQ(said, s.wrong && gain == 1.0f) << "frames of " << 10.0 * s.finer / s.every << " samples, gain " << gain;
      // Where the code ends, so does what is said of it.
      const std::vector<float> silence(64, 0.0f);
      for (int32_t b = 0; b < 4; ++b) said = other.Look(silence.data(), 64);
      EXPECT_FALSE(said) << "frames of " << 10.0 * s.finer / s.every << " samples, then silence";
    }
  }
}

TEST(PluginTimecodeTest, CodeAcrossBlockEdges) {
  // A continuous code cut into blocks of every size: each block that holds a whole frame
  // gives its own first frame; a block too short to hold one whole frame gives nothing.
  const uint32_t start = 4321;
  std::vector<float> stream = CodedBlock(400, start);
  for (int32_t size : {1, 9, 10, 11, 17, 18, 19, 20, 64}) {
    for (int32_t at = 0; at + size <= 400; at += size) {
      int32_t position = -1;
      bool ok = DecodeTimecode(stream.data() + at, size, position);
      uint32_t firstSync = static_cast<uint32_t>((10 - (start + at) % 10) % 10);
      bool wholeFrame = firstSync + 10 <= static_cast<uint32_t>(size);
      ASSERT_EQ(ok, wholeFrame) << "size " << size << " at " << at;
      if (ok) {
        EXPECT_EQ(position, static_cast<int32_t>(start + at)) << "size " << size << " at " << at;
      }
    }
  }
  // A frame cut by the block's end is not read past the end, even when what follows in
  // memory would complete it.
  std::vector<float> block(30, 0.0f);
  WriteCodeFrame(&block[15], 500, 0.8f);
  int32_t position = -1;
  EXPECT_FALSE(DecodeTimecode(block.data(), 24, position));
  EXPECT_TRUE(DecodeTimecode(block.data(), 25, position));
  EXPECT_EQ(position, 485);
}

// What a host does at the start of a region or of playback: the code faded in from
// silence. Read against its sync alone, a faded frame fails its check digit.
TEST(PluginTimecodeTest, FadedInCodeStillGivesTheBlocksStart) {
  struct Fade {
    const char *what;
    int32_t length;
    double (*gain)(double x);  // x from 0 to 1 over the fade
  } fades[] = {
      {"linear over 64", 64, [](double x) { return x; }},
      {"linear over 1024", 1024, [](double x) { return x; }},
      {"quarter sine over 1024", 1024, [](double x) { return std::sin(x * M_PI / 2); }},
      {"squared over 1024", 1024, [](double x) { return x * x; }},
  };
  const uint32_t start = 88203;  // not on a frame: every block begins mid-frame
  for (const Fade &fade : fades) {
    std::vector<float> stream = CodedBlock(4096, start, 0.5f);
    for (int32_t k = 0; k < fade.length; ++k) stream[k] *= static_cast<float>(fade.gain(double(k) / fade.length));
    for (int32_t size : {64, 256, 1024}) {
      for (int32_t at = 0; at + size <= 4096; at += size) {
        int32_t position = -1;
        if (!DecodeTimecode(stream.data() + at, size, position)) {
          // Only a code still too faint to hear (40 dB down) may pass through. A linear
          // fade is read exactly; the other shapes are nearly lines over ten samples.
          float peak = 0.0f;
          for (int32_t k = at; k < at + size; ++k) peak = std::max(peak, std::fabs(stream[k]));
          EXPECT_LT(peak, 0.01f) << fade.what << ", size " << size << " at " << at;
          continue;
        }
        // A wrong start would put the song in the wrong place: never acceptable.
        ASSERT_EQ(position, static_cast<int32_t>(start) + at) << fade.what << ", size " << size << " at " << at;
      }
    }
  }
}

// A fade whose slope changes at every frame (a curve drawn in straight pieces, a fade
// that ends or begins on a frame, rising or falling): each frame is on the line through
// its own sync and the next. In a small block the first pair may be the only frames it
// holds whole, and then nothing else gives the start.
TEST(PluginTimecodeTest, EachFrameOfAFadeIsReadOnItsOwnSlope) {
  struct Fade {
    const char *what;
    std::vector<double> gains;  // at successive syncs, in a line between
  } fades[] = {
      {"faster and faster in", {0.05, 0.1, 0.2, 0.4, 0.7, 1.0, 1.0}},
      {"slower and slower in", {0.1, 0.5, 0.8, 0.95, 1.0, 1.0}},
      {"in, then out", {0.2, 1.0, 1.0, 0.3, 1.0, 1.0}},
      {"faster and faster out", {1.0, 1.0, 0.95, 0.8, 0.5, 0.1, 0.05}},
      {"slower and slower out", {1.0, 0.6, 0.3, 0.15, 0.1}},
  };
  const uint32_t start = 0x0ABCDEF3;  // digits of every size; syncs at indices 7, 17, ...
  for (const Fade &fade : fades) {
    const int32_t length = 7 + 10 * static_cast<int32_t>(fade.gains.size()) + 10;
    std::vector<float> stream = CodedBlock(length, start, 0.5f);
    for (int32_t k = 0; k < length; ++k) {
      const double x = std::clamp((k - 7) / 10.0, 0.0, fade.gains.size() - 1.0);
      const size_t piece = std::min(static_cast<size_t>(x), fade.gains.size() - 2);
      const double g = fade.gains[piece] + (fade.gains[piece + 1] - fade.gains[piece]) * (x - piece);
      stream[k] = static_cast<float>(stream[k] * g);
    }
    for (int32_t size = 21; size <= 40; ++size) {
      for (int32_t at = 0; at + size <= length; ++at) {
        // Each block on its own, so that a read past its end is seen by the sanitizers.
        std::vector<float> block(stream.begin() + at, stream.begin() + at + size);
        int32_t position = -1;
        const bool read = DecodeTimecode(block.data(), size, position);
        if (read) {
          ASSERT_EQ(position, static_cast<int32_t>(start) + at) << fade.what << ", size " << size << " at " << at;
        }
        // A block that holds three syncs, the first two frames whole, always gives its start.
        const int32_t firstSync = (10 - (at - 7) % 10) % 10;
        if (firstSync + 20 < size) {
          ASSERT_TRUE(read) << fade.what << ", size " << size << " at " << at;
        }
      }
    }
  }
}

TEST(PluginTimecodeTest, ALaterFrameGivesTheStartWhenTheFirstCannot) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-0.9f, 0.9f);
  // Music, then the code from index 100 on: the music's first negative sample is no frame.
  std::vector<float> block(256);
  for (int32_t k = 0; k < 100; ++k) block[k] = uniform(random);
  for (int32_t i = 100; i + 10 <= 256; i += 10) WriteCodeFrame(&block[i], 5000 + i, 0.5f);
  int32_t position = -1;
  ASSERT_TRUE(DecodeTimecode(block.data(), 256, position));
  EXPECT_EQ(position, 5000);

  // A damaged first frame, then good ones.
  block.assign(64, 0.0f);
  for (int32_t i = 0; i + 10 <= 64; i += 10) WriteCodeFrame(&block[i], 700 + i, 0.5f);
  block[3] += 0.2f;
  ASSERT_TRUE(DecodeTimecode(block.data(), 64, position));
  EXPECT_EQ(position, 700);

  // A later frame counts only with the next one agreeing: one lone good frame after a
  // bad one, or two that disagree, leave the block uncoded.
  block.assign(64, 0.0f);
  WriteCodeFrame(&block[0], 700, 0.5f, 1);
  WriteCodeFrame(&block[30], 730, 0.5f);
  EXPECT_FALSE(DecodeTimecode(block.data(), 64, position));
  WriteCodeFrame(&block[40], 900, 0.5f);
  EXPECT_FALSE(DecodeTimecode(block.data(), 64, position));
  // The last frame of a code, followed by music whose first sample is negative.
  block.assign(64, 0.0f);
  for (int32_t k = 15; k < 64; ++k) block[k] = static_cast<float>(0.7 * std::sin(0.4 * k - 1.5));
  WriteCodeFrame(&block[5], 1234, 0.5f);
  ASSERT_LT(block[15], -0.1f);
  ASSERT_TRUE(DecodeTimecode(block.data(), 64, position));
  EXPECT_EQ(position, 1229);
}

// The beep runs of one second: start and length of each run of non-zero samples.
std::vector<std::pair<int32_t, int32_t>> Runs(const std::vector<float> &out) {
  std::vector<std::pair<int32_t, int32_t>> runs;
  for (int32_t k = 0; k < static_cast<int32_t>(out.size()); ++k) {
    if (out[k] == 0.0f) continue;
    if (!runs.empty() && runs.back().first + runs.back().second == k) {
      ++runs.back().second;
    } else {
      runs.push_back({k, 1});
    }
  }
  return runs;
}

TEST(PluginBeepTest, OneTwoOrThreeBeepsEverySecond) {
  for (int32_t beeps = 1; beeps <= 3; ++beeps) {
    std::vector<float> out(44100, 1.0f);
    RenderStatusBeeps(out.data(), 44100, 44100 * 5, beeps);
    auto runs = Runs(out);
    ASSERT_EQ(static_cast<int32_t>(runs.size()), beeps);
    for (int32_t b = 0; b < beeps; ++b) {
      // Each beep fills an even sixteenth of the second.
      EXPECT_NEAR(runs[b].first, 2 * b * 44100 / 16.0, 1.0);
      EXPECT_NEAR(runs[b].second, 44100 / 16.0, 1.0);
      int32_t flips = 0;
      for (int32_t k = runs[b].first; k < runs[b].first + runs[b].second; ++k) {
        EXPECT_TRUE(out[k] == 0.1f || out[k] == -0.1f);
        if (k > runs[b].first && out[k] != out[k - 1]) ++flips;
      }
      // 880 Hz for 1/16 s: 55 periods, two flips each.
      EXPECT_NEAR(flips, 110, 2);
    }
    // The silence between and after the beeps is negative zero.
    for (float s : out) {
      if (s == 0.0f) {
        ASSERT_TRUE(std::signbit(s));
      }
    }
  }
}

TEST(PluginBeepTest, PatternFollowsTheProjectPositionNotTheCall) {
  const int32_t start = 3 * 44100 - 1000;
  std::vector<float> whole(8000), pieces(8000);
  RenderStatusBeeps(whole.data(), 8000, start, 2);
  RenderStatusBeeps(pieces.data(), 3001, start, 2);
  RenderStatusBeeps(pieces.data() + 3001, 4999, start + 3001, 2);
  EXPECT_EQ(whole, pieces);
  // Each second starts with a beep, wherever a block starts.
  EXPECT_EQ(whole[999], -0.0f);
  EXPECT_NE(whole[1000], 0.0f);
  // Positions at the top of the range do not wrap round.
  std::vector<float> top(100, 1.0f);
  RenderStatusBeeps(top.data(), 100, INT32_MAX - 50, 3);
  for (float s : top) EXPECT_TRUE(s == 0.1f || s == -0.1f || s == 0.0f);
}

TEST(PluginProcessTest, WithoutCodeOrEngineTheInputPassesThrough) {
  std::vector<float> music(512);
  for (size_t k = 0; k < music.size(); ++k) music[k] = static_cast<float>(0.5 * std::sin(k * 0.05));
  std::vector<float> out(512, 7.0f);
  ProcessChannel(0, music.data(), out.data(), 512, 0);
  EXPECT_EQ(out, music);

  // A valid code but no engine set up: nothing to render from, so the input stays.
  std::vector<float> coded = CodedBlock(512, 1000);
  ProcessChannel(0, coded.data(), out.data(), 512, 3);
  EXPECT_EQ(out, coded);

  // In place.
  std::vector<float> inPlace = music;
  ProcessChannel(0, inPlace.data(), inPlace.data(), 512, 7);
  EXPECT_EQ(inPlace, music);

  // A channel outside 0..7 and nonsense sizes leave the output alone.
  out.assign(512, 7.0f);
  ProcessChannel(0, music.data(), out.data(), 512, 8);
  ProcessChannel(0, music.data(), out.data(), 512, -1);
  ProcessChannel(0, music.data(), out.data(), 0, 0);
  ProcessChannel(0, music.data(), out.data(), -5, 0);
  ProcessChannel(0, nullptr, out.data(), 512, 0);
  EXPECT_EQ(out, std::vector<float>(512, 7.0f));
}

}  // namespace
