/*
 * Checks the analysis file from writer to reader. Frames makes predictable F0, envelope and
 * aperiodicity rows and writes them through WriteAnalysisFile; the tests read them back as floats
 * with ReadAnalysisFile or as raw codes with ReadAnalysisCodes, and compare with what Expected
 * derives from the same input. LinearFile builds the older coding by hand, and the damage tests
 * patch the bytes of a valid file to see which check refuses them. Tests that touch the disk work
 * in a temporary folder of their own. The last test covers the content hash, over memory and over
 * files.
 */
#include "analysis/analysis_file.h"
#include "analysis/content_hash.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <vector>

#include "include/sorlib.h"
#include "platform/text.h"
#include "test_support.h"

namespace {

std::u16string U16(const std::string &s) { return sorane::Utf8ToU16(s); }

// Analysis results of N frames with values that tell frame and bin apart.
struct Frames {
  // bins is fft / 2 + 1, so an fft of 64 gives 33 values a row and 2048 gives 1025.
  int32_t n, fft, bins;
  std::vector<double> f0;
  std::vector<std::vector<double>> env, ap;
  // These point into the rows of env and ap. Changing a value in place, as the sweep test does, is
  // seen by the next Write; resizing a row or copying a Frames would leave the pointers on the old
  // storage.
  std::vector<const double *> envRows, apRows;

  Frames(int32_t frames, int32_t fftSize) : n(frames), fft(fftSize), bins(fftSize / 2 + 1) {
    for (int32_t i = 0; i < n; ++i) {
      // Frames 0, 3, 6 and so on are unvoiced (0.0). The voiced ones rise from 111.25 at frame 1
      // to 127.5 at frame 14, so the 15-frame files stay within the 110 to 784 range that the
      // value check is given later.
      f0.push_back(i % 3 == 0 ? 0.0 : 110.0 + i * 1.25);
      std::vector<double> e(bins), a(bins);
      for (int32_t k = 0; k < bins; ++k) {
        // Frame 2, bin 5 gets (14 + 5) / 1000 = 0.019 here and (15 + 2) / 100 = 0.17 below, so a
        // reader that mixed up the two tables or slipped by a row or a bin would give a different
        // number.
        e[k] = (i * 7 + k) % 1000 / 1000.0;
        a[k] = (k * 3 + i) % 100 / 100.0;
      }
      env.push_back(e);
      ap.push_back(a);
    }
    // The row pointers are taken in a second pass, when env and ap no longer grow, so that no
    // later push_back can disturb what they point to.
    for (int32_t i = 0; i < n; ++i) {
      envRows.push_back(env[i].data());
      apRows.push_back(ap[i].data());
    }
  }
  int32_t Write(const std::string &path) const {
    return WriteAnalysisFile(U16(path).c_str(), 44100, 5.0, n, fft, f0.data(), envRows.data(), apRows.data());
  }
};

// What a value should read as: coded and decoded with the library's own functions. Aperiodicity is
// also held at its top code, as the writer must do, since the readers refuse a higher one. This
// lets the tests compare exactly, without a tolerance.
float Expected(double value, bool aperiodicity = false) {
  uint16_t q = QuantiseAnalysisValue(value);
  if (aperiodicity && q > kAnalysisTopAperiodicityCode) q = kAnalysisTopAperiodicityCode;
  return AnalysisStoredValue(q);
}

// Overwrites bytes in place and never grows the string, so at + bytes must lie within it.
void Put(std::string &b, size_t at, const void *value, size_t bytes) { std::memcpy(&b[at], value, bytes); }

// The file as the release before the logarithmic codes wrote it: linear codes, bytes
// 32..63 zero.
std::string LinearFile(const Frames &f) {
  std::string b(64, '\0');
  b.replace(0, 4, "SoFr");
  // Five 32-bit words from offset 4: version at 4, frame count at 8, sample rate at 12, fft size
  // at 16 and coding at 20. The frame period follows at 24 as a double. The damage tests patch the
  // same offsets.
  const uint32_t words[] = {0x00010002u, static_cast<uint32_t>(f.n), 44100, static_cast<uint32_t>(f.fft), 1};
  Put(b, 4, words, sizeof words);
  const double period = 5.0;
  Put(b, 24, &period, 8);
  b.append(reinterpret_cast<const char *>(f.f0.data()), 8 * f.f0.size());
  // The envelope rows of every frame come first, then the aperiodicity rows of every frame; they
  // are not interleaved by frame.
  for (const auto *rows : {&f.env, &f.ap})
    for (const std::vector<double> &row : *rows)
      for (double v : row) {
        const uint16_t q = QuantiseLinearAnalysisValue(v);
        b.append(reinterpret_cast<const char *>(&q), 2);
      }
  return b;
}

// Everything in the folder but the named file; a failed write must leave nothing.
std::vector<std::string> Others(const std::string &dir, const std::string &keep) {
  // Looks only at the folder itself, not below it, so a temporary file left beside the target
  // shows up here by name.
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
  return names;
}

TEST(AnalysisFileTest, OneSecondAtFortyFourKilohertzRoundTrips) {
  testsupport::TempDir dir;
  std::string path = dir.file("ka.wav.orv");
  Frames frames(201, 2048);  // 1000 * 44100 / 44100 / 5 + 1
  ASSERT_EQ(frames.Write(path), SORLIB_OK);
  // 64 header bytes, 201 * 8 = 1608 for F0, and 201 frames of two rows of 1025 two-byte codes =
  // 824100, together 825772.
  EXPECT_EQ(std::filesystem::file_size(path), 825772u);
  EXPECT_EQ(AnalysisFileSize(201, 2048), 825772);
  EXPECT_TRUE(Others(dir.path(), "ka.wav.orv").empty());

  std::string bytes = testsupport::ReadBytes(path);
  // The length is given because the literal holds zero bytes; without it the string would end at
  // the first of them.
  EXPECT_EQ(bytes.substr(0, 8), std::string("SoFr\x03\x00\x01\x00", 8));
  EXPECT_EQ(bytes.substr(20, 4), std::string("\x02\x00\x00\x00", 4));  // logarithmic codes
  EXPECT_EQ(bytes.substr(32, 24), std::string(24, '\0'));                 // no sample recorded
  EXPECT_NE(bytes.substr(56, 8), std::string(8, '\0'));                   // the checksum

  AnalysisData *data = nullptr;
  ASSERT_EQ(ReadAnalysisFile(U16(path).c_str(), &data, 0, 0), SORLIB_OK);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->framePeriod, 5.0);
  EXPECT_EQ(data->sampleRate, 44100);
  EXPECT_EQ(data->frameTotal, 201);
  EXPECT_EQ(data->fftSize, 2048);
  EXPECT_EQ(data->firstFrame, 0);
  EXPECT_EQ(data->endFrame, 201);
  for (int32_t i = 0; i < 201; ++i) {
    // F0 is stored as plain doubles and must come back bit for bit; only the two spectral tables
    // go through codes.
    ASSERT_EQ(data->f0[i], frames.f0[i]);
    // A step of 97 samples 11 of the 1025 bins, from 0 to 970, in each frame.
    for (int32_t k = 0; k < frames.bins; k += 97) {
      ASSERT_EQ(data->envelope[i][k], Expected(frames.env[i][k])) << i << " " << k;
      ASSERT_EQ(data->aperiodicity[i][k], Expected(frames.ap[i][k], true)) << i << " " << k;
    }
  }
  ReleaseAnalysisData(data);
  EXPECT_EQ(CheckAnalysisFile(U16(path).c_str()), SORLIB_OK);
}

// For ReadAnalysisCodes: the frames `context` (two ints) names, codes always.
static bool TheAskedFrames(const AnalysisFileHeader &, void *context, int32_t *first, int32_t *end) {
  *first = static_cast<int32_t *>(context)[0];
  *end = static_cast<int32_t *>(context)[1];
  return true;
}

TEST(AnalysisFileTest, FrameRangesAreClamped) {
  testsupport::TempDir dir;
  std::string path = dir.file("a.orv");
  Frames frames(15, 64);
  ASSERT_EQ(frames.Write(path), SORLIB_OK);
  // An end not above first asks for the whole file, and this is decided before clamping: 5..5 and
  // 9..2 give 0..15, but -10..-5 is a real range and shrinks to 0..1. Otherwise first is held to
  // 0..14 and end to at most 15, with at least one frame kept, so 20..30 gives 14..15.
  struct Case {
    int32_t first, end, wantFirst, wantEnd;
  } cases[] = {{10, 20, 10, 15}, {5, 5, 0, 15}, {9, 2, 0, 15}, {-5, 3, 0, 3},
               {-10, -5, 0, 1},  {20, 30, 14, 15}, {3, 4, 3, 4}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << ".." << c.end);
    AnalysisData *data = nullptr;
    ASSERT_EQ(ReadAnalysisFile(U16(path).c_str(), &data, c.first, c.end), SORLIB_OK);
    EXPECT_EQ(data->firstFrame, c.wantFirst);
    EXPECT_EQ(data->endFrame, c.wantEnd);
    for (int32_t i = 0; i < 15; ++i) {
      EXPECT_EQ(data->f0[i], frames.f0[i]);  // F0 is always read whole
      bool inside = i >= c.wantFirst && i < c.wantEnd;
      // Rows outside the range are null rather than empty, so a caller has to stay within
      // firstFrame and endFrame before using one.
      ASSERT_EQ(data->envelope[i] != nullptr, inside) << i;
      ASSERT_EQ(data->aperiodicity[i] != nullptr, inside) << i;
      if (inside) {
        EXPECT_EQ(data->envelope[i][32], Expected(frames.env[i][32]));
        EXPECT_EQ(data->aperiodicity[i][5], Expected(frames.ap[i][5], true));
      }
    }
    // The codes reader keeps the same frames, as the codes these values read as.
    int32_t asked[2] = {c.first, c.end};
    AnalysisCodes codes;
    ASSERT_EQ(ReadAnalysisCodes(U16(path).c_str(), TheAskedFrames, asked, &codes), SORLIB_OK);
    ASSERT_EQ(codes.firstFrame, c.wantFirst);
    ASSERT_EQ(codes.endFrame, c.wantEnd);
    for (int32_t i = 0; i < 15; ++i) EXPECT_EQ(codes.f0[i], frames.f0[i]);
    for (int32_t i = c.wantFirst; i < c.wantEnd; ++i)
      for (int32_t k = 0; k < 33; ++k) {
        // In memory a frame's envelope and aperiodicity lie side by side, 66 codes a frame,
        // counted from the first frame kept. With first 10, frame 12 starts at code 132 and its
        // aperiodicity at 165.
        const uint16_t *row = codes.codes + (i - c.wantFirst) * 2 * 33;
        ASSERT_EQ(AnalysisStoredValue(row[k]), data->envelope[i][k]) << i << " " << k;
        ASSERT_EQ(AnalysisStoredValue(row[33 + k]), data->aperiodicity[i][k]) << i << " " << k;
      }
    // The caller owns both arrays of AnalysisCodes and frees them with free, while an AnalysisData
    // goes back through ReleaseAnalysisData.
    std::free(codes.f0);
    std::free(codes.codes);
    ReleaseAnalysisData(data);
  }
}

// Every value the analysis makes comes back within 0.01 dB, from the floor to far above
// the loudest envelope; what lies outside the codes is stored at their ends.
TEST(AnalysisFileTest, ValuesSurviveTheFileWithinAHundredthOfADecibel) {
  testsupport::TempDir dir;
  std::string path = dir.file("q.orv");
  Frames frames(8, 2048);
  const int32_t count = frames.n * frames.bins;
  // Spaces the 8 * 1025 = 8200 values evenly in decibels, from exactly low at j = 0 to about high
  // at j = 8199. For the envelope that is 540 dB, some 0.066 dB a step. Starting above zero keeps
  // the logarithm of the ratio below finite.
  auto sweep = [&](int32_t j, double low, double high) { return low * std::pow(high / low, j / (count - 1.0)); };
  for (int32_t j = 0; j < count; ++j) {
    frames.env[j / frames.bins][j % frames.bins] = sweep(j, 1e-12, 1e15);
    frames.ap[j / frames.bins][j % frames.bins] = sweep(j, 1e-12, 1.0);
  }
  ASSERT_EQ(frames.Write(path), SORLIB_OK);
  AnalysisData *data = nullptr;
  ASSERT_EQ(ReadAnalysisFile(U16(path).c_str(), &data, 0, 0), SORLIB_OK);
  double worst[2] = {0, 0};
  for (int32_t i = 0; i < frames.n; ++i)
    for (int32_t k = 0; k < frames.bins; ++k) {
      worst[0] = std::max(worst[0], std::fabs(20 * std::log10(data->envelope[i][k] / frames.env[i][k])));
      worst[1] = std::max(worst[1], std::fabs(20 * std::log10(data->aperiodicity[i][k] / frames.ap[i][k])));
      // Rounding to a code must not push aperiodicity over 1, even for the last value of the
      // sweep, which is 1 itself.
      ASSERT_LE(data->aperiodicity[i][k], 1.0f);
    }
  std::printf("  largest error through the file: envelope %.4f dB, aperiodicity %.4f dB\n", worst[0], worst[1]);
  EXPECT_LT(worst[0], 0.01);
  EXPECT_LT(worst[1], 0.01);
  ReleaseAnalysisData(data);

  // Zero, negatives, NaN and anything under the floor read as 1e-12 in both tables, and infinity
  // or 1e300 as the top code of each. 2.0 separates the two limits: an ordinary envelope value,
  // but too high for aperiodicity.
  struct Case {
    double value;
    float envelope, aperiodicity;
  } cases[] = {
      {0.0, 1e-12f, 1e-12f},
      {-0.25, 1e-12f, 1e-12f},
      {std::nan(""), 1e-12f, 1e-12f},
      {1e-13, 1e-12f, 1e-12f},
      {INFINITY, AnalysisStoredValue(65535), AnalysisStoredValue(kAnalysisTopAperiodicityCode)},
      {1e300, AnalysisStoredValue(65535), AnalysisStoredValue(kAnalysisTopAperiodicityCode)},
      {2.0, Expected(2.0), AnalysisStoredValue(kAnalysisTopAperiodicityCode)},
  };
  // One frame of 33 bins is enough: the cases take the first seven and the rest keep their
  // ordinary values.
  Frames edges(1, 64);
  for (size_t c = 0; c < std::size(cases); ++c) {
    edges.env[0][c] = cases[c].value;
    edges.ap[0][c] = cases[c].value;
  }
  ASSERT_EQ(edges.Write(path), SORLIB_OK);
  ASSERT_EQ(ReadAnalysisFile(U16(path).c_str(), &data, 0, 0), SORLIB_OK);
  for (size_t c = 0; c < std::size(cases); ++c) {
    EXPECT_EQ(data->envelope[0][c], cases[c].envelope) << cases[c].value;
    EXPECT_EQ(data->aperiodicity[0][c], cases[c].aperiodicity) << cases[c].value;
  }
  EXPECT_GT(AnalysisStoredValue(65535), 1e15f);
  EXPECT_NEAR(AnalysisStoredValue(kAnalysisTopAperiodicityCode), 1.0f, 2e-4f);
  ReleaseAnalysisData(data);
}

// Every code reads as a value that is stored as that code again: the renderer's store
// takes a current file's codes as they are, which holds the rows the reader's values
// would be coded into only while this holds.
TEST(AnalysisFileTest, EveryCodeReadsBackAsItself) {
  // The counter is wider than 16 bits because a uint16_t would wrap from 65535 to 0 and the loop
  // would never end.
  for (unsigned q = 0; q < 65536; ++q) ASSERT_EQ(QuantiseAnalysisValue(AnalysisStoredValue(q)), q) << q;
}

// Files of the linear coding are still read as they were written, so they sing until the
// next run makes them again.
TEST(AnalysisFileTest, FilesOfTheLinearCodingAreRead) {
  testsupport::TempDir dir;
  std::string path = dir.file("old.orv");
  Frames frames(15, 64);
  testsupport::WriteBytes(path, LinearFile(frames));
  AnalysisFileHeader header{};
  ASSERT_EQ(CheckAnalysisFile(U16(path).c_str(), &header), SORLIB_OK);
  EXPECT_EQ(header.version, kAnalysisVersionLinear);
  // Bytes 32 to 63 of these files are zero, so the header names no sample hash, and the file must
  // be read all the same without a checksum.
  EXPECT_EQ(header.source.hash, 0u);
  EXPECT_EQ(PeekAnalysisFrameCount(U16(path).c_str()), 15);
  // The unvoiced frames hold 0, below the lower limit of 110, and still pass: the range applies to
  // voiced frames.
  EXPECT_EQ(CheckAnalysisValues(U16(path).c_str(), 110.0, 784.0), SORLIB_OK);
  AnalysisData *data = nullptr;
  ASSERT_EQ(ReadAnalysisFile(U16(path).c_str(), &data, 2, 9), SORLIB_OK);
  for (int32_t i = 2; i < 9; ++i) {
    EXPECT_EQ(data->f0[i], frames.f0[i]);
    for (int32_t k = 0; k < frames.bins; k += 5) {
      // The expected value uses the linear functions with a floor of 1e-12. The floor is a double
      // here and a float for aperiodicity; the comparison is exact, so each must match what the
      // reader uses.
      ASSERT_EQ(data->envelope[i][k], LinearStoredValue(QuantiseLinearAnalysisValue(frames.env[i][k]), 1e-12));
      ASSERT_EQ(data->aperiodicity[i][k], LinearStoredValue(QuantiseLinearAnalysisValue(frames.ap[i][k]), 1e-12f));
    }
  }
  ReleaseAnalysisData(data);
}

// Files the reader and the run's check refuse, made from a valid one.
TEST(AnalysisFileTest, DamagedOrForeignFilesAreRefused) {
  testsupport::TempDir dir;
  std::string valid = dir.file("valid.orv");
  ASSERT_EQ(Frames(15, 64).Write(valid), SORLIB_OK);
  const std::string good = testsupport::ReadBytes(valid);
  // Replaces as many bytes as it is given, so the length stays the same and the checksum is left
  // as it was.
  auto patched = [&](size_t offset, const std::string &bytes) {
    std::string b = good;
    b.replace(offset, bytes.size(), bytes);
    return b;
  };
  // The same with the checksum made again, so that the other checks must find it.
  auto sealed = [&](size_t offset, const std::string &bytes) {
    // Without a new checksum the reader would refuse these bytes for the checksum alone, and the
    // test would pass even if the check on the value itself were gone.
    std::string b = patched(offset, bytes);
    SealAnalysisBytes(reinterpret_cast<uint8_t *>(b.data()), b.size());
    return b;
  };
  auto f0 = [](double v) { return std::string(reinterpret_cast<const char *>(&v), 8); };
  // Where aperiodicity starts: 64 + 120 + 990 = 1174 for 15 frames of 33 bins. Codes are
  // little-endian, so the bytes 87 6e below are code 0x6e87, or 28295.
  const size_t apRows = 64 + 8 * 15 + 2 * 33 * 15;
  // headerShows tells whether CheckAnalysisFile refuses the file too. It looks at the header and
  // the file's size but not at the checksum or the rows, which is why a changed sample hash at
  // byte 48 passes it although it lies in the header.
  struct Case {
    const char *name;
    std::string bytes;
    bool headerShows = true;  // else only the rows do
  } cases[] = {
      {"older version", patched(4, std::string("\x01\x00\x01\x00", 4))},
      {"newer version", sealed(4, std::string("\x04\x00\x01\x00", 4))},
      {"a coding this build does not know", sealed(20, std::string("\x03\x00\x00\x00", 4))},
      {"linear version naming another coding", [&] {
         std::string b = patched(4, "\x02");
         b[20] = 15;
         return b;
       }()},
      {"checksum fails: one envelope byte", patched(64 + 8 * 15 + 100, "\x55"), false},
      {"checksum fails: one F0 byte", patched(64 + 8 * 2 + 7, "\x41"), false},
      {"checksum fails: the sample's hash", patched(48, "\x01"), false},
      {"checksum fails: the checksum", patched(60, "\x01"), false},
      {"F0 +inf", sealed(64 + 8 * 4, f0(INFINITY)), false},
      {"F0 -inf", sealed(64 + 8 * 4, f0(-INFINITY)), false},
      {"F0 NaN", sealed(64 + 8 * 4, f0(std::nan(""))), false},
      {"F0 negative", sealed(64 + 8 * 4, f0(-120.0)), false},
      {"aperiodicity above 1", sealed(apRows + 2 * 7, std::string("\x87\x6e", 2)), false},
      {"aperiodicity of the top bit", sealed(apRows + 2 * 9, std::string("\x00\x80", 2)), false},
      {"aperiodicity above 1 in the last bin", sealed(good.size() - 2, std::string("\xff\xff", 2)), false},
      {"wrong magic", patched(0, "SoFR")},
      {"cut short by one byte", good.substr(0, good.size() - 1)},
      {"cut after the header", good.substr(0, 64)},
      {"header only in part", good.substr(0, 40)},
      {"empty", ""},
      {"one byte too long", good + "x"},
      {"frame count 0", patched(8, std::string(4, '\0'))},
      {"frame count negative", patched(8, "\xff\xff\xff\xff")},
      {"frame count larger than the body", patched(8, std::string("\x10\x00\x00\x00", 4))},
      {"fft size not a power of two", patched(16, std::string("\x60\x00\x00\x00", 4))},
      {"fft size 32", patched(16, std::string("\x20\x00\x00\x00", 4))},
      {"fft size negative", patched(16, std::string("\x00\x00\x00\x80", 4))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("bad.orv");
    testsupport::WriteBytes(path, c.bytes);
    // data starts out non-null, so finding null afterwards proves that the reader cleared it on a
    // format error.
    AnalysisData sentinel{};
    AnalysisData *data = &sentinel;
    EXPECT_EQ(ReadAnalysisFile(U16(path).c_str(), &data, 0, 0), SORLIB_ERR_ANALYSIS_FORMAT);
    EXPECT_EQ(data, nullptr);
    int32_t all[2] = {0, 0};
    AnalysisCodes codes;
    EXPECT_EQ(ReadAnalysisCodes(U16(path).c_str(), TheAskedFrames, all, &codes), SORLIB_ERR_ANALYSIS_FORMAT);
    EXPECT_EQ(codes.codes, nullptr);
    // As this check ignores the checksum, the header cases can be merely patched: a refusal here
    // has to come from the field that was changed.
    EXPECT_EQ(CheckAnalysisFile(U16(path).c_str()), c.headerShows ? SORLIB_ERR_ANALYSIS_FORMAT : SORLIB_OK);
    // The range is wide open so that the refusal comes from the damage and not from an F0 out of
    // range.
    EXPECT_EQ(CheckAnalysisValues(U16(path).c_str(), 0.0, 1e9), SORLIB_ERR_ANALYSIS_FORMAT);
  }
  // What the value check alone refuses: F0 outside the search range, a saturated row.
  const std::string saturated = sealed(64 + 8 * 15 + 66 * 3, std::string(66, '\xff'));
  const struct {
    const char *name;
    std::string bytes;
  } unsung[] = {{"F0 above the range", sealed(64 + 8 * 4, f0(900.0))},
                {"F0 below the range", sealed(64 + 8 * 4, f0(60.0))},
                {"an envelope row at the top of the scale", saturated}};
  for (const auto &c : unsung) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("bad.orv");
    testsupport::WriteBytes(path, c.bytes);
    EXPECT_EQ(CheckAnalysisValues(U16(path).c_str(), 110.0, 784.0), SORLIB_ERR_ANALYSIS_FORMAT);
  }
  EXPECT_EQ(CheckAnalysisValues(U16(valid).c_str(), 110.0, 784.0), SORLIB_OK);

  AnalysisData sentinel{};
  AnalysisData *data = &sentinel;
  std::string missing = dir.file("missing.orv");
  EXPECT_EQ(ReadAnalysisFile(U16(missing).c_str(), &data, 0, 0), SORLIB_ERR_ANALYSIS_OPEN);
  // Unlike a format error, a file that cannot be opened leaves the caller's pointer untouched.
  EXPECT_EQ(data, &sentinel);
  EXPECT_EQ(CheckAnalysisFile(U16(missing).c_str()), SORLIB_ERR_ANALYSIS_OPEN);
}

TEST(AnalysisFileTest, WritingReplacesAnOldFileWhole) {
  testsupport::TempDir dir;
  std::string path = dir.file("a.orv");
  // The first file is 164384 bytes and the second 64 + 24 + 396 = 484, so writing over the old one
  // without cutting it would leave a tail and the wrong size.
  ASSERT_EQ(Frames(40, 2048).Write(path), SORLIB_OK);
  ASSERT_EQ(Frames(3, 64).Write(path), SORLIB_OK);
  EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(AnalysisFileSize(3, 64)));
  EXPECT_EQ(CheckAnalysisFile(U16(path).c_str()), SORLIB_OK);
  EXPECT_TRUE(Others(dir.path(), "a.orv").empty());
}

TEST(AnalysisFileTest, FailedWritesLeaveNothingThatLooksValid) {
  testsupport::TempDir dir;
  Frames frames(201, 2048);

  // No such folder.
  EXPECT_EQ(frames.Write(dir.file("none/a.orv")), SORLIB_ERR_ANALYSIS_CREATE);

  // The name is taken by a folder: the data is written but cannot be put in place.
  testsupport::MakeDirs(dir.file("taken.orv"));
  // This fails only at the last step, after the data is written, so the writer has to remove its
  // temporary file by itself.
  EXPECT_EQ(frames.Write(dir.file("taken.orv")), SORLIB_ERR_ANALYSIS_CREATE);
  EXPECT_TRUE(Others(dir.path(), "taken.orv").empty());
  std::filesystem::remove(dir.file("taken.orv"));

#if !defined(_WIN32)  // a file size limit to fill the disk early is POSIX's
  // A short write (the disk fills up): the old file stays as it was, nothing else is left.
  std::string path = dir.file("short.orv");
  Frames old(3, 64);
  ASSERT_EQ(old.Write(path), SORLIB_OK);
  const std::string before = testsupport::ReadBytes(path);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the size limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
  // the write fail with an error that the writer can report.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Well under the 825772 bytes of the new file, so the write breaks off part way. Only the soft
  // limit is lowered, as a process may raise that again up to the hard one.
  small.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked only after the limit and the signal handler are restored, so a
  // failing expectation cannot leave later tests, or the test output, under the small limit.
  int32_t result = frames.Write(path);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(result, SORLIB_ERR_ANALYSIS_WRITE);
  EXPECT_EQ(testsupport::ReadBytes(path), before);
  EXPECT_TRUE(Others(dir.path(), "short.orv").empty());
#endif
}

TEST(AnalysisFileTest, WriterRefusesWhatNoReaderWouldAccept) {
  testsupport::TempDir dir;
  std::string path = dir.file("a.orv");
  Frames frames(4, 64);
  std::u16string u = U16(path);
  const char16_t *p = u.c_str();
  EXPECT_EQ(WriteAnalysisFile(p, 44100, 5.0, 0, 64, frames.f0.data(), frames.envRows.data(), frames.apRows.data()),
            SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(WriteAnalysisFile(p, 44100, 5.0, 4, 100, frames.f0.data(), frames.envRows.data(), frames.apRows.data()),
            SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(WriteAnalysisFile(p, 44100, 5.0, 4, 64, nullptr, frames.envRows.data(), frames.apRows.data()),
            SORLIB_ERR_INVALID_ARG);
  // This spoils frames for good, so it comes after the cases that need whole rows.
  frames.envRows[2] = nullptr;
  EXPECT_EQ(WriteAnalysisFile(p, 44100, 5.0, 4, 64, frames.f0.data(), frames.envRows.data(), frames.apRows.data()),
            SORLIB_ERR_INVALID_ARG);
  // A refused argument must not leave a file behind, not even an empty one.
  EXPECT_FALSE(testsupport::FileExists(path));
}

}  // namespace

namespace {

// The hash that proves a sample's bytes: the same however the bytes arrive, and changed
// by any change of them, their length included.
TEST(ContentHashTest, PiecesGiveTheWholesHashAndEveryChangeShows) {
  std::string bytes(1000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  const uint64_t whole = HashBytes(bytes.data(), bytes.size());
  // The sizes lie on both sides of 32 and 64 bytes and mostly leave a short last piece: 999 leaves
  // one byte, and 3 ends with one after 333 full pieces.
  for (size_t piece : {1u, 3u, 31u, 32u, 33u, 64u, 999u}) {
    ContentHash hash;
    StartContentHash(&hash);
    for (size_t at = 0; at < bytes.size(); at += piece)
      AddToContentHash(&hash, bytes.data() + at, std::min(piece, bytes.size() - at));
    EXPECT_EQ(FinishContentHash(&hash), whole) << "pieces of " << piece;
  }
  std::vector<uint64_t> seen = {whole};
  // The first and top bits of byte 0, the first bit of byte 500 and the top bit of byte 999: a
  // change at either end or in the middle must show.
  for (size_t bit : {0u, 7u, 8u * 500, 8u * 999 + 7}) {
    std::string changed = bytes;
    changed[bit / 8] ^= static_cast<char>(1 << (bit % 8));
    seen.push_back(HashBytes(changed.data(), changed.size()));
  }
  for (size_t length : {0u, 1u, 31u, 32u, 999u, 1001u}) {
    std::string other = bytes;
    other.resize(length, '\0');  // a shorter prefix, or the same bytes with a zero more
    seen.push_back(HashBytes(other.data(), other.size()));
  }
  // Sorting brings equal hashes together, so adjacent_find reports any clash among all eleven, not
  // just with the original.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());

  testsupport::TempDir dir;
  testsupport::WriteBytes(dir.file("s.wav"), bytes);
  uint64_t hash = 0, size = 0;
  // Reading from disk must give the same hash as the bytes in memory, so that a hash taken either
  // way can be compared with the other.
  ASSERT_TRUE(HashFile(U16(dir.file("s.wav")).c_str(), &hash, &size));
  EXPECT_EQ(hash, whole);
  EXPECT_EQ(size, bytes.size());
  EXPECT_FALSE(HashFile(U16(dir.file("none.wav")).c_str(), &hash, &size));
  EXPECT_FALSE(HashFile(U16(dir.path()).c_str(), &hash, &size));  // a folder
}

}  // namespace
