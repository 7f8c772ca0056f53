/*
 * Turns the command line into an Options value for one command, driven by tables that tie each
 * option to the function that stores its value. ParseArguments finds the command, then walks the
 * words in order: a score goes to AddScore, an option to its row's apply function. Both work on a
 * shared ParseState, which remembers the item named last, so the meaning of a track option depends
 * on where it stands. Finish runs after the last word and settles what needs the whole line: which
 * voice track each score gets, the output's name and the time code's range.
 */
#include "arguments.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "system.h"
#include "timecode.h"

namespace cli {

// What the options read so far have set, and which track the next track option is for.
struct ParseState {
  explicit ParseState(Options &o) : options(o) {}
  Options &options;
  // Set by ParseArguments before the first word is handled; AddScore, ExpandUstxTracks and Finish
  // use it without a null check.
  const CommandRow *command = nullptr;
  // -1 means that none is waiting. AddScore hands the number to the score it adds and resets this;
  // a number still here at the end goes to the last score in Finish.
  int32_t pendingTrack = -1;  // from --track, for the next score
  // The track that track options apply to: the item named last, or the first score.
  enum class Last { kNone, kScore, kWav } last = Last::kNone;
  // Kept as text because the time code's length, start and rate limit one another. FinishTimecode
  // parses them together, so their order on the command line does not matter.
  std::optional<std::string> lengthText, startText, rateText;
  // ParseArguments sets it just before each apply call; NumberInRange and ApplyAffix read the
  // option's name or range from it.
  const OptionRow *option = nullptr;  // the one being applied

  // The score that voice options write to. Before any score is named it makes an entry with an
  // empty score name, which AddScore later fills instead of adding another. After a --wav it is
  // the first entry, not the last one.
  VoiceTrackArgs &Voice() {
    if (options.voices.empty()) options.voices.emplace_back();
    return last == Last::kScore ? options.voices.back() : options.voices.front();
  }
  // Last::kWav is set only by ApplyWav, right after it adds a file, so wavs.back() exists here.
  TrackSettings &Mix() { return last == Last::kWav ? options.wavs.back().mix : Voice().mix; }
};

namespace {

// A whole number within limit, in plain digits or exponent notation ("1e3").
bool ParseWhole(const std::string &text, uint64_t limit, uint64_t &value) {
  const std::optional<double> x = ParseNumber(text);
  // The range is checked before the cast below, because turning a negative or too large double
  // into an integer is undefined. "1e3" passes as 1000, while "1.5" fails the floor test.
  if (!x || *x < 0 || *x > static_cast<double>(limit) || std::floor(*x) != *x) return false;
  value = static_cast<uint64_t>(*x);
  // Compared once more as integers, since a limit above 2^53 may be rounded up when it becomes a
  // double.
  return value <= limit;
}

// "from -1 to 1", "0 or more"
std::string RangeText(const OptionRow &o) {
  auto number = [](double v) {
    char text[32];
    // %g drops trailing zeros, so a limit of -2000 or 0.5 reads as a person would write it.
    std::snprintf(text, sizeof text, "%g", v);
    return std::string(text);
  };
  return "from " + number(o.min) + " to " + number(o.max);
}

// The option's value as a number in its range, or the usage error's status.
int NumberInRange(ParseState &s, const std::string &v, double &x);

// --- what each option does with its value ---------------------------------------------

int ApplyOutput(ParseState &s, const std::string &v) {
  // Given twice, the later name wins. Finish checks the name, since the extension it needs depends
  // on the command.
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
  uint64_t track = 0;
  if (!ParseWhole(v, 3, track)) return UsageError("--track must be 0, 1, 2 or 3, not '%s'", v.c_str());
  // A number still waiting means that two --track options came with no score between them, so the
  // first one would be lost.
  if (s.pendingTrack >= 0) return UsageError("--track %d names no score", s.pendingTrack);
  s.pendingTrack = static_cast<int32_t>(track);
  return kExitOk;
}
// inspect and plot: the voice track of the project for a .ust, of the file for a .ustx,
// which may have more than the project's four; Finish tells the two apart.
int ApplyShownTrack(ParseState &s, const std::string &v) {
  uint64_t track = 0;
  // Wider than ApplyTrack's 0..3, since a .ustx may hold more voice tracks than a project.
  // ExpandUstxTracks later refuses a number above 3 for a file that counts as a single track.
  if (!ParseWhole(v, INT32_MAX, track)) return UsageError("--track must be a whole number 0 or more, not '%s'", v.c_str());
  if (s.pendingTrack >= 0) return UsageError("--track %d names no score", s.pendingTrack);
  s.pendingTrack = static_cast<int32_t>(track);
  return kExitOk;
}
int ApplyClassic(ParseState &s, const std::string &) {
  s.Voice().classic = true;
  return kExitOk;
}
int ApplyWav(ParseState &s, const std::string &v) {
  if (s.options.wavs.size() == 8) return UsageError("at most eight --wav files ('%s' would be the ninth)", v.c_str());
  s.options.wavs.push_back({v, {}});
  // From here on the mixer options belong to this file, until the next score or --wav.
  s.last = ParseState::Last::kWav;
  return kExitOk;
}
int ApplyVolume(ParseState &s, const std::string &v) {
  std::optional<double> x = ParseNumber(v);
  // There is no upper limit: a gain above 1 amplifies. Text that is no number and a negative
  // number get the same message.
  if (!x || *x < 0) return UsageError("--volume must be a gain of 0 or more, not '%s'", v.c_str());
  s.Mix().volume = x;
  return kExitOk;
}
int ApplyPan(ParseState &s, const std::string &v) {
  std::optional<double> x = ParseNumber(v);
  if (!x || *x < -1 || *x > 1) return UsageError("--pan must be a balance from -1 to 1, not '%s'", v.c_str());
  s.Mix().pan = x;
  return kExitOk;
}
int ApplyOffset(ParseState &s, const std::string &v) {
  // A trailing "f" marks sample frames and is cut off before parsing. A lone "f" leaves an empty
  // text, which ParseNumber refuses.
  const bool frames = !v.empty() && v.back() == 'f';
  std::optional<double> x = ParseNumber(frames ? v.substr(0, v.size() - 1) : v);
  // Both forms end up as frames: "1.5" gives 1.5 * 44,100 = 66150, the same as "66150f". Seconds
  // may fall between two frames and the cast below then cuts toward zero; a fraction of a frame
  // written with "f" is an error.
  const double f = x ? (frames ? *x : *x * kSampleRate) : 0.0;
  // The limit is on frames, not on the number typed: INT32_MAX frames are about 48,695 s, or 13.5
  // hours, in either direction.
  if (!x || (frames && std::floor(*x) != *x) || std::fabs(f) > INT32_MAX)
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
// The library takes 1..1024 and never runs more than the machine's processors.
constexpr uint64_t kMaxJobs = 1024;
int ApplyJobs(ParseState &s, const std::string &v) {
  uint64_t jobs = 0;
  // ParseWhole only bounds the number from above, so 0 has to be refused separately.
  if (!ParseWhole(v, kMaxJobs, jobs) || jobs == 0)
    return UsageError("--jobs must be a whole number of samples analysed at once, 1..%llu, not '%s'",
                      static_cast<unsigned long long>(kMaxJobs), v.c_str());
  s.options.jobs = static_cast<int32_t>(jobs);
  return kExitOk;
}
int ApplyFrom(ParseState &s, const std::string &v) {
  // The library seeks in whole milliseconds of a signed 32-bit count.
  const double seconds = ParseNumber(v).value_or(-1.0);
  // Text that is no number became -1 above and fails the same test as a negative time. The upper
  // bound, about 2,147,483 s, keeps the cast below within 32 bits.
  if (!(seconds >= 0.0 && seconds * 1000.0 <= INT32_MAX))
    return UsageError("--from must be a number of seconds from 0 on, not '%s'", v.c_str());
  // Cuts to the millisecond: 1.2345 s becomes 1234.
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
int ApplyRate(ParseState &s, const std::string &v) {
  s.rateText = v;
  return kExitOk;
}

// The library keeps an affix in 7 UTF-16 units and would cut a longer one.
constexpr size_t kAffixUnits = 7;

// The affix's index is a template argument so that each option gets a plain function of its own,
// which its table row can point to.
template <int32_t kAffix>
int ApplyAffix(ParseState &s, const std::string &v) {
  // The limit counts UTF-16 units, not the bytes of v: a kana of three UTF-8 bytes counts as one,
  // a character outside the basic plane as two.
  const std::optional<Text16> units = Utf8ToUtf16(v);
  if (units && units->size() > kAffixUnits)
    return UsageError("%s takes at most %zu characters, not '%s' (%zu)", s.option->name, kAffixUnits, v.c_str(),
                      units->size());
  s.Voice().affix[kAffix] = v;
  return kExitOk;
}

// One function for each control index, as with ApplyAffix. The range comes from the option's row,
// so a new control needs only a row with its index and limits.
template <int32_t kIndex>
int ApplyControl(ParseState &s, const std::string &v) {
  double x = 0;
  // A status other than zero is an error already reported by UsageError, and is passed straight
  // up. kExitOk must therefore stay zero, here and wherever a status is tested like this.
  if (int status = NumberInRange(s, v, x)) return status;
  // Appends, so a control given twice leaves two entries in the order of the command line.
  s.Voice().controls.emplace_back(kIndex, x);
  return kExitOk;
}

// Takes the limits and the whole-number rule from s.option, which must be the row being applied.
// Both limits are allowed values, and x is left as it was on an error.
int NumberInRange(ParseState &s, const std::string &v, double &x) {
  const OptionRow &o = *s.option;
  const std::optional<double> parsed = ParseNumber(v);
  const bool whole = o.kind == ArgKind::kWhole;
  if (!parsed || (whole && std::floor(*parsed) != *parsed) || *parsed < o.min || *parsed > o.max)
    return UsageError("%s must be a%s number %s, not '%s'", o.name, whole ? " whole" : "", RangeText(o).c_str(),
                      v.c_str());
  x = *parsed;
  return kExitOk;
}

// --- the options ---------------------------------------------------------------------

const OptionRow kOutput = {"-o", ArgKind::kText, "FILE", "the file to write (also --output FILE)", ApplyOutput};
const OptionRow kVoiceRoot = {"--voice-root", ArgKind::kText, "DIR",
                               "the folder that holds the voice banks; the score's VoiceDir=%VOICE%name then means "
                               "DIR/name",
                               ApplyVoiceRoot};
const OptionRow kVoiceOption = {"--voice", ArgKind::kText, "DIR",
                                 "sing with the voice bank in DIR instead of the score's", ApplyVoice};
const OptionRow kVoice1 = {"--voice1", ArgKind::kText, "DIR", "the second voice bank, blended by --morph",
                            ApplyVoice1};
const OptionRow kTrack = {"--track", ArgKind::kWhole, "N",
                           "put the next score (or the one just named) on voice track N, 0..3; a .ustx's voice tracks on "
                           "N, N+1, ...",
                           ApplyTrack};
// Shares its name with kTrack. A command lists one of the two, and ParseArguments takes the row
// from that command's own list, so no command may list both.
const OptionRow kShownTrack = {"--track", ArgKind::kWhole, "N",
                                "for a .ustx, show only its voice track N (0 = its first; without --track, every "
                                "one of them); for a .ust, the voice track 0..3 it is loaded on",
                                ApplyShownTrack};
const OptionRow kClassic = {"--classic", ArgKind::kFlag, nullptr,
                             "sing the score without UTAU's note dynamics, as earlier versions did: each note's "
                             "Intensity (volume), Envelope, Velocity (consonant speed) and Modulation, and a "
                             ".ustx's vol, vel and mod expressions, are then left out",
                             ApplyClassic};
const OptionRow kWav = {"--wav", ArgKind::kText, "FILE",
                         "an accompaniment WAV file, up to eight: PCM of 8 to 32 bits or float, also as "
                         "WAVE_FORMAT_EXTENSIBLE, mono or stereo, at any rate (resampled to 44,100 Hz)",
                         ApplyWav};
const OptionRow kVolume = {"--volume", ArgKind::kNumber, "GAIN", "linear gain, 0 or more (default 1)", ApplyVolume};
const OptionRow kPan = {"--pan", ArgKind::kNumber, "BALANCE", "-1 (left) .. +1 (right) (default 0)", ApplyPan};
const OptionRow kOffset = {"--offset", ArgKind::kNumber, "TIME",
                            "where the track starts in the song: seconds (1.5) or sample frames (66150f), within "
                            "13 h; a negative offset starts the song that far into the track, whose beginning is "
                            "then not heard",
                            ApplyOffset};
const OptionRow kMute = {"--mute", ArgKind::kFlag, nullptr, "mute the track", ApplyMute};
const OptionRow kSolo = {"--solo", ArgKind::kFlag, nullptr, "hear only the soloed tracks", ApplySolo};
const OptionRow kSung = {"--sung", ArgKind::kFlag, nullptr,
                          "also analyse the render and draw the pitch it sings (of the whole mix, when several "
                          "voice tracks sing)",
                          ApplySung};
const OptionRow kDevice = {"--device", ArgKind::kWhole, "N",
                            "the sound output: 0 the system's default (default), N >= 1 the Nth sound card",
                            ApplyDevice};
const OptionRow kJobs = {"--jobs", ArgKind::kWhole, "N",
                         "1 .. 1024: samples analysed at once, and parts of the song rendered at once by render "
                         "(default 8), never more than the machine's processors",
                         ApplyJobs};
const OptionRow kFrom = {"--from", ArgKind::kNumber, "SECONDS", "start playing this far into the song (default 0)",
                          ApplyFrom};
const OptionRow kLength = {"--length", ArgKind::kNumber, "SECONDS",
                            "how long the time code runs; at most 24347 s (6 h 45 min), what one WAV file holds",
                            ApplyLength};
// The kind is not checked when the option is applied: ApplyStart only stores the text, and
// FinishTimecode requires a whole number. --rate works the same way.
const OptionRow kStart = {"--start", ArgKind::kWhole, "FRAME",
                           "the song's sample frame (44,100 a second) at the first sample of the time code (default 0)",
                           ApplyStart};
const OptionRow kRate = {"--rate", ArgKind::kWhole, "HZ",
                         "the session's sample rate, 44100..768000 (default 44100): the file is then at that rate, "
                         "for a host that would not convert it",
                         ApplyRate};
const OptionRow kPrefix = {"--prefix", ArgKind::kText, "TEXT", "alias prefix for voice slot 0 (at most 7 characters)",
                            ApplyAffix<SORLIB_AFFIX_PREFIX0>};
const OptionRow kSuffix = {"--suffix", ArgKind::kText, "TEXT", "alias suffix for voice slot 0 (at most 7 characters)",
                            ApplyAffix<SORLIB_AFFIX_SUFFIX0>};
const OptionRow kPrefix1 = {"--prefix1", ArgKind::kText, "TEXT", "alias prefix for voice slot 1 (at most 7 characters)",
                             ApplyAffix<SORLIB_AFFIX_PREFIX1>};
const OptionRow kSuffix1 = {"--suffix1", ArgKind::kText, "TEXT", "alias suffix for voice slot 1 (at most 7 characters)",
                             ApplyAffix<SORLIB_AFFIX_SUFFIX1>};
// The last two fields are the limits that NumberInRange enforces and quotes in its message. They
// come from the library's constants, while the help text repeats them by hand, so a change there
// needs one here.
const OptionRow kGender = {"--gender", ArgKind::kWhole, "CENTS",
                            "formant shift in cents, -2000 .. +2000 (default 0): -1200 halves every formant, a "
                            "deeper voice; UTAU's flag g times -20",
                            ApplyControl<SORLIB_CTRLPRM_GENDER>, SORLIB_CTRL_GENDER_MIN, SORLIB_CTRL_GENDER_MAX};
const OptionRow kBreathiness = {"--breathiness", ArgKind::kNumber, "X",
                                 "-1 .. +1 (default 0): the breath noise's power times 10^X; UTAU's B50 is 0, B100 "
                                 "is 1",
                                 ApplyControl<SORLIB_CTRLPRM_BREATHINESS>, SORLIB_CTRL_BREATHINESS_MIN,
                                 SORLIB_CTRL_BREATHINESS_MAX};
const OptionRow kGrowl = {"--growl", ArgKind::kNumber, "X",
                           "0 .. 1 (default 0): the chance of each 5 ms frame that its pitch drops; UTAU's flag W / 100",
                           ApplyControl<SORLIB_CTRLPRM_GROWL>, SORLIB_CTRL_AMOUNT_MIN, SORLIB_CTRL_AMOUNT_MAX};
const OptionRow kDevoicing = {"--devoicing", ArgKind::kNumber, "X",
                               "0 .. 1 (default 0): the voiced power times 10^(-3 X); 1 leaves only breath; UTAU's "
                               "flag S / 100",
                               ApplyControl<SORLIB_CTRLPRM_DEVOICING>, SORLIB_CTRL_AMOUNT_MIN, SORLIB_CTRL_AMOUNT_MAX};
const OptionRow kMorph = {"--morph", ArgKind::kNumber, "X",
                           "0 .. 1 (default 0): the weight of the --voice1 bank in the blend of the two",
                           ApplyControl<SORLIB_CTRLPRM_MORPH>, SORLIB_CTRL_AMOUNT_MIN, SORLIB_CTRL_AMOUNT_MAX};

// The options of a score's track, and of any track's mixer.
#define SCORE_OPTIONS                                                                                            \
  &kTrack, &kVoiceOption, &kVoice1, &kClassic, &kPrefix, &kSuffix, &kPrefix1, &kSuffix1, &kGender, &kBreathiness, \
      &kGrowl, &kDevoicing, &kMorph
// Macros rather than arrays, so that the lists can be spliced into the braces of several commands
// below; they are undefined right after the table.
#define MIX_OPTIONS &kVolume, &kPan, &kOffset, &kMute, &kSolo

const char kTrackDetails[] =
    "A project of several tracks: up to four scores, which fill voice tracks 0..3 in order, and up to\n"
    "eight accompaniment WAV files (--wav FILE). Each track option belongs to the score or --wav file\n"
    "named last before it (options before any score belong to the first score); the voice and control\n"
    "options are for scores only.\n"
    "A .ustx sings every voice track it has, each on a voice track of its own: the free ones in order,\n"
    "or from --track N on (N, N+1, ...). Each track keeps the volume, pan and mute the file gives it;\n"
    "that score's --volume multiplies the volume, --pan is added to the pan (held to -1..1), --mute,\n"
    "--solo and --offset apply to every one of its tracks, and its voice and control options too.\n"
    "All the scores' voice tracks together must fit in the four; a .ustx given alone with more sings\n"
    "its first four (from --track N on, as many as are left) and names the rest in a warning.\n"
    "UTAU's note dynamics (Intensity, Envelope, Velocity, Modulation; a .ustx's vol, vel and mod) are\n"
    "sung; --classic leaves them out for its score.\n";

// The number after the name is the most score files the command takes. 0 makes AddScore refuse any
// score, and 1 also changes the meaning of --track: it then picks a voice track inside a .ustx.
// The option list decides what ParseArguments accepts and in which sense. "help" has no function,
// because ParseArguments answers that word before it looks for a command.
const std::vector<CommandRow> kCommands = {
    {"render", 4, {&kOutput, &kVoiceRoot, &kWav, &kJobs, SCORE_OPTIONS, MIX_OPTIONS}, CommandRender,
     "render SCORE... [--wav FILE]... -o OUT.wav [OPTIONS]",
     "sings the scores and writes a 16-bit stereo WAV file at 44,100 Hz",
     kTrackDetails,
     "sorane render song.ust -o song.wav\n"
     "sorane render lead.ust harmony.ust --volume 0.7 --pan -0.4 --wav backing.wav --volume 0.5 --offset 2 -o mix.wav\n"
     "sorane render song.ust --breathiness 0.3 --gender -200 -o airy.wav\n"
     "sorane render duet.ustx --classic --volume 0.8 -o duet.wav\n"},
    {"analyse", 4, {&kVoiceRoot, &kJobs, SCORE_OPTIONS}, CommandAnalyse,
     "analyse SCORE... [--voice-root DIR] [--voice DIR] [--track N] [--jobs N]",
     "only prepares the analysis files (.orv) beside the samples the scores use",
     "The analysis files are made once and kept; render, play and plot --sung make them too when they\n"
     "are missing.\n",
     "sorane analyse song.ust --voice-root ~/UTAU/voice\n"},
    {"inspect", 1, {&kVoiceRoot, &kVoiceOption, &kShownTrack, &kClassic}, CommandInspect,
     "inspect SCORE [--voice-root DIR] [--voice DIR] [--track N]",
     "lists the notes and the sample and oto.ini line each one sings",
     "Each note: position and length in ticks, key, tempo, lyric, the alias it found in voice slots 0\n"
     "and 1, and its sample and oto.ini line; samples that are missing are marked. A .ustx is listed\n"
     "voice track by voice track (up to four), or only the one --track N names.\n",
     "sorane inspect song.ust\nsorane inspect song.ustx --track 1\n"},
    {"play", 4, {&kVoiceRoot, &kWav, &kDevice, &kFrom, &kJobs, SCORE_OPTIONS, MIX_OPTIONS}, CommandPlay,
     "play SCORE... [--wav FILE]... [--device N] [--from SECONDS] [OPTIONS]",
     "sings the scores through the sound output, to the end or until Ctrl-C",
     kTrackDetails,
     "sorane play song.ust --from 30\n"},
    {"plot", 1, {&kOutput, &kVoiceRoot, &kVoiceOption, &kShownTrack, &kClassic, &kSung}, CommandPlot,
     "plot SCORE -o OUT.svg [--voice-root DIR] [--voice DIR] [--track N] [--sung]",
     "draws the score as an SVG picture",
     "The notes as a piano roll with their lyrics (notes without a sample marked) and the pitch curve\n"
     "the engine sings; --sung adds the pitch heard in the render. A .ustx is drawn with every voice\n"
     "track (up to four) in a colour of its own, or only the one --track N names.\n",
     "sorane plot song.ust -o song.svg --sung\n"},
    {"timecode", 0, {&kOutput, &kLength, &kStart, &kRate}, CommandTimecode,
     "timecode -o OUT.wav --length SECONDS [--start FRAME] [--rate HZ]",
     "writes the time code that tells the plug-in where in the song the host is",
     "A 16-bit stereo WAV file at 44,100 Hz (or at --rate) to put on the track that feeds the plug-in,\n"
     "starting where the song should start.\n",
     "sorane timecode -o code.wav --length 180\nsorane timecode -o code48k.wav --length 180 --rate 48000\n"},
    {"version", 0, {}, CommandVersion, "version", "names this program's version and the library's", nullptr,
     nullptr},
    {"help", 0, {}, nullptr, "help [COMMAND]", "shows this help, or one command's options and examples", nullptr,
     nullptr},
};
#undef SCORE_OPTIONS
#undef MIX_OPTIONS

// Tested on the first word only. Later in the line ParseArguments accepts the spellings with a
// dash or slash but not the bare "help", which would there be a score's name.
bool IsHelp(const std::string &arg) { return arg == "help" || arg == "-h" || arg == "--help" || arg == "/?"; }

// The extension of the file's name, lower case; empty for none.
std::string ExtensionOf(const std::string &path) {
  const std::string name = Utf8Of(PathOf(path).filename());
  const size_t dot = name.rfind('.');
  // A name that only starts with a dot, such as ".wav", has no extension.
  if (dot == std::string::npos || dot == 0) return {};
  // "name.wav:stream" is refused later, and more precisely, as a data stream.
  std::string extension = name.substr(dot, name.find(':', dot) - dot);
  // Only A to Z are lowered, whatever the locale, so "SONG.WAV" gives ".wav" and other letters
  // stay as they are.
  for (char &c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension;
}

// The time code's length and start, checked together: the code must end by the last
// frame the plug-in can play.
int FinishTimecode(ParseState &s) {
  Options &options = s.options;
  if (!s.lengthText) return UsageError("timecode needs --length SECONDS");
  uint64_t start = 0;
  // Holding start to the last playable frame also keeps the subtraction for room, further down,
  // from wrapping below zero.
  if (s.startText && !ParseWhole(*s.startText, kTimecodeLastFrame, start))
    return UsageError("--start must be a frame number 0..%u, not '%s'", kTimecodeLastFrame, s.startText->c_str());
  options.start = static_cast<uint32_t>(start);
  uint64_t rate = 44100;
  // ParseWhole checks the upper end and the comparison after it the lower one. Without --rate the
  // default of 44100 stands and neither is looked at.
  if (s.rateText && (!ParseWhole(*s.rateText, 768000, rate) || rate < 44100))
    return UsageError("--rate must be the session's rate in Hz, 44100..768000, not '%s'", s.rateText->c_str());
  options.rate = static_cast<uint32_t>(rate);
  const std::string &lengthText = *s.lengthText;
  // Text that is no number becomes -1 and is refused together with zero and negative lengths.
  const double seconds = ParseNumber(lengthText).value_or(-1.0);
  if (!(seconds > 0.0)) return UsageError("--length must be a number of seconds above 0, not '%s'", lengthText.c_str());
  // Whole code frames, so that the file never ends inside one.
  const double rounded = std::round(seconds * kSampleRate);
  const double maxFrames = static_cast<double>(kTimecodeMaxFrames);
  // Tested while the length is still a double, so that a huge value such as 1e300 never reaches
  // the integer cast.
  if (rounded > maxFrames)
    return UsageError("--length %s is too long: one WAV file holds at most %.0f s of 16-bit stereo",
                      lengthText.c_str(), std::floor(maxFrames / kSampleRate));
  uint64_t frames = static_cast<uint64_t>(rounded);
  // Rounds up to a multiple of the code frame: one sample more than a full code frame gives two
  // code frames, and an exact multiple stays as it is.
  frames = (frames + kTimecodeFrameLength - 1) / kTimecodeFrameLength * kTimecodeFrameLength;
  // A length of less than half a sample, such as 0.00001 s (0.441 samples), rounds to zero and
  // would leave an empty file; it gets one code frame.
  if (frames == 0) frames = kTimecodeFrameLength;
  // The last frame written is start + frames - 1, as start itself counts. It is tested after the
  // rounding up, which can push a length that just fitted past the end. frames is 64 bits wide, so
  // the sum does not wrap.
  if (options.start + frames - 1 > kTimecodeLastFrame) {
    // The frames from start to the last one, both included, rounded down to whole code frames, so
    // that the length offered in the message would pass. The seconds are cut, not rounded, to four
    // places for the same reason.
    const uint64_t room =
        (kTimecodeLastFrame - options.start + 1ull) / kTimecodeFrameLength * kTimecodeFrameLength;
    return UsageError("a time code of %s s from frame %u would run past frame %u, the last the plug-in "
                      "can play; from there it can be at most %llu frames (%.4f s) long",
                      lengthText.c_str(), options.start, kTimecodeLastFrame, static_cast<unsigned long long>(room),
                      std::floor(room / kSampleRate * 1e4) / 1e4);
  }
  // The earlier limit was in frames at 44,100 Hz. At a higher rate the same stretch of song takes
  // more samples, about 1.088 times as many at 48,000 Hz, so the file's size is tested again at
  // its own rate.
  if (TimecodeSamplesAt(frames, options.rate) > kTimecodeMaxFrames)
    return UsageError("--length %s is too long at %u Hz for one WAV file", lengthText.c_str(), options.rate);
  options.lengthFrames = frames;
  return kExitOk;
}

// A score named on the command line: the next voice track's.
int AddScore(ParseState &s, const std::string &arg) {
  std::vector<VoiceTrackArgs> &voices = s.options.voices;
  // Counts files, not voice tracks: a .ustx is one score here, and ExpandUstxTracks later checks
  // how many tracks it brings.
  const int maxScores = s.command->maxScores;
  if (maxScores == 0) return UsageError("'%s' takes no score", s.options.command.c_str());
  // Options given before the first score belong to it.
  const bool fillsFirst = voices.size() == 1 && voices[0].score.empty();
  if (!fillsFirst && static_cast<int>(voices.size()) >= maxScores) {
    if (maxScores == 1) return UsageError("one score at a time ('%s' and '%s')", voices[0].score.c_str(), arg.c_str());
    return UsageError("at most four scores, one a voice track ('%s' would be the fifth)", arg.c_str());
  }
  // Either a new entry or the one that options before the first score have made; in both cases it
  // is now the last, so "--voice A a.ust" leaves a single entry with both values.
  if (!fillsFirst) voices.emplace_back();
  voices.back().score = arg;
  // Still -1 without a --track; Finish then picks a free track.
  voices.back().track = s.pendingTrack;
  s.pendingTrack = -1;
  s.last = ParseState::Last::kScore;
  return kExitOk;
}

// The voice tracks of a .ustx; 0 when the file cannot be read, which its loading explains.
int32_t UstxTrackCount(const std::string &score) {
  const std::optional<Text16> path = Utf8ToUtf16(score);
  int32_t count = 0;
  // A path that cannot be converted and a file the library refuses both give 0, which
  // ExpandUstxTracks handles like a plain score of one track.
  if (!path || SorLibGetUstxTrackCountW(path->c_str(), &count) != SORLIB_OK) return 0;
  return count;
}

// A .ustx becomes one score of each of its voice tracks, all with the options given for
// it. inspect and plot show one file, and --track there picks one of its voice tracks.
int ExpandUstxTracks(ParseState &s) {
  std::vector<VoiceTrackArgs> &voices = s.options.voices;
  const bool picksOne = s.command->maxScores == 1;
  // Built apart from voices, because the loop below reads voices by reference and the error
  // messages still need the list as it was typed. It replaces voices only once every check has
  // passed.
  std::vector<VoiceTrackArgs> expanded;
  int32_t needed = 0;  // project voice tracks, counting every score's
  for (const VoiceTrackArgs &v : voices) {
    const int32_t count = IsUstxName(v.score) ? UstxTrackCount(v.score) : 0;
    if (count == 0) {
      // ApplyShownTrack lets larger numbers through, and Finish uses the track as an index into an
      // array of four.
      if (picksOne && v.track > 3)
        return UsageError("--track must be 0, 1, 2 or 3 for '%s', which is no .ustx of several voice tracks, not %d",
                          v.score.c_str(), v.track);
      expanded.push_back(v);
      ++needed;
      continue;
    }
    // Copies the voice, control and mixer options too, so each track made from this file starts
    // with the same settings.
    VoiceTrackArgs one = v;
    one.fileTracks = count;
    if (picksOne && v.track >= 0) {
      if (v.track >= count)
        return UsageError("--track %d names no voice track of '%s', which has %d (--track 0%s)", v.track,
                          v.score.c_str(), count, count == 1 ? "" : (".." + std::to_string(count - 1)).c_str());
      // Here --track chose a track inside the file. The one chosen plays on project track 0,
      // whatever its number in the file.
      one.fileTrack = v.track;
      one.track = 0;
      expanded.push_back(one);
      ++needed;
      continue;
    }
    // With --track 2, a file of three tracks would need 2, 3 and 4. That is an error beside other
    // scores; a .ustx given alone is cut short further down instead.
    if (v.track >= 0 && v.track + count > 4 && voices.size() > 1)
      return UsageError("'%s' has %d voice tracks: from --track %d on they would need voice tracks up to %d, and a "
                        "project has 0..3",
                        v.score.c_str(), count, v.track, v.track + count - 1);
    for (int32_t k = 0; k < count; ++k) {
      one.fileTrack = k;
      // With --track 1, a file of three tracks takes 1, 2 and 3. Without it each stays -1 and
      // Finish places it.
      one.track = v.track >= 0 ? v.track + k : -1;
      expanded.push_back(one);
    }
    needed += count;
  }
  // A single score is left to the warning below; with several it would be unclear whose tracks to
  // drop.
  if (needed > 4 && voices.size() > 1) {
    std::string list;
    for (const VoiceTrackArgs &v : voices)
      list += (list.empty() ? "" : ", ") + ("'" + v.score + "' ") +
              (IsUstxName(v.score) && UstxTrackCount(v.score) > 0 ? std::to_string(UstxTrackCount(v.score)) : "1");
    return UsageError("these scores need %d voice tracks (%s), and a project has four: a .ustx takes one for each "
                      "voice track it has",
                      needed, list.c_str());
  }
  // One .ustx with more voice tracks than the project has room for from where it starts.
  if (voices.size() == 1 && expanded.size() > 1) {
    // Without --track the first entry holds -1, which counts as starting at track 0.
    const int32_t first = std::max(expanded.front().track, 0);
    const int32_t room = 4 - first, count = expanded.front().fileTracks;
    // For example, six voice tracks from --track 1 on: first is 1 and room is 3, so the file's
    // tracks 0..2 are sung and the warning names 3..5. With five tracks and no --track, room is 4
    // and it names only track 4.
    if (count > room) {
      const std::string rest =
          count - 1 == room ? "track " + std::to_string(room) + " is" : "tracks " + std::to_string(room) + ".." +
                                                                           std::to_string(count - 1) + " are";
      Message("warning: '%s' has %d voice tracks, and voice tracks %d..3 of the project take its first %d; its voice "
              "%s left out (0 = its first)",
              voices.front().score.c_str(), count, first, room, rest.c_str());
      // Also keeps every track number at 3 or below, as Finish needs for its array.
      expanded.resize(static_cast<size_t>(room));
    }
  }
  voices = std::move(expanded);
  return kExitOk;
}

// After the last argument: the tracks placed, and what each command cannot go without.
int Finish(ParseState &s) {
  Options &options = s.options;
  std::vector<VoiceTrackArgs> &voices = options.voices;
  // AddScore takes a waiting number, so one left here came after the last score. It goes to that
  // score unless the score already has a track: "--track 1 a.ust --track 2" is an error.
  if (s.pendingTrack >= 0) {
    // "--track N" after the score it means, as in "inspect song.ust --track 2".
    if (voices.empty() || voices.back().score.empty() || voices.back().track >= 0)
      return UsageError("--track %d names no score", s.pendingTrack);
    voices.back().track = s.pendingTrack;
  }
  // An entry with an empty score name comes from voice or mixer options given without any score,
  // so a non-empty list is not enough.
  if (s.command->maxScores > 0 && (voices.empty() || voices.front().score.empty()))
    return UsageError("'%s' needs a score file", options.command.c_str());
  // Must come after the waiting --track is placed, since the expansion counts from it, and before
  // the free tracks are given out, since it decides how many entries there are.
  if (int status = ExpandUstxTracks(s)) return status;
  // Scores without --track take the free voice tracks in order.
  bool used[4] = {};
  // Explicit tracks are marked before any free one is given out. For "a.ust --track 0 b.ust", b
  // keeps 0 and a gets 1; in a single pass a would take 0 first and collide with b.
  for (const VoiceTrackArgs &v : voices)
    if (v.track >= 0) {
      if (used[v.track]) return UsageError("two scores on voice track %d", v.track);
      used[v.track] = true;
    }
  // The expansion leaves at most four entries, so the search finds a free track for each. Commands
  // without scores have an empty list and skip both loops.
  for (VoiceTrackArgs &v : voices)
    if (v.track < 0)
      for (int32_t t = 0; t < 4; ++t)
        if (!used[t]) {
          v.track = t;
          used[t] = true;
          break;
        }
  const bool writes = options.command == "render" || options.command == "timecode" || options.command == "plot";
  const char *extension = options.command == "plot" ? ".svg" : ".wav";
  if (writes && options.output.empty())
    return UsageError("%s needs -o OUT%s", options.command.c_str(), extension);
  // Another extension would be a file named for what it is not. A name the system takes
  // as no file of its own ("out.wav:stream" on Windows) is explained by the output's own
  // check instead, with the system's reason.
  if (writes && !ExtensionOf(options.output).empty() && ExtensionOf(options.output) != extension &&
      PathProblem(options.output, 0).empty())
    return UsageError("-o '%s': %s writes %s file, so its name must end in %s", options.output.c_str(),
                      options.command.c_str(), options.command == "plot" ? "an SVG" : "a WAV", extension);
  if (options.command == "timecode") return FinishTimecode(s);
  return kExitOk;
}

}  // namespace

const std::vector<CommandRow> &Commands() { return kCommands; }

// Exact, case-sensitive match; null when there is none. The pointer leads into kCommands, which
// lets ParseArguments recognise the command's row by its address.
const CommandRow *FindCommand(const std::string &name) {
  for (const CommandRow &c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

std::optional<double> ParseNumber(const std::string &text) {
  // Digits, one point and an exponent only: strtod alone would also take "0x1p3",
  // "inf" and "nan", and stop silently at the first other character.
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) return std::nullopt;
  const char *begin = text.c_str();
  char *end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would be
  // taken for a failure.
  errno = 0;
  const double value = std::strtod(begin, &end);
  // The end must be reached because the character test above still lets through "1-2" or "1e",
  // where strtod stops early. "1e999" is refused as out of range.
  if (end != begin + text.size() || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Returns kExitOk or the status of the first error, at which it stops; options may then be partly
// filled and should not be used.
int ParseArguments(int argc, char **argv, Options &options) {
  if (argc < 2) return UsageError("no command given");
  options.command = argv[1];
  if (IsHelp(options.command)) {
    const CommandRow *about = argc > 2 ? FindCommand(argv[2]) : nullptr;
    // "help" with a name shows that command; a name not in the table is an error rather than the
    // general help.
    if (argc > 2 && !about) return UsageError("unknown command '%s'", argv[2]);
    PrintHelpAndExit(about);
  }
  // Replaced before the lookup, so the rest of the program meets only the one spelling.
  if (options.command == "analyze") options.command = "analyse";
  ParseState state(options);
  state.command = FindCommand(options.command);
  if (!state.command) return UsageError("unknown command '%s'", options.command.c_str());
  SetUsageCommand(state.command);

  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasInlineValue = false;
    // Only options with two dashes can carry their value after "=". The split is at the first one,
    // so "--voice=a=b" has the value "a=b", and "--volume=" has an empty value and does not take
    // the next word.
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasInlineValue = true;
      }
    }
    // Done after the split, so that "--output=FILE" works too.
    if (arg == "--output") arg = "-o";
    if (arg == "-h" || arg == "--help" || arg == "/?") PrintHelpAndExit(state.command);
    // A lone "-" and a negative number such as "-0.4" do not count as options; standing where an
    // option could, they go to AddScore. A number after --pan does not get here, as the option has
    // already taken it as its value.
    const bool isOption = arg.size() > 1 && arg[0] == '-' && !ParseNumber(arg);
    if (!isOption) {
      if (int status = AddScore(state, arg)) return status;
      continue;
    }
    const OptionRow *row = nullptr;
    bool known = false;
    // Searches every command's options, to tell a misspelt option from one that belongs to another
    // command. Only a match in the current command's list sets row, which also settles which of
    // the two --track rows applies.
    for (const CommandRow &c : kCommands)
      for (const OptionRow *o : c.options)
        if (arg == o->name) {
          known = true;
          if (&c == state.command) row = o;
        }
    if (!known) return UsageError("unknown option '%s'", arg.c_str());
    if (!row) return UsageError("'%s' takes no %s option", options.command.c_str(), arg.c_str());
    if (row->kind != ArgKind::kFlag && !hasInlineValue) {
      if (i + 1 >= argc) return UsageError("%s needs a value", arg.c_str());
      // The next word is taken whatever it looks like, so negative values such as "--pan -0.4"
      // need no "=".
      value = argv[++i];
    }
    // Must come before the call, since some apply functions read their name and limits from it.
    state.option = row;
    if (int status = row->apply(state, value)) return status;
  }
  return Finish(state);
}

}  // namespace cli
