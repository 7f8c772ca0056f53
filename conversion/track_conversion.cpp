#include "conversion/track_conversion.h"

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "conversion/frame_grid.h"
#include "conversion/note_dynamics.h"
#include "conversion/pitch_curve.h"
#include "include/sorlib.h"
#include "platform/text.h"
#include "score/score.h"
#include "voicebank/voice_bank.h"
#include "vocoder/portable_math.h"

static_assert(kConvertNoteDynamics == SORLIB_CONVERT_NOTE_DYNAMICS);
static_assert(kConvertPointsForUnflagged == SORLIB_CONVERT_PITCH_POINTS);

namespace {

using sorane::FramesInside;
using sorane::SaturateInt32;

// Lookup texts have room for 31 units and their terminator.
constexpr size_t kTextUnits = 32;

// The VCV prefix of a note sung straight after another comes from the vowel of the
// previous lyric's last character. The lists are searched as texts, in this order.
struct VowelList {
  const char16_t *members;
  const char16_t *prefix;
};
constexpr VowelList kVowelLists[] = {
    {u"ぁ,あ,か,が,さ,ざ,た,だ,な,は,ば,ぱ,ま,ゃ,や,ら,わ,ァ,ア,カ,ガ,サ,ザ,タ,ダ,ナ,ハ,バ,パ,マ,ャ,ヤ,ラ,ワ", u"a "},
    {u"ぇ,え,け,げ,せ,ぜ,て,で,ね,へ,べ,ぺ,め,れ,ゑ,ェ,エ,ケ,ゲ,セ,ゼ,テ,デ,ネ,ヘ,ベ,ペ,メ,レ,ヱ", u"e "},
    {u"ぃ,い,き,ぎ,し,じ,ち,ぢ,に,ひ,び,ぴ,み,り,ゐ,ィ,イ,キ,ギ,シ,ジ,チ,ヂ,ニ,ヒ,ビ,ピ,ミ,リ,ヰ", u"i "},
    {u"ぉ,お,こ,ご,そ,ぞ,と,ど,の,ほ,ぼ,ぽ,も,ょ,よ,ろ,を,ォ,オ,コ,ゴ,ソ,ゾ,ト,ド,ノ,ホ,ボ,ポ,モ,ョ,ヨ,ロ,ヲ", u"o "},
    {u"ぅ,う,く,ぐ,す,ず,つ,づ,ぬ,ふ,ぶ,ぷ,む,ゅ,ゆ,る,ゥ,ウ,ク,グ,ス,ズ,ツ,ヅ,ヌ,フ,ブ,プ,ム,ュ,ユ,ル,ヴ", u"u "},
    {u"ん", u"n "},
    {u"ン", u"N "},
};
constexpr const char16_t *kRestPrefix = u"- ";

// Length of a fixed text field, never reading past its end even when unterminated.
size_t FieldLength(const char16_t *field, size_t units) {
  size_t n = 0;
  while (n < units && field[n]) ++n;
  return n;
}

// A terminated copy of a fixed field, cut to the field's room.
template <size_t N>
void CopyField(char16_t (&dst)[N], const char16_t *field, size_t units) {
  sorane::U16CopyN(dst, N, field, FieldLength(field, units));
}

bool Contains(const char16_t *text, char16_t c) {
  for (; *text; ++text)
    if (*text == c) return true;
  return false;
}

// The frames a note covers: trunc(200 * start) up to, not including, trunc(200 * end),
// limited to the track.
bool NoteFrames(const ScoreNote &note, int32_t count, int32_t &lo, int32_t &hi) {
  const double first = std::trunc(200.0 * note.startSec);
  const double end = std::trunc(200.0 * (note.startSec + note.lengthSec));
  return FramesInside(first, end - 1.0, count, lo, hi);
}

void WriteNoteValues(const Score &score, ControlFrame *frames, int32_t count) {
  for (int32_t i = 0; i < score.noteCount; ++i) {
    const ScoreNote &note = score.notes[i];
    int32_t lo, hi;
    if (!NoteFrames(note, count, lo, hi)) continue;
    ControlFrame value = {};
    value.breathiness = (note.flagB - 50.0) / 50.0;
    value.gain = 1.0;
    value.morph = note.flagR * 0.01;
    value.pitchCents = SaturateInt32((note.flagT + static_cast<int64_t>(note.noteNum) * 10) * 10);
    value.gender = SaturateInt32(static_cast<int64_t>(note.flagG) * -20);
    value.growl = note.flagW * 0.01;
    value.devoicing = note.flagS * 0.01;
    for (int32_t k = lo; k <= hi; ++k) frames[k] = value;
  }
}

// The last empty frame before a note takes its values, and so does the first empty
// frame after it; a one-frame gap goes to the following note.
void WriteNoteEdges(ControlFrame *frames, int32_t count) {
  for (int32_t k = 1; k < count; ++k)
    if (frames[k - 1].pitchCents == 0) frames[k - 1] = frames[k];
  for (int32_t k = count - 2; k >= 0; --k)
    if (frames[k + 1].pitchCents == 0) frames[k + 1] = frames[k];
}

void ApplyExpressions(const Score &score, ControlFrame *frames, int32_t count) {
  if (score.expressionCount <= 0 || !score.expressions || score.tempoCount <= 0 || !score.tempos) return;
  int32_t j = 0;
  for (int32_t k = 0; k < count; ++k) {
    const double t = k * 0.005;
    while (j + 1 < score.tempoCount && t >= score.tempos[j + 1].seconds) ++j;
    const TempoPoint &tempo = score.tempos[j];
    const double tick = (t - tempo.seconds) / 60.0 * tempo.bpm * 480.0 + tempo.tick;
    const double c = std::trunc(tick / 5.0);
    if (std::isnan(c) || c >= score.expressionCount) break;
    if (c < 0.0) continue;  // before the first sample (a tempo map that runs backwards)
    const ExpressionPoint &e = score.expressions[static_cast<int32_t>(c)];
    ControlFrame &frame = frames[k];
    frame.breathiness += e.brec * 0.01;
    const double gain = frame.gain * vocoder::Exp10(e.dyn * 0.005);
    if (std::isfinite(gain)) frame.gain = gain;
    frame.pitchCents = SaturateInt32(static_cast<int64_t>(frame.pitchCents) + e.pitd);
    frame.gender = SaturateInt32(static_cast<int64_t>(frame.gender) + static_cast<int64_t>(e.genc) * -20);
    frame.growl += e.grwc * 0.01;
    frame.morph += e.mrpc * 0.01;
    frame.devoicing += (100.0 - e.voic) * 0.01;
  }
}

// Appends the pieces into a lookup text, cut to its room at a character boundary.
void BuildText(char16_t (&out)[kTextUnits], std::initializer_list<const char16_t *> pieces) {
  out[0] = 0;
  for (const char16_t *piece : pieces) sorane::U16Append(out, piece);
}

struct NoteLookup {
  const Score *score;
  VoiceBank *const *banks;
  bool affixesDiffer;
  int32_t noteNumber;
  char16_t number[16];  // the alias number text, empty for none
};

// One voice slot of a note: bank choice, affixes, then the full text and the text
// without affixes. Returns false when a bank was asked and found neither.
bool LookUpSlot(const NoteLookup &lookup, ScoreNote &note, int32_t slot, bool plainPass) {
  note.analysisState[slot] = kNoteAnalysisUnknown;  // judged again for the alias found now
  note.runVerdict[slot] = kNoteVerdictTaken;
  const VoiceBank *bank = lookup.banks[slot];
  if (!bank) {
    if (!lookup.affixesDiffer && note.colorIndex == 0) {
      note.aliasIndex[slot] = -1;
      return true;
    }
    bank = lookup.banks[1 - slot];
    if (!bank) {
      note.aliasIndex[slot] = -1;
      return true;
    }
  }
  char16_t prefix[8] = {}, suffix[8] = {};
  int32_t choice = -1;
  if (note.colorIndex == 0) {
    CopyField(prefix, lookup.score->slotPrefix[slot], 8);
    CopyField(suffix, lookup.score->slotSuffix[slot], 8);
  } else if (slot == 1 || plainPass) {
    choice = note.colorIndex;
  }
  char16_t alias[kTextUnits];
  CopyField(alias, note.alias, kTextUnits);

  char16_t text[kTextUnits];
  BuildText(text, {prefix, alias, lookup.number, suffix});
  int32_t index = LookupAlias(bank, text, lookup.noteNumber, choice);
  if (index < 0) {
    BuildText(text, {alias, lookup.number});
    index = LookupAlias(bank, text, lookup.noteNumber, choice);
  }
  note.aliasIndex[slot] = index < 0 ? -1 : index;
  return index >= 0;
}

const char16_t *VcvPrefix(const Score &score, int32_t i) {
  if (i == 0) return kRestPrefix;
  const ScoreNote &previous = score.notes[i - 1];
  if (!FollowsWithoutRest(previous, score.notes[i])) return kRestPrefix;
  const size_t length = FieldLength(previous.lyric, kTextUnits);
  if (length == 0) return kRestPrefix;
  const char16_t last = previous.lyric[length - 1];
  for (const VowelList &list : kVowelLists)
    if (Contains(list.members, last)) return list.prefix;
  return kRestPrefix;
}

// The lowest semitone the note sounds (rounded to the nearest), never above its own
// note number, then shifted: it picks the prefix-map entry.
int32_t LookupNoteNumber(const ScoreNote &note, const ControlFrame *frames, int32_t count) {
  int64_t lowest = note.noteNum;
  int32_t lo, hi;
  if (NoteFrames(note, count, lo, hi)) {
    for (int32_t k = lo; k <= hi; ++k) {
      const int64_t r = (static_cast<int64_t>(frames[k].pitchCents) + 50) / 100;
      if (r < lowest) lowest = r;
    }
  }
  return SaturateInt32(lowest + note.toneShift);
}

void ResolveAliases(Score &score, VoiceBank *const banks[2]) {
  NoteLookup lookup = {};
  lookup.score = &score;
  lookup.banks = banks;
  char16_t affixes[4][8];
  CopyField(affixes[0], score.slotPrefix[0], 8);
  CopyField(affixes[1], score.slotPrefix[1], 8);
  CopyField(affixes[2], score.slotSuffix[0], 8);
  CopyField(affixes[3], score.slotSuffix[1], 8);
  lookup.affixesDiffer = sorane::U16Compare(affixes[0], affixes[1]) != 0 || sorane::U16Compare(affixes[2], affixes[3]) != 0;
  for (int32_t i = 0; i < score.noteCount; ++i) {
    ScoreNote &note = score.notes[i];
    const char16_t *vcv = VcvPrefix(score, i);
    lookup.noteNumber = LookupNoteNumber(note, score.frames, score.frameCount);
    lookup.number[0] = 0;
    if (note.alt != 0) {
      const std::string digits = std::to_string(note.alt);
      size_t n = 0;
      for (char c : digits) lookup.number[n++] = static_cast<char16_t>(c);
      lookup.number[n] = 0;
    }
    char16_t lyric[kTextUnits];
    CopyField(lyric, note.lyric, kTextUnits);
    BuildText(note.alias, {vcv, lyric});

    bool failed = false;
    for (int32_t slot = 0; slot < 2; ++slot)
      if (!LookUpSlot(lookup, note, slot, false)) failed = true;
    if (failed) {
      // Fall back to the plain lyric in both slots, also a slot that found the VCV text.
      sorane::U16Copy(note.alias, lyric);
      for (int32_t slot = 0; slot < 2; ++slot) LookUpSlot(lookup, note, slot, true);
    }
  }
}

}  // namespace

int32_t ControlFrameCount(const Score &score) {
  double t = 0.0;
  if (score.noteCount > 0 && score.notes) {
    const ScoreNote &last = score.notes[score.noteCount - 1];
    t = last.startSec + last.lengthSec + 60.0 / last.tempo;
    if (!std::isfinite(t)) {
      // A tempo of 0 (or times it made infinite) places the last note nowhere: end the
      // track with the latest note that has a place.
      t = 0.0;
      for (int32_t i = 0; i < score.noteCount; ++i) {
        const double end = score.notes[i].startSec + score.notes[i].lengthSec;
        if (std::isfinite(end) && end > t) t = end;
      }
    }
  }
  const double count = 1.0 - std::trunc(t * -200.0);
  if (!(count >= 1.0)) return 1;
  if (count >= kMaxControlFrames) return kMaxControlFrames;
  return static_cast<int32_t>(count);
}

int32_t ConvertTrack(Score *score, VoiceBank *const banks[2], uint32_t options) {
  if (!score) return SORLIB_ERR_INVALID_ARG;

  const int32_t count = ControlFrameCount(*score);
  ControlFrame *frames = static_cast<ControlFrame *>(std::calloc(static_cast<size_t>(count), sizeof(ControlFrame)));
  if (!frames) return SORLIB_ERR_NO_MEMORY;
  for (int32_t k = 0; k < count; ++k) frames[k].gain = 1.0;

  WriteNoteValues(*score, frames, count);
  WriteNoteEdges(frames, count);
  ApplyPitchListCurves(*score, frames, count, options);
  ApplyPitchPointCurves(*score, frames, count, options);
  ApplyExpressions(*score, frames, count);

  std::free(score->frames);
  score->frames = frames;
  score->frameCount = count;

  VoiceBank *const noBanks[2] = {nullptr, nullptr};
  ResolveAliases(*score, banks ? banks : noBanks);
  if (!(options & kConvertNoteDynamics)) {
    ClearNoteDynamics(*score);
    return SORLIB_OK;
  }
  // The notes' sounding spans need their aliases, found just now.
  return ApplyNoteDynamics(*score, banks ? banks[0] : nullptr, frames, count) ? SORLIB_OK : SORLIB_ERR_NO_MEMORY;
}
