// sorane: renders, analyses and inspects UTAU scores through the public library
// interface, for people who want a WAV from a score without writing a host.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sorlib.h"
#include "result_text.h"
#include "utf16.h"

#ifndef SORANE_VERSION
#define SORANE_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;
using cli::Text16;

// Exit statuses: 0 done, 1 a file or the library refused, 2 the command line is wrong,
// 130 interrupted.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

constexpr int32_t kConvertWithPitchPoints = 1;  // PBS/PBW curves and vibrato, as UTAU's Mode2
constexpr uint32_t kExportBits = 16;
constexpr uint32_t kExportChannels = 2;
constexpr double kSampleRate = 44100.0;

void Message(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Message(const char *format, ...) {
  std::fputs("sorane: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// "the score file cannot be opened (SORLIB_ERR_UST_OPEN, 37)"
std::string Explain(int32_t rc) {
  return std::string(cli::ResultText(rc)) + " (" + cli::ResultName(rc) + ", " + std::to_string(rc) + ")";
}

const char kUsage[] =
    "usage: sorane render SCORE -o OUT.wav [--voice-root DIR] [--voice DIR] [--track N]\n"
    "       sorane analyse SCORE [--voice-root DIR] [--voice DIR] [--track N]\n"
    "       sorane inspect SCORE [--voice-root DIR] [--voice DIR] [--track N]\n"
    "       sorane version\n"
    "\n"
    "  render    sings the score and writes a 16-bit stereo WAV file at 44,100 Hz\n"
    "  analyse   only prepares the analysis files (.orv) beside the samples the score uses\n"
    "  inspect   lists the notes: position and length in ticks, key, tempo, lyric, and the\n"
    "            alias index each note found in voice slots 0 and 1\n"
    "\n"
    "  -o, --output FILE   the WAV file to write (render)\n"
    "  --voice-root DIR    the folder that holds the voice banks; the score's\n"
    "                      VoiceDir=%VOICE%name then means DIR/name\n"
    "  --voice DIR         sing with the voice bank in DIR instead of the one the score names\n"
    "  --track N           the voice track 0..3 of the project to load the score into (default 0)\n";

int UsageError(const char *format, ...) __attribute__((format(printf, 1, 2)));
int UsageError(const char *format, ...) {
  std::fputs("sorane: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputs("\n\n", stderr);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

struct Options {
  std::string command;
  std::string score;
  std::string output;
  std::optional<std::string> voiceRoot;
  std::optional<std::string> voice;
  int32_t track = 0;
};

// Returns kExitOk, or the usage error's status after printing it.
int ParseArguments(int argc, char **argv, Options &options) {
  if (argc < 2) return UsageError("no command given");
  options.command = argv[1];
  if (options.command == "analyze") options.command = "analyse";
  const bool takesScore = options.command == "render" || options.command == "analyse" || options.command == "inspect";
  if (!takesScore && options.command != "version")
    return UsageError("unknown command '%s'", options.command.c_str());

  bool haveScore = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasInlineValue = false;
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasInlineValue = true;
      }
    }
    auto takeValue = [&]() -> bool {
      if (hasInlineValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (arg == "-o" || arg == "--output") {
      if (!takeValue()) return UsageError("%s needs a file name", arg.c_str());
      options.output = value;
    } else if (arg == "--voice-root") {
      if (!takeValue()) return UsageError("--voice-root needs a folder");
      options.voiceRoot = value;
    } else if (arg == "--voice") {
      if (!takeValue()) return UsageError("--voice needs a folder");
      options.voice = value;
    } else if (arg == "--track") {
      if (!takeValue()) return UsageError("--track needs a number 0..3");
      if (value.size() != 1 || value[0] < '0' || value[0] > '3')
        return UsageError("--track must be 0, 1, 2 or 3, not '%s'", value.c_str());
      options.track = value[0] - '0';
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(kExitOk);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option '%s'", arg.c_str());
    } else if (!takesScore) {
      return UsageError("'%s' takes no score", options.command.c_str());
    } else if (haveScore) {
      return UsageError("one score at a time ('%s' and '%s')", options.score.c_str(), arg.c_str());
    } else {
      options.score = arg;
      haveScore = true;
    }
  }
  if (takesScore && !haveScore) return UsageError("'%s' needs a score file", options.command.c_str());
  if (options.command == "render" && options.output.empty()) return UsageError("render needs -o OUT.wav");
  if (options.command != "render" && !options.output.empty())
    return UsageError("-o belongs to render only");
  return kExitOk;
}

std::optional<Text16> ToLibraryText(const std::string &utf8, const char *what) {
  std::optional<Text16> text = cli::Utf8ToUtf16(utf8);
  if (!text) Message("%s '%s' is not valid UTF-8, so it has no UTF-16 form for the library", what, utf8.c_str());
  return text;
}

// The project and the handle of the voice track in use; the project is deleted on exit
// from every path, which also stops an analysis run that is still going.
struct Session {
  SorLibProject project = nullptr;
  SorLibVoiceTrack track = nullptr;
  int32_t trackIndex = 0;
  ~Session() {
    if (project) SorLibDeleteProject(project);
  }
};

std::string VoiceFolderOfSlot0(const Session &session) {
  SorLibChar buffer[512] = {};
  if (SorLibGetVoiceW(session.project, session.trackIndex, 0, buffer, 512) != SORLIB_OK) return {};
  return cli::Utf16ToUtf8(buffer, 512);
}

// Checks what the library cannot explain in words: a missing or unreadable file comes
// with the system's own reason.
bool ScoreIsReadable(const std::string &path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    Message("cannot open score '%s': it is a folder, not a score file", path.c_str());
    return false;
  }
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    Message("cannot open score '%s': %s", path.c_str(), std::strerror(errno));
    return false;
  }
  std::fclose(f);
  return true;
}

// Loads the score into the session's voice track and, with --voice, replaces the voice
// bank. A voice bank that cannot be found is fatal for singing but only a warning for
// inspection, where the notes are still worth listing.
int LoadScore(const Options &options, Session &session, bool voiceRequired) {
  std::optional<Text16> path = ToLibraryText(options.score, "the score path");
  // The library joins the root and the score's folder name with a separator of its own.
  std::string rootText = options.voiceRoot.value_or("");
  while (rootText.size() > 1 && rootText.back() == '/') rootText.pop_back();
  std::optional<Text16> root = ToLibraryText(rootText, "the voice root");
  if (!path || !root) return kExitFailed;
  std::optional<Text16> voice;
  if (options.voice) {
    voice = ToLibraryText(*options.voice, "the voice folder");
    if (!voice) return kExitFailed;
    std::error_code ec;
    // The library accepts a folder that does not exist as a bank without samples;
    // a user who named one wants to hear that it is missing.
    if (!fs::is_directory(*options.voice, ec)) {
      Message("cannot use voice bank '%s': %s", options.voice->c_str(),
              fs::exists(*options.voice, ec) ? "it is not a folder" : "the folder does not exist");
      return kExitFailed;
    }
  }
  if (options.voiceRoot) {
    std::error_code ec;
    if (!fs::is_directory(*options.voiceRoot, ec)) {
      Message("cannot use voice root '%s': the folder does not exist", options.voiceRoot->c_str());
      return kExitFailed;
    }
  }
  if (!ScoreIsReadable(options.score)) return kExitFailed;

  int32_t rc = SorLibCreateProject(&session.project);
  if (rc != SORLIB_OK) {
    Message("cannot create a project: %s", Explain(rc).c_str());
    return kExitFailed;
  }
  session.trackIndex = options.track;
  rc = SorLibGetVoiceTrackHandle(session.project, options.track, &session.track);
  if (rc != SORLIB_OK) {
    Message("cannot use voice track %d: %s", options.track, Explain(rc).c_str());
    return kExitFailed;
  }

  rc = SorLibLoadUstFileW(session.project, options.track, path->c_str(), root->c_str());
  switch (rc) {
    case SORLIB_OK:
      break;
    case SORLIB_ERR_UST_OPEN:
    case SORLIB_ERR_UST_FORMAT:
    case SORLIB_ERR_INVALID_ARG:
      Message("cannot load score '%s': %s", options.score.c_str(), Explain(rc).c_str());
      return kExitFailed;
    case SORLIB_ERR_PATH_NOT_FOUND:
    case SORLIB_ERR_VOICE_IN_PROGRAM_FILES:
      if (options.voice) break;  // replaced below
      {
        std::string where = options.voiceRoot
                                ? "looked under the voice root '" + *options.voiceRoot + "'"
                                : std::string("no --voice-root was given, and the library found no UTAU voice folder");
        Message("%s '%s': %s; %s. Give the folder that holds the voice banks with --voice-root DIR, or the "
                "voice bank itself with --voice DIR",
                voiceRequired ? "cannot sing score" : "warning: no voice bank for score", options.score.c_str(),
                Explain(rc).c_str(), where.c_str());
      }
      if (voiceRequired) return kExitFailed;
      break;
    default: {
      if (options.voice) break;  // the bank the score names is replaced anyway
      std::string folder = VoiceFolderOfSlot0(session);
      Message("%s '%s' named by score '%s': %s", voiceRequired ? "cannot load voice bank" : "warning: voice bank",
              folder.empty() ? "?" : folder.c_str(), options.score.c_str(), Explain(rc).c_str());
      if (voiceRequired) return kExitFailed;
      break;
    }
  }

  if (voice) {
    rc = SorLibSetVoiceW(session.project, options.track, 0, voice->c_str());
    if (rc != SORLIB_OK) {
      Message("cannot load voice bank '%s': %s", options.voice->c_str(), Explain(rc).c_str());
      return kExitFailed;
    }
  }
  return kExitOk;
}

int Convert(Session &session) {
  int32_t rc = SorLibConvertVoiceTrack(session.track, kConvertWithPitchPoints);
  if (rc != SORLIB_OK) {
    Message("cannot convert the score: %s", Explain(rc).c_str());
    return kExitFailed;
  }
  return kExitOk;
}

std::string NoteLyric(const Session &session, int32_t note) {
  SorLibChar buffer[64] = {};
  if (SorLibGetNoteLyricW(session.track, note, buffer, 64) != SORLIB_OK) return "?";
  return cli::Utf16ToUtf8(buffer, 64);
}

// After conversion: names the notes that found no sample, since they will be silent.
void WarnAboutSilentNotes(const Session &session, const Options &options) {
  const int32_t count = SorLibGetNoteMax(session.track);
  std::vector<int32_t> silent;
  for (int32_t i = 0; i < count; ++i)
    if (SorLibGetAliasNum(session.track, i, 0) < 0) silent.push_back(i);
  if (silent.empty()) return;
  std::string list;
  for (size_t k = 0; k < silent.size() && k < 8; ++k)
    list += (k ? ", " : "") + std::string("#") + std::to_string(silent[k]) + " '" + NoteLyric(session, silent[k]) + "'";
  if (silent.size() > 8) list += ", ...";
  std::string folder = VoiceFolderOfSlot0(session);
  Message("warning: %zu of %d notes of '%s' have no sample in voice bank '%s' and stay silent: %s", silent.size(),
          count, options.score.c_str(), folder.empty() ? "(none)" : folder.c_str(), list.c_str());
}

std::atomic<bool> gInterrupted{false};
extern "C" void OnInterrupt(int) { gInterrupted = true; }

// Runs the analysis of the samples the converted notes use, with a progress line on
// stderr (rewritten in place on a terminal, one line per voice slot otherwise).
int Analyse(Session &session) {

  struct sigaction action = {}, previous = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous);

  int32_t rc = SorLibStartCreatingFrqFile(session.project);
  if (rc != SORLIB_OK) {
    sigaction(SIGINT, &previous, nullptr);
    Message("cannot start the analysis of the voice bank: %s", Explain(rc).c_str());
    return kExitFailed;
  }
  // On a terminal the line is rewritten at every change; in a log, one line when a
  // voice slot's run begins and one when the whole run ends.
  const bool terminal = isatty(STDERR_FILENO);
  bool printed = false;
  uint32_t shownTrack = UINT32_MAX, shownSlot = UINT32_MAX, shownDone = UINT32_MAX;
  uint32_t samples = 0;  // over all voice slots the run went through
  for (;;) {
    uint32_t track = 0, slot = 0, total = 0, done = 0;
    const int32_t finished = SorLibGetCreatingFrqFileProgress(session.project, &track, &slot, &total, &done);
    if (gInterrupted) break;
    if (total > 0) {
      const bool newSlot = track != shownTrack || slot != shownSlot;
      if (newSlot) samples += total;
      if (terminal && (newSlot || done != shownDone)) {
        std::fprintf(stderr, "\ranalysing samples: voice track %u, slot %u: %u of %u   ", track, slot, done, total);
        printed = true;
      } else if (!terminal && newSlot) {
        std::fprintf(stderr, "analysing %u samples of voice track %u, slot %u\n", total, track, slot);
        printed = true;
      }
      std::fflush(stderr);
      shownTrack = track, shownSlot = slot, shownDone = done;
    }
    if (finished) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (gInterrupted) {
    SorLibStopCreatingFrqFile(session.project);
    if (printed && terminal) std::fputc('\n', stderr);
    sigaction(SIGINT, &previous, nullptr);
    Message("interrupted; the analysis stopped, finished analysis files are kept");
    return kExitInterrupted;
  }
  rc = SorLibWaitCreatingFrqFile(session.project);
  sigaction(SIGINT, &previous, nullptr);
  if (printed) {
    // The counters move in batches of finished workers, so the last one shown can lag:
    // the closing line gives the whole run.
    if (terminal) std::fputc('\r', stderr);
    if (rc == SORLIB_OK)
      std::fprintf(stderr, "analysis finished: %u samples checked or analysed%s\n", samples, terminal ? "        " : "");
    else if (terminal)
      std::fputc('\n', stderr);
  }
  if (rc != SORLIB_OK) {
    std::string folder = VoiceFolderOfSlot0(session);
    Message("the analysis of voice bank '%s' failed: %s", folder.empty() ? "?" : folder.c_str(), Explain(rc).c_str());
    return kExitFailed;
  }
  return kExitOk;
}

// Refuses an output that cannot be written before the long work starts.
bool OutputIsWritable(const std::string &output) {
  std::error_code ec;
  if (fs::is_directory(output, ec)) {
    Message("cannot write '%s': it is a folder", output.c_str());
    return false;
  }
  fs::path parent = fs::path(output).parent_path();
  if (parent.empty()) parent = ".";
  if (!fs::is_directory(parent, ec)) {
    Message("cannot write '%s': the folder '%s' does not exist", output.c_str(), parent.c_str());
    return false;
  }
  if (access(parent.c_str(), W_OK) != 0) {
    Message("cannot write '%s': %s (folder '%s')", output.c_str(), std::strerror(errno), parent.c_str());
    return false;
  }
  return true;
}

int CommandRender(const Options &options) {
  std::optional<Text16> output = ToLibraryText(options.output, "the output path");
  if (!output) return kExitFailed;
  if (!OutputIsWritable(options.output)) return kExitFailed;
  Session session;
  if (int status = LoadScore(options, session, true)) return status;
  if (int status = Convert(session)) return status;
  WarnAboutSilentNotes(session, options);
  if (int status = Analyse(session)) return status;

  int32_t rc = SorLibExportWaveFileW(session.project, output->c_str(), kExportBits, kExportChannels);
  if (rc != SORLIB_OK) {
    Message("cannot write '%s': %s", options.output.c_str(), Explain(rc).c_str());
    return kExitFailed;
  }
  uint32_t frames = 0;
  if (SorLibGetProjectLength(session.project, SORLIB_UNIT_SAMPLES, &frames) == SORLIB_OK)
    std::printf("wrote %s: %.2f s, 44100 Hz, 16-bit stereo\n", options.output.c_str(), frames / kSampleRate);
  else
    std::printf("wrote %s\n", options.output.c_str());
  return kExitOk;
}

int CommandAnalyse(const Options &options) {
  Session session;
  if (int status = LoadScore(options, session, true)) return status;
  if (int status = Convert(session)) return status;
  WarnAboutSilentNotes(session, options);
  if (int status = Analyse(session)) return status;
  std::printf("analysis files of '%s' are ready\n", VoiceFolderOfSlot0(session).c_str());
  return kExitOk;
}

std::string KeyName(int32_t noteNum) {
  static const char *const kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  if (noteNum < 0 || noteNum > 127) return "?";
  return std::string(kNames[noteNum % 12]) + std::to_string(noteNum / 12 - 1);
}

int CommandInspect(const Options &options) {
  Session session;
  if (int status = LoadScore(options, session, false)) return status;

  // Alias indices exist only after a conversion; without a voice bank they are all -1.
  if (Convert(session) != kExitOk) return kExitFailed;

  const int32_t count = SorLibGetNoteMax(session.track);
  std::string folder = VoiceFolderOfSlot0(session);
  std::printf("score   %s\n", options.score.c_str());
  std::printf("voice   %s\n", folder.empty() ? "(none)" : folder.c_str());
  std::printf("track   %d\n", options.track);
  std::printf("notes   %d\n", count);
  std::printf("%5s %8s %7s %-8s %8s %6s %6s  %s\n", "note", "start", "length", "key", "tempo", "alias0", "alias1",
              "lyric");
  for (int32_t i = 0; i < count; ++i) {
    double tempo = 0.0;
    SorLibGetTempo(session.track, i, &tempo);
    const int32_t key = SorLibGetNoteNum(session.track, i);
    const std::string keyText = KeyName(key) + "(" + std::to_string(key) + ")";
    std::printf("%5d %8d %7d %-8s %8.2f %6d %6d  %s\n", i, SorLibGetNoteOffset(session.track, i),
                SorLibGetNoteLength(session.track, i), keyText.c_str(), tempo, SorLibGetAliasNum(session.track, i, 0),
                SorLibGetAliasNum(session.track, i, 1), NoteLyric(session, i).c_str());
  }
  return kExitOk;
}

int CommandVersion() {
  std::printf("sorane %s, sorlib interface version %d\n", SORANE_VERSION, static_cast<int>(SorLibGetVersion()));
  return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (int status = ParseArguments(argc, argv, options)) return status;
  if (options.command == "version") return CommandVersion();
  if (options.command == "render") return CommandRender(options);
  if (options.command == "analyse") return CommandAnalyse(options);
  return CommandInspect(options);
}
