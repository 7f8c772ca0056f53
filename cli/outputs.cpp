// Checks on a file the command is to write, made before the work starts.
#include "bank_listing.h"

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

// Writes text to path through a temporary file beside it, so that a failed write never
// leaves a file that looks whole.
bool WriteWhole(const std::string &path, const std::string &text, std::string &error) {
  cli::FileBeside file;
  return file.Create(path, error) && file.Write(text.data(), text.size(), error) && file.Commit(error);
}
}  // namespace cli
