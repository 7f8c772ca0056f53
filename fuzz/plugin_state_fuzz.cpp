// libFuzzer target for the plug-in's saved state. The first byte shapes the stream the
// host hands over: bits 0-2 the most bytes one read gives (1..8, or all), bit 3 a tell
// that fails, bit 4 a seek that fails, bits 5-7 the read call that starts failing (none
// for 0); the rest is the state's bytes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "plugin/channel_state.h"

namespace {

using namespace sorane::vst3;
using sorane::plugin::InstanceState;

class Stream final : public IBStream {
 public:
  Stream(std::string bytes, uint8_t shape) : data_(std::move(bytes)) {
    const int chunk = shape & 7;
    maxChunk_ = chunk == 0 ? 1 << 30 : chunk;
    failTell_ = (shape & 8) != 0;
    failSeek_ = (shape & 16) != 0;
    failFrom_ = shape >> 5;
  }
  tresult queryInterface(const TUID, void **obj) override {
    if (obj) *obj = nullptr;
    return kNoInterface;
  }
  uint32 addRef() override { return 1; }
  uint32 release() override { return 1; }
  tresult read(void *buffer, int32 numBytes, int32 *numBytesRead) override {
    if (numBytesRead) *numBytesRead = 0;
    ++reads_;
    if ((failFrom_ != 0 && reads_ >= failFrom_) || numBytes < 0 || !buffer) return kResultFalse;
    int64 n = std::min<int64>({numBytes, static_cast<int64>(data_.size()) - pos_, maxChunk_});
    if (n < 0) n = 0;
    std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    if (numBytesRead) *numBytesRead = static_cast<int32>(n);
    return kResultOk;
  }
  tresult write(void *buffer, int32 numBytes, int32 *numBytesWritten) override {
    if (numBytesWritten) *numBytesWritten = 0;
    if (numBytes < 0 || !buffer) return kResultFalse;
    data_.resize(static_cast<size_t>(pos_));
    data_.append(static_cast<const char *>(buffer), static_cast<size_t>(numBytes));
    pos_ += numBytes;
    if (numBytesWritten) *numBytesWritten = numBytes;
    return kResultOk;
  }
  tresult seek(int64 offset, int32 mode, int64 *result) override {
    if (failSeek_) return kResultFalse;
    const int64 base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? pos_ : static_cast<int64>(data_.size());
    if (base + offset < 0) return kResultFalse;
    pos_ = base + offset;
    if (result) *result = pos_;
    return kResultOk;
  }
  tresult tell(int64 *result) override {
    if (failTell_ || !result) return kResultFalse;
    *result = pos_;
    return kResultOk;
  }
  int64 position() const { return pos_; }

 private:
  std::string data_;
  int64 pos_ = 0;
  int64 maxChunk_;
  bool failTell_, failSeek_;
  int failFrom_;
  int reads_ = 0;
};

// An offset of -0 s is 0 s: it is written as the default, which reads back as +0.
bool Same(const InstanceState &a, const InstanceState &b) {
  return a.channel == b.channel && a.bypass == b.bypass && a.followTransport == b.followTransport &&
         a.offsetSeconds == b.offsetSeconds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);
  Stream stream(bytes, data[0]);
  InstanceState sentinel;
  sentinel.channel = 5;
  sentinel.bypass = true;
  sentinel.offsetSeconds = -12.5;
  InstanceState state = sentinel;
  const bool ok = sorane::plugin::ReadInstanceState(&stream, &state);
  if (!ok) {
    Check(Same(state, sentinel));  // a refused state changes nothing
    return 0;
  }
  Check(state.channel >= 0 && state.channel < sorane::plugin::kChannelCount);
  Check(std::isfinite(state.offsetSeconds) && std::fabs(state.offsetSeconds) <= sorane::plugin::kOffsetRangeSeconds);
  Check(stream.position() >= 4 && stream.position() <= static_cast<int64_t>(bytes.size()));
  // What was read is written back and read again as the same.
  Stream copy(std::string(), 0);
  Check(sorane::plugin::WriteInstanceState(&copy, state));
  copy.seek(0, kIBSeekSet, nullptr);
  InstanceState again;
  Check(sorane::plugin::ReadInstanceState(&copy, &again) && Same(again, state));
  return 0;
}
