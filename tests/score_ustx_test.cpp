// The USTX reader: tempo map, notes with points, vibrato and expressions, curves,
// voice parts, cut values and damaged files.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/text.h"
#include "score/score.h"
#include "score/ust_reader.h"
#include "test_engine.h"
#include "test_support.h"

namespace {

using testsupport::JoinLines;
using testsupport::ScoreHolder;

// The reader's functions take paths as UTF-16. The result is a temporary string, so a caller may
// take c_str() from it only within the same expression; tests that use a path several times keep
// it in a variable first.
std::u16string U16Path(const std::string &native) { return sorane::PathFromNative(native); }

// The bpm is passed as text so that values such as "140.5", "0" or "-5" reach the file exactly as
// written. The "tempos:" line is written even for an empty list, so a test that wants a file
// without a tempo list passes {} to Project instead of calling this.
std::vector<std::string> Tempos(const std::vector<std::pair<int, const char *>> &points) {
  std::vector<std::string> lines = {"tempos:"};
  for (const auto &[tick, bpm] : points) {
    lines.push_back("- position: " + std::to_string(tick));
    lines.push_back(std::string("  bpm: ") + bpm);
  }
  return lines;
}

// Builds one entry of a part's note list; the position counts from the start of the part. The
// extra lines go before phoneme_overrides, so pitch, vibrato or expression lines fall inside this
// note and not in the next one. They must carry their own indentation.
std::vector<std::string> Note(int position, int duration, int tone, const std::string &lyric,
                              const std::vector<std::string> &extra = {}) {
  std::vector<std::string> lines = {"  - position: " + std::to_string(position),
                                    "    duration: " + std::to_string(duration), "    tone: " + std::to_string(tone),
                                    "    lyric: " + lyric};
  lines.insert(lines.end(), extra.begin(), extra.end());
  lines.push_back("    phoneme_overrides: []");
  return lines;
}

// Joins blocks of lines in file order, which lets a test read like the file it builds. The left
// side is taken by value, so the arguments stay unchanged and kNoCurves or kTwoTempos can be used
// again.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A project with one voice part of `duration` ticks at `partPosition` holding `part`.
std::string Project(const std::vector<std::string> &tempos, int partPosition, const std::vector<std::string> &part,
                    int duration = 3840) {
  // A resolution of 480 means 480 ticks to a beat, so at 120 bpm 480 ticks last 0.5 seconds. The
  // expected times in the tests rest on this.
  std::vector<std::string> lines = {"name: test", "ustx_version: 0.6", "resolution: 480", "bpm: 120"};
  lines = lines + tempos +
          std::vector<std::string>{"tracks:", "- singer: uta", "  track_name: Track1", "voice_parts:",
                                   "- duration: " + std::to_string(duration), "  name: part", "  track_no: 0",
                                   "  position: " + std::to_string(partPosition), "  notes:"} +
          part + std::vector<std::string>{"wave_parts: []"};
  return JoinLines(lines);
}

// Goes after the last note of a part to close the note list with an empty curve list.
const std::vector<std::string> kNoCurves = {"  curves: []"};

// The curve's name follows its points, so the reader meets the xs and ys before it can know which
// column they belong to. The x values are ticks from the start of the part, and xs and ys should
// have the same length.
std::vector<std::string> Curve(const char *abbr, const std::vector<int> &xs, const std::vector<int> &ys) {
  std::vector<std::string> lines = {"  - xs:"};
  for (int x : xs) lines.push_back("    - " + std::to_string(x));
  lines.push_back("    ys:");
  for (int y : ys) lines.push_back("    - " + std::to_string(y));
  lines.push_back(std::string("    abbr: ") + abbr);
  return lines;
}

// Hands the bytes to the reader as a file in dir and returns the status code. Calls that use the
// default name share one path, so a test that needs two files at once must give names.
int32_t ReadUstx(testsupport::TempDir &dir, const std::string &bytes, Score *score,
                 const std::string &name = "song.ustx") {
  return testsupport::ReadScoreBytes(dir, bytes, score, name);
}

// One input file with the checks on the score read from it. The name is a plain pointer that is
// not copied, so it must outlive the case; string literals do.
struct Case {
  const char *name;
  std::string file;
  std::function<void(const Score &)> check;
};

// Reads each case into a new score, so nothing carries over from one case to the next. A failed
// read ends the run here and skips the cases after it, while a failed ASSERT inside a check leaves
// only that check, and the next case still runs. SCOPED_TRACE adds the case name to a failure
// message.
void RunCases(const std::vector<Case> &cases) {
  testsupport::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScoreHolder score;
    ASSERT_EQ(ReadUstx(dir, c.file, score.score), SORLIB_OK);
    c.check(*score.score);
  }
}

// At 120 bpm the 1920 ticks before the change are four beats, or 2.0 seconds. After it a beat of
// 480 ticks takes 0.4 seconds instead of 0.5.
const auto kTwoTempos = Tempos({{0, "120"}, {1920, "150"}});

TEST(UstxReader, TempoMap) {
  RunCases({
      {"seconds of a tempo point",
       Project(kTwoTempos, 0, Note(2400, 480, 60, "a") + kNoCurves),
       [](const Score &s) {
         // The note starts 480 ticks after the change, so its start is 2.0 + 0.4 = 2.4 seconds and
         // its 480 ticks last 0.4.
         ASSERT_EQ(s.tempoCount, 2);
         EXPECT_EQ(s.tempos[1].tick, 1920);
         EXPECT_DOUBLE_EQ(s.tempos[0].seconds, 0.0);
         EXPECT_DOUBLE_EQ(s.tempos[1].seconds, 2.0);
         ASSERT_EQ(s.noteCount, 1);
         EXPECT_DOUBLE_EQ(s.notes[0].tempo, 150.0);
         EXPECT_DOUBLE_EQ(s.notes[0].startSec, 2.4);
         EXPECT_DOUBLE_EQ(s.notes[0].lengthSec, 0.4);
       }},
      {"half a beat",
       Project(Tempos({{0, "120"}, {240, "140.5"}}), 0, kNoCurves),
       [](const Score &s) {
         // A change need not fall on a beat: 240 ticks at 120 bpm are 0.25 seconds. The second
         // tempo also shows that decimals in a bpm are kept.
         ASSERT_EQ(s.tempoCount, 2);
         EXPECT_DOUBLE_EQ(s.tempos[1].bpm, 140.5);
         EXPECT_DOUBLE_EQ(s.tempos[1].seconds, 0.25);
       }},
      {"the part position shifts the tempo points",
       Project(Tempos({{0, "120"}, {960, "140"}, {3840, "150"}}), 1920, Note(0, 480, 60, "a") + kNoCurves),
       [](const Score &s) {
         // Ticks in the score count from the part start at 1920. The points at 0 and 960 lie
         // before it and are both moved to tick 0, while 3840 becomes 1920. Of two points on one
         // tick the later one rules, so the stretch up to the third point is timed at 140 bpm.
         ASSERT_EQ(s.tempoCount, 3);
         EXPECT_EQ(s.tempos[0].tick, 0);
         EXPECT_EQ(s.tempos[1].tick, 0);
         EXPECT_EQ(s.tempos[2].tick, 1920);
         EXPECT_DOUBLE_EQ(s.tempos[2].seconds, 1920.0 / 480 * 60 / 140);
         ASSERT_EQ(s.noteCount, 1);
         EXPECT_DOUBLE_EQ(s.notes[0].tempo, 140.0);  // the tempo in force at the part start
       }},
      {"a note spanning a tempo change",
       Project(kTwoTempos, 0, Note(1440, 960, 60, "a") + kNoCurves),
       [](const Score &s) {
         // The note runs from tick 1440 to 2400. Its first 480 ticks are sung at 120 bpm (0.5
         // seconds) and the other 480 at 150 (0.4 seconds), but its tempo field holds just the
         // tempo at its start.
         ASSERT_EQ(s.noteCount, 1);
         EXPECT_DOUBLE_EQ(s.notes[0].tempo, 120.0);
         EXPECT_DOUBLE_EQ(s.notes[0].startSec, 1.5);
         EXPECT_DOUBLE_EQ(s.notes[0].lengthSec, 0.5 + 0.4);
       }},
      {"a note that starts inside the previous one",
       Project(kTwoTempos, 0, Note(0, 3840, 60, "a") + Note(480, 480, 62, "b") + kNoCurves),
       [](const Score &s) {
         // The long note covers 1920 ticks at 120 bpm and 1920 at 150, which is 2.0 + 1.6 seconds.
         // The second note must be timed from its own position, with the tempo going back to 120
         // after the first note has passed the change.
         ASSERT_EQ(s.noteCount, 2);
         EXPECT_DOUBLE_EQ(s.notes[0].lengthSec, 2.0 + 1.6);
         EXPECT_DOUBLE_EQ(s.notes[1].startSec, 0.5);
         EXPECT_DOUBLE_EQ(s.notes[1].tempo, 120.0);
       }},
      {"no tempo list: 120 bpm",
       Project({}, 0, Note(960, 480, 60, "a") + kNoCurves),
       [](const Score &s) {
         // Passing {} leaves out the "tempos:" line. The tempo list then stays empty, yet the
         // notes are still timed: 960 ticks at 120 bpm are 1.0 second.
         EXPECT_EQ(s.tempoCount, 0);
         ASSERT_EQ(s.noteCount, 1);
         EXPECT_DOUBLE_EQ(s.notes[0].tempo, 120.0);
         EXPECT_DOUBLE_EQ(s.notes[0].startSec, 1.0);
       }},
      {"notes before the first tempo point: 120 bpm from tick 0",
       Project(Tempos({{960, "150"}}), 0, Note(0, 480, 60, "a") + Note(960, 480, 60, "b") + kNoCurves),
       [](const Score &s) {
         // The default tempo is used for timing but is not added to the list. The 960 ticks before
         // the first point take 1.0 second, which becomes the time of that point and of the note
         // that starts on it.
         ASSERT_EQ(s.tempoCount, 1);
         EXPECT_DOUBLE_EQ(s.tempos[0].seconds, 1.0);
         ASSERT_EQ(s.noteCount, 2);
         EXPECT_DOUBLE_EQ(s.notes[0].tempo, 120.0);
         EXPECT_DOUBLE_EQ(s.notes[0].lengthSec, 0.5);
         EXPECT_DOUBLE_EQ(s.notes[1].tempo, 150.0);
         EXPECT_DOUBLE_EQ(s.notes[1].startSec, 1.0);
       }},
      {"a tempo of 0 is skipped",
       Project(Tempos({{0, "120"}, {480, "0"}, {960, "-5"}}), 0, Note(960, 480, 60, "a") + kNoCurves),
       [](const Score &s) {
         // Neither the 0 nor the negative tempo may enter the map, since the seconds come from
         // dividing by the bpm. With both left out, 120 bpm holds through tick 960, giving 1.0
         // second.
         EXPECT_EQ(s.tempoCount, 1);
         ASSERT_EQ(s.noteCount, 1);
         EXPECT_DOUBLE_EQ(s.notes[0].startSec, 1.0);
       }},
  });
}

// Each string continues the text after "{x: " and brings its own closing brace, so a test can also
// write a point that is cut short.
std::vector<std::string> Points(const std::vector<std::string> &points) {
  std::vector<std::string> lines = {"    pitch:", "      data:"};
  for (const std::string &p : points) lines.push_back("      - {x: " + p);
  lines.push_back("      snap_first: true");
  return lines;
}

TEST(UstxReader, NotePointsVibratoAndExpressions) {
  RunCases({
      {"three points",
       Project({}, 0,
               Note(0, 480, 60, "a", Points({"-40, y: 0, shape: io}", "0, y: 0, shape: io}", "60, y: -2.5, shape: i}"})) +
                   kNoCurves),
       [](const Score &s) {
         // Three points make two stretches. The first point gives the start, -40, and the widths
         // are the gaps between the x values: 40 and 60. Unused places in the arrays are 0.
         ASSERT_EQ(s.noteCount, 1);
         const ScoreNote &n = s.notes[0];
         EXPECT_EQ(n.pbwCount, 2);
         EXPECT_EQ(n.pbs[0], -40);
         EXPECT_EQ(n.pbs[1], 0);
         EXPECT_EQ(std::vector<int32_t>(n.pbw, n.pbw + 5), (std::vector<int32_t>{40, 60, 0, 0, 0}));
         // The height of the last point, -2.5, is not stored; pby holds only the heights of the
         // points between the first and the last.
         EXPECT_EQ(std::vector<int32_t>(n.pby, n.pby + 4), (std::vector<int32_t>{0, 0, 0, 0}));
         // Each letter comes from the shape of the point where a stretch begins, and "io" gives
         // 's'. The "i" of the last point begins no stretch and leaves no letter. The length 5 is
         // given to the string so that the zero characters are compared too.
         EXPECT_EQ(std::string(n.pbm, 5), std::string("ss\0\0\0", 5));
         EXPECT_EQ(n.flagM, 2);
         EXPECT_EQ(n.flagB, 50);
         EXPECT_EQ(n.intensity, 100);
         EXPECT_EQ(n.pitchCount, 0);
       }},
      {"shapes and heights",
       Project({}, 0,
               Note(0, 480, 60, "a",
                    Points({"-10, y: 1.5, shape: o}", "0, y: -3.07, shape: i}", "10, y: 2, shape: l}",
                            "20, y: 4, shape: io} ", "30, y: 7}", "40"})) +
                   kNoCurves),
       [](const Score &s) {
         ASSERT_EQ(s.noteCount, 1);
         const ScoreNote &n = s.notes[0];
         // Six points give five widths, and the unfinished "40" still counts as a point.
         EXPECT_EQ(n.pbwCount, 5);
         // Heights are stored as tenths, so 1.5 becomes 15. The fraction is cut and not rounded:
         // -3.07 becomes -30, where rounding -30.7 would give -31.
         EXPECT_EQ(n.pbs[1], 15);
         EXPECT_EQ(std::vector<int32_t>(n.pby, n.pby + 4), (std::vector<int32_t>{-30, 20, 40, 70}));
         // The shape "o" gives 'r', "i" gives 'j' and "l" gives 0. The fourth point, with a blank
         // after its brace, is expected to leave 0 as well.
         EXPECT_EQ(std::string(n.pbm, 5), std::string("rj\0\0\0", 5));
       }},
      {"a single point, and more than six",
       Project({}, 0,
               Note(0, 480, 60, "a", Points({"-10, y: 1, shape: io}"})) +
                   Note(480, 480, 60, "b",
                        Points({"0, y: 1, shape: io}", "1, y: 2, shape: io}", "2, y: 3, shape: io}",
                                "3, y: 4, shape: io}", "4, y: 5, shape: io}", "5, y: 6, shape: io}",
                                "6, y: 7, shape: io}"})) +
                   kNoCurves),
       [](const Score &s) {
         // One point has no stretch to another, so the note is stored as if it had no points and
         // even the start, -10, is dropped.
         ASSERT_EQ(s.noteCount, 2);
         EXPECT_EQ(s.notes[0].pbwCount, 0);
         EXPECT_EQ(s.notes[0].pbs[0], 0);
         EXPECT_EQ(s.notes[1].pbwCount, 5);  // the first six
         // The heights skip the first point, so pby[3] belongs to the fifth one: a y of 5 is
         // stored as 50. The seventh point has no place in the arrays.
         EXPECT_EQ(s.notes[1].pby[3], 50);
       }},
      {"vibrato of eight and of seven values",
       Project({}, 0,
               Note(0, 480, 60, "a",
                    {"    vibrato: {length: 50, period: 180, depth: 35, in: 20, out: 20, shift: 10, drift: 5, "
                     "vol_link: 3}"}) +
                   Note(480, 480, 60, "b",
                        {"    vibrato: {length: 50, period: 180, depth: 35, in: 20, out: 20, shift: 10, drift: 5}"}) +
                   kNoCurves),
       [](const Score &s) {
         // The eight places are filled in the order of the file. When vol_link is missing, the
         // drift before it is not stored either: the second note has a drift of 5 but ends in 0,
         // 0.
         ASSERT_EQ(s.noteCount, 2);
         EXPECT_EQ(std::vector<int32_t>(s.notes[0].vbr, s.notes[0].vbr + 8),
                   (std::vector<int32_t>{50, 180, 35, 20, 20, 10, 5, 3}));
         EXPECT_EQ(std::vector<int32_t>(s.notes[1].vbr, s.notes[1].vbr + 8),
                   (std::vector<int32_t>{50, 180, 35, 20, 20, 10, 0, 0}));
       }},
      {"index-0 expressions, and what passes on",
       Project({}, 0,
               Note(0, 480, 60, "a",
                    {"    phoneme_expressions:", "    - {index: 0, abbr: alt, value: 2}",
                     "    - {index: 0, abbr: shft, value: -12}", "    - {index: 0, abbr: clr, value: 3}"}) +
                   Note(480, 480, 60, "b",
                        {"    - {index: 1, abbr: alt, value: 5}", "    - {index: 0, abbr: dyn, value: 7}"}) +
                   // not stored (tone 0): its points and expressions pass to the next note
                   Note(960, 480, 0, "c", Points({"0, y: 1, shape: io}", "9, y: 0, shape: io}"}) +
                                              std::vector<std::string>{"    - {index: 0, abbr: alt, value: 4}"}) +
                   Note(1440, 480, 60, "d") + kNoCurves),
       [](const Score &s) {
         // Note "b" has an expression with index 1 and one with an unknown name, and neither may
         // change it. Its zeros also show that the values of "a" were cleared once that note was
         // stored.
         ASSERT_EQ(s.noteCount, 3);
         EXPECT_EQ(s.notes[0].intensity, 100);
         EXPECT_EQ(s.notes[0].velocity, 100);
         EXPECT_EQ(s.notes[0].modulation, 0);
         EXPECT_EQ(s.notes[0].alt, 2);
         EXPECT_EQ(s.notes[0].toneShift, -12);
         EXPECT_EQ(s.notes[0].colorIndex, 3);
         EXPECT_EQ(s.notes[1].alt, 0);
         EXPECT_EQ(s.notes[1].toneShift, 0);
         EXPECT_EQ(std::u16string(s.notes[2].lyric), u"d");
         // Values are cleared when a note is stored, not when a new one begins. So the alt of 4
         // and the two points of the skipped note are still there when "d" is stored.
         EXPECT_EQ(s.notes[2].alt, 4);
         EXPECT_EQ(s.notes[2].pbwCount, 1);
       }},
      {"volume, velocity and modulation",
       Project({}, 0,
               Note(0, 480, 60, "a",
                    {"    phoneme_expressions:", "    - {index: 0, abbr: vol, value: 50}",
                     "    - {index: 0, abbr: vel, value: 200}", "    - {index: 0, abbr: mod, value: 70}",
                     "    - {index: 1, abbr: vol, value: 10}"}) +
                   Note(480, 480, 60, "b") + kNoCurves),
       [](const Score &s) {
         // The entry with index 1 comes last and must not replace the volume of 50. The second
         // note returns to the defaults: 100 for intensity and velocity, 0 for modulation.
         ASSERT_EQ(s.noteCount, 2);
         EXPECT_EQ(s.notes[0].intensity, 50);
         EXPECT_EQ(s.notes[0].velocity, 200);
         EXPECT_EQ(s.notes[0].modulation, 70);
         EXPECT_EQ(s.notes[1].intensity, 100);
         EXPECT_EQ(s.notes[1].velocity, 100);
         EXPECT_EQ(s.notes[1].modulation, 0);
       }},
      {"lyrics: quotes kept, long ones cut whole",
       Project({}, 0,
               Note(0, 480, 60, "'-'") + Note(480, 480, 60, std::string(30, 'a') + "\xF0\xA0\xAE\xB7") +
                   Note(960, 480, 60, "") + kNoCurves),
       [](const Score &s) {
         // the empty lyric of the third note is not stored
         ASSERT_EQ(s.noteCount, 2);
         // The four bytes after the 30 letters are one character that needs two UTF-16 units. A
         // lyric holds at most 31 units, so only half of it would fit; the whole character is left
         // out, as half a pair is not valid text.
         EXPECT_EQ(std::u16string(s.notes[0].lyric), u"'-'");
         EXPECT_EQ(std::u16string(s.notes[0].alias), u"'-'");
         EXPECT_EQ(std::u16string(s.notes[1].lyric), std::u16string(30, u'a'));
       }},
      {"the last note needs no curves line after it",
       JoinLines({"voice_parts:", "- duration: 960", "  position: 0", "  notes:", "  - position: 0",
                  "    duration: 480", "    tone: 60", "    lyric: a", "  - position: 480", "    duration: 480",
                  "    tone: 60", "    lyric: b"}),
       [](const Score &s) {
         // A note is normally finished by what follows it. Here the file ends right after a lyric,
         // so the end of the file must finish the note too.
         ASSERT_EQ(s.noteCount, 2);
         EXPECT_EQ(std::u16string(s.notes[0].lyric), u"a");
         EXPECT_EQ(std::u16string(s.notes[1].lyric), u"b");
       }},
  });
}

// Takes one field of the samples from index "from" up to but not including "to". It does not check
// the range, so a test must first assert that expressionCount is large enough.
std::vector<int32_t> Column(const Score &s, int32_t ExpressionPoint::*column, int from, int to) {
  std::vector<int32_t> values;
  for (int i = from; i < to; ++i) values.push_back(s.expressions[i].*column);
  return values;
}

TEST(UstxReader, Curves) {
  RunCases({
      {"lines between points, the last point held, single points, unknown names",
       Project({}, 0,
               Note(0, 480, 60, "a") + std::vector<std::string>{"  curves:"} + Curve("pitd", {0, 10, 20}, {5, 6, 7}) +
                   Curve("genc", {50}, {9}) + Curve("tenc", {0, 100}, {9, 9}) + Curve("brec", {-20, 10}, {4, 8}) +
                   Curve("dyn", {3830, 3835, 3840, 4000}, {1, 2, 3, 4}) + Curve("grwc", {0, 30}, {0, -3}),
               3840),
       [](const Score &s) {
         // There is one sample for each 5 ticks, so a part of 3840 ticks has 768, and sample i
         // stands for tick 5 * i.
         ASSERT_EQ(s.expressionCount, 768);
         // halves round away from zero
         EXPECT_EQ(Column(s, &ExpressionPoint::pitd, 0, 7), (std::vector<int32_t>{5, 6, 6, 7, 7, 7, 7}));
         // The line falls by 0.1 a tick: tick 5 is -0.5 and becomes -1, tick 15 is -1.5 and
         // becomes -2. From tick 30 the last point, -3, is held.
         EXPECT_EQ(Column(s, &ExpressionPoint::grwc, 0, 7), (std::vector<int32_t>{0, -1, -1, -2, -2, -3, -3}));
         // A single point at tick 50 is sample 10. The samples before it keep the default 0, and
         // the value 9 is held from there to the end of the part.
         EXPECT_EQ(Column(s, &ExpressionPoint::genc, 8, 12), (std::vector<int32_t>{0, 0, 9, 9}));
         EXPECT_EQ(s.expressions[767].genc, 9);
         // a line from before the part start
         EXPECT_EQ(Column(s, &ExpressionPoint::brec, 0, 4), (std::vector<int32_t>{7, 7, 8, 8}));
         // Tick 3830 is sample 766. The points at 3840 and 4000 lie past the last sample, at tick
         // 3835, and must not write outside the array.
         EXPECT_EQ(Column(s, &ExpressionPoint::dyn, 765, 768), (std::vector<int32_t>{0, 1, 2}));
         // No curve in the file names these two fields, so they keep their default of 100, unlike
         // the others, which start at 0. The "tenc" curve must not end up in any of them.
         for (int i = 0; i < 768; ++i) {
           ASSERT_EQ(s.expressions[i].voic, 100);
           ASSERT_EQ(s.expressions[i].mrpc, 100);
         }
         ASSERT_EQ(s.noteCount, 1);
       }},
      {"a long line keeps its slope at every sample",
       Project({}, 0, std::vector<std::string>{"  curves:"} + Curve("dyn", {0, 3840}, {0, -240}), 3840),
       [](const Score &s) {
         ASSERT_EQ(s.expressionCount, 768);
         // The line falls by 0.3125 a sample. Sample 384 must be exactly -120; a step rounded to a
         // whole number and added up would drift far from that.
         EXPECT_EQ(s.expressions[0].dyn, 0);
         EXPECT_EQ(s.expressions[384].dyn, -120);
         EXPECT_EQ(s.expressions[767].dyn, -240);  // -239.69
       }},
      {"unsorted and repeated x keep the file's order: later stretches win",
       Project({}, 0,
               std::vector<std::string>{"  curves:"} + Curve("voic", {0, 50, 10, 30}, {1, 2, 3, 4}) +
                   Curve("dyn", {0, 20, 20, 40}, {10, 10, -10, -10}),
               480),
       [](const Score &s) {
         // The line from 0 to 50 is drawn first. The one from 10 to 30 is drawn over it later and
         // gives 3, 3.25, 3.5, 3.75 and 4 at samples 2 to 6. The value held at the end is that of
         // the last point in the file, 4, not that of the largest x, so it also replaces the 2 at
         // sample 10.
         EXPECT_EQ(Column(s, &ExpressionPoint::voic, 0, 11), (std::vector<int32_t>{1, 1, 3, 3, 4, 4, 4, 4, 4, 4, 4}));
         // a step where two points share an x
         EXPECT_EQ(Column(s, &ExpressionPoint::dyn, 2, 6), (std::vector<int32_t>{10, 10, -10, -10}));
       }},
      {"no room for curves without a part duration",
       JoinLines({"voice_parts:", "  curves:", "  - xs:", "    - 0", "    - 10", "    ys:", "    - 1", "    - 2",
                  "    abbr: dyn"}),
       [](const Score &s) { EXPECT_EQ(s.expressionCount, 0); }},
  });
}

// One voice part of a multi-part file.
std::vector<std::string> Part(int trackNo, int position, int duration, const std::vector<std::string> &body) {
  // The list of notes is open at the end, so the body must bring the notes and then its own
  // curves. The position counts from the start of the song, as the tempo points do.
  return std::vector<std::string>{"- duration: " + std::to_string(duration), "  name: part",
                                  "  track_no: " + std::to_string(trackNo), "  position: " + std::to_string(position),
                                  "  notes:"} +
         body;
}

// The defaults stand for an unchanged mix. Numbers are passed as text and written as they are.
std::vector<std::string> Track(const std::string &singer, const char *volume = "0", const char *pan = "0",
                               const char *mute = "false") {
  return {"- singer: " + singer, "  track_name: t", "  mute: " + std::string(mute), "  solo: false",
          "  volume: " + std::string(volume), "  pan: " + std::string(pan)};
}

std::string MultiProject(const std::vector<std::string> &tempos, const std::vector<std::string> &tracks,
                         const std::vector<std::string> &parts,
                         const std::vector<std::string> &waveParts = {"wave_parts: []"}) {
  // The wave parts come after the voice parts, so their durations and positions must not be taken
  // for those of one more voice part.
  std::vector<std::string> lines = {"name: test", "ustx_version: 0.6", "resolution: 480", "bpm: 120"};
  return JoinLines(lines + tempos + std::vector<std::string>{"tracks:"} + tracks +
                   std::vector<std::string>{"voice_parts:"} + parts + waveParts);
}

TEST(UstxReader, VoicePartsOfATrack) {
  // Parts listed out of time order, one on another track, and a wave part in between:
  // the track sings both of its parts in time order, from the earliest part of the file.
  const std::string file = MultiProject(
      kTwoTempos, Track("uta") + Track("other"),
      Part(0, 2880, 960,
           Note(0, 480, 64, "c") + Note(480, 480, 65, "d") + std::vector<std::string>{"  curves:"} +
               Curve("dyn", {0, 480}, {-10, -20})) +
          Part(1, 960, 480, Note(0, 480, 70, "x") + kNoCurves) +
          Part(0, 960, 1920,
               Note(0, 480, 60, "a", Points({"-10, y: 1, shape: io}", "10, y: 0, shape: io}"})) +
                   Note(960, 480, 62, "b") + std::vector<std::string>{"  curves:"} + Curve("dyn", {0}, {5})),
      {"wave_parts:", "- duration: 0", "  track_no: 2", "  position: 0"});
  // The earliest voice part starts at song tick 960, which becomes tick 0. The wave part at
  // position 0 must not count, or the ticks below would be 960 higher.
  RunCases({{"two parts on track 0",
             file,
             [](const Score &s) {
               EXPECT_EQ(std::u16string(s.voiceDir), u"%VOICE%uta");
               ASSERT_EQ(s.noteCount, 4);
               std::u16string lyrics;
               for (int i = 0; i < 4; ++i) lyrics += s.notes[i].lyric;
               EXPECT_EQ(lyrics, u"abcd");
               EXPECT_EQ(s.notes[0].startTick, 0);
               EXPECT_EQ(s.notes[0].pbwCount, 1);
               // The second part starts at song tick 2880, so its notes fall on 2880 - 960 = 1920
               // and, 480 ticks on, 2400.
               EXPECT_EQ(s.notes[1].startTick, 960);
               EXPECT_EQ(s.notes[2].startTick, 1920);
               EXPECT_EQ(s.notes[3].startTick, 2400);
               // the tempo map counts from the earliest part: 150 bpm from song tick 960
               ASSERT_EQ(s.tempoCount, 2);
               EXPECT_EQ(s.tempos[1].tick, 960);
               // The first 960 ticks take 1.0 second at 120 bpm and the next 960 take 0.8 at 150,
               // so the note starts at 1.8 seconds.
               EXPECT_DOUBLE_EQ(s.notes[2].startSec, 1.0 + 960.0 / 480 * 60 / 150);
               EXPECT_DOUBLE_EQ(s.notes[2].tempo, 150.0);
               // each part's curve at its own place; the first part's held point ends
               // with its part
               ASSERT_EQ(s.expressionCount, (1920 + 960) / 5);
               // The first part fills samples 0 to 383 (1920 / 5 = 384) and the second starts at
               // 384. Its line from -10 to -20 spans 96 samples, so 48 samples on it is at -15,
               // and the last value is held from there to sample 575.
               EXPECT_EQ(s.expressions[0].dyn, 5);
               EXPECT_EQ(s.expressions[383].dyn, 5);
               EXPECT_EQ(s.expressions[384].dyn, -10);
               EXPECT_EQ(s.expressions[384 + 48].dyn, -15);
               EXPECT_EQ(s.expressions[575].dyn, -20);
             }},
            {"a part that starts where the previous one ends",
             MultiProject({}, Track("uta"),
                          Part(0, 0, 480, Note(0, 480, 60, "a") + kNoCurves) +
                              Part(0, 480, 480, Note(0, 480, 62, "b") + kNoCurves)),
             [](const Score &s) {
               // The end of a part is not part of it: 0 + 480 equals the next position, and this
               // is not an overlap.
               ASSERT_EQ(s.noteCount, 2);
               EXPECT_DOUBLE_EQ(s.notes[1].startSec, 0.5);
             }}});

  // RunCases keeps its files in its own folder, so the file is written again here for the calls
  // that take a path and a track index.
  testsupport::TempDir dir;
  const std::u16string path = U16Path(dir.file("song.ustx"));
  testsupport::WriteBytes(dir.file("song.ustx"), file);
  int32_t count = -1;
  ASSERT_EQ(CountUstxVoiceTracks(path.c_str(), &count), SORLIB_OK);
  EXPECT_EQ(count, 2);
  ScoreHolder second;
  ASSERT_EQ(ReadUstxTrack(second.score, path.c_str(), 1, nullptr), SORLIB_OK);
  EXPECT_EQ(std::u16string(second->voiceDir), u"%VOICE%other");
  ASSERT_EQ(second->noteCount, 1);
  EXPECT_EQ(second->notes[0].startTick, 0);  // its part starts with the file's earliest
  // The index counts from 0, so with two voice tracks 2 is the first index out of range.
  EXPECT_EQ(ReadUstxTrack(second.score, path.c_str(), 2, nullptr), SORLIB_ERR_INVALID_ARG);
}

TEST(UstxReader, TrackMixAndRefusedParts) {
  testsupport::TempDir dir;
  ScoreHolder score;
  const std::string file =
      MultiProject({}, Track("a", "-6", "-50", "true") + Track("b", "3.5", "100", "false"),
                   Part(1, 0, 960, Note(0, 480, 60, "a") + kNoCurves));
  testsupport::WriteBytes(dir.file("mix.ustx"), file);
  UstxTrackMix mix = {};
  // The only voice track is the file's second track.
  ASSERT_EQ(ReadUstxTrack(score.score, U16Path(dir.file("mix.ustx")).c_str(), 0, &mix), SORLIB_OK);
  // Index 0 means the first track that has voice parts, not the first track in the file. The
  // singer and the mix must both come from "b"; the values of "a" differ in each field, so a
  // mix-up would show.
  EXPECT_EQ(std::u16string(score->voiceDir), u"%VOICE%b");
  EXPECT_DOUBLE_EQ(mix.volumeDb, 3.5);
  EXPECT_DOUBLE_EQ(mix.pan, 100.0);
  EXPECT_FALSE(mix.mute);

  // A track without a singer still counts in the track numbers.
  const std::string unnamed = MultiProject({}, std::vector<std::string>{"- phonemizer: p", "  mute: true"} + Track("b"),
                                           Part(1, 0, 960, Note(0, 480, 60, "a") + kNoCurves));
  testsupport::WriteBytes(dir.file("unnamed.ustx"), unnamed);
  ASSERT_EQ(ReadUstxTrack(score.score, U16Path(dir.file("unnamed.ustx")).c_str(), 0, &mix), SORLIB_OK);
  EXPECT_EQ(std::u16string(score->voiceDir), u"%VOICE%b");
  EXPECT_FALSE(mix.mute);

  // Overlapping parts of one track are refused and leave no notes; on two tracks they
  // are fine.
  const std::string overlap = MultiProject({}, Track("a"),
                                           Part(0, 0, 960, Note(0, 480, 60, "a") + kNoCurves) +
                                               Part(0, 480, 960, Note(0, 480, 62, "b") + kNoCurves));
  EXPECT_EQ(ReadUstx(dir, overlap, score.score), SORLIB_ERR_USTX_PART_OVERLAP);
  // The score still held a note from the read before. A refused file clears it, unlike a file that
  // cannot be opened, which leaves the old score as it was.
  EXPECT_EQ(score->noteCount, 0);
  const std::string apart = MultiProject({}, Track("a") + Track("b"),
                                         Part(0, 0, 960, Note(0, 480, 60, "a") + kNoCurves) +
                                             Part(1, 480, 960, Note(0, 480, 62, "b") + kNoCurves));
  EXPECT_EQ(ReadUstx(dir, apart, score.score), SORLIB_OK);
  // Only the first voice track is read when no index is given, so the note of the second track is
  // not counted.
  EXPECT_EQ(score->noteCount, 1);
}

TEST(UstxReader, ManyPartsAndTracksStayWithinTheLimits) {
  testsupport::TempDir dir;
  std::vector<std::string> tracks, parts;
  for (int t = 0; t < 1000; ++t) tracks = tracks + Track("s" + std::to_string(t));
  // 100 parts on track 0, one on each other track; a damaged position far out.
  for (int k = 0; k < 100; ++k) parts = parts + Part(0, k * 960, 960, Note(0, 480, 60, "a") + kNoCurves);
  for (int t = 1; t < 1000; ++t) parts = parts + Part(t, t * 10, 480, Note(0, 480, 60, "b") + kNoCurves);
  // Position and duration are each within a 32-bit integer, but their sum of 4,000,000,000 is
  // above 2,147,483,647. The end of this part must therefore be worked out without overflow.
  parts = parts + Part(999, 2000000000, 2000000000, Note(0, 480, 60, "c") + kNoCurves);
  const std::string file = MultiProject({}, tracks, parts);
  testsupport::WriteBytes(dir.file("big.ustx"), file);
  const std::u16string path = U16Path(dir.file("big.ustx"));
  int32_t count = 0;
  ASSERT_EQ(CountUstxVoiceTracks(path.c_str(), &count), SORLIB_OK);
  EXPECT_EQ(count, 1000);
  ScoreHolder first, last;
  ASSERT_EQ(ReadUstxTrack(first.score, path.c_str(), 0, nullptr), SORLIB_OK);
  EXPECT_EQ(first->noteCount, 100);
  EXPECT_EQ(first->notes[99].startTick, 99 * 960);
  ASSERT_EQ(ReadUstxTrack(last.score, path.c_str(), 999, nullptr), SORLIB_OK);
  EXPECT_EQ(std::u16string(last->voiceDir), u"%VOICE%s999");
  // Both notes stay, even the one in the far part. Only the samples are limited: at 5 ticks each
  // that part would need hundreds of millions, and the count must stay within 4,194,304.
  EXPECT_EQ(last->noteCount, 2);
  EXPECT_LE(last->expressionCount, 1 << 22);
}

TEST(UstxReader, SingerOfTheTrack) {
  RunCases({{"the first singer for a file without parts; a long name is cut",
             JoinLines({"tracks:", "- singer: " + std::string(300, 's'), "- singer: other"}),
             [](const Score &s) {
               // The prefix %VOICE% takes 7 of the 259 units, so 252 of the 300 letters remain.
               EXPECT_EQ(sorane::U16Length(s.voiceDir), 259u);
               EXPECT_EQ(std::u16string(s.voiceDir).substr(0, 8), u"%VOICE%s");
               EXPECT_EQ(s.noteCount, 0);
             }}});
}

TEST(UstxReader, EncodingOpenFailureAndReuse) {
  testsupport::TempDir dir;
  ScoreHolder score;
  // Windows line ends and a byte order mark: no CR stays in a value.
  std::string file = Project(kTwoTempos, 0, Note(0, 480, 60, "\xE3\x81\x82") + kNoCurves);
  std::string crlf;
  // Each line feed gets a carriage return before it. One left at the end of a value would show in
  // the lyric or the singer checked below.
  for (char c : file) crlf += (c == '\n') ? std::string("\r\n") : std::string(1, c);
  ASSERT_EQ(ReadUstx(dir, "\xEF\xBB\xBF" + crlf, score.score), SORLIB_OK);
  ASSERT_EQ(score->noteCount, 1);
  EXPECT_EQ(std::u16string(score->notes[0].lyric), u"あ");
  EXPECT_EQ(std::u16string(score->voiceDir), u"%VOICE%uta");
  EXPECT_EQ(score->tempoCount, 2);

  EXPECT_EQ(ReadUstFile(score.score, U16Path(dir.file("missing.ustx")).c_str()), SORLIB_ERR_UST_OPEN);
  // A folder in place of a file must fail like a missing file. Both failures come before the score
  // is touched, so the note and the tempo map of the last good read remain.
  EXPECT_EQ(ReadUstxFile(score.score, U16Path(dir.path()).c_str()), SORLIB_ERR_UST_OPEN);
  EXPECT_EQ(score->noteCount, 1);
  EXPECT_EQ(score->tempoCount, 2);

  // A read over a score that was not released replaces its tempo map and samples.
  ASSERT_EQ(ReadUstx(dir, Project(Tempos({{0, "90"}}), 0, Note(0, 480, 60, "b") + kNoCurves, 960), score.score),
            SORLIB_OK);
  ASSERT_EQ(score->noteCount, 1);
  EXPECT_EQ(score->tempoCount, 1);
  // A part of 960 ticks needs 192 samples. The 768 of the earlier read, or its second tempo, would
  // show here if the new data were added to the old.
  EXPECT_EQ(score->expressionCount, 192);
  EXPECT_DOUBLE_EQ(score->notes[0].lengthSec, 480.0 / 480 * 60 / 90);

  // An empty file is not an error for this format.
  ScoreHolder empty;
  EXPECT_EQ(ReadUstx(dir, "", empty.score), SORLIB_OK);
  EXPECT_EQ(empty->noteCount, 0);
}

TEST(UstxReader, DamagedDurationDoesNotClaimGigabytes) {
  testsupport::TempDir dir;
  ScoreHolder score;
  std::string file = Project({}, 0,
                             Note(0, 480, 60, "a") + std::vector<std::string>{"  curves:"} +
                                 Curve("dyn", {0, 10, 2000000000}, {1, 2, 3}),
                             2000000000);
  ASSERT_EQ(ReadUstx(dir, file, score.score), SORLIB_OK);
  EXPECT_EQ(score->noteCount, 1);
  EXPECT_GT(score->expressionCount, 0);
  // The duration asks for 400,000,000 samples, so the reader has to stop at a limit of its own and
  // still return the note and the start of the curve.
  EXPECT_LT(score->expressionCount, 2000000000 / 5);
  EXPECT_EQ(score->expressions[1].dyn, 2);
  // The last line rises from 2 to 3 over almost 2,000,000,000 ticks and rounds to 3 only near its
  // middle. The 2 here shows that the samples end well before that and that the long line was
  // followed correctly up to there.
  EXPECT_EQ(score->expressions[score->expressionCount - 1].dyn, 2);
}

// Reads a stored file in which the features tested above appear together. The numbers below belong
// to that file's content, so a change to either needs a matching change in the other. ReadUstFile
// is called with a .ustx path and must give the results of the USTX reader.
TEST(UstxReader, RealisticFile) {
  ScoreHolder score;
  std::u16string path = U16Path(std::string(SORANE_SOURCE_DIR) + "/tests/data/score/realistic.ustx");
  ASSERT_EQ(ReadUstFile(score.score, path.c_str()), SORLIB_OK);
  EXPECT_EQ(std::u16string(score->voiceDir), u"%VOICE%重音テト");
  ASSERT_EQ(score->tempoCount, 2);
  EXPECT_EQ(score->tempos[0].tick, 0);
  EXPECT_EQ(score->tempos[1].tick, 1920);
  EXPECT_DOUBLE_EQ(score->tempos[1].bpm, 150.0);
  EXPECT_DOUBLE_EQ(score->tempos[1].seconds, 2.0);
  ASSERT_EQ(score->noteCount, 4);
  const ScoreNote *n = score->notes;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(n[i].flagM, 2);
    EXPECT_EQ(n[i].flagB, 50);
    EXPECT_EQ(n[i].intensity, 100);
    EXPECT_EQ(std::u16string(n[i].alias), std::u16string(n[i].lyric));
  }

  EXPECT_EQ(std::u16string(n[0].lyric), u"さ");
  EXPECT_EQ(n[0].startTick, 0);
  EXPECT_EQ(n[0].lengthTicks, 480);
  EXPECT_EQ(n[0].noteNum, 60);
  EXPECT_DOUBLE_EQ(n[0].tempo, 120.0);
  EXPECT_DOUBLE_EQ(n[0].startSec, 0.0);
  EXPECT_DOUBLE_EQ(n[0].lengthSec, 0.5);
  EXPECT_EQ(n[0].pbwCount, 1);
  EXPECT_EQ(n[0].pbs[0], -25);
  EXPECT_EQ(n[0].pbw[0], 50);
  EXPECT_EQ(n[0].pbm[0], 's');
  EXPECT_EQ(std::vector<int32_t>(n[0].vbr, n[0].vbr + 8), (std::vector<int32_t>{0, 175, 25, 10, 10, 0, 0, 0}));

  EXPECT_EQ(std::u16string(n[1].lyric), u"く");
  EXPECT_EQ(n[1].startTick, 480);
  EXPECT_EQ(n[1].noteNum, 62);
  EXPECT_DOUBLE_EQ(n[1].startSec, 0.5);
  EXPECT_DOUBLE_EQ(n[1].lengthSec, 1.0);
  EXPECT_EQ(n[1].pbwCount, 2);
  EXPECT_EQ(n[1].pbs[0], -40);
  EXPECT_EQ(n[1].pbw[0], 40);
  EXPECT_EQ(n[1].pbw[1], 60);
  EXPECT_EQ(n[1].pby[0], 0);
  EXPECT_EQ(std::string(n[1].pbm, 2), "ss");
  EXPECT_EQ(std::vector<int32_t>(n[1].vbr, n[1].vbr + 8), (std::vector<int32_t>{50, 180, 35, 20, 20, 0, 0, 0}));
  EXPECT_EQ(n[1].alt, 1);
  EXPECT_EQ(n[1].colorIndex, 2);
  EXPECT_EQ(n[1].toneShift, 0);

  EXPECT_EQ(std::u16string(n[2].lyric), u"ら");
  EXPECT_EQ(n[2].startTick, 1440);
  EXPECT_EQ(n[2].lengthTicks, 960);
  EXPECT_DOUBLE_EQ(n[2].tempo, 120.0);
  EXPECT_DOUBLE_EQ(n[2].startSec, 1.5);
  // The note crosses the tempo change at tick 1920: 480 ticks at 120 bpm and 480 at 150 are 0.5 +
  // 0.4 seconds.
  EXPECT_DOUBLE_EQ(n[2].lengthSec, 0.9);
  EXPECT_EQ(n[2].pbwCount, 1);
  EXPECT_EQ(n[2].pbs[0], -30);
  EXPECT_EQ(n[2].pbs[1], 50);
  EXPECT_EQ(n[2].pbw[0], 60);
  EXPECT_EQ(n[2].pbm[0], 'r');
  EXPECT_EQ(std::vector<int32_t>(n[2].vbr, n[2].vbr + 8), (std::vector<int32_t>{30, 160, 20, 15, 25, 10, 5, 0}));
  EXPECT_EQ(n[2].toneShift, -1);
  EXPECT_EQ(n[2].alt, 0);

  EXPECT_EQ(std::u16string(n[3].lyric), u"あ");
  EXPECT_EQ(n[3].startTick, 2400);
  EXPECT_DOUBLE_EQ(n[3].tempo, 150.0);
  // Tick 2400 is 480 ticks after the change, so the start is 2.0 + 0.4 seconds.
  EXPECT_DOUBLE_EQ(n[3].startSec, 2.4);
  EXPECT_DOUBLE_EQ(n[3].lengthSec, 0.4);
  EXPECT_EQ(n[3].pbwCount, 0);

  ASSERT_EQ(score->expressionCount, 768);
  const ExpressionPoint *e = score->expressions;
  EXPECT_EQ(e[0].dyn, 0);
  EXPECT_EQ(e[96].dyn, -10);
  EXPECT_EQ(e[192].dyn, -20);
  // Sample 288 is tick 1440, halfway between ticks 960 and 1920, where the curve has -20 and 10;
  // the middle of these is -5. The 10 is then held to the end.
  EXPECT_EQ(e[288].dyn, -5);
  EXPECT_EQ(e[384].dyn, 10);
  EXPECT_EQ(e[767].dyn, 10);
  std::vector<int32_t> pitd;
  // Samples 95 to 101 are ticks 475 to 505. The window catches a short bend with its peak of 20 at
  // tick 490 and the return to 0 on both sides.
  for (int i = 95; i <= 101; ++i) pitd.push_back(e[i].pitd);
  EXPECT_EQ(pitd, (std::vector<int32_t>{0, 0, 10, 20, 10, 0, 0}));
  EXPECT_EQ(e[767].pitd, 0);
  for (int i = 0; i < 768; ++i) {
    ASSERT_EQ(e[i].voic, 100);
    ASSERT_EQ(e[i].mrpc, 100);
    ASSERT_EQ(e[i].genc, 0);
    ASSERT_EQ(e[i].brec, 0);
    ASSERT_EQ(e[i].grwc, 0);
  }
}

TEST(UstxReader, DamagedFilesAreReadSafely) {
  testsupport::TempDir dir;
  const std::string original =
      testsupport::ReadBytes(std::string(SORANE_SOURCE_DIR) + "/tests/data/score/realistic.ustx");
  ASSERT_FALSE(original.empty());
  // The fixed seed makes the same damaged copies on each run, so a failing round can be repeated.
  std::mt19937 random(424242);
  // The list holds characters that shape the format, such as line ends, blanks and braces, and
  // bytes that break UTF-8: E3 and F0 begin characters of three and four bytes, and FF is never
  // valid. It contains a zero byte, so its size is passed along and it must not be handled as a C
  // string.
  const char kNasty[] = {'\0', '\r', '\n', ' ', ',', ':', '{', '}', '-', '9', '\xE3', '\xF0', '\xFF'};
  for (int round = 0; round < 400; ++round) {
    std::string bytes = testsupport::DamagedCopy(original, random, kNasty, sizeof kNasty, 300);
    ScoreHolder score;
    // A damaged position may make two parts overlap.
    const int32_t result = ReadUstx(dir, bytes, score.score);
    ASSERT_TRUE(result == SORLIB_OK || result == SORLIB_ERR_USTX_PART_OVERLAP) << result;
    // The counts must fit the memory set aside before the loops below use them as bounds. The
    // limits on lyric length and pbwCount match the arrays, so a larger value would mean that a
    // write or a later read goes past their end.
    ASSERT_LE(score->noteCount, score->noteCapacity);
    ASSERT_LE(score->tempoCount, score->tempoCapacity);
    for (int32_t i = 0; i < score->noteCount; ++i) {
      const ScoreNote &n = score->notes[i];
      ASSERT_LT(sorane::U16Length(n.lyric), 32u);
      ASSERT_GE(n.pbwCount, 0);
      ASSERT_LE(n.pbwCount, 5);
      ASSERT_TRUE(std::isfinite(n.startSec) && std::isfinite(n.lengthSec));
    }
    for (int32_t k = 0; k < score->tempoCount; ++k) ASSERT_TRUE(std::isfinite(score->tempos[k].seconds));
  }
}

}  // namespace

// A file that ends with its last note, with or without a line break after it (saved by
// hand, or cut there), keeps that note: nothing after it is needed to close it.
TEST(UstxReader, ANoteThatEndsTheFileIsKept) {
  std::string whole = Project(Tempos({{0, "120"}}), 0, Note(0, 480, 60, "a") + Note(480, 480, 62, "b"));
  // Project adds the wave parts after the notes. Cutting there leaves the last line of note "b" as
  // the end of the file, with the line break still on it.
  whole.erase(whole.rfind("wave_parts"));
  std::string unbroken = whole;
  while (!unbroken.empty() && (unbroken.back() == '\n' || unbroken.back() == '\r')) unbroken.pop_back();
  std::vector<Case> cases;
  for (const std::string &file : {whole, unbroken})
    cases.push_back({file.size() == whole.size() ? "with a line break" : "without one", file, [](const Score &s) {
                       ASSERT_EQ(s.noteCount, 2);
                       EXPECT_EQ(s.notes[1].noteNum, 62);
                     }});
  RunCases(cases);
}
