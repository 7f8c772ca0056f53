// The time-code file that `sorane timecode` writes, read back by the plug-in's own
// decoder: every block of the host's, wherever it starts in the file, names the song
// frame of its first sample.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/core/engine_state.h"
#include "plugin/core/host_rate.h"
#include "test_support.h"

namespace {

using sorane::plugin::DecodeTimecode;

const std::string kSorane = SORANE_CLI_PATH;

uint32_t Le(const std::string &bytes, size_t at, int size) {
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

struct Pcm16Wav {
  uint32_t format = 0, channels = 0, rate = 0, bits = 0;
  std::vector<int16_t> samples;  // interleaved
};

// Walks the chunks; an empty result when "fmt " or "data" is missing or cut.
Pcm16Wav ReadWav(const std::string &bytes) {
  Pcm16Wav wav;
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return wav;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const uint32_t size = Le(bytes, at + 4, 4);
    if (at + 8 + size > bytes.size()) return Pcm16Wav{};
    if (id == "fmt " && size >= 16) {
      wav.format = Le(bytes, at + 8, 2);
      wav.channels = Le(bytes, at + 10, 2);
      wav.rate = Le(bytes, at + 12, 4);
      wav.bits = Le(bytes, at + 22, 2);
    } else if (id == "data") {
      wav.samples.resize(size / 2);
      std::memcpy(wav.samples.data(), bytes.data() + at + 8, wav.samples.size() * 2);
    }
    at += 8 + size + (size & 1);
  }
  return wav;
}

// Runs `sorane timecode` and reads its file.
Pcm16Wav MakeTimecode(const testsupport::TempDir &dir, const std::string &length, uint32_t start,
                      const std::string &rate = "") {
  const std::string out = dir.file("code.wav");
  std::vector<std::string> args = {kSorane, "timecode", "-o", out, "--length", length, "--start", std::to_string(start)};
  if (!rate.empty()) args.insert(args.end(), {"--rate", rate});
  EXPECT_EQ(testsupport::RunProgram(args), 0) << length << " from " << start;
  return ReadWav(testsupport::ReadBytes(out));
}

TEST(TimecodeFileTest, EveryBlockOfTheFileNamesItsFirstFrame) {
  ASSERT_TRUE(testsupport::FileExists(kSorane)) << "build the sorane program first: " << kSorane;
  testsupport::TempDir dir;
  struct Case {
    const char *length;
    uint32_t start;
    uint32_t frames;
  } cases[] = {
      {"2", 0, 88200},
      {"1.5", 1234567, 66150},       // syncs on frames that are no multiple of ten
      {"1.9997", 2147395449, 88190},  // up to the last frame the plug-in plays: all digits in use
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.start);
    Pcm16Wav wav = MakeTimecode(dir, c.length, c.start);
    ASSERT_EQ(wav.format, 1u);
    ASSERT_EQ(wav.channels, 2u);
    ASSERT_EQ(wav.rate, 44100u);
    ASSERT_EQ(wav.bits, 16u);
    ASSERT_EQ(wav.samples.size(), 2u * c.frames);

    std::vector<float> left(c.frames);
    for (uint32_t k = 0; k < c.frames; ++k) {
      ASSERT_EQ(wav.samples[2 * k], wav.samples[2 * k + 1]) << "frame " << k;
      left[k] = static_cast<float>(wav.samples[2 * k] / 32768.0);
    }
    // Blocks of many sizes and at every phase of the ten-sample frame, the first and
    // the last of the file among them; and the same at a host gain of -40 dB.
    struct Block {
      uint32_t offset, size;
    };
    std::vector<Block> blocks = {{0, 19}, {1, 64}, {9, 19}, {10, 512}, {c.frames - 19, 19}, {c.frames - 4096, 4096}};
    for (uint32_t offset = 0; offset + 256 <= c.frames; offset += 257) blocks.push_back({offset, 256});
    for (float gain : {1.0f, 0.01f}) {
      for (const Block &b : blocks) {
        std::vector<float> block(left.begin() + b.offset, left.begin() + b.offset + b.size);
        for (float &v : block) v *= gain;
        int32_t position = -1;
        ASSERT_TRUE(DecodeTimecode(block.data(), static_cast<int32_t>(b.size), position))
            << "block at " << b.offset << ", gain " << gain;
        EXPECT_EQ(static_cast<uint32_t>(position), c.start + b.offset) << "block at " << b.offset << ", gain " << gain;
      }
    }
  }
}

// Written at the session's rate, the file is at that rate and the plug-in reads it at
// that rate: from its first sample on (after a few frames), every piece of the host's
// names the song's engine time of its first sample exactly, its first sample being the
// start frame.
TEST(TimecodeFileTest, AFileAtTheSessionsRateIsReadAtThatRate) {
  testsupport::TempDir dir;
  for (int32_t rate : {48000, 96000, 192000}) {
    SCOPED_TRACE(rate);
    const uint32_t start = 4410000;
    Pcm16Wav wav = MakeTimecode(dir, "0.5", start, std::to_string(rate));
    ASSERT_EQ(wav.rate, static_cast<uint32_t>(rate));
    ASSERT_EQ(wav.samples.size(), 2u * static_cast<size_t>(rate / 2));
    sorane::plugin::HostRateCode reader;
    ASSERT_TRUE(reader.Setup(rate));
    int64_t firstFound = -1;
    for (size_t at = 0; at + 256 <= wav.samples.size() / 2; at += 256) {
      float block[256];
      for (size_t k = 0; k < 256; ++k) block[k] = static_cast<float>(wav.samples[2 * (at + k)] / 32768.0);
      int64_t units = 0;
      int32_t from = 0;
      if (reader.Read(block, 256, units, from) != sorane::plugin::HostCode::kFound) {
        ASSERT_LT(firstFound, 0) << "lost at " << at;
        continue;
      }
      if (firstFound < 0) firstFound = static_cast<int64_t>(at) + from;
      ASSERT_EQ(units, int64_t{start} * reader.Up() + static_cast<int64_t>(at) * reader.Down()) << at;
    }
    EXPECT_GE(firstFound, 0);
    EXPECT_LT(firstFound, rate / 500) << "read within 2 ms";
  }
  // Not a rate a session has, or one the plug-in cannot sing at: refused, no file.
  for (const char *rate : {"32000", "0", "48k", "1000000"}) {
    const std::string out = dir.file("refused.wav");
    EXPECT_EQ(testsupport::RunProgram({kSorane, "timecode", "-o", out, "--length", "1", "--rate", rate}), 2) << rate;
    EXPECT_FALSE(testsupport::FileExists(out)) << rate;
  }
}

// The same file played as it is in a 44.1 kHz session (not converted on import): no
// block reads as code, so every block passes, and the blocks looked at for a code at
// another speed say so within a few milliseconds, in blocks of any size, and go on
// saying so.
TEST(TimecodeFileTest, AFileOfAnotherRatePlayedAt44100RunsAtTheWrongSpeed) {
  testsupport::TempDir dir;
  for (int32_t rate : {48000, 88200, 96000, 192000}) {
    Pcm16Wav wav = MakeTimecode(dir, "0.25", 441000, std::to_string(rate));
    ASSERT_EQ(wav.rate, static_cast<uint32_t>(rate));
    std::vector<float> left(wav.samples.size() / 2);
    for (size_t k = 0; k < left.size(); ++k) left[k] = static_cast<float>(wav.samples[2 * k] / 32768.0);
    for (int32_t size : {1, 64, 1024}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz in blocks of " + std::to_string(size));
      sorane::plugin::CodeSpeedWatch watch;
      int64_t firstWrong = -1;
      long wrong = 0, since = 0;
      for (size_t at = 0; at + size <= left.size(); at += size) {
        int64_t position = 0;
        int32_t syncAt = 0;
        ASSERT_FALSE(sorane::plugin::DecodeBlockStart(left.data() + at, size, position, syncAt)) << at;
        const bool said = watch.Look(left.data() + at, size);
        if (said && firstWrong < 0) firstWrong = static_cast<int64_t>(at);
        if (firstWrong >= 0) {
          ++since;
          wrong += said;
        }
      }
      ASSERT_GE(firstWrong, 0);
      EXPECT_LT(firstWrong, 441) << "within 10 ms";
      EXPECT_GT(wrong, since * 4 / 5);
    }
  }
}

}  // namespace
