// A voice bank laid out the way UTAU banks are: kana samples with UTF-8 names on disk,
// oto.ini files in code page 932 with CR LF ends, a full prefix.map, named maps and a
// character.yaml with subbanks. Also every reader against damaged files.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/project.h"
#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/text.h"
#include "test_engine.h"
#include "test_support.h"
#include "test_wave.h"
#include "voicebank/voice_bank.h"

namespace {

using testsupport::BankPtr;
using testsupport::MakeDirs;
using testsupport::TempDir;
using testsupport::WriteBytes;

std::u16string U16(const std::string &s) { return sorane::Utf8ToU16(s); }
std::string U8(const char16_t *s) { return sorane::U16ToUtf8(s); }
// Goes through UTF-16 because the code page converter takes UTF-16 text, while the literals here
// are UTF-8.
std::string Sjis(const std::string &utf8) { return sorane::U16ToCp932(U16(utf8)); }

// A short silent mono 16-bit WAV.
std::string TinyWav() { return testsupport::Wav(1, 1, 44100, 16, std::string(400, '\0')); }

// Lines joined with CR LF, converted to code page 932.
std::string OtoFile(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += Sjis(line) + "\r\n";
  return text;
}

// In semitone order from C, so that k % 12 picks the name.
const char *const kTones[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// Map index to tone name, counting from C1 at 0: 24 is C3, 36 is C4, 47 is B4 (47 / 12 + 1 = 4)
// and 48 is C5.
std::string ToneName(int32_t k) { return std::string(kTones[k % 12]) + std::to_string(k / 12 + 1); }

// UTAU's layout: one line per tone from B7 down to C1.
std::string PrefixMapFile(const std::string &lowSuffix, const std::string &highSuffix) {
  std::string text;
  for (int32_t k = kPrefixMapNotes - 1; k >= 0; --k) {
    // Three ranges: C1 to B2 take the low suffix, C3 to B4 none, C5 and up the high one.
    std::string suffix = k < 24 ? lowSuffix : k >= 48 ? highSuffix : "";
    // The fields are tone, prefix and suffix; the two tabs in a row leave the prefix empty.
    text += ToneName(k) + "\t\t" + Sjis(suffix) + "\r\n";
  }
  return text;
}

// Writes a whole bank into a temporary folder and loads it before each test, so the tests below
// share one known layout and can state exact table indices. A changed entry or folder name in
// SetUp moves the rows expected in AliasTableInWalkOrder and the index 4 in LoadsIntoASlot.
class RealisticBank : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string wav = TinyWav();
    for (const char *name : {"\xe3\x81\x82.wav", "\xe3\x81\x8b.wav", "\xe3\x81\x95.wav"})  // a, ka, sa
      WriteBytes(dir_.file(name), wav);
    // The sample names above are UTF-8 and these are code page 932, so entries match files only if
    // the reader converts them. After the alias come offset, consonant, cutoff, preutterance and
    // overlap. The third entry leaves its alias empty, and the table is expected to hold the file
    // name without its extension, "か".
    WriteBytes(dir_.file("oto.ini"), OtoFile({
                                         "あ.wav=- あ,6,52,-158,26,4",
                                         "あ.wav=あ,6,52,-158,26,4",
                                         "か.wav=,10,80,-200,40,10",
                                         "さ.wav=さ,12.5,90,-210,50,12",
                                     }));
    MakeDirs(dir_.file("soft"));
    WriteBytes(dir_.file("soft/\xe3\x81\x82_soft.wav"), wav);
    // The second alias adds "↑" to the first, which gives the named map "_soft" something to find.
    WriteBytes(dir_.file("soft/oto.ini"), OtoFile({"あ_soft.wav=,5,60,-100,30,5",
                                                   "あ_soft.wav=あ_soft↑,5,60,-100,30,5"}));
    MakeDirs(dir_.file("power"));
    WriteBytes(dir_.file("power/\xe3\x81\x82\xe5\xbc\xb7.wav"), wav);  // a + "strong"
    WriteBytes(dir_.file("power/\xe3\x81\x8b\xe5\xbc\xb7.wav"), wav);
    WriteBytes(dir_.file("power/oto.ini"), OtoFile({"あ強.wav=,7,55,-150,28,6", "か強.wav=,9,70,-180,35,8"}));
    WriteBytes(dir_.file("prefix.map"), PrefixMapFile("_soft", "強"));
    MakeDirs(dir_.file("prefix"));
    std::string softMap, whisperMap;
    // The "_soft" map adds "↑" from C5 (index 48) up and nothing below. The whisper map puts "w"
    // in the prefix column of each tone and leaves the suffix empty, so the two columns are told
    // apart.
    for (int32_t k = kPrefixMapNotes - 1; k >= 0; --k) {
      softMap += ToneName(k) + "\t\t" + (k >= 48 ? Sjis("↑") : "") + "\r\n";
      whisperMap += ToneName(k) + "\tw\t\r\n";
    }
    WriteBytes(dir_.file("prefix/_soft.map"), softMap);
    WriteBytes(dir_.file("prefix/whisper.map"), whisperMap);
    // Written as raw UTF-8 bytes, not through Sjis, even though it declares shift_jis for the text
    // files. The "power" range starts at C4, an octave below where prefix.map begins to add the
    // same suffix, so lookups at C4 show which of the two was used.
    WriteBytes(dir_.file("character.yaml"),
               "name: \xe3\x81\x86\xe3\x81\x9f\n"
               "text_file_encoding: shift_jis\n"
               "subbanks:\n"
               "- color: \"\"\n"
               "  prefix: \"\"\n"
               "  suffix: \"\"\n"
               "  tone_ranges:\n"
               "  - C1-B7\n"
               "- color: power\n"
               "  prefix: \"\"\n"
               "  suffix: \xe5\xbc\xb7\n"
               "  tone_ranges:\n"
               "  - C4-B7\n");
    VoiceBank *bank = nullptr;
    // A fatal failure in SetUp keeps the test body from running, so the tests can use bank_
    // without checking it.
    ASSERT_EQ(LoadVoiceBank(U16(dir_.path()).c_str(), &bank), SORLIB_OK);
    bank_.reset(bank);
  }
  // As the cases in Lookups show, choice -1 lets a named map apply, -2 keeps to the default map,
  // and 0 or more is an index into the subbanks.
  int32_t Find(const std::string &text, int32_t note, int32_t choice) {
    return LookupAlias(bank_.get(), U16(text).c_str(), note, choice);
  }
  // A miss becomes the text "(none)", so hits and misses compare in the same way and a failure
  // prints readable names.
  std::string AliasAt(int32_t index) { return index < 0 ? "(none)" : U8(bank_->aliases[index].alias); }
  std::string FileAt(int32_t index) { return index < 0 ? "(none)" : U8(bank_->aliases[index].fileName); }

  // Declared before bank_, so the bank is destroyed first and the folder after it.
  TempDir dir_;
  BankPtr bank_;
};

TEST_F(RealisticBank, AliasTableInWalkOrder) {
  struct Row {
    const char *fileName, *alias;
    double offset, consonant, cutoff, preutterance, overlap;
  };
  // Root entries sort between the sub-folders: "oto.ini" < "power" < "prefix" < "soft".
  const std::vector<Row> rows = {
      {"あ.wav", "- あ", 6, 52, -158, 26, 4},       {"あ.wav", "あ", 6, 52, -158, 26, 4},
      {"か.wav", "か", 10, 80, -200, 40, 10},        {"さ.wav", "さ", 12.5, 90, -210, 50, 12},
      {"power/あ強.wav", "あ強", 7, 55, -150, 28, 6}, {"power/か強.wav", "か強", 9, 70, -180, 35, 8},
      {"soft/あ_soft.wav", "あ_soft", 5, 60, -100, 30, 5},
      {"soft/あ_soft.wav", "あ_soft↑", 5, 60, -100, 30, 5},
  };
  // Fatal, because the loop below indexes the table by the number of expected rows.
  ASSERT_EQ(bank_->aliasCount, static_cast<int32_t>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const AliasEntry &a = bank_->aliases[i];
    SCOPED_TRACE(rows[i].alias);
    EXPECT_EQ(U8(a.fileName), testsupport::Sys(rows[i].fileName));
    EXPECT_EQ(U8(a.alias), rows[i].alias);
    EXPECT_EQ(a.offset, rows[i].offset);
    EXPECT_EQ(a.consonant, rows[i].consonant);
    EXPECT_EQ(a.cutoff, rows[i].cutoff);
    EXPECT_EQ(a.preutterance, rows[i].preutterance);
    EXPECT_EQ(a.overlap, rows[i].overlap);
    // The code page 932 names in oto.ini name the samples on disk.
    std::u16string path = std::u16string(bank_->rootPath) + a.fileName;
    // The path is joined without a separator, so this also requires rootPath to end with one.
    EXPECT_TRUE(sorane::PathExists(path.c_str())) << sorane::NativePath(path.c_str());
  }
}

TEST_F(RealisticBank, MapsAndSubbanks) {
  const PrefixMap &map = bank_->defaultMap;
  for (int32_t k = 0; k < kPrefixMapNotes; ++k) {
    EXPECT_EQ(map.prefix[k][0], 0);
    EXPECT_EQ(U8(map.suffix[k]), k < 24 ? "_soft" : k >= 48 ? "強" : "") << ToneName(k);
  }
  EXPECT_EQ(U8(bank_->namedMaps[0].name), "_soft");
  EXPECT_EQ(U8(bank_->namedMaps[0].suffix[48]), "↑");
  EXPECT_EQ(bank_->namedMaps[0].suffix[47][0], 0);
  EXPECT_EQ(U8(bank_->namedMaps[1].name), "whisper");
  EXPECT_EQ(U8(bank_->namedMaps[1].prefix[0]), "w");
  EXPECT_EQ(U8(bank_->namedMaps[1].prefix[83]), "w");
  // An empty name marks the first unused slot; only two map files were written.
  EXPECT_EQ(bank_->namedMaps[2].name[0], 0);
  EXPECT_EQ(U8(bank_->subbanks[0].name), "");
  EXPECT_EQ(U8(bank_->subbanks[1].name), "power");
  // Index 36 is C4, the start of the "power" range, and 35 is B3, just outside it.
  EXPECT_EQ(U8(bank_->subbanks[1].suffix[36]), "強");
  EXPECT_EQ(bank_->subbanks[1].suffix[35][0], 0);
  EXPECT_EQ(bank_->subbanks[2].name[0], 0);
}

TEST_F(RealisticBank, Lookups) {
  struct Case {
    std::string text;
    int32_t note, choice;
    const char *alias, *fileName;
  };
  // Notes are 24 above the map index. Note 72 is index 48, where the default map adds "強", so "あ"
  // becomes "あ強". Notes 24 to 107 are covered; 23 and 108 lie just outside and find nothing,
  // although "あ" exists.
  const std::vector<Case> cases = {
      {"あ", 60, -1, "あ", "あ.wav"},                 // C4: no affix
      {"あ", 72, -1, "あ強", "power/あ強.wav"},        // C5 and up: 強
      {"あ", 48, -1, "あ", "あ.wav"},                 // C3: past the "_soft" range
      {"あ", 47, -1, "あ_soft", "soft/あ_soft.wav"},   // B2, its last note
      {"か", 107, -1, "か強", "power/か強.wav"},
      {"さ", 84, -1, "さ", "さ.wav"},                 // no "さ強": the text itself
      {"- あ", 72, -1, "- あ", "あ.wav"},
      {"あ_soft", 72, -1, "あ_soft↑", "soft/あ_soft.wav"},  // the named map "_soft"
      {"あ_soft", 71, -1, "あ_soft", "soft/あ_soft.wav"},
      {"あ_soft", 72, -2, "あ_soft", "soft/あ_soft.wav"},   // default map: no "あ_soft強"
      {"か", 60, 1, "か強", "power/か強.wav"},           // subbank "power" from C4
      {"か", 59, 1, "か", "か.wav"},
      {"か", 72, 0, "か", "か.wav"},
      {"た", 60, -1, "(none)", "(none)"},
      {"あ", 23, -1, "(none)", "(none)"},
      {"あ", 108, 0, "(none)", "(none)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.note) + " choice " + std::to_string(c.choice));
    int32_t index = Find(c.text, c.note, c.choice);
    EXPECT_EQ(AliasAt(index), c.alias);
    EXPECT_EQ(FileAt(index), testsupport::Sys(c.fileName));
  }
}

TEST_F(RealisticBank, LoadsIntoASlot) {
  SorLibProject project = nullptr;
  ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK);
  ASSERT_EQ(SorLibSetVoiceW(project, 0, 1, testsupport::Lib(U16(dir_.path()).c_str())), SORLIB_OK);
  const VoiceBank *bank = project->voiceTracks[0].voice[1];
  ASSERT_NE(bank, nullptr);
  EXPECT_EQ(bank->aliasCount, bank_->aliasCount);
  // The literal is "あ". Index 4 is the first entry of the "power" folder, after the four root
  // entries.
  EXPECT_EQ(LookupAlias(bank, u"\u3042", 72, -1), 4);
  SorLibDeleteProject(project);
}

// ---------------------------------------------------------------------------------
// Damaged files

bool Terminated(const char16_t *field, size_t units) {
  // Stops at the field's capacity, so a field without a terminator is reported instead of being
  // read past its end.
  for (size_t i = 0; i < units; ++i)
    if (field[i] == 0) return true;
  return false;
}

// Checks the invariants a loaded bank must keep whatever its files held: each fixed-size text
// field ends within its capacity, and the alias pointer is null exactly when the count is zero.
void ExpectSoundBank(const VoiceBank &bank) {
  EXPECT_TRUE(Terminated(bank.rootPath, 260));
  EXPECT_GE(bank.aliasCount, 0);
  EXPECT_EQ(bank.aliasCount == 0, bank.aliases == nullptr);
  for (int32_t i = 0; i < bank.aliasCount; ++i) {
    ASSERT_TRUE(Terminated(bank.aliases[i].fileName, 80));
    ASSERT_TRUE(Terminated(bank.aliases[i].alias, 32));
  }
  // Takes in unused map slots too, whose names and affixes must also be terminated.
  std::vector<const PrefixMap *> maps = {&bank.defaultMap};
  for (const PrefixMap &m : bank.namedMaps) maps.push_back(&m);
  for (const PrefixMap &m : bank.subbanks) maps.push_back(&m);
  for (const PrefixMap *m : maps) {
    ASSERT_TRUE(Terminated(m->name, 32));
    for (int32_t k = 0; k < kPrefixMapNotes; ++k) {
      ASSERT_TRUE(Terminated(m->prefix[k], 32));
      ASSERT_TRUE(Terminated(m->suffix[k], 32));
    }
  }
}

TEST(DamagedBankFiles, EveryReaderSurvives) {
  // The fixed seed and the direct use of the generator, with no distribution, give the same bytes
  // on each run and standard library, so a failing content number can be reproduced.
  std::mt19937 random(20240607);
  std::vector<std::string> contents;
  for (size_t size : {1u, 7u, 255u, 256u, 4096u, 65536u}) {
    std::string bytes(size, '\0');
    for (char &b : bytes) b = static_cast<char>(random());
    contents.push_back(bytes);
  }
  // Bytes drawn from the characters the readers look for.
  const std::string alphabet = "=,\t\n\r-#: \"\x82\xa0\x81" "CAB47";
  for (int n = 0; n < 8; ++n) {
    std::string bytes(2000, ' ');
    for (char &b : bytes) b = alphabet[random() % alphabet.size()];
    contents.push_back(bytes);
  }
  contents.push_back(std::string(1 << 20, 'a'));                              // one endless line
  contents.push_back("a.wav=" + std::string(1 << 20, ',') + "\n");            // endless commas
  contents.push_back(std::string(4096, '\0'));                                // NULs
  contents.push_back(std::string(4096, '\r'));                                // CRs
  contents.push_back(std::string(1000, '\x82'));                              // lead bytes alone
  // The color is far longer than the 32 units of a map name, so it has to be cut and still
  // terminated.
  contents.push_back("- color: " + std::string(5000, 'c') + "\n  tone_ranges:\n  - C1-B7\n");
  contents.push_back("\xef\xbb");                                             // half a mark
  const std::string oto = OtoFile({"あ.wav=- あ,6,52,-158,26,4", "か.wav=,10,80,-200,40,10"});
  const std::string map = PrefixMapFile("_soft", "強");
  const std::string yaml = "subbanks:\n- color: x\n  suffix: X\n  tone_ranges:\n  - C4-B7\n";
  // Prefixes of valid files at every seventh byte, starting with the empty file. A cut can fall
  // inside a number, a two-byte character or a CR LF pair.
  for (const std::string *whole : {&oto, &map, &yaml})
    for (size_t cut = 0; cut < whole->size(); cut += 7) contents.push_back(whole->substr(0, cut));

  // The same bytes go into all five files, so each reader also meets content shaped for the
  // others.
  for (size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE("content " + std::to_string(i));
    TempDir dir;
    MakeDirs(dir.file("sub"));
    MakeDirs(dir.file("prefix"));
    for (const char *name : {"oto.ini", "sub/oto.ini", "prefix.map", "prefix/m.map", "character.yaml"})
      WriteBytes(dir.file(name), contents[i]);
    VoiceBank *bank = nullptr;
    int32_t code = LoadVoiceBank(U16(dir.path()).c_str(), &bank);
    // Takes ownership before the checks, so a fatal one that leaves the test still frees the bank.
    BankPtr owned(bank);
    // Damage may end in a loaded bank or in this one error; any other code fails the test.
    EXPECT_TRUE(code == SORLIB_OK || code == SORLIB_ERR_OTO_UTF8) << code;
    if (code == SORLIB_OK) {
      ASSERT_NE(bank, nullptr);
      ExpectSoundBank(*bank);
      // The result is ignored, since the damaged content decides whether "a" exists; the lookup
      // just has to return.
      LookupAlias(bank, u"a", 60, -1);
    } else {
      EXPECT_EQ(bank, nullptr);
    }
  }
}

}  // namespace
