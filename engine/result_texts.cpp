// The result codes in words, for hosts that show them to a user.
#include <cstdint>

#include "include/sorlib.h"

namespace {

// Turns a result code of the library into a fixed English text. A constant table pairs codes with
// texts, and the exported lookup walks it from the top until a code matches. It touches no
// project, allocates nothing and changes no state, so it can be called at any time, even after a
// project could not be created. A code without a row gets a general text, so the caller has
// something to print for any int32_t.
struct ResultText {
  // Compared for equality alone, so the rows need no numeric order; if two rows shared a code, the
  // upper one would win.
  int32_t code;
  // Points at a string literal, which lives as long as the program: a host may keep the pointer
  // and must not free it.
  const char *text;
};

// One row per code of sorlib.h, in the header's order.
constexpr ResultText kTexts[] = {
    {SORLIB_OK, "success"},
    {SORLIB_ERR_INVALID_ARG, "the library refused an argument (a missing handle, or an index or value out of range)"},
    {SORLIB_ERR_NO_MEMORY, "there is not enough memory"},
    {SORLIB_ERR_WAVEOUT_OPEN, "playback is already open"},
    {SORLIB_ERR_WAVEOUT_CLOSED, "playback is not open"},
    {SORLIB_ERR_PROJECT_IN_USE,
     "the project is in use: render streams read it, or its analysis is still running"},
    {SORLIB_ERR_PATH_NOT_FOUND, "the voice folder that the score names does not exist"},
    {SORLIB_ERR_OTO_OPEN, "an oto.ini of the voice bank cannot be opened"},
    {SORLIB_ERR_PREFIX_MAP_OPEN, "a prefix.map of the voice bank cannot be opened"},
    {SORLIB_ERR_EXPORT_CREATE, "the output file cannot be created"},
    {SORLIB_ERR_WAVE_OPEN, "a WAV file cannot be opened, or it holds no samples"},
    {SORLIB_ERR_UST_OPEN, "the score file cannot be opened"},
    {SORLIB_ERR_ANALYSIS_CREATE, "an analysis file (.orv) cannot be created beside a sample of the voice bank"},
    {SORLIB_ERR_ANALYSIS_OPEN, "an analysis file (.orv) cannot be opened"},
    {SORLIB_ERR_VOICE_IN_PROGRAM_FILES,
     "the voice folder lies inside a Program Files folder, where voice banks are refused"},
    {SORLIB_ERR_CHARACTER_OPEN, "a character.yaml of the voice bank cannot be opened"},
    {SORLIB_ERR_PATH_REFUSED,
     "Windows takes the path as no file of its own (a data stream, a device name or a \\\\?\\ form) or as too long"},
    {SORLIB_ERR_SAMPLE_OUTSIDE_BANK, "an oto.ini line names a sample outside the voice bank's folder, which is refused"},
    {SORLIB_ERR_EXPORT_WRITE, "writing the output file failed (disk full or write error); nothing was left behind"},
    {SORLIB_ERR_ANALYSIS_WRITE, "writing an analysis file (.orv) came short"},
    {SORLIB_ERR_EXPORT_IS_INPUT,
     "the output file is one the song is made of (its score, an accompaniment, or a file of its voice bank)"},
    {SORLIB_ERR_EXPORT_TOO_LONG, "the song is longer than one WAV file can hold"},
    {SORLIB_ERR_WAVE_FORMAT, "a WAV file is not a RIFF/WAVE file, or its sample format is not supported"},
    {SORLIB_ERR_ANALYSIS_FORMAT, "an analysis file (.orv) is damaged or of another version"},
    {SORLIB_ERR_UST_FORMAT, "the score is incomplete: its [#SETTING] or [#TRACKEND] line is missing"},
    {SORLIB_ERR_OTO_UTF8, "an oto.ini is marked \"#Charset:UTF8\", which is not supported (save it in Shift-JIS)"},
    {SORLIB_ERR_USTX_PART_OVERLAP, "two voice parts of one track of the .ustx project overlap in time"},
    {SORLIB_ERR_SUBBANK_LIMIT, "the voice bank needs more than 16 prefix-map tables"},
    {SORLIB_ERR_WAVEOUT_DEVICE, "the sound device cannot be opened"},
};

}  // namespace

extern "C" {

// Never returns null: the result is either a table text or the fallback below.
SORLIB_API const char *SorLibGetResultText(int32_t code) {
  for (const ResultText &entry : kTexts)
    if (entry.code == code) return entry.text;
  // Reached when no row matched, as happens with a code that was added to the header but not to
  // the table.
  return "the library returned a result code it does not define";
}

}  // extern "C"
