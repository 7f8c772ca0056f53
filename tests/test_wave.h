// WAV file bytes and a bank of made takes, shared by the test programs and the
// benchmarks. Header only and free of GoogleTest, so that a benchmark can include it.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace testsupport {

// The low `bytes` bytes of v, least significant first.
inline void PutLe(std::string &s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
inline std::string Le16(uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
inline std::string Le32(uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

// The 44 bytes before the samples of a plain WAV file: a 16-byte "fmt " chunk and the
// head of a "data" chunk of `dataBytes` bytes. Tag 1 is integer PCM, 3 is float. Byte
// rate and block size come from the bits as given, odd widths too.
inline std::string WavHeader(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits, uint32_t dataBytes) {
  std::string s = "RIFF";
  PutLe(s, 36 + dataBytes, 4);
  s += "WAVEfmt ";
  PutLe(s, 16, 4);
  PutLe(s, tag, 2);
  PutLe(s, channels, 2);
  PutLe(s, rate, 4);
  PutLe(s, rate * channels * bits / 8, 4);
  PutLe(s, channels * bits / 8, 2);
  PutLe(s, bits, 2);
  s += "data";
  PutLe(s, dataBytes, 4);
  return s;
}

inline std::string Wav(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t bits, const std::string &data) {
  return WavHeader(tag, channels, rate, bits, static_cast<uint32_t>(data.size())) + data;
}

inline std::string Pcm16(const std::vector<int16_t> &values) {
  std::string s;
  for (int16_t v : values) s += Le16(static_cast<uint16_t>(v));
  return s;
}

// A 16-bit WAV file of the given interleaved samples.
inline std::string Wav16(const std::vector<int16_t> &samples, uint32_t channels, uint32_t rate = 44100) {
  return Wav(1, channels, rate, 16, Pcm16(samples));
}

// A 16-bit mono take at 44,100 Hz: eight harmonics of f0 with a 5.5 Hz vibrato of 1 %,
// faded in and out over `fadeSeconds` when that is above 0.
inline std::string VibratoTakeWav(double seconds, double f0, double fadeSeconds) {
  const int32_t rate = 44100;
  const int32_t n = static_cast<int32_t>(rate * seconds);
  std::string data;
  double phase = 0;
  for (int32_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / rate;
    phase += 2 * M_PI * f0 * (1 + 0.01 * std::sin(2 * M_PI * 5.5 * t)) / rate;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / (h * h);
    double fade = fadeSeconds > 0 ? std::min(1.0, std::min(t, seconds - t) / fadeSeconds) : 1.0;
    PutLe(data, static_cast<uint32_t>(static_cast<int16_t>(std::lround(12000 * fade * v))), 2);
  }
  return Wav(1, 1, rate, 16, data);
}

// A voice bank of `count` takes for the analysis run: take i is "s<i>.wav" (two digits),
// 0.8 + 0.01 i seconds long at 130 Hz raised by i quarter tones, and alias "a<i>" of the
// oto.ini, which comes last. `write(name, bytes)` puts each file into the bank's folder.
// Gives the length of every take in seconds.
template <class WriteFile>
std::vector<double> MakeTakeBank(int count, double fadeSeconds, WriteFile &&write) {
  std::vector<double> lengths;
  std::string oto;
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "s%02d.wav", i);
    double seconds = 0.8 + 0.01 * i;
    write(std::string(name), VibratoTakeWav(seconds, 130.0 * std::pow(2.0, i / 24.0), fadeSeconds));
    lengths.push_back(seconds);
    oto += std::string(name) + "=a" + std::to_string(i) + ",20,100,-200,60,30\r\n";
  }
  write(std::string("oto.ini"), oto);
  return lengths;
}

}  // namespace testsupport
