// Checks on a file the command is to write, made before the work starts.

#include "command.h"

namespace cli {

namespace fs = std::filesystem;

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

// Refuses an output that would replace a file the song is made of, as the library lists
// them: a score, an accompaniment, or any file of a voice bank it sings with.
bool OutputSparesTheInputs(const Options &options, const Session &session) {
  std::optional<Text16> output = Utf8ToUtf16(options.output);
  int32_t index = -1;
  if (!output || SorLibFindProjectInputW(session.project, output->c_str(), &index) != SORLIB_ERR_EXPORT_IS_INPUT)
    return true;
  SorLibChar path[4096] = {};
  int32_t kind = -1;
  SorLibGetProjectInputW(session.project, index, &kind, path, 4096);
  const std::string text = Utf16ToUtf8(path, 4096);
  const std::string name = Utf8Of(PathOf(text).filename());
  const char *what = kind == SORLIB_INPUT_SCORE           ? "the score"
                     : kind == SORLIB_INPUT_ACCOMPANIMENT ? "the accompaniment"
                     : kind == SORLIB_INPUT_SAMPLE        ? "the sample"
                     : kind == SORLIB_INPUT_ANALYSIS      ? "the analysis file"
                     : name == "oto.ini"                  ? "the oto.ini"
                     : name == "character.yaml"           ? "the character.yaml"
                                                          : "the prefix map";
  Message("cannot write '%s': it is %s '%s', which this %s reads; write to another name", options.output.c_str(), what,
          text.c_str(), options.command.c_str());
  return false;
}

bool WriteWhole(const std::string &path, const std::string &text, std::string &error) {
  cli::FileBeside file;
  return file.Create(path, error) && file.Write(text.data(), text.size(), error) && file.Commit(error);
}
}  // namespace cli
