// `sorane help` and `sorane version`: what the program and each command do, made from the
// option tables, and which version this is.
#include <cstdarg>
#include <cstdlib>
#include <string>

#include "arguments.h"
#include "command.h"

#ifndef SORANE_VERSION
#define SORANE_VERSION "unknown"
#endif

namespace cli {

namespace {

const CommandRow *gUsageCommand = nullptr;

constexpr size_t kHelpColumn = 24;
constexpr size_t kLineWidth = 96;

// `text` in lines of at most kLineWidth, the first after `head` padded to column
// `indent`, the others indented to it.
std::string Wrapped(const std::string &head, const std::string &text, size_t indent = kHelpColumn) {
  std::string out = head;
  if (out.size() + 1 > indent) out += "\n" + std::string(indent, ' ');
  else out += std::string(indent - out.size(), ' ');
  size_t column = indent;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    if (column > indent && column + 1 + word.size() > kLineWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (column > indent) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    at = end + 1;
  }
  return out + "\n";
}

std::string ProgramHelp() {
  std::string text;
  bool first = true;
  for (const CommandRow &c : Commands()) {
    text += std::string(first ? "usage: sorane " : "       sorane ") + c.synopsis + "\n";
    first = false;
  }
  text += "       sorane SCORE.ust...   (or .ustx: each score sung into a WAV file beside it, as when\n"
          "                             scores are dropped on the program)\n\n";
  for (const CommandRow &c : Commands()) text += Wrapped(std::string("  ") + c.name, c.summary, 12);
  text += "\n'sorane help COMMAND' or 'sorane COMMAND --help' shows a command's options and examples.\n";
  return text;
}

std::string CommandHelp(const CommandRow &c) {
  std::string text = std::string("usage: sorane ") + c.synopsis + "\n\n" + c.summary + "\n";
  if (!c.options.empty()) {
    text += "\noptions:\n";
    for (const OptionRow *o : c.options)
      text += Wrapped(std::string("  ") + o->name + (o->value ? std::string(" ") + o->value : std::string()), o->help);
  }
  if (c.details) text += std::string("\n") + c.details;
  if (c.examples) {
    text += "\nexamples:\n";
    const std::string examples = c.examples;
    for (size_t at = 0, end; at < examples.size(); at = end + 1) {
      end = examples.find('\n', at);
      if (end == std::string::npos) end = examples.size();
      text += "  " + examples.substr(at, end - at) + "\n";
    }
  }
  return text;
}

}  // namespace

void SetUsageCommand(const CommandRow *command) { gUsageCommand = command; }

[[noreturn]] void PrintHelpAndExit(const CommandRow *command) {
  Write(stdout, command && command->run ? CommandHelp(*command) : ProgramHelp());
  std::exit(kExitOk);
}

int UsageError(const char *format, ...) {
  va_list args;
  va_start(args, format);
  MessageV(format, args);
  va_end(args);
  Write(stderr, "\n");
  Write(stderr, gUsageCommand && gUsageCommand->run ? std::string("see 'sorane help ") + gUsageCommand->name + "'\n"
                                                    : std::string("see 'sorane help'\n"));
  return kExitUsage;
}

int CommandVersion(const Options &) {
  Print(stdout, "sorane %s, sorlib interface version %d\n", SORANE_VERSION, static_cast<int>(SorLibGetVersion()));
  return kExitOk;
}

}  // namespace cli
