/*
 * Checks ReadWaveMono against WAV files that are built in memory, written to a temporary folder
 * and read back through ReadFile. The tests cover three things: sample values and mono mixing for
 * the accepted encodings, frame counts under a limit or with a short data chunk, and the results
 * for input that is refused. A call with kWaveMonoQuery gives the rate and length without samples,
 * and its length must agree with that of a full read. Samples from a successful read belong to the
 * caller, so the tests release them with std::free.
 */
#include "analysis/wave_mono.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/text.h"
#include "test_support.h"
#include "test_wave.h"

namespace {

std::u16string U16(const std::string &s) { return sorane::Utf8ToU16(s); }

using testsupport::PutLe;

// A WAV file with one "fmt " chunk and a data chunk of `data` (stated size `statedSize`
// when given). The RIFF size is left 0: the reader goes by the chunks.
std::string Wave(int tag, int channels, uint32_t rate, int bits, const std::string &data,
                 int64_t statedSize = -1) {
  // A negative statedSize means "use the real size", which leaves 0 free as a size a test can
  // state.
  std::string s = testsupport::WavHeader(tag, channels, rate, bits,
                                         statedSize >= 0 ? static_cast<uint32_t>(statedSize)
                                                         : static_cast<uint32_t>(data.size()));
  s.replace(4, 4, testsupport::Le32(0));
  return s + data;
}

// Copies the in-memory bytes of each value, so the result matches the little-endian WAV layout
// only on a little-endian host.
std::string Floats(std::initializer_list<float> values) {
  std::string s;
  for (float v : values) s.append(reinterpret_cast<const char *>(&v), 4);
  return s;
}
std::string Doubles(std::initializer_list<double> values) {
  std::string s;
  for (double v : values) s.append(reinterpret_cast<const char *>(&v), 8);
  return s;
}

// Result of one read; samples is null after a query or a refused file, otherwise the caller frees
// it.
struct Read {
  double *samples;
  int32_t rate, length;
};
Read ReadFile(const std::string &path, uint32_t maxFrames = 0) {
  Read r{};
  // Starting at -1 lets a test tell a 0 written by the reader from a value it never touched.
  r.rate = r.length = -1;
  r.samples = ReadWaveMono(U16(path).c_str(), &r.rate, &r.length, maxFrames);
  return r;
}

// Integer samples scale to -1.0 up to just below 1.0: the 8-bit byte 0xc0 is (192 - 128) / 128 =
// 0.5, and 24-bit 0x400000 is 4194304 / 8388608 = 0.5. In the float stereo case 1.0f + 2^-30
// rounds to 1.0f, giving 0.5, while the 64-bit case keeps the small term as 2^-31.
TEST(WaveMonoTest, DecodesEveryEncodingToMono) {
  testsupport::TempDir dir;
  struct Case {
    const char *name;
    std::string file;
    std::vector<double> want;
  } cases[] = {
      {"8-bit mono", Wave(1, 1, 22050, 8, std::string("\x80\x00\xff\xc0", 4)), {0.0, -1.0, 127 / 128.0, 0.5}},
      {"16-bit mono", Wave(1, 1, 44100, 16, std::string("\x00\x40\x00\x80\xff\x7f", 6)),
       {0.5, -1.0, 32767 / 32768.0}},
      {"16-bit stereo: the mean", Wave(1, 2, 44100, 16, std::string("\x00\x40\x00\xc0\x00\x40\x00\x20", 8)),
       {0.0, 0.375}},
      {"24-bit mono", Wave(1, 1, 48000, 24, std::string("\x00\x00\x40\xff\xff\xff", 6)),
       {0.5, -256 / 2147483648.0}},
      {"32-bit integer mono", Wave(1, 1, 96000, 32, std::string("\x00\x00\x00\xc0", 4)), {-0.5}},
      {"32-bit float stereo: summed in single precision",
       Wave(3, 2, 44100, 32, Floats({1.0f, 0x1p-30f, -0.25f, 0.75f})), {0.5, 0.25}},
      {"64-bit float stereo", Wave(3, 2, 44100, 64, Doubles({1.0, 0x1p-30, 0.125, 0.5})),
       {0.5 + 0x1p-31, 0.3125}},
      // Overs so large that the sum of the two channels overflows: the mean is still finite.
      {"32-bit float stereo at the top of the range",
       Wave(3, 2, 44100, 32, Floats({FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX})),
       {FLT_MAX, -FLT_MAX, 0.0}},
      {"64-bit float stereo at the top of the range",
       Wave(3, 2, 44100, 64, Doubles({DBL_MAX, DBL_MAX, -DBL_MAX, -DBL_MAX})), {DBL_MAX, -DBL_MAX}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("s.wav");
    testsupport::WriteBytes(path, c.file);
    Read q = ReadFile(path, kWaveMonoQuery);
    EXPECT_EQ(q.samples, nullptr);
    EXPECT_EQ(q.length, static_cast<int32_t>(c.want.size()));
    Read r = ReadFile(path);
    ASSERT_NE(r.samples, nullptr);
    EXPECT_EQ(r.rate, q.rate);
    // Must stop the test on a mismatch, because the loop below indexes samples by the expected
    // count.
    ASSERT_EQ(r.length, static_cast<int32_t>(c.want.size()));
    // Exact comparison is intended: a tolerance would hide the single-precision rounding the float
    // stereo case looks for.
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(r.samples[i], c.want[i]) << i;
    std::free(r.samples);
  }
}

TEST(WaveMonoTest, FrameLimitAndDataCutShort) {
  testsupport::TempDir dir;
  std::string data;
  for (int i = 0; i < 10; ++i) PutLe(data, static_cast<uint32_t>(i * 1000), 2);
  std::string path = dir.file("s.wav");
  testsupport::WriteBytes(path, Wave(1, 1, 44100, 16, data));
  // Below, equal to and above the 10 frames present; 0 means no limit.
  for (uint32_t limit : {3u, 10u, 11u, 0u}) {
    Read r = ReadFile(path, limit);
    ASSERT_NE(r.samples, nullptr);
    EXPECT_EQ(r.length, limit == 3 ? 3 : 10);
    // Sample i holds i * 1000, so the last value shows that the frames kept are the first ones:
    // limit 3 ends at 2000 / 32768.
    EXPECT_EQ(r.samples[r.length - 1], (r.length - 1) * 1000 / 32768.0);
    std::free(r.samples);
  }

  // The data chunk says 1000 frames, the file holds 10 and half a frame.
  testsupport::WriteBytes(path, Wave(1, 1, 44100, 16, data + "x", 2000));
  // 21 bytes at 2 bytes per frame make 10 whole frames; the query has to count these too, not the
  // stated 1000.
  Read q = ReadFile(path, kWaveMonoQuery);
  EXPECT_EQ(q.length, 10);
  Read r = ReadFile(path);
  ASSERT_NE(r.samples, nullptr);
  EXPECT_EQ(r.length, 10);
  std::free(r.samples);
}

TEST(WaveMonoTest, RefusesWhatItCannotRead) {
  testsupport::TempDir dir;
  // The explicit length is needed because the bytes include zeros, at which a plain C string would
  // end.
  const std::string two = std::string("\x01\x00\x02\x00", 4);
  // Built by hand so that the data chunk directly follows "WAVE", with no format known when it is
  // reached.
  std::string dataBeforeFormat = "RIFF";
  PutLe(dataBeforeFormat, 0, 4);
  dataBeforeFormat += "WAVEdata";
  PutLe(dataBeforeFormat, 4, 4);
  dataBeforeFormat += two;
  struct Case {
    const char *name;
    std::string file;
  } cases[] = {
      {"empty file", ""},
      {"not RIFF", "RIFX" + Wave(1, 1, 44100, 16, two).substr(4)},
      {"three channels", Wave(1, 3, 44100, 16, two + two + two)},
      {"no channels", Wave(1, 0, 44100, 16, two)},
      {"extensible format", Wave(0xfffe, 1, 44100, 16, two)},
      {"12-bit integer", Wave(1, 1, 44100, 12, two)},
      {"16-bit float", Wave(3, 1, 44100, 16, two)},
      {"4-bit integer", Wave(1, 1, 44100, 4, two)},
      {"rate 0", Wave(1, 1, 0, 16, two)},
      {"empty data", Wave(1, 1, 44100, 16, "")},
      {"less than one frame", Wave(1, 2, 44100, 16, two.substr(0, 3))},
      {"no data chunk", Wave(1, 1, 44100, 16, "").substr(0, 36)},
      {"data before fmt", dataBeforeFormat},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("bad.wav");
    testsupport::WriteBytes(path, c.file);
    // A query must refuse the same files as a full read, and both must set rate and length to 0.
    for (uint32_t limit : {kWaveMonoQuery, 0u}) {
      Read r = ReadFile(path, limit);
      EXPECT_EQ(r.samples, nullptr);
      EXPECT_EQ(r.rate, 0);
      EXPECT_EQ(r.length, 0);
    }
  }
  Read missing = ReadFile(dir.file("missing.wav"));
  EXPECT_EQ(missing.samples, nullptr);
  EXPECT_EQ(missing.length, 0);
}

}  // namespace
