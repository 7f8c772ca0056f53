#include "stop_signals.h"

namespace cli {

#if defined(_WIN32)
// A closed console, a log-off and a shutdown come as console events, which the
// interrupt catcher takes already.
StopSignals::StopSignals() = default;
StopSignals::~StopSignals() = default;
#else
namespace {
extern "C" void OnStopSignal(int) { gInterrupted = true; }
}  // namespace

StopSignals::StopSignals() {
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, &previousTerm_);
  sigaction(SIGHUP, &action, &previousHangUp_);
}

StopSignals::~StopSignals() {
  sigaction(SIGTERM, &previousTerm_, nullptr);
  sigaction(SIGHUP, &previousHangUp_, nullptr);
}
#endif

}  // namespace cli
