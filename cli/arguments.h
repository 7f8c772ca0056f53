// The command line of `sorane`: one table of options per command, each option with the
// kind of value it takes, its range and its help text, and the parser that reads them
// into Options. Help is made from the same tables.
#pragma once

#include <string>
#include <vector>

#include "command.h"

namespace cli {

struct ParseState;

enum class ArgKind {
  kFlag,    // takes no value
  kText,    // a file, a folder or a text
  kNumber,  // a number, exponent notation included, within min..max
  kWhole,   // a whole number within min..max
};

struct OptionRow {
  const char *name;   // "--volume"
  ArgKind kind;
  const char *value;  // "GAIN", shown in help; nullptr for a flag
  const char *help;   // with the unit and the range
  // Takes the option's value into the state; kExitOk, or the usage error's status.
  int (*apply)(ParseState &state, const std::string &value);
  double min = 0, max = 0;  // kNumber and kWhole
};

struct CommandRow {
  const char *name;
  int maxScores;  // 0: takes none
  std::vector<const OptionRow *> options;
  int (*run)(const Options &options);
  const char *synopsis;  // after "sorane "
  const char *summary;   // one line for the list of commands
  const char *details;   // for its own help: what it does, and how its options combine
  const char *examples;
};

const std::vector<CommandRow> &Commands();
const CommandRow *FindCommand(const std::string &name);

// Fills `options` from the command line; kExitOk, or the usage error's status after it
// was printed. Help prints and exits.
int ParseArguments(int argc, char **argv, Options &options);

// A number as the command line gives it: decimal, with a sign and an exponent
// ("1e9", "-2.5E-3"); nothing else (no hexadecimal, infinity or NaN).
std::optional<double> ParseNumber(const std::string &text);

// The help of one command, or of the program when `command` is null, on standard
// output with status 0; a usage error is one line and where to read more, status 2.
[[noreturn]] void PrintHelpAndExit(const CommandRow *command);
int UsageError(const char *format, ...) CLI_PRINTF_FORMAT(1, 2);
// The command the next usage error refers to, for its "see 'sorane help COMMAND'".
void SetUsageCommand(const CommandRow *command);

}  // namespace cli
