// sorane: renders, analyses, inspects and plays UTAU scores through the public library
// interface, for people who want a WAV from a score without writing a host, and writes
// the time code that the plug-in follows.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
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
#include "timecode.h"
#include "utf16.h"

#ifndef SORANE_VERSION
// Used when the build defines no version of its own; CommandVersion prints it.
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
// CommandRender hands these two to the export, while its closing message and the usage text spell
// out "16-bit stereo", so a change here needs the same change there.
constexpr uint32_t kExportBits = 16;
constexpr uint32_t kExportChannels = 2;
constexpr double kSampleRate = 44100.0;

void Message(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Writes one prefixed line to stderr, so that stdout carries just the results. The format
// attribute on the declaration lets the compiler check the arguments against the format.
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

// The 24347 s are written out by hand, whereas ParseArguments works out the limit from
// kTimecodeMaxFrames; the two have to be kept in step.
const char kUsage[] =
    "usage: sorane render SCORE -o OUT.wav [--voice-root DIR] [--voice DIR] [--track N]\n"
    "       sorane analyse SCORE [--voice-root DIR] [--voice DIR] [--track N]\n"
    "       sorane inspect SCORE [--voice-root DIR] [--voice DIR] [--track N]\n"
    "       sorane play SCORE [--voice-root DIR] [--voice DIR] [--track N] [--device N] [--from SECONDS]\n"
    "       sorane timecode -o OUT.wav --length SECONDS [--start FRAME]\n"
    "       sorane version\n"
    "\n"
    "  render    sings the score and writes a 16-bit stereo WAV file at 44,100 Hz\n"
    "  analyse   only prepares the analysis files (.orv) beside the samples the score uses\n"
    "  inspect   lists the notes: position and length in ticks, key, tempo, lyric, and the\n"
    "            alias index each note found in voice slots 0 and 1\n"
    "  play      sings the score through the sound output, to its end or until Ctrl-C\n"
    "  timecode  writes the time code that tells the plug-in where in the song the host is:\n"
    "            a 16-bit stereo WAV file at 44,100 Hz to put on the track that feeds the\n"
    "            plug-in, starting where the song should start\n"
    "\n"
    "  -o, --output FILE   the WAV file to write (render, timecode)\n"
    "  --voice-root DIR    the folder that holds the voice banks; the score's\n"
    "                      VoiceDir=%VOICE%name then means DIR/name\n"
    "  --voice DIR         sing with the voice bank in DIR instead of the one the score names\n"
    "  --track N           the voice track 0..3 of the project to load the score into (default 0)\n"
    "  --device N          the sound output to play on: 0 the system's default (default),\n"
    "                      N >= 1 the Nth sound card\n"
    "  --from SECONDS      start playing this far into the song (default 0)\n"
    "  --length SECONDS    how long the time code runs; at most 24347 s (6 h 45 min), what\n"
    "                      one WAV file holds\n"
    "  --start FRAME       the song's sample frame (44,100 a second) at the first sample of\n"
    "                      the time code (default 0)\n";

int UsageError(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Returns the status as well as printing, so that ParseArguments can report and leave in one
// statement.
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

// Filled by ParseArguments, which has already checked and converted the numbers: --from is in
// milliseconds, and --length in sample frames rounded up to whole code frames. An absent optional
// means that the option was not given.
struct Options {
  std::string command;
  std::string score;
  std::string output;
  std::optional<std::string> voiceRoot;
  std::optional<std::string> voice;
  int32_t track = 0;
  uint32_t device = 0;
  int32_t fromMs = 0;
  uint64_t lengthFrames = 0;
  uint32_t start = 0;
};

// A plain decimal number: digits with at most one point, no sign, no exponent.
bool IsDecimal(const std::string &text) {
  // "12", "1.5", ".5" and "5." pass; an empty text and a lone "." fail for want of a digit. This
  // shuts out "nan", "inf", "-1" and "1e3", which strtod alone would take.
  bool digits = false, point = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits = true;
    else if (c == '.' && !point) point = true;
    else return false;
  }
  return digits;
}

// A whole number 0..limit in decimal digits.
bool ParseWhole(const std::string &text, uint64_t limit, uint64_t &value) {
  // Nineteen digits are at most 10^19 - 1, which is below 2^64, so the multiplication below cannot
  // overflow. Leading zeros count towards the nineteen. The value may have been written even when
  // the result is false.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= limit;
}

// The command-line options each command takes; the score commands take a score too.
struct CommandOptions {
  // One row per command. ParseArguments uses the table to tell an option that no command has from
  // one that this command does not take. A new option needs an entry here and a branch in the
  // argument loop.
  const char *command;
  bool takesScore;
  std::vector<std::string> options;
};
const CommandOptions kCommands[] = {
    {"render", true, {"-o", "--voice-root", "--voice", "--track"}},
    {"analyse", true, {"--voice-root", "--voice", "--track"}},
    {"inspect", true, {"--voice-root", "--voice", "--track"}},
    {"play", true, {"--voice-root", "--voice", "--track", "--device", "--from"}},
    {"timecode", false, {"-o", "--length", "--start"}},
    {"version", false, {}},
};

// Returns kExitOk, or the usage error's status after printing it.
int ParseArguments(int argc, char **argv, Options &options) {
  if (argc < 2) return UsageError("no command given");
  options.command = argv[1];
  // Settled before the lookup, so that the table, the messages and the dispatch in main deal with
  // a single spelling.
  if (options.command == "analyze") options.command = "analyse";
  const CommandOptions *command = nullptr;
  for (const CommandOptions &c : kCommands)
    if (options.command == c.command) command = &c;
  if (!command) return UsageError("unknown command '%s'", options.command.c_str());
  const bool takesScore = command->takesScore;

  bool haveScore = false;
  std::optional<std::string> lengthText, startText;
  // Starts behind the command, which has to be the first argument. Options and the score may then
  // come in any order.
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasInlineValue = false;
    // Splits "--from=2.5" into "--from" and "2.5" at the first '=', so a value may itself contain
    // that sign. The short "-o" is not split and takes the next argument as its value.
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasInlineValue = true;
      }
    }
    // Done after the split, so "--output=a.wav" works as well, and the table needs to list just
    // "-o".
    if (arg == "--output") arg = "-o";
    // Yields the inline value or else steps i on to the next argument, which is then not read as
    // an option or a score. An inline value may be empty, as in "--device="; the number checks
    // refuse that.
    auto takeValue = [&]() -> bool {
      if (hasInlineValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    // A lone "-" is not an option and falls through to the score.
    const bool isOption = arg.size() > 1 && arg[0] == '-';
    // Stops at the first help option, before the missing score or output is complained about.
    // Mistakes in arguments to its left have been reported by then.
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(kExitOk);
    }
    if (isOption) {
      // "inspect -o x" finds -o in the rows of other commands, so it is known but not allowed and
      // gets a message naming the command. "--foo" is in no row and is called unknown.
      bool known = false, allowed = false;
      for (const CommandOptions &c : kCommands)
        for (const std::string &o : c.options)
          if (o == arg) {
            known = true;
            allowed = allowed || &c == command;
          }
      if (!known) return UsageError("unknown option '%s'", arg.c_str());
      if (!allowed) return UsageError("'%s' takes no %s option", options.command.c_str(), arg.c_str());
    }
    if (arg == "-o") {
      if (!takeValue()) return UsageError("-o needs a file name");
      options.output = value;
    } else if (arg == "--voice-root") {
      if (!takeValue()) return UsageError("--voice-root needs a folder");
      options.voiceRoot = value;
    } else if (arg == "--voice") {
      if (!takeValue()) return UsageError("--voice needs a folder");
      options.voice = value;
    } else if (arg == "--track") {
      if (!takeValue()) return UsageError("--track needs a number 0..3");
      // Exactly one character, so "01" and "+1" are refused along with numbers above 3.
      if (value.size() != 1 || value[0] < '0' || value[0] > '3')
        return UsageError("--track must be 0, 1, 2 or 3, not '%s'", value.c_str());
      options.track = value[0] - '0';
    } else if (arg == "--device") {
      uint64_t device = 0;
      if (!takeValue()) return UsageError("--device needs a number");
      if (!ParseWhole(value, UINT32_MAX, device))
        return UsageError("--device must be 0 (the default output) or a card number 1, 2, ..., not '%s'",
                          value.c_str());
      options.device = static_cast<uint32_t>(device);
    } else if (arg == "--from") {
      if (!takeValue()) return UsageError("--from needs a number of seconds");
      // The library seeks in whole milliseconds of a signed 32-bit count.
      const double seconds = IsDecimal(value) ? std::strtod(value.c_str(), nullptr) : -1.0;
      // Text that is no decimal became -1 and fails here. The upper bound, about 2147483 s,
      // protects the conversion below, since casting a double that does not fit an int32_t is
      // undefined. "2.5" gives 2500.
      if (!(seconds >= 0.0 && seconds * 1000.0 <= INT32_MAX))
        return UsageError("--from must be a number of seconds from 0 on, not '%s'", value.c_str());
      options.fromMs = static_cast<int32_t>(seconds * 1000.0);
    } else if (arg == "--length") {
      if (!takeValue()) return UsageError("--length needs a number of seconds");
      // Kept as text for now: how long the time code may be depends on --start, which can still
      // follow.
      lengthText = value;
    } else if (arg == "--start") {
      if (!takeValue()) return UsageError("--start needs a frame number");
      startText = value;
    } else if (isOption) {
      // Reached just when the table allows an option that has no branch above.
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
  const bool writes = options.command == "render" || options.command == "timecode";
  // An empty file name, as from "--output=", counts as none given.
  if (writes && options.output.empty())
    return UsageError("%s needs -o OUT.wav", options.command.c_str());

  if (options.command == "timecode") {
    if (!lengthText) return UsageError("timecode needs --length SECONDS");
    uint64_t start = 0;
    // Without --start the time code begins at frame 0. The limit also makes the cast to 32 bits
    // below lossless.
    if (startText && !ParseWhole(*startText, cli::kTimecodeLastFrame, start))
      return UsageError("--start must be a frame number 0..%u, not '%s'", cli::kTimecodeLastFrame,
                        startText->c_str());
    options.start = static_cast<uint32_t>(start);
    const double seconds = IsDecimal(*lengthText) ? std::strtod(lengthText->c_str(), nullptr) : -1.0;
    if (!(seconds > 0.0))
      return UsageError("--length must be a number of seconds above 0, not '%s'", lengthText->c_str());
    // Whole code frames, so that the file never ends inside one.
    const double rounded = std::round(seconds * kSampleRate);
    // The comparison is made in double, before the cast to an integer, because a huge length would
    // not fit and the cast would then be undefined.
    const double maxFrames = static_cast<double>(cli::kTimecodeMaxFrames);
    if (rounded > maxFrames)
      return UsageError("--length %s is too long: one WAV file holds at most %.0f s of 16-bit stereo",
                        lengthText->c_str(), std::floor(maxFrames / kSampleRate));
    uint64_t frames = static_cast<uint64_t>(rounded);
    // Rounds up to a multiple of the code frame length. If that length were 100, then 250 would
    // become 300, and 300 would stay 300.
    frames = (frames + cli::kTimecodeFrameLength - 1) / cli::kTimecodeFrameLength * cli::kTimecodeFrameLength;
    // A tiny length can round to nothing: 0.00001 s is 0.441 of a frame. It still gets one whole
    // code frame.
    if (frames == 0) frames = cli::kTimecodeFrameLength;
    // start + frames - 1 is the last song frame covered, hence the - 1. The sum is taken in 64
    // bits, because frames is a uint64_t, and does not wrap.
    if (options.start + frames - 1 > cli::kTimecodeLastFrame) {
      // What still fits from this start, rounded down to whole code frames; the 1ull makes the sum
      // 64 bits wide. The seconds in the message are cut, not rounded, to four decimals, so that
      // typing them back does not ask for more than fits.
      const uint64_t room = (cli::kTimecodeLastFrame - options.start + 1ull) / cli::kTimecodeFrameLength *
                            cli::kTimecodeFrameLength;
      return UsageError("a time code of %s s from frame %u would run past frame %u, the last the plug-in "
                        "can play; from there it can be at most %llu frames (%.4f s) long",
                        lengthText->c_str(), options.start, cli::kTimecodeLastFrame,
                        static_cast<unsigned long long>(room), std::floor(room / kSampleRate * 1e4) / 1e4);
    }
    options.lengthFrames = frames;
  }
  return kExitOk;
}

// An empty result has been reported already, so callers just return a failure. The label says in
// the message which of the user's paths was meant.
std::optional<Text16> ToLibraryText(const std::string &utf8, const char *what) {
  std::optional<Text16> text = cli::Utf8ToUtf16(utf8);
  if (!text) Message("%s '%s' is not valid UTF-8, so it has no UTF-16 form for the library", what, utf8.c_str());
  return text;
}

// The project and the handle of the voice track in use; the project is deleted on exit
// from every path, which also stops an analysis run that is still going.
struct Session {
  // Set by LoadScore. The track handle comes from this project and is not released on its own, so
  // it must not be used after the project is gone. Functions take the session by reference, since
  // a copy would delete the project twice.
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
  // Asked first because on Linux opening a folder for reading succeeds, and the fopen test below
  // would let it through.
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
  // Trailing slashes have been taken off: "banks//" becomes "banks", while the root folder "/"
  // stays as it is.
  std::optional<Text16> root = ToLibraryText(rootText, "the voice root");
  // Tested after both conversions, so that a bad score path and a bad root are each reported in
  // one run.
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

  // The checks above need no project, so a mistyped path ends the program before this point. From
  // here on the session owns the project, and the early returns below release it.
  int32_t rc = SorLibCreateProject(&session.project);
  if (rc != SORLIB_OK) {
    Message("cannot create a project: %s", Explain(rc).c_str());
    return kExitFailed;
  }
  // Stored before anything else can fail, because VoiceFolderOfSlot0 needs the index for the error
  // messages further down.
  session.trackIndex = options.track;
  rc = SorLibGetVoiceTrackHandle(session.project, options.track, &session.track);
  if (rc != SORLIB_OK) {
    Message("cannot use voice track %d: %s", options.track, Explain(rc).c_str());
    return kExitFailed;
  }

  rc = SorLibLoadUstFileW(session.project, options.track, path->c_str(), root->c_str());
  // A score that cannot be read ends every command. Trouble with the bank is fatal just when the
  // command sings and no --voice is given: then the switch returns; otherwise it breaks and the
  // notes stay loaded.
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
        // Tells the user where the search took place, so that it is clear whether the given root
        // was wrong or none was given.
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
    // Any other code is taken as trouble with the bank that the score names, and the message shows
    // the folder the library has for slot 0.
    default: {
      if (options.voice) break;  // the bank the score names is replaced anyway
      std::string folder = VoiceFolderOfSlot0(session);
      Message("%s '%s' named by score '%s': %s", voiceRequired ? "cannot load voice bank" : "warning: voice bank",
              folder.empty() ? "?" : folder.c_str(), options.score.c_str(), Explain(rc).c_str());
      if (voiceRequired) return kExitFailed;
      break;
    }
  }

  // Has to follow the loading of the score, which brings in the score's own bank. A failure here
  // is fatal even for inspect, since the user asked for this bank by name.
  if (voice) {
    rc = SorLibSetVoiceW(session.project, options.track, 0, voice->c_str());
    if (rc != SORLIB_OK) {
      Message("cannot load voice bank '%s': %s", options.voice->c_str(), Explain(rc).c_str());
      return kExitFailed;
    }
  }
  return kExitOk;
}

// Must come after LoadScore, which sets the track handle, and before the alias numbers are read or
// the analysis starts, since both go by the converted notes.
int Convert(Session &session) {
  int32_t rc = SorLibConvertVoiceTrack(session.track, kConvertWithPitchPoints);
  if (rc != SORLIB_OK) {
    Message("cannot convert the score: %s", Explain(rc).c_str());
    return kExitFailed;
  }
  return kExitOk;
}

// A lyric that cannot be read becomes "?", so one bad note does not stop a listing or a warning.
std::string NoteLyric(const Session &session, int32_t note) {
  SorLibChar buffer[64] = {};
  if (SorLibGetNoteLyricW(session.track, note, buffer, 64) != SORLIB_OK) return "?";
  return cli::Utf16ToUtf8(buffer, 64);
}

// After conversion: names the notes that found no sample, since they will be silent.
void WarnAboutSilentNotes(const Session &session, const Options &options) {
  const int32_t count = SorLibGetNoteMax(session.track);
  // A negative alias index in slot 0 marks a note without a sample. All of them are counted, but
  // the message names at most eight, as in "#3 'la', #7 'ti'", and then adds "...".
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

// Shared by the signal handler and the loops that poll it. Nothing here sets it back to false, so
// one Ctrl-C holds for the rest of the run. The handler does no more than set it, because very
// little else is allowed inside one.
std::atomic<bool> gInterrupted{false};
extern "C" void OnInterrupt(int) { gInterrupted = true; }

// While it lives, Ctrl-C only sets gInterrupted, so that the work in hand can end cleanly;
// the handler that was there before comes back with its end.
struct InterruptCatcher {
  // What sigaction found in place; the destructor puts exactly this back.
  struct sigaction previous = {};
  InterruptCatcher() {
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous);
  }
  ~InterruptCatcher() { sigaction(SIGINT, &previous, nullptr); }
  // A copy would restore the old handler early, while the first catcher is still meant to be
  // active.
  InterruptCatcher(const InterruptCatcher &) = delete;
  InterruptCatcher &operator=(const InterruptCatcher &) = delete;
};

// Runs the analysis of the samples the converted notes use, with a progress line on
// stderr (rewritten in place on a terminal, one line per voice slot otherwise).
int Analyse(Session &session) {
  // Lives to the end of this function. Once it has returned, Ctrl-C acts as before, until
  // CommandPlay makes a catcher of its own.
  const InterruptCatcher catcher;
  int32_t rc = SorLibStartCreatingFrqFile(session.project);
  if (rc != SORLIB_OK) {
    Message("cannot start the analysis of the voice bank: %s", Explain(rc).c_str());
    return kExitFailed;
  }
  // On a terminal the line is rewritten at every change; in a log, one line when a
  // voice slot's run begins and one when the whole run ends.
  const bool terminal = isatty(STDERR_FILENO);
  bool printed = false;
  // No real track or slot has this number, so the first report counts as a new slot.
  uint32_t shownTrack = UINT32_MAX, shownSlot = UINT32_MAX, shownDone = UINT32_MAX;
  uint32_t samples = 0;  // over all voice slots the run went through
  for (;;) {
    uint32_t track = 0, slot = 0, total = 0, done = 0;
    // The finished flag and the counters come from the same call, and the flag is acted on at the
    // end of the pass, so the last counters are still shown.
    const int32_t finished = SorLibGetCreatingFrqFileProgress(session.project, &track, &slot, &total, &done);
    if (gInterrupted) break;
    // A total of 0 means there is no slot to report on yet, so nothing is printed or remembered.
    if (total > 0) {
      const bool newSlot = track != shownTrack || slot != shownSlot;
      // Added once when a slot first appears, not at each poll: slots of 12 and 5 samples give 17
      // in the closing line.
      if (newSlot) samples += total;
      if (terminal && (newSlot || done != shownDone)) {
        // The carriage return writes over the previous line, and the spaces at the end cover what
        // a longer one left behind.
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
    // Ends the run before the caller's session deletes the project. The status 130 then passes
    // through the command to main, so nothing is exported or played.
    SorLibStopCreatingFrqFile(session.project);
    if (printed && terminal) std::fputc('\n', stderr);
    Message("interrupted; the analysis stopped, finished analysis files are kept");
    return kExitInterrupted;
  }
  // The progress call tells just that the run is over; this one gives its result, which decides
  // between success and failure.
  rc = SorLibWaitCreatingFrqFile(session.project);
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
  // A bare name such as "out.wav" has no parent part and means the current folder.
  if (parent.empty()) parent = ".";
  if (!fs::is_directory(parent, ec)) {
    Message("cannot write '%s': %s", output.c_str(),
            (fs::exists(parent, ec) ? "'" + parent.string() + "' is not a folder"
                                    : "the folder '" + parent.string() + "' does not exist")
                .c_str());
    return false;
  }
  // Tests the folder that will hold the file, and takes the reason for a refusal from errno. It
  // does not open the output, so a run that fails later has not touched it.
  if (access(parent.c_str(), W_OK) != 0) {
    Message("cannot write '%s': %s (folder '%s')", output.c_str(), std::strerror(errno), parent.c_str());
    return false;
  }
  return true;
}

// Runs from cheap to costly: path checks, loading, conversion, analysis, export. The form "if (int
// status = ...)" relies on kExitOk being 0, so that any other status is passed on at once.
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
  // Needed for the message alone. The file is already written, so a failure here just shortens the
  // text and the command still succeeds. 441000 frames are shown as 10.00 s.
  uint32_t frames = 0;
  if (SorLibGetProjectLength(session.project, SORLIB_UNIT_SAMPLES, &frames) == SORLIB_OK)
    std::printf("wrote %s: %.2f s, 44100 Hz, 16-bit stereo\n", options.output.c_str(), frames / kSampleRate);
  else
    std::printf("wrote %s\n", options.output.c_str());
  return kExitOk;
}

// The same steps as render up to the analysis, without an output file, so that a later render
// finds the analysis files ready.
int CommandAnalyse(const Options &options) {
  Session session;
  if (int status = LoadScore(options, session, true)) return status;
  if (int status = Convert(session)) return status;
  WarnAboutSilentNotes(session, options);
  if (int status = Analyse(session)) return status;
  std::printf("analysis files of '%s' are ready\n", VoiceFolderOfSlot0(session).c_str());
  return kExitOk;
}

// Octaves are numbered so that 60 is C4: 60 / 12 - 1 = 4, and 69 is A4. Key 0 is C-1; numbers
// outside 0..127 give "?".
std::string KeyName(int32_t noteNum) {
  static const char *const kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  if (noteNum < 0 || noteNum > 127) return "?";
  return std::string(kNames[noteNum % 12]) + std::to_string(noteNum / 12 - 1);
}

int CommandInspect(const Options &options) {
  Session session;
  // With false, a missing bank produces a warning and the listing goes on.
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
    // Stays 0 if the library has no tempo for the note, so the column then shows 0.00.
    double tempo = 0.0;
    SorLibGetTempo(session.track, i, &tempo);
    const int32_t key = SorLibGetNoteNum(session.track, i);
    // Name and number together, as in "C4(60)", which fits the eight columns of the heading.
    const std::string keyText = KeyName(key) + "(" + std::to_string(key) + ")";
    std::printf("%5d %8d %7d %-8s %8.2f %6d %6d  %s\n", i, SorLibGetNoteOffset(session.track, i),
                SorLibGetNoteLength(session.track, i), keyText.c_str(), tempo, SorLibGetAliasNum(session.track, i, 0),
                SorLibGetAliasNum(session.track, i, 1), NoteLyric(session, i).c_str());
  }
  return kExitOk;
}

// "1:02.5": minutes and seconds, to a tenth.
std::string Clock(uint32_t frames) {
  // Widened to 64 bits because frames * 10 passes 32 bits after about 2.7 hours. The division
  // cuts, so the clock never runs ahead: 2756250 frames are 625 tenths, shown as "1:02.5".
  const uint32_t tenths = static_cast<uint32_t>(static_cast<uint64_t>(frames) * 10 / 44100);
  char text[32];
  std::snprintf(text, sizeof text, "%u:%02u.%u", tenths / 600, tenths / 10 % 60, tenths % 10);
  return text;
}

std::string DeviceName(uint32_t device) {
  return device == 0 ? std::string("0 (the system's default output)")
                     : std::to_string(device) + " (sound card number " + std::to_string(device) + ", counted from 1)";
}

// Opens and closes the output on a project of its own, so that a machine without it
// is told so before the analysis, which can take minutes.
bool SoundOutputOpens(uint32_t device) {
  // Deleted whether or not the output opened, and left alone if it could not be created. The
  // output is closed again, so that the playing project can open it later.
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
  // Stops before it closes. It is made right after the output has opened, and being declared after
  // the session it is destroyed first, while the project still exists.
  SorLibProject project;
  ~OpenPlayback() {
    SorLibWoStop(project);
    SorLibCloseWaveOut(project);
  }
};

// Loads and converts first, then probes the output, and only then starts the slow analysis. The
// output is opened for real once the samples are ready.
int CommandPlay(const Options &options) {
  Session session;
  if (int status = LoadScore(options, session, true)) return status;
  if (int status = Convert(session)) return status;
  WarnAboutSilentNotes(session, options);
  if (!SoundOutputOpens(options.device)) return kExitFailed;
  if (int status = Analyse(session)) return status;

  uint32_t length = 0;
  int32_t rc = SorLibGetProjectLength(session.project, SORLIB_UNIT_SAMPLES, &length);
  if (rc != SORLIB_OK) {
    Message("cannot read the length of the song: %s", Explain(rc).c_str());
    return kExitFailed;
  }
  // The frame the library's millisecond seek lands on.
  const uint32_t from = static_cast<uint32_t>(options.fromMs / 1000.0 * kSampleRate);
  // 2500 ms is frame 110250. A start at the very end is refused too, since nothing would be left
  // to hear; without --from the test is skipped, whatever the length.
  if (options.fromMs > 0 && from >= length) {
    Message("--from %.3f s is past the end of '%s', which is %s long", options.fromMs / 1000.0, options.score.c_str(),
            Clock(length).c_str());
    return kExitFailed;
  }

  // The catcher in Analyse ended with that function, so the playing loop needs its own. It is set
  // before the output opens, so a Ctrl-C from here on still closes it properly.
  const InterruptCatcher catcher;
  rc = SorLibOpenWaveOut(session.project, options.device);
  if (rc != SORLIB_OK) {
    Message("cannot play on sound output %s: %s", DeviceName(options.device).c_str(), Explain(rc).c_str());
    return kExitFailed;
  }
  OpenPlayback playback{session.project};
  // Seeks before playing, so that the first sound is already the one at --from. Playing is not
  // tried after a failed seek, and one check covers both.
  rc = SorLibWoSeek(session.project, SORLIB_UNIT_MS, options.fromMs);
  if (rc == SORLIB_OK) rc = SorLibWoPlay(session.project);
  if (rc != SORLIB_OK) {
    Message("cannot start playing: %s", Explain(rc).c_str());
    return kExitFailed;
  }

  // On a terminal the line is rewritten as the song plays; in a log, one line at the
  // start and one every ten seconds of the song.
  const bool terminal = isatty(STDERR_FILENO);
  const std::string total = Clock(length);
  // Starts at the seek target, so that an interrupt before the first reading still reports a
  // sensible place.
  uint32_t position = from;
  // Counts stretches of ten seconds: 0 up to 9.99 s, then 1. The -1 matches none of them, so the
  // first pass prints a line in a log.
  int64_t shownDecade = -1;
  std::string shown;
  for (;;) {
    if (gInterrupted) break;
    uint32_t status = SORLIB_WO_STOPPED;
    // The normal way out: the loop ends once the library no longer reports playing, or cannot
    // tell.
    if (SorLibWoGetStatus(session.project, &status) != SORLIB_OK || status != SORLIB_WO_PLAYING) break;
    uint32_t now = 0;
    // A failed reading keeps the last known position, and the clock then simply stands still for a
    // moment.
    if (SorLibWoGetPosition(session.project, SORLIB_UNIT_SAMPLES, &now) == SORLIB_OK) position = now;
    const std::string clock = Clock(position);
    // The clock has tenths, while the loop polls every 50 ms, so comparing the text avoids
    // redrawing the same line.
    if (terminal && clock != shown) {
      std::fprintf(stderr, "\rplaying %s of %s   ", clock.c_str(), total.c_str());
      std::fflush(stderr);
      shown = clock;
    } else if (!terminal && position / (10 * 44100) != shownDecade) {
      std::fprintf(stderr, "playing %s of %s\n", clock.c_str(), total.c_str());
      std::fflush(stderr);
      shownDecade = position / (10 * 44100);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (terminal && !shown.empty()) std::fputc('\n', stderr);
  if (gInterrupted) {
    SorLibWoStop(session.project);
    // Falls back to the last polled position if the reading after the stop fails.
    uint32_t reached = position;
    SorLibWoGetPosition(session.project, SORLIB_UNIT_SAMPLES, &reached);
    Message("interrupted at %s of %s; playback stopped", Clock(reached).c_str(), total.c_str());
    return kExitInterrupted;
  }
  std::printf("played %s to its end (%s)\n", options.score.c_str(), total.c_str());
  return kExitOk;
}

// Needs no project: the start and length were checked and rounded in ParseArguments, and the WAV
// file is written by WriteTimecodeWav.
int CommandTimecode(const Options &options) {
  if (!OutputIsWritable(options.output)) return kExitFailed;
  std::string error;
  cli::TimecodeWrite result;
  {
    // The inner block ends the catcher as soon as the writing is over, so the messages below are
    // printed with the old handler back in place.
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
  // The last frame is included in the range: one second from frame 0 covers 0 to 44099. The end on
  // the clock is taken from last + 1, so it reads 0:01.0 and not 0:00.9.
  const uint64_t last = options.start + options.lengthFrames - 1;
  std::printf("wrote %s: %.3f s of time code for song frames %u to %llu (%s to %s), 44100 Hz, 16-bit stereo\n",
              options.output.c_str(), options.lengthFrames / kSampleRate, options.start,
              static_cast<unsigned long long>(last), Clock(options.start).c_str(),
              Clock(static_cast<uint32_t>(last + 1)).c_str());
  return kExitOk;
}

int CommandVersion() {
  std::printf("sorane %s, sorlib interface version %d\n", SORANE_VERSION, static_cast<int>(SorLibGetVersion()));
  return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  // Any status other than 0 has already been explained to the user, so it is returned as it is.
  if (int status = ParseArguments(argc, argv, options)) return status;
  if (options.command == "version") return CommandVersion();
  if (options.command == "render") return CommandRender(options);
  if (options.command == "analyse") return CommandAnalyse(options);
  if (options.command == "play") return CommandPlay(options);
  if (options.command == "timecode") return CommandTimecode(options);
  // ParseArguments lets through just the names in kCommands, so what is left here is "inspect". A
  // command added to that table needs a test above, or it would end up here.
  return CommandInspect(options);
}
