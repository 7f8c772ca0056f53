// libFuzzer target for the plug-in's time code reader. The first byte chooses how the
// rest becomes a block of samples: raw floats (NaN and infinities included), one
// symbolic sample per byte, or a well-formed code frame with a few samples overwritten.
// The watch for a code at another speed is fed the same blocks.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "plugin/core/engine_state.h"
#include "tests/test_timecode.h"

namespace {

using sorane::plugin::DecodeTimecode;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A byte as a sample: the values where the reader's decisions turn, else a plain level.
float Symbol(uint8_t b, float amplitude) {
  if (b < 16) return static_cast<float>(b) * amplitude / 16.0f;
  switch (b) {
    case 16: return -amplitude;
    case 17: return kNaN;
    case 18: return kInf;
    case 19: return -kInf;
    case 20: return -std::numeric_limits<float>::denorm_min();
    case 21: return -0.0f;
    case 22: return -0.001f;
    case 23: return -std::numeric_limits<float>::max();
    case 24: return std::numeric_limits<float>::max();
    case 25: return 16.0f * amplitude / 16.0f;  // one past the largest digit
    case 26: return -0.5f * amplitude / 16.0f;  // rounds to the digit 0 from below
    default: return static_cast<float>(static_cast<int>(b) - 128) / 64.0f;
  }
}


bool Decode(const std::vector<float> &block, size_t from, size_t n, int32_t &position) {
  // A copy of exactly n samples, so that a read past the block's end is caught.
  std::vector<float> exact(block.begin() + static_cast<std::ptrdiff_t>(from),
                           block.begin() + static_cast<std::ptrdiff_t>(from + n));
  return DecodeTimecode(n ? exact.data() : nullptr, static_cast<int32_t>(n), position);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  const uint8_t mode = data[0] % 3;
  const uint8_t *rest = data + 1;
  const size_t length = size - 1;
  std::vector<float> block;
  bool expectKnown = false;
  int64_t expected = 0;

  if (mode == 0) {
    block.resize(length / 4);
    if (!block.empty()) std::memcpy(block.data(), rest, block.size() * 4);
  } else if (mode == 1) {
    const float amplitude = 0.8f;
    for (size_t i = 0; i < length; ++i) block.push_back(Symbol(rest[i], amplitude));
  } else {
    if (length < 7) return 0;
    static const float kAmplitudes[] = {0.8f, 0.0015f, 4.0f, 1e30f, 0.0009f, kInf, kNaN, 1.0f};
    const size_t n = 10 + rest[0] % 64;
    const size_t syncAt = rest[1] % n;
    const uint32_t value = fuzzsupport::Le32(rest + 2);
    const float amplitude = kAmplitudes[rest[6] % 8];
    block.assign(n + 10, 0.0f);
    testsupport::WriteCodeFrame(&block[syncAt], value, amplitude);
    block.resize(n);
    // Unspoilt, a frame that fits and is loud enough names its block's start.
    expectKnown = length == 7 && syncAt + 10 <= n && std::isfinite(amplitude) && amplitude > 0.001f;
    expected = static_cast<int32_t>(value - static_cast<uint32_t>(syncAt));
    for (size_t i = 7; i + 1 < length; i += 2) block[rest[i] % n] = Symbol(rest[i + 1], amplitude);
  }

  const size_t n = block.size();
  int32_t position = -1;
  const bool found = Decode(block, 0, n, position);
  if (found) Check(position >= 0);
  if (expectKnown) Check(found == (expected >= 0) && (!found || position == expected));

  int32_t unused = 0;
  Check(!DecodeTimecode(block.data(), 0, unused) && !DecodeTimecode(block.data(), -1, unused));
  Check(!DecodeTimecode(nullptr, static_cast<int32_t>(n), unused));
  if (n == 0) return 0;

  // The same code seen one sample later: the block then starts one frame later, unless
  // the sample dropped was the one that began the code frame.
  const bool syncFirst = static_cast<double>(block[0]) < -0.001;
  int32_t later = -1;
  const bool foundLater = Decode(block, 1, n - 1, later);
  // (A code one frame before 0 is refused in the whole block and names frame 0 in the rest.)
  if (!syncFirst) {
    if (found && position < INT32_MAX) Check(foundLater && later == static_cast<int64_t>(position) + 1);
    if (foundLater) Check(found ? later == static_cast<int64_t>(position) + 1 : later == 0);
  }

  // A block cut short may lose its frame, or (when the sample cut was a fading sync that
  // asked for a second frame) find one alone, but never reads a different start.
  int32_t shorter = -1;
  if (Decode(block, 0, n - 1, shorter) && found) Check(shorter == position);

  // Looked at for a code at another speed, the block says the same whole or in two
  // pieces cut anywhere: blocks of any size add up.
  const size_t cut = data[0] / 3 % (n + 1);
  std::vector<float> head(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(cut));
  std::vector<float> tail(block.begin() + static_cast<std::ptrdiff_t>(cut), block.end());
  sorane::plugin::CodeSpeedWatch whole, pieces;
  const bool said = whole.Look(block.data(), static_cast<int32_t>(n));
  pieces.Look(head.data(), static_cast<int32_t>(cut));
  if (cut < n) Check(pieces.Look(tail.data(), static_cast<int32_t>(n - cut)) == said);
  return 0;
}
