// The .ustx reader: not a YAML parser, but a line reader for the layout OpenUtau
// writes, recognising a fixed set of line beginnings (indentation included).
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/text.h"
#include "score/reader_support.h"
#include "score/score.h"
#include "score/ust_reader.h"

using namespace scoreread;

namespace {

// One sample per 5 ticks; this many cover a voice part of about six hours at 120 bpm.
// A damaged duration must not make the reader claim gigabytes.
constexpr int64_t kMaxExpressionSamples = int64_t{1} << 22;
// Notes before the first tempo point, or in a file without one, are timed at this.
constexpr double kDefaultBpm = 120.0;
constexpr size_t kLyricUnits = 32;

struct PitchPoint {
  int32_t x;  // ms from the note start
  int32_t y;  // cents
  char shape;
};

// One held stretch of an expression curve: samples [from, to) of `column` take value.
struct CurveOp {
  int32_t column;
  int32_t from;
  int32_t to;
  int32_t value;
};

int32_t ExpressionPoint::*const kColumns[7] = {&ExpressionPoint::dyn,  &ExpressionPoint::pitd, &ExpressionPoint::genc,
                                               &ExpressionPoint::brec, &ExpressionPoint::voic, &ExpressionPoint::grwc,
                                               &ExpressionPoint::mrpc};
const char *const kCurveNames[7] = {"    abbr: dyn",  "    abbr: pitd", "    abbr: genc", "    abbr: brec",
                                    "    abbr: voic", "    abbr: grwc", "    abbr: mrpc"};

struct LineSource {
  std::FILE *file;
  char16_t text[kPieceCapacity];
  size_t length = 0;
  bool atStart = true;

  bool Next() {
    size_t n = sorane::ReadUtf8TextPiece(file, text, kPieceCapacity, atStart);
    atStart = false;
    if (n == 0) return false;
    length = TrimLineEnd(text, n);
    return true;
  }
  bool Starts(const char *key) const { return StartsWith(text, length, key); }
  const char16_t *After(const char *key) const { return text + KeyLength(key); }
  const char16_t *End() const { return text + length; }
};

struct UstxState {
  Score *score = nullptr;
  // The pending note.
  int32_t duration = 0;
  int32_t tone = 0;
  char16_t lyric[kLyricUnits] = {};
  PitchPoint points[6] = {};
  int32_t pointCount = 0;
  int32_t vbr[8] = {};
  int32_t alt = 0;
  int32_t shift = 0;
  int32_t color = 0;
  // Positions of the current and the next note, and how many note lines came.
  int32_t position = 0;
  int32_t nextPosition = 0;
  int64_t noteLines = 0;
  int32_t tempoIndex = -1;  // -1: before the first tempo point
  bool singerSeen = false;
  bool partSeen = false;
  std::vector<CurveOp> curveOps;
};

const char16_t *Find(const char16_t *s, const char16_t *end, char16_t c) {
  while (s < end && *s != c) ++s;
  return s < end ? s : nullptr;
}

bool SameText(const char16_t *s, const char16_t *end, const char *ascii) {
  size_t n = static_cast<size_t>(end - s);
  return KeyLength(ascii) == n && StartsWith(s, n, ascii);
}

// Seconds of every tempo point from the ticks and bpm before it. Time 0 is tick 0:
// a first point after tick 0 follows a stretch at the default tempo.
void ComputeTempoSeconds(Score *score) {
  for (int32_t k = 0; k < score->tempoCount; ++k) {
    TempoPoint &t = score->tempos[k];
    if (k == 0) {
      t.seconds = t.tick > 0 ? static_cast<double>(t.tick) / 480.0 * 60.0 / kDefaultBpm : 0.0;
    } else {
      const TempoPoint &prev = score->tempos[k - 1];
      t.seconds = (static_cast<double>(t.tick) - prev.tick) / 480.0 * 60.0 / prev.bpm + prev.seconds;
    }
  }
}

// Moves the tempo index to the last point at or before tick. It normally only moves
// forward; it steps back for a note that starts before the previous one ended.
void LocateTempo(const Score *score, int32_t &index, double tick) {
  if (index >= score->tempoCount) index = score->tempoCount - 1;
  while (index + 1 < score->tempoCount && score->tempos[index + 1].tick <= tick) ++index;
  while (index >= 0 && score->tempos[index].tick > tick) --index;
}

double TimeAt(const Score *score, int32_t index, double tick, double *bpm) {
  double baseTick = 0.0, baseSeconds = 0.0;
  *bpm = kDefaultBpm;
  if (index >= 0) {
    const TempoPoint &t = score->tempos[index];
    baseTick = t.tick;
    baseSeconds = t.seconds;
    *bpm = t.bpm;
  }
  return (tick - baseTick) / 480.0 * 60.0 / *bpm + baseSeconds;
}

// Stores the pending note if it is one. False when memory runs out.
bool CommitNote(UstxState &st) {
  if (st.duration == 0 || st.tone == 0 || st.lyric[0] == 0) return true;
  Score *score = st.score;
  ScoreNote *note = NextNoteSlot(score);
  if (!note) return false;
  double start = st.position;
  double end = static_cast<double>(st.position) + st.duration;
  double bpm = kDefaultBpm;
  LocateTempo(score, st.tempoIndex, start);
  note->startSec = TimeAt(score, st.tempoIndex, start, &bpm);
  note->tempo = bpm;
  LocateTempo(score, st.tempoIndex, end);
  double endBpm = kDefaultBpm;
  note->lengthSec = TimeAt(score, st.tempoIndex, end, &endBpm) - note->startSec;

  note->startTick = st.position;
  note->lengthTicks = st.duration;
  note->noteNum = st.tone;
  sorane::U16Copy(note->lyric, st.lyric);
  sorane::U16Copy(note->alias, st.lyric);
  note->intensity = 100;
  note->flagB = 50;
  note->flagM = 2;  // always sung from its points and vibrato
  note->alt = st.alt;
  note->toneShift = st.shift;
  note->colorIndex = st.color;
  std::memcpy(note->vbr, st.vbr, sizeof(note->vbr));
  int32_t n = st.pointCount;
  if (n >= 2 && n <= 6) {
    note->pbwCount = n - 1;
    note->pbs[0] = st.points[0].x;
    note->pbs[1] = st.points[0].y;
    for (int32_t k = 0; k + 1 < n; ++k) {
      note->pbw[k] = SaturateInt32(static_cast<int64_t>(st.points[k + 1].x) - st.points[k].x);
      note->pbm[k] = st.points[k].shape;
      // The last point's height is not kept: the note returns to its own pitch.
      if (k >= 1) note->pby[k - 1] = st.points[k].y;
    }
  }
  ++score->noteCount;
  st.pointCount = 0;
  std::memset(st.points, 0, sizeof(st.points));
  std::memset(st.vbr, 0, sizeof(st.vbr));
  st.alt = st.shift = st.color = 0;
  return true;
}

void ReadPitchPoint(UstxState &st, const char16_t *s, const char16_t *end) {
  if (st.pointCount >= 6) return;
  PitchPoint point{};
  const char16_t *comma = Find(s, end, u',');
  point.x = ReadInteger(s, comma ? comma : end);
  if (comma) {
    const char16_t *colon = Find(comma + 1, end, u':');
    if (colon) {
      const char16_t *comma2 = Find(colon + 1, end, u',');
      point.y = ReadTenths(colon + 1, comma2 ? comma2 : end);
      const char16_t *colon2 = comma2 ? Find(comma2 + 1, end, u':') : nullptr;
      if (colon2) {
        if (SameText(colon2, end, ": io}"))
          point.shape = 's';
        else if (SameText(colon2, end, ": i}"))
          point.shape = 'j';
        else if (SameText(colon2, end, ": o}"))
          point.shape = 'r';
      }
    }
  }
  st.points[st.pointCount++] = point;
}

void ReadVibrato(UstxState &st, const char16_t *s, const char16_t *end) {
  for (int k = 0; k < 8; ++k) {
    const char16_t *colon = Find(s, end, u':');
    if (!colon) return;
    const char16_t *close = Find(colon + 1, end, k == 7 ? u'}' : u',');
    if (!close) return;
    st.vbr[k] = ReadInteger(colon + 1, close);
    s = close + 1;
  }
}

// The integer before the closing "}" of a phoneme expression line.
int32_t ReadExpressionValue(const char16_t *s, const char16_t *end) {
  const char16_t *close = Find(s, end, u'}');
  return close ? ReadInteger(s, close) : 0;
}

// Reads the tempo list after a "tempos:" line. True when a line that is not part of
// the list was read; it stays in `src` for the caller. False at the end of the file.
bool ReadTempoList(UstxState &st, LineSource &src, bool *noMemory) {
  Score *score = st.score;
  std::free(score->tempos);
  score->tempos = static_cast<TempoPoint *>(std::calloc(kScoreGrowth, sizeof(TempoPoint)));
  score->tempoCount = 0;
  score->tempoCapacity = score->tempos ? kScoreGrowth : 0;
  st.tempoIndex = -1;
  if (!score->tempos) {
    *noMemory = true;
    return false;
  }
  int32_t tick = 0;
  bool more = false;
  while ((more = src.Next())) {
    if (src.Starts("- position: ")) {
      tick = ReadInteger(src.After("- position: "), src.End());
    } else if (src.Starts("  bpm: ")) {
      double bpm = ReadDecimal(src.After("  bpm: "), src.End());
      // A tempo of 0 or below would make every later time infinite; it is skipped.
      if (!(bpm > 0.0 && std::isfinite(bpm))) continue;
      if (score->tempoCount == score->tempoCapacity) {
        if (score->tempoCapacity > INT32_MAX - kScoreGrowth) continue;
        int32_t capacity = score->tempoCapacity + kScoreGrowth;
        void *grown = std::realloc(score->tempos, static_cast<size_t>(capacity) * sizeof(TempoPoint));
        if (!grown) {
          *noMemory = true;
          break;
        }
        score->tempos = static_cast<TempoPoint *>(grown);
        score->tempoCapacity = capacity;
      }
      score->tempos[score->tempoCount++] = TempoPoint{tick, bpm, 0.0};
    } else {
      break;
    }
  }
  // Computed here as well, so that a file without a part position still has times.
  ComputeTempoSeconds(score);
  return more && !*noMemory;
}

void ShiftTempos(Score *score, int32_t partPosition) {
  for (int32_t k = 0; k < score->tempoCount; ++k) {
    int64_t tick = static_cast<int64_t>(score->tempos[k].tick) - partPosition;
    score->tempos[k].tick = tick < 0 ? 0 : SaturateInt32(tick);
  }
  ComputeTempoSeconds(score);
}

void AddCurve(UstxState &st, int32_t column, const std::vector<int32_t> &xs, const std::vector<int32_t> &ys) {
  size_t n = xs.size() < ys.size() ? xs.size() : ys.size();
  if (n < 2) return;  // a single point changes nothing
  int64_t count = st.score->expressionCount;
  auto add = [&](int64_t from, int64_t to, int32_t value) {
    if (from < 0) from = 0;
    if (to > count) to = count;
    if (from >= to) return;
    st.curveOps.push_back(CurveOp{column, static_cast<int32_t>(from), static_cast<int32_t>(to), value});
  };
  for (size_t k = 0; k + 1 < n; ++k) add(xs[k] / 5, xs[k + 1] / 5, ys[k]);
  add(xs[n - 1] / 5, static_cast<int64_t>(xs[n - 1] / 5) + 1, ys[n - 1]);
}

// Reads the curve block after a "  curves:" line; the return value as for the tempo list.
bool ReadCurveBlock(UstxState &st, LineSource &src) {
  enum { kNone, kXs, kYs } state = kNone;
  std::vector<int32_t> xs, ys;
  while (src.Next()) {
    if (src.Starts("  - xs:")) {
      state = kXs;
    } else if (src.Starts("    ys:")) {
      state = kYs;
    } else if (src.Starts("    - ")) {
      int32_t v = ReadInteger(src.After("    - "), src.End());
      if (state == kXs) xs.push_back(v);
      if (state == kYs) ys.push_back(v);
    } else if (src.Starts("    abbr: ")) {
      for (int32_t c = 0; c < 7; ++c) {
        if (!src.Starts(kCurveNames[c])) continue;
        AddCurve(st, c, xs, ys);
        break;
      }
      xs.clear();
      ys.clear();
      state = kNone;
    } else {
      return true;
    }
  }
  return false;
}

// Paints the collected curve stretches into the expression samples. Later stretches
// win over earlier ones; painting them backwards and skipping painted samples keeps
// the work linear however the points of a damaged file overlap.
void PaintCurves(UstxState &st) {
  Score *score = st.score;
  if (st.curveOps.empty() || !score->expressions) return;
  int32_t count = score->expressionCount;
  std::vector<int32_t> next(static_cast<size_t>(count) + 1);
  auto find = [&](int32_t i) {
    while (next[i] != i) {
      next[i] = next[next[i]];
      i = next[i];
    }
    return i;
  };
  for (int32_t c = 0; c < 7; ++c) {
    bool used = false;
    for (const CurveOp &op : st.curveOps) used = used || op.column == c;
    if (!used) continue;
    for (int32_t i = 0; i <= count; ++i) next[i] = i;
    for (size_t k = st.curveOps.size(); k-- > 0;) {
      const CurveOp &op = st.curveOps[k];
      if (op.column != c) continue;
      for (int32_t i = find(op.from); i < op.to; i = find(i)) {
        score->expressions[i].*kColumns[c] = op.value;
        next[i] = i + 1;
      }
    }
  }
}

// Starts the voice part: one expression sample per 5 ticks, all curves neutral.
bool StartVoicePart(UstxState &st, int32_t duration) {
  Score *score = st.score;
  std::free(score->expressions);
  score->expressions = nullptr;
  score->expressionCount = 0;
  st.curveOps.clear();
  int64_t count = duration / 5;
  if (count <= 0) return true;
  if (count > kMaxExpressionSamples) count = kMaxExpressionSamples;
  score->expressions = static_cast<ExpressionPoint *>(std::calloc(static_cast<size_t>(count), sizeof(ExpressionPoint)));
  if (!score->expressions) return false;
  for (int64_t i = 0; i < count; ++i) {
    score->expressions[i].voic = 100;
    score->expressions[i].mrpc = 100;
  }
  score->expressionCount = static_cast<int32_t>(count);
  return true;
}

int32_t ReadLines(UstxState &st, LineSource &src) {
  Score *score = st.score;
  bool have = true;  // the first line is already in src
  while (have) {
    bool keep = false;  // an inner list ended on a line the main table must see
    if (src.Starts("- singer: ")) {
      if (!st.singerSeen) {
        st.singerSeen = true;
        std::u16string dir = u"%VOICE%";
        dir.append(src.After("- singer: "), src.End());
        sorane::U16CopyN(score->voiceDir, 260, dir.data(), dir.size());
      }
    } else if (src.Starts("- duration: ")) {
      if (st.partSeen) break;  // a second part: the file ends here for the reader
      st.partSeen = true;
      if (!StartVoicePart(st, ReadInteger(src.After("- duration: "), src.End()))) return SORLIB_ERR_NO_MEMORY;
    } else if (src.Starts("  position: ")) {
      ShiftTempos(score, ReadInteger(src.After("  position: "), src.End()));
    } else if (src.Starts("tempos:")) {
      bool noMemory = false;
      keep = ReadTempoList(st, src, &noMemory);
      if (noMemory) return SORLIB_ERR_NO_MEMORY;
      if (!keep) break;
    } else if (src.Starts("  - position: ")) {
      int32_t value = ReadInteger(src.After("  - position: "), src.End());
      if (st.noteLines == 0) {
        st.position = value;
      } else {
        st.nextPosition = value;
        if (!CommitNote(st)) return SORLIB_ERR_NO_MEMORY;
        st.position = st.nextPosition;
      }
      ++st.noteLines;
    } else if (src.Starts("    duration: ")) {
      st.duration = ReadInteger(src.After("    duration: "), src.End());
    } else if (src.Starts("    tone: ")) {
      st.tone = ReadInteger(src.After("    tone: "), src.End());
    } else if (src.Starts("    lyric: ")) {
      const char16_t *v = src.After("    lyric: ");
      sorane::U16CopyN(st.lyric, kLyricUnits, v, static_cast<size_t>(src.End() - v));
    } else if (src.Starts("      - {x: ")) {
      ReadPitchPoint(st, src.After("      - {x: "), src.End());
    } else if (src.Starts("    vibrato: {")) {
      ReadVibrato(st, src.After("    vibrato: {"), src.End());
    } else if (src.Starts("    - {index: 0, abbr: alt, value:")) {
      st.alt = ReadExpressionValue(src.After("    - {index: 0, abbr: alt, value:"), src.End());
    } else if (src.Starts("    - {index: 0, abbr: shft, value:")) {
      st.shift = ReadExpressionValue(src.After("    - {index: 0, abbr: shft, value:"), src.End());
    } else if (src.Starts("    - {index: 0, abbr: clr, value:")) {
      st.color = ReadExpressionValue(src.After("    - {index: 0, abbr: clr, value:"), src.End());
    } else if (src.Starts("  curves:")) {
      if (!CommitNote(st)) return SORLIB_ERR_NO_MEMORY;
      if (!src.Starts("  curves: []")) {
        keep = ReadCurveBlock(st, src);
        if (!keep) break;
      }
    }
    if (!keep) have = src.Next();
  }
  return SORLIB_OK;
}

}  // namespace

int32_t ReadUstxFile(Score *score, const char16_t *path) {
  if (!score || !path) return SORLIB_ERR_INVALID_ARG;
  std::FILE *file = sorane::OpenFile(path, "rb");
  if (!file) return SORLIB_ERR_UST_OPEN;
  std::unique_ptr<LineSource> src(new (std::nothrow) LineSource{file, {}, 0, true});
  if (!src) {
    std::fclose(file);
    return SORLIB_ERR_NO_MEMORY;
  }
  bool have = src->Next();
  if (!have && std::ferror(file)) {
    std::fclose(file);
    return SORLIB_ERR_UST_OPEN;
  }
  // As the 8-bit ("A") functions do: later conversions use the user's locale.
  std::setlocale(LC_CTYPE, "");
  DiscardNotes(score);
  int32_t result = SORLIB_OK;
  UstxState st;
  st.score = score;
  try {
    if (have) result = ReadLines(st, *src);
    PaintCurves(st);
  } catch (const std::bad_alloc &) {
    result = SORLIB_ERR_NO_MEMORY;
  }
  std::fclose(file);
  return result;
}
