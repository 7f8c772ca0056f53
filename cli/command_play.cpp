// `sorane play`: sings the scores through the sound output.
#include <chrono>
#include <thread>

#include "command.h"

namespace cli {

namespace fs = std::filesystem;

namespace {

std::string DeviceName(uint32_t device) {
  return device == 0 ? std::string("0 (the system's default output)")
                     : std::to_string(device) + " (sound card number " + std::to_string(device) + ", counted from 1)";
}

// Opens and closes the output on a project of its own, so that a machine without it
// is told so before the analysis, which can take minutes.
bool SoundOutputOpens(uint32_t device) {
  SorLibProject probe = nullptr;
  int32_t rc = SorLibCreateProject(&probe);
  if (rc == SORLIB_OK) {
    rc = SorLibOpenWaveOut(probe, device);
    if (rc == SORLIB_OK) SorLibCloseWaveOut(probe);
    SorLibDeleteProject(probe);
  }
  if (rc != SORLIB_OK)
    Message("cannot play on sound output %s: %s", DeviceName(device).c_str(), Explain(rc).c_str());
  return rc == SORLIB_OK;
}

// Closes playback when playing ends by any path.
struct OpenPlayback {
  SorLibProject project;
  ~OpenPlayback() {
    SorLibWoStop(project);
    SorLibCloseWaveOut(project);
  }
};

}  // namespace

int CommandPlay(const Options &options) {
  Session session;
  if (int status = LoadProject(options, session, true)) return status;
  if (int status = Convert(session)) return status;
  if (!WarnAboutSilentNotes(session)) return kExitFailed;
  if (!SoundOutputOpens(options.device)) return kExitFailed;
  if (int status = Analyse(session, "cannot sing; nothing was played")) return status;

  uint32_t length = 0;
  int32_t rc = SorLibGetProjectLength(session.project, SORLIB_UNIT_SAMPLES, &length);
  if (rc != SORLIB_OK) {
    Message("cannot read the length of the song: %s", Explain(rc).c_str());
    return kExitFailed;
  }
  // The frame the library's millisecond seek lands on.
  const uint32_t from = static_cast<uint32_t>(options.fromMs / 1000.0 * kSampleRate);
  if (options.fromMs > 0 && from >= length) {
    Message("--from %.3f s is past the end of '%s', which is %s long", options.fromMs / 1000.0,
            options.voices.front().score.c_str(),
            Clock(length).c_str());
    return kExitFailed;
  }

  const InterruptCatcher catcher;
  rc = SorLibOpenWaveOut(session.project, options.device);
  if (rc != SORLIB_OK) {
    Message("cannot play on sound output %s: %s", DeviceName(options.device).c_str(), Explain(rc).c_str());
    return kExitFailed;
  }
  OpenPlayback playback{session.project};
  rc = SorLibWoSeek(session.project, SORLIB_UNIT_MS, options.fromMs);
  if (rc == SORLIB_OK) rc = SorLibWoPlay(session.project);
  if (rc != SORLIB_OK) {
    Message("cannot start playing: %s", Explain(rc).c_str());
    return kExitFailed;
  }

  // On a terminal the line is rewritten as the song plays; in a log, one line at the
  // start and one every ten seconds of the song.
  const bool terminal = cli::IsTerminal(stderr);
  const std::string total = Clock(length);
  uint32_t position = from;
  int64_t shownDecade = -1;
  std::string shown;
  for (;;) {
    if (gInterrupted) break;
    uint32_t status = SORLIB_WO_STOPPED;
    if (SorLibWoGetStatus(session.project, &status) != SORLIB_OK || status != SORLIB_WO_PLAYING) break;
    uint32_t now = 0;
    if (SorLibWoGetPosition(session.project, SORLIB_UNIT_SAMPLES, &now) == SORLIB_OK) position = now;
    const std::string clock = Clock(position);
    if (terminal && clock != shown) {
      cli::Print(stderr, "\rplaying %s of %s   ", clock.c_str(), total.c_str());
      std::fflush(stderr);
      shown = clock;
    } else if (!terminal && position / (10 * 44100) != shownDecade) {
      cli::Print(stderr, "playing %s of %s\n", clock.c_str(), total.c_str());
      std::fflush(stderr);
      shownDecade = position / (10 * 44100);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (terminal && !shown.empty()) cli::Write(stderr, "\n");
  if (gInterrupted) {
    SorLibWoStop(session.project);
    uint32_t reached = position;
    SorLibWoGetPosition(session.project, SORLIB_UNIT_SAMPLES, &reached);
    Message("interrupted at %s of %s; playback stopped", Clock(reached).c_str(), total.c_str());
    return kExitInterrupted;
  }
  cli::Print(stdout, "played %s to its end (%s)\n", options.voices.front().score.c_str(), total.c_str());
  return kExitOk;
}
}  // namespace cli
