// Loading a score file into a voice track, with the voice bank it names, emptying a
// track again, and the note queries.
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "engine/ansi.h"
#include "engine/project.h"
#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/system_error.h"
#include "platform/text.h"
#include "platform/utau_install.h"
#include "score/score.h"
#include "score/ust_reader.h"
#include "synthesis/synth_context.h"
#include "voicebank/voice_bank.h"

namespace {

// Fills a voice track from a score file and answers questions about its notes. UST and USTX loads
// both run through LoadScore, which empties the track's score, lets the reader it was given fill
// it, and then resolves the voice directory the score names and loads that bank into slot 0. The
// notes stay loaded when only the bank fails. The queries find their note through NoteAt; alias
// details also need a converted track whose bank has not changed since. This limit is one below
// kPathUnits to leave room for the terminating zero.
constexpr size_t kFolderUnits = kPathUnits - 1;

// A text shorter than the head compares as unequal, so no length test is needed. The comparison is
// case-sensitive: "%data%" does not match "%DATA%".
bool StartsWith(const std::u16string &text, const std::u16string &head) { return text.compare(0, head.size(), head) == 0; }

// What the voice folder is resolved against. The UTAU installation is looked up only
// when the score needs it.
class Roots {
 public:
  // Copies the text, so the pointer must not be null; LoadScore has refused null by then. An empty
  // text means that the installation's own voice root is used.
  explicit Roots(const char16_t *voiceRoot) : given_(voiceRoot) {}

  // A separate flag marks the root as known, so an empty root is remembered like any other. The
  // reference points into this object and is good only as long as it lives.
  const std::u16string &VoiceRoot() {
    if (!voiceRootKnown_) {
      voiceRoot_ = given_.empty() ? Install().voiceRoot : given_;
      voiceRootKnown_ = true;
    }
    return voiceRoot_;
  }
  // The root given by the caller plays no part here: %DATA% depends on the installation alone.
  std::u16string DataRoot() { return sorane::UtauDataRoot(Install().found); }

 private:
  // Searches at most once per object. A "%VOICE%" score with a given root never gets here, and
  // neither does a plain path.
  const sorane::UtauInstall &Install() {
    if (!installKnown_) {
      install_ = sorane::FindUtauInstall();
      installKnown_ = true;
    }
    return install_;
  }

  std::u16string given_;
  sorane::UtauInstall install_;
  bool installKnown_ = false;
  std::u16string voiceRoot_;
  bool voiceRootKnown_ = false;
};

// The folder that a score's voice directory names. Only text is put together here:
// the result is a folder that is listed and read, nothing in it is ever run.
std::u16string ResolveVoiceFolder(const std::u16string &voiceDir, Roots &roots) {
  const std::u16string separator(1, sorane::kPathSeparator);
  std::u16string folder;
  if (StartsWith(voiceDir, u"%DATA%")) {
    // Skips the 6 characters of "%DATA%" and adds no separator, so the rest must bring its own:
    // "%DATA%\voice\abc" becomes the data root followed by "\voice\abc".
    folder = roots.DataRoot() + voiceDir.substr(6);
  } else if (StartsWith(voiceDir, u"%VOICE%")) {
    // Here the separator is added, since the name follows the 7 characters of "%VOICE%" directly:
    // "%VOICE%abc" becomes root, separator, "abc".
    folder = roots.VoiceRoot() + separator + voiceDir.substr(7);
  } else if (StartsWith(voiceDir, u"voice\\") || StartsWith(voiceDir, u"voice/")) {
    // "voice\" is 6 characters with its separator, so "voice\abc" names the same folder as
    // "%VOICE%abc".
    folder = roots.VoiceRoot() + separator + voiceDir.substr(6);
  } else {
    folder = voiceDir;
  }
  // Scores and settings made on Windows write "\" and drive letters; "/" is read as a
  // separator too, so that a folder is spelled one way whatever way it came.
  for (char16_t &c : folder)
    if (sorane::IsPathSeparator(c)) c = sorane::kPathSeparator;
  std::u16string mapped;
  // Runs after the separators are unified, so the mapping sees one spelling. The output goes to a
  // second string, and the folder changes only when a mapping is reported.
  if (sorane::MapWindowsPath(folder, mapped)) folder = mapped;
  return folder;
}

// Needs a score that has been read, since the directory comes from it. A refused or missing folder
// returns before slot 0 is touched. String work here may throw bad_alloc, which LoadScore catches.
int32_t LoadVoiceOfScore(Project *project, int32_t track, const char16_t *voiceRoot) {
  VoiceTrack &voiceTrack = project->voiceTracks[track];
  Roots roots(voiceRoot);
  const std::u16string folder = ResolveVoiceFolder(voiceTrack.score->voiceDir, roots);

  // Tested before the folder's existence, so a path in a refused place gets this code even when no
  // such folder exists.
  for (const std::u16string &refused : sorane::RefusedVoiceFolders())
    if (sorane::PathBeginsWithFolder(folder, refused)) return SORLIB_ERR_VOICE_IN_PROGRAM_FILES;

  // A folder too long for the track's records cannot be named by them.
  if (folder.empty() || folder.size() > kFolderUnits || !sorane::IsDirectory(folder.c_str()))
    return SORLIB_ERR_PATH_NOT_FOUND;

  // The same folder is not read again, unless an earlier load of it failed and left
  // the slot empty.
  if (voiceTrack.voice[0] && sorane::U16Compare(folder.c_str(), voiceTrack.voicePath[0]) == 0) return SORLIB_OK;
  // Goes through the public setter so that the old bank is freed, the synth context marked and a
  // new serial drawn in one place. Only slot 0 follows the score; other slots keep their banks.
  return SorLibSetVoiceW(project, track, 0, reinterpret_cast<const SorLibChar *>(folder.c_str()));
}

// Gathers the handle, score and range checks, so that a query has one pointer to test. The pointer
// leads into the score's own array and must not be kept across a load or unload.
const ScoreNote *NoteAt(SorLibVoiceTrack handle, int32_t note) {
  const VoiceTrack *track = TrackFromHandle(handle);
  if (!track || !track->score || !track->score->notes) return nullptr;
  if (note < 0 || note >= track->score->noteCount) return nullptr;
  return &track->score->notes[note];
}

// Empties the track's score, reads the file into it with `read` and loads the voice
// bank the score names.
template <class Read>
int32_t LoadScore(Project *project, int32_t track, const SorLibChar *path, const SorLibChar *voiceRoot, Read &&read) {
  // The cast lets one comparison cover both ends: track -1 becomes 4294967295 and fails like any
  // index that is too large.
  if (!project || !path || !voiceRoot || static_cast<uint32_t>(track) >= kVoiceTracks) return SORLIB_ERR_INVALID_ARG;
  // Must come before anything is changed, since render streams read the score that is emptied
  // below.
  if (HasRenderStreams(project)) return SORLIB_ERR_PROJECT_IN_USE;
  sorane::ClearLastSystemError();
  VoiceTrack &voiceTrack = project->voiceTracks[track];
  if (!voiceTrack.score) return SORLIB_ERR_NO_MEMORY;
  // Marked before the outcome is known: from here on the old notes are gone, even if the read
  // fails.
  markSynthContextChanged(voiceTrack.synth, kSynthNotesChanged);
  // Empties the score but keeps the object, which the reader fills again below.
  ReleaseScore(voiceTrack.score);
  // Alias indices belong to the old notes; until the track is converted again,
  // SorLibGetAliasSourceW refuses to answer.
  voiceTrack.converted = false;
  try {
    // Set before the read, so the path stays recorded when the file cannot be read. The copy may
    // throw, and no exception may leave through the C interface.
    voiceTrack.scorePath = reinterpret_cast<const char16_t *>(path);
  } catch (const std::bad_alloc &) {
    return SORLIB_ERR_NO_MEMORY;
  }
  int32_t result = read(voiceTrack.score);
  // A failed read ends here, with the voice slots as they were.
  if (result != SORLIB_OK) return result;
  try {
    return LoadVoiceOfScore(project, track, reinterpret_cast<const char16_t *>(voiceRoot));
  } catch (const std::bad_alloc &) {
    return SORLIB_ERR_NO_MEMORY;
  }
}

}  // namespace

extern "C" {

SORLIB_API int32_t SorLibLoadUstFileW(SorLibProject project, int32_t track, const SorLibChar *path,
                                      const SorLibChar *voiceRoot) {
  return LoadScore(project, track, path, voiceRoot, [&](Score *score) {
    return ReadUstFile(score, reinterpret_cast<const char16_t *>(path));
  });
}

// Null is refused before the conversion. The converted texts live until the function returns, so
// the wide pointers hold for the whole call.
SORLIB_API int32_t SorLibLoadUstFileA(SorLibProject project, int32_t track, const char *path, const char *voiceRoot) {
  sorane::UseUserLocale();
  if (!path || !voiceRoot) return SORLIB_ERR_INVALID_ARG;
  sorane::AnsiText widePath(path);
  sorane::AnsiText wideRoot(voiceRoot);
  return SorLibLoadUstFileW(project, track, widePath.wide(), wideRoot.wide());
}

SORLIB_API int32_t SorLibLoadUstxTrackW(SorLibProject project, int32_t track, const SorLibChar *path,
                                        const SorLibChar *voiceRoot, int32_t ustxTrack) {
  if (ustxTrack < 0) return SORLIB_ERR_INVALID_ARG;
  UstxTrackMix mix = {};
  // Tells a failed read from a failed voice bank, which the result alone cannot do. It turns true
  // only inside LoadScore, after the project and track were checked, so the code below may index
  // the track without testing again.
  bool read = false;
  int32_t result = LoadScore(project, track, path, voiceRoot, [&](Score *score) {
    int32_t r = ReadUstxTrack(score, reinterpret_cast<const char16_t *>(path), ustxTrack, &mix);
    read = r == SORLIB_OK;
    return r;
  });
  // The track takes the file's mix whenever its notes were read: they stay loaded when
  // only the voice bank fails.
  if (read) {
    VoiceTrack &voiceTrack = project->voiceTracks[track];
    // Decibels to a linear factor: 0 dB gives 1.0, 20 dB gives 10.0 and -6 dB about 0.501.
    voiceTrack.volume = std::pow(10.0, mix.volumeDb / 20.0);
    // Scales -100..100 to -1..1 and clamps what lies outside: 50 gives 0.5, -250 gives -1.0.
    voiceTrack.pan = mix.pan < -100.0 ? -1.0 : mix.pan > 100.0 ? 1.0 : mix.pan / 100.0;
    voiceTrack.mute = mix.mute ? 1 : 0;
  }
  return result;
}

SORLIB_API int32_t SorLibLoadUstxTrackA(SorLibProject project, int32_t track, const char *path, const char *voiceRoot,
                                        int32_t ustxTrack) {
  sorane::UseUserLocale();
  if (!path || !voiceRoot) return SORLIB_ERR_INVALID_ARG;
  sorane::AnsiText widePath(path);
  sorane::AnsiText wideRoot(voiceRoot);
  return SorLibLoadUstxTrackW(project, track, widePath.wide(), wideRoot.wide(), ustxTrack);
}

SORLIB_API int32_t SorLibGetUstxTrackCountW(const SorLibChar *path, int32_t *count) {
  // Zeroed before the checks, so a caller that ignores the result reads no stale count, even with
  // a null path.
  if (count) *count = 0;
  if (!path || !count) return SORLIB_ERR_INVALID_ARG;
  sorane::ClearLastSystemError();
  return CountUstxVoiceTracks(reinterpret_cast<const char16_t *>(path), count);
}

SORLIB_API int32_t SorLibGetUstxTrackCountA(const char *path, int32_t *count) {
  sorane::UseUserLocale();
  if (count) *count = 0;
  if (!path || !count) return SORLIB_ERR_INVALID_ARG;
  sorane::AnsiText widePath(path);
  return SorLibGetUstxTrackCountW(widePath.wide(), count);
}

// Refuses while render streams exist, before anything is released, so a refused call leaves the
// track whole.
SORLIB_API int32_t SorLibUnloadUstFile(SorLibProject project, int32_t track) {
  if (!project || static_cast<uint32_t>(track) >= kVoiceTracks) return SORLIB_ERR_INVALID_ARG;
  if (HasRenderStreams(project)) return SORLIB_ERR_PROJECT_IN_USE;
  ReleaseScore(project->voiceTracks[track].score);
  project->voiceTracks[track].converted = false;
  project->voiceTracks[track].scorePath.clear();
  // Unloading sets the user's locale, as the 8-bit functions do.
  sorane::UseUserLocale();
  static const SorLibChar kNoVoice[1] = {0};
  // An empty folder makes the setter free the bank and load nothing. The results can be dropped:
  // project, track, streams and slot range are all settled by now.
  for (int32_t slot = 0; slot < kVoiceSlots; ++slot) SorLibSetVoiceW(project, track, slot, kNoVoice);
  return SORLIB_OK;
}

// A bad handle and a track without a score both read as 0 notes, so a loop over the notes simply
// does not run.
SORLIB_API int32_t SorLibGetNoteMax(SorLibVoiceTrack handle) {
  const VoiceTrack *track = TrackFromHandle(handle);
  return (track && track->score) ? track->score->noteCount : 0;
}

SORLIB_API int32_t SorLibGetNoteLyricW(SorLibVoiceTrack handle, int32_t note, SorLibChar *out, int32_t capacity) {
  const ScoreNote *n = NoteAt(handle, note);
  if (!n || !out || capacity < 1) return SORLIB_ERR_INVALID_ARG;
  sorane::U16Copy(reinterpret_cast<char16_t *>(out), static_cast<size_t>(capacity), n->lyric);
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibGetNoteLyricA(SorLibVoiceTrack handle, int32_t note, char *out, int32_t capacity) {
  sorane::UseUserLocale();
  const ScoreNote *n = NoteAt(handle, note);
  if (!n || !out || capacity < 1) return SORLIB_ERR_INVALID_ARG;
  sorane::WriteAnsiText(n->lyric, out, capacity);
  return SORLIB_OK;
}

// 0 stands for a missing note, so check the index against SorLibGetNoteMax to be sure of the
// answer.
SORLIB_API int32_t SorLibGetNoteNum(SorLibVoiceTrack handle, int32_t note) {
  const ScoreNote *n = NoteAt(handle, note);
  return n ? n->noteNum : 0;
}

SORLIB_API int32_t SorLibGetAliasNum(SorLibVoiceTrack handle, int32_t note, uint32_t slot) {
  const ScoreNote *n = NoteAt(handle, note);
  // The unsigned slot needs only the upper bound tested before it indexes the array.
  return (n && slot < static_cast<uint32_t>(kVoiceSlots)) ? n->aliasIndex[slot] : -1;
}

// Each output may be null. One capacity serves all three text buffers, and it is checked only when
// at least one of them is given.
SORLIB_API int32_t SorLibGetAliasSourceW(SorLibVoiceTrack handle, int32_t note, uint32_t slot, SorLibChar *alias,
                                         SorLibChar *sample, SorLibChar *otoFile, int32_t capacity, int32_t *line,
                                         uint32_t *flags) {
  const ScoreNote *n = NoteAt(handle, note);
  if (!n || slot >= static_cast<uint32_t>(kVoiceSlots) || ((alias || sample || otoFile) && capacity < 1))
    return SORLIB_ERR_INVALID_ARG;
  // NoteAt has already found a track for this handle, so the pointer cannot be null here.
  const VoiceTrack &track = *TrackFromHandle(handle);
  // The bank that serves a slot may sit in another one. The bank and its serials are therefore
  // read at `from`, but the note's index at the slot asked for.
  const int32_t from = LookupSlot(track, static_cast<int32_t>(slot));
  const VoiceBank *bank = track.voice[from];
  const int32_t index = n->aliasIndex[slot];
  // An index found in a bank that has since been replaced would name another's line.
  if (!track.converted || track.convertedSerial[from] != track.voiceSerial[from] || !bank || index < 0 ||
      index >= bank->aliasCount)
    return SORLIB_ERR_INVALID_ARG;
  const AliasEntry &entry = bank->aliases[index];
  const size_t units = static_cast<size_t>(capacity);
  if (alias) sorane::U16Copy(reinterpret_cast<char16_t *>(alias), units, entry.alias);
  if (sample) sorane::U16Copy(reinterpret_cast<char16_t *>(sample), units, entry.fileName);
  if (otoFile)
    sorane::U16Copy(reinterpret_cast<char16_t *>(otoFile), units,
                    entry.otoFile >= 0 && entry.otoFile < bank->fileCount ? bank->files[entry.otoFile] : u"");
  if (line) *line = entry.otoLine;
  if (flags) *flags = entry.caseMatched ? SORLIB_ALIAS_CASE_MATCHED : 0u;
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibGetAliasSourceA(SorLibVoiceTrack handle, int32_t note, uint32_t slot, char *alias,
                                         char *sample, char *otoFile, int32_t capacity, int32_t *line,
                                         uint32_t *flags) {
  sorane::UseUserLocale();
  // The wide function fills all three buffers whichever the host wants; the loop below passes on
  // only those it gave.
  SorLibChar texts[3][kPathUnits] = {};
  const int32_t result = SorLibGetAliasSourceW(handle, note, slot, texts[0], texts[1], texts[2], kPathUnits, line, flags);
  if (result != SORLIB_OK) return result;
  // The wide call was given kPathUnits, so the host's own capacity has to be tested here.
  if ((alias || sample || otoFile) && capacity < 1) return SORLIB_ERR_INVALID_ARG;
  char *const outs[3] = {alias, sample, otoFile};
  for (int k = 0; k < 3; ++k)
    if (outs[k]) sorane::WriteAnsiText(reinterpret_cast<const char16_t *>(texts[k]), outs[k], capacity);
  return SORLIB_OK;
}

// A missing note gives -1, because 0 is a valid start tick.
SORLIB_API int32_t SorLibGetNoteOffset(SorLibVoiceTrack handle, int32_t note) {
  const ScoreNote *n = NoteAt(handle, note);
  return n ? n->startTick : -1;
}

SORLIB_API int32_t SorLibGetNoteLength(SorLibVoiceTrack handle, int32_t note) {
  const ScoreNote *n = NoteAt(handle, note);
  return n ? n->lengthTicks : -1;
}

// Returns SORLIB_OK even for a missing note; a tempo of 0.0 is the sign of it.
SORLIB_API int32_t SorLibGetTempo(SorLibVoiceTrack handle, int32_t note, double *tempo) {
  const ScoreNote *n = NoteAt(handle, note);
  if (tempo) *tempo = n ? n->tempo : 0.0;
  return SORLIB_OK;
}

}  // extern "C"
