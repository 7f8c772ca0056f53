// `sorane render`: sings the scores into a WAV file.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "command.h"
#include "stop_signals.h"

namespace cli {

namespace fs = std::filesystem;

namespace {

// Removes the unfinished parts this process's export has beside `output` (the library
// names them "<output>.<process>-<n>.part"); false when one stays (on Windows a file
// still open cannot go, and the next export to the name sweeps it).
bool RemoveOwnParts(const std::string &output) {
  const fs::path target = cli::PathOf(output);
  const fs::path folder = FolderOf(output);
  const std::string stem = cli::Utf8Of(target.filename()) + "." + cli::ProcessIdText() + "-";
  bool removedAll = true;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = cli::Utf8Of(it->path().filename());
    if (name.size() <= stem.size() + 5 || name.compare(0, stem.size(), stem) != 0 ||
        name.compare(name.size() - 5, 5, ".part") != 0)
      continue;
    const std::string counter = name.substr(stem.size(), name.size() - stem.size() - 5);
    if (counter.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code removeError;
    if (!fs::remove(it->path(), removeError)) removedAll = false;
  }
  return removedAll;
}

// Exports on a thread of its own while this one shows how far it got: a line rewritten
// in place on a terminal, a plain line every tenth of the song otherwise, and a closing
// line with the time taken. The file is the library's export, byte for byte. Ctrl-C
// ends the program at once with the unfinished file removed and `output` as it was.
int32_t ExportWithProgress(Session &session, const Text16 &output, const std::string &outputText) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point begun = Clock::now();
  const StopSignals catcher;
  // The export runs on a thread of its own, which says when it ends: the wait below
  // wakes at once then, and otherwise after a progress period to redraw the line.
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  int32_t result = SORLIB_OK;
  std::thread worker([&] {
    const int32_t rc = SorLibExportWaveFileW(session.project, output.c_str(), kExportBits, kExportChannels);
    {
      std::lock_guard<std::mutex> lock(mutex);
      result = rc;
      finished = true;
    }
    ended.notify_all();
  });
  const bool terminal = cli::IsTerminal(stderr);
  int shownTenth = 0;
  bool printed = false;
  uint32_t length = 0;
  SorLibGetProjectLength(session.project, SORLIB_UNIT_SAMPLES, &length);
  if (!terminal) cli::Print(stderr, "rendering: 0 %% of %.1f s\n", length / kSampleRate);
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - begun).count(); };
  const auto period = std::chrono::milliseconds(terminal ? 100 : 200);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (ended.wait_for(lock, period, [&] { return finished; })) break;
    }
    if (gInterrupted) {
      // The export cannot be stopped from outside; the process ends under it instead.
      if (printed) cli::Write(stderr, "\n");
      if (RemoveOwnParts(outputText))
        Message("interrupted; nothing was written, '%s' is as it was", outputText.c_str());
      else
        Message("interrupted; '%s' is as it was, and the unfinished part beside it goes at the next render to it",
                outputText.c_str());
      std::fflush(nullptr);
      std::_Exit(kExitInterrupted);
    }
    uint32_t done = 0, total = 0;
    if (SorLibGetExportProgress(session.project, &done, &total) != SORLIB_EXPORT_RUNNING || total == 0) continue;
    const double elapsed = seconds();
    const double percent = 100.0 * done / total;
    const double speed = elapsed > 0 ? done / kSampleRate / elapsed : 0;
    if (terminal) {
      cli::Print(stderr, "\rrendering %5.1f %% of %.1f s, %.1f s so far, %.1fx real time   ", percent,
                   total / kSampleRate, elapsed, speed);
      printed = true;
    } else if (static_cast<int>(percent / 10) > shownTenth) {
      shownTenth = static_cast<int>(percent / 10);
      cli::Print(stderr, "rendering: %.0f %% of %.1f s after %.1f s (%.1fx real time)\n", percent,
                   total / kSampleRate, elapsed, speed);
    }
    std::fflush(stderr);
  }
  worker.join();
  uint32_t done = 0, total = 0;
  SorLibGetExportProgress(session.project, &done, &total);
  const double elapsed = seconds();
  if (printed) cli::Write(stderr, "\r");
  if (result == SORLIB_OK)
    // Hundredths below ten seconds: a short song renders in well under one tenth.
    cli::Print(stderr, "rendered %.1f s of song in %.*f s (%.1fx real time)%s\n", total / kSampleRate,
               elapsed < 10 ? 2 : 1, elapsed, elapsed > 0 ? total / kSampleRate / elapsed : 0.0,
               printed ? "                    " : "");
  else if (printed)
    cli::Write(stderr, "\n");
  return result;
}

}  // namespace

int CommandRender(const Options &options) {
  std::optional<Text16> output = ToLibraryText(options.output, "the output path");
  if (!output) return kExitFailed;
  if (!OutputIsWritable(options.output)) return kExitFailed;
  Session session;
  if (int status = LoadProject(options, session, true)) return status;
  if (!OutputSparesTheInputs(options, session)) return kExitFailed;
  if (int status = Convert(session)) return status;
  if (!WarnAboutSilentNotes(session)) return kExitFailed;
  // Said before the analysis, which can take minutes: a song one WAV file cannot hold.
  if (uint32_t frames = 0; SorLibGetProjectLength(session.project, SORLIB_UNIT_SAMPLES, &frames) == SORLIB_OK &&
                           frames > SORLIB_EXPORT_MAX_FRAMES) {
    Message("cannot render '%s': the song is %.1f s long, and one WAV file holds at most %.1f s (6 h 45 min: "
            "%u frames of 16-bit stereo); nothing was written",
            options.voices.front().score.c_str(), frames / kSampleRate, SORLIB_EXPORT_MAX_FRAMES / kSampleRate,
            SORLIB_EXPORT_MAX_FRAMES);
    return kExitFailed;
  }
  if (int status = Analyse(session, "cannot sing; nothing was written")) return status;
  // A WAV file of a header alone would look like a song that went wrong.
  if (uint32_t frames = 0; SorLibGetProjectLength(session.project, SORLIB_UNIT_SAMPLES, &frames) == SORLIB_OK &&
                           frames == 0) {
    Message("nothing to render: the project has no notes and no accompaniment; nothing was written");
    return kExitFailed;
  }

  int32_t rc = ExportWithProgress(session, *output, options.output);
  if (rc != SORLIB_OK) {
    // The file there may have been opened or marked read-only during the render.
    const std::string problem = cli::ReplaceProblem(options.output);
    Message("cannot write '%s': %s", options.output.c_str(),
            (problem.empty() ? Explain(rc)
                             : "the new file cannot take its place: " + problem + "; nothing was written " +
                                   ResultTag(rc))
                .c_str());
    return kExitFailed;
  }
  uint32_t frames = 0;
  if (SorLibGetProjectLength(session.project, SORLIB_UNIT_SAMPLES, &frames) == SORLIB_OK)
    cli::Print(stdout, "wrote %s: %.2f s, 44100 Hz, 16-bit stereo\n", options.output.c_str(), frames / kSampleRate);
  else
    cli::Print(stdout, "wrote %s\n", options.output.c_str());
  // An analysis file that went missing or bad after the analysis leaves its notes silent.
  if (ReportNotesWithoutAnalysis(session, ("are silent in '" + options.output + "'").c_str()) > 0) return kExitFailed;
  return kExitOk;
}
}  // namespace cli
