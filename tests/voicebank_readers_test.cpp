// The voice bank readers: oto.ini lines, the folder walk, prefix maps, character.yaml,
// tone names and the alias lookup.
#include <gtest/gtest.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "include/sorlib.h"
#include "platform/text.h"
#include "test_engine.h"
#include "test_support.h"
#include "voicebank/voice_bank.h"

namespace {

using testsupport::BankPtr;
using testsupport::MakeDirs;
using testsupport::TempDir;
using testsupport::WriteBytes;

// The bank starts as zero bytes, so its counts are 0, its alias pointer is null and its names are
// empty strings. Tests rely on this when they check for 0 to show that a reader left a slot alone.
BankPtr EmptyBank() { return BankPtr(static_cast<VoiceBank *>(std::calloc(1, sizeof(VoiceBank)))); }

std::u16string U16(const std::string &s) { return sorane::Utf8ToU16(s); }
std::string U8(const char16_t *s) { return sorane::U16ToUtf8(s); }

// The result code and the bank belong together: a test asserts the code first, since the bank is
// null when the load failed.
struct Loaded {
  int32_t code;
  BankPtr bank;
};

Loaded Load(const std::string &folder) {
  // The pointer starts as a non-null value that is no real bank. A test that finds null after a
  // failed load therefore knows that LoadVoiceBank wrote it, not that it was null from the start.
  VoiceBank *bank = reinterpret_cast<VoiceBank *>(1);
  int32_t code = LoadVoiceBank(U16(folder).c_str(), &bank);
  return {code, BankPtr(bank)};
}

// An alias entry with its names as UTF-8 strings, so that the expected rows can be written as
// literals. The order of the fields is the order of the braces in the tables below.
struct Entry {
  std::string fileName, alias;
  double offset, consonant, cutoff, preutterance, overlap;
};

// Copies the table in its own order, so comparing the result also checks the order in which the
// readers appended.
std::vector<Entry> Entries(const VoiceBank *bank) {
  std::vector<Entry> out;
  for (int32_t i = 0; i < bank->aliasCount; ++i) {
    const AliasEntry &a = bank->aliases[i];
    out.push_back({U8(a.fileName), U8(a.alias), a.offset, a.consonant, a.cutoff, a.preutterance, a.overlap});
  }
  return out;
}

// The sample names relative to the bank, written with "/" on every system.
std::vector<std::string> FileNames(const VoiceBank *bank) {
  std::vector<std::string> out;
  for (const Entry &e : Entries(bank)) {
    out.push_back(e.fileName);
    // Only the copy is changed; the bank keeps the separators that the reader wrote.
    std::replace(out.back().begin(), out.back().end(), '\\', '/');
  }
  return out;
}

// ---------------------------------------------------------------------------------
// oto.ini lines

struct OtoCase {
  const char *name;
  std::string text;
  // An empty list means that the line is skipped. The read itself still has to return SORLIB_OK.
  std::vector<Entry> expected;
};

// Each case gets its own folder and a zeroed bank, so no entry carries over from one case to the
// next. A malformed line is no error: it just adds nothing to the table.
TEST(OtoIni, LinesParseOrAreSkipped) {
  std::string kana16;  // 16 times "a" in hiragana, 32 bytes of code page 932
  for (int i = 0; i < 16; ++i) kana16 += "\x82\xa0";
  // A line counts when it has "=", at least five commas and a line feed. In the long-line case, 6
  // + 300 + 11 bytes make 317: the first piece of 255 holds "x.wav=" and 249 letters, the second
  // the other 62 bytes. The NUL case passes its length of 19, because a string built from the bare
  // literal would stop at the NUL.
  const std::vector<OtoCase> cases = {
      {"the example line", "ka.wav=,10,20,-30,5,2\n", {{"ka.wav", "ka", 10, 20, -30, 5, 2}}},
      {"four commas", "ka.wav=ka,10,20,-30,5\n", {}},
      {"comment and blank lines", "; a comment\n\n#x\nka.wav=ka,1,2,3,4,5\n", {{"ka.wav", "ka", 1, 2, 3, 4, 5}}},
      {"no equals sign", "ka.wav,1,2,3,4,5\n", {}},
      {"last line without line feed", "a.wav=a,1,2,3,4,5\nb.wav=b,1,2,3,4,5", {{"a.wav", "a", 1, 2, 3, 4, 5}}},
      {"CR LF ends", "a.wav=a,1,2,3,4,5\r\nb.wav=b,6,7,8,9,10\r\n",
       {{"a.wav", "a", 1, 2, 3, 4, 5}, {"b.wav", "b", 6, 7, 8, 9, 10}}},
      {"alias from the name before its first dot", "a.b.wav=,1,2,3,4,5\n", {{"a.b.wav", "a", 1, 2, 3, 4, 5}}},
      {"numbers read like atof", "x.wav=x, 1.5e1,abc,-.5,+3,7.25ms\n", {{"x.wav", "x", 15, 0, -0.5, 3, 7.25}}},
      {"empty fields give 0", "x.wav=x,,,,,\n", {{"x.wav", "x", 0, 0, 0, 0, 0}}},
      {"extra commas after the fifth", "x.wav=x,1,2,3,4,5,6\n", {{"x.wav", "x", 1, 2, 3, 4, 5}}},
      {"code page 932 names", "\x82\xa9.wav=\x82\xa9\x81\x45,1,2,3,4,5\n", {{"\xe3\x81\x8b.wav", "\xe3\x81\x8b\xe3\x83\xbb", 1, 2, 3, 4, 5}}},
      // 31 bytes would split the 16th character; the alias keeps 15 whole ones.
      {"long alias cut at a character", "a.wav=" + kana16 + ",1,2,3,4,5\n",
       {{"a.wav", std::string(U8(std::u16string(15, u'\u3042').c_str())), 1, 2, 3, 4, 5}}},
      {"long file name cut to its field", std::string(100, 'f') + ".wav=,1,2,3,4,5\n",
       {{std::string(79, 'f'), std::string(31, 'f'), 1, 2, 3, 4, 5}}},
      // Pieces of 255 bytes: the first has no line feed, the rest no "=".
      {"line longer than a piece", "x.wav=" + std::string(300, 'a') + ",1,2,3,4,5\n", {}},
      {"a NUL ends the piece early", std::string("x.wav=x,1,2\0,3,4,5\n", 19), {}},
  };
  for (const OtoCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteBytes(dir.file("oto.ini"), c.text);
    BankPtr bank = EmptyBank();
    EXPECT_EQ(ReadOtoIni(U16(dir.file("oto.ini")).c_str(), u"", bank.get()), SORLIB_OK);
    std::vector<Entry> got = Entries(bank.get());
    // The sizes must agree before the loop, which indexes both lists with the same i.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].fileName, c.expected[i].fileName);
      EXPECT_EQ(got[i].alias, c.expected[i].alias);
      EXPECT_DOUBLE_EQ(got[i].offset, c.expected[i].offset);
      EXPECT_DOUBLE_EQ(got[i].consonant, c.expected[i].consonant);
      EXPECT_DOUBLE_EQ(got[i].cutoff, c.expected[i].cutoff);
      EXPECT_DOUBLE_EQ(got[i].preutterance, c.expected[i].preutterance);
      EXPECT_DOUBLE_EQ(got[i].overlap, c.expected[i].overlap);
    }
  }
}

// Two reads into one bank: the second must add behind the entry of the first, and keep what it had
// read before the charset line although it returns an error.
TEST(OtoIni, AppendsToTheTableAndStopsAtCharsetLine) {
  TempDir dir;
  WriteBytes(dir.file("a.ini"), "a.wav=a,1,2,3,4,5\n");
  WriteBytes(dir.file("b.ini"), "b.wav=b,1,2,3,4,5\n#Charset:UTF8\nc.wav=c,1,2,3,4,5\n");
  BankPtr bank = EmptyBank();
  // The third argument goes in front of each file name but not the alias, so "a.wav" is stored as
  // "sub/a.wav".
  ASSERT_EQ(ReadOtoIni(U16(dir.file("a.ini")).c_str(), u"sub/", bank.get()), SORLIB_OK);
  EXPECT_EQ(ReadOtoIni(U16(dir.file("b.ini")).c_str(), u"", bank.get()), SORLIB_ERR_OTO_UTF8);
  EXPECT_EQ(FileNames(bank.get()), (std::vector<std::string>{"sub/a.wav", "b.wav"}));
  // A file that does not exist has a code of its own, distinct from the one for the charset line.
  EXPECT_EQ(ReadOtoIni(U16(dir.file("missing.ini")).c_str(), u"", bank.get()), SORLIB_ERR_OTO_OPEN);
}

// Banks saved by current tools are UTF-8 without a charset line; UTAU's own are code
// page 932. The same bank in either form must give the same table.
TEST(OtoIni, ReadsUtf8AndCodePage932Alike) {
  // Sixteen characters take 48 bytes here and 32 in code page 932. Both forms must still be cut to
  // the same 15 characters, so the limit cannot be applied to the raw UTF-8 bytes.
  const std::string kana16 = [] {
    std::string s;
    for (int i = 0; i < 16; ++i) s += "\xe3\x81\x82";  // あ
    return s;
  }();
  const std::string body = "_\xe3\x81\x95\xe3\x81\x8b.wav=- \xe3\x81\x95,1,2,3,4,5\n"   // _さか.wav=- さ
                           "_\xe3\x81\x95\xe3\x81\x8b.wav=a \xe3\x81\x8b,6,2,3,4,5\n"   // a か
                           "x.wav=" + kana16 + ",1,2,3,4,5\n";
  const std::vector<std::string> names = {"_\xe3\x81\x95\xe3\x81\x8b.wav", "_\xe3\x81\x95\xe3\x81\x8b.wav", "x.wav"};
  const std::vector<std::string> aliases = {"- \xe3\x81\x95", "a \xe3\x81\x8b",
                                            std::string(U8(std::u16string(15, u'\u3042').c_str()))};
  auto crlf = [](std::string text) {
    // The insertion moves the line feed to at + 1, so the search goes on at at + 2. A smaller step
    // would find the same line feed again and never end.
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.insert(at, "\r");
    return text;
  };
  // Each form is made from the one body, so a difference in the resulting tables can only come
  // from the encoding, the line ends or the byte order mark.
  struct Case {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"UTF-8, LF", body},
      {"UTF-8, CR LF", crlf(body)},
      {"UTF-8 with a byte order mark", "\xEF\xBB\xBF" + crlf(body)},
      {"code page 932, CR LF", crlf(sorane::U16ToCp932(sorane::Utf8ToU16(body)))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteBytes(dir.file("oto.ini"), c.bytes);
    BankPtr bank = EmptyBank();
    ASSERT_EQ(ReadOtoIni(U16(dir.file("oto.ini")).c_str(), u"", bank.get()), SORLIB_OK);
    std::vector<Entry> got = Entries(bank.get());
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].fileName, names[i]);
      EXPECT_EQ(got[i].alias, aliases[i]);
    }
    // The first two lines name the same sample, and only the second has the offset 6. This shows
    // that lines sharing a file stay separate entries with their own numbers.
    EXPECT_DOUBLE_EQ(got[1].offset, 6);
  }
}

// The choice between UTF-8 and the code page is made for a file as a whole. These cases hold the
// bytes where the two readings could be confused, and compare the alias of the first line only.
TEST(OtoIni, KeepsTheCodePageRuleWhereUtf8IsNotPlain) {
  struct Case {
    const char *name;
    std::string bytes;
    int32_t result;
    std::string alias;  // of the first entry, as UTF-8
  } cases[] = {
      // ASCII only: the same under either reading.
      {"ASCII", "a.wav=- a,1,2,3,4,5\r\n", SORLIB_OK, "- a"},
      // 0x83 0x41 (ア) is no UTF-8: its lead is a continuation byte.
      {"code page 932 katakana", "a.wav=\x83\x41,1,2,3,4,5\r\n", SORLIB_OK, "\xe3\x82\xa2"},
      // Valid UTF-8 up to a stray byte: the whole file stays on the code page.
      {"UTF-8 with one bad byte", "a.wav=\x81\x40,1,2,3,4,5\nb.wav=\xe3\x81\x82,1,2,3,4,5\n", SORLIB_OK,
       "\xe3\x80\x80"},
      // An announced charset keeps the result the interface gives it.
      {"charset line", "a.wav=\xe3\x81\x82,1,2,3,4,5\n#Charset:UTF8\n", SORLIB_ERR_OTO_UTF8,
       U8(sorane::Cp932ToU16(std::string("\xe3\x81\x82")).c_str())},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteBytes(dir.file("oto.ini"), c.bytes);
    BankPtr bank = EmptyBank();
    // The charset case returns an error yet keeps its first entry. Its alias is expected as the
    // code page reads those three bytes, because the announcement does not switch the reader to
    // UTF-8.
    EXPECT_EQ(ReadOtoIni(U16(dir.file("oto.ini")).c_str(), u"", bank.get()), c.result);
    std::vector<Entry> got = Entries(bank.get());
    // Guards the access to the first element below.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].alias, c.alias);
  }
}

// ---------------------------------------------------------------------------------
// The folder walk

TEST(VoiceFolder, WalksOneLevelInNameOrder) {
  TempDir dir;
  const std::string line = "ka.wav=,10,20,-30,5,2\n";
  // Made in reverse order, so that only sorting puts them right.
  MakeDirs(dir.file("soft/deep"));
  // Two levels below the voice folder: the walk must not reach it, so "deep.wav" is missing from
  // the expected list.
  WriteBytes(dir.file("soft/deep/oto.ini"), "deep.wav=,1,2,3,4,5\n");
  WriteBytes(dir.file("soft/oto.ini"), line);
  MakeDirs(dir.file("b"));
  WriteBytes(dir.file("b/oto.ini"), "b.wav=,1,2,3,4,5\n");
  // The name starts with a dot, so the walk passes the folder by even though it holds a valid
  // oto.ini.
  MakeDirs(dir.file(".hidden"));
  WriteBytes(dir.file(".hidden/oto.ini"), "hidden.wav=,1,2,3,4,5\n");
  // If this map were read, tone 36 (C4) of the default map would get the prefix "bad"; the check
  // on index 36 below would see it.
  WriteBytes(dir.file("soft/prefix.map"), "C4\tbad\t\n");
  WriteBytes(dir.file("soft/character.yaml"), "subbanks:\n- color: bad\n  suffix: bad\n  tone_ranges:\n  - C1-B7\n");
#if !defined(_WIN32)  // Windows' names ignore case: there the two are one file
  WriteBytes(dir.file("Oto.ini"), "upper.wav=,1,2,3,4,5\n");
#endif
  WriteBytes(dir.file("oto.ini"), line);

  Loaded loaded = Load(dir.path());
  ASSERT_EQ(loaded.code, SORLIB_OK);
  // Names sort by code unit: "Oto.ini" is no oto.ini, "b" < "oto.ini" < "soft".
  EXPECT_EQ(FileNames(loaded.bank.get()), (std::vector<std::string>{"b/b.wav", "ka.wav", "soft/ka.wav"}));
  // Index 2 is the third name in the sorted list, "soft/ka.wav". Its alias comes from "ka.wav"
  // alone, without the folder.
  const AliasEntry &soft = loaded.bank->aliases[2];
  EXPECT_EQ(U8(soft.alias), "ka");
  EXPECT_EQ(soft.cutoff, -30);
  EXPECT_EQ(U8(loaded.bank->rootPath), dir.path() + testsupport::Sys("/"));
  // prefix.map and character.yaml count only in the voice folder itself.
  EXPECT_EQ(loaded.bank->defaultMap.prefix[36][0], 0);
  EXPECT_EQ(loaded.bank->subbanks[0].suffix[0][0], 0);
  EXPECT_EQ(loaded.bank->subbanks[0].name[0], 0);
}

TEST(VoiceFolder, RootPathIsTheSameWithOrWithoutAFinalSeparator) {
  TempDir dir;
  WriteBytes(dir.file("oto.ini"), "ka.wav=,1,2,3,4,5\n");
  // A backslash counts as a final separator on every system, not only on Windows. The stored root
  // must end in exactly one separator, since sample names are appended straight to it.
  for (const std::string &folder : {dir.path(), dir.path() + "/", dir.path() + "\\"}) {
    SCOPED_TRACE(folder);
    Loaded loaded = Load(folder);
    ASSERT_EQ(loaded.code, SORLIB_OK);
    EXPECT_EQ(U8(loaded.bank->rootPath), dir.path() + testsupport::Sys("/"));
    EXPECT_EQ(loaded.bank->aliasCount, 1);
  }
}

TEST(VoiceFolder, MissingOrUnlistableFolderGivesAnEmptyBank) {
  TempDir dir;
  WriteBytes(dir.file("plain"), "not a folder");
  // A single name of 300 characters is longer than common file systems allow, so this folder can
  // be neither found nor listed.
  const std::string tooLong = dir.path() + "/" + std::string(300, 'x');
  for (const std::string &folder : {dir.file("missing"), dir.file("plain"), tooLong}) {
    Loaded loaded = Load(folder);
    EXPECT_EQ(loaded.code, SORLIB_OK);
    // A folder without entries is still a success and gives a real bank, unlike the empty text at
    // the end of this test, which gives an error and null.
    ASSERT_NE(loaded.bank, nullptr);
    EXPECT_EQ(loaded.bank->aliasCount, 0);
    EXPECT_EQ(loaded.bank->aliases, nullptr);
  }
  // The empty text is no folder at all, never the root of the file system.
  Loaded none = Load("");
  EXPECT_EQ(none.code, SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(none.bank, nullptr);
}

// One file that cannot be read fails the whole load with that file's code. Files that are absent
// are no failure, so each case has to make a file that is listed and yet does not open.
TEST(VoiceFolder, ReaderFailuresEndTheWalk) {
  // A file listed but that cannot be opened: a dangling link on POSIX; on Windows, where
  // links are for administrators, a file another program holds open without sharing.
  struct Case {
    const char *name;
    std::string where;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"oto.ini", "oto.ini", SORLIB_ERR_OTO_OPEN},
      {"oto.ini of a sub-folder", "soft/oto.ini", SORLIB_ERR_OTO_OPEN},
      {"prefix.map", "prefix.map", SORLIB_ERR_PREFIX_MAP_OPEN},
      {"named map", "prefix/soft.map", SORLIB_ERR_PREFIX_MAP_OPEN},
      {"character.yaml", "character.yaml", SORLIB_ERR_CHARACTER_OPEN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Both sub-folders exist in every case, so the table can name a path in either; an empty one
    // adds nothing to the result.
    MakeDirs(dir.file("soft"));
    MakeDirs(dir.file("prefix"));
#if defined(_WIN32)
    WriteBytes(dir.file(c.where), "a.wav=,1,2,3,4,5\n");
    // The share mode is 0, so any other attempt to open the file fails for as long as this handle
    // is held.
    HANDLE held = CreateFileW(testsupport::NativePath(dir.file(c.where)).c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
#else
    // The link appears in the folder listing, but its target does not exist and opening it fails.
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file(c.where).c_str()), 0);
#endif
    Loaded loaded = Load(dir.path());
    EXPECT_EQ(loaded.code, c.code);
    // What was read before the failure is not handed out: the caller gets null, not a half-filled
    // bank.
    EXPECT_EQ(loaded.bank, nullptr);
#if defined(_WIN32)
    // Closed while the temporary folder still exists, since Windows does not remove a file that is
    // held open without sharing.
    CloseHandle(held);
#endif
  }
  TempDir dir;
  WriteBytes(dir.file("oto.ini"), "a.wav=,1,2,3,4,5\n#Charset:UTF8\n");
  // The charset code of the line reader comes up through the walk unchanged.
  EXPECT_EQ(Load(dir.path()).code, SORLIB_ERR_OTO_UTF8);
}

TEST(VoiceFolder, PipesAreNeverOpened) {
#if defined(_WIN32)
  GTEST_SKIP() << "named pipes in folders (fifos) are POSIX's";
#else
  // Opening a pipe for reading waits for a writer; the walk must pass it by.
  TempDir dir;
  // The pipe has the very name the walk looks for, so only the file type can tell it from a real
  // oto.ini. If the walk opened it, this test would hang instead of failing.
  ASSERT_EQ(::mkfifo(dir.file("oto.ini").c_str(), 0600), 0);
  MakeDirs(dir.file("soft"));
  WriteBytes(dir.file("soft/oto.ini"), "ka.wav=,1,2,3,4,5\n");
  Loaded loaded = Load(dir.path());
  ASSERT_EQ(loaded.code, SORLIB_OK);
  EXPECT_EQ(FileNames(loaded.bank.get()), (std::vector<std::string>{"soft/ka.wav"}));
#endif
}

TEST(VoiceFolder, NamedMapsComeFromThePrefixFolder) {
  TempDir dir;
  MakeDirs(dir.file("prefix"));
  WriteBytes(dir.file("prefix/soft.map"), "C4\t\t_soft\n");
  // Only the final ".map" is taken off the name, so the inner dot stays and the map is called
  // "a.b".
  WriteBytes(dir.file("prefix/a.b.map"), "C4\t\t_ab\n");
  WriteBytes(dir.file("prefix/.map"), "C4\t\t_none\n");  // no name: not a map
  WriteBytes(dir.file("prefix/notes.txt"), "C4\t\t_txt\n");
  // The name is cut to the 31 units its field holds, but the map is still read and stored.
  WriteBytes(dir.file("prefix/" + std::string(40, 'n') + ".map"), "C4\t\t_long\n");
  // The prefix folder is also walked like any other sub-folder, so its oto.ini adds samples.
  WriteBytes(dir.file("prefix/oto.ini"), "p.wav=,1,2,3,4,5\n");
  Loaded loaded = Load(dir.path());
  ASSERT_EQ(loaded.code, SORLIB_OK);
  const VoiceBank &bank = *loaded.bank;
  // The slots follow the sorted file names: "a.b", then the row of n, then "soft". The files
  // without a usable map name take no slot, which the empty name at index 3 confirms.
  EXPECT_EQ(U8(bank.namedMaps[0].name), "a.b");
  EXPECT_EQ(U8(bank.namedMaps[1].name), std::string(31, 'n'));
  EXPECT_EQ(U8(bank.namedMaps[1].suffix[36]), "_long");
  EXPECT_EQ(U8(bank.namedMaps[2].name), "soft");
  EXPECT_EQ(U8(bank.namedMaps[2].suffix[36]), "_soft");
  EXPECT_EQ(bank.namedMaps[3].name[0], 0);
  // Named maps leave the default map alone; that one comes from prefix.map in the voice folder.
  EXPECT_EQ(bank.defaultMap.suffix[36][0], 0);
  EXPECT_EQ(FileNames(&bank), (std::vector<std::string>{"prefix/p.wav"}));
}

TEST(VoiceFolder, SeventeenNamedMapsExceedTheLimit) {
  TempDir dir;
  MakeDirs(dir.file("prefix"));
  // Adding 10 gives the names m10 to m26, 17 different maps of equal name length.
  for (int i = 0; i < 17; ++i) WriteBytes(dir.file("prefix/m" + std::to_string(i + 10) + ".map"), "C4\t\tx\n");
  EXPECT_EQ(Load(dir.path()).code, SORLIB_ERR_SUBBANK_LIMIT);
}

// ---------------------------------------------------------------------------------
// Tone names and prefix maps

#if !defined(_WIN32)  // symbolic links without the rights Windows asks for them
// A bank's oto.ini names samples inside its folder only; what leads out, as written or
// through a link, is refused, whatever is at the other end.
TEST(SamplePath, OnlySamplesInsideTheBankFolder) {
  TempDir dir;
  MakeDirs(dir.file("bank/sub"));
  MakeDirs(dir.file("outside"));
  for (const char *name : {"bank/a.wav", "bank/sub/b.wav", "outside/victim.wav"}) WriteBytes(dir.file(name), "RIFF");
  // Four links with different ends: a folder outside, a file outside, a file inside, and the bank
  // folder itself. The target "sub/b.wav" is relative, so it resolves from the folder that holds
  // the link.
  ASSERT_EQ(symlink(dir.file("outside").c_str(), dir.file("bank/out").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("outside/victim.wav").c_str(), dir.file("bank/victim.wav").c_str()), 0);
  ASSERT_EQ(symlink("sub/b.wav", dir.file("bank/inner.wav").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("bank").c_str(), dir.file("linked-bank").c_str()), 0);
  // The answer depends on where the path leads, not on whether the sample exists: "missing.wav" is
  // inside, while "out/new.wav" is refused though no such file is there. "sub/../a.wav" steps up
  // but stays in the bank, and the two dots in "a..b.wav" are just part of a name.
  const struct {
    const char *name;
    bool inside;
  } cases[] = {
      {"a.wav", true},           {"sub/b.wav", true},           {"sub/../a.wav", true},
      {"./sub/./b.wav", true},   {"sub\\b.wav", true},          {"a..b.wav", true},
      {"missing.wav", true},     {"no-folder/x.wav", true},     {"inner.wav", true},
      {"../outside/victim.wav", false}, {"sub/../../outside/victim.wav", false}, {"..\\outside\\victim.wav", false},
      {"..", false},             {"/etc/passwd", false},        {"\\etc\\passwd", false},
      {"C:\\victim.wav", false}, {"out/victim.wav", false},     {"out/new.wav", false},
      {"victim.wav", false},     {"sub/../out/victim.wav", false},
  };
  // The bank folder may itself be a link: it is followed once, as the root.
  for (const std::string root : {"bank", "linked-bank"}) {
    BankPtr bank = EmptyBank();
    sorane::U16Copy(bank->rootPath, U16(dir.file(root) + "/").c_str());
    bank->aliasCount = static_cast<int32_t>(std::size(cases));
    // This table comes from calloc and stays with the bank, unlike the borrowed tables of the
    // lookup tests, which are taken back before the bank goes.
    bank->aliases = static_cast<AliasEntry *>(std::calloc(std::size(cases), sizeof(AliasEntry)));
    for (size_t i = 0; i < std::size(cases); ++i) sorane::U16Copy(bank->aliases[i].fileName, U16(cases[i].name).c_str());
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(root + ": " + cases[i].name);
      std::u16string path;
      EXPECT_EQ(BankSamplePath(bank.get(), static_cast<int32_t>(i), &path),
                cases[i].inside ? SORLIB_OK : SORLIB_ERR_SAMPLE_OUTSIDE_BANK);
      // The path is filled in even when the sample is refused, and it is the root plus the name as
      // written: backslashes, dots and links are not resolved in it.
      EXPECT_EQ(U8(path.c_str()), dir.file(root) + "/" + cases[i].name);
    }
    std::u16string path;
    // Valid indices run from 0 to aliasCount - 1, so the count itself is the first one refused.
    EXPECT_EQ(BankSamplePath(bank.get(), bank->aliasCount, &path), SORLIB_ERR_INVALID_ARG);
    EXPECT_EQ(BankSamplePath(bank.get(), -1, &path), SORLIB_ERR_INVALID_ARG);
    // A name without its terminator is read no further than its field.
    std::fill(std::begin(bank->aliases[0].fileName), std::end(bank->aliases[0].fileName), u'a');
    EXPECT_EQ(BankSamplePath(bank.get(), 0, &path), SORLIB_ERR_WAVE_OPEN);
  }
}
#endif

// The index is (octave - 1) * 12 plus the semitone: A4 is 3 * 12 + 9 = 45. A sharp may cross into
// the next octave, so B#6 is 60 + 12 = 72, the same as C7, but B#7 would be 84, past the last
// index 83, and gives -1.
TEST(ToneName, Table) {
  const std::vector<std::pair<std::u16string, int32_t>> cases = {
      {u"C1", 0},  {u"A4", 45}, {u"E#4", 41}, {u"F4", 41}, {u"B#6", 72}, {u"B7", 83}, {u"C#1", 1},
      {u"B#7", -1}, {u"Db4", -1}, {u"c4", -1}, {u"H4", -1}, {u"C0", -1}, {u"C8", -1}, {u"C", -1},
      {u"C#", -1}, {u"C#44", -1}, {u"", -1}, {u"C+4", -1}, {u"\uff23\uff14", -1}};
  for (const auto &[text, index] : cases) {
    EXPECT_EQ(ParseToneName(text.c_str()), index) << U8(text.c_str());
    std::string bytes = sorane::U16ToUtf8(text);
    // The second form takes bytes and a length. Both forms must agree on every text, so the table
    // runs through each of them.
    EXPECT_EQ(ParseToneName(bytes.data(), bytes.size()), index) << bytes;
  }
  EXPECT_EQ(ParseToneName(nullptr), -1);
}

TEST(PrefixMap, LinesFillTheirToneAndABadToneEndsTheFile) {
  TempDir dir;
  WriteBytes(dir.file("prefix.map"),
             "A4\t\t\x8b\xad\r\n"       // suffix in code page 932, CR LF end
             "no tabs here\n"           // skipped
             "C4\tone tab only\n"       // skipped
             "C#4\tpre\tpost\tmore\n"   // the suffix runs to the line feed
             "A4\tre\tdone\n"           // a later line replaces an earlier one
             "H4\th\th\n"               // ends the reading quietly
             "B4\tb\tb\n");
  BankPtr bank = EmptyBank();
  // The empty third argument selects the default map; a non-empty one, as further down, fills a
  // named map and becomes its name.
  ASSERT_EQ(ReadPrefixMapFile(U16(dir.file("prefix.map")).c_str(), bank.get(), u""), SORLIB_OK);
  const PrefixMap &map = bank->defaultMap;
  EXPECT_EQ(U8(map.prefix[45]), "re");
  EXPECT_EQ(U8(map.suffix[45]), "done");
  EXPECT_EQ(U8(map.prefix[37]), "pre");
  EXPECT_EQ(U8(map.suffix[37]), "post\tmore");
  // C4 has index 36, and its only line had one tab, so the slot is still empty.
  EXPECT_EQ(map.prefix[36][0], 0);
  EXPECT_EQ(map.prefix[47][0], 0);  // B4 came after H4
  EXPECT_EQ(map.name[0], 0);

  // A long prefix is cut to its field at a character.
  WriteBytes(dir.file("long.map"), "C4\t" + std::string(100, 'p') + "\t\n");
  ASSERT_EQ(ReadPrefixMapFile(U16(dir.file("long.map")).c_str(), bank.get(), u"long"), SORLIB_OK);
  // The 100 letters are cut to 31 units, and the tab after them is still found: the line counts as
  // an entry.
  EXPECT_EQ(U8(bank->namedMaps[0].prefix[36]), std::string(31, 'p'));
  EXPECT_EQ(U8(bank->namedMaps[0].name), "long");
  EXPECT_EQ(ReadPrefixMapFile(U16(dir.file("none.map")).c_str(), bank.get(), u""), SORLIB_ERR_PREFIX_MAP_OPEN);

  // A last line without a line feed is no entry.
  WriteBytes(dir.file("open.map"), "G4\tg\tg");
  ASSERT_EQ(ReadPrefixMapFile(U16(dir.file("open.map")).c_str(), bank.get(), u""), SORLIB_OK);
  // G4 is 3 * 12 + 7 = 43. The bank has been used for earlier reads, but none of them set this
  // tone.
  EXPECT_EQ(bank->defaultMap.prefix[43][0], 0);
}

// The bad tone stops the reading but returns SORLIB_OK, and what came before it stays: B7 at 83
// and A#7 at 82. C1, index 0, stands after it and is not read.
TEST(PrefixMap, HFourOnTheThirdLineKeepsTheFirstTwo) {
  TempDir dir;
  WriteBytes(dir.file("m.map"), "B7\t\tb\nA#7\t\ta\nH4\t\th\nC1\t\tc\n");
  BankPtr bank = EmptyBank();
  ASSERT_EQ(ReadPrefixMapFile(U16(dir.file("m.map")).c_str(), bank.get(), u""), SORLIB_OK);
  EXPECT_EQ(U8(bank->defaultMap.suffix[83]), "b");
  EXPECT_EQ(U8(bank->defaultMap.suffix[82]), "a");
  EXPECT_EQ(bank->defaultMap.suffix[0][0], 0);
}

// ---------------------------------------------------------------------------------
// character.yaml

std::vector<int32_t> CoveredNotes(const PrefixMap &map, const std::string &suffix) {
  // Compares the suffix only. An empty suffix also matches the tones that were never filled, since
  // both are stored as a leading 0.
  std::vector<int32_t> notes;
  for (int32_t k = 0; k < kPrefixMapNotes; ++k)
    if (U8(map.suffix[k]) == suffix) notes.push_back(k);
  return notes;
}

// Both ends are included; a start above the end gives an empty list.
std::vector<int32_t> Range(int32_t from, int32_t to) {
  std::vector<int32_t> r;
  for (int32_t k = from; k <= to; ++k) r.push_back(k);
  return r;
}

TEST(CharacterYaml, TwoSubbanks) {
  TempDir dir;
  WriteBytes(dir.file("character.yaml"),
             "\xef\xbb\xbf"  // byte order mark
             "name: uta\r\n"
             "subbanks:\r\n"
             "- color: \"\"\r\n"
             "  prefix: \"\"\r\n"
             "  suffix: \"\"\r\n"
             "  tone_ranges:\r\n"
             "  - C1-B7\r\n"
             "- color: X\r\n"
             "  suffix: X\r\n"
             "  tone_ranges:\r\n"
             "  - C4-B7\r\n");
  BankPtr bank = EmptyBank();
  ASSERT_EQ(ReadCharacterYaml(U16(dir.file("character.yaml")).c_str(), bank.get()), SORLIB_OK);
  EXPECT_EQ(U8(bank->subbanks[0].name), "");
  EXPECT_EQ(CoveredNotes(bank->subbanks[0], ""), Range(0, 83));
  EXPECT_EQ(U8(bank->subbanks[1].name), "X");
  // C4 is 36 and B7 is 83, both included. The tones below C4 keep no suffix, which the lookup at
  // note 47 relies on.
  EXPECT_EQ(CoveredNotes(bank->subbanks[1], "X"), Range(36, 83));
  EXPECT_EQ(bank->subbanks[2].name[0], 0);

  // The lookup of t at note 60 in subbank 1 tries "tX" first.
  bank->aliasCount = 2;
  // The table lives on the stack and is only lent to the bank, which is why the pointer and the
  // count are reset at the end of the test.
  AliasEntry aliases[2] = {};
  sorane::U16Copy(aliases[0].alias, u"t");
  sorane::U16Copy(aliases[1].alias, u"tX");
  bank->aliases = aliases;
  // Note 60 is tone 60 - 24 = 36, where subbank 1 has the suffix "X", so "tX" is tried and found
  // at index 1. Note 47 is tone 23, without a suffix, and falls to plain "t" at index 0.
  EXPECT_EQ(LookupAlias(bank.get(), u"t", 60, 1), 1);
  EXPECT_EQ(LookupAlias(bank.get(), u"t", 47, 1), 0);  // B3: below the range
  EXPECT_EQ(LookupAlias(bank.get(), u"t", 60, 0), 0);
  bank->aliases = nullptr;
  bank->aliasCount = 0;
}

// A prefix or suffix is carried on to the next colour until a line replaces it, and it is applied
// at the moment a tone range is read. This is why the order of the lines matters in the text
// below.
TEST(CharacterYaml, RangesAndCarriedValues) {
  TempDir dir;
  WriteBytes(dir.file("character.yaml"),
             "- color: a\n"
             "  prefix: P\n"
             "  suffix: S\n"
             "  tone_ranges:\n"
             "  - C4\n"            // one tone
             "  prefix: late\n"    // after the ranges: ignored
             "  - B7-C1\n"         // reversed: ignored
             "  - C4-H4\n"         // bad tone: ignored
             "- color: b\n"        // keeps P and S
             "  tone_ranges:\n"
             "  - D4-E4\n"
             "- color: a\n"        // reuses subbank 0
             "  suffix: \"x\"\n"   // quotes other than "" are kept
             "  tone_ranges:\n"
             "  - A4\n"
             "- color: unused\n"   // no range: no subbank
             "  suffix: u\n");
  BankPtr bank = EmptyBank();
  ASSERT_EQ(ReadCharacterYaml(U16(dir.file("character.yaml")).c_str(), bank.get()), SORLIB_OK);
  EXPECT_EQ(U8(bank->subbanks[0].name), "a");
  // Subbank 0 is filled by two separate blocks of colour "a": C4 keeps the "S" it got first, and
  // A4 gets the quoted suffix of the later block.
  EXPECT_EQ(CoveredNotes(bank->subbanks[0], "S"), std::vector<int32_t>{36});
  EXPECT_EQ(U8(bank->subbanks[0].prefix[36]), "P");
  EXPECT_EQ(CoveredNotes(bank->subbanks[0], "\"x\""), std::vector<int32_t>{45});
  EXPECT_EQ(U8(bank->subbanks[1].name), "b");
  EXPECT_EQ(CoveredNotes(bank->subbanks[1], "S"), Range(38, 40));
  EXPECT_EQ(U8(bank->subbanks[1].prefix[38]), "P");
  // The colour "unused" has no tone range, so it takes no slot and index 2 stays empty.
  EXPECT_EQ(bank->subbanks[2].name[0], 0);
  EXPECT_EQ(CoveredNotes(bank->subbanks[2], ""), Range(0, 83));
  EXPECT_EQ(ReadCharacterYaml(U16(dir.file("none.yaml")).c_str(), bank.get()), SORLIB_ERR_CHARACTER_OPEN);
}

TEST(CharacterYaml, ColoursPastSixteenAreIgnored) {
  TempDir dir;
  std::string text;
  // Eighteen colours, c0 to c17. With the long colour put in front, 19 compete for 16 subbanks.
  for (int i = 0; i < 18; ++i) text += "- color: c" + std::to_string(i) + "\n  suffix: s" + std::to_string(i) + "\n  tone_ranges:\n  - C1-B7\n";
  // A long colour is matched by the units its name holds.
  const std::string longColour(40, 'L');
  // The long colour comes twice. The second block has to find the subbank of the first although
  // its stored name was cut to 31 units; otherwise "L2" would land in a second slot and not at
  // tone 2 (D1) of subbank 0.
  text = "- color: " + longColour + "\n  suffix: L1\n  tone_ranges:\n  - C1\n- color: " + longColour +
         "\n  suffix: L2\n  tone_ranges:\n  - D1\n" + text;
  WriteBytes(dir.file("character.yaml"), text);
  BankPtr bank = EmptyBank();
  ASSERT_EQ(ReadCharacterYaml(U16(dir.file("character.yaml")).c_str(), bank.get()), SORLIB_OK);
  EXPECT_EQ(U8(bank->subbanks[0].name), std::string(31, 'L'));
  EXPECT_EQ(U8(bank->subbanks[0].suffix[0]), "L1");
  EXPECT_EQ(U8(bank->subbanks[0].suffix[2]), "L2");
  // Slot 0 belongs to the long colour, so c0 is in slot 1 and c14 in the last, 15. The colours c15
  // to c17 are dropped, and the result is still SORLIB_OK.
  EXPECT_EQ(U8(bank->subbanks[15].name), "c14");
  EXPECT_EQ(U8(bank->subbanks[15].suffix[83]), "s14");
}

// ---------------------------------------------------------------------------------
// The alias lookup

class Lookup : public ::testing::Test {
 protected:
  void SetUp() override { bank_ = EmptyBank(); }
  // Points the bank at the vector's storage. Another call replaces the table; changing table_ in
  // any other way could leave the bank with a stale pointer or count.
  void Aliases(const std::vector<std::u16string> &aliases) {
    table_.assign(aliases.size(), AliasEntry{});
    for (size_t i = 0; i < aliases.size(); ++i) sorane::U16Copy(table_[i].alias, aliases[i].c_str());
    bank_->aliases = table_.data();
    bank_->aliasCount = static_cast<int32_t>(table_.size());
  }
  void TearDown() override {
    // Members are destroyed in reverse order, so table_ goes before bank_. Without this reset the
    // bank would still point at the vector's released storage when its own turn comes.
    bank_->aliases = nullptr;  // owned by table_
  }
  BankPtr bank_;
  std::vector<AliasEntry> table_;
};

TEST_F(Lookup, DefaultMapSuffixThenPlainText) {
  // Tone 45 is note 69, as tone 0 is note 24.
  sorane::U16Copy(bank_->defaultMap.suffix[45], u"\u5f37");  // A4: suffix only
  Aliases({u"a", u"ka", u"a\u5f37", u"a"});
  EXPECT_EQ(LookupAlias(bank_.get(), u"a", 69, -1), 2);
  EXPECT_EQ(LookupAlias(bank_.get(), u"a", 69, -2), 2);
  EXPECT_EQ(LookupAlias(bank_.get(), u"ka", 69, -1), 1);  // no "ka" + suffix: the text
  // Note 68 is tone 44, which has no suffix, so the plain text is looked up. Entries 0 and 3 are
  // both "a", and the lower index wins.
  EXPECT_EQ(LookupAlias(bank_.get(), u"a", 68, -1), 0);   // first of two equal aliases
  EXPECT_EQ(LookupAlias(bank_.get(), u"sa", 69, -1), -1);
  // Notes 24 to 107 match the 84 tones. Outside them nothing is found, not even the plain text,
  // although "a" is in the table; the two checks below test both ends of the range.
  for (int32_t note : {23, 108, -1, 1000})
    for (int32_t choice : {-1, -2, 0}) EXPECT_EQ(LookupAlias(bank_.get(), u"a", note, choice), -1);
  EXPECT_EQ(LookupAlias(bank_.get(), u"a", 24, -1), 0);
  EXPECT_EQ(LookupAlias(bank_.get(), u"a", 107, -1), 0);
}

TEST_F(Lookup, NamedMapChosenByTheEndOfTheText) {
  sorane::U16Copy(bank_->namedMaps[0].name, u"soft");
  sorane::U16Copy(bank_->namedMaps[0].prefix[36], u"~");
  sorane::U16Copy(bank_->defaultMap.prefix[36], u"d");
  sorane::U16Copy(bank_->namedMaps[2].name, u"far");  // behind an empty entry: never seen
  sorane::U16Copy(bank_->namedMaps[2].prefix[36], u"!");
  Aliases({u"~asoft", u"dsoft", u"dafar", u"afar"});
  // The text ends in "soft", so the choice -1 takes that map and tries "~" + "asoft", which is
  // entry 0.
  EXPECT_EQ(LookupAlias(bank_.get(), u"asoft", 60, -1), 0);
  EXPECT_EQ(LookupAlias(bank_.get(), u"soft", 60, -1), 1);  // not longer than the name
  // The choice -2 passes over the named maps. Neither "dasoft" nor the plain "asoft" is in the
  // table, so the answer is -1.
  EXPECT_EQ(LookupAlias(bank_.get(), u"asoft", 60, -2), -1);  // default map: "dasoft"
  // The search through the named maps ends at the empty slot 1, so "far" in slot 2 is not reached.
  // The default prefix gives "dafar", entry 2, which is tried before the plain "afar" at entry 3.
  EXPECT_EQ(LookupAlias(bank_.get(), u"afar", 60, -1), 2);
}

TEST_F(Lookup, EmptyTableLongCandidatesAndOddChoices) {
  sorane::U16Copy(bank_->defaultMap.suffix[36], u"S");
  // No table has been set yet, so this runs on the null pointer and zero count of the fresh bank.
  EXPECT_EQ(LookupAlias(bank_.get(), u"a", 60, -1), -1);
  EXPECT_EQ(LookupAlias(nullptr, u"a", 60, -1), -1);
  const std::u16string text31(31, u'a');
  const std::u16string text30(30, u'a');
  // The aliases are cut to 31 units; a candidate of 32 must not match the cut one.
  Aliases({text31, text30 + u"S"});
  // With the suffix the candidate has 32 units, more than an alias can hold, so only the plain
  // text of 31 matches. The text of 30 plus "S" makes exactly 31 and finds entry 1.
  EXPECT_EQ(LookupAlias(bank_.get(), text31.c_str(), 60, -1), 0);
  EXPECT_EQ(LookupAlias(bank_.get(), text30.c_str(), 60, -1), 1);
  EXPECT_EQ(LookupAlias(bank_.get(), (text31 + u"a").c_str(), 60, -1), -1);
  // Unfilled subbanks and numbers past the last one add nothing to the text.
  EXPECT_EQ(LookupAlias(bank_.get(), text31.c_str(), 60, 3), 0);
  // The subbanks are numbered 0 to 15, so 16 is the first number past the last one.
  EXPECT_EQ(LookupAlias(bank_.get(), text31.c_str(), 60, 16), 0);
  EXPECT_EQ(LookupAlias(bank_.get(), nullptr, 60, -1), -1);
}

}  // namespace
