// Every way a user or the system asks a running command to stop: Ctrl-C, and on POSIX
// systems SIGTERM (kill, a shutdown) and SIGHUP (the terminal closed). While a
// StopSignals lives, each only sets gInterrupted, so that the command ends as Ctrl-C
// ends it, removing what it had half written.
#pragma once

#include <csignal>

#include "system.h"

namespace cli {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;

 private:
  InterruptCatcher interrupt_;
#if !defined(_WIN32)
  // SIGTERM's and SIGHUP's handling before, given back at the end.
  struct sigaction previousTerm_ = {}, previousHangUp_ = {};
#endif
};

}  // namespace cli
