// The analysis run before singing, and the report of the notes it left silent.
#include <cstdint>

#include "result_text.h"

#include "command.h"
#include "stop_signals.h"

namespace cli {

namespace {

// Why a note with an alias cannot sing, in words for the person who owns the bank.
const char *AnalysisProblem(int32_t rc) {
  switch (rc) {
    case SORLIB_ERR_WAVE_OPEN: return "the sample file is missing";
    case SORLIB_ERR_WAVE_FORMAT: return "the sample is not a WAV file the analysis can read (cut short, or an unsupported format)";
    case SORLIB_ERR_ANALYSIS_CREATE:
      return "its analysis file (.orv) cannot be created beside the sample (a read-only folder, a folder in its "
             "place, or a name too long)";
    case SORLIB_ERR_ANALYSIS_WRITE: return "writing its analysis file (.orv) came short (is the disk full?)";
    case SORLIB_ERR_ANALYSIS_OPEN: return "its analysis file (.orv) is missing or cannot be read";
    case SORLIB_ERR_ANALYSIS_FORMAT: return "its analysis file (.orv) is damaged, or was made from other bytes of the sample";
    case SORLIB_ERR_SAMPLE_OUTSIDE_BANK:
      return "the oto.ini line names a sample outside the voice bank's folder (by \"..\", an absolute path or a "
             "symbolic link), which is refused: nothing is read or written there";
    default: return cli::ResultText(rc);
  }
}

}  // namespace

// Names the samples whose notes have an alias but no usable analysis, so they are (or
// would be) silent, with the reason and the notes of each; returns the number of notes.
size_t ReportNotesWithoutAnalysis(const Session &session, const char *verdict) {
  size_t silentNotes = 0;
  for (const LoadedTrack &track : session.tracks) {
    const int32_t count = SorLibGetNoteMax(track.handle);
    for (int32_t slot = 0; slot < 2; ++slot) {
      std::string folder = VoiceFolder(session, track.args->track, slot);
      if (folder.empty()) folder = VoiceFolder(session, track.args->track, 0);  // slot 1 sings from slot 0's bank
      // Per reason (the code, and the system's why for a sample that cannot be opened), in
      // the order first met: per sample, its notes.
      std::vector<std::pair<std::pair<int32_t, int32_t>, std::vector<std::pair<std::string, std::string>>>> reasons;
      size_t silent = 0;
      for (int32_t i = 0; i < count; ++i) {
        const int32_t rc = SorLibGetFrqFileResult(track.handle, i, static_cast<uint32_t>(slot));
        if (rc == SORLIB_OK || rc == SORLIB_ERR_INVALID_ARG) continue;  // sings, or has nothing to sing there
        const std::pair<int32_t, int32_t> why{rc, rc == SORLIB_ERR_WAVE_OPEN ? SorLibGetSystemReason(nullptr) : 0};
        const std::optional<AliasSource> source = NoteAliasSource(track.handle, i, static_cast<uint32_t>(slot));
        std::string sample =
            source ? source->sample
                   : "alias " + std::to_string(SorLibGetAliasNum(track.handle, i, static_cast<uint32_t>(slot)));
        // A refused path is the bank's doing: its line is named, to be mended there.
        if (source && rc == SORLIB_ERR_SAMPLE_OUTSIDE_BANK)
          sample += ", " + source->otoFile + " line " + std::to_string(source->line);
        // A format the analysis cannot read is named, for the owner to convert the file.
        if (source && rc == SORLIB_ERR_WAVE_FORMAT)
          if (const std::string format = WaveFormatText(Utf8Of(PathOf(folder) / PathOf(source->sample)));
              !format.empty())
            sample += ": " + format;
        const std::string note = "#" + std::to_string(i) + " '" + NoteLyric(track.handle, i) + "'";
        size_t r = 0;
        while (r < reasons.size() && reasons[r].first != why) ++r;
        if (r == reasons.size()) reasons.push_back({why, {}});
        auto &samples = reasons[r].second;
        size_t k = 0;
        while (k < samples.size() && samples[k].first != sample) ++k;
        if (k == samples.size()) samples.push_back({sample, note});
        else samples[k].second += ", " + note;
        ++silent;
      }
      if (silent == 0) continue;
      silentNotes += silent;
      Message("%zu notes of '%s' have no analysis in voice bank '%s'%s and %s:", silent, track.args->Name().c_str(),
              folder.c_str(), slot ? " (voice slot 1)" : "", verdict);
      constexpr size_t kShown = 8;
      for (const auto &[why, samples] : reasons) {
        const auto [rc, reason] = why;
        if (rc == SORLIB_ERR_WAVE_OPEN && reason != SORLIB_REASON_NONE && reason != SORLIB_REASON_NOT_FOUND)
          cli::Print(stderr, "  the sample file cannot be opened (%s):\n", SorLibGetSystemReasonText(reason));
        else
          cli::Print(stderr, "  %s:\n", AnalysisProblem(rc));
        for (size_t k = 0; k < samples.size() && k < kShown; ++k)
          cli::Print(stderr, "    %s (notes %s)\n", samples[k].first.c_str(), samples[k].second.c_str());
        if (samples.size() > kShown) cli::Print(stderr, "    ... and %zu more samples\n", samples.size() - kShown);
      }
      if (std::string problem = cli::FolderWriteProblem(cli::PathOf(folder)); !problem.empty())
        Message("the voice bank folder '%s' is not writable (%s): copy the bank to a folder you can write to, or "
                "analyse it there once as its owner",
                folder.c_str(), problem.c_str());
    }
  }
  return silentNotes;
}

using cli::gInterrupted;

constexpr uint32_t kProgressMs = 100;

// Runs the analysis of the samples the converted notes use, with a progress line on
// stderr (rewritten in place on a terminal, one line per voice slot otherwise).
int Analyse(Session &session, const char *silentVerdict) {
  const StopSignals catcher;
  int32_t rc = SorLibStartCreatingFrqFile(session.project);
  if (rc != SORLIB_OK) {
    Message("cannot start the analysis of the voice bank: %s", Explain(rc).c_str());
    return kExitFailed;
  }
  // On a terminal the line is rewritten at every change; in a log, one line when a
  // voice slot's run begins and one when the whole run ends.
  const bool terminal = cli::IsTerminal(stderr);
  bool printed = false;
  uint32_t shownTrack = UINT32_MAX, shownSlot = UINT32_MAX, shownDone = UINT32_MAX;
  // The run counts aliases (several may share one sample file), over all the voice
  // slots it went through.
  uint32_t aliases = 0;
  for (;;) {
    uint32_t track = 0, slot = 0, total = 0, done = 0;
    const int32_t finished = SorLibGetCreatingFrqFileProgress(session.project, &track, &slot, &total, &done);
    if (gInterrupted) break;
    if (total > 0) {
      const bool newSlot = track != shownTrack || slot != shownSlot;
      if (newSlot) aliases += total;
      if (terminal && (newSlot || done != shownDone)) {
        cli::Print(stderr, "\ranalysing samples: voice track %u, slot %u: %u of %u aliases   ", track, slot, done, total);
        printed = true;
      } else if (!terminal && newSlot) {
        cli::Print(stderr, "analysing the samples of %u aliases of voice track %u, slot %u\n", total, track, slot);
        printed = true;
      }
      std::fflush(stderr);
      shownTrack = track, shownSlot = slot, shownDone = done;
    }
    if (finished) break;
    // Wakes as the run ends; otherwise redraws the line and looks for Ctrl-C.
    if (SorLibWaitCreatingFrqFileFor(session.project, kProgressMs) == SORLIB_ERR_INVALID_ARG) break;
  }
  if (gInterrupted) {
    SorLibStopCreatingFrqFile(session.project);
    if (printed && terminal) cli::Write(stderr, "\n");
    Message("interrupted; the analysis stopped, finished analysis files are kept");
    return kExitInterrupted;
  }
  rc = SorLibWaitCreatingFrqFile(session.project);
  if (printed) {
    // The counters move in batches of finished workers, so the last one shown can lag:
    // the closing line gives the whole run.
    if (terminal) cli::Write(stderr, "\r");
    if (rc == SORLIB_OK)
      cli::Print(stderr, "analysis finished: the samples of %u aliases checked or analysed%s\n", aliases, terminal ? "        " : "");
    else if (terminal)
      cli::Write(stderr, "\n");
  }
  // The run could not make every needed file: the samples concerned are named with why.
  if (rc == SORLIB_ERR_ANALYSIS_CREATE && ReportNotesWithoutAnalysis(session, silentVerdict) > 0) return kExitFailed;
  if (rc != SORLIB_OK) {
    std::string folder = session.tracks.empty() ? std::string() : VoiceFolder(session, session.tracks[0].args->track);
    Message("the analysis of voice bank '%s' failed: %s", folder.empty() ? "?" : folder.c_str(), Explain(rc).c_str());
    return kExitFailed;
  }
  return kExitOk;
}
}  // namespace cli
