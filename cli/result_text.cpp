#include "result_text.h"

#include "sorlib.h"

namespace cli {
namespace {

struct ResultEntry {
  int32_t code;
  const char *name;
  const char *text;
};

// One row per code of sorlib.h, in the header's order.
constexpr ResultEntry kResults[] = {
    {SORLIB_OK, "SORLIB_OK", "success"},
    {SORLIB_ERR_INVALID_ARG, "SORLIB_ERR_INVALID_ARG",
     "the library refused an argument (a missing handle, or an index or value out of range)"},
    {SORLIB_ERR_NO_MEMORY, "SORLIB_ERR_NO_MEMORY", "there is not enough memory"},
    {SORLIB_ERR_WAVEOUT_OPEN, "SORLIB_ERR_WAVEOUT_OPEN", "playback is already open"},
    {SORLIB_ERR_WAVEOUT_CLOSED, "SORLIB_ERR_WAVEOUT_CLOSED", "playback is not open"},
    {SORLIB_ERR_PATH_NOT_FOUND, "SORLIB_ERR_PATH_NOT_FOUND", "the voice folder that the score names does not exist"},
    {SORLIB_ERR_OTO_OPEN, "SORLIB_ERR_OTO_OPEN", "an oto.ini of the voice bank cannot be opened"},
    {SORLIB_ERR_PREFIX_MAP_OPEN, "SORLIB_ERR_PREFIX_MAP_OPEN", "a prefix.map of the voice bank cannot be opened"},
    {SORLIB_ERR_EXPORT_CREATE, "SORLIB_ERR_EXPORT_CREATE", "the output file cannot be created"},
    {SORLIB_ERR_WAVE_OPEN, "SORLIB_ERR_WAVE_OPEN", "a WAV file cannot be opened, or it holds no samples"},
    {SORLIB_ERR_UST_OPEN, "SORLIB_ERR_UST_OPEN", "the score file cannot be opened"},
    {SORLIB_ERR_ANALYSIS_CREATE, "SORLIB_ERR_ANALYSIS_CREATE",
     "an analysis file (.orv) cannot be created beside a sample of the voice bank"},
    {SORLIB_ERR_ANALYSIS_OPEN, "SORLIB_ERR_ANALYSIS_OPEN", "an analysis file (.orv) cannot be opened"},
    {SORLIB_ERR_VOICE_IN_PROGRAM_FILES, "SORLIB_ERR_VOICE_IN_PROGRAM_FILES",
     "the voice folder lies inside a Program Files folder, where voice banks are refused"},
    {SORLIB_ERR_CHARACTER_OPEN, "SORLIB_ERR_CHARACTER_OPEN", "a character.yaml of the voice bank cannot be opened"},
    {SORLIB_ERR_SAMPLE_OUTSIDE_BANK, "SORLIB_ERR_SAMPLE_OUTSIDE_BANK",
     "an oto.ini line names a sample outside the voice bank's folder, which is refused"},
    {SORLIB_ERR_EXPORT_WRITE, "SORLIB_ERR_EXPORT_WRITE",
     "writing the output file failed (disk full or write error); nothing was left behind"},
    {SORLIB_ERR_ANALYSIS_WRITE, "SORLIB_ERR_ANALYSIS_WRITE", "writing an analysis file (.orv) came short"},
    {SORLIB_ERR_WAVE_FORMAT, "SORLIB_ERR_WAVE_FORMAT",
     "a WAV file is not a RIFF/WAVE file, or its sample format is not supported"},
    {SORLIB_ERR_ANALYSIS_FORMAT, "SORLIB_ERR_ANALYSIS_FORMAT",
     "an analysis file (.orv) is damaged or of another version"},
    {SORLIB_ERR_UST_FORMAT, "SORLIB_ERR_UST_FORMAT",
     "the score is incomplete: its [#SETTING] or [#TRACKEND] line is missing"},
    {SORLIB_ERR_OTO_UTF8, "SORLIB_ERR_OTO_UTF8",
     "an oto.ini is marked \"#Charset:UTF8\", which is not supported (save it in Shift-JIS)"},
    {SORLIB_ERR_SUBBANK_LIMIT, "SORLIB_ERR_SUBBANK_LIMIT", "the voice bank needs more than 16 prefix-map tables"},
    {SORLIB_ERR_WAVEOUT_DEVICE, "SORLIB_ERR_WAVEOUT_DEVICE", "the sound device cannot be opened"},
};

const ResultEntry *Find(int32_t code) {
  for (const ResultEntry &e : kResults)
    if (e.code == code) return &e;
  return nullptr;
}

}  // namespace

const char *ResultName(int32_t code) {
  const ResultEntry *e = Find(code);
  return e ? e->name : "unknown";
}

const char *ResultText(int32_t code) {
  const ResultEntry *e = Find(code);
  return e ? e->text : "the library returned a result code this program does not know";
}

}  // namespace cli
