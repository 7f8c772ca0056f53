// `sorane inspect`: lists the notes of a score and what each one sings.
#include "bank_listing.h"

#include "command.h"

namespace cli {

namespace fs = std::filesystem;

namespace {

// Twelve keys make an octave and key 60 is C4: 60 % 12 picks "C" and 60 / 12 - 1 gives 4. In the
// same way 69 becomes "A4".
std::string KeyName(int32_t noteNum) {
  static const char *const kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  // Also keeps a negative remainder from indexing the table.
  if (noteNum < 0 || noteNum > 127) return "?";
  return std::string(kNames[noteNum % 12]) + std::to_string(noteNum / 12 - 1);
}

// "\"a か\" in _あかさ.wav (oto.ini line 12)" for an alias of the bank, "-" for none.
std::string AliasSource(const std::vector<cli::OtoLine> &lines, int32_t alias) {
  if (alias < 0) return "-";
  // An index beyond the lines read from the bank is shown as a bare number, such as "#57", instead
  // of reading past the list.
  if (static_cast<size_t>(alias) >= lines.size()) return "#" + std::to_string(alias);
  const cli::OtoLine &line = lines[static_cast<size_t>(alias)];
  return "\"" + line.alias + "\" in " + line.sample + " (" + line.otoFile + " line " + std::to_string(line.line) + ")";
}

}  // namespace

// Passes false for the voice requirement, so a score whose bank cannot be found is still listed,
// with "-" in place of its aliases.
int CommandInspect(const Options &options) {
  Session session;
  if (int status = LoadProject(options, session, false)) return status;

  // Alias indices exist only after a conversion; without a voice bank they are all -1.
  if (Convert(session) != kExitOk) return kExitFailed;

  // Only the first track is listed, whichever others were loaded.
  const LoadedTrack &track = session.tracks.front();
  const int32_t count = SorLibGetNoteMax(track.handle);
  std::string folder = VoiceFolder(session, track.args->track);
  // Both banks are read once, before the loop, because ListBank goes through the folder and its
  // files on each call.
  const std::vector<cli::OtoLine> bank0 = cli::ListBank(folder);
  const std::vector<cli::OtoLine> bank1 = cli::ListBank(VoiceFolder(session, track.args->track, 1));
  cli::Print(stdout, "score   %s\n", track.args->score.c_str());
  cli::Print(stdout, "voice   %s\n", folder.empty() ? "(none)" : folder.c_str());
  cli::Print(stdout, "track   %d\n", track.args->track);
  cli::Print(stdout, "notes   %d\n", count);
  cli::Print(stdout, "%5s %8s %7s %-8s %8s %6s %6s  %-6s %s\n", "note", "start", "length", "key", "tempo", "alias0", "alias1",
              "lyric", "sings");
  std::vector<int32_t> silent;
  for (int32_t i = 0; i < count; ++i) {
    // The result of the call is not checked; a tempo that is not filled in shows as 0.00.
    double tempo = 0.0;
    SorLibGetTempo(track.handle, i, &tempo);
    const int32_t key = SorLibGetNoteNum(track.handle, i);
    const std::string keyText = KeyName(key) + "(" + std::to_string(key) + ")";
    const int32_t alias0 = SorLibGetAliasNum(track.handle, i, 0), alias1 = SorLibGetAliasNum(track.handle, i, 1);
    const std::string lyric = NoteLyric(track.handle, i);
    std::string sings = AliasSource(bank0, alias0);
    // Slot 1 is mentioned only when the note found an alias there, so songs with one voice keep
    // short rows.
    if (alias1 >= 0) sings += "; slot 1: " + AliasSource(bank1, alias1);
    cli::Print(stdout, "%5d %8d %7d %-8s %8.2f %6d %6d  %-6s %s\n", i, SorLibGetNoteOffset(track.handle, i),
                SorLibGetNoteLength(track.handle, i), keyText.c_str(), tempo, alias0, alias1, lyric.c_str(),
                sings.c_str());
    // "R", "r" and an empty lyric are rests, which are silent on purpose and are not reported.
    if (alias0 < 0 && lyric != "R" && lyric != "r" && !lyric.empty()) silent.push_back(i);
  }
  if (!silent.empty()) {
    std::string list;
    for (int32_t i : silent) list += (list.empty() ? "" : ", ") + std::string("#") + std::to_string(i) + " '" + NoteLyric(track.handle, i) + "'";
    cli::Print(stdout, "no sample for %zu of %d notes (they stay silent): %s\n", silent.size(), count, list.c_str());
  }
  return kExitOk;
}
}  // namespace cli
