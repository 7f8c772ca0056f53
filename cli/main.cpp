// sorane: renders, analyses, inspects and plays UTAU scores through the public library
// interface, for people who want a WAV from a score without writing a host, and writes
// the time code that the plug-in follows. Each command lives in a file of its own
// (command_*.cpp); the options of each are in the tables of arguments.cpp.
//
// Started with score files and no command, as Windows starts a program that files are
// dropped on (or that a score is opened with), it sings each into a WAV file beside it.
#include <string>
#include <system_error>
#include <vector>

#include "arguments.h"
#include "command.h"
#include "console.h"

namespace cli {
namespace {

const char kShortHelp[] =
    "sorane sings UTAU scores with UTAU voice banks.\n"
    "\n"
    "Drop .ust or .ustx files on it (or give them as its arguments) to sing each into a WAV\n"
    "file beside it, with the voice bank the score names. Run 'sorane help' in a terminal for\n"
    "its commands: render, analyse, inspect, play, plot and timecode.\n";

bool IsScoreName(const std::string &path) {
  std::string name = Utf8Of(PathOf(path).filename());
  for (char &c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto endsWith = [&](const char *tail) {
    const std::string t = tail;
    return name.size() > t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
  };
  return endsWith(".ust") || endsWith(".ustx");
}

// Files given without a command: a score, or something that exists (a file dropped on
// the program that is no score is told so rather than taken for a command).
bool AreDroppedFiles(const std::string &first) {
  if (FindCommand(first) || first == "analyze" || first == "-h" || first == "--help" || first == "/?") return false;
  std::error_code ec;
  return IsScoreName(first) || std::filesystem::exists(PathOf(first), ec);
}

// Each score sung in turn into its own name with ".wav"; the others named and passed
// over. 0 when every file was a score and sang, else 1.
int RenderDroppedFiles(int argc, char **argv) {
  int status = kExitOk;
  for (int i = 1; i < argc; ++i) {
    const std::string file = argv[i];
    if (!IsScoreName(file)) {
      Message("'%s' is not a score: drop UTAU scores (.ust or .ustx files) on sorane to sing them", file.c_str());
      status = kExitFailed;
      continue;
    }
    const std::string output = Utf8Of(PathOf(file).replace_extension(".wav"));
    Print(stderr, "singing %s into %s\n", file.c_str(), output.c_str());
    std::string program = argv[0], command = "render", score = file, dash = "-o", out = output;
    char *args[] = {program.data(), command.data(), score.data(), dash.data(), out.data(), nullptr};
    Options options;
    int result = ParseArguments(5, args, options);
    if (result == kExitOk) result = FindCommand(options.command)->run(options);
    if (result != kExitOk) status = kExitFailed;
  }
  return status;
}

int Run(int argc, char **argv) {
  if (argc < 2) {
    Write(stderr, kShortHelp);
    return kExitUsage;
  }
  if (AreDroppedFiles(argv[1])) return RenderDroppedFiles(argc, argv);
  Options options;
  if (int status = ParseArguments(argc, argv, options)) return status;
  if (options.jobs > 0) SorLibSetAnalysisWorkers(options.jobs);
  return FindCommand(options.command)->run(options);
}

}  // namespace
}  // namespace cli

int cli::Main(int argc, char **argv) {
  // Asked before anything is written: a double-clicked program's window closes with it.
  const bool ownConsole = OwnsItsConsole();
  const int status = Run(argc, argv);
  if (ownConsole) WaitForKey();
  return status;
}
