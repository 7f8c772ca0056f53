// The UST reader: section rules, list keys, flags, both encodings, cut values and
// damaged files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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

std::u16string U16Path(const std::string &native) { return sorane::PathFromNative(native); }

// A score file with the given note sections between "[#SETTING]" and "[#TRACKEND]".
std::string Ust(const std::vector<std::string> &body) {
  // The body lands straight after the setting lines, so whatever a case puts before its first note
  // header, such as "Flags=B70" or "Charset=UTF-8", is a line of [#SETTING]. The tempo of 120 is
  // the base of the seconds checked below: 480 ticks are one beat, 60 / 120 = 0.5 s.
  std::vector<std::string> lines = {"[#VERSION]", "UST Version1.2", "[#SETTING]", "Tempo=120.00"};
  lines.insert(lines.end(), body.begin(), body.end());
  lines.push_back("[#TRACKEND]");
  return JoinLines(lines);
}

std::string Cp932(const std::u16string &s) { return sorane::U16ToCp932(s); }

// The extension of the name picks the reader, so the default goes to the UST reader and a test of
// the USTX route must pass its own name.
int32_t ReadBytesAsUst(testsupport::TempDir &dir, const std::string &bytes, Score *score,
                       const std::string &name = "score.ust") {
  return testsupport::ReadScoreBytes(dir, bytes, score, name);
}

// Copying into a string makes EXPECT_EQ compare the text; the bare arrays would be compared as
// pointers.
std::u16string Lyric(const ScoreNote &n) { return std::u16string(n.lyric); }

// One small score and the check to run on it once it has been read without an error.
struct Case {
  const char *name;
  std::vector<std::string> body;
  std::function<void(const Score &)> check;
};

// Each case gets a fresh ScoreHolder, so no note or setting leaks into the next one. A read that
// fails returns from this function and skips the remaining cases, while an ASSERT inside a check
// only leaves that check and the loop goes on.
void RunCases(const std::vector<Case> &cases) {
  testsupport::TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScoreHolder score;
    ASSERT_EQ(ReadBytesAsUst(dir, Ust(c.body), score.score), SORLIB_OK);
    c.check(*score);
  }
}

TEST(UstReader, SectionRules) {
  RunCases({
      {"a rest R counts its length",
       {"[#0000]", "Length=480", "Lyric=R", "NoteNum=60", "[#0001]", "Length=480", "Lyric=a", "NoteNum=60"},
       [](const Score &s) {
         // The rest is not stored, but its 480 ticks are, so the only note starts at tick 480,
         // which is 0.5 s at tempo 120.
         ASSERT_EQ(s.noteCount, 1);
         EXPECT_EQ(s.notes[0].startTick, 480);
         EXPECT_EQ(Lyric(s.notes[0]), u"a");
         EXPECT_EQ(Lyric(s.notes[0]), std::u16string(s.notes[0].alias));
         EXPECT_DOUBLE_EQ(s.notes[0].startSec, 0.5);
         EXPECT_DOUBLE_EQ(s.notes[0].lengthSec, 0.5);
         // A section without an Intensity line gets 100; a line whose value is no number gives 0
         // instead, as the number case below shows.
         EXPECT_EQ(s.notes[0].intensity, 100);
         EXPECT_EQ(s.notes[0].aliasIndex[0], 0);
         EXPECT_EQ(s.notes[0].pitchList, nullptr);
       }},
      {"lower-case r is a lyric",
       {"[#0000]", "Length=480", "Lyric=r", "NoteNum=60", "[#0001]", "Length=480", "Lyric=R", "NoteNum=60"},
       [](const Score &s) {
         ASSERT_EQ(s.noteCount, 1);
         EXPECT_EQ(Lyric(s.notes[0]), u"r");
       }},
      {"note number 0 and length 0 are not stored but move the position",
       {"[#0000]", "Length=480", "Lyric=a", "NoteNum=0", "[#0001]", "Length=0", "Lyric=a", "NoteNum=60", "[#0002]",
        "Length=240", "Lyric=i", "NoteNum=60"},
       [](const Score &s) {
         // The first section adds 480 ticks and the second adds 0, so the third, the only one
         // stored, starts at 480.
         ASSERT_EQ(s.noteCount, 1);
         EXPECT_EQ(s.notes[0].startTick, 480);
       }},
      {"a negative length counts as none",
       {"[#0000]", "Length=-480", "Lyric=a", "NoteNum=60", "[#0001]", "Length=240", "Lyric=i", "NoteNum=60"},
       [](const Score &s) {
         // If -480 were added as it stands, the second note would start before the beginning of
         // the song; it counts as 0 and the note starts at tick 0.
         ASSERT_EQ(s.noteCount, 1);
         EXPECT_EQ(s.notes[0].startTick, 0);
       }},
      {"a tempo takes effect at the section that holds it",
       {"[#0000]", "Length=1920", "Lyric=R", "NoteNum=60", "[#0001]", "Tempo=150", "Length=480", "Lyric=a",
        "NoteNum=60", "[#0002]", "Length=480", "Lyric=i", "NoteNum=62"},
       [](const Score &s) {
         // The rest of 1920 ticks is four beats at the old tempo, 4 * 0.5 = 2.0 s. From the next
         // section on a beat is 60 / 150 = 0.4 s, so the second note starts at 2.0 + 0.4 = 2.4 s
         // and keeps 150 without a Tempo line of its own.
         ASSERT_EQ(s.noteCount, 2);
         EXPECT_DOUBLE_EQ(s.notes[0].tempo, 150.0);
         EXPECT_DOUBLE_EQ(s.notes[0].startSec, 2.0);
         EXPECT_DOUBLE_EQ(s.notes[0].lengthSec, 0.4);
         EXPECT_DOUBLE_EQ(s.notes[1].tempo, 150.0);
         EXPECT_DOUBLE_EQ(s.notes[1].startSec, 2.4);
       }},
      {"a tempo of 0 or no number keeps the tempo in force",
       {"[#0000]", "Tempo=0", "Length=480", "Lyric=a", "NoteNum=60", "[#0001]", "Tempo=abc", "Length=480", "Lyric=i",
        "NoteNum=60"},
       [](const Score &s) {
         // Both bad values are dropped, so the first note still lasts 0.5 s. Using the 0 would
         // mean a division by zero in the tick to second conversion.
         ASSERT_EQ(s.noteCount, 2);
         EXPECT_DOUBLE_EQ(s.notes[1].tempo, 120.0);
         EXPECT_DOUBLE_EQ(s.notes[1].startSec, 0.5);
       }},
      {"seven-character and numbered headers are note headers, other long ones are not",
       {"[#PREV]", "Length=480", "Lyric=a", "NoteNum=60", "[#10000]", "Length=480", "Lyric=b", "NoteNum=60",
        "[#DELETE]", "Lyric=d", "[#NEXT]", "Length=240", "Lyric=c", "NoteNum=62", "[#INSERT]", "Lyric=e",
        "[#123456789]", "Length=120", "Lyric=f", "NoteNum=60", "[#12a45]", "Lyric=g", "[#]", "[#1]", "Length=60",
        "Lyric=h", "NoteNum=60"},
       [](const Score &s) {
         // The headers that count are [#PREV], [#10000], [#NEXT], [#123456789] and [#1]. A line
         // such as [#INSERT] or [#12a45] starts nothing, so the Lyric after it overwrites the one
         // of the open section: "c" becomes "e" and "f" becomes "g". The starts are sums of the
         // lengths, 480 + 480 = 960 and 960 + 240 = 1200.
         ASSERT_EQ(s.noteCount, 5);
         EXPECT_EQ(Lyric(s.notes[0]), u"a");
         EXPECT_EQ(Lyric(s.notes[1]), u"d");  // [#DELETE] is no header: its lines belong to [#10000]
         EXPECT_EQ(s.notes[1].startTick, 480);
         EXPECT_EQ(Lyric(s.notes[2]), u"e");
         EXPECT_EQ(s.notes[2].startTick, 960);
         EXPECT_EQ(Lyric(s.notes[3]), u"g");
         EXPECT_EQ(s.notes[3].startTick, 1200);
         EXPECT_EQ(Lyric(s.notes[4]), u"h");
       }},
      {"numbers are read from the start of the value",
       {"[#0000]", "Length= 12.7", "Lyric=a", "NoteNum=+60x", "Intensity=abc", "[#0001]",
        "Length=99999999999999999999", "Lyric=b", "NoteNum=61", "[#0002]", "Length=1", "Lyric=c", "NoteNum=62"},
       [](const Score &s) {
         // Reading skips a leading blank and stops at the first character that does not fit: "
         // 12.7" gives 12, "+60x" gives 60 and "abc" gives 0. Twenty nines are clamped to
         // INT32_MAX, and adding that to the start at tick 12 would overflow without the
         // saturation checked below.
         ASSERT_EQ(s.noteCount, 3);
         EXPECT_EQ(s.notes[0].lengthTicks, 12);
         EXPECT_EQ(s.notes[0].noteNum, 60);
         EXPECT_EQ(s.notes[0].intensity, 0);
         EXPECT_EQ(s.notes[1].lengthTicks, INT32_MAX);
         EXPECT_EQ(s.notes[2].startTick, INT32_MAX);  // the position saturates
       }},
      {"VoiceDir and the case of keys",
       {"VoiceDir=%VOICE%uta", "[#0000]", "length=480", "Length=480", "Lyric=a", "NoteNum=60"},
       [](const Score &s) {
         ASSERT_EQ(s.noteCount, 1);
         EXPECT_EQ(s.notes[0].lengthTicks, 480);
         // The %VOICE% prefix is returned as written; the reader does not expand it.
         EXPECT_EQ(std::u16string(s.voiceDir), u"%VOICE%uta");
       }},
      {"lines after [#TRACKEND] are still read",
       {"[#0000]", "Length=480", "Lyric=a", "NoteNum=60", "[#TRACKEND]", "Length=480", "Lyric=b", "NoteNum=60",
        "[#0002]"},
       [](const Score &s) {
         // A section is stored when the next header closes it. The first [#TRACKEND] stores "a",
         // the lines after it fill a further section, and [#0002] stores that as "b". The empty
         // section [#0002] is closed by the final [#TRACKEND] and leaves no note.
         ASSERT_EQ(s.noteCount, 2);
         EXPECT_EQ(s.notes[1].startTick, 480);
       }},
  });
}

// One note section with the given lines; PBW=1 makes the point values stored.
Case ListCase(const char *name, std::vector<std::string> lines, std::function<void(const ScoreNote &)> check) {
  // The four basic lines make the section one that is stored; the lines of the case follow them
  // and can add to or replace what they set.
  std::vector<std::string> body = {"[#0000]", "Length=480", "Lyric=a", "NoteNum=60"};
  body.insert(body.end(), lines.begin(), lines.end());
  // The check is captured by value because the case runs later, in RunCases, when the parameters
  // of this function are gone.
  return {name, body, [check](const Score &s) {
            ASSERT_EQ(s.noteCount, 1);
            check(s.notes[0]);
          }};
}

// Past note 9999 the section numbers grow to five digits and more: no note is lost, in
// either encoding.
TEST(UstReader, TenThousandAndOneNotes) {
  testsupport::TempDir dir;
  std::vector<std::string> body;
  char header[32];
  // The bound is inclusive, which gives 10001 sections. "%04d" is only a minimum width, so the
  // last header comes out as [#10000] with five digits.
  for (int i = 0; i <= 10000; ++i) {
    std::snprintf(header, sizeof header, "[#%04d]", i);
    // The header is copied into a string here, so the one buffer can be reused in the next turn.
    // Only the last note has its own lyric, which tells it from a repeated earlier one.
    body.insert(body.end(), {header, "Length=60", "Lyric=" + std::string(i == 10000 ? "last" : "a"), "NoteNum=60"});
  }
  for (bool utf8 : {false, true}) {
    SCOPED_TRACE(utf8 ? "UTF-8" : "code page 932");
    std::vector<std::string> lines = body;
    // The front of the body is still under [#SETTING], so the Charset line is read before any
    // note.
    if (utf8) lines.insert(lines.begin(), "Charset=UTF-8");
    ScoreHolder score;
    ASSERT_EQ(ReadBytesAsUst(dir, Ust(lines), score.score), SORLIB_OK);
    ASSERT_EQ(score->noteCount, 10001);
    EXPECT_EQ(Lyric(score->notes[10000]), u"last");
    // Ten thousand notes of 60 ticks come before the last one; a lost or doubled section would
    // shift this start.
    EXPECT_EQ(score->notes[10000].startTick, 600000);
    EXPECT_EQ(score->notes[9999].lengthTicks, 60);
  }
}

TEST(UstReader, ListKeys) {
  // Builds a check of all four PBY slots. The values are stored in tenths, so -2.5 becomes -25. An
  // item counts only when a comma follows it: "-2.5,3" stores just the first, "-2.5,3," stores 30
  // as well.
  auto pby = [](std::vector<int32_t> want) {
    return [want](const ScoreNote &n) { EXPECT_EQ(std::vector<int32_t>(n.pby, n.pby + 4), want); };
  };
  RunCases({
      ListCase("PBY without a closing comma", {"PBW=1", "PBY=-2.5,3"}, pby({-25, 0, 0, 0})),
      ListCase("PBY with a closing comma", {"PBW=1", "PBY=-2.5,3,"}, pby({-25, 30, 0, 0})),
      ListCase("PBY stops at 4", {"PBW=1", "PBY=1,2,3,4,5,"}, pby({10, 20, 30, 40})),
      ListCase("PBS of one item", {"PBW=1", "PBS=-40"},
               [](const ScoreNote &n) {
                 EXPECT_EQ(n.pbs[0], -40);
                 EXPECT_EQ(n.pbs[1], 0);
               }),
      ListCase("PBS of two items", {"PBW=1", "PBS=-40;5;7"},
               [](const ScoreNote &n) {
                 // The two items have different scales: the first is kept whole, the second is
                 // stored in tenths, so 5 becomes 50. The third item is ignored.
                 EXPECT_EQ(n.pbs[0], -40);
                 EXPECT_EQ(n.pbs[1], 50);
               }),
      ListCase("PBM takes first letters", {"PBW=1", "PBM=,r,jx"},
               [](const ScoreNote &n) { EXPECT_EQ(std::string(n.pbm, 5), std::string("\0rj\0\0", 5)); }),
      ListCase("an empty PBW is one width of 0", {"PBW="},
               [](const ScoreNote &n) {
                 // The empty value still counts as one width. The count matters because the other
                 // point values are kept only when it is not 0.
                 EXPECT_EQ(n.pbwCount, 1);
                 EXPECT_EQ(n.pbw[0], 0);
               }),
      ListCase("PBW stops at 5", {"PBW=1,2,3,4,5,6,7"},
               [](const ScoreNote &n) {
                 // Seven widths are given, but the count stops at the five slots of the array, so
                 // a loop up to pbwCount stays inside it.
                 EXPECT_EQ(n.pbwCount, 5);
                 EXPECT_EQ(n.pbw[4], 5);
               }),
      ListCase("points are kept only with a PBW", {"PBS=-40;5", "PBY=1,", "PBM=r"},
               [](const ScoreNote &n) {
                 // With no PBW line the section has no points, and the values given for them read
                 // as zero.
                 EXPECT_EQ(n.pbwCount, 0);
                 EXPECT_EQ(n.pbs[0], 0);
                 EXPECT_EQ(n.pby[0], 0);
                 EXPECT_EQ(n.pbm[0], 0);
               }),
      ListCase("VBR of eight values, empty items 0", {"VBR=65,180,,20,20,0,0,5,9"},
               [](const ScoreNote &n) {
                 // The empty third item becomes 0 and keeps its place, so the later values do not
                 // move up. The ninth item, 9, is dropped.
                 EXPECT_EQ(std::vector<int32_t>(n.vbr, n.vbr + 8),
                           (std::vector<int32_t>{65, 180, 0, 20, 20, 0, 0, 5}));
               }),
      ListCase("an empty pitch list holds one 0", {"Pitches="},
               [](const ScoreNote &n) {
                 ASSERT_EQ(n.pitchCount, 1);
                 EXPECT_EQ(n.pitchList[0], 0);
               }),
      ListCase("pitch start from the preutterance", {"Pitches=0,10,20", "PreUtterance=35"},
               [](const ScoreNote &n) {
                 // Without a PBStart line the pitch list starts at the negated preutterance, so 35
                 // gives -35.
                 ASSERT_EQ(n.pitchCount, 3);
                 EXPECT_EQ(n.pitchList[2], 20);
                 EXPECT_EQ(n.pitchStartMs, -35);
               }),
      ListCase("PBStart wins over the preutterance; a later list replaces", {"PreUtterance=35", "PBStart=-12",
                                                                             "Piches=1,2,3,4", "PitchBend=5,6"},
               [](const ScoreNote &n) {
                 // The count is 2, not 6, because the PitchBend list replaces what came before
                 // instead of being appended. The start stays at the explicit -12 and not at -35.
                 ASSERT_EQ(n.pitchCount, 2);
                 EXPECT_EQ(n.pitchList[0], 5);
                 EXPECT_EQ(n.pitchStartMs, -12);
               }),
      ListCase("no pitch list, no pitch start", {"PreUtterance=35"},
               [](const ScoreNote &n) {
                 // The negated preutterance is used only along with a pitch list; without one the
                 // start stays 0.
                 EXPECT_EQ(n.pitchCount, 0);
                 EXPECT_EQ(n.pitchStartMs, 0);
               }),
  });
}

TEST(UstReader, PointValuesCarryOverButVibratoAndPitchStartDoNot) {
  RunCases({{"two sections",
             {"[#0000]", "Length=480", "Lyric=a", "NoteNum=60", "PBS=-40;5", "PBW=10", "PBY=2,", "PBM=r",
              "VBR=1,2,3", "PBStart=7", "[#0001]", "Length=480", "Lyric=i", "NoteNum=60", "PBW=20", "Pitches=1",
              "PreUtterance=9", "[#0002]", "Length=480", "Lyric=u", "NoteNum=60"},
             [](const Score &s) {
               // The second section has no PBS, PBY or PBM, so it takes 5, 2 and "r" from the
               // first, with the numbers in tenths. Its own PBW replaces the width of 10. The
               // vibrato falls back to 0, and the start is -9 from its own preutterance rather
               // than the 7 of the earlier PBStart.
               ASSERT_EQ(s.noteCount, 3);
               const ScoreNote &n = s.notes[1];
               EXPECT_EQ(n.pbs[1], 50);
               EXPECT_EQ(n.pby[0], 20);
               EXPECT_EQ(n.pbm[0], 'r');
               EXPECT_EQ(n.pbw[0], 20);
               EXPECT_EQ(n.vbr[0], 0);
               EXPECT_EQ(n.pitchStartMs, -9);
               // The width count itself is not carried over, so a section without a PBW has no
               // points even after two sections that had them.
               EXPECT_EQ(s.notes[2].pbwCount, 0);
             }}});
}

TEST(UstReader, NoteFlags) {
  // The order of the values in "want" is the order of the output arguments of ParseNoteFlags,
  // which are filled from got[0] to got[6].
  struct FlagCase {
    const char *text;
    std::vector<int32_t> want;  // g t B W S M R
  };
  // B is 50 when it is absent and 0 when its letter has no digits. Values are clamped: g200 gives
  // 100, t-999 gives -240, W101 gives 100 and M5 gives 2. Unknown letters are skipped with their
  // digits, case matters, and the last of two equal flags wins. A run of 31 digits is still read
  // as a number and clamped, hence B = 100 in the last row.
  const std::vector<FlagCase> cases = {
      {"", {0, 0, 50, 0, 0, 0, 0}},
      {"g-5B40", {-5, 0, 40, 0, 0, 0, 0}},
      {"MB30", {0, 0, 30, 0, 0, 0, 0}},
      {"Y0H50", {0, 0, 50, 0, 0, 0, 0}},
      {"g200t-999B-1W101S7M5R60", {100, -240, 0, 100, 7, 2, 60}},
      {"B40B10", {0, 0, 10, 0, 0, 0, 0}},
      {"b40 G5", {0, 0, 50, 0, 0, 0, 0}},
      {"t 12.7e", {0, 12, 50, 0, 0, 0, 0}},
      // A run of 32 characters gives no value; its characters are then walked on.
      {"B12345678901234567890123456789012", {0, 0, 0, 0, 0, 0, 0}},
      {"B1234567890123456789012345678901", {0, 0, 100, 0, 0, 0, 0}},
  };
  for (const FlagCase &c : cases) {
    SCOPED_TRACE(c.text);
    // The start value lies outside the range of the results, so an output that the parser fails to
    // write shows up in the comparison.
    std::vector<int32_t> got(7, -12345);
    ParseNoteFlags(c.text, &got[0], &got[1], &got[2], &got[3], &got[4], &got[5], &got[6]);
    EXPECT_EQ(got, c.want);
  }
  std::vector<int32_t> got(7, -1);
  // A null text must give the same defaults as an empty one, with B at 50.
  ParseNoteFlags(nullptr, &got[0], &got[1], &got[2], &got[3], &got[4], &got[5], &got[6]);
  EXPECT_EQ(got, (std::vector<int32_t>{0, 0, 50, 0, 0, 0, 0}));
}

TEST(UstReader, GlobalAndNoteFlagsCombine) {
  RunCases({{"B70 then B20g5",
             {"Flags=B70", "[#0000]", "Length=480", "Lyric=a", "NoteNum=60", "Flags=B20g5", "[#0001]", "Length=480",
              "Lyric=i", "NoteNum=60", "Flags=B30", "Flags=", "[#0002]", "Length=480", "Lyric=u", "NoteNum=60"},
             [](const Score &s) {
               // The global flags apply first and the note's own override them letter by letter,
               // so B20 wins over B70. In the second note the empty Flags line replaces B30 with
               // nothing, which brings back the global 70, and the g5 of the first note does not
               // carry over.
               ASSERT_EQ(s.noteCount, 3);
               EXPECT_EQ(s.notes[0].flagB, 20);
               EXPECT_EQ(s.notes[0].flagG, 5);
               EXPECT_EQ(s.notes[1].flagB, 70);  // Flags= in a note section is that note's
               EXPECT_EQ(s.notes[1].flagG, 0);
               EXPECT_EQ(s.notes[2].flagB, 70);
             }}});
}

TEST(UstReader, RoutesUstxAndReportsBadFiles) {
  testsupport::TempDir dir;
  {
    SCOPED_TRACE("a .USTX path goes to the USTX reader");
    ScoreHolder score;
    std::string ustx = JoinLines({"voice_parts:", "- duration: 480", "  notes:", "  - position: 0",
                                  "    duration: 480", "    tone: 60", "    lyric: a", "  curves: []"});
    // The upper-case extension has to match too. The UST reader would refuse this text, as it has
    // neither [#SETTING] nor [#TRACKEND].
    ASSERT_EQ(ReadBytesAsUst(dir, ustx, score.score, "song.USTX"), SORLIB_OK);
    ASSERT_EQ(score->noteCount, 1);
    // A UST note without an M flag gets 0, so the 2 shows that the other reader built this note.
    EXPECT_EQ(score->notes[0].flagM, 2);
  }
  {
    SCOPED_TRACE("empty file");
    ScoreHolder score;
    EXPECT_EQ(ReadBytesAsUst(dir, "", score.score), SORLIB_ERR_UST_FORMAT);
    EXPECT_EQ(score->noteCount, 0);
  }
  {
    SCOPED_TRACE("no [#SETTING]: notes committed so far are kept");
    ScoreHolder score;
    // Ust() is not used here because it would add the missing [#SETTING] line.
    std::string body = JoinLines({"[#0000]", "Length=480", "Lyric=a", "NoteNum=60", "[#TRACKEND]"});
    EXPECT_EQ(ReadBytesAsUst(dir, body, score.score), SORLIB_ERR_UST_FORMAT);
    // The format error does not clear the score: the note was stored when [#TRACKEND] closed its
    // section, and a caller that sees the error still finds it there.
    EXPECT_EQ(score->noteCount, 1);
  }
  {
    SCOPED_TRACE("no [#TRACKEND]: the last section is not stored");
    ScoreHolder score;
    std::string body = JoinLines({"[#SETTING]", "[#0000]", "Length=480", "Lyric=a", "NoteNum=60", "[#0001]",
                                  "Length=480", "Lyric=i", "NoteNum=60"});
    EXPECT_EQ(ReadBytesAsUst(dir, body, score.score), SORLIB_ERR_UST_FORMAT);
    // The header [#0001] stores the first note. The second waits for a closing header that never
    // comes, so it is lost.
    ASSERT_EQ(score->noteCount, 1);
    EXPECT_EQ(Lyric(score->notes[0]), u"a");
  }
  {
    SCOPED_TRACE("[#TRACKEND] must be the whole line");
    ScoreHolder score;
    std::string body = JoinLines({"[#SETTING]", "[#0000]", "Length=480", "Lyric=a", "NoteNum=60", "[#TRACKEND] "});
    EXPECT_EQ(ReadBytesAsUst(dir, body, score.score), SORLIB_ERR_UST_FORMAT);
  }
  {
    SCOPED_TRACE("a file that cannot be opened leaves the score untouched");
    ScoreHolder score;
    // The score is filled first, so that a reader which clears it before it opens the file would
    // be noticed below.
    ASSERT_EQ(ReadBytesAsUst(dir, Ust({"VoiceDir=%VOICE%uta", "[#0000]", "Length=480", "Lyric=a", "NoteNum=60",
                                       "Pitches=1,2"}),
                             score.score),
              SORLIB_OK);
    // The three paths are a missing file, a folder and a missing file for the USTX route. Both
    // entry points must report the same open error for each.
    for (const std::string &path : {dir.file("missing.ust"), dir.path(), dir.file("missing.ustx")}) {
      EXPECT_EQ(ReadUstFile(score.score, U16Path(path).c_str()), SORLIB_ERR_UST_OPEN) << path;
      EXPECT_EQ(ReadUstFileWide(score.score, U16Path(path).c_str()), SORLIB_ERR_UST_OPEN) << path;
      ASSERT_EQ(score->noteCount, 1);
      EXPECT_EQ(score->notes[0].pitchCount, 2);
      EXPECT_EQ(std::u16string(score->voiceDir), u"%VOICE%uta");
    }
  }
}

// The same song in three encodings and both line ends.
std::u16string JapaneseSong() {
  // The voice folder and the lyrics hold characters outside ASCII, so text decoded with the wrong
  // encoding shows in both. The tempo change and the global flags make sure that the whole file is
  // read alike, not only its text.
  return u"[#VERSION]\n"
         u"UST Version1.2\n"
         u"[#SETTING]\n"
         u"Tempo=120.00\n"
         u"VoiceDir=%VOICE%重音テト\n"
         u"Flags=B60\n"
         u"[#0000]\n"
         u"Length=480\n"
         u"Lyric=R\n"
         u"NoteNum=60\n"
         u"[#0001]\n"
         u"Length=480\n"
         u"Lyric=さ\n"
         u"NoteNum=67\n"
         u"PitchBend=0,5,10\n"
         u"Flags=g-5\n"
         u"[#0002]\n"
         u"Tempo=150\n"
         u"Length=720\n"
         u"Lyric=きゃ\n"
         u"NoteNum=69\n"
         u"[#0003]\n"
         u"Length=480\n"
         u"Lyric=ん\n"
         u"NoteNum=64\n"
         u"[#TRACKEND]\n";
}

// Replaces every occurrence. The search goes on behind the inserted text; otherwise the "\n"
// inside a new "\r\n" would be found again without end. "from" must not be empty, since an empty
// text matches everywhere and the loop would not stop.
std::u16string Replace(std::u16string s, const std::u16string &from, const std::u16string &to) {
  for (size_t at = s.find(from); at != std::u16string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

TEST(UstReader, SameSongInEveryEncoding) {
  testsupport::TempDir dir;
  const std::u16string song = JapaneseSong();
  const std::u16string crlf = Replace(song, u"\n", u"\r\n");
  // This works on the text that already has CR LF, so the searched header must include "\r\n" to
  // match.
  const std::u16string charset = Replace(crlf, u"[#SETTING]\r\n", u"[#SETTING]\r\nCharset=UTF-8\r\n");
  const std::string bom = "\xEF\xBB\xBF";
  struct Variant {
    const char *name;
    std::string bytes;
  };
  // The variants give ever fewer hints about the encoding. In the last two nothing but the bytes
  // of the text themselves can tell UTF-8 from code page 932.
  const std::vector<Variant> variants = {
      {"code page 932, CR LF", Cp932(crlf)},
      {"code page 932, LF", Cp932(song)},
      {"UTF-8 with Charset=UTF-8, CR LF", sorane::U16ToUtf8(charset)},
      {"UTF-8 with Charset=UTF-8 and a byte order mark", bom + sorane::U16ToUtf8(charset)},
      {"UTF-8 with only a byte order mark", bom + sorane::U16ToUtf8(crlf)},
      {"UTF-8 without a Charset line or a mark, CR LF", sorane::U16ToUtf8(crlf)},
      {"UTF-8 without a Charset line or a mark, LF", sorane::U16ToUtf8(song)},
  };
  for (const Variant &v : variants) {
    SCOPED_TRACE(v.name);
    ScoreHolder score;
    ASSERT_EQ(ReadBytesAsUst(dir, v.bytes, score.score), SORLIB_OK);
    EXPECT_EQ(std::u16string(score->voiceDir), u"%VOICE%重音テト");
    ASSERT_EQ(score->noteCount, 3);
    const ScoreNote *n = score->notes;
    EXPECT_EQ(Lyric(n[0]), u"さ");
    EXPECT_EQ(Lyric(n[1]), u"きゃ");
    EXPECT_EQ(Lyric(n[2]), u"ん");
    EXPECT_EQ(std::u16string(n[1].alias), u"きゃ");
    // The rest takes 480 ticks, then the notes follow at 480 + 480 = 960 and 960 + 720 = 1680. The
    // second note is one and a half beats at tempo 150, 1.5 * 0.4 = 0.6 s, so the third starts at
    // 1.0 + 0.6 = 1.6 s.
    EXPECT_EQ(n[0].startTick, 480);
    EXPECT_EQ(n[1].startTick, 960);
    EXPECT_EQ(n[2].startTick, 1680);
    EXPECT_DOUBLE_EQ(n[0].startSec, 0.5);
    EXPECT_DOUBLE_EQ(n[1].startSec, 1.0);
    EXPECT_DOUBLE_EQ(n[1].lengthSec, 0.6);
    EXPECT_DOUBLE_EQ(n[2].startSec, 1.6);
    EXPECT_DOUBLE_EQ(n[2].tempo, 150.0);
    ASSERT_EQ(n[0].pitchCount, 3);
    EXPECT_EQ(n[0].pitchList[2], 10);
    EXPECT_EQ(n[0].flagG, -5);
    EXPECT_EQ(n[0].flagB, 60);
    EXPECT_EQ(n[1].flagB, 60);
  }
}

TEST(UstReader, ShiftJisIsNeverTakenForUtf8) {
  // Every kana of code page 932, a run of kanji and the marks of lyrics, each alone
  // in a score of its own, as a lyric and as the voice folder.
  std::vector<std::u16string> lyrics;
  // The two loops rely on the order of the kana in Unicode. In code page 932 these kana start with
  // byte 0x82 or 0x83, which in UTF-8 can only continue a character and never begin one.
  for (char16_t c = u'ぁ'; c <= u'ん'; ++c) lyrics.push_back(std::u16string(1, c));
  for (char16_t c = u'ァ'; c <= u'ヶ'; ++c) lyrics.push_back(std::u16string(1, c));
  lyrics.insert(lyrics.end(), {u"重音テト", u"漢字歌詞", u"ー", u"・", u"々", u"a あ", u"息", u"R2"});
  testsupport::TempDir dir;
  for (const std::u16string &lyric : lyrics) {
    const std::u16string text = u"[#SETTING]\r\nVoiceDir=%VOICE%" + lyric + u"\r\n[#0000]\r\nLength=480\r\nLyric=" +
                                lyric + u"\r\nNoteNum=60\r\n[#TRACKEND]\r\n";
    const std::string bytes = Cp932(text);
    // A character missing from the code page would be changed by the conversion, and the checks
    // below would then blame the reader for it.
    ASSERT_EQ(sorane::Cp932ToU16(bytes), text);  // the lyric exists in code page 932
    ScoreHolder score;
    ASSERT_EQ(ReadBytesAsUst(dir, bytes, score.score), SORLIB_OK);
    ASSERT_EQ(score->noteCount, 1);
    EXPECT_EQ(Lyric(score->notes[0]), lyric);
    EXPECT_EQ(std::u16string(score->voiceDir), u"%VOICE%" + lyric);
  }
}

TEST(UstReader, CharsetLineStartsOverInUtf8) {
  // Notes before the Charset line are read again by the UTF-8 pass, not kept twice.
  testsupport::TempDir dir;
  ScoreHolder score;
  // The first note has a pitch list, so starting over also has to deal with a list that was
  // already allocated, not only with the count of notes.
  std::string body = sorane::U16ToUtf8(u"[#0000]\nLength=480\nLyric=あ\nNoteNum=60\nPitches=1,2\n[#0001]\n"
                                       u"Length=480\nLyric=い\nNoteNum=60\n[#SETTING]\nCharset=UTF-8\n[#TRACKEND]\n");
  ASSERT_EQ(ReadBytesAsUst(dir, body, score.score), SORLIB_OK);
  ASSERT_EQ(score->noteCount, 2);
  EXPECT_EQ(Lyric(score->notes[0]), u"あ");
  EXPECT_EQ(Lyric(score->notes[1]), u"い");
}

TEST(UstReader, LongValuesAreCutAtCharacterBoundaries) {
  testsupport::TempDir dir;
  const std::u16string kana20(20, u'か');  // 40 bytes in code page 932
  // A lyric holds 31 bytes and its terminator. Fifteen kana take 30 and a sixteenth would need 32,
  // so the odd byte stays unused instead of holding half a character.
  const std::u16string kana15(15, u'か');
  // Sixty characters of a flag that sets none of the outputs. They fill the text up to just below
  // its limit, so that the flags behind them are the ones that get cut.
  const std::string yFiller = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "Y0";
    return s;
  }();
  {
    SCOPED_TRACE("code page 932");
    ScoreHolder score;
    std::string body = Ust({"[#0000]", "Length=480", "Lyric=" + Cp932(kana20), "NoteNum=60",
                            // 41 bytes: the ASCII letter shifts the boundary by one
                            "[#0001]", "Length=480", "Lyric=a" + Cp932(kana20), "NoteNum=60",
                            // a 5000-byte line; the pieces after the first are ignored
                            "[#0002]", "Length=480", "Lyric=" + Cp932(std::u16string(2497, u'か')), "NoteNum=60",
                            // 63 bytes of flags are kept: the B loses its digits
                            "[#0003]", "Length=480", "Lyric=a", "NoteNum=60", "Flags=" + yFiller + "g5B20",
                            "VoiceDir=%VOICE%" + Cp932(std::u16string(300, u'か')),
                            "[#0004]", "Length=480", "Lyric=end", "NoteNum=60"});
    ASSERT_EQ(ReadBytesAsUst(dir, body, score.score), SORLIB_OK);
    ASSERT_EQ(score->noteCount, 5);
    EXPECT_EQ(Lyric(score->notes[0]), kana15);
    EXPECT_EQ(Lyric(score->notes[1]), u"a" + kana15);
    EXPECT_EQ(Lyric(score->notes[2]), kana15);
    EXPECT_EQ(score->notes[3].flagG, 5);
    // The kept text ends in "g5B", and a B without digits is 0, not the default of 50.
    EXPECT_EQ(score->notes[3].flagB, 0);
    EXPECT_EQ(Lyric(score->notes[4]), u"end");
    // Four sections of 480 ticks come before this one, so the ignored pieces of the long line
    // neither opened a section nor changed a length.
    EXPECT_EQ(score->notes[4].startTick, 1920);
    // The folder has 7 + 300 = 307 units and is cut to 259. Its line stands inside a note section
    // and still sets the folder of the whole score.
    EXPECT_EQ(sorane::U16Length(score->voiceDir), 259u);
  }
  {
    SCOPED_TRACE("UTF-8");
    ScoreHolder score;
    // 30 letters and a character outside the BMP: the pair does not fit in 31 units.
    const std::u16string filler(yFiller.begin(), yFiller.end());
    std::string body = sorane::U16ToUtf8(
        u"[#SETTING]\nCharset=UTF-8\nFlags=" + filler + u"B7\n[#0000]\nLength=480\nLyric=" +
        std::u16string(30, u'a') + u"\U00020BB7\nNoteNum=60\nFlags=" + filler + u"g5B20\n[#0001]\nLength=480\nLyric=" +
        std::u16string(29, u'a') + u"\U00020BB7\nNoteNum=60\nFlags=g5\n[#TRACKEND]\n");
    ASSERT_EQ(ReadBytesAsUst(dir, body, score.score), SORLIB_OK);
    ASSERT_EQ(score->noteCount, 2);
    EXPECT_EQ(Lyric(score->notes[0]), std::u16string(30, u'a'));
    // Here the pair does fit, 29 + 2 = 31 units. Together with the 30 letters above this pins the
    // limit from both sides, and half a pair is never left behind.
    EXPECT_EQ(Lyric(score->notes[1]), std::u16string(29, u'a') + u"\U00020BB7");
    EXPECT_EQ(score->notes[0].flagG, 5);
    // The cut leaves a bare B in the note's flags, and its 0 still overrides the global B7.
    EXPECT_EQ(score->notes[0].flagB, 0);
    // Long global flags do not push out the note's own, as in code page 932.
    EXPECT_EQ(score->notes[1].flagB, 7);
    // The global flags are 62 characters long. With the "g5" in the same 63-character text the 5
    // would be cut off.
    EXPECT_EQ(score->notes[1].flagG, 5);
  }
  {
    SCOPED_TRACE("a list that fills the whole line");
    ScoreHolder score;
    std::string list = "PitchBend=";
    while (list.size() < 4095) list += "1,";
    // The loop ends at 4096 characters, so this drops the last comma. Behind the 10 characters of
    // the key 4085 are left, which are 2043 digits with 2042 commas between them, hence the pitch
    // count checked below.
    list.resize(4095);
    std::string body = Ust({"[#0000]", "Length=480", "Lyric=a", "NoteNum=60", list, "[#0001]", "Length=480",
                            "Lyric=b", "NoteNum=60"});
    ASSERT_EQ(ReadBytesAsUst(dir, body, score.score), SORLIB_OK);
    ASSERT_EQ(score->noteCount, 2);
    EXPECT_EQ(score->notes[0].pitchCount, 2043);
  }
}

TEST(UstReader, RealisticFile) {
  ScoreHolder score;
  std::u16string path = U16Path(std::string(SORANE_SOURCE_DIR) + "/tests/data/score/realistic.ust");
  ASSERT_EQ(ReadUstFile(score.score, path.c_str()), SORLIB_OK);
  EXPECT_EQ(std::u16string(score->voiceDir), u"%VOICE%重音テト");
  // The file changes its tempo, as the third note shows, but the reader puts the tempo into the
  // notes and leaves the list of tempos empty.
  EXPECT_EQ(score->tempoCount, 0);
  EXPECT_EQ(score->expressionCount, 0);
  ASSERT_EQ(score->noteCount, 4);
  const ScoreNote *n = score->notes;

  EXPECT_EQ(Lyric(n[0]), u"さ");
  EXPECT_EQ(n[0].startTick, 480);
  EXPECT_EQ(n[0].lengthTicks, 480);
  EXPECT_EQ(n[0].noteNum, 67);
  EXPECT_DOUBLE_EQ(n[0].tempo, 120.0);
  EXPECT_DOUBLE_EQ(n[0].startSec, 0.5);
  EXPECT_DOUBLE_EQ(n[0].lengthSec, 0.5);
  EXPECT_EQ(n[0].intensity, 100);
  EXPECT_EQ(n[0].pbwCount, 2);
  EXPECT_EQ(std::vector<int32_t>(n[0].pbw, n[0].pbw + 5), (std::vector<int32_t>{40, 60, 0, 0, 0}));
  EXPECT_EQ(n[0].pbs[0], -40);
  EXPECT_EQ(n[0].pbs[1], 0);
  EXPECT_EQ(std::vector<int32_t>(n[0].pby, n[0].pby + 4), (std::vector<int32_t>{0, -25, 0, 0}));
  // The length is given because the modes start with a zero character, at which a plain string
  // conversion would stop.
  EXPECT_EQ(std::string(n[0].pbm, 5), std::string("\0r\0\0\0", 5));
  EXPECT_EQ(std::vector<int32_t>(n[0].vbr, n[0].vbr + 8), (std::vector<int32_t>{65, 180, 35, 20, 20, 0, 0, 0}));
  EXPECT_EQ(n[0].pitchCount, 0);
  EXPECT_EQ(n[0].flagB, 60);
  EXPECT_EQ(n[0].flagG, -5);

  EXPECT_EQ(Lyric(n[1]), u"く");
  EXPECT_EQ(n[1].startTick, 960);
  EXPECT_EQ(n[1].lengthTicks, 960);
  EXPECT_EQ(n[1].noteNum, 69);
  EXPECT_DOUBLE_EQ(n[1].startSec, 1.0);
  EXPECT_DOUBLE_EQ(n[1].lengthSec, 1.0);
  EXPECT_EQ(n[1].intensity, 80);
  ASSERT_EQ(n[1].pitchCount, 6);
  EXPECT_EQ(std::vector<int32_t>(n[1].pitchList, n[1].pitchList + 6), (std::vector<int32_t>{0, 0, 5, 10, 15, 20}));
  EXPECT_EQ(n[1].pitchStartMs, -30);
  // The first note had points, but this one has no width, so none are stored for it.
  EXPECT_EQ(n[1].pbwCount, 0);
  EXPECT_EQ(n[1].pbs[0], 0);
  EXPECT_EQ(n[1].vbr[0], 0);
  EXPECT_EQ(n[1].flagB, 60);
  EXPECT_EQ(n[1].flagG, 0);

  EXPECT_EQ(Lyric(n[2]), u"ら");
  // The note before ends at 960 + 960 = 1920. The 240 ticks in between are a gap at tempo 120,
  // which makes 2.0 + 0.25 = 2.25 s. The length is at the new tempo, 1.5 * 0.4 = 0.6 s.
  EXPECT_EQ(n[2].startTick, 2160);
  EXPECT_EQ(n[2].lengthTicks, 720);
  EXPECT_DOUBLE_EQ(n[2].tempo, 150.0);
  EXPECT_DOUBLE_EQ(n[2].startSec, 2.25);
  EXPECT_DOUBLE_EQ(n[2].lengthSec, 0.6);
  EXPECT_EQ(n[2].pbwCount, 1);
  EXPECT_EQ(n[2].pbw[0], 70);
  EXPECT_EQ(n[2].pbs[0], -35);
  EXPECT_EQ(n[2].pbs[1], 0);
  EXPECT_EQ(std::vector<int32_t>(n[2].pby, n[2].pby + 4), (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(n[2].pbm[0], 0);

  EXPECT_EQ(Lyric(n[3]), u"あ");
  EXPECT_EQ(n[3].startTick, 2880);
  EXPECT_EQ(n[3].noteNum, 64);
  // This is the start plus the length of the note before, 2.25 + 0.6.
  EXPECT_DOUBLE_EQ(n[3].startSec, 2.85);
  EXPECT_DOUBLE_EQ(n[3].lengthSec, 0.4);
  EXPECT_EQ(n[3].pbwCount, 0);
  // The note's own B wins over the 60 that the first two notes have.
  EXPECT_EQ(n[3].flagB, 20);
  EXPECT_EQ(n[3].flagG, 5);
}

// Damaged copies of the realistic file: whatever the reader makes of them, it stays
// inside its arrays (the sanitizer build checks the memory) and the score is sound.
TEST(UstReader, DamagedFilesAreReadSafely) {
  testsupport::TempDir dir;
  const std::string original = testsupport::ReadBytes(std::string(SORANE_SOURCE_DIR) + "/tests/data/score/realistic.ust");
  ASSERT_FALSE(original.empty());
  // The seed is fixed and the generator is defined by the standard, so a failing round fails again
  // with the same bytes.
  std::mt19937 random(20240611);
  // Line ends, separators, header marks and the zero byte hit the parser, while 0x82, 0xEF and
  // 0xFF hit the choice of encoding. The size is passed along because the array holds a zero and
  // is no C string.
  const char kNasty[] = {'\0', '\r', '\n', ',', ';', '=', '[', ']', '#', '-', '9', '\x82', '\xEF', '\xFF'};
  for (int round = 0; round < 400; ++round) {
    std::string bytes = testsupport::DamagedCopy(original, random, kNasty, sizeof kNasty, 200);
    ScoreHolder score;
    int32_t result = ReadBytesAsUst(dir, bytes, score.score, round % 2 ? "d.ust" : "d.UsT");
    // Damage may cost the file its required lines or leave them intact, so both results are fine.
    // An open error would not be, since the file is there.
    ASSERT_TRUE(result == SORLIB_OK || result == SORLIB_ERR_UST_FORMAT) << result;
    ASSERT_LE(score->noteCount, score->noteCapacity);
    for (int32_t i = 0; i < score->noteCount; ++i) {
      const ScoreNote &n = score->notes[i];
      // Below 32 means that the terminator was found inside the array.
      ASSERT_LT(sorane::U16Length(n.lyric), 32u);
      ASSERT_LT(sorane::U16Length(n.alias), 32u);
      // The count and the pointer have to agree, so that either one can be tested before the list
      // is read.
      ASSERT_EQ(n.pitchCount > 0, n.pitchList != nullptr);
      ASSERT_GE(n.lengthTicks, 0);
      // Lengths are never negative and the position saturates instead of wrapping, so the starts
      // can only stay or grow.
      if (i > 0) {
        ASSERT_GE(n.startTick, score->notes[i - 1].startTick);
      }
      // A damaged Tempo line must not let a division by zero through as an infinite time.
      ASSERT_TRUE(std::isfinite(n.startSec) && std::isfinite(n.lengthSec));
    }
  }
}

}  // namespace
