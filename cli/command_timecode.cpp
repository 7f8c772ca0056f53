// `sorane timecode`: writes the time code the plug-in follows.
#include "timecode.h"

#include "command.h"

namespace cli {

namespace fs = std::filesystem;

// Turns the write's outcome into the exit code; an output path that fails the check ends the
// command before any write begins.
int CommandTimecode(const Options &options) {
  if (!OutputIsWritable(options.output)) return kExitFailed;
  std::string error;
  cli::TimecodeWrite result;
  {
    // The catcher lives only as long as this block, so it is gone before the outcome is reported;
    // `result` is declared outside to outlive it.
    const InterruptCatcher catcher;
    result = cli::WriteTimecodeWav(options.output, options.start, options.lengthFrames, gInterrupted, error);
  }
  switch (result) {
    case cli::TimecodeWrite::kDone:
      break;
    case cli::TimecodeWrite::kInterrupted:
      Message("interrupted; '%s' was not written", options.output.c_str());
      return kExitInterrupted;
    case cli::TimecodeWrite::kFailed:
      Message("cannot write '%s': %s; nothing was left behind", options.output.c_str(), error.c_str());
      return kExitFailed;
  }
  // The last frame is inclusive, the closing clock exclusive: start 44100 and length 88200 give
  // frames 44100 to 132299, with the clock taken at 132300.
  const uint64_t last = options.start + options.lengthFrames - 1;
  cli::Print(stdout, "wrote %s: %.3f s of time code for song frames %u to %llu (%s to %s), 44100 Hz, 16-bit stereo\n",
              options.output.c_str(), options.lengthFrames / kSampleRate, options.start,
              static_cast<unsigned long long>(last), Clock(options.start).c_str(),
              Clock(static_cast<uint32_t>(last + 1)).c_str());
  return kExitOk;
}
}  // namespace cli
