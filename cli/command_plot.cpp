// `sorane plot`: draws a score as an SVG picture.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "plot.h"

#include "command.h"

namespace cli {

namespace fs = std::filesystem;

namespace {

// The pitch the render sings, by the engine's own analysis: the render is written as a
// sample of a one-note bank in a temporary folder, analysed there, and the F0 read back
// from its analysis file (64-byte header: frame count at 8, then one double per frame).
std::vector<double> SungPitch(Session &session, uint32_t frames) {
  // Errors from creating the folders are not looked at here; they surface when WriteWhole fails
  // below. The process id in the name keeps runs at the same time apart.
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec) / ("sorane-plot-" + cli::ProcessIdText());
  fs::create_directories(folder / "bank", ec);
  // Removes the folder on every return. It is declared before the stream that reads the analysis
  // file, so that stream is closed first; Windows would not delete a file that is still open.
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(folder, e);
    }
  } cleanup{folder};
  // Mono 16-bit WAV of the left channel.
  std::string wav;
  // Appends the lowest byte first, as WAV requires: put(44100, 4), which is 0xAC44, writes 44 AC
  // 00 00.
  auto put = [&](uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) wav.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  wav += "RIFF";
  // The RIFF size counts what follows it: 36 bytes of headers and two bytes per frame. One second
  // has 88200 bytes of samples and a size of 88236.
  put(36 + 2 * frames, 4);
  wav += "WAVEfmt ";
  // Format chunk of 16 bytes: PCM, one channel, 44100 frames and 88200 bytes a second, 2 bytes per
  // frame, 16 bits.
  put(16, 4), put(1, 2), put(1, 2), put(44100, 4), put(88200, 4), put(2, 2), put(16, 2);
  wav += "data";
  put(2 * frames, 4);
  // Holds 0.2 s of interleaved stereo, 8820 frames of two values; the even indices are the left
  // channel.
  std::vector<double> block(2 * 8820);
  for (uint32_t at = 0; at < frames; at += 8820) {
    const int32_t n = static_cast<int32_t>(std::min<uint32_t>(8820, frames - at));
    if (SorLibSynthesize(session.project, static_cast<int32_t>(at), n, block.data()) != SORLIB_OK) return {};
    // Clamping comes before the scaling, since a peak above 1.0 would not fit into 16 bits: 1.5
    // becomes 32767.
    for (int32_t i = 0; i < n; ++i)
      put(static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::clamp(block[2 * i], -1.0, 1.0) * 32767))), 2);
  }
  std::string error;
  // The score's "%VOICE%bank" leads to the bank folder because the temporary folder is passed as
  // the voice root when the score is loaded.
  if (!WriteWhole(cli::Utf8Of((folder / "bank" / "sung.wav")), wav, error) ||
      !WriteWhole(cli::Utf8Of((folder / "bank" / "oto.ini")), "sung.wav=sung,0,0,0,0,0\r\n", error) ||
      !WriteWhole(cli::Utf8Of((folder / "sung.ust")),
                  "[#VERSION]\r\nUST Version1.2\r\n[#SETTING]\r\nTempo=120.00\r\nVoiceDir=%VOICE%bank\r\n"
                  "[#0000]\r\nLength=480\r\nLyric=sung\r\nNoteNum=60\r\n[#TRACKEND]\r\n",
                  error))
    return {};
  SorLibProject probe = nullptr;
  if (SorLibCreateProject(&probe) != SORLIB_OK) return {};
  std::optional<Text16> score = cli::Utf8ToUtf16(cli::Utf8Of((folder / "sung.ust")));
  std::optional<Text16> root = cli::Utf8ToUtf16(cli::Utf8Of(folder));
  // Each step needs the one before it, and the chain stops at the first failure. The wait must
  // finish before the analysis file is read.
  bool ok = score && root && SorLibLoadUstFileW(probe, 0, score->c_str(), root->c_str()) == SORLIB_OK &&
            _SorLibConvertVoiceTrack(probe, 0, 0) == SORLIB_OK && SorLibStartCreatingFrqFile(probe) == SORLIB_OK &&
            SorLibWaitCreatingFrqFile(probe) == SORLIB_OK;
  SorLibDeleteProject(probe);
  if (!ok) return {};
  std::ifstream orv(folder / "bank" / "sung.wav.orv", std::ios::binary);
  unsigned char header[64] = {};
  if (!orv.read(reinterpret_cast<char *>(header), 64)) return {};
  const uint32_t count = header[8] | header[9] << 8 | header[10] << 16 | static_cast<uint32_t>(header[11]) << 24;
  // The count comes from a file, so it is capped by the length of the render: 44100 frames allow
  // at most 202 values.
  std::vector<double> f0(std::min<uint32_t>(count, frames / 220 + 2));
  for (double &v : f0) {
    unsigned char bytes[8];
    // If the file ends early, the remaining values stay 0.
    if (!orv.read(reinterpret_cast<char *>(bytes), 8)) break;
    uint64_t bits = 0;
    // Goes from the last byte to the first, so the little-endian value comes out right whatever
    // the byte order of the machine.
    for (int k = 7; k >= 0; --k) bits = bits << 8 | bytes[k];
    std::memcpy(&v, &bits, 8);
  }
  return f0;
}

// A note sings when it found an alias whose sample is there.
bool Sings(const Session &session, const LoadedTrack &track, int32_t note) {
  const std::optional<AliasSource> source = NoteAliasSource(track.handle, note, 0);
  return source && SampleExists(session, track, 0, *source);
}


// One voice track's notes, as voice track `index` of the picture, its control track's
// pitch, and (for the first) the bars; returns where its last note ends, in seconds.
double AddTrack(const Session &session, const LoadedTrack &track, size_t index, cli::PlotData &data) {
  // Note times from their tick positions and each note's tempo, bars of 1920 ticks (4/4).
  const int32_t count = SorLibGetNoteMax(track.handle);
  // `seconds` and `ticks` mark the same point in the song and must advance together.
  double seconds = 0;
  int64_t ticks = 0, nextBar = 0;
  for (int32_t i = 0; i < count; ++i) {
    double tempo = 120;
    // Written as !(tempo > 0) so that a NaN falls back to 120 as well.
    if (SorLibGetTempo(track.handle, i, &tempo) != SORLIB_OK || !(tempo > 0)) tempo = 120;
    // A quarter note has 480 ticks: at tempo 120 a tick lasts 1/960 s and a quarter note 0.5 s.
    const double perTick = 60.0 / tempo / 480.0;
    const int64_t start = SorLibGetNoteOffset(track.handle, i), length = SorLibGetNoteLength(track.handle, i);
    // A note that begins before the previous one has ended is left out, which keeps the time from
    // running backwards.
    if (start < ticks) continue;
    // A gap before the note is timed with this note's own tempo.
    seconds += (start - ticks) * perTick;
    ticks = start;
    // Adds every bar line up to the note's end, including those in the gap before it, where
    // nextBar - ticks is negative. For a note at tick 1440 with length 960 and tempo 120, the bar
    // at 1920 falls 0.5 s after its start.
    while (index == 0 && nextBar < ticks + length) {
      data.bars.push_back(seconds + (nextBar - ticks) * perTick);
      nextBar += 1920;
    }
    const std::string lyric = NoteLyric(track.handle, i);
    // Rests are not drawn, but they still move the time forward below.
    const bool rest = lyric == "R" || lyric == "r" || lyric.empty();
    if (!rest)
      data.notes.push_back({seconds, seconds + length * perTick, SorLibGetNoteNum(track.handle, i), lyric,
                            Sings(session, track, i), static_cast<int>(index)});
    seconds += length * perTick;
    ticks += length;
  }
  data.trackNames.push_back(track.args->fileTrack >= 0 && track.args->fileTracks > 1
                                ? "voice track " + std::to_string(track.args->fileTrack) + " of the file"
                                : cli::Utf8Of(cli::PathOf(track.args->score).filename()));
  return seconds;
}

}  // namespace

// The output is checked before the long work, but the comparison with the inputs has to wait until
// the project is loaded. A voice bank is required only for --sung; otherwise the notes and the
// pitch curve are drawn without one.
int CommandPlot(const Options &options) {
  if (!OutputIsWritable(options.output)) return kExitFailed;
  Session session;
  if (int status = LoadProject(options, session, options.sung)) return status;
  if (!OutputSparesTheInputs(options, session)) return kExitFailed;
  if (int status = Convert(session)) return status;
  cli::PlotData data;
  data.title = cli::Utf8Of(cli::PathOf(session.tracks.front().args->score).filename());
  double seconds = 0;
  for (size_t k = 0; k < session.tracks.size(); ++k)
    seconds = std::max(seconds, AddTrack(session, session.tracks[k], k, data));
  uint32_t frames = 0;
  SorLibGetProjectLength(session.project, SORLIB_UNIT_SAMPLES, &frames);
  // Covers whichever is longer, the notes or the project; if the length cannot be read, `frames`
  // stays 0 and the notes decide.
  data.seconds = std::max(seconds, frames / kSampleRate);
  // The first track has its own curve, so track k goes to entry k - 1. At least one track must be
  // loaded, or the size would wrap around.
  data.otherPitchCents.resize(session.tracks.size() - 1);
  for (size_t k = 0; k < session.tracks.size(); ++k) {
    std::vector<double> &curve = k == 0 ? data.pitchCents : data.otherPitchCents[k - 1];
    // One value for every 5 ms, both ends included: 2 s give 401 points.
    for (int32_t f = 0, n = static_cast<int32_t>(data.seconds / 0.005) + 1; f < n; ++f) {
      double cents = 0;
      SorLibGetControlPrm(session.tracks[k].handle, f, SORLIB_CTRLPRM_PITCH, &cents);
      curve.push_back(cents);
    }
  }
  if (options.sung) {
    // The samples must be analysed before SungPitch renders the song.
    if (int status = Analyse(session, "cannot sing")) return status;
    data.sungHz = SungPitch(session, frames);
    // SungPitch returns an empty curve for a failure at any of its steps, so the message cannot
    // name which one.
    if (data.sungHz.empty()) {
      Message("cannot analyse the render of '%s' for --sung", options.voices.front().score.c_str());
      return kExitFailed;
    }
  }
  std::string error;
  if (!WriteWhole(options.output, cli::PlotSvg(data), error)) {
    Message("cannot write '%s': %s", options.output.c_str(), error.c_str());
    return kExitFailed;
  }
  cli::Print(stdout, "wrote %s: %zu notes, %.2f s\n", options.output.c_str(), data.notes.size(), data.seconds);
  return kExitOk;
}
}  // namespace cli
