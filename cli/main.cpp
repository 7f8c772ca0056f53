// sorane: renders, analyses, inspects and plays UTAU scores through the public library
// interface, for people who want a WAV from a score without writing a host, and writes
// the time code that the plug-in follows. Each command lives in a file of its own
// (command_*.cpp); the options of each are in the tables of arguments.cpp.
#include "arguments.h"

int cli::Main(int argc, char **argv) {
  Options options;
  if (int status = ParseArguments(argc, argv, options)) return status;
  return FindCommand(options.command)->run(options);
}
