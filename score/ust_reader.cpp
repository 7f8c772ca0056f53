#include "score/ust_reader.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/system_error.h"
#include "platform/text.h"
#include "score/reader_support.h"
#include "score/score.h"

using namespace scoreread;

namespace {

constexpr size_t kLyricLimit = 31;   // bytes (8-bit) or units (UTF-16)
constexpr size_t kFlagsLimit = 63;   // each of the global and the note flags
constexpr size_t kJoinedFlags = 128;  // both joined, with the terminator

// Where a value of `length` units may be cut to `limit` units: a Shift-JIS character
// or a surrogate pair is kept whole or dropped whole.
inline size_t CutValue(const char *s, size_t length, size_t limit) { return sorane::CutCp932(s, length, limit); }
inline size_t CutValue(const char16_t *s, size_t length, size_t limit) {
  if (length <= limit) return length;
  size_t n = limit;
  if (n > 0 && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF) --n;
  return n;
}

inline std::u16string ToU16(const char *s, size_t n) { return sorane::Cp932ToU16(s, n); }
inline std::u16string ToU16(const char16_t *s, size_t n) { return std::u16string(s, n); }

inline size_t ReadPiece(std::FILE *file, char *buffer, bool /*atStart*/) {
  return sorane::ReadTextPiece(file, buffer, kPieceCapacity);
}
inline size_t ReadPiece(std::FILE *file, char16_t *buffer, bool atStart) {
  return sorane::ReadUtf8TextPiece(file, buffer, kPieceCapacity, atStart);
}

// Walks the items of a list value [s, end): the texts between successive
// separators. With `appendSeparator` the end of the value closes the last item, as
// if the separator had been appended to the line. Stops after `limit` items.
template <class Ch, class F>
int32_t ForEachItem(const Ch *s, const Ch *end, Ch separator, bool appendSeparator, int32_t limit, F &&item) {
  int32_t count = 0;
  const Ch *start = s;
  while (count < limit) {
    const Ch *p = start;
    while (p < end && *p != separator) ++p;
    if (p == end && !appendSeparator) break;
    item(count, start, p);
    ++count;
    if (p == end) break;
    start = p + 1;
  }
  return count;
}

// The values of the section being read; they become a note at the next header.
template <class Ch>
struct Pending {
  int32_t length = 0;
  Ch lyric[kLyricLimit + 1] = {};
  size_t lyricLength = 0;
  int32_t noteNum = 0;
  int32_t preutterance = 0;
  int32_t intensity = 100;
  int32_t velocity = 100;
  int32_t modulation = 0;
  int32_t envelopeCount = 0;
  double envelope[11] = {};
  Ch noteFlags[kFlagsLimit + 1] = {};
  size_t noteFlagsLength = 0;
  // A piece holds at most 4095 units, so no list line has more items than this.
  int32_t pitches[kPieceCapacity] = {};
  int32_t pitchCount = 0;
  bool hasPitchStart = false;
  int32_t pitchStart = 0;
  int32_t pbwCount = 0;
  int32_t pbw[5] = {};
  int32_t pbs[2] = {};
  int32_t pby[4] = {};
  char pbm[5] = {};
  int32_t vbr[8] = {};

  void Reset() {
    length = 0;
    lyricLength = 0;
    lyric[0] = 0;
    noteNum = 0;
    preutterance = 0;
    intensity = 100;
    velocity = 100;
    modulation = 0;
    envelopeCount = 0;
    noteFlagsLength = 0;
    noteFlags[0] = 0;
    pitchCount = 0;
    hasPitchStart = false;
    pitchStart = 0;
    pbwCount = 0;
    std::memset(vbr, 0, sizeof(vbr));
  }
};

template <class Ch>
struct UstState {
  Score *score;
  double tempo = 120.0;
  double pendingTempo = 120.0;
  int32_t position = 0;
  int32_t lastTempoTick = 0;
  double lastTempoSeconds = 0.0;
  Ch globalFlags[kFlagsLimit + 1] = {};
  size_t globalFlagsLength = 0;
  bool inSetting = false;
  bool settingSeen = false;
  bool trackEnd = false;
  Pending<Ch> pending;
};

void ParseJoinedFlags(const char *global, size_t globalLength, const char *note, size_t noteLength, ScoreNote *n) {
  char joined[kJoinedFlags];
  size_t used = 0;
  std::memcpy(joined, global, globalLength);
  used += globalLength;
  std::memcpy(joined + used, note, noteLength);
  used += noteLength;
  joined[used] = 0;
  ParseNoteFlags(joined, &n->flagG, &n->flagT, &n->flagB, &n->flagW, &n->flagS, &n->flagM, &n->flagR);
}

void ParseJoinedFlags(const char16_t *global, size_t globalLength, const char16_t *note, size_t noteLength,
                      ScoreNote *n) {
  char16_t joined[kJoinedFlags];
  size_t used = 0;
  std::memcpy(joined, global, globalLength * sizeof(char16_t));
  used += globalLength;
  std::memcpy(joined + used, note, noteLength * sizeof(char16_t));
  used += noteLength;
  joined[used] = 0;
  // The flag letters are ASCII; the 8-bit form keeps room for both parts, so that a
  // UTF-8 score parses its flags like the same score in code page 932.
  char bytes[kJoinedFlags];
  sorane::U16ToLocale(joined, bytes, sizeof(bytes));
  ParseNoteFlags(bytes, &n->flagG, &n->flagT, &n->flagB, &n->flagW, &n->flagS, &n->flagM, &n->flagR);
}

// Runs at every section header and at "[#TRACKEND]". False when memory runs out.
template <class Ch>
bool CommitSection(UstState<Ch> &st) {
  Pending<Ch> &p = st.pending;
  // A "Tempo=" line takes effect at the start of the section that holds it.
  if (st.pendingTempo != st.tempo) {
    st.lastTempoSeconds += (static_cast<double>(st.position) - st.lastTempoTick) / 480.0 * 60.0 / st.tempo;
    st.lastTempoTick = st.position;
    st.tempo = st.pendingTempo;
  }
  bool isRest = p.lyricLength == 1 && p.lyric[0] == 'R';
  if (p.length != 0 && p.noteNum != 0 && p.lyricLength > 0 && !isRest) {
    ScoreNote *note = NextNoteSlot(st.score);
    if (!note) return false;
    note->startTick = st.position;
    note->lengthTicks = p.length;
    note->tempo = st.tempo;
    note->startSec =
        (static_cast<double>(st.position) - st.lastTempoTick) / 480.0 * 60.0 / st.tempo + st.lastTempoSeconds;
    note->lengthSec = static_cast<double>(p.length) / 480.0 * 60.0 / st.tempo;
    note->noteNum = p.noteNum;
    std::u16string lyric = ToU16(p.lyric, p.lyricLength);
    sorane::U16CopyN(note->lyric, 32, lyric.data(), lyric.size());
    sorane::U16Copy(note->alias, note->lyric);
    note->intensity = p.intensity;
    note->velocity = p.velocity;
    note->modulation = p.modulation;
    note->envelopeCount = p.envelopeCount;
    std::memcpy(note->envelope, p.envelope, sizeof(note->envelope));
    note->pbwCount = p.pbwCount;
    if (p.pbwCount > 0) {
      std::memcpy(note->pbw, p.pbw, sizeof(note->pbw));
      std::memcpy(note->pbs, p.pbs, sizeof(note->pbs));
      std::memcpy(note->pby, p.pby, sizeof(note->pby));
      std::memcpy(note->pbm, p.pbm, sizeof(note->pbm));
    }
    std::memcpy(note->vbr, p.vbr, sizeof(note->vbr));
    if (p.pitchCount > 0) {
      note->pitchList = static_cast<int32_t *>(std::malloc(static_cast<size_t>(p.pitchCount) * sizeof(int32_t)));
      if (!note->pitchList) return false;
      std::memcpy(note->pitchList, p.pitches, static_cast<size_t>(p.pitchCount) * sizeof(int32_t));
      note->pitchCount = p.pitchCount;
      note->pitchStartMs = p.hasPitchStart ? p.pitchStart : -p.preutterance;
    }
    // A letter of the note's flags overrides the same letter of the global flags.
    ParseJoinedFlags(st.globalFlags, st.globalFlagsLength, p.noteFlags, p.noteFlagsLength, note);
    ++st.score->noteCount;
  }
  int64_t next = static_cast<int64_t>(st.position) + p.length;
  st.position = SaturateInt32(next);
  p.Reset();
  return true;
}

// Copies the value into a fixed field, cut at a character boundary.
template <class Ch, size_t N>
size_t TakeText(Ch (&field)[N], const Ch *s, const Ch *end) {
  size_t n = CutValue(s, static_cast<size_t>(end - s), N - 1);
  std::memcpy(field, s, n * sizeof(Ch));
  field[n] = 0;
  return n;
}

// A section header that starts a note: any of seven characters ("[#0000]", "[#PREV]",
// "[#NEXT]"), and a numbered one of any length, so that a song of more than 10,000
// notes ("[#10000]" on) keeps its later notes. Other long headers ("[#DELETE]",
// "[#INSERT]", "[#VERSION]") are not.
template <class Ch>
bool IsNoteHeader(const Ch *line, size_t n) {
  if (n < 4 || line[0] != '[' || line[1] != '#' || line[n - 1] != ']') return false;
  if (n == 7) return true;
  for (size_t k = 2; k + 1 < n; ++k)
    if (line[k] < '0' || line[k] > '9') return false;
  return true;
}

enum class LineResult { kContinue, kRestartWide, kNoMemory };

template <class Ch>
LineResult HandleLine(UstState<Ch> &st, const Ch *line, size_t n) {
  Pending<Ch> &p = st.pending;
  const Ch *end = line + n;
  auto value = [&](const char *key) { return line + KeyLength(key); };

  if (StartsWith(line, n, "[#SETTING]")) {
    st.inSetting = true;
    st.settingSeen = true;
  } else if (StartsWith(line, n, "Charset=UTF-8")) {
    if constexpr (sizeof(Ch) == 1) return LineResult::kRestartWide;
  } else if (StartsWith(line, n, "VoiceDir=")) {
    const Ch *v = value("VoiceDir=");
    std::u16string dir = ToU16(v, static_cast<size_t>(end - v));
    sorane::U16CopyN(st.score->voiceDir, 260, dir.data(), dir.size());
  } else if (StartsWith(line, n, "Tempo=")) {
    double tempo = ReadDecimal(value("Tempo="), end);
    // A tempo of 0 or below (or no number) would make every later time infinite.
    if (tempo > 0.0 && std::isfinite(tempo)) st.pendingTempo = tempo;
  } else if (StartsWith(line, n, "Length=")) {
    int32_t length = ReadInteger(value("Length="), end);
    // A negative length would move later notes backwards; it counts as none.
    p.length = length < 0 ? 0 : length;
  } else if (StartsWith(line, n, "Lyric=")) {
    p.lyricLength = TakeText(p.lyric, value("Lyric="), end);
  } else if (StartsWith(line, n, "NoteNum=")) {
    p.noteNum = ReadInteger(value("NoteNum="), end);
  } else if (StartsWith(line, n, "PreUtterance=")) {
    p.preutterance = ReadInteger(value("PreUtterance="), end);
  } else if (StartsWith(line, n, "Intensity=")) {
    p.intensity = ReadInteger(value("Intensity="), end);
  } else if (StartsWith(line, n, "Velocity=")) {
    p.velocity = ReadInteger(value("Velocity="), end);
  } else if (StartsWith(line, n, "Modulation=")) {
    p.modulation = ReadInteger(value("Modulation="), end);
  } else if (StartsWith(line, n, "Envelope=")) {
    // Eleven values at most; the eighth is "%" (or a number UTAU keeps but never uses).
    std::memset(p.envelope, 0, sizeof(p.envelope));
    p.envelopeCount = ForEachItem(value("Envelope="), end, Ch(','), true, 11,
                                  [&](int32_t k, const Ch *a, const Ch *b) { p.envelope[k] = ReadDecimal(a, b); });
  } else if (StartsWith(line, n, "PBStart=")) {
    p.pitchStart = ReadInteger(value("PBStart="), end);
    p.hasPitchStart = true;
  } else if (StartsWith(line, n, "Piches=") || StartsWith(line, n, "Pitches=") ||
             StartsWith(line, n, "PitchBend=")) {
    const Ch *v = line;
    while (*v != '=') ++v;
    ++v;
    p.pitchCount = ForEachItem(v, end, Ch(','), true, static_cast<int32_t>(kPieceCapacity),
                               [&](int32_t k, const Ch *a, const Ch *b) { p.pitches[k] = ReadInteger(a, b); });
  } else if (StartsWith(line, n, "Flags=")) {
    const Ch *v = value("Flags=");
    if (st.inSetting)
      st.globalFlagsLength = TakeText(st.globalFlags, v, end);
    else
      p.noteFlagsLength = TakeText(p.noteFlags, v, end);
  } else if (StartsWith(line, n, "PBW=")) {
    std::memset(p.pbw, 0, sizeof(p.pbw));
    p.pbwCount = ForEachItem(value("PBW="), end, Ch(','), true, 5,
                             [&](int32_t k, const Ch *a, const Ch *b) { p.pbw[k] = ReadInteger(a, b); });
  } else if (StartsWith(line, n, "PBS=")) {
    std::memset(p.pbs, 0, sizeof(p.pbs));
    ForEachItem(value("PBS="), end, Ch(';'), true, 2, [&](int32_t k, const Ch *a, const Ch *b) {
      p.pbs[k] = (k == 0) ? ReadInteger(a, b) : ReadTenths(a, b);
    });
  } else if (StartsWith(line, n, "PBY=")) {
    std::memset(p.pby, 0, sizeof(p.pby));
    ForEachItem(value("PBY="), end, Ch(','), false, 4,
                [&](int32_t k, const Ch *a, const Ch *b) { p.pby[k] = ReadTenths(a, b); });
  } else if (StartsWith(line, n, "PBM=")) {
    std::memset(p.pbm, 0, sizeof(p.pbm));
    ForEachItem(value("PBM="), end, Ch(','), true, 5, [&](int32_t k, const Ch *a, const Ch *b) {
      if (a == b) return;
      // Shape letters are ASCII; any other character stands for no known shape.
      if constexpr (sizeof(Ch) == 1)
        p.pbm[k] = *a;
      else
        p.pbm[k] = (*a < 0x80) ? static_cast<char>(*a) : '?';
    });
  } else if (StartsWith(line, n, "VBR=")) {
    std::memset(p.vbr, 0, sizeof(p.vbr));
    ForEachItem(value("VBR="), end, Ch(','), true, 8,
                [&](int32_t k, const Ch *a, const Ch *b) { p.vbr[k] = ReadInteger(a, b); });
  } else if (n == 11 && StartsWith(line, n, "[#TRACKEND]")) {
    if (!CommitSection(st)) return LineResult::kNoMemory;
    st.trackEnd = true;
  } else if (IsNoteHeader(line, n)) {
    if (!CommitSection(st)) return LineResult::kNoMemory;
    st.inSetting = false;
  }
  return LineResult::kContinue;
}

// Reads the open file to its end (or to a "Charset=UTF-8" line of an 8-bit read).
// `piece` holds the first piece, already read.
template <class Ch>
int32_t ReadUstLines(Score *score, std::FILE *file, Ch *piece, size_t length, bool *restartWide) {
  DiscardNotes(score);
  // Its pending pitch list is 16 KiB, more than a reader should put on a stack.
  std::unique_ptr<UstState<Ch>> st(new (std::nothrow) UstState<Ch>());
  if (!st) return SORLIB_ERR_NO_MEMORY;
  st->score = score;
  try {
    while (length > 0) {
      LineResult r = HandleLine(*st, piece, TrimLineEnd(piece, length));
      if (r == LineResult::kRestartWide) {
        *restartWide = true;
        return SORLIB_OK;
      }
      if (r == LineResult::kNoMemory) return SORLIB_ERR_NO_MEMORY;
      length = ReadPiece(file, piece, false);
    }
  } catch (const std::bad_alloc &) {
    return SORLIB_ERR_NO_MEMORY;
  }
  return (st->settingSeen && st->trackEnd) ? SORLIB_OK : SORLIB_ERR_UST_FORMAT;
}

}  // namespace

int32_t ReadUstFile(Score *score, const char16_t *path) {
  if (!score || !path) return SORLIB_ERR_INVALID_ARG;
  size_t pathLength = sorane::U16Length(path);
  if (pathLength >= 5 && sorane::U16CompareNoCaseAscii(path + pathLength - 5, u".ustx") == 0)
    return ReadUstxFile(score, path);

  std::FILE *file = sorane::OpenFile(path, "rb");
  if (!file) return SORLIB_ERR_UST_OPEN;
  // A file saved as UTF-8 without a "Charset=UTF-8" line or a byte order mark is told
  // from code page 932 by its bytes, as an oto.ini is.
  if (sorane::LooksLikeUtf8(file, nullptr)) {
    std::fclose(file);
    return ReadUstFileWide(score, path);
  }
  std::rewind(file);
  char piece[kPieceCapacity];
  size_t length = ReadPiece(file, piece, true);
  if (ReadFailed(file, length)) {
    sorane::RecordSystemError();  // the read's own reason
    std::fclose(file);
    return SORLIB_ERR_UST_OPEN;
  }
  // A byte order mark says UTF-8 as plainly as a "Charset=UTF-8" line does.
  if (length >= 3 && static_cast<unsigned char>(piece[0]) == 0xEF && static_cast<unsigned char>(piece[1]) == 0xBB &&
      static_cast<unsigned char>(piece[2]) == 0xBF) {
    std::fclose(file);
    return ReadUstFileWide(score, path);
  }
  bool restartWide = false;
  int32_t result = ReadUstLines(score, file, piece, length, &restartWide);
  std::fclose(file);
  if (restartWide) return ReadUstFileWide(score, path);
  return result;
}

int32_t ReadUstFileWide(Score *score, const char16_t *path) {
  if (!score || !path) return SORLIB_ERR_INVALID_ARG;
  std::FILE *file = sorane::OpenFile(path, "rb");
  if (!file) return SORLIB_ERR_UST_OPEN;
  char16_t piece[kPieceCapacity];
  size_t length = ReadPiece(file, piece, true);
  if (ReadFailed(file, length)) {
    sorane::RecordSystemError();  // the read's own reason
    std::fclose(file);
    return SORLIB_ERR_UST_OPEN;
  }
  bool restartWide = false;
  int32_t result = ReadUstLines(score, file, piece, length, &restartWide);
  std::fclose(file);
  return result;
}

void ParseNoteFlags(const char *text, int32_t *g, int32_t *t, int32_t *B, int32_t *W, int32_t *S, int32_t *M,
                    int32_t *R) {
  static const char kLetters[7] = {'g', 't', 'B', 'W', 'S', 'M', 'R'};
  static const int32_t kLow[7] = {-100, -240, 0, 0, 0, 0, 0};
  static const int32_t kHigh[7] = {100, 240, 100, 100, 100, 2, 100};
  int32_t values[7] = {0, 0, 50, 0, 0, 0, 0};
  if (text) {
    size_t n = std::strlen(text);
    size_t i = 0;
    while (i < n) {
      char c = text[i];
      // The run after c up to the next ASCII letter; only its first 32 characters
      // matter, since a longer run gives no value.
      size_t j = i + 1;
      while (j < n && j - (i + 1) < 32 && !IsAsciiLetter(text[j])) ++j;
      size_t run = j - (i + 1);
      int32_t value = 0;
      size_t next = i + 1;
      if (run >= 1 && run <= 31 && (j == n || IsAsciiLetter(text[j]))) {
        value = ReadInteger(text + i + 1, text + j);
        next = j;
      }
      for (int k = 0; k < 7; ++k) {
        if (c != kLetters[k]) continue;
        values[k] = value < kLow[k] ? kLow[k] : value > kHigh[k] ? kHigh[k] : value;
        break;
      }
      i = next;
    }
  }
  int32_t *out[7] = {g, t, B, W, S, M, R};
  for (int k = 0; k < 7; ++k)
    if (out[k]) *out[k] = values[k];
}
