// An instance at a host rate other than the engine's 44,100 Hz: reading the time code
// from the host's input at that rate, and singing the engine's frames resampled to it.
//
// Engine time is counted in "units" of 1/up of an engine frame, where up/down is the
// host rate over 44,100 in lowest terms: one host sample is down units, and a code
// imported into the host (converted by it) or written at the host's rate lies on that
// grid, so every position here is a whole number and nothing drifts.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/resampler.h"

namespace sorane::plugin {

constexpr int32_t kEngineRate = 44100;
// Host blocks are worked in pieces of at most this many samples: the buffers are made
// for it once, whatever block sizes the host sends.
constexpr int32_t kHostChunk = 512;

enum class HostCode {
  kNone,       // no code: the input is the track's own sound
  kWrongSpeed, // a regular code whose frames come at another rate than this host's
  kUnsure,     // code-like, not (yet) read: neither sing nor pass it
  kFound,
};

// The 44,100 Hz code as the host plays it at its own rate. A converter removes the
// code's top line (a tenth of the sync's height at 22.05 kHz) and blurs each sample, so
// the code is not read sample by sample: the frames' syncs fix where the code's own
// samples fall between the host's, and each frame is read from the sums of neighbouring
// samples (which that line does not touch) at those instants, one digit from the next.
class HostRateCode {
 public:
  // False for a rate that is no whole number of Hz from 1 to 1 MHz, or out of memory.
  bool Setup(int32_t hostRate);
  void Reset();

  // Takes the next n (1..kHostChunk) input samples and says what they carry. kFound:
  // `startUnits` is the engine time of in[0] and in[codeFrom..n) lie in the code
  // (before codeFrom no frame could be read: the code had not begun, or was too faint
  // in a fade-in). Allocates nothing.
  HostCode Read(const float *in, int32_t n, int64_t &startUnits, int32_t &codeFrom);

  int64_t Up() const { return up_; }
  int64_t Down() const { return down_; }

 private:
  struct Frame {
    bool ok;
    uint32_t value;
    double residual;
    double height;  // the sync's depth it was read with
    double fit;     // the least residual of any reading, valid or not (capped at 1)
  };
  double Sample(double hostTime) const;
  double HostTimeOf(int64_t codeTime, int64_t alignment) const;
  Frame ReadFrame(int64_t syncCodeTime, int64_t alignment, double heightHint) const;
  bool Usable(int64_t codeTime, int64_t alignment, int32_t extent) const;
  int32_t FindSyncs(double *times, int32_t capacity, double &amplitude) const;
  bool Search(const double *syncs, int32_t count);
  bool RegularAtAnotherSpeed(const double *syncs, int32_t count);
  bool Verify();

  int64_t up_ = 1, down_ = 1;
  double framePeriod_ = 10.0;  // host samples per code frame
  // The last held_ input samples, oldest first, from history_[begin_] on; the buffer
  // holds more, so that the window moves on without moving them at every block.
  std::vector<float> history_;
  size_t begin_ = 0;
  size_t held_ = 0;
  const float *Held() const { return history_.data() + begin_; }
  int64_t received_ = 0;        // input samples taken so far
  std::vector<float> kernel_;   // interpolation taps per fraction
  std::vector<double> syncs_;   // scratch for Read
  std::vector<double> scratch_;
  bool locked_ = false;
  // While locked: code time k (in code samples) of the input stream lies at host time
  // (k * up - alignment_) / down, and the code names engine frame base_ + k there.
  int64_t alignment_ = 0;
  int64_t base_ = 0;
  double height_ = 0.0;
  int64_t sinceCheck_ = 0;  // input samples since the last verified frame
  bool wrongSpeed_ = false;  // the last search found a regular code at another speed
  double firstSyncTime_ = 0.0;  // host time of the first sync of the run locked on to
  int64_t quiet_ = 0;           // input samples in a row without sound
  int64_t sounding_ = 0;        // input samples since the sound began (0: silent)
  int64_t sinceCode_ = INT32_MAX;  // input samples since the code was last read
  int32_t missedChecks_ = 0;       // checks of the lock failed in a row
  bool relock_ = false;            // the lock was lost by checks, not by a reset
};

// The engine's frames of one channel resampled to the host's rate, continuing its stream
// from block to block while the engine times follow on, starting afresh where they jump.
class HostRateVoice {
 public:
  bool Setup(int32_t hostRate);
  void Reset() { running_ = false; }
  // Writes n (1..kHostChunk) host samples from engine time startUnits on. False, with
  // nothing written, when the engine is not set up (the caller passes the input).
  bool Render(int32_t instance, int32_t channelIndex, int64_t startUnits, int32_t n, float *out);
  int64_t Up() const { return resampler_ ? resampler_->Up() : 1; }
  int64_t Down() const { return resampler_ ? resampler_->Down() : 1; }

 private:
  std::unique_ptr<audio::Resampler> resampler_;
  std::vector<float> frames_;
  bool running_ = false;
  int64_t nextUnits_ = 0;
  int64_t nextFrame_ = 0;
};

// A host rate this file serves: a whole number of Hz above 44,100 up to 768,000.
bool HostRateServable(double rate);

// Floor division and its remainder for the signed positions above.
inline int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
inline int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

}  // namespace sorane::plugin
