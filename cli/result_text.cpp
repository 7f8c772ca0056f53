/*
 * Turns a library result code into its header name, found in a local table, and into an
 * explanation, asked of the library itself. The two are independent: a code absent from the table
 * still has its text looked up.
 */
#include "result_text.h"

#include "sorlib.h"

namespace cli {
namespace {

struct ResultEntry {
  int32_t code;
  const char *name;
};

// One row per code of sorlib.h, in the header's order.
#define ENTRY(code) {code, #code}
// The # operator takes the argument as spelled, so name and value come from one token and cannot
// disagree. Passing the code through a second macro first could expand it and lose the name.
constexpr ResultEntry kResults[] = {
    ENTRY(SORLIB_OK),
    ENTRY(SORLIB_ERR_INVALID_ARG),
    ENTRY(SORLIB_ERR_NO_MEMORY),
    ENTRY(SORLIB_ERR_WAVEOUT_OPEN),
    ENTRY(SORLIB_ERR_WAVEOUT_CLOSED),
    ENTRY(SORLIB_ERR_PROJECT_IN_USE),
    ENTRY(SORLIB_ERR_PATH_NOT_FOUND),
    ENTRY(SORLIB_ERR_OTO_OPEN),
    ENTRY(SORLIB_ERR_PREFIX_MAP_OPEN),
    ENTRY(SORLIB_ERR_EXPORT_CREATE),
    ENTRY(SORLIB_ERR_WAVE_OPEN),
    ENTRY(SORLIB_ERR_UST_OPEN),
    ENTRY(SORLIB_ERR_ANALYSIS_CREATE),
    ENTRY(SORLIB_ERR_ANALYSIS_OPEN),
    ENTRY(SORLIB_ERR_VOICE_IN_PROGRAM_FILES),
    ENTRY(SORLIB_ERR_CHARACTER_OPEN),
    ENTRY(SORLIB_ERR_PATH_REFUSED),
    ENTRY(SORLIB_ERR_SAMPLE_OUTSIDE_BANK),
    ENTRY(SORLIB_ERR_EXPORT_WRITE),
    ENTRY(SORLIB_ERR_ANALYSIS_WRITE),
    ENTRY(SORLIB_ERR_EXPORT_IS_INPUT),
    ENTRY(SORLIB_ERR_EXPORT_TOO_LONG),
    ENTRY(SORLIB_ERR_WAVE_FORMAT),
    ENTRY(SORLIB_ERR_ANALYSIS_FORMAT),
    ENTRY(SORLIB_ERR_UST_FORMAT),
    ENTRY(SORLIB_ERR_OTO_UTF8),
    ENTRY(SORLIB_ERR_USTX_PART_OVERLAP),
    ENTRY(SORLIB_ERR_SUBBANK_LIMIT),
    ENTRY(SORLIB_ERR_WAVEOUT_DEVICE),
};
#undef ENTRY

// Null when no row has the code, which ResultName turns into "unknown".
const ResultEntry *Find(int32_t code) {
  for (const ResultEntry &e : kResults)
    if (e.code == code) return &e;
  return nullptr;
}

}  // namespace

// Never null, so callers can join it to a string directly; the text is a literal and needs no
// freeing.
const char *ResultName(int32_t code) {
  const ResultEntry *e = Find(code);
  return e ? e->name : "unknown";
}

const char *ResultText(int32_t code) { return SorLibGetResultText(code); }

}  // namespace cli
