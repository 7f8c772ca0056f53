// The WAV file layer and the accompaniment reader: chunk walk, decoding, the cache
// window, and damaged files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "analysis/wave_mono.h"
#include "audio/wave_file.h"
#include "audio/wave_reader.h"
#include "include/sorlib.h"
#include "platform/text.h"
#include "test_support.h"
#include "test_wave.h"

namespace {

using testsupport::Le16;
using testsupport::Le32;
using testsupport::Pcm16;

// The body excludes the pad byte, which Riff adds. Setting statedSize makes the header disagree
// with the bytes that follow.
struct Chunk {
  std::string id;
  std::string body;
  int64_t statedSize = -1;  // the size written in the header; -1 for the body's size
};

// Joins the chunks in the given order and computes the RIFF size from the real bytes, "WAVE" and
// pads included. A false statedSize therefore affects its own chunk header and not the outer one.
std::string Riff(const std::vector<Chunk> &chunks) {
  std::string body = "WAVE";
  for (const Chunk &c : chunks) {
    body += c.id + Le32(static_cast<uint32_t>(c.statedSize >= 0 ? c.statedSize : c.body.size())) + c.body;
    // Chunks start at even offsets, so "abc" is written with size 3 but takes 4 bytes. A chunk
    // with a stated size gets no pad, which leaves its bytes exactly as the test gave them.
    if (c.body.size() % 2 && c.statedSize < 0) body += '\0';
  }
  return "RIFF" + Le32(static_cast<uint32_t>(body.size())) + body;
}

// Builds the plain 16-byte format body. The frame size and byte rate are derived: 2 channels of 16
// bits give 4 bytes a frame, and at 44,100 Hz 176,400 bytes a second. Nothing is validated, so
// tests can ask for zero channels or 12 bits; the unsigned product simply wraps for huge rates.
Chunk Fmt(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits) {
  uint32_t align = channels * bits / 8;
  return {"fmt ", Le16(tag) + Le16(channels) + Le32(rate) + Le32(rate * align) + Le16(align) + Le16(bits)};
}

// The 40-byte format of WAVE_FORMAT_EXTENSIBLE: the subformat GUID of format tag
// `subTag`, or `guidTail` after it in place of the tail every tag GUID shares.
Chunk ExtensibleFmt(uint32_t subTag, uint32_t channels, uint32_t rate, uint32_t bits,
                    const std::string &guidTail = std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14)) {
  uint32_t align = channels * bits / 8;
  // The 16 plain bytes are followed by an extension of 22: valid bits (2), channel mask (4),
  // subformat tag (2) and GUID tail (14). With the 2-byte extension size that makes 40. The
  // default tail contains zero bytes, hence its explicit length of 14.
  return {"fmt ", Le16(0xFFFE) + Le16(channels) + Le32(rate) + Le32(rate * align) + Le16(align) + Le16(bits) +
                      Le16(22) + Le16(bits) + Le32(channels == 1 ? 4 : 3) + Le16(subTag) + guidTail};
}

std::u16string U16(const std::string &s) { return sorane::Utf8ToU16(s); }

struct OpenResult {
  int32_t code;
  WaveReader *reader;
};

// The pointer starts as a non-null dummy, so a null reader after a failure proves that
// OpenWaveReader wrote it. On success the caller owns the reader and should put it in a ReaderPtr.
OpenResult Open(const std::string &path) {
  WaveReader *reader = reinterpret_cast<WaveReader *>(1);
  int32_t code = OpenWaveReader(U16(path).c_str(), &reader);
  return {code, reader};
}

// Lets a failed ASSERT leave a test early without leaking the reader. unique_ptr does not call the
// deleter for a null pointer.
struct ReaderDeleter {
  void operator()(WaveReader *r) const { FreeWaveReader(r); }
};
using ReaderPtr = std::unique_ptr<WaveReader, ReaderDeleter>;

// A 44,100 Hz 16-bit stereo file whose left sample k is k % 30000 and right is the negation.
std::string RampFile(int32_t frames, uint32_t rate = 44100) {
  // Wrapping at 30000 keeps both signs within int16_t. The opposite signs make swapped channels
  // visible.
  std::vector<int16_t> v;
  for (int32_t k = 0; k < frames; ++k) {
    v.push_back(static_cast<int16_t>(k % 30000));
    v.push_back(static_cast<int16_t>(-(k % 30000)));
  }
  return Riff({Fmt(1, 2, rate, 16), {"data", Pcm16(v)}});
}

// Gives the decoded value expected at a frame, with silence outside the file. For example, frame
// 200099 of 300000 gives 20099 / 32768. The index is 64-bit so that callers can add to positions
// near the int32_t limits.
double RampLeft(int64_t frame, int32_t frames) {
  return frame < 0 || frame >= frames ? 0.0 : (frame % 30000) / 32768.0;
}

// Runs each sample format through both channel counts and both header forms, and compares exactly.
// That works because integer samples are divided by powers of two, which a double represents
// without rounding.
TEST(WaveDecode, EveryFormatMonoAndStereoThroughOddChunks) {
  struct Row {
    const char *name;
    uint32_t tag, bits;
    std::string raw;
    std::vector<double> expected;  // four values
  };
  // 1.5 and -2.0 lie outside the nominal range and must come through unclipped. The expected value
  // for 1e-3f is the float widened to double, not the double 1e-3.
  float f32[] = {0.5f, -0.25f, 1.5f, 1e-3f};
  double f64[] = {0.1, -0.9, -2.0, 3e-300};
  std::string raw32f, raw64f;
  // Copies the host's bytes, so these rows rely on a little-endian machine, the byte order of WAV
  // files.
  for (float f : f32) raw32f.append(reinterpret_cast<const char *>(&f), 4);
  for (double d : f64) raw64f.append(reinterpret_cast<const char *>(&d), 8);
  // 8-bit samples are unsigned around 128, so 0x40 gives (64 - 128) / 128 = -0.5. The wider
  // integers are signed: the 24-bit bytes 00 00 80 are -8388608, which gives -1.0.
  std::vector<Row> rows = {
      {"8-bit", 1, 8, std::string("\x00\x80\xff\x40", 4), {-1.0, 0.0, 127 / 128.0, -0.5}},
      {"16-bit", 1, 16, Pcm16({-32768, 0, 32767, 12345}), {-1.0, 0.0, 32767 / 32768.0, 12345 / 32768.0}},
      {"24-bit", 1, 24, std::string("\x00\x00\x80\xff\xff\x7f\x01\x00\x00\xff\xff\xff", 12),
       {-1.0, 8388607 / 8388608.0, 1 / 8388608.0, -1 / 8388608.0}},
      {"32-bit", 1, 32, Le32(0x80000000u) + Le32(0x7FFFFFFF) + Le32(1) + Le32(static_cast<uint32_t>(-7)),
       {-1.0, 2147483647 / 2147483648.0, 1 / 2147483648.0, -7 / 2147483648.0}},
      {"float", 3, 32, raw32f, {0.5, -0.25, 1.5, static_cast<double>(1e-3f)}},
      {"double", 3, 64, raw64f, {0.1, -0.9, -2.0, 3e-300}},
  };
  testsupport::TempDir dir;
  for (const Row &row : rows) {
    for (uint32_t channels : {1u, 2u}) {
      for (bool extensible : {false, true}) {
        SCOPED_TRACE(std::string(row.name) + (channels == 1 ? " mono" : " stereo") +
                     (extensible ? " in WAVE_FORMAT_EXTENSIBLE" : ""));
        // Odd-sized chunks before and after "fmt " (with their pad bytes) and a LIST chunk.
        std::string wav = Riff({{"junk", "abc"},
                                extensible ? ExtensibleFmt(row.tag, channels, 44100, row.bits)
                                           : Fmt(row.tag, channels, 44100, row.bits),
                                {"LIST", "INFOISFT\x05\x00\x00\x00test\x00\x00"},
                                {"odd ", "x"},
                                {"data", row.raw}});
        std::string path = dir.file("f.wav");
        testsupport::WriteBytes(path, wav);
        OpenResult r = Open(path);
        ASSERT_EQ(r.code, SORLIB_OK);
        ReaderPtr reader(r.reader);
        // The same four raw values make four mono frames or two stereo frames.
        int32_t frames = static_cast<int32_t>(4 / channels);
        EXPECT_EQ(reader->dataFrames, frames);
        // For the extensible form too, the reader reports the subformat's tag, not 0xFFFE.
        EXPECT_EQ(reader->formatTag, static_cast<int32_t>(row.tag));
        const double *out = nullptr;
        ASSERT_EQ(ReadWaveBlock(reader.get(), &out, 0, frames), SORLIB_OK);
        ASSERT_NE(out, nullptr);
        for (int32_t k = 0; k < frames; ++k) {
          // The output is interleaved stereo whatever the file holds, so a mono sample has to
          // appear in both channels.
          if (channels == 1) {
            EXPECT_EQ(out[2 * k], row.expected[k]) << k;
            EXPECT_EQ(out[2 * k + 1], row.expected[k]) << k;
          } else {
            EXPECT_EQ(out[2 * k], row.expected[2 * k]) << k;
            EXPECT_EQ(out[2 * k + 1], row.expected[2 * k + 1]) << k;
          }
        }
        // Bank samples are read by the analysis through the same layer.
        int32_t rate = 0, length = 0;
        double *mono = ReadWaveMono(U16(path).c_str(), &rate, &length, 1000);
        ASSERT_NE(mono, nullptr);
        EXPECT_EQ(length, frames);
        EXPECT_EQ(rate, 44100);
        // The mono buffer belongs to the caller and is released with free, unlike the block above,
        // which stays inside the reader.
        std::free(mono);
      }
    }
  }
}

TEST(WaveDecode, NonFiniteFloatsBecomeSilence) {
  float values[] = {NAN, INFINITY, -INFINITY, 0.75f};
  double out[4];
  // Called directly with one channel: the output has one double per value here, without the
  // doubling to stereo that ReadWaveBlock delivers. The finite last value shows that its
  // neighbours do not affect it.
  DecodeSamples(reinterpret_cast<const uint8_t *>(values), out, 3, 32, 1, 4);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], 0.0);
  EXPECT_EQ(out[2], 0.0);
  EXPECT_EQ(out[3], 0.75);
}

TEST(WaveChunks, LastFormatBeforeDataCountsAndDataBeforeFormatIsRefused) {
  testsupport::TempDir dir;
  std::string path = dir.file("f.wav");
  // The two formats differ in every field checked below, so a mix of old and new values would
  // show.
  testsupport::WriteBytes(path, Riff({Fmt(1, 1, 8000, 8), Fmt(3, 2, 22050, 32), {"data", std::string(16, '\0')}}));
  std::FILE *file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  WaveChunkInfo info;
  EXPECT_EQ(WalkWaveChunks(file, &info), SORLIB_OK);
  std::fclose(file);
  EXPECT_TRUE(info.hasFormat && info.hasData);
  EXPECT_EQ(info.formatTag, 3);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.sampleRate, 22050);
  EXPECT_EQ(info.bitsPerSample, 32);
  EXPECT_EQ(info.dataSize, 16u);
  // The RIFF header takes 12 bytes, the two format chunks 8 + 16 = 24 each, and the data chunk's
  // own header 8, so the samples start at byte 68.
  EXPECT_EQ(info.dataOffset, 12 + 2 * 24 + 8);

  testsupport::WriteBytes(path, Riff({{"data", std::string(16, '\0')}, Fmt(1, 2, 44100, 16)}));
  file = std::fopen(path.c_str(), "rb");
  // The walk itself succeeds, but a format after the data does not count. info still holds the
  // first file's result, so this also needs the walk to reset hasFormat. Refusing the file is left
  // to OpenWaveReader, checked next.
  EXPECT_EQ(WalkWaveChunks(file, &info), SORLIB_OK);
  std::fclose(file);
  EXPECT_FALSE(info.hasFormat);
  OpenResult r = Open(path);
  EXPECT_EQ(r.code, SORLIB_ERR_WAVE_FORMAT);
  EXPECT_EQ(r.reader, nullptr);
}

TEST(WaveOpen, DamagedAndUnsupportedFilesAreRefused) {
  std::string pcm = Pcm16({1, 2, 3, 4});
  struct Row {
    const char *name;
    std::string bytes;
  };
  // Written by hand because the size must be false. A 32-bit sum of the body's offset and this
  // size, 20 + 0xFFFFFFF0, would wrap to 4 and seem to lie inside the file.
  std::string bigFmt = "RIFF" + Le32(100) + "WAVE" + "fmt " + Le32(0xFFFFFFF0u) + std::string(16, '\0');
  // Covers damage to the container, header fields out of range, unsupported formats, and data
  // without a whole frame. In that last group, 7 bytes of stereo 32-bit float are one short of the
  // 8-byte frame, and the stated 400 bytes count for nothing because none are there.
  std::vector<Row> rows = {
      {"empty file", ""},
      {"truncated header", "RIFF\x10\x00\x00\x00WAV"},
      {"not RIFF", "RIFX" + Riff({Fmt(1, 2, 44100, 16), {"data", pcm}}).substr(4)},
      {"not WAVE", "RIFF" + Le32(4) + "AVI "},
      {"no data chunk", Riff({Fmt(1, 2, 44100, 16)})},
      {"fmt size past the end", bigFmt},
      {"chunk size past the end", Riff({Fmt(1, 2, 44100, 16), {"junk", "ab", 0xFFFFFFFFll}, {"data", pcm}})},
      {"short fmt", Riff({{"fmt ", Le16(1) + Le16(2) + Le32(44100)}, {"data", pcm}})},
      {"zero channels", Riff({Fmt(1, 0, 44100, 16), {"data", pcm}})},
      {"three channels", Riff({Fmt(1, 3, 44100, 16), {"data", pcm}})},
      {"0 Hz", Riff({Fmt(1, 2, 0, 16), {"data", pcm}})},
      {"rate above 32 bits signed", Riff({Fmt(1, 2, 0xFFFFFFFFu, 16), {"data", pcm}})},
      {"rate too high for the cache", Riff({Fmt(1, 2, 1000000, 16), {"data", pcm}})},
      {"rate too low to resample", Riff({Fmt(1, 2, 999, 16), {"data", pcm}})},
      {"extensible tag without its subformat", Riff({Fmt(0xFFFE, 2, 44100, 16), {"data", pcm}})},
      {"extensible ADPCM", Riff({ExtensibleFmt(2, 2, 44100, 16), {"data", pcm}})},
      {"extensible with a GUID of no tag", Riff({ExtensibleFmt(1, 2, 44100, 16, std::string(14, '\x5A')), {"data", pcm}})},
      {"extensible 12-bit", Riff({ExtensibleFmt(1, 2, 44100, 12), {"data", pcm}})},
      {"12-bit", Riff({Fmt(1, 2, 44100, 12), {"data", pcm}})},
      {"4-bit", Riff({Fmt(1, 2, 44100, 4), {"data", pcm}})},
      {"0-bit", Riff({Fmt(1, 2, 44100, 0), {"data", pcm}})},
      {"16-bit float", Riff({Fmt(3, 2, 44100, 16), {"data", pcm}})},
      {"empty data", Riff({Fmt(1, 2, 44100, 16), {"data", ""}})},
      {"data shorter than one frame", Riff({Fmt(3, 2, 44100, 32), {"data", std::string(7, '\x01')}})},
      {"data stated but absent", Riff({Fmt(1, 2, 44100, 16), {"data", "", 400}})},
  };
  testsupport::TempDir dir;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = dir.file("bad.wav");
    testsupport::WriteBytes(path, row.bytes);
    OpenResult r = Open(path);
    EXPECT_EQ(r.code, SORLIB_ERR_WAVE_FORMAT);
    EXPECT_EQ(r.reader, nullptr);
  }
  // A file that cannot be opened has its own code, so callers can tell it from one that was read
  // and refused.
  OpenResult missing = Open(dir.file("missing.wav"));
  EXPECT_EQ(missing.code, SORLIB_ERR_WAVE_OPEN);
  EXPECT_EQ(missing.reader, nullptr);
}

TEST(WaveOpen, MessagesNameTheFormat) {
  const std::string pcm = Pcm16({1, 2, 3, 4});
  struct Row {
    const char *name;
    std::string bytes;
    int32_t result;
    std::u16string text;
  };
  // The sound rows hold a single frame, the least that opens: 6 bytes for 24-bit stereo, 4 for
  // mono float. The refused rows still expect a text, since the description matters most when the
  // file does not play.
  const std::vector<Row> rows = {
      {"24-bit PCM", Riff({Fmt(1, 2, 48000, 24), {"data", std::string(6, '\0')}}), SORLIB_OK,
       u"PCM, 24-bit, 2 channels, 48000 Hz"},
      {"extensible float", Riff({ExtensibleFmt(3, 1, 44100, 32), {"data", std::string(4, '\0')}}), SORLIB_OK,
       u"WAVE_FORMAT_EXTENSIBLE (IEEE float), 32-bit, 1 channel, 44100 Hz"},
      {"extensible ADPCM", Riff({ExtensibleFmt(2, 2, 44100, 16), {"data", pcm}}), SORLIB_ERR_WAVE_FORMAT,
       u"WAVE_FORMAT_EXTENSIBLE with subformat 00000002-0000-0010-8000-00AA00389B71, 16-bit, 2 channels, 44100 Hz"},
      {"MP3", Riff({Fmt(0x55, 2, 44100, 0), {"data", pcm}}), SORLIB_ERR_WAVE_FORMAT,
       u"MPEG layer 3, 0-bit, 2 channels, 44100 Hz"},
      {"an unknown tag", Riff({Fmt(0x1234, 1, 8000, 8), {"data", pcm}}), SORLIB_ERR_WAVE_FORMAT,
       u"format tag 0x1234, 8-bit, 1 channel, 8000 Hz"},
      {"not a WAV", "hello", SORLIB_ERR_WAVE_FORMAT, u"not a RIFF/WAVE file with a \"data\" chunk"},
  };
  testsupport::TempDir dir;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::WriteBytes(dir.file("f.wav"), row.bytes);
    SorLibChar text[256];
    // The result is the open status, not whether a text was written; the text is filled in for
    // failures too.
    EXPECT_EQ(SorLibDescribeWaveFileW(testsupport::Lib(U16(dir.file("f.wav")).c_str()), text, 256), row.result);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(text)), row.text);
  }
  // Room for 7 characters and the terminator, so the message ends after "cannot" and its space.
  SorLibChar text[8];
  EXPECT_EQ(SorLibDescribeWaveFileW(testsupport::Lib(U16(dir.file("missing.wav")).c_str()), text, 8),
            SORLIB_ERR_WAVE_OPEN);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(text)), u"cannot ");  // cut to the room
  // Why it cannot be opened is the system's reason, also for a folder of that name.
  testsupport::MakeDirs(dir.file("folder.wav"));
  for (const auto &[name, said] : {std::pair{"missing.wav", u"cannot be opened (not found)"},
                                   std::pair{"folder.wav", u"cannot be opened (a folder, not a file)"}}) {
    SorLibChar why[64];
    EXPECT_EQ(SorLibDescribeWaveFileW(testsupport::Lib(U16(dir.file(name)).c_str()), why, 64), SORLIB_ERR_WAVE_OPEN);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(why)), said) << name;
  }
  char bytes[64];
  // f.wav still holds "hello" from the last row of the loop, so this check depends on that row
  // staying last.
  EXPECT_EQ(SorLibDescribeWaveFileA(dir.file("f.wav").c_str(), bytes, 64), SORLIB_ERR_WAVE_FORMAT);
  EXPECT_STREQ(bytes, "not a RIFF/WAVE file with a \"data\" chunk");
}

TEST(WaveOpen, TruncatedDataChunkDeliversWhatIsThereThenSilence) {
  testsupport::TempDir dir;
  std::string path = dir.file("cut.wav");
  // Three stereo frames, 12 bytes in all, so both stated sizes below exceed what is present.
  std::vector<int16_t> v = {1000, -1000, 2000, -2000, 3000, -3000};
  // The header claims a size far past the end, as a recording cut off or a streaming
  // writer's 0xFFFFFFFF would.
  for (int64_t stated : {400ll, 0xFFFFFFFFll}) {
    testsupport::WriteBytes(path, Riff({Fmt(1, 2, 44100, 16), {"data", Pcm16(v), stated}}));
    OpenResult r = Open(path);
    ASSERT_EQ(r.code, SORLIB_OK);
    ReaderPtr reader(r.reader);
    EXPECT_EQ(reader->dataFrames, 3);
    const double *out = nullptr;
    ASSERT_EQ(ReadWaveBlock(reader.get(), &out, 0, 10), SORLIB_OK);
    // Frame k sits at out[2 * k] and out[2 * k + 1], so this is the last real frame, number 2.
    // Frames 3 to 9, indices 6 to 19, were requested beyond the data and must be zero.
    EXPECT_EQ(out[4], 3000 / 32768.0);
    EXPECT_EQ(out[5], -3000 / 32768.0);
    for (int k = 6; k < 20; ++k) EXPECT_EQ(out[k], 0.0) << k;
  }
}

TEST(WaveWindow, ForwardReadsAreServedFromOneWindowUntilTheyPassItsEnd) {
  testsupport::TempDir dir;
  std::string path = dir.file("ramp.wav");
  const int32_t frames = 200000;
  testsupport::WriteBytes(path, RampFile(frames));
  OpenResult r = Open(path);
  ASSERT_EQ(r.code, SORLIB_OK);
  ReaderPtr reader(r.reader);
  EXPECT_EQ(reader->dataFrames, frames);
  // Three seconds at 44,100 Hz. Opening allocates this room but reads no samples, so the cached
  // length is still 0.
  EXPECT_EQ(reader->cacheFrames, 132300);
  EXPECT_EQ(reader->cacheLength, 0);

  const double *out = nullptr;
  ASSERT_EQ(ReadWaveBlock(reader.get(), &out, 0, 8820), SORLIB_OK);
  // The window starts a quarter second, 11025 frames, before the request, even when that lies
  // before the file. Its last frame is -11025 + 132300 - 1 = 121274.
  EXPECT_EQ(reader->cacheStart, -11025);
  EXPECT_EQ(reader->cacheStart + reader->cacheLength - 1, 121274);
  // The result points into the cache, not to a copy. Frame 0 is 11025 frames in, at two doubles a
  // frame. Use the pointer before the next read, which may refill the cache.
  EXPECT_EQ(out, reader->cache + 2 * 11025);

  // Rewrite the file: a read served from the window still shows the old content.
  testsupport::WriteBytes(path, RampFile(frames / 2));
  // p stays outside the loop because the next read needs it. It ends at 114660, where a block
  // would run to frame 123479, past the window.
  int32_t p = 8820;
  for (; p + 8820 <= 121275; p += 8820) {
    ASSERT_EQ(ReadWaveBlock(reader.get(), &out, p, 8820), SORLIB_OK);
    EXPECT_EQ(reader->cacheStart, -11025) << p;
    EXPECT_EQ(out[2 * 8819], RampLeft(p + 8819, frames)) << p;
  }
  // The request that runs past frame 121,274 moves the window a quarter second before it.
  ASSERT_EQ(ReadWaveBlock(reader.get(), &out, p, 8820), SORLIB_OK);
  EXPECT_EQ(reader->cacheStart, p - 11025);
  // Frame 114660 is beyond the rewritten file's 100000 frames, so silence is expected. The old
  // content would give 24660 / 32768, which tells a real refill from a stale window.
  EXPECT_EQ(out[0], RampLeft(p, frames / 2));
  EXPECT_EQ(out[1], -RampLeft(p, frames / 2));
}

TEST(WaveWindow, SilenceOutsideTheFileAndTheLargestRequest) {
  testsupport::TempDir dir;
  std::string path = dir.file("ramp.wav");
  const int32_t frames = 5000;
  testsupport::WriteBytes(path, RampFile(frames));
  ReaderPtr reader(Open(path).reader);
  ASSERT_NE(reader, nullptr);
  const double *out = nullptr;

  struct Read {
    int32_t position, count;
  };
  // The reads cross the start, lie wholly before it, cross the end (10 ramp frames, then 30
  // silent), lie wholly after it, and touch both int32_t limits. A quarter-second lead before the
  // lowest position does not fit in 32 bits. That position is written as -2147483647 - 1 because
  // 2147483648 is not an int.
  for (Read read : {Read{-100, 300}, Read{-200000, 1000}, Read{frames - 10, 40}, Read{1000000, 50},
                    Read{-2147483647 - 1, 100}, Read{2147483647 - 100, 100}}) {
    SCOPED_TRACE(read.position);
    ASSERT_EQ(ReadWaveBlock(reader.get(), &out, read.position, read.count), SORLIB_OK);
    for (int32_t k = 0; k < read.count; ++k) {
      double left = RampLeft(static_cast<int64_t>(read.position) + k, frames);
      ASSERT_EQ(out[2 * k], left) << k;
      ASSERT_EQ(out[2 * k + 1], -left) << k;
    }
  }

  // The window reaches 3 s minus its quarter-second lead past the request.
  EXPECT_EQ(ReadWaveBlock(reader.get(), &out, 0, 121275), SORLIB_OK);
  EXPECT_NE(out, nullptr);
  EXPECT_EQ(ReadWaveBlock(reader.get(), &out, 0, 121276), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ReadWaveBlock(nullptr, &out, 0, 10), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(out, nullptr);
}

// A stereo 16-bit file of a sine of `hz` at `rate` (left), its negation (right).
std::string SineFile(int32_t frames, uint32_t rate, double hz) {
  // The amplitude of 16000 stays well inside 16 bits, so no clipping distorts the comparison with
  // an ideal sine.
  std::vector<int16_t> v;
  for (int32_t k = 0; k < frames; ++k) {
    const auto x = static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * hz * k / rate)));
    v.push_back(x);
    v.push_back(static_cast<int16_t>(-x));
  }
  return Riff({Fmt(1, 2, rate, 16), {"data", Pcm16(v)}});
}

TEST(WaveWindow, OtherRatesAreResampledToTheTrackRate) {
  testsupport::TempDir dir;
  for (uint32_t rate : {48000u, 22050u, 96000u, 8000u}) {
    SCOPED_TRACE(rate);
    const std::string path = dir.file("other.wav");
    const int32_t frames = static_cast<int32_t>(rate);  // one second
    testsupport::WriteBytes(path, SineFile(frames, rate, 1000));
    ReaderPtr reader(Open(path).reader);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->sampleRate, static_cast<int32_t>(rate));
    // dataFrames counts frames at 44,100 Hz, not the file's own: one second is 44100 whether the
    // file stores 8000 or 96000.
    EXPECT_EQ(reader->dataFrames, 44100);  // its length kept
    // Every read, wherever its window starts, gives the same frames: the sine at 44,100 Hz.
    std::vector<double> whole;
    // Five blocks of 8820 make up the second. They fit in the first window, which reaches frame
    // 121274, so whole comes from a single fill and can serve as the reference below.
    for (int32_t at = 0; at < 44100; at += 8820) {
      const double *out = nullptr;
      ASSERT_EQ(ReadWaveBlock(reader.get(), &out, at, 8820), SORLIB_OK);
      whole.insert(whole.end(), out, out + 2 * 8820);
    }
    // The outer 200 frames are skipped because the sine breaks off at the file's ends, where the
    // resampled signal need not follow the ideal curve.
    for (int32_t k = 200; k < 44100 - 200; ++k) {
      const double expected = 16000 / 32768.0 * std::sin(2 * M_PI * 1000 * k / 44100.0);
      ASSERT_NEAR(whole[2 * k], expected, 2e-3) << k;
      ASSERT_EQ(whole[2 * k + 1], -whole[2 * k]) << k;
    }
    // A new reader has an empty cache, so its first read at 12345 puts the window at 1320, and the
    // read at -5 moves it back to -11030. Exact equality with whole therefore requires a resampled
    // frame to depend on its position in the track and not on where the window starts.
    ReaderPtr fresh(Open(path).reader);
    for (int32_t at : {12345, 30001, -5}) {
      const double *out = nullptr;
      ASSERT_EQ(ReadWaveBlock(fresh.get(), &out, at, 1000), SORLIB_OK);
      for (int32_t k = 0; k < 1000; ++k) {
        const int64_t frame = at + k;
        const double expected = frame < 0 ? 0.0 : whole[2 * frame];
        ASSERT_EQ(out[2 * k], expected) << at + k;
      }
    }
    // After the end: silence.
    const double *out = nullptr;
    ASSERT_EQ(ReadWaveBlock(fresh.get(), &out, 44100, 100), SORLIB_OK);
    for (int32_t k = 0; k < 200; ++k) ASSERT_EQ(out[k], 0.0) << k;
  }
}

TEST(WaveWindow, FailedRefillIsRetriedAtTheNextRead) {
  testsupport::TempDir dir;
  std::string path = dir.file("ramp.wav");
  std::string away = dir.file("away.wav");
  const int32_t frames = 300000;
  testsupport::WriteBytes(path, RampFile(frames));
  ReaderPtr reader(Open(path).reader);
  ASSERT_NE(reader, nullptr);
  const double *out = nullptr;
  // Leaves a valid window ending at frame 121274, so the read at 200000 below cannot be served
  // without going back to the file.
  ASSERT_EQ(ReadWaveBlock(reader.get(), &out, 0, 100), SORLIB_OK);

  std::filesystem::rename(path, away);
  // Moving the file makes the refill fail, since the reader opens it by path again when it needs
  // more. The block pointer must be cleared with the error.
  EXPECT_EQ(ReadWaveBlock(reader.get(), &out, 200000, 100), SORLIB_ERR_WAVE_OPEN);
  EXPECT_EQ(out, nullptr);
  // The same request again is not served from the window that was never filled.
  EXPECT_EQ(ReadWaveBlock(reader.get(), &out, 200000, 100), SORLIB_ERR_WAVE_OPEN);
  EXPECT_EQ(out, nullptr);

  std::filesystem::rename(away, path);
  // An error must not stick to the reader: once the file is back, the same reader fills its window
  // and delivers the right frames.
  ASSERT_EQ(ReadWaveBlock(reader.get(), &out, 200000, 100), SORLIB_OK);
  EXPECT_EQ(out[0], RampLeft(200000, frames));
  EXPECT_EQ(out[2 * 99], RampLeft(200099, frames));
}

// Every prefix of a valid file and random damage to its first bytes: the reader either
// refuses the file or reads it, never more than the file holds.
TEST(WaveOpen, NoDamagedFileCrashesTheReader) {
  testsupport::TempDir dir;
  std::string path = dir.file("d.wav");
  std::vector<int16_t> v(64, 1234);
  // The headers take 12 + 12 + 24 + 12 + 8 = 68 bytes, followed by 128 bytes of samples (32 stereo
  // frames). Changing a chunk here shifts the range that the random damage below should cover.
  std::string good = Riff({{"junk", "abc"}, Fmt(1, 2, 44100, 16), {"LIST", "INFO"}, {"data", Pcm16(v)}});
  // An ASSERT inside the lambda returns from the lambda alone, so after a failure the loops go on
  // with the next file.
  auto tryFile = [&](const std::string &bytes) {
    testsupport::WriteBytes(path, bytes);
    OpenResult r = Open(path);
    if (r.code != SORLIB_OK) {
      ASSERT_EQ(r.reader, nullptr);
      return;
    }
    ReaderPtr reader(r.reader);
    ASSERT_GE(reader->dataFrames, 0);
    // Uses fileFrames, the count at the file's own rate, because dataFrames is scaled to 44,100 Hz
    // and cannot be compared with bytes. The product is 64-bit so that a damaged header cannot
    // overflow the check itself.
    ASSERT_LE(static_cast<int64_t>(reader->fileFrames) * (reader->bitsPerSample / 8) * reader->channels,
              static_cast<int64_t>(bytes.size()));
    const double *out = nullptr;
    // For an undamaged file these blocks begin before the data, at its start, two frames before
    // its end and far beyond it. A read may fail on a damaged file, but one that succeeds must
    // give finite samples, even if damage makes the bytes count as floats.
    for (int32_t position : {-50, 0, 30, 1000}) {
      if (ReadWaveBlock(reader.get(), &out, position, 64) != SORLIB_OK) continue;
      for (int k = 0; k < 128; ++k) ASSERT_TRUE(std::isfinite(out[k]));
    }
  };
  for (size_t n = 0; n <= good.size(); ++n) tryFile(good.substr(0, n));
  // The fixed seed gives the same damage in each run, so a failure can be reproduced.
  std::mt19937 rng(5);
  for (int i = 0; i < 600; ++i) {
    std::string bytes = good;
    int flips = 1 + static_cast<int>(rng() % 4);
    // The first 72 bytes are the 68 header bytes and the first frame, so most of the damage hits
    // sizes, ids and format fields instead of plain samples. The same byte may be drawn twice.
    for (int f = 0; f < flips; ++f) bytes[rng() % 72] = static_cast<char>(rng());
    tryFile(bytes);
  }
}

}  // namespace
