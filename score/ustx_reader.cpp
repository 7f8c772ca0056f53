// The .ustx reader: not a YAML parser, but a line reader for the layout OpenUtau
// writes, recognising a fixed set of line beginnings (indentation included).
//
// The whole file is read first, every voice part of every track kept as read; then
// the chosen track's parts are put in time order into the score. Song time 0 is the
// start of the earliest voice part of the file, so that the tracks of one file line
// up and a file of one part starts singing at once, as it always has.
#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/system_error.h"
#include "platform/text.h"
#include "score/reader_support.h"
#include "score/score.h"
#include "score/ust_reader.h"

using namespace scoreread;

namespace {

// One sample per 5 ticks; this many cover a voice track of about six hours at 120 bpm.
// A damaged duration or position must not make the reader claim gigabytes.
constexpr int64_t kMaxExpressionSamples = int64_t{1} << 22;
// Notes before the first tempo point, or in a file without one, are timed at this.
constexpr double kDefaultBpm = 120.0;
constexpr size_t kLyricUnits = 32;

struct PitchPoint {
  int32_t x;  // ms from the note start
  int32_t y;  // cents
  char shape;
};

// A note as its part holds it, before it is timed.
struct PartNote {
  int32_t position;  // ticks from the part start
  int32_t duration;
  int32_t tone;
  char16_t lyric[kLyricUnits];
  PitchPoint points[6];
  int32_t pointCount;
  int32_t vbr[8];
  int32_t alt, shift, color;
  int32_t volume, velocity, modulation;  // percent
};

// One curve of a part as the file lists it: points in the file's order.
struct PartCurve {
  int32_t column;
  std::vector<int32_t> xs, ys;
};

struct VoicePart {
  int32_t duration = 0;
  int32_t trackNo = 0;
  int32_t position = 0;
  std::vector<PartNote> notes;
  std::vector<PartCurve> curves;
};

struct TrackEntry {
  std::u16string singer;
  double volumeDb = 0.0;
  double pan = 0.0;
  bool mute = false;
};

int32_t ExpressionPoint::*const kColumns[7] = {&ExpressionPoint::dyn,  &ExpressionPoint::pitd, &ExpressionPoint::genc,
                                               &ExpressionPoint::brec, &ExpressionPoint::voic, &ExpressionPoint::grwc,
                                               &ExpressionPoint::mrpc};
const char *const kCurveNames[7] = {"    abbr: dyn",  "    abbr: pitd", "    abbr: genc", "    abbr: brec",
                                    "    abbr: voic", "    abbr: grwc", "    abbr: mrpc"};
// What a sample of each column holds where no curve says otherwise.
constexpr int32_t kNeutral[7] = {0, 0, 0, 0, 100, 0, 100};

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

// Everything the file holds that the score needs, for every track.
struct UstxFile {
  std::vector<TempoPoint> tempos;
  std::vector<TrackEntry> tracks;
  std::vector<VoicePart> parts;
};

struct UstxState {
  UstxFile *file = nullptr;
  VoicePart *part = nullptr;  // the voice part being read; null outside one
  bool inWaveParts = false;
  bool inTracks = false;
  // The pending note. Only a stored note resets its points, vibrato and expressions:
  // a note that is not stored passes them on to the next one, as it always has.
  PartNote pending = {};
  bool open = false;  // a note line came since the last commit
};

void ResetPendingExtras(PartNote &p) {
  p.pointCount = 0;
  std::memset(p.points, 0, sizeof(p.points));
  std::memset(p.vbr, 0, sizeof(p.vbr));
  p.alt = p.shift = p.color = 0;
  p.volume = p.velocity = 100;
  p.modulation = 0;
}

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

// Keeps the pending note in its part if it is one.
void CommitNote(UstxState &st) {
  PartNote &p = st.pending;
  if (!st.open) return;
  st.open = false;
  if (p.duration == 0 || p.tone == 0 || p.lyric[0] == 0 || !st.part) return;
  st.part->notes.push_back(p);
  ResetPendingExtras(p);
}

// Stores a kept note into the score at `position` ticks of song time.
bool StoreNote(Score *score, const PartNote &p, int32_t position, int32_t &tempoIndex) {
  ScoreNote *note = NextNoteSlot(score);
  if (!note) return false;
  double start = position;
  double end = static_cast<double>(position) + p.duration;
  double bpm = kDefaultBpm;
  LocateTempo(score, tempoIndex, start);
  note->startSec = TimeAt(score, tempoIndex, start, &bpm);
  note->tempo = bpm;
  LocateTempo(score, tempoIndex, end);
  double endBpm = kDefaultBpm;
  note->lengthSec = TimeAt(score, tempoIndex, end, &endBpm) - note->startSec;

  note->startTick = position;
  note->lengthTicks = p.duration;
  note->noteNum = p.tone;
  sorane::U16Copy(note->lyric, p.lyric);
  sorane::U16Copy(note->alias, p.lyric);
  note->intensity = p.volume;
  note->velocity = p.velocity;
  note->modulation = p.modulation;
  note->flagB = 50;
  note->flagM = 2;  // always sung from its points and vibrato
  note->alt = p.alt;
  note->toneShift = p.shift;
  note->colorIndex = p.color;
  std::memcpy(note->vbr, p.vbr, sizeof(note->vbr));
  int32_t n = p.pointCount;
  if (n >= 2 && n <= 6) {
    note->pbwCount = n - 1;
    note->pbs[0] = p.points[0].x;
    note->pbs[1] = p.points[0].y;
    for (int32_t k = 0; k + 1 < n; ++k) {
      note->pbw[k] = SaturateInt32(static_cast<int64_t>(p.points[k + 1].x) - p.points[k].x);
      note->pbm[k] = p.points[k].shape;
      // The last point's height is not kept: the note returns to its own pitch.
      if (k >= 1) note->pby[k - 1] = p.points[k].y;
    }
  }
  ++score->noteCount;
  return true;
}

void ReadPitchPoint(PartNote &p, const char16_t *s, const char16_t *end) {
  if (p.pointCount >= 6) return;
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
  p.points[p.pointCount++] = point;
}

void ReadVibrato(PartNote &p, const char16_t *s, const char16_t *end) {
  for (int k = 0; k < 8; ++k) {
    const char16_t *colon = Find(s, end, u':');
    if (!colon) return;
    const char16_t *close = Find(colon + 1, end, k == 7 ? u'}' : u',');
    if (!close) return;
    p.vbr[k] = ReadInteger(colon + 1, close);
    s = close + 1;
  }
}

// The integer before the closing "}" of a phoneme expression line.
int32_t ReadExpressionValue(const char16_t *s, const char16_t *end) {
  const char16_t *close = Find(s, end, u'}');
  return close ? ReadInteger(s, close) : 0;
}

// The note expressions of the first phoneme that the score keeps.
struct NoteExpression {
  const char *key;
  int32_t PartNote::*field;
};
const NoteExpression kNoteExpressions[] = {
    {"    - {index: 0, abbr: alt, value:", &PartNote::alt},
    {"    - {index: 0, abbr: shft, value:", &PartNote::shift},
    {"    - {index: 0, abbr: clr, value:", &PartNote::color},
    {"    - {index: 0, abbr: vol, value:", &PartNote::volume},
    {"    - {index: 0, abbr: vel, value:", &PartNote::velocity},
    {"    - {index: 0, abbr: mod, value:", &PartNote::modulation},
};

// Reads the tempo list after a "tempos:" line. True when a line that is not part of
// the list was read; it stays in `src` for the caller. False at the end of the file.
bool ReadTempoList(UstxState &st, LineSource &src) {
  std::vector<TempoPoint> &tempos = st.file->tempos;
  tempos.clear();
  int32_t tick = 0;
  bool more = false;
  while ((more = src.Next())) {
    if (src.Starts("- position: ")) {
      tick = ReadInteger(src.After("- position: "), src.End());
    } else if (src.Starts("  bpm: ")) {
      double bpm = ReadDecimal(src.After("  bpm: "), src.End());
      // A tempo of 0 or below would make every later time infinite; it is skipped.
      if (!(bpm > 0.0 && std::isfinite(bpm))) continue;
      if (tempos.size() >= static_cast<size_t>(INT32_MAX - kScoreGrowth)) continue;
      tempos.push_back(TempoPoint{tick, bpm, 0.0});
    } else {
      break;
    }
  }
  return more;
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
        size_t n = std::min(xs.size(), ys.size());
        if (st.part && n > 0) {
          xs.resize(n);
          ys.resize(n);
          st.part->curves.push_back(PartCurve{c, std::move(xs), std::move(ys)});
        }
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

bool ReadBool(const char16_t *s, const char16_t *end) { return SameText(s, end, "true"); }

void ReadLines(UstxState &st, LineSource &src) {
  UstxFile &file = *st.file;
  bool have = true;  // the first line is already in src
  while (have) {
    bool keep = false;  // an inner list ended on a line the main table must see
    TrackEntry *track = st.inTracks && !file.tracks.empty() ? &file.tracks.back() : nullptr;
    // A line at the left margin that is no list item starts another top-level table.
    if (src.length > 0 && src.text[0] != u' ' && src.text[0] != u'-') st.inTracks = src.Starts("tracks:");
    if (src.Starts("- singer: ") || (st.inTracks && src.Starts("- "))) {
      // Every list item of the track list is a track, with a singer or without.
      file.tracks.emplace_back();
      if (src.Starts("- singer: ")) file.tracks.back().singer.assign(src.After("- singer: "), src.End());
    } else if (track && src.Starts("  singer: ")) {
      track->singer.assign(src.After("  singer: "), src.End());
    } else if (track && src.Starts("  volume: ")) {
      track->volumeDb = ReadDecimal(src.After("  volume: "), src.End());
    } else if (track && src.Starts("  pan: ")) {
      track->pan = ReadDecimal(src.After("  pan: "), src.End());
    } else if (track && src.Starts("  mute: ")) {
      track->mute = ReadBool(src.After("  mute: "), src.End());
    } else if (src.Starts("voice_parts:")) {
      st.inWaveParts = false;
    } else if (src.Starts("wave_parts:")) {
      CommitNote(st);
      st.inWaveParts = true;
      st.part = nullptr;
    } else if (src.Starts("- duration: ")) {
      CommitNote(st);
      st.part = nullptr;
      if (!st.inWaveParts) {
        file.parts.emplace_back();
        st.part = &file.parts.back();
        st.part->duration = ReadInteger(src.After("- duration: "), src.End());
      }
    } else if (st.part && src.Starts("  track_no: ")) {
      st.part->trackNo = ReadInteger(src.After("  track_no: "), src.End());
    } else if (st.part && src.Starts("  position: ")) {
      st.part->position = ReadInteger(src.After("  position: "), src.End());
    } else if (src.Starts("tempos:")) {
      keep = ReadTempoList(st, src);
      if (!keep) break;
    } else if (src.Starts("  - position: ")) {
      int32_t value = ReadInteger(src.After("  - position: "), src.End());
      CommitNote(st);
      st.pending.position = value;
      st.open = true;
    } else if (src.Starts("    duration: ")) {
      st.pending.duration = ReadInteger(src.After("    duration: "), src.End());
    } else if (src.Starts("    tone: ")) {
      st.pending.tone = ReadInteger(src.After("    tone: "), src.End());
    } else if (src.Starts("    lyric: ")) {
      const char16_t *v = src.After("    lyric: ");
      sorane::U16CopyN(st.pending.lyric, kLyricUnits, v, static_cast<size_t>(src.End() - v));
    } else if (src.Starts("      - {x: ")) {
      ReadPitchPoint(st.pending, src.After("      - {x: "), src.End());
    } else if (src.Starts("    vibrato: {")) {
      ReadVibrato(st.pending, src.After("    vibrato: {"), src.End());
    } else if (src.Starts("    - {index: 0, abbr: ")) {
      for (const NoteExpression &e : kNoteExpressions) {
        if (!src.Starts(e.key)) continue;
        st.pending.*e.field = ReadExpressionValue(src.After(e.key), src.End());
        break;
      }
    } else if (src.Starts("  curves:")) {
      CommitNote(st);
      if (!src.Starts("  curves: []")) {
        keep = ReadCurveBlock(st, src);
        if (!keep) break;
      }
    }
    if (!keep) have = src.Next();
  }
}

// Reads the whole file. SORLIB_UST_OPEN when it cannot be read from its start.
int32_t ReadWholeFile(const char16_t *path, UstxFile &out) {
  std::FILE *file = sorane::OpenFile(path, "rb");
  if (!file) return SORLIB_ERR_UST_OPEN;
  std::unique_ptr<LineSource> src(new (std::nothrow) LineSource{file, {}, 0, true});
  if (!src) {
    std::fclose(file);
    return SORLIB_ERR_NO_MEMORY;
  }
  bool have = src->Next();
  if (!have && std::ferror(file)) {
    sorane::RecordSystemError();  // the read's own reason
    std::fclose(file);
    return SORLIB_ERR_UST_OPEN;
  }
  int32_t result = SORLIB_OK;
  try {
    UstxState st;
    st.file = &out;
    ResetPendingExtras(st.pending);
    if (have) ReadLines(st, *src);
    CommitNote(st);  // a note that ends the file has no line after it to close it
  } catch (const std::bad_alloc &) {
    result = SORLIB_ERR_NO_MEMORY;
  }
  std::fclose(file);
  return result;
}

// The track numbers that hold a voice part, in order: the file's voice tracks.
std::vector<int32_t> VoiceTrackNumbers(const UstxFile &file) {
  std::vector<int32_t> numbers;
  numbers.reserve(file.parts.size());
  for (const VoicePart &part : file.parts) numbers.push_back(part.trackNo);
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

int32_t Clamp32(int64_t v) { return SaturateInt32(v); }

// The value at part tick x of the segment from point k to point k + 1, rounded to the
// nearest integer (halves away from zero).
int32_t Interpolate(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t x) {
  const double v = static_cast<double>(y0) + static_cast<double>(y1 - y0) * static_cast<double>(x - x0) /
                                                 static_cast<double>(x1 - x0);
  return Clamp32(static_cast<int64_t>(std::lround(v)));
}

// Samples [first, end) of one column, and what they take: a straight line between
// two points of a curve, or a point's value held.
struct CurveStretch {
  int32_t first, end;
  int64_t x0, y0, x1, y1;  // in ticks of the part; x1 == x0 for a held value
  int64_t partStart;       // song tick of the part's start
  int32_t ValueAt(int32_t sample) const {
    if (x1 == x0) return Clamp32(y0);
    return Interpolate(x0, y0, x1, y1, int64_t{sample} * 5 - partStart);
  }
};

// The samples whose song tick lies in [fromTick, toTick), limited to [0, count).
bool SampleRange(int64_t fromTick, int64_t toTick, int32_t count, int32_t &first, int32_t &end) {
  // A sample stands for tick 5 i: the first at or after fromTick, up to before toTick.
  int64_t a = fromTick <= 0 ? 0 : (fromTick + 4) / 5;
  int64_t b = toTick <= 0 ? 0 : (toTick + 4) / 5;
  if (a < 0) a = 0;
  if (b > count) b = count;
  if (a >= b) return false;
  first = static_cast<int32_t>(a);
  end = static_cast<int32_t>(b);
  return true;
}

// The stretches of one curve: a line between every two successive points, and the last
// point held to the part's end (a single point holds from its place on). Points are
// taken in the file's order, so that a damaged curve whose x values run backwards or
// repeat draws what its order says; later stretches win where they overlap.
void AddCurveStretches(const PartCurve &curve, int64_t partStart, int64_t partEnd, int32_t count,
                       std::vector<CurveStretch> &out) {
  const size_t n = curve.xs.size();
  auto add = [&](int64_t fromX, int64_t toX, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    int64_t fromTick = std::max(partStart + fromX, partStart);
    int64_t toTick = std::min(partStart + toX, partEnd);
    CurveStretch s{0, 0, x0, y0, x1, y1, partStart};
    if (SampleRange(fromTick, toTick, count, s.first, s.end)) out.push_back(s);
  };
  for (size_t k = 0; k + 1 < n; ++k) {
    int64_t x0 = curve.xs[k], x1 = curve.xs[k + 1];
    if (x1 > x0) add(x0, x1, x0, curve.ys[k], x1, curve.ys[k + 1]);
  }
  int64_t last = curve.xs[n - 1];
  add(last, partEnd - partStart, last, curve.ys[n - 1], last, curve.ys[n - 1]);
}

// Paints the stretches of one column. Later stretches win over earlier ones; painting
// them backwards and skipping painted samples keeps the work linear however the points
// of a damaged file overlap.
void PaintColumn(Score *score, int32_t column, const std::vector<CurveStretch> &stretches, std::vector<int32_t> &next) {
  const int32_t count = score->expressionCount;
  for (int32_t i = 0; i <= count; ++i) next[i] = i;
  auto find = [&](int32_t i) {
    while (next[i] != i) {
      next[i] = next[next[i]];
      i = next[i];
    }
    return i;
  };
  for (size_t k = stretches.size(); k-- > 0;) {
    const CurveStretch &s = stretches[k];
    for (int32_t i = find(s.first); i < s.end; i = find(i)) {
      score->expressions[i].*kColumns[column] = s.ValueAt(i);
      next[i] = i + 1;
    }
  }
}

// The expression samples of the track: one per 5 ticks from song time 0 to the end of
// its last part, neutral where no curve of a part says otherwise.
bool BuildExpressions(Score *score, const std::vector<const VoicePart *> &parts, int64_t origin) {
  std::free(score->expressions);
  score->expressions = nullptr;
  score->expressionCount = 0;
  int64_t endTick = 0;
  for (const VoicePart *part : parts)
    endTick = std::max(endTick, static_cast<int64_t>(part->position) - origin + part->duration);
  int64_t count = endTick / 5;
  if (count <= 0) return true;
  if (count > kMaxExpressionSamples) count = kMaxExpressionSamples;
  score->expressions = static_cast<ExpressionPoint *>(std::calloc(static_cast<size_t>(count), sizeof(ExpressionPoint)));
  if (!score->expressions) return false;
  for (int64_t i = 0; i < count; ++i) {
    score->expressions[i].voic = kNeutral[4];
    score->expressions[i].mrpc = kNeutral[6];
  }
  score->expressionCount = static_cast<int32_t>(count);

  std::vector<CurveStretch> stretches;
  std::vector<int32_t> next;
  for (int32_t c = 0; c < 7; ++c) {
    stretches.clear();
    for (const VoicePart *part : parts) {
      const int64_t start = static_cast<int64_t>(part->position) - origin;
      for (const PartCurve &curve : part->curves)
        if (curve.column == c) AddCurveStretches(curve, start, start + part->duration, score->expressionCount, stretches);
    }
    if (stretches.empty()) continue;
    if (next.empty()) next.resize(static_cast<size_t>(count) + 1);
    PaintColumn(score, c, stretches, next);
  }
  return true;
}

bool StoreTempos(Score *score, const std::vector<TempoPoint> &tempos, int64_t origin) {
  std::free(score->tempos);
  score->tempoCount = 0;
  score->tempoCapacity = 0;
  const size_t capacity = std::max<size_t>(kScoreGrowth, (tempos.size() + kScoreGrowth - 1) / kScoreGrowth * kScoreGrowth);
  score->tempos = static_cast<TempoPoint *>(std::calloc(capacity, sizeof(TempoPoint)));
  if (!score->tempos) return false;
  score->tempoCapacity = static_cast<int32_t>(capacity);
  // Points before song time 0 all move to it: the last of them is the tempo there.
  for (const TempoPoint &t : tempos) {
    int64_t tick = static_cast<int64_t>(t.tick) - origin;
    score->tempos[score->tempoCount++] = TempoPoint{tick < 0 ? 0 : SaturateInt32(tick), t.bpm, 0.0};
  }
  ComputeTempoSeconds(score);
  return true;
}

// Puts voice track `voiceTrack` of the file into the score.
int32_t FillScore(Score *score, const UstxFile &file, int32_t voiceTrack) {
  const std::vector<int32_t> numbers = VoiceTrackNumbers(file);
  if (voiceTrack < 0 || (voiceTrack > 0 && static_cast<size_t>(voiceTrack) >= numbers.size()))
    return SORLIB_ERR_INVALID_ARG;
  const int32_t trackNo = numbers.empty() ? 0 : numbers[static_cast<size_t>(voiceTrack)];

  int64_t origin = 0;
  for (size_t k = 0; k < file.parts.size(); ++k)
    origin = k == 0 ? file.parts[k].position : std::min<int64_t>(origin, file.parts[k].position);

  std::vector<const VoicePart *> parts;
  for (const VoicePart &part : file.parts)
    if (part.trackNo == trackNo) parts.push_back(&part);
  std::stable_sort(parts.begin(), parts.end(),
                   [](const VoicePart *a, const VoicePart *b) { return a->position < b->position; });
  for (size_t k = 0; k + 1 < parts.size(); ++k)
    if (static_cast<int64_t>(parts[k]->position) + std::max(parts[k]->duration, 0) > parts[k + 1]->position)
      return SORLIB_ERR_USTX_PART_OVERLAP;

  if (trackNo >= 0 && static_cast<size_t>(trackNo) < file.tracks.size()) {
    std::u16string dir = u"%VOICE%" + file.tracks[static_cast<size_t>(trackNo)].singer;
    sorane::U16CopyN(score->voiceDir, 260, dir.data(), dir.size());
  }
  if (!file.tempos.empty() || score->tempos) {
    if (!StoreTempos(score, file.tempos, origin)) return SORLIB_ERR_NO_MEMORY;
  }
  int32_t tempoIndex = -1;
  for (const VoicePart *part : parts) {
    const int64_t start = static_cast<int64_t>(part->position) - origin;
    for (const PartNote &note : part->notes)
      if (!StoreNote(score, note, SaturateInt32(start + note.position), tempoIndex)) return SORLIB_ERR_NO_MEMORY;
  }
  if (!BuildExpressions(score, parts, origin)) return SORLIB_ERR_NO_MEMORY;
  return SORLIB_OK;
}

}  // namespace

int32_t ReadUstxTrack(Score *score, const char16_t *path, int32_t voiceTrack, UstxTrackMix *mix) {
  if (!score || !path) return SORLIB_ERR_INVALID_ARG;
  UstxFile file;
  int32_t result = ReadWholeFile(path, file);
  if (result != SORLIB_OK) return result;
  // As the 8-bit ("A") functions do: later conversions use the user's locale.
  std::setlocale(LC_CTYPE, "");
  DiscardNotes(score);
  try {
    result = FillScore(score, file, voiceTrack);
    if (result == SORLIB_OK && mix) {
      const std::vector<int32_t> numbers = VoiceTrackNumbers(file);
      const int32_t trackNo = numbers.empty() ? 0 : numbers[static_cast<size_t>(voiceTrack)];
      *mix = UstxTrackMix{};
      if (trackNo >= 0 && static_cast<size_t>(trackNo) < file.tracks.size()) {
        const TrackEntry &t = file.tracks[static_cast<size_t>(trackNo)];
        mix->volumeDb = std::isfinite(t.volumeDb) ? t.volumeDb : 0.0;
        mix->pan = std::isfinite(t.pan) ? t.pan : 0.0;
        mix->mute = t.mute;
      }
    }
  } catch (const std::bad_alloc &) {
    result = SORLIB_ERR_NO_MEMORY;
  }
  if (result != SORLIB_OK && result != SORLIB_ERR_NO_MEMORY) DiscardNotes(score);
  return result;
}

int32_t ReadUstxFile(Score *score, const char16_t *path) { return ReadUstxTrack(score, path, 0, nullptr); }

int32_t CountUstxVoiceTracks(const char16_t *path, int32_t *count) {
  if (!path || !count) return SORLIB_ERR_INVALID_ARG;
  *count = 0;
  UstxFile file;
  int32_t result = ReadWholeFile(path, file);
  if (result != SORLIB_OK) return result;
  try {
    size_t n = VoiceTrackNumbers(file).size();
    *count = n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
  } catch (const std::bad_alloc &) {
    return SORLIB_ERR_NO_MEMORY;
  }
  return SORLIB_OK;
}
