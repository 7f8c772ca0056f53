// `sorane inspect`: lists the notes of a score and what each one sings.
#include "command.h"

namespace cli {

namespace {

// Names run from "C-1" for key 0 to "G9" for key 127: 127 % 12 is 7, the entry "G", and 127 / 12 -
// 1 is 9. Other numbers give "?".
std::string KeyName(int32_t noteNum) {
  static const char *const kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  if (noteNum < 0 || noteNum > 127) return "?";
  return std::string(kNames[noteNum % 12]) + std::to_string(noteNum / 12 - 1);
}

// "\"a か\" in _あかさ.wav (oto.ini line 12)" for a note's alias in a voice slot, "-" for
// none; a sample that is not in the bank's folder is marked, since the note stays silent.
std::string Sings(const Session &session, const LoadedTrack &track, int32_t note, uint32_t slot, bool &missing) {
  // Cleared first, so that the early returns below report no missing sample: a note without an
  // alias is a different case, which ListTrack collects in `silent`.
  missing = false;
  if (SorLibGetAliasNum(track.handle, note, slot) < 0) return "-";
  const std::optional<AliasSource> source = NoteAliasSource(track.handle, note, slot);
  // The note has an alias but its source cannot be told, so the alias number stands in for the
  // description and nothing is marked as missing.
  if (!source) return "#" + std::to_string(SorLibGetAliasNum(track.handle, note, slot));
  std::string text = "\"" + source->alias + "\" in " + source->sample + " (" + source->otoFile + " line " +
                     std::to_string(source->line) + ")";
  if (!SampleExists(session, track, slot, *source)) {
    missing = true;
    text += ", sample missing";
  }
  return text;
}

// "#1 'か', #4 'ら'"
std::string NoteList(SorLibVoiceTrack track, const std::vector<int32_t> &notes) {
  std::string list;
  // The first item gets "#" and the later ones ", #", so no separator is left over at either end.
  for (int32_t i : notes) list += (list.empty() ? "#" : ", #") + std::to_string(i) + " '" + NoteLyric(track, i) + "'";
  return list;
}

// The notes of one voice track, and what stays silent there.
void ListTrack(const Session &session, const LoadedTrack &track) {
  // Prints the track's heading, then one row per note, and last the two summaries, whose lists are
  // gathered while the rows are printed.
  const int32_t count = SorLibGetNoteMax(track.handle);
  std::string folder = VoiceFolder(session, track.args->track);
  cli::Print(stdout, "score   %s\n", track.args->score.c_str());
  // Shown only when the score file holds several voice tracks, since the score's name alone would
  // not tell them apart.
  if (track.args->fileTrack >= 0 && track.args->fileTracks > 1)
    cli::Print(stdout, "in file voice track %d of its %d (0 = the first)\n", track.args->fileTrack,
               track.args->fileTracks);
  cli::Print(stdout, "voice   %s\n", folder.empty() ? "(none)" : folder.c_str());
  cli::Print(stdout, "track   %d\n", track.args->track);
  cli::Print(stdout, "notes   %d\n", count);
  cli::Print(stdout, "%5s %8s %7s %-8s %8s %6s %6s  %-6s %s\n", "note", "start", "length", "key", "tempo", "alias0", "alias1",
              "lyric", "sings");
  // The lists can share a note: with no alias in slot 0 and a missing sample in slot 1 it goes
  // into both.
  std::vector<int32_t> silent, missingSample;
  for (int32_t i = 0; i < count; ++i) {
    double tempo = 0.0;
    SorLibGetTempo(track.handle, i, &tempo);
    const int32_t key = SorLibGetNoteNum(track.handle, i);
    const std::string keyText = KeyName(key) + "(" + std::to_string(key) + ")";
    const int32_t alias0 = SorLibGetAliasNum(track.handle, i, 0), alias1 = SorLibGetAliasNum(track.handle, i, 1);
    const std::string lyric = NoteLyric(track.handle, i);
    // `missing1` must start as false, because Sings is not called for slot 1 when the note has no
    // alias there.
    bool missing0 = false, missing1 = false;
    std::string sings = Sings(session, track, i, 0, missing0);
    if (alias1 >= 0) sings += "; slot 1: " + Sings(session, track, i, 1, missing1);
    // One missing sample in either slot is enough, and a note missing both is still entered once.
    if (missing0 || missing1) missingSample.push_back(i);
    cli::Print(stdout, "%5d %8d %7d %-8s %8.2f %6d %6d  %-6s %s\n", i, SorLibGetNoteOffset(track.handle, i),
                SorLibGetNoteLength(track.handle, i), keyText.c_str(), tempo, alias0, alias1, lyric.c_str(),
                sings.c_str());
    // Looks at slot 0 only: a note that found an alias in slot 1 alone is still counted here.
    // Rests ("R", "r" or no lyric) are left out.
    if (alias0 < 0 && lyric != "R" && lyric != "r" && !lyric.empty()) silent.push_back(i);
  }
  if (!silent.empty())
    cli::Print(stdout, "no sample for %zu of %d notes (they stay silent): %s\n", silent.size(), count,
               NoteList(track.handle, silent).c_str());
  if (!missingSample.empty())
    cli::Print(stdout, "the sample file is missing for %zu of %d notes (they stay silent there): %s\n",
               missingSample.size(), count, NoteList(track.handle, missingSample).c_str());
}

}  // namespace

// Lists the tracks in the order the scores were named, with an empty line between them. A bank
// that cannot be found does not stop the listing, as LoadProject is told that no voice is
// required.
int CommandInspect(const Options &options) {
  Session session;
  if (int status = LoadProject(options, session, false)) return status;

  // Alias indices exist only after a conversion; without a voice bank they are all -1.
  if (Convert(session) != kExitOk) return kExitFailed;

  bool first = true;
  for (const LoadedTrack &track : session.tracks) {
    if (!first) cli::Print(stdout, "\n");
    first = false;
    ListTrack(session, track);
  }
  return kExitOk;
}
}  // namespace cli
