// `sorane help` and `sorane version`: what the program does and which one it is.
#include <cstdlib>

#include "arguments.h"
#include "command.h"

#ifndef SORANE_VERSION
// Used when the build defines no version. A definition from outside must be a string literal too,
// since CommandVersion prints it with %s.
#define SORANE_VERSION "unknown"
#endif

namespace cli {

namespace fs = std::filesystem;

// Shared by the help, which goes to standard output, and by usage errors, which go to standard
// error. The text contains "%VOICE%", so it must be written as plain text and never passed as a
// printf format. The limit for --length follows from the 32-bit sizes in a WAV file: 16-bit stereo
// at 44,100 Hz takes 176,400 bytes a second, so 24347 s need 4,294,810,800 bytes, while one second
// more would pass 4,294,967,295.
const char kUsage[] =
    "usage: sorane render SCORE... [--wav FILE]... -o OUT.wav [--voice-root DIR] [TRACK OPTIONS]\n"
    "       sorane analyse SCORE... [--voice-root DIR] [--voice DIR] [--track N]\n"
    "       sorane inspect SCORE [--voice-root DIR] [--voice DIR] [--track N]\n"
    "       sorane play SCORE... [--wav FILE]... [--voice-root DIR] [TRACK OPTIONS] [--device N] [--from SECONDS]\n"
    "       sorane plot SCORE -o OUT.svg [--voice-root DIR] [--voice DIR] [--sung]\n"
    "       sorane timecode -o OUT.wav --length SECONDS [--start FRAME]\n"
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

// Prints the formatted reason first and the whole usage text after it, all on standard error, so
// that redirected output stays free of it. Unlike PrintUsageAndExit it returns, and its fixed
// status lets a caller end with `return UsageError(...)`.
int UsageError(const char *format, ...) {
  va_list args;
  va_start(args, format);
  MessageV(format, args);
  va_end(args);
  cli::Write(stderr, "\n\n");
  cli::Write(stderr, kUsage);
  return kExitUsage;
}

// Matches the whole argument and its exact case: the bare word counts as well as the two options,
// but "-H" or "--help=plot" does not.
bool IsHelp(const std::string &arg) { return arg == "help" || arg == "-h" || arg == "--help"; }

// std::exit flushes the standard streams but does not run the destructors of the callers' local
// objects. Call it before anything exists that needs its destructor, such as a Session, which
// deletes its project there.
[[noreturn]] void PrintUsageAndExit() {
  cli::Write(stdout, kUsage);
  std::exit(kExitOk);
}

// The unused parameter keeps the signature that CommandSpec::run asks for. The program's version
// is fixed when it is built, while the interface version is asked of the library at run time, so
// the two can change independently.
int CommandVersion(const Options &) {
  cli::Print(stdout, "sorane %s, sorlib interface version %d\n", SORANE_VERSION, static_cast<int>(SorLibGetVersion()));
  return kExitOk;
}
}  // namespace cli
