// sorane: renders, analyses, inspects and plays UTAU scores through the public library
// interface, for people who want a WAV from a score without writing a host, and writes
// the time code that the plug-in follows.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <chrono>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sorlib.h"
#include "bank_listing.h"
#include "plot.h"
#include "result_text.h"
#include "system.h"
#include "timecode.h"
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

// "sorane: " and the formatted text on standard error, without the line's end.
void MessageV(const char *format, va_list args) {
  cli::Write(stderr, "sorane: ");
  cli::PrintV(stderr, format, args);
}

void Message(const char *format, ...) CLI_PRINTF_FORMAT(1, 2);
void Message(const char *format, ...) {
  va_list args;
  va_start(args, format);
  MessageV(format, args);
  va_end(args);
  cli::Write(stderr, "\n");
}

// "(SORLIB_ERR_UST_OPEN, 37)"
std::string ResultTag(int32_t rc) { return std::string("(") + cli::ResultName(rc) + ", " + std::to_string(rc) + ")"; }

// "the score file cannot be opened (SORLIB_ERR_UST_OPEN, 37)"
std::string Explain(int32_t rc) { return std::string(cli::ResultText(rc)) + " " + ResultTag(rc); }

const char kUsage[] =
    "usage: sorane render SCORE... [--wav FILE]... -o OUT.wav [--voice-root DIR] [TRACK OPTIONS]\n"
    "       sorane analyse SCORE... [--voice-root DIR] [--voice DIR] [--track N]\n"
    "       sorane inspect SCORE [--voice-root DIR] [--voice DIR] [--track N]\n"
    "       sorane play SCORE... [--wav FILE]... [--voice-root DIR] [TRACK OPTIONS] [--device N] [--from SECONDS]\n"
    "       sorane plot SCORE -o OUT.svg [--voice-root DIR] [--voice DIR] [--sung]\n"
    "       sorane timecode -o OUT.wav --length SECONDS [--start FRAME] [--rate HZ]\n"
    "       sorane version\n"
    "       sorane help [COMMAND]\n"
    "\n"
    "  render    sings the scores and writes a 16-bit stereo WAV file at 44,100 Hz\n"
    "  analyse   only prepares the analysis files (.orv) beside the samples the scores use\n"
    "  inspect   lists the notes: position and length in ticks, key, tempo, lyric, the\n"
    "            alias each note found in voice slots 0 and 1, its sample and oto.ini line\n"
    "  play      sings the scores through the sound output, to the end or until Ctrl-C\n"
    "  plot      draws the score as an SVG picture: the notes as a piano roll with their\n"
    "            lyrics and the pitch curve the engine sings; --sung adds the pitch heard\n"
    "            in the render\n"
    "  timecode  writes the time code that tells the plug-in where in the song the host is:\n"
    "            a 16-bit stereo WAV file at 44,100 Hz to put on the track that feeds the\n"
    "            plug-in, starting where the song should start\n"
    "\n"
    "  -o, --output FILE   the file to write (render, plot, timecode)\n"
    "  --voice-root DIR    the folder that holds the voice banks; the score's\n"
    "                      VoiceDir=%VOICE%name then means DIR/name\n"
    "  --device N          the sound output to play on: 0 the system's default (default),\n"
    "                      N >= 1 the Nth sound card\n"
    "  --from SECONDS      start playing this far into the song (default 0)\n"
    "  --sung              (plot) also analyse the render and draw the pitch it sings\n"
    "  --length SECONDS    how long the time code runs; at most 24347 s (6 h 45 min), what\n"
    "                      one WAV file holds\n"
    "  --start FRAME       the song's sample frame (44,100 a second) at the first sample of\n"
    "                      the time code (default 0)\n"
    "  --rate HZ           (timecode) the session's sample rate (default 44100): the file is\n"
    "                      then at that rate, for a host that would not convert it\n"
    "\n"
    "A project of several tracks (render, play): up to four scores, which fill voice tracks\n"
    "0..3 in order, and up to eight accompaniment WAV files (--wav FILE). Each track option\n"
    "belongs to the score or --wav file named last before it (options before any score\n"
    "belong to the first score):\n"
    "  --track N           put the next score (or the one just named) on voice track N, 0..3\n"
    "  --volume GAIN       linear gain, 0 or more (default 1)\n"
    "  --pan BALANCE       -1 (left) .. +1 (right) (default 0)\n"
    "  --offset TIME       start the track later: seconds (1.5) or sample frames (66150f)\n"
    "  --mute, --solo      mute the track, or hear only the soloed tracks\n"
    "  --voice DIR         (scores) sing with the voice bank in DIR instead of the score's\n"
    "  --voice1 DIR        (scores) the second voice bank, blended by --morph\n"
    "  --prefix TEXT, --suffix TEXT, --prefix1 TEXT, --suffix1 TEXT\n"
    "                      (scores) alias affixes for voice slot 0 and slot 1 (7 characters)\n"
    "  --gender N, --breathiness X, --growl X, --devoicing X, --morph X\n"
    "                      (scores) control values for every 5 ms frame of the track\n"
    "\n"
    "example: sorane render lead.ust harmony.ust --volume 0.7 --pan -0.4 --wav backing.wav\n"
    "         --volume 0.5 --offset 2 -o mix.wav\n";

int UsageError(const char *format, ...) CLI_PRINTF_FORMAT(1, 2);
int UsageError(const char *format, ...) {
  va_list args;
  va_start(args, format);
  MessageV(format, args);
  va_end(args);
  cli::Write(stderr, "\n\n");
  cli::Write(stderr, kUsage);
  return kExitUsage;
}

// The control values a score's track option sets on every frame after conversion.
struct ControlOption {
  const char *name;
  int32_t index;
  bool whole;  // an integer field
};
const ControlOption kControlOptions[] = {
    {"--gender", SORLIB_CTRLPRM_GENDER, true},       {"--breathiness", SORLIB_CTRLPRM_BREATHINESS, false},
    {"--growl", SORLIB_CTRLPRM_GROWL, false},        {"--devoicing", SORLIB_CTRLPRM_DEVOICING, false},
    {"--morph", SORLIB_CTRLPRM_MORPH, false},
};
const char *const kAffixOptions[] = {"--prefix", "--suffix", "--prefix1", "--suffix1"};  // SORLIB_AFFIX_* order

// What a voice or audio track of the project gets: its file and its mixer settings.
struct TrackSettings {
  std::optional<double> volume, pan;
  std::optional<int64_t> offsetFrames;
  bool mute = false, solo = false;
};
struct VoiceTrackArgs {
  std::string score;
  int32_t track = -1;  // -1 until placed
  std::optional<std::string> voice, voice1;
  std::optional<std::string> affix[4];
  std::vector<std::pair<int32_t, double>> controls;
  TrackSettings mix;
};
struct WavArgs {
  std::string file;
  TrackSettings mix;
};

struct Options {
  std::string command;
  std::string output;
  std::optional<std::string> voiceRoot;
  std::vector<VoiceTrackArgs> voices;
  std::vector<WavArgs> wavs;
  uint32_t device = 0;
  int32_t fromMs = 0;
  bool sung = false;
  uint64_t lengthFrames = 0;
  uint32_t start = 0;
  uint32_t rate = 44100;  // timecode
};

// A plain decimal number: digits with at most one point, no sign, no exponent.
bool IsDecimal(const std::string &text) {
  bool digits = false, point = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits = true;
    else if (c == '.' && !point) point = true;
    else return false;
  }
  return digits;
}

// A decimal number with an optional sign.
std::optional<double> SignedDecimal(const std::string &text) {
  if (text.empty()) return std::nullopt;
  const bool negative = text[0] == '-';
  const std::string digits = text[0] == '-' || text[0] == '+' ? text.substr(1) : text;
  if (!IsDecimal(digits)) return std::nullopt;
  const double value = std::strtod(digits.c_str(), nullptr);
  return negative ? -value : value;
}

// A whole number 0..limit in decimal digits.
bool ParseWhole(const std::string &text, uint64_t limit, uint64_t &value) {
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
  const char *command;
  int maxScores;  // 0: none
  std::vector<std::string> options;
};
const std::vector<std::string> kMixOptions = {"--volume", "--pan", "--offset", "--mute", "--solo"};
const std::vector<std::string> kScoreOptions = {"--track", "--voice", "--voice1", "--prefix", "--suffix", "--prefix1",
                                                "--suffix1", "--gender", "--breathiness", "--growl", "--devoicing",
                                                "--morph"};
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const CommandOptions kCommands[] = {
    {"render", 4, Join(Join({"-o", "--voice-root", "--wav"}, kScoreOptions), kMixOptions)},
    {"analyse", 4, Join({"--voice-root"}, kScoreOptions)},
    {"inspect", 1, {"--voice-root", "--voice", "--track"}},
    {"play", 4, Join(Join({"--voice-root", "--wav", "--device", "--from"}, kScoreOptions), kMixOptions)},
    {"plot", 1, {"-o", "--voice-root", "--voice", "--track", "--sung"}},
    {"timecode", 0, {"-o", "--length", "--start", "--rate"}},
    {"version", 0, {}},
    {"help", 0, {}},
};

const CommandOptions *FindCommand(const std::string &name) {
  for (const CommandOptions &c : kCommands)
    if (name == c.command) return &c;
  return nullptr;
}

bool IsHelp(const std::string &arg) { return arg == "help" || arg == "-h" || arg == "--help"; }

[[noreturn]] void PrintUsageAndExit() {
  cli::Write(stdout, kUsage);
  std::exit(kExitOk);
}

// Returns kExitOk, or the usage error's status after printing it.
int ParseArguments(int argc, char **argv, Options &options) {
  if (argc < 2) return UsageError("no command given");
  options.command = argv[1];
  if (IsHelp(options.command)) {
    if (argc > 2 && !FindCommand(argv[2])) return UsageError("unknown command '%s'", argv[2]);
    PrintUsageAndExit();
  }
  if (options.command == "analyze") options.command = "analyse";
  const CommandOptions *command = FindCommand(options.command);
  if (!command) return UsageError("unknown command '%s'", options.command.c_str());

  std::optional<std::string> lengthText, startText, rateText;
  int32_t pendingTrack = -1;  // from --track, for the next score
  // The track that track options apply to: the item named last, or the first score.
  enum class Last { kNone, kScore, kWav } last = Last::kNone;
  std::vector<VoiceTrackArgs> &voices = options.voices;
  auto voiceArgs = [&]() -> VoiceTrackArgs & {
    if (voices.empty()) voices.emplace_back();
    return last == Last::kScore ? voices.back() : voices.front();
  };
  auto mixOf = [&]() -> TrackSettings & { return last == Last::kWav ? options.wavs.back().mix : voiceArgs().mix; };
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
    if (arg == "--output") arg = "-o";
    auto takeValue = [&]() -> bool {
      if (hasInlineValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    const bool isOption = arg.size() > 1 && arg[0] == '-' && !SignedDecimal(arg);
    if (arg == "-h" || arg == "--help") PrintUsageAndExit();
    if (isOption) {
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
    const bool flag = arg == "--mute" || arg == "--solo" || arg == "--sung";
    if (isOption && !flag && !takeValue()) return UsageError("%s needs a value", arg.c_str());

    if (arg == "-o") {
      options.output = value;
    } else if (arg == "--voice-root") {
      options.voiceRoot = value;
    } else if (arg == "--voice") {
      voiceArgs().voice = value;
    } else if (arg == "--voice1") {
      voiceArgs().voice1 = value;
    } else if (arg == "--track") {
      if (value.size() != 1 || value[0] < '0' || value[0] > '3')
        return UsageError("--track must be 0, 1, 2 or 3, not '%s'", value.c_str());
      if (pendingTrack >= 0) return UsageError("--track %d names no score", pendingTrack);
      pendingTrack = value[0] - '0';
    } else if (arg == "--wav") {
      if (options.wavs.size() == 8) return UsageError("at most eight --wav files ('%s' would be the ninth)", value.c_str());
      options.wavs.push_back({value, {}});
      last = Last::kWav;
    } else if (arg == "--volume") {
      std::optional<double> v = SignedDecimal(value);
      if (!v || *v < 0) return UsageError("--volume must be a gain of 0 or more, not '%s'", value.c_str());
      mixOf().volume = v;
    } else if (arg == "--pan") {
      std::optional<double> v = SignedDecimal(value);
      if (!v || *v < -1 || *v > 1) return UsageError("--pan must be a balance from -1 to 1, not '%s'", value.c_str());
      mixOf().pan = v;
    } else if (arg == "--offset") {
      const bool frames = !value.empty() && value.back() == 'f';
      std::optional<double> v = SignedDecimal(frames ? value.substr(0, value.size() - 1) : value);
      const double f = v ? (frames ? *v : *v * kSampleRate) : 0.0;
      if (!v || (frames && value.find('.') != std::string::npos) || std::fabs(f) > INT32_MAX)
        return UsageError("--offset must be seconds (1.5) or whole sample frames (66150f) within 13 h, not '%s'",
                          value.c_str());
      mixOf().offsetFrames = static_cast<int64_t>(f);
    } else if (arg == "--mute") {
      mixOf().mute = true;
    } else if (arg == "--solo") {
      mixOf().solo = true;
    } else if (arg == "--sung") {
      options.sung = true;
    } else if (arg == "--device") {
      uint64_t device = 0;
      if (!ParseWhole(value, UINT32_MAX, device))
        return UsageError("--device must be 0 (the default output) or a card number 1, 2, ..., not '%s'",
                          value.c_str());
      options.device = static_cast<uint32_t>(device);
    } else if (arg == "--from") {
      // The library seeks in whole milliseconds of a signed 32-bit count.
      const double seconds = IsDecimal(value) ? std::strtod(value.c_str(), nullptr) : -1.0;
      if (!(seconds >= 0.0 && seconds * 1000.0 <= INT32_MAX))
        return UsageError("--from must be a number of seconds from 0 on, not '%s'", value.c_str());
      options.fromMs = static_cast<int32_t>(seconds * 1000.0);
    } else if (arg == "--length") {
      lengthText = value;
    } else if (arg == "--start") {
      startText = value;
    } else if (arg == "--rate") {
      rateText = value;
    } else if (isOption) {
      bool matched = false;
      for (size_t k = 0; k < 4; ++k)
        if (arg == kAffixOptions[k]) {
          voiceArgs().affix[k] = value;
          matched = true;
        }
      for (const ControlOption &c : kControlOptions)
        if (arg == c.name) {
          std::optional<double> v = SignedDecimal(value);
          if (!v || (c.whole && value.find('.') != std::string::npos))
            return UsageError("%s must be a%s number, not '%s'", c.name, c.whole ? " whole" : "", value.c_str());
          voiceArgs().controls.emplace_back(c.index, *v);
          matched = true;
        }
      if (!matched) return UsageError("unknown option '%s'", arg.c_str());
    } else if (command->maxScores == 0) {
      return UsageError("'%s' takes no score", options.command.c_str());
    } else {
      // Options given before the first score belong to it.
      const bool fillsFirst = voices.size() == 1 && voices[0].score.empty();
      if (!fillsFirst && static_cast<int>(voices.size()) >= command->maxScores) {
        if (command->maxScores == 1)
          return UsageError("one score at a time ('%s' and '%s')", voices[0].score.c_str(), arg.c_str());
        return UsageError("at most four scores, one a voice track ('%s' would be the fifth)", arg.c_str());
      }
      if (!fillsFirst) voices.emplace_back();
      voices.back().score = arg;
      voices.back().track = pendingTrack;
      pendingTrack = -1;
      last = Last::kScore;
    }
  }
  if (pendingTrack >= 0) {
    // "--track N" after the score it means, as in "inspect song.ust --track 2".
    if (voices.empty() || voices.back().score.empty() || voices.back().track >= 0)
      return UsageError("--track %d names no score", pendingTrack);
    voices.back().track = pendingTrack;
  }
  if (command->maxScores > 0 && (voices.empty() || voices.front().score.empty()))
    return UsageError("'%s' needs a score file", options.command.c_str());
  // Scores without --track take the free voice tracks in order.
  bool used[4] = {};
  for (const VoiceTrackArgs &v : voices)
    if (v.track >= 0) {
      if (used[v.track]) return UsageError("two scores on voice track %d", v.track);
      used[v.track] = true;
    }
  for (VoiceTrackArgs &v : voices)
    if (v.track < 0)
      for (int32_t t = 0; t < 4; ++t)
        if (!used[t]) {
          v.track = t;
          used[t] = true;
          break;
        }
  const bool writes = options.command == "render" || options.command == "timecode" || options.command == "plot";
  if (writes && options.output.empty())
    return UsageError("%s needs -o %s", options.command.c_str(), options.command == "plot" ? "OUT.svg" : "OUT.wav");

  if (options.command == "timecode") {
    if (!lengthText) return UsageError("timecode needs --length SECONDS");
    uint64_t start = 0;
    if (startText && !ParseWhole(*startText, cli::kTimecodeLastFrame, start))
      return UsageError("--start must be a frame number 0..%u, not '%s'", cli::kTimecodeLastFrame,
                        startText->c_str());
    options.start = static_cast<uint32_t>(start);
    uint64_t rate = 44100;
    if (rateText && (!ParseWhole(*rateText, 768000, rate) || rate < 44100))
      return UsageError("--rate must be the session's rate in Hz, 44100..768000, not '%s'", rateText->c_str());
    options.rate = static_cast<uint32_t>(rate);
    const double seconds = IsDecimal(*lengthText) ? std::strtod(lengthText->c_str(), nullptr) : -1.0;
    if (!(seconds > 0.0))
      return UsageError("--length must be a number of seconds above 0, not '%s'", lengthText->c_str());
    // Whole code frames, so that the file never ends inside one.
    const double rounded = std::round(seconds * kSampleRate);
    const double maxFrames = static_cast<double>(cli::kTimecodeMaxFrames);
    if (rounded > maxFrames)
      return UsageError("--length %s is too long: one WAV file holds at most %.0f s of 16-bit stereo",
                        lengthText->c_str(), std::floor(maxFrames / kSampleRate));
    uint64_t frames = static_cast<uint64_t>(rounded);
    frames = (frames + cli::kTimecodeFrameLength - 1) / cli::kTimecodeFrameLength * cli::kTimecodeFrameLength;
    if (frames == 0) frames = cli::kTimecodeFrameLength;
    if (options.start + frames - 1 > cli::kTimecodeLastFrame) {
      const uint64_t room = (cli::kTimecodeLastFrame - options.start + 1ull) / cli::kTimecodeFrameLength *
                            cli::kTimecodeFrameLength;
      return UsageError("a time code of %s s from frame %u would run past frame %u, the last the plug-in "
                        "can play; from there it can be at most %llu frames (%.4f s) long",
                        lengthText->c_str(), options.start, cli::kTimecodeLastFrame,
                        static_cast<unsigned long long>(room), std::floor(room / kSampleRate * 1e4) / 1e4);
    }
    if (cli::TimecodeSamplesAt(frames, options.rate) > cli::kTimecodeMaxFrames)
      return UsageError("--length %s is too long at %u Hz for one WAV file", lengthText->c_str(), options.rate);
    options.lengthFrames = frames;
  }
  return kExitOk;
}

std::optional<Text16> ToLibraryText(const std::string &utf8, const char *what) {
  std::optional<Text16> text = cli::Utf8ToUtf16(utf8);
  if (!text) Message("%s '%s' is not valid UTF-8, so it has no UTF-16 form for the library", what, utf8.c_str());
  return text;
}

// The project and the voice tracks in use; the project is deleted on exit from every
// path, which also stops an analysis run that is still going.
struct LoadedTrack {
  const VoiceTrackArgs *args;
  SorLibVoiceTrack handle;
};
struct Session {
  SorLibProject project = nullptr;
  std::vector<LoadedTrack> tracks;  // in the order the scores were named
  ~Session() {
    if (project) SorLibDeleteProject(project);
  }
};

std::string VoiceFolder(const Session &session, int32_t track, int32_t slot = 0) {
  SorLibChar buffer[512] = {};
  if (SorLibGetVoiceW(session.project, track, slot, buffer, 512) != SORLIB_OK) return {};
  return cli::Utf16ToUtf8(buffer, 512);
}

// Checks what the library cannot explain in words: a missing or unreadable file comes
// with the system's own reason.
bool FileIsReadable(const std::string &path, const char *what) {
  std::error_code ec;
  if (fs::is_directory(cli::PathOf(path), ec)) {
    Message("cannot open %s '%s': it is a folder, not a %s file", what, path.c_str(), what);
    return false;
  }
  std::FILE *f = cli::OpenFile(path, "rb");
  if (!f) {
    Message("cannot open %s '%s': %s", what, path.c_str(), std::strerror(errno));
    return false;
  }
  std::fclose(f);
  return true;
}

// Refuses, with the reason, a path this system cannot open, or one that leaves no room
// for the `room` units that go after it (`roomFor` says what they are).
bool PathIsUsable(const std::string &path, const char *what, size_t room = 0, const char *roomFor = "") {
  const std::string problem = cli::PathProblem(path, room);
  if (!problem.empty()) Message("cannot use %s '%s': %s%s", what, path.c_str(), problem.c_str(), roomFor);
  return problem.empty();
}

// "\oto.ini" after a voice bank's folder.
constexpr size_t kOtoNameRoom = 8;
constexpr const char *kOtoRoomFor = " (for its oto.ini)";

// The folder a score's "VoiceDir=" line names under the voice root, for messages only:
// the library does not say where it looked when the folder is missing.
std::string VoiceDirOfScore(const std::string &score, const std::string &root) {
  std::ifstream file(cli::PathOf(score), std::ios::binary);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("VoiceDir=", 0) != 0) continue;
    std::string dir = line.substr(9);
    if (!dir.empty() && dir.back() == '\r') dir.pop_back();
    if (!cli::Utf8ToUtf16(dir)) return {};  // code page 932 text: not shown rather than garbled
    std::replace(dir.begin(), dir.end(), '\\', '/');
    std::string head = dir.substr(0, 7);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::toupper(c); });
    if (head == "%VOICE%") dir = root.empty() ? std::string() : root + "/" + dir.substr(7);
    // With the system's own separator, as the library gives its folders back.
    return cli::Utf8Of(cli::PathOf(dir).make_preferred());
  }
  return {};
}

bool CheckFolder(const std::optional<std::string> &folder, const char *what) {
  if (!folder) return true;
  std::error_code ec;
  // The library accepts a folder that does not exist as a bank without samples;
  // a user who named one wants to hear that it is missing.
  if (fs::is_directory(cli::PathOf(*folder), ec)) return true;
  Message("cannot use %s '%s': %s", what, folder->c_str(),
          fs::exists(cli::PathOf(*folder), ec) ? "it is not a folder" : "the folder does not exist");
  return false;
}

bool CreateProject(Session &session) {
  int32_t rc = SorLibCreateProject(&session.project);
  if (rc != SORLIB_OK) Message("cannot create a project: %s", Explain(rc).c_str());
  return rc == SORLIB_OK;
}

bool SetTrackSettings(Session &session, bool voiceTrack, int32_t track, const TrackSettings &mix, const std::string &name) {
  auto set = [&](int32_t index, double value) {
    int32_t rc = voiceTrack ? SorLibSetVoiceTrackPrm(session.project, track, index, value)
                            : SorLibSetAudioTrackPrm(session.project, track, index, value);
    if (rc != SORLIB_OK) Message("cannot set up the track of '%s': %s", name.c_str(), Explain(rc).c_str());
    return rc == SORLIB_OK;
  };
  return (!mix.volume || set(SORLIB_TRACKPRM_VOLUME, *mix.volume)) && (!mix.pan || set(SORLIB_TRACKPRM_PAN, *mix.pan)) &&
         (!mix.offsetFrames || set(SORLIB_TRACKPRM_OFFSET, static_cast<double>(*mix.offsetFrames))) &&
         (!mix.mute || set(SORLIB_TRACKPRM_MUTE, 1)) && (!mix.solo || set(SORLIB_TRACKPRM_SOLO, 1));
}

// Loads one score into its voice track and, with --voice, replaces the voice bank. A
// voice bank that cannot be found is fatal for singing but only a warning for
// inspection, where the notes are still worth listing.
int LoadScore(const Options &options, const VoiceTrackArgs &args, Session &session, bool voiceRequired) {
  std::optional<Text16> path = ToLibraryText(args.score, "the score path");
  // The library joins the root and the score's folder name with a separator of its own.
  std::string rootText = options.voiceRoot.value_or("");
  // A trailing "\" too where it is the separator (C:\voice\), not where it is a character.
  while (rootText.size() > 1 && (rootText.back() == '/' || rootText.back() == static_cast<char>(fs::path::preferred_separator)))
    rootText.pop_back();
  std::optional<Text16> root = ToLibraryText(rootText, "the voice root");
  if (!path || !root) return kExitFailed;
  std::optional<Text16> voice, voice1;
  if (args.voice && !(voice = ToLibraryText(*args.voice, "the voice folder"))) return kExitFailed;
  if (args.voice1 && !(voice1 = ToLibraryText(*args.voice1, "the voice folder"))) return kExitFailed;
  if (!PathIsUsable(args.score, "score")) return kExitFailed;
  for (const std::optional<std::string> *bank : {&args.voice, &args.voice1})
    if (*bank && !PathIsUsable(**bank, "voice bank", kOtoNameRoom, kOtoRoomFor)) return kExitFailed;
  if (!CheckFolder(args.voice, "voice bank") || !CheckFolder(args.voice1, "voice bank")) return kExitFailed;
  if (!FileIsReadable(args.score, "score")) return kExitFailed;

  SorLibVoiceTrack handle = nullptr;
  int32_t rc = SorLibGetVoiceTrackHandle(session.project, args.track, &handle);
  if (rc != SORLIB_OK) {
    Message("cannot use voice track %d: %s", args.track, Explain(rc).c_str());
    return kExitFailed;
  }
  session.tracks.push_back({&args, handle});

  rc = SorLibLoadUstFileW(session.project, args.track, path->c_str(), root->c_str());
  switch (rc) {
    case SORLIB_OK:
      break;
    case SORLIB_ERR_UST_OPEN:
    case SORLIB_ERR_UST_FORMAT:
    case SORLIB_ERR_INVALID_ARG:
      Message("cannot load score '%s': %s", args.score.c_str(), Explain(rc).c_str());
      return kExitFailed;
    case SORLIB_ERR_PATH_NOT_FOUND:
    case SORLIB_ERR_VOICE_IN_PROGRAM_FILES:
      if (args.voice) break;  // replaced below
      {
        const std::string looked = VoiceDirOfScore(args.score, rootText);
        const std::string problem = looked.empty() ? std::string() : cli::PathProblem(looked, kOtoNameRoom);
        if (!problem.empty()) {
          Message("%s '%s': the voice folder it names, '%s', cannot be used: %s%s",
                  voiceRequired ? "cannot sing score" : "warning: no voice bank for score", args.score.c_str(),
                  looked.c_str(), problem.c_str(), kOtoRoomFor);
          if (voiceRequired) return kExitFailed;
          break;
        }
        std::string where = options.voiceRoot
                                ? "looked under the voice root '" + *options.voiceRoot + "'"
                                : std::string("no --voice-root was given, and the library found no UTAU voice folder");
        if (!looked.empty()) where += " for the folder '" + looked + "'";
        Message("%s '%s': %s; %s. Give the folder that holds the voice banks with --voice-root DIR, or the "
                "voice bank itself with --voice DIR",
                voiceRequired ? "cannot sing score" : "warning: no voice bank for score", args.score.c_str(),
                Explain(rc).c_str(), where.c_str());
      }
      if (voiceRequired) return kExitFailed;
      break;
    default: {
      if (args.voice) break;  // the bank the score names is replaced anyway
      std::string folder = VoiceFolder(session, args.track);
      std::string why = folder.empty() ? std::string() : cli::PathProblem(folder, kOtoNameRoom);
      if (!why.empty()) why = ": " + why + kOtoRoomFor;
      Message("%s '%s' named by score '%s': %s%s", voiceRequired ? "cannot load voice bank" : "warning: voice bank",
              folder.empty() ? "?" : folder.c_str(), args.score.c_str(), Explain(rc).c_str(), why.c_str());
      if (voiceRequired) return kExitFailed;
      break;
    }
  }

  for (int32_t slot = 0; slot < 2; ++slot) {
    const std::optional<Text16> &bank = slot == 0 ? voice : voice1;
    if (!bank) continue;
    rc = SorLibSetVoiceW(session.project, args.track, slot, bank->c_str());
    if (rc != SORLIB_OK) {
      Message("cannot load voice bank '%s': %s", (slot == 0 ? args.voice : args.voice1)->c_str(), Explain(rc).c_str());
      return kExitFailed;
    }
  }
  for (int32_t k = 0; k < 4; ++k) {
    if (!args.affix[k]) continue;
    std::optional<Text16> text = ToLibraryText(*args.affix[k], kAffixOptions[k]);
    if (!text) return kExitFailed;
    SorLibSetMorphingPrefixW(handle, k, text->c_str());
  }
  return SetTrackSettings(session, true, args.track, args.mix, args.score) ? kExitOk : kExitFailed;
}

// Every score and accompaniment file of the command line in one project.
int LoadProject(const Options &options, Session &session, bool voiceRequired) {
  if (options.voiceRoot) {
    if (!PathIsUsable(*options.voiceRoot, "voice root")) return kExitFailed;
    std::error_code ec;
    if (!fs::is_directory(cli::PathOf(*options.voiceRoot), ec)) {
      Message("cannot use voice root '%s': the folder does not exist", options.voiceRoot->c_str());
      return kExitFailed;
    }
  }
  if (!CreateProject(session)) return kExitFailed;
  for (const VoiceTrackArgs &args : options.voices)
    if (int status = LoadScore(options, args, session, voiceRequired)) return status;
  for (size_t k = 0; k < options.wavs.size(); ++k) {
    const WavArgs &wav = options.wavs[k];
    std::optional<Text16> path = ToLibraryText(wav.file, "the WAV path");
    if (!path || !PathIsUsable(wav.file, "WAV file") || !FileIsReadable(wav.file, "WAV")) return kExitFailed;
    const int32_t rc = SorLibLoadWaveFileW(session.project, static_cast<int32_t>(k), path->c_str());
    if (rc != SORLIB_OK) {
      Message("cannot load WAV file '%s': %s", wav.file.c_str(), Explain(rc).c_str());
      return kExitFailed;
    }
    if (!SetTrackSettings(session, false, static_cast<int32_t>(k), wav.mix, wav.file)) return kExitFailed;
  }
  // The library holds a bank's folder, with its separator, in 260 units and keeps the
  // text it was given cut to 259; a longer folder loads as a bank without samples, which
  // would only sing silence.
  constexpr size_t kMaxFolderUnits = 258;
  for (const LoadedTrack &track : session.tracks)
    for (int32_t slot = 0; voiceRequired && slot < 2; ++slot) {
      SorLibChar folder[512] = {};
      if (SorLibGetVoiceW(session.project, track.args->track, slot, folder, 512) != SORLIB_OK) continue;
      const std::optional<std::string> &given = slot == 0 ? track.args->voice : track.args->voice1;
      Text16 text = given ? cli::Utf8ToUtf16(*given).value_or(Text16()) : Text16(folder);
      while (text.size() > 1 && (text.back() == u'/' || text.back() == u'\\')) text.pop_back();
      const size_t units = text.size();
      if (units <= kMaxFolderUnits) continue;
      Message("cannot use voice bank '%s': its folder path is %zu characters long, and the library reads voice "
              "banks only in folders of at most %zu; move the bank (or a link to it) to a shorter path",
              given ? given->c_str() : VoiceFolder(session, track.args->track, slot).c_str(), units, kMaxFolderUnits);
      return kExitFailed;
    }
  return kExitOk;
}

// Converts every voice track and sets the control values the command line gives on
// every frame of it.
int Convert(Session &session) {
  for (const LoadedTrack &track : session.tracks) {
    int32_t rc = SorLibConvertVoiceTrack(track.handle, kConvertWithPitchPoints);
    if (rc != SORLIB_OK) {
      Message("cannot convert score '%s': %s", track.args->score.c_str(), Explain(rc).c_str());
      return kExitFailed;
    }
    if (track.args->controls.empty()) continue;
    // The control track covers the score at 5 ms a frame.
    double seconds = 0;
    for (int32_t n = SorLibGetNoteMax(track.handle), i = 0; i < n; ++i) {
      double tempo = 0;
      if (SorLibGetTempo(track.handle, i, &tempo) == SORLIB_OK && tempo > 0)
        seconds += SorLibGetNoteLength(track.handle, i) / 480.0 * 60.0 / tempo;
    }
    const int32_t frames = static_cast<int32_t>(std::min(seconds / 0.005 + 400, 1e7));
    for (const auto &[index, value] : track.args->controls)
      for (int32_t f = 0; f < frames; ++f) SorLibSetControlPrm(track.handle, f, index, value);
  }
  return kExitOk;
}

std::string NoteLyric(SorLibVoiceTrack track, int32_t note) {
  SorLibChar buffer[64] = {};
  if (SorLibGetNoteLyricW(track, note, buffer, 64) != SORLIB_OK) return "?";
  return cli::Utf16ToUtf8(buffer, 64);
}

// After conversion: names the notes that found no sample, since they will be silent.
// False when no note of a score that has notes found one: there is nothing to sing (a
// voice bank whose oto.ini is damaged or of another bank).
bool WarnAboutSilentNotes(const Session &session) {
  bool sings = true;
  for (const LoadedTrack &track : session.tracks) {
    const int32_t count = SorLibGetNoteMax(track.handle);
    if (count == 0) {
      Message("warning: score '%s' has no notes", track.args->score.c_str());
      continue;
    }
    std::vector<int32_t> silent;
    for (int32_t i = 0; i < count; ++i)
      if (SorLibGetAliasNum(track.handle, i, 0) < 0) silent.push_back(i);
    if (silent.empty()) continue;
    std::string list;
    for (size_t k = 0; k < silent.size() && k < 8; ++k)
      list += (k ? ", " : "") + std::string("#") + std::to_string(silent[k]) + " '" +
              NoteLyric(track.handle, silent[k]) + "'";
    if (silent.size() > 8) list += ", ...";
    std::string folder = VoiceFolder(session, track.args->track);
    if (static_cast<int32_t>(silent.size()) == count) {
      Message("none of the %d notes of '%s' has a sample in voice bank '%s' (is its oto.ini damaged, or of "
              "another bank?): %s",
              count, track.args->score.c_str(), folder.empty() ? "(none)" : folder.c_str(), list.c_str());
      sings = false;
      continue;
    }
    Message("warning: %zu of %d notes of '%s' have no sample in voice bank '%s' and stay silent: %s", silent.size(),
            count, track.args->score.c_str(), folder.empty() ? "(none)" : folder.c_str(), list.c_str());
  }
  return sings;
}

// Why a note with an alias cannot sing, in words for the person who owns the bank.
const char *AnalysisProblem(int32_t rc) {
  switch (rc) {
    case SORLIB_ERR_WAVE_OPEN: return "the sample file is missing";
    case SORLIB_ERR_WAVE_FORMAT: return "the sample is not a WAV file the analysis can read (cut short, or an unsupported format)";
    case SORLIB_ERR_ANALYSIS_CREATE:
      return "its analysis file (.orv) cannot be created beside the sample (a read-only folder, a folder in its "
             "place, or a name too long)";
    case SORLIB_ERR_ANALYSIS_WRITE: return "writing its analysis file (.orv) came short (is the disk full?)";
    case SORLIB_ERR_ANALYSIS_OPEN: return "its analysis file (.orv) is missing or cannot be read";
    case SORLIB_ERR_ANALYSIS_FORMAT: return "its analysis file (.orv) is damaged";
    default: return cli::ResultText(rc);
  }
}

// Names the samples whose notes have an alias but no usable analysis, so they are (or
// would be) silent, with the reason and the notes of each; returns the number of notes.
size_t ReportNotesWithoutAnalysis(const Session &session, const char *verdict) {
  size_t silentNotes = 0;
  for (const LoadedTrack &track : session.tracks) {
    const int32_t count = SorLibGetNoteMax(track.handle);
    for (int32_t slot = 0; slot < 2; ++slot) {
      std::string folder = VoiceFolder(session, track.args->track, slot);
      if (folder.empty()) folder = VoiceFolder(session, track.args->track, 0);  // slot 1 sings from slot 0's bank
      std::vector<cli::OtoLine> bank;
      // Per reason, in the order first met: per sample, its notes.
      std::vector<std::pair<int32_t, std::vector<std::pair<std::string, std::string>>>> reasons;
      size_t silent = 0;
      for (int32_t i = 0; i < count; ++i) {
        const int32_t rc = SorLibGetFrqFileResult(track.handle, i, static_cast<uint32_t>(slot));
        if (rc == SORLIB_OK || rc == SORLIB_ERR_INVALID_ARG) continue;  // sings, or has nothing to sing there
        if (bank.empty()) bank = cli::ListBank(folder);
        const int32_t alias = SorLibGetAliasNum(track.handle, i, static_cast<uint32_t>(slot));
        const std::string sample = alias >= 0 && static_cast<size_t>(alias) < bank.size()
                                       ? bank[static_cast<size_t>(alias)].sample
                                       : "alias " + std::to_string(alias);
        const std::string note = "#" + std::to_string(i) + " '" + NoteLyric(track.handle, i) + "'";
        size_t r = 0;
        while (r < reasons.size() && reasons[r].first != rc) ++r;
        if (r == reasons.size()) reasons.push_back({rc, {}});
        auto &samples = reasons[r].second;
        size_t k = 0;
        while (k < samples.size() && samples[k].first != sample) ++k;
        if (k == samples.size()) samples.push_back({sample, note});
        else samples[k].second += ", " + note;
        ++silent;
      }
      if (silent == 0) continue;
      silentNotes += silent;
      Message("%zu notes of '%s' have no analysis in voice bank '%s'%s and %s:", silent, track.args->score.c_str(),
              folder.c_str(), slot ? " (voice slot 1)" : "", verdict);
      constexpr size_t kShown = 8;
      for (const auto &[rc, samples] : reasons) {
        cli::Print(stderr, "  %s:\n", AnalysisProblem(rc));
        for (size_t k = 0; k < samples.size() && k < kShown; ++k)
          cli::Print(stderr, "    %s (notes %s)\n", samples[k].first.c_str(), samples[k].second.c_str());
        if (samples.size() > kShown) cli::Print(stderr, "    ... and %zu more samples\n", samples.size() - kShown);
      }
      if (std::string problem = cli::FolderWriteProblem(cli::PathOf(folder)); !problem.empty())
        Message("the voice bank folder '%s' is not writable (%s): copy the bank to a folder you can write to, or "
                "analyse it there once as its owner",
                folder.c_str(), problem.c_str());
    }
  }
  return silentNotes;
}

using cli::gInterrupted;
using cli::InterruptCatcher;

// Runs the analysis of the samples the converted notes use, with a progress line on
// stderr (rewritten in place on a terminal, one line per voice slot otherwise).
int Analyse(Session &session, const char *silentVerdict) {
  const InterruptCatcher catcher;
  int32_t rc = SorLibStartCreatingFrqFile(session.project);
  if (rc != SORLIB_OK) {
    Message("cannot start the analysis of the voice bank: %s", Explain(rc).c_str());
    return kExitFailed;
  }
  // On a terminal the line is rewritten at every change; in a log, one line when a
  // voice slot's run begins and one when the whole run ends.
  const bool terminal = cli::IsTerminal(stderr);
  bool printed = false;
  uint32_t shownTrack = UINT32_MAX, shownSlot = UINT32_MAX, shownDone = UINT32_MAX;
  // The run counts aliases (several may share one sample file), over all the voice
  // slots it went through.
  uint32_t aliases = 0;
  for (;;) {
    uint32_t track = 0, slot = 0, total = 0, done = 0;
    const int32_t finished = SorLibGetCreatingFrqFileProgress(session.project, &track, &slot, &total, &done);
    if (gInterrupted) break;
    if (total > 0) {
      const bool newSlot = track != shownTrack || slot != shownSlot;
      if (newSlot) aliases += total;
      if (terminal && (newSlot || done != shownDone)) {
        cli::Print(stderr, "\ranalysing samples: voice track %u, slot %u: %u of %u aliases   ", track, slot, done, total);
        printed = true;
      } else if (!terminal && newSlot) {
        cli::Print(stderr, "analysing the samples of %u aliases of voice track %u, slot %u\n", total, track, slot);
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
    if (printed && terminal) cli::Write(stderr, "\n");
    Message("interrupted; the analysis stopped, finished analysis files are kept");
    return kExitInterrupted;
  }
  rc = SorLibWaitCreatingFrqFile(session.project);
  if (printed) {
    // The counters move in batches of finished workers, so the last one shown can lag:
    // the closing line gives the whole run.
    if (terminal) cli::Write(stderr, "\r");
    if (rc == SORLIB_OK)
      cli::Print(stderr, "analysis finished: the samples of %u aliases checked or analysed%s\n", aliases, terminal ? "        " : "");
    else if (terminal)
      cli::Write(stderr, "\n");
  }
  // The run could not make every needed file: the samples concerned are named with why.
  if (rc == SORLIB_ERR_ANALYSIS_CREATE && ReportNotesWithoutAnalysis(session, silentVerdict) > 0) return kExitFailed;
  if (rc != SORLIB_OK) {
    std::string folder = session.tracks.empty() ? std::string() : VoiceFolder(session, session.tracks[0].args->track);
    Message("the analysis of voice bank '%s' failed: %s", folder.empty() ? "?" : folder.c_str(), Explain(rc).c_str());
    return kExitFailed;
  }
  return kExitOk;
}

// The folder a file of `path` goes in: "." for a bare name, and on Windows "Z:." for
// "Z:name", the current folder of drive Z.
fs::path FolderOf(const std::string &path) {
  fs::path folder = cli::PathOf(path).parent_path();
  if (folder.empty() || folder == folder.root_name()) folder += ".";
  return folder;
}

// What the name of the temporary file written beside an output adds to its path:
// ".<process id>-<counter>.part", with room for a six-digit counter.
size_t PartNameRoom() { return 1 + cli::ProcessIdText().size() + 1 + 6 + 5; }

// Refuses an output that cannot be written before the long work starts.
bool OutputIsWritable(const std::string &output) {
  if (std::string problem = cli::PathProblem(output, PartNameRoom()); !problem.empty()) {
    const bool forPart = cli::PathProblem(output, 0).empty();
    Message("cannot write '%s': %s%s", output.c_str(), problem.c_str(),
            forPart ? " (the file is written under a longer temporary name beside it first)" : "");
    return false;
  }
  std::error_code ec;
  if (fs::is_directory(cli::PathOf(output), ec)) {
    Message("cannot write '%s': it is a folder", output.c_str());
    return false;
  }
  const fs::path parent = FolderOf(output);
  if (!fs::is_directory(parent, ec)) {
    Message("cannot write '%s': %s", output.c_str(),
            (fs::exists(parent, ec) ? "'" + cli::Utf8Of(parent) + "' is not a folder"
                                    : "the folder '" + cli::Utf8Of(parent) + "' does not exist")
                .c_str());
    return false;
  }
  if (std::string problem = cli::FolderWriteProblem(parent); !problem.empty()) {
    Message("cannot write '%s': %s (folder '%s')", output.c_str(), problem.c_str(), cli::Utf8Of(parent).c_str());
    return false;
  }
  if (std::string problem = cli::ReplaceProblem(output); !problem.empty()) {
    Message("cannot write '%s': %s", output.c_str(), problem.c_str());
    return false;
  }
  return true;
}

// Refuses an output that would replace a file the song is made of: a score or an
// accompaniment it reads, or a sample or an oto.ini of a voice bank it sings with.
bool OutputSparesTheInputs(const Options &options, const Session &session) {
  std::error_code ec;
  const fs::path output = cli::PathOf(options.output);
  if (!fs::exists(output, ec)) return true;
  auto refuse = [&](const char *what, const std::string &name) {
    std::error_code e;
    if (!fs::equivalent(output, cli::PathOf(name), e)) return false;
    Message("cannot write '%s': it is %s '%s', which this %s reads; write to another name", options.output.c_str(),
            what, name.c_str(), options.command.c_str());
    return true;
  };
  for (const VoiceTrackArgs &voice : options.voices)
    if (refuse("the score", voice.score)) return false;
  for (const WavArgs &wav : options.wavs)
    if (refuse("the accompaniment", wav.file)) return false;
  for (const LoadedTrack &track : session.tracks)
    for (int32_t slot = 0; slot < 2; ++slot) {
      const std::string folder = VoiceFolder(session, track.args->track, slot);
      if (folder.empty()) continue;
      const fs::path root = cli::PathOf(folder);
      for (const cli::OtoLine &line : cli::ListBank(folder))
        if (refuse("the sample", cli::Utf8Of(root / cli::PathOf(line.sample))) ||
            refuse("the oto.ini", cli::Utf8Of(root / cli::PathOf(line.otoFile))))
          return false;
    }
  return true;
}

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
  const InterruptCatcher catcher;
  std::atomic<int32_t> result{SORLIB_OK};
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    result = SorLibExportWaveFileW(session.project, output.c_str(), kExportBits, kExportChannels);
    finished = true;
  });
  const bool terminal = cli::IsTerminal(stderr);
  int shownTenth = 0;
  bool printed = false;
  uint32_t length = 0;
  SorLibGetProjectLength(session.project, SORLIB_UNIT_SAMPLES, &length);
  if (!terminal) cli::Print(stderr, "rendering: 0 %% of %.1f s\n", length / kSampleRate);
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - begun).count(); };
  while (!finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(terminal ? 100 : 200));
    if (gInterrupted && !finished) {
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
    if (SorLibGetExportProgress(session.project, &done, &total) != 0 || total == 0) continue;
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
    cli::Print(stderr, "rendered %.1f s of song in %.1f s (%.1fx real time)%s\n", total / kSampleRate, elapsed,
                 elapsed > 0 ? total / kSampleRate / elapsed : 0.0, printed ? "                    " : "");
  else if (printed)
    cli::Write(stderr, "\n");
  return result;
}

int CommandRender(const Options &options) {
  std::optional<Text16> output = ToLibraryText(options.output, "the output path");
  if (!output) return kExitFailed;
  if (!OutputIsWritable(options.output)) return kExitFailed;
  Session session;
  if (int status = LoadProject(options, session, true)) return status;
  if (!OutputSparesTheInputs(options, session)) return kExitFailed;
  if (int status = Convert(session)) return status;
  if (!WarnAboutSilentNotes(session)) return kExitFailed;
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

int CommandAnalyse(const Options &options) {
  Session session;
  if (int status = LoadProject(options, session, true)) return status;
  if (int status = Convert(session)) return status;
  if (!WarnAboutSilentNotes(session)) return kExitFailed;
  if (int status = Analyse(session, "cannot sing")) return status;
  for (const LoadedTrack &track : session.tracks)
    cli::Print(stdout, "analysis files of '%s' are ready\n", VoiceFolder(session, track.args->track).c_str());
  return kExitOk;
}

std::string KeyName(int32_t noteNum) {
  static const char *const kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  if (noteNum < 0 || noteNum > 127) return "?";
  return std::string(kNames[noteNum % 12]) + std::to_string(noteNum / 12 - 1);
}

// "\"a か\" in _あかさ.wav (oto.ini line 12)" for an alias of the bank, "-" for none.
std::string AliasSource(const std::vector<cli::OtoLine> &lines, int32_t alias) {
  if (alias < 0) return "-";
  if (static_cast<size_t>(alias) >= lines.size()) return "#" + std::to_string(alias);
  const cli::OtoLine &line = lines[static_cast<size_t>(alias)];
  return "\"" + line.alias + "\" in " + line.sample + " (" + line.otoFile + " line " + std::to_string(line.line) + ")";
}

int CommandInspect(const Options &options) {
  Session session;
  if (int status = LoadProject(options, session, false)) return status;

  // Alias indices exist only after a conversion; without a voice bank they are all -1.
  if (Convert(session) != kExitOk) return kExitFailed;

  const LoadedTrack &track = session.tracks.front();
  const int32_t count = SorLibGetNoteMax(track.handle);
  std::string folder = VoiceFolder(session, track.args->track);
  const std::vector<cli::OtoLine> bank0 = cli::ListBank(folder);
  const std::vector<cli::OtoLine> bank1 = cli::ListBank(VoiceFolder(session, track.args->track, 1));
  cli::Print(stdout, "score   %s\n", track.args->score.c_str());
  cli::Print(stdout, "voice   %s\n", folder.empty() ? "(none)" : folder.c_str());
  cli::Print(stdout, "track   %d\n", track.args->track);
  cli::Print(stdout, "notes   %d\n", count);
  cli::Print(stdout, "%5s %8s %7s %-8s %8s %6s %6s  %-6s %s\n", "note", "start", "length", "key", "tempo", "alias0", "alias1",
              "lyric", "sings");
  std::vector<int32_t> silent;
  for (int32_t i = 0; i < count; ++i) {
    double tempo = 0.0;
    SorLibGetTempo(track.handle, i, &tempo);
    const int32_t key = SorLibGetNoteNum(track.handle, i);
    const std::string keyText = KeyName(key) + "(" + std::to_string(key) + ")";
    const int32_t alias0 = SorLibGetAliasNum(track.handle, i, 0), alias1 = SorLibGetAliasNum(track.handle, i, 1);
    const std::string lyric = NoteLyric(track.handle, i);
    std::string sings = AliasSource(bank0, alias0);
    if (alias1 >= 0) sings += "; slot 1: " + AliasSource(bank1, alias1);
    cli::Print(stdout, "%5d %8d %7d %-8s %8.2f %6d %6d  %-6s %s\n", i, SorLibGetNoteOffset(track.handle, i),
                SorLibGetNoteLength(track.handle, i), keyText.c_str(), tempo, alias0, alias1, lyric.c_str(),
                sings.c_str());
    if (alias0 < 0 && lyric != "R" && lyric != "r" && !lyric.empty()) silent.push_back(i);
  }
  if (!silent.empty()) {
    std::string list;
    for (int32_t i : silent) list += (list.empty() ? "" : ", ") + std::string("#") + std::to_string(i) + " '" + NoteLyric(track.handle, i) + "'";
    cli::Print(stdout, "no sample for %zu of %d notes (they stay silent): %s\n", silent.size(), count, list.c_str());
  }
  return kExitOk;
}

// "1:02.5": minutes and seconds, to a tenth.
std::string Clock(uint32_t frames) {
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

int CommandTimecode(const Options &options) {
  if (!OutputIsWritable(options.output)) return kExitFailed;
  std::string error;
  cli::TimecodeWrite result;
  {
    const InterruptCatcher catcher;
    result = cli::WriteTimecodeWav(options.output, options.start, options.lengthFrames, options.rate, gInterrupted,
                                   error);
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
  const uint64_t last = options.start + options.lengthFrames - 1;
  cli::Print(stdout, "wrote %s: %.3f s of time code for song frames %u to %llu (%s to %s), %u Hz, 16-bit stereo\n",
              options.output.c_str(), options.lengthFrames / kSampleRate, options.start,
              static_cast<unsigned long long>(last), Clock(options.start).c_str(),
              Clock(static_cast<uint32_t>(last + 1)).c_str(), options.rate);
  return kExitOk;
}

// Writes text to path through a temporary file beside it, so that a failed write never
// leaves a file that looks whole.
bool WriteWhole(const std::string &path, const std::string &text, std::string &error) {
  cli::FileBeside file;
  return file.Create(path, error) && file.Write(text.data(), text.size(), error) && file.Commit(error);
}

// The pitch the render sings, by the engine's own analysis: the render is written as a
// sample of a one-note bank in a temporary folder, analysed there, and the F0 read back
// from its analysis file (64-byte header: frame count at 8, then one double per frame).
std::vector<double> SungPitch(Session &session, uint32_t frames) {
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec) / ("sorane-plot-" + cli::ProcessIdText());
  fs::create_directories(folder / "bank", ec);
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(folder, e);
    }
  } cleanup{folder};
  // Mono 16-bit WAV of the left channel.
  std::string wav;
  auto put = [&](uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) wav.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  wav += "RIFF";
  put(36 + 2 * frames, 4);
  wav += "WAVEfmt ";
  put(16, 4), put(1, 2), put(1, 2), put(44100, 4), put(88200, 4), put(2, 2), put(16, 2);
  wav += "data";
  put(2 * frames, 4);
  std::vector<double> block(2 * 8820);
  for (uint32_t at = 0; at < frames; at += 8820) {
    const int32_t n = static_cast<int32_t>(std::min<uint32_t>(8820, frames - at));
    if (SorLibSynthesize(session.project, static_cast<int32_t>(at), n, block.data()) != SORLIB_OK) return {};
    for (int32_t i = 0; i < n; ++i)
      put(static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::clamp(block[2 * i], -1.0, 1.0) * 32767))), 2);
  }
  std::string error;
  if (!WriteWhole(cli::Utf8Of((folder / "bank" / "sung.wav")), wav, error) ||
      !WriteWhole(cli::Utf8Of((folder / "bank" / "oto.ini")), "sung.wav=sung,0,0,0,0,0\r\n", error) ||
      !WriteWhole(cli::Utf8Of((folder / "sung.ust")),
                  "[#VERSION]\r\nUST Version1.2\r\n[#SETTING]\r\nTempo=120.00\r\nVoiceDir=%VOICE%bank\r\n"
                  "[#0000]\r\nLength=480\r\nLyric=sung\r\nNoteNum=60\r\n[#TRACKEND]\r\n",
                  error))
    return {};
  SorLibProject probe = nullptr;
  if (SorLibCreateProject(&probe) != SORLIB_OK) return {};
  std::optional<Text16> score = cli::Utf8ToUtf16(cli::Utf8Of((folder / "sung.ust")));
  std::optional<Text16> root = cli::Utf8ToUtf16(cli::Utf8Of(folder));
  bool ok = score && root && SorLibLoadUstFileW(probe, 0, score->c_str(), root->c_str()) == SORLIB_OK &&
            _SorLibConvertVoiceTrack(probe, 0, 0) == SORLIB_OK && SorLibStartCreatingFrqFile(probe) == SORLIB_OK &&
            SorLibWaitCreatingFrqFile(probe) == SORLIB_OK;
  SorLibDeleteProject(probe);
  if (!ok) return {};
  std::ifstream orv(folder / "bank" / "sung.wav.orv", std::ios::binary);
  unsigned char header[64] = {};
  if (!orv.read(reinterpret_cast<char *>(header), 64)) return {};
  const uint32_t count = header[8] | header[9] << 8 | header[10] << 16 | static_cast<uint32_t>(header[11]) << 24;
  std::vector<double> f0(std::min<uint32_t>(count, frames / 220 + 2));
  for (double &v : f0) {
    unsigned char bytes[8];
    if (!orv.read(reinterpret_cast<char *>(bytes), 8)) break;
    uint64_t bits = 0;
    for (int k = 7; k >= 0; --k) bits = bits << 8 | bytes[k];
    std::memcpy(&v, &bits, 8);
  }
  return f0;
}

int CommandPlot(const Options &options) {
  if (!OutputIsWritable(options.output)) return kExitFailed;
  Session session;
  if (int status = LoadProject(options, session, options.sung)) return status;
  if (!OutputSparesTheInputs(options, session)) return kExitFailed;
  if (int status = Convert(session)) return status;
  const LoadedTrack &track = session.tracks.front();
  cli::PlotData data;
  data.title = cli::Utf8Of(cli::PathOf(track.args->score).filename());
  // Note times from their tick positions and each note's tempo, bars of 1920 ticks (4/4).
  const int32_t count = SorLibGetNoteMax(track.handle);
  double seconds = 0;
  int64_t ticks = 0, nextBar = 0;
  for (int32_t i = 0; i < count; ++i) {
    double tempo = 120;
    if (SorLibGetTempo(track.handle, i, &tempo) != SORLIB_OK || !(tempo > 0)) tempo = 120;
    const double perTick = 60.0 / tempo / 480.0;
    const int64_t start = SorLibGetNoteOffset(track.handle, i), length = SorLibGetNoteLength(track.handle, i);
    if (start < ticks) continue;
    seconds += (start - ticks) * perTick;
    ticks = start;
    while (nextBar < ticks + length) {
      data.bars.push_back(seconds + (nextBar - ticks) * perTick);
      nextBar += 1920;
    }
    const std::string lyric = NoteLyric(track.handle, i);
    const bool rest = lyric == "R" || lyric == "r" || lyric.empty();
    if (!rest)
      data.notes.push_back({seconds, seconds + length * perTick, SorLibGetNoteNum(track.handle, i), lyric,
                            SorLibGetAliasNum(track.handle, i, 0) >= 0});
    seconds += length * perTick;
    ticks += length;
  }
  uint32_t frames = 0;
  SorLibGetProjectLength(session.project, SORLIB_UNIT_SAMPLES, &frames);
  data.seconds = std::max(seconds, frames / kSampleRate);
  for (int32_t f = 0, n = static_cast<int32_t>(data.seconds / 0.005) + 1; f < n; ++f) {
    double cents = 0;
    SorLibGetControlPrm(track.handle, f, SORLIB_CTRLPRM_PITCH, &cents);
    data.pitchCents.push_back(cents);
  }
  if (options.sung) {
    if (int status = Analyse(session, "cannot sing")) return status;
    data.sungHz = SungPitch(session, frames);
    if (data.sungHz.empty()) {
      Message("cannot analyse the render of '%s' for --sung", track.args->score.c_str());
      return kExitFailed;
    }
  }
  std::string error;
  if (!WriteWhole(options.output, cli::PlotSvg(data), error)) {
    Message("cannot write '%s': %s", options.output.c_str(), error.c_str());
    return kExitFailed;
  }
  cli::Print(stdout, "wrote %s: %zu notes, %.2f s\n", options.output.c_str(), data.notes.size(), data.seconds);
  return kExitOk;
}

int CommandVersion() {
  cli::Print(stdout, "sorane %s, sorlib interface version %d\n", SORANE_VERSION, static_cast<int>(SorLibGetVersion()));
  return kExitOk;
}

}  // namespace

int cli::Main(int argc, char **argv) {
  Options options;
  if (int status = ParseArguments(argc, argv, options)) return status;
  if (options.command == "version") return CommandVersion();
  if (options.command == "plot") return CommandPlot(options);
  if (options.command == "render") return CommandRender(options);
  if (options.command == "analyse") return CommandAnalyse(options);
  if (options.command == "play") return CommandPlay(options);
  if (options.command == "timecode") return CommandTimecode(options);
  return CommandInspect(options);
}
