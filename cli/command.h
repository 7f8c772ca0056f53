// What the commands of `sorane` share: the parsed command line, the project a command
// works on, messages, and the steps most commands take (load, convert, analyse).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sorlib.h"
#include "system.h"
#include "utf16.h"

namespace cli {

// Exit statuses: 0 done, 1 a file or the library refused, 2 the command line is wrong,
// 130 interrupted.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

constexpr int32_t kConvertWithPitchPoints = 1;  // PBS/PBW curves and vibrato, as UTAU's Mode2
constexpr uint32_t kExportBits = 16;
constexpr uint32_t kExportChannels = 2;
constexpr double kSampleRate = 44100.0;

// What a voice or audio track of the project gets: its file and its mixer settings.
struct TrackSettings {
  std::optional<double> volume, pan;
  std::optional<int64_t> offsetFrames;
  bool mute = false, solo = false;
};
struct VoiceTrackArgs {
  std::string score;
  int32_t track = -1;  // -1 until placed
  std::optional<std::string> voice, voice1;
  std::optional<std::string> affix[4];  // SORLIB_AFFIX_* order
  std::vector<std::pair<int32_t, double>> controls;
  TrackSettings mix;
  // A .ustx score has a track of the project for each voice track of its own: this
  // one's, 0 = the file's first; -1 for a .ust (or a .ustx read as one, without tracks).
  int32_t fileTrack = -1;
  int32_t fileTracks = 0;  // how many voice tracks the file has
  bool classic = false;    // --classic: UTAU's note dynamics left out
  // "song.ustx" or, for one of several voice tracks, "song.ustx (its voice track 1)".
  std::string Name() const;
};
struct WavArgs {
  std::string file;
  TrackSettings mix;
};

struct Options {
  std::string command;
  std::string output;
  std::optional<std::string> voiceRoot;
  std::vector<VoiceTrackArgs> voices;
  std::vector<WavArgs> wavs;
  uint32_t device = 0;
  int32_t fromMs = 0;
  bool sung = false;
  uint64_t lengthFrames = 0;
  uint32_t start = 0;
  uint32_t rate = 44100;  // timecode
  int32_t jobs = 0;        // --jobs: samples analysed at once; 0 the library's default
};

// "sorane: " and the formatted text on standard error, with the line's end.
void Message(const char *format, ...) CLI_PRINTF_FORMAT(1, 2);
void MessageV(const char *format, va_list args);

// "(SORLIB_ERR_UST_OPEN, 37)"
std::string ResultTag(int32_t rc);
// "the score file cannot be opened (SORLIB_ERR_UST_OPEN, 37)"
std::string Explain(int32_t rc);

std::optional<Text16> ToLibraryText(const std::string &utf8, const char *what);

// The project and the voice tracks in use; the project is deleted on exit from every
// path, which also stops an analysis run that is still going.
struct LoadedTrack {
  const VoiceTrackArgs *args;
  SorLibVoiceTrack handle;
};
struct Session {
  SorLibProject project = nullptr;
  std::vector<LoadedTrack> tracks;  // in the order the scores were named
  Session() = default;
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
  ~Session() {
    if (project) SorLibDeleteProject(project);
  }
};

// The folder of voice slot `slot` of `track`, as the library holds it; empty for none.
std::string VoiceFolder(const Session &session, int32_t track, int32_t slot = 0);
std::string NoteLyric(SorLibVoiceTrack track, int32_t note);
// Where a note's alias in a voice slot comes from, as the library found it.
struct AliasSource {
  std::string alias, sample, otoFile;  // UTF-8; the paths relative to the bank's folder
  int32_t line = 0;
  uint32_t flags = 0;  // SORLIB_ALIAS_*
};
std::optional<AliasSource> NoteAliasSource(SorLibVoiceTrack track, int32_t note, uint32_t slot);
// Whether the sample a source names is a file in the folder of the bank it came from.
bool SampleExists(const Session &session, const LoadedTrack &track, uint32_t slot, const AliasSource &source);
// "1:02.5": minutes and seconds, to a tenth.
std::string Clock(uint32_t frames);

// A WAV file's format in plain words ("PCM, 24-bit, 2 channels, 48000 Hz"), for the
// message that refuses it; empty when it cannot be told.
std::string WaveFormatText(const std::string &path);
// Whether the file's name ends in ".ustx", in any letter case.
bool IsUstxName(const std::string &path);

// Every score and accompaniment file of the command line in one project. A voice bank
// that cannot be found is fatal when `voiceRequired`, else only a warning.
int LoadProject(const Options &options, Session &session, bool voiceRequired);
// Converts every voice track and sets the control values the command line gives.
int Convert(Session &session);
// After conversion: names the notes that found no sample, since they will be silent.
// False when no note of a score that has notes found one.
bool WarnAboutSilentNotes(const Session &session);
// Runs the analysis of the samples the converted notes use, with a progress line.
int Analyse(Session &session, const char *silentVerdict);
// Names the samples whose notes have an alias but no usable analysis; returns the
// number of such notes.
size_t ReportNotesWithoutAnalysis(const Session &session, const char *verdict);

// The folder a file of `path` goes in: "." for a bare name, and on Windows "Z:." for
// "Z:name", the current folder of drive Z.
std::filesystem::path FolderOf(const std::string &path);
// Refuses an output that cannot be written before the long work starts.
bool OutputIsWritable(const std::string &output);
// Refuses an output that would replace a file the song is made of.
bool OutputSparesTheInputs(const Options &options, const Session &session);
// Writes text to path through a temporary file beside it, so that a failed write never
// leaves a file that looks whole.
bool WriteWhole(const std::string &path, const std::string &text, std::string &error);

// The commands, each in a file of its own.
int CommandRender(const Options &options);
int CommandAnalyse(const Options &options);
int CommandInspect(const Options &options);
int CommandPlay(const Options &options);
int CommandPlot(const Options &options);
int CommandTimecode(const Options &options);
int CommandVersion(const Options &options);

}  // namespace cli
