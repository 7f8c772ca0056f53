// The command line of `sorane`: one table of options per command, each option with the
// kind of value it takes and its help text, and the parser that reads them into Options.
#pragma once

#include <string>
#include <vector>

#include "command.h"

namespace cli {

struct ParseState;

enum class ArgKind {
  kFlag,   // takes no value
  kText,   // a file, a folder or a text
  kNumber, // a number
};

struct OptionSpec {
  const char *name;   // "--volume"
  ArgKind kind;
  const char *value;  // "GAIN", shown in help; nullptr for a flag
  const char *help;   // with the unit and the range
  // Takes the option's value into the state; kExitOk, or the usage error's status.
  int (*apply)(ParseState &state, const std::string &value);
};

struct CommandSpec {
  const char *name;
  int maxScores;  // 0: takes none
  std::vector<const OptionSpec *> options;
  int (*run)(const Options &options);
};

const std::vector<CommandSpec> &Commands();
const CommandSpec *FindCommand(const std::string &name);

// Fills `options` from the command line; kExitOk, or the usage error's status after it
// was printed. Help prints and exits.
int ParseArguments(int argc, char **argv, Options &options);

// Help on standard output, and a usage error on standard error (status 2).
[[noreturn]] void PrintUsageAndExit();
int UsageError(const char *format, ...) CLI_PRINTF_FORMAT(1, 2);

}  // namespace cli
