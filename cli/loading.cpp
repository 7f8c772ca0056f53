// Loading the command line's scores, voice banks and accompaniments into a project,
// and converting its voice tracks.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "command.h"

namespace cli {

namespace fs = std::filesystem;

namespace {

const char *const kAffixOptions[] = {"--prefix", "--suffix", "--prefix1", "--suffix1"};  // SORLIB_AFFIX_* order

// Checks what the library cannot explain in words: a missing or unreadable file comes
// with the system's own reason.
bool FileIsReadable(const std::string &path, const char *what) {
  std::error_code ec;
  if (fs::is_directory(cli::PathOf(path), ec)) {
    Message("cannot open %s '%s': it is a folder, not a %s file", what, path.c_str(), what);
    return false;
  }
  std::FILE *f = cli::OpenFile(path, "rb");
  if (!f) {
    Message("cannot open %s '%s': %s", what, path.c_str(), std::strerror(errno));
    return false;
  }
  std::fclose(f);
  return true;
}

// Refuses, with the reason, a path this system cannot open, or one that leaves no room
// for the `room` units that go after it (`roomFor` says what they are).
bool PathIsUsable(const std::string &path, const char *what, size_t room = 0, const char *roomFor = "") {
  const std::string problem = cli::PathProblem(path, room);
  if (!problem.empty()) Message("cannot use %s '%s': %s%s", what, path.c_str(), problem.c_str(), roomFor);
  return problem.empty();
}

// "\oto.ini" after a voice bank's folder.
constexpr size_t kOtoNameRoom = 8;
constexpr const char *kOtoRoomFor = " (for its oto.ini)";

// The folder a score's "VoiceDir=" line names under the voice root, for messages only:
// the library does not say where it looked when the folder is missing.
std::string VoiceDirOfScore(const std::string &score, const std::string &root) {
  std::ifstream file(cli::PathOf(score), std::ios::binary);
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("VoiceDir=", 0) != 0) continue;
    std::string dir = line.substr(9);
    if (!dir.empty() && dir.back() == '\r') dir.pop_back();
    if (!cli::Utf8ToUtf16(dir)) return {};  // code page 932 text: not shown rather than garbled
    std::replace(dir.begin(), dir.end(), '\\', '/');
    std::string head = dir.substr(0, 7);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::toupper(c); });
    if (head == "%VOICE%") dir = root.empty() ? std::string() : root + "/" + dir.substr(7);
    // With the system's own separator, as the library gives its folders back.
    return cli::Utf8Of(cli::PathOf(dir).make_preferred());
  }
  return {};
}

bool CheckFolder(const std::optional<std::string> &folder, const char *what) {
  if (!folder) return true;
  std::error_code ec;
  // The library accepts a folder that does not exist as a bank without samples;
  // a user who named one wants to hear that it is missing.
  if (fs::is_directory(cli::PathOf(*folder), ec)) return true;
  Message("cannot use %s '%s': %s", what, folder->c_str(),
          fs::exists(cli::PathOf(*folder), ec) ? "it is not a folder" : "the folder does not exist");
  return false;
}

bool CreateProject(Session &session) {
  int32_t rc = SorLibCreateProject(&session.project);
  if (rc != SORLIB_OK) Message("cannot create a project: %s", Explain(rc).c_str());
  return rc == SORLIB_OK;
}

// The command line's mixer settings for a track. On a track that took its own from a
// .ustx (`onTop`), the volume multiplies the file's and the pan is added to it.
bool SetTrackSettings(Session &session, bool voiceTrack, int32_t track, const TrackSettings &given,
                      const std::string &name, bool onTop = false) {
  TrackSettings mix = given;
  if (onTop) {
    double volume = 1, pan = 0;
    SorLibGetVoiceTrackPrm(session.project, track, SORLIB_TRACKPRM_VOLUME, &volume);
    SorLibGetVoiceTrackPrm(session.project, track, SORLIB_TRACKPRM_PAN, &pan);
    if (mix.volume) mix.volume = *mix.volume * volume;
    if (mix.pan) mix.pan = std::clamp(*mix.pan + pan, -1.0, 1.0);
  }
  auto set = [&](int32_t index, double value) {
    int32_t rc = voiceTrack ? SorLibSetVoiceTrackPrm(session.project, track, index, value)
                            : SorLibSetAudioTrackPrm(session.project, track, index, value);
    if (rc != SORLIB_OK) Message("cannot set up the track of '%s': %s", name.c_str(), Explain(rc).c_str());
    return rc == SORLIB_OK;
  };
  return (!mix.volume || set(SORLIB_TRACKPRM_VOLUME, *mix.volume)) && (!mix.pan || set(SORLIB_TRACKPRM_PAN, *mix.pan)) &&
         (!mix.offsetFrames || set(SORLIB_TRACKPRM_OFFSET, static_cast<double>(*mix.offsetFrames))) &&
         (!mix.mute || set(SORLIB_TRACKPRM_MUTE, 1)) && (!mix.solo || set(SORLIB_TRACKPRM_SOLO, 1));
}

// Loads one score into its voice track and, with --voice, replaces the voice bank. A
// voice bank that cannot be found is fatal for singing but only a warning for
// inspection, where the notes are still worth listing.
int LoadScore(const Options &options, const VoiceTrackArgs &args, Session &session, bool voiceRequired) {
  std::optional<Text16> path = ToLibraryText(args.score, "the score path");
  // The library joins the root and the score's folder name with a separator of its own.
  std::string rootText = options.voiceRoot.value_or("");
  // A trailing "\" too where it is the separator (C:\voice\), not where it is a character.
  while (rootText.size() > 1 && (rootText.back() == '/' || rootText.back() == static_cast<char>(fs::path::preferred_separator)))
    rootText.pop_back();
  std::optional<Text16> root = ToLibraryText(rootText, "the voice root");
  if (!path || !root) return kExitFailed;
  std::optional<Text16> voice, voice1;
  if (args.voice && !(voice = ToLibraryText(*args.voice, "the voice folder"))) return kExitFailed;
  if (args.voice1 && !(voice1 = ToLibraryText(*args.voice1, "the voice folder"))) return kExitFailed;
  if (!PathIsUsable(args.score, "score")) return kExitFailed;
  for (const std::optional<std::string> *bank : {&args.voice, &args.voice1})
    if (*bank && !PathIsUsable(**bank, "voice bank", kOtoNameRoom, kOtoRoomFor)) return kExitFailed;
  if (!CheckFolder(args.voice, "voice bank") || !CheckFolder(args.voice1, "voice bank")) return kExitFailed;
  if (!FileIsReadable(args.score, "score")) return kExitFailed;

  SorLibVoiceTrack handle = nullptr;
  int32_t rc = SorLibGetVoiceTrackHandle(session.project, args.track, &handle);
  if (rc != SORLIB_OK) {
    Message("cannot use voice track %d: %s", args.track, Explain(rc).c_str());
    return kExitFailed;
  }
  session.tracks.push_back({&args, handle});

  rc = args.fileTrack >= 0 ? SorLibLoadUstxTrackW(session.project, args.track, path->c_str(), root->c_str(), args.fileTrack)
                           : SorLibLoadUstFileW(session.project, args.track, path->c_str(), root->c_str());
  switch (rc) {
    case SORLIB_OK:
      break;
    case SORLIB_ERR_UST_OPEN:
    case SORLIB_ERR_UST_FORMAT:
    case SORLIB_ERR_INVALID_ARG:
    case SORLIB_ERR_USTX_PART_OVERLAP:
      Message("cannot load score '%s': %s", args.Name().c_str(), Explain(rc).c_str());
      return kExitFailed;
    case SORLIB_ERR_PATH_NOT_FOUND:
    case SORLIB_ERR_VOICE_IN_PROGRAM_FILES:
      if (args.voice) break;  // replaced below
      {
        const std::string looked = VoiceDirOfScore(args.score, rootText);
        const std::string problem = looked.empty() ? std::string() : cli::PathProblem(looked, kOtoNameRoom);
        if (!problem.empty()) {
          Message("%s '%s': the voice folder it names, '%s', cannot be used: %s%s",
                  voiceRequired ? "cannot sing score" : "warning: no voice bank for score", args.score.c_str(),
                  looked.c_str(), problem.c_str(), kOtoRoomFor);
          if (voiceRequired) return kExitFailed;
          break;
        }
        std::string where = options.voiceRoot
                                ? "looked under the voice root '" + *options.voiceRoot + "'"
                                : std::string("no --voice-root was given, and the library found no UTAU voice folder");
        if (!looked.empty()) where += " for the folder '" + looked + "'";
        Message("%s '%s': %s; %s. Give the folder that holds the voice banks with --voice-root DIR, or the "
                "voice bank itself with --voice DIR",
                voiceRequired ? "cannot sing score" : "warning: no voice bank for score", args.score.c_str(),
                Explain(rc).c_str(), where.c_str());
      }
      if (voiceRequired) return kExitFailed;
      break;
    default: {
      if (args.voice) break;  // the bank the score names is replaced anyway
      std::string folder = VoiceFolder(session, args.track);
      std::string why = folder.empty() ? std::string() : cli::PathProblem(folder, kOtoNameRoom);
      if (!why.empty()) why = ": " + why + kOtoRoomFor;
      Message("%s '%s' named by score '%s': %s%s", voiceRequired ? "cannot load voice bank" : "warning: voice bank",
              folder.empty() ? "?" : folder.c_str(), args.score.c_str(), Explain(rc).c_str(), why.c_str());
      if (voiceRequired) return kExitFailed;
      break;
    }
  }

  for (int32_t slot = 0; slot < 2; ++slot) {
    const std::optional<Text16> &bank = slot == 0 ? voice : voice1;
    if (!bank) continue;
    rc = SorLibSetVoiceW(session.project, args.track, slot, bank->c_str());
    if (rc != SORLIB_OK) {
      Message("cannot load voice bank '%s': %s", (slot == 0 ? args.voice : args.voice1)->c_str(), Explain(rc).c_str());
      return kExitFailed;
    }
  }
  for (int32_t k = 0; k < 4; ++k) {
    if (!args.affix[k]) continue;
    std::optional<Text16> text = ToLibraryText(*args.affix[k], kAffixOptions[k]);
    if (!text) return kExitFailed;
    SorLibSetMorphingPrefixW(handle, k, text->c_str());
  }
  return SetTrackSettings(session, true, args.track, args.mix, args.Name(), args.fileTrack >= 0) ? kExitOk
                                                                                                 : kExitFailed;
}

// Names, once each, the samples that the notes found only by ignoring letter case: the
// bank sings here, but a system that tells case apart may take it for another file.
void WarnAboutLetterCase(const Session &session, const LoadedTrack &track) {
  std::set<std::string> named;
  for (int32_t n = SorLibGetNoteMax(track.handle), i = 0; i < n; ++i)
    for (uint32_t slot = 0; slot < 2; ++slot) {
      if (SorLibGetAliasNum(track.handle, i, slot) < 0) continue;
      const std::optional<AliasSource> source = NoteAliasSource(track.handle, i, slot);
      if (!source || !(source->flags & SORLIB_ALIAS_CASE_MATCHED)) continue;
      std::string folder = VoiceFolder(session, track.args->track, static_cast<int32_t>(slot));
      if (folder.empty()) folder = VoiceFolder(session, track.args->track, 1 - static_cast<int32_t>(slot));
      if (!named.insert(folder + "\n" + source->sample).second) continue;
      Message("warning: voice bank '%s': %s line %d names the sample '%s' in other letter case; it is sung from "
              "that file, but rename one of the two to match so that every system finds it",
              folder.c_str(), source->otoFile.c_str(), source->line, source->sample.c_str());
    }
}

// The conversion options of one score's track: the notes' dynamics are sung, as UTAU
// sings them, unless --classic asks for the earlier sound.
uint32_t ConversionOptions(const VoiceTrackArgs &args) {
  return kConvertWithPitchPoints | (args.classic ? 0u : SORLIB_CONVERT_NOTE_DYNAMICS);
}

}  // namespace

bool IsUstxName(const std::string &path) {
  std::string name = Utf8Of(PathOf(path).filename());
  if (name.size() <= 5) return false;
  name = name.substr(name.size() - 5);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == ".ustx";
}

std::string VoiceTrackArgs::Name() const {
  if (fileTrack < 0 || fileTracks < 2) return score;
  return score + " (its voice track " + std::to_string(fileTrack) + ")";
}

std::string WaveFormatText(const std::string &path) {
  const std::optional<Text16> wide = Utf8ToUtf16(path);
  SorLibChar text[256] = {};
  if (!wide) return {};
  const int32_t rc = SorLibDescribeWaveFileW(wide->c_str(), text, 256);
  if (rc != SORLIB_OK && rc != SORLIB_ERR_WAVE_FORMAT) return {};
  return Utf16ToUtf8(text, 256);
}

std::string VoiceFolder(const Session &session, int32_t track, int32_t slot) {
  SorLibChar buffer[512] = {};
  if (SorLibGetVoiceW(session.project, track, slot, buffer, 512) != SORLIB_OK) return {};
  return cli::Utf16ToUtf8(buffer, 512);
}

// Every score and accompaniment file of the command line in one project.
int LoadProject(const Options &options, Session &session, bool voiceRequired) {
  if (options.voiceRoot) {
    if (!PathIsUsable(*options.voiceRoot, "voice root")) return kExitFailed;
    std::error_code ec;
    if (!fs::is_directory(cli::PathOf(*options.voiceRoot), ec)) {
      Message("cannot use voice root '%s': the folder does not exist", options.voiceRoot->c_str());
      return kExitFailed;
    }
  }
  if (!CreateProject(session)) return kExitFailed;
  for (const VoiceTrackArgs &args : options.voices)
    if (int status = LoadScore(options, args, session, voiceRequired)) return status;
  for (size_t k = 0; k < options.wavs.size(); ++k) {
    const WavArgs &wav = options.wavs[k];
    std::optional<Text16> path = ToLibraryText(wav.file, "the WAV path");
    if (!path || !PathIsUsable(wav.file, "WAV file") || !FileIsReadable(wav.file, "WAV")) return kExitFailed;
    const int32_t rc = SorLibLoadWaveFileW(session.project, static_cast<int32_t>(k), path->c_str());
    if (rc != SORLIB_OK) {
      const std::string format = rc == SORLIB_ERR_WAVE_FORMAT ? WaveFormatText(wav.file) : std::string();
      Message("cannot load WAV file '%s': %s%s%s", wav.file.c_str(), Explain(rc).c_str(),
              format.empty() ? "" : "; it is ", format.c_str());
      return kExitFailed;
    }
    if (!SetTrackSettings(session, false, static_cast<int32_t>(k), wav.mix, wav.file)) return kExitFailed;
  }
  // The library holds a bank's folder, with its separator, in 260 units and keeps the
  // text it was given cut to 259; a longer folder loads as a bank without samples, which
  // would only sing silence.
  constexpr size_t kMaxFolderUnits = 258;
  for (const LoadedTrack &track : session.tracks)
    for (int32_t slot = 0; voiceRequired && slot < 2; ++slot) {
      SorLibChar folder[512] = {};
      if (SorLibGetVoiceW(session.project, track.args->track, slot, folder, 512) != SORLIB_OK) continue;
      const std::optional<std::string> &given = slot == 0 ? track.args->voice : track.args->voice1;
      Text16 text = given ? cli::Utf8ToUtf16(*given).value_or(Text16()) : Text16(folder);
      while (text.size() > 1 && (text.back() == u'/' || text.back() == u'\\')) text.pop_back();
      const size_t units = text.size();
      if (units <= kMaxFolderUnits) continue;
      Message("cannot use voice bank '%s': its folder path is %zu characters long, and the library reads voice "
              "banks only in folders of at most %zu; move the bank (or a link to it) to a shorter path",
              given ? given->c_str() : VoiceFolder(session, track.args->track, slot).c_str(), units, kMaxFolderUnits);
      return kExitFailed;
    }
  return kExitOk;
}

// Converts every voice track and sets the control values the command line gives on
// every frame of it.
int Convert(Session &session) {
  for (const LoadedTrack &track : session.tracks) {
    int32_t rc = SorLibConvertVoiceTrack(track.handle, ConversionOptions(*track.args));
    if (rc != SORLIB_OK) {
      Message("cannot convert score '%s': %s", track.args->Name().c_str(), Explain(rc).c_str());
      return kExitFailed;
    }
    WarnAboutLetterCase(session, track);
    if (track.args->controls.empty()) continue;
    // The control track covers the score at 5 ms a frame.
    double seconds = 0;
    for (int32_t n = SorLibGetNoteMax(track.handle), i = 0; i < n; ++i) {
      double tempo = 0;
      if (SorLibGetTempo(track.handle, i, &tempo) == SORLIB_OK && tempo > 0)
        seconds += SorLibGetNoteLength(track.handle, i) / 480.0 * 60.0 / tempo;
    }
    const int32_t frames = static_cast<int32_t>(std::min(seconds / 0.005 + 400, 1e7));
    for (const auto &[index, value] : track.args->controls)
      for (int32_t f = 0; f < frames; ++f) SorLibSetControlPrm(track.handle, f, index, value);
  }
  return kExitOk;
}

std::string NoteLyric(SorLibVoiceTrack track, int32_t note) {
  SorLibChar buffer[64] = {};
  if (SorLibGetNoteLyricW(track, note, buffer, 64) != SORLIB_OK) return "?";
  return cli::Utf16ToUtf8(buffer, 64);
}

std::optional<AliasSource> NoteAliasSource(SorLibVoiceTrack track, int32_t note, uint32_t slot) {
  constexpr int32_t kUnits = 512;
  SorLibChar alias[kUnits] = {}, sample[kUnits] = {}, oto[kUnits] = {};
  AliasSource source;
  if (SorLibGetAliasSourceW(track, note, slot, alias, sample, oto, kUnits, &source.line, &source.flags) != SORLIB_OK)
    return std::nullopt;
  source.alias = Utf16ToUtf8(alias, kUnits);
  source.sample = Utf16ToUtf8(sample, kUnits);
  source.otoFile = Utf16ToUtf8(oto, kUnits);
  return source;
}

bool SampleExists(const Session &session, const LoadedTrack &track, uint32_t slot, const AliasSource &source) {
  // An empty slot sings from the other slot's bank.
  std::string folder = VoiceFolder(session, track.args->track, static_cast<int32_t>(slot));
  if (folder.empty()) folder = VoiceFolder(session, track.args->track, 1 - static_cast<int32_t>(slot));
  std::error_code ec;
  return fs::is_regular_file(PathOf(folder) / PathOf(source.sample), ec);
}

// After conversion: names the notes that found no sample, since they will be silent.
// False when no note of a score that has notes found one: there is nothing to sing (a
// voice bank whose oto.ini is damaged or of another bank).
bool WarnAboutSilentNotes(const Session &session) {
  bool sings = true;
  for (const LoadedTrack &track : session.tracks) {
    const int32_t count = SorLibGetNoteMax(track.handle);
    if (count == 0) {
      Message("warning: score '%s' has no notes", track.args->Name().c_str());
      continue;
    }
    std::vector<int32_t> silent;
    for (int32_t i = 0; i < count; ++i)
      if (SorLibGetAliasNum(track.handle, i, 0) < 0) silent.push_back(i);
    if (silent.empty()) continue;
    std::string list;
    for (size_t k = 0; k < silent.size() && k < 8; ++k)
      list += (k ? ", " : "") + std::string("#") + std::to_string(silent[k]) + " '" +
              NoteLyric(track.handle, silent[k]) + "'";
    if (silent.size() > 8) list += ", ...";
    std::string folder = VoiceFolder(session, track.args->track);
    if (static_cast<int32_t>(silent.size()) == count) {
      Message("none of the %d notes of '%s' has a sample in voice bank '%s' (is its oto.ini damaged, or of "
              "another bank?): %s",
              count, track.args->Name().c_str(), folder.empty() ? "(none)" : folder.c_str(), list.c_str());
      sings = false;
      continue;
    }
    Message("warning: %zu of %d notes of '%s' have no sample in voice bank '%s' and stay silent: %s", silent.size(),
            count, track.args->Name().c_str(), folder.empty() ? "(none)" : folder.c_str(), list.c_str());
  }
  return sings;
}
}  // namespace cli
