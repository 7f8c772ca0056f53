#include "arguments.h"

#include <climits>
#include <cmath>
#include <cstdlib>

#include "timecode.h"

namespace cli {

// What the options read so far have set, and which track the next track option is for.
struct ParseState {
  explicit ParseState(Options &o) : options(o) {}
  Options &options;
  const CommandSpec *command = nullptr;
  int32_t pendingTrack = -1;  // from --track, for the next score
  // The track that track options apply to: the item named last, or the first score.
  enum class Last { kNone, kScore, kWav } last = Last::kNone;
  std::optional<std::string> lengthText, startText;
  const OptionSpec *option = nullptr;  // the one being applied

  VoiceTrackArgs &Voice() {
    if (options.voices.empty()) options.voices.emplace_back();
    return last == Last::kScore ? options.voices.back() : options.voices.front();
  }
  TrackSettings &Mix() { return last == Last::kWav ? options.wavs.back().mix : Voice().mix; }
};

namespace {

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

// --- what each option does with its value ---------------------------------------------

int ApplyOutput(ParseState &s, const std::string &v) {
  s.options.output = v;
  return kExitOk;
}
int ApplyVoiceRoot(ParseState &s, const std::string &v) {
  s.options.voiceRoot = v;
  return kExitOk;
}
int ApplyVoice(ParseState &s, const std::string &v) {
  s.Voice().voice = v;
  return kExitOk;
}
int ApplyVoice1(ParseState &s, const std::string &v) {
  s.Voice().voice1 = v;
  return kExitOk;
}
int ApplyTrack(ParseState &s, const std::string &v) {
  if (v.size() != 1 || v[0] < '0' || v[0] > '3') return UsageError("--track must be 0, 1, 2 or 3, not '%s'", v.c_str());
  if (s.pendingTrack >= 0) return UsageError("--track %d names no score", s.pendingTrack);
  s.pendingTrack = v[0] - '0';
  return kExitOk;
}
int ApplyWav(ParseState &s, const std::string &v) {
  if (s.options.wavs.size() == 8) return UsageError("at most eight --wav files ('%s' would be the ninth)", v.c_str());
  s.options.wavs.push_back({v, {}});
  s.last = ParseState::Last::kWav;
  return kExitOk;
}
int ApplyVolume(ParseState &s, const std::string &v) {
  std::optional<double> x = SignedDecimal(v);
  if (!x || *x < 0) return UsageError("--volume must be a gain of 0 or more, not '%s'", v.c_str());
  s.Mix().volume = x;
  return kExitOk;
}
int ApplyPan(ParseState &s, const std::string &v) {
  std::optional<double> x = SignedDecimal(v);
  if (!x || *x < -1 || *x > 1) return UsageError("--pan must be a balance from -1 to 1, not '%s'", v.c_str());
  s.Mix().pan = x;
  return kExitOk;
}
int ApplyOffset(ParseState &s, const std::string &v) {
  const bool frames = !v.empty() && v.back() == 'f';
  std::optional<double> x = SignedDecimal(frames ? v.substr(0, v.size() - 1) : v);
  const double f = x ? (frames ? *x : *x * kSampleRate) : 0.0;
  if (!x || (frames && v.find('.') != std::string::npos) || std::fabs(f) > INT32_MAX)
    return UsageError("--offset must be seconds (1.5) or whole sample frames (66150f) within 13 h, not '%s'", v.c_str());
  s.Mix().offsetFrames = static_cast<int64_t>(f);
  return kExitOk;
}
int ApplyMute(ParseState &s, const std::string &) {
  s.Mix().mute = true;
  return kExitOk;
}
int ApplySolo(ParseState &s, const std::string &) {
  s.Mix().solo = true;
  return kExitOk;
}
int ApplySung(ParseState &s, const std::string &) {
  s.options.sung = true;
  return kExitOk;
}
int ApplyDevice(ParseState &s, const std::string &v) {
  uint64_t device = 0;
  if (!ParseWhole(v, UINT32_MAX, device))
    return UsageError("--device must be 0 (the default output) or a card number 1, 2, ..., not '%s'", v.c_str());
  s.options.device = static_cast<uint32_t>(device);
  return kExitOk;
}
int ApplyFrom(ParseState &s, const std::string &v) {
  // The library seeks in whole milliseconds of a signed 32-bit count.
  const double seconds = IsDecimal(v) ? std::strtod(v.c_str(), nullptr) : -1.0;
  if (!(seconds >= 0.0 && seconds * 1000.0 <= INT32_MAX))
    return UsageError("--from must be a number of seconds from 0 on, not '%s'", v.c_str());
  s.options.fromMs = static_cast<int32_t>(seconds * 1000.0);
  return kExitOk;
}
int ApplyLength(ParseState &s, const std::string &v) {
  s.lengthText = v;
  return kExitOk;
}
int ApplyStart(ParseState &s, const std::string &v) {
  s.startText = v;
  return kExitOk;
}

template <int32_t kAffix>
int ApplyAffix(ParseState &s, const std::string &v) {
  s.Voice().affix[kAffix] = v;
  return kExitOk;
}

template <int32_t kIndex, bool kWhole>
int ApplyControl(ParseState &s, const std::string &v) {
  std::optional<double> x = SignedDecimal(v);
  if (!x || (kWhole && v.find('.') != std::string::npos))
    return UsageError("%s must be a%s number, not '%s'", s.option->name, kWhole ? " whole" : "", v.c_str());
  s.Voice().controls.emplace_back(kIndex, *x);
  return kExitOk;
}

// --- the options ---------------------------------------------------------------------

const OptionSpec kOutput = {"-o", ArgKind::kText, "FILE", "the file to write", ApplyOutput};
const OptionSpec kVoiceRoot = {"--voice-root", ArgKind::kText, "DIR",
                               "the folder that holds the voice banks; the score's VoiceDir=%VOICE%name then means "
                               "DIR/name",
                               ApplyVoiceRoot};
const OptionSpec kVoiceOption = {"--voice", ArgKind::kText, "DIR",
                                 "sing with the voice bank in DIR instead of the score's", ApplyVoice};
const OptionSpec kVoice1 = {"--voice1", ArgKind::kText, "DIR", "the second voice bank, blended by --morph",
                            ApplyVoice1};
const OptionSpec kTrack = {"--track", ArgKind::kNumber, "N",
                           "put the next score (or the one just named) on voice track N, 0..3", ApplyTrack};
const OptionSpec kWav = {"--wav", ArgKind::kText, "FILE", "an accompaniment WAV file, up to eight", ApplyWav};
const OptionSpec kVolume = {"--volume", ArgKind::kNumber, "GAIN", "linear gain, 0 or more (default 1)", ApplyVolume};
const OptionSpec kPan = {"--pan", ArgKind::kNumber, "BALANCE", "-1 (left) .. +1 (right) (default 0)", ApplyPan};
const OptionSpec kOffset = {"--offset", ArgKind::kNumber, "TIME",
                            "start the track later: seconds (1.5) or sample frames (66150f)", ApplyOffset};
const OptionSpec kMute = {"--mute", ArgKind::kFlag, nullptr, "mute the track", ApplyMute};
const OptionSpec kSolo = {"--solo", ArgKind::kFlag, nullptr, "hear only the soloed tracks", ApplySolo};
const OptionSpec kSung = {"--sung", ArgKind::kFlag, nullptr, "also analyse the render and draw the pitch it sings",
                          ApplySung};
const OptionSpec kDevice = {"--device", ArgKind::kNumber, "N",
                            "the sound output: 0 the system's default (default), N >= 1 the Nth sound card",
                            ApplyDevice};
const OptionSpec kFrom = {"--from", ArgKind::kNumber, "SECONDS", "start playing this far into the song (default 0)",
                          ApplyFrom};
const OptionSpec kLength = {"--length", ArgKind::kNumber, "SECONDS",
                            "how long the time code runs; at most 24347 s (6 h 45 min), what one WAV file holds",
                            ApplyLength};
const OptionSpec kStart = {"--start", ArgKind::kNumber, "FRAME",
                           "the song's sample frame (44,100 a second) at the first sample of the time code (default 0)",
                           ApplyStart};
const OptionSpec kPrefix = {"--prefix", ArgKind::kText, "TEXT", "alias prefix for voice slot 0 (7 characters)",
                            ApplyAffix<SORLIB_AFFIX_PREFIX0>};
const OptionSpec kSuffix = {"--suffix", ArgKind::kText, "TEXT", "alias suffix for voice slot 0 (7 characters)",
                            ApplyAffix<SORLIB_AFFIX_SUFFIX0>};
const OptionSpec kPrefix1 = {"--prefix1", ArgKind::kText, "TEXT", "alias prefix for voice slot 1 (7 characters)",
                             ApplyAffix<SORLIB_AFFIX_PREFIX1>};
const OptionSpec kSuffix1 = {"--suffix1", ArgKind::kText, "TEXT", "alias suffix for voice slot 1 (7 characters)",
                             ApplyAffix<SORLIB_AFFIX_SUFFIX1>};
const OptionSpec kGender = {"--gender", ArgKind::kNumber, "N", "gender shift for every 5 ms frame of the track",
                            ApplyControl<SORLIB_CTRLPRM_GENDER, true>};
const OptionSpec kBreathiness = {"--breathiness", ArgKind::kNumber, "X", "breathiness for every frame of the track",
                                 ApplyControl<SORLIB_CTRLPRM_BREATHINESS, false>};
const OptionSpec kGrowl = {"--growl", ArgKind::kNumber, "X", "growl for every frame of the track",
                           ApplyControl<SORLIB_CTRLPRM_GROWL, false>};
const OptionSpec kDevoicing = {"--devoicing", ArgKind::kNumber, "X", "devoicing for every frame of the track",
                               ApplyControl<SORLIB_CTRLPRM_DEVOICING, false>};
const OptionSpec kMorph = {"--morph", ArgKind::kNumber, "X", "weight of voice slot 1 for every frame of the track",
                           ApplyControl<SORLIB_CTRLPRM_MORPH, false>};

// The options of a score's track, and of any track's mixer.
#define SCORE_OPTIONS                                                                                            \
  &kTrack, &kVoiceOption, &kVoice1, &kPrefix, &kSuffix, &kPrefix1, &kSuffix1, &kGender, &kBreathiness, &kGrowl, \
      &kDevoicing, &kMorph
#define MIX_OPTIONS &kVolume, &kPan, &kOffset, &kMute, &kSolo

const std::vector<CommandSpec> kCommands = {
    {"render", 4, {&kOutput, &kVoiceRoot, &kWav, SCORE_OPTIONS, MIX_OPTIONS}, CommandRender},
    {"analyse", 4, {&kVoiceRoot, SCORE_OPTIONS}, CommandAnalyse},
    {"inspect", 1, {&kVoiceRoot, &kVoiceOption, &kTrack}, CommandInspect},
    {"play", 4, {&kVoiceRoot, &kWav, &kDevice, &kFrom, SCORE_OPTIONS, MIX_OPTIONS}, CommandPlay},
    {"plot", 1, {&kOutput, &kVoiceRoot, &kVoiceOption, &kTrack, &kSung}, CommandPlot},
    {"timecode", 0, {&kOutput, &kLength, &kStart}, CommandTimecode},
    {"version", 0, {}, CommandVersion},
    {"help", 0, {}, nullptr},
};
#undef SCORE_OPTIONS
#undef MIX_OPTIONS

bool IsHelp(const std::string &arg) { return arg == "help" || arg == "-h" || arg == "--help"; }

// The time code's length and start, checked together: the code must end by the last
// frame the plug-in can play.
int FinishTimecode(ParseState &s) {
  Options &options = s.options;
  if (!s.lengthText) return UsageError("timecode needs --length SECONDS");
  uint64_t start = 0;
  if (s.startText && !ParseWhole(*s.startText, kTimecodeLastFrame, start))
    return UsageError("--start must be a frame number 0..%u, not '%s'", kTimecodeLastFrame, s.startText->c_str());
  options.start = static_cast<uint32_t>(start);
  const std::string &lengthText = *s.lengthText;
  const double seconds = IsDecimal(lengthText) ? std::strtod(lengthText.c_str(), nullptr) : -1.0;
  if (!(seconds > 0.0)) return UsageError("--length must be a number of seconds above 0, not '%s'", lengthText.c_str());
  // Whole code frames, so that the file never ends inside one.
  const double rounded = std::round(seconds * kSampleRate);
  const double maxFrames = static_cast<double>(kTimecodeMaxFrames);
  if (rounded > maxFrames)
    return UsageError("--length %s is too long: one WAV file holds at most %.0f s of 16-bit stereo",
                      lengthText.c_str(), std::floor(maxFrames / kSampleRate));
  uint64_t frames = static_cast<uint64_t>(rounded);
  frames = (frames + kTimecodeFrameLength - 1) / kTimecodeFrameLength * kTimecodeFrameLength;
  if (frames == 0) frames = kTimecodeFrameLength;
  if (options.start + frames - 1 > kTimecodeLastFrame) {
    const uint64_t room =
        (kTimecodeLastFrame - options.start + 1ull) / kTimecodeFrameLength * kTimecodeFrameLength;
    return UsageError("a time code of %s s from frame %u would run past frame %u, the last the plug-in "
                      "can play; from there it can be at most %llu frames (%.4f s) long",
                      lengthText.c_str(), options.start, kTimecodeLastFrame, static_cast<unsigned long long>(room),
                      std::floor(room / kSampleRate * 1e4) / 1e4);
  }
  options.lengthFrames = frames;
  return kExitOk;
}

// A score named on the command line: the next voice track's.
int AddScore(ParseState &s, const std::string &arg) {
  std::vector<VoiceTrackArgs> &voices = s.options.voices;
  const int maxScores = s.command->maxScores;
  if (maxScores == 0) return UsageError("'%s' takes no score", s.options.command.c_str());
  // Options given before the first score belong to it.
  const bool fillsFirst = voices.size() == 1 && voices[0].score.empty();
  if (!fillsFirst && static_cast<int>(voices.size()) >= maxScores) {
    if (maxScores == 1) return UsageError("one score at a time ('%s' and '%s')", voices[0].score.c_str(), arg.c_str());
    return UsageError("at most four scores, one a voice track ('%s' would be the fifth)", arg.c_str());
  }
  if (!fillsFirst) voices.emplace_back();
  voices.back().score = arg;
  voices.back().track = s.pendingTrack;
  s.pendingTrack = -1;
  s.last = ParseState::Last::kScore;
  return kExitOk;
}

// After the last argument: the tracks placed, and what each command cannot go without.
int Finish(ParseState &s) {
  Options &options = s.options;
  std::vector<VoiceTrackArgs> &voices = options.voices;
  if (s.pendingTrack >= 0) {
    // "--track N" after the score it means, as in "inspect song.ust --track 2".
    if (voices.empty() || voices.back().score.empty() || voices.back().track >= 0)
      return UsageError("--track %d names no score", s.pendingTrack);
    voices.back().track = s.pendingTrack;
  }
  if (s.command->maxScores > 0 && (voices.empty() || voices.front().score.empty()))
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
  if (options.command == "timecode") return FinishTimecode(s);
  return kExitOk;
}

}  // namespace

const std::vector<CommandSpec> &Commands() { return kCommands; }

const CommandSpec *FindCommand(const std::string &name) {
  for (const CommandSpec &c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

int ParseArguments(int argc, char **argv, Options &options) {
  if (argc < 2) return UsageError("no command given");
  options.command = argv[1];
  if (IsHelp(options.command)) {
    if (argc > 2 && !FindCommand(argv[2])) return UsageError("unknown command '%s'", argv[2]);
    PrintUsageAndExit();
  }
  if (options.command == "analyze") options.command = "analyse";
  ParseState state(options);
  state.command = FindCommand(options.command);
  if (!state.command) return UsageError("unknown command '%s'", options.command.c_str());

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
    if (arg == "-h" || arg == "--help") PrintUsageAndExit();
    const bool isOption = arg.size() > 1 && arg[0] == '-' && !SignedDecimal(arg);
    if (!isOption) {
      if (int status = AddScore(state, arg)) return status;
      continue;
    }
    const OptionSpec *spec = nullptr;
    bool known = false;
    for (const CommandSpec &c : kCommands)
      for (const OptionSpec *o : c.options)
        if (arg == o->name) {
          known = true;
          if (&c == state.command) spec = o;
        }
    if (!known) return UsageError("unknown option '%s'", arg.c_str());
    if (!spec) return UsageError("'%s' takes no %s option", options.command.c_str(), arg.c_str());
    if (spec->kind != ArgKind::kFlag && !hasInlineValue) {
      if (i + 1 >= argc) return UsageError("%s needs a value", arg.c_str());
      value = argv[++i];
    }
    state.option = spec;
    if (int status = spec->apply(state, value)) return status;
  }
  return Finish(state);
}

}  // namespace cli
