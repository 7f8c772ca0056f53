// `sorane analyse`: prepares the analysis files of the samples the scores use.


#include "command.h"

namespace cli {

namespace fs = std::filesystem;

int CommandAnalyse(const Options &options) {
  Session session;
  if (int status = LoadProject(options, session, true)) return status;
  if (int status = Convert(session)) return status;
  if (!WarnAboutSilentNotes(session)) return kExitFailed;
  if (int status = Analyse(session, "cannot sing")) return status;
  for (const LoadedTrack &track : session.tracks)
    cli::Print(stdout, "analysis files of '%s' are ready\n", VoiceFolder(session, track.args->track).c_str());
  return kExitOk;
}
}  // namespace cli
