// The plug-in's settings file and log, and the platform pieces under them: UTF-16 text
// files, file last-write times and the user's settings folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/file_times.h"
#include "platform/path.h"
#include "platform/text.h"
#include "platform/user_folders.h"
#include "platform/utf16_file.h"
#include "plugin/core/settings.h"
#include "test_support.h"

namespace {

using sorane::Utf8ToU16;
using sorane::plugin::PluginSettings;
using sorane::plugin::ReadSettings;

// Builds settings files byte by byte in several encodings and checks what ReadSettings makes of
// them, then tests the splitting of Morphing values, the log, file stamps and the settings folder.
// The fixture writes the bytes to a temporary file and reads them into zeroed settings, so a field
// that no line sets compares as empty or 0. The log tests use the same little-endian encoder to
// spell out the exact bytes they expect. The folder test changes environment variables of the
// whole process and therefore saves and restores them.
std::string Utf16Le(const std::u16string &text, bool mark = true) {
  std::string bytes = mark ? "\xFF\xFE" : "";
  for (char16_t c : text) {
    // Low byte first: the unit 0x6B4C becomes the bytes 4C 6B.
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// High byte first, so 0x6B4C becomes 6B 4C after the mark FE FF.
std::string Utf16Be(const std::u16string &text) {
  std::string bytes = "\xFE\xFF";
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c >> 8));
    bytes.push_back(static_cast<char>(c & 0xFF));
  }
  return bytes;
}

class SettingsFileTest : public ::testing::Test {
 protected:
  // Reads the settings from a file holding `bytes`; the log lines land in log_.
  PluginSettings Read(const std::string &bytes) {
    testsupport::WriteBytes(path_, bytes);
    PluginSettings settings{};
    log_.clear();
    EXPECT_TRUE(ReadSettings(Utf8ToU16(path_).c_str(), settings, &log_));
    return settings;
  }
  PluginSettings Read16(const std::u16string &text) { return Read(Utf16Le(text)); }
  // The log lines after the first (which says where the file was read from).
  std::vector<std::u16string> Notes() const { return {log_.begin() + (log_.empty() ? 0 : 1), log_.end()}; }
  bool Noted(const std::u16string &piece) const {
    for (const std::u16string &line : log_)
      if (line.find(piece) != std::u16string::npos) return true;
    return false;
  }

  testsupport::TempDir dir_;
  std::string path_ = dir_.file("SoraneEx.ini");
  std::vector<std::u16string> log_;
};

TEST_F(SettingsFileTest, KeysValuesAndTheirLimits) {
  PluginSettings s = Read16(
      u"VoiceRoot=C:\\UTAU\\voice\\\n"
      u"UstPath1=/songs/first.ust\n"
      u"UstPath8=/songs/\u6b4c.ustx\r\n"   // CR LF as Windows writes it
      u"UstPath3=/songs/old.ust\n"
      u"UstPath3=/songs/new.ust\n"          // the later line wins
      u"voiceroot=/wrong/case\n"
      u" UstPath2=/not/at/start.ust\n"
      u"UstPath9=/no/channel/9.ust\n"
      u"UstPath0=/no/channel/0.ust\n"
      u"Morphing2=a,b,c,d\n"
      u"Morphing3=pre\n"
      u"Morphing4=a,b,c,d,e\n"
      u"PitchMode3=1\n"
      u"PitchMode4=2\n"
      u"PitchMode5=\n"
      u"PitchMode6=  -12abc\n"
      u"PitchMode7=000000000000000001\n"  // the 1 lies beyond the 15 units read
      u"Classic2=1\n"
      u"Classic3=0\n"
      u"; a comment\n[Sorane]\n\n");
  EXPECT_EQ(std::u16string(s.voiceRoot), u"C:\\UTAU\\voice\\");
  EXPECT_EQ(std::u16string(s.ustPath[0]), u"/songs/first.ust");
  EXPECT_EQ(std::u16string(s.ustPath[1]), u"");
  EXPECT_EQ(std::u16string(s.ustPath[2]), u"/songs/new.ust");
  EXPECT_EQ(std::u16string(s.ustPath[7]), u"/songs/\u6b4c.ustx");
  EXPECT_EQ(std::u16string(s.morphing[1]), u"a,b,c,d");
  EXPECT_EQ(std::u16string(s.morphing[3]), u"a,b,c,d,e");
  const int32_t pitch[8] = {0, 0, 1, 2, 0, -12, 0, 0};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(s.pitchMode[k], pitch[k]) << "channel " << k;
  const int32_t classic[8] = {0, 1, 0, 0, 0, 0, 0, 0};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(s.classic[k], classic[k]) << "channel " << k;
  // The log names the file, how it was read and the channels with a score; then each
  // line that is no setting (a mistyped key above all), but no comment, section or
  // blank line.
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_[0], u"Settings: read " + Utf8ToU16(path_) + u" as UTF-16LE with byte order mark; scores for channels 1, 3, 8.");
  std::vector<std::u16string> notes = Notes();
  ASSERT_EQ(notes.size(), 4u);
  const char16_t *ignored[4] = {u"line 6 is no setting and is ignored: \"voiceroot=/wrong/case\"",
                                u"line 7 is no setting and is ignored: \" UstPath2=", u"line 8 ", u"line 9 "};
  for (int i = 0; i < 4; ++i) EXPECT_NE(notes[i].find(ignored[i]), std::u16string::npos) << i;

  // Morphing values longer than 63 units are cut, and so are affixes longer than 7;
  // the log says both.
  std::u16string longMorph(80, u'm');
  s = Read16(u"Morphing1=" + longMorph + u"\nMorphing2=a,abcdefghij\n");
  EXPECT_EQ(std::u16string(s.morphing[0]), longMorph.substr(0, 63));
  EXPECT_TRUE(Noted(u"line 1: Morphing1= is longer than 63 characters"));
  EXPECT_TRUE(Noted(u"line 2: Morphing2=: the affix \"abcdefghij\" is longer than 7 characters"));
  EXPECT_EQ(log_[0], u"Settings: read " + Utf8ToU16(path_) + u" as UTF-16LE with byte order mark; it names no channel's score (UstPath1= to UstPath8=).");
}

// A line is a line to its end, however long. A path that does not fit the engine's 259
// units is refused and said in the log: cut, it would name some other file.
TEST_F(SettingsFileTest, LinesOfAnyLengthAndPathsTooLongToTake) {
  std::u16string fits(259, u'f'), tooLong(260, u'x');
  PluginSettings s = Read16(u"UstPath1=" + fits + u"\nUstPath2=" + tooLong + u"VoiceRoot=/tail\nVoiceRoot=" + tooLong +
                            u"\nUstPath3=/after.ust\n" + std::u16string(100000, u'z') + u"\nUstPath4=/end.ust");
  EXPECT_EQ(std::u16string(s.ustPath[0]), fits);
  EXPECT_EQ(std::u16string(s.ustPath[1]), u"");
  EXPECT_EQ(std::u16string(s.voiceRoot), u"");
  EXPECT_EQ(std::u16string(s.ustPath[2]), u"/after.ust");
  EXPECT_EQ(std::u16string(s.ustPath[3]), u"/end.ust");
  EXPECT_TRUE(Noted(u"line 2: the path of UstPath2= is 275 characters long; the longest taken is 259"));
  EXPECT_TRUE(Noted(u"line 3: the path of VoiceRoot= is 260 characters long"));
  // The log quotes a long line by its start only.
  for (const std::u16string &line : log_) EXPECT_LT(line.size(), 400u);
  EXPECT_TRUE(Noted(u"line 5 is no setting"));
}

TEST_F(SettingsFileTest, EncodingFromTheMarkOrFromTheBytes) {
  const std::u16string text = u"UstPath1=/s/\u58f0.ust\r\nVoiceRoot=/v\n";
  std::string utf8 = sorane::U16ToUtf8(text);
  struct Case {
    std::string bytes;
    const char16_t *encoding;
  } cases[] = {
      {Utf16Le(text), u"UTF-16LE with byte order mark"},
      {Utf16Be(text), u"UTF-16BE with byte order mark"},
      {"\xEF\xBB\xBF" + utf8, u"UTF-8 with byte order mark"},
      // What any editor saves: plain UTF-8, no mark.
      {utf8, u"UTF-8"},
      {Utf16Le(text, false), u"UTF-16LE without byte order mark"},
      // Saved as "ANSI" on a Japanese Windows.
      {sorane::U16ToCp932(text), u"code page 932 (not valid UTF-8)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(sorane::U16ToUtf8(c.encoding));
    PluginSettings s = Read(c.bytes);
    EXPECT_EQ(std::u16string(s.ustPath[0]), u"/s/\u58f0.ust");
    EXPECT_EQ(std::u16string(s.voiceRoot), u"/v");
    ASSERT_FALSE(log_.empty());
    EXPECT_NE(log_[0].find(std::u16string(u" as ") + c.encoding + u"; scores for channels 1."), std::u16string::npos);
  }
  // UTF-16LE without a mark is taken only where it plainly is that: a UTF-8 file with a
  // stray zero byte stays UTF-8.
  PluginSettings s = Read("UstPath1=/a.ust\n" + std::string(1, '\0') + "\nUstPath2=/b.ust\n");
  EXPECT_EQ(std::u16string(s.ustPath[1]), u"/b.ust");
  // A lone surrogate and an odd last byte do not break the lines around them.
  s = Read(Utf16Le(u"UstPath1=/a\xD800.ust\nUstPath2=/b\xDC00.ust\n") + "x");
  EXPECT_EQ(std::u16string(s.ustPath[0]), u"/a\uFFFD.ust");
  EXPECT_EQ(std::u16string(s.ustPath[1]), u"/b\uFFFD.ust");
  s = Read(Utf16Le(u"UstPath1=/a\xD800", false));
  EXPECT_EQ(std::u16string(s.ustPath[0]), u"/a\uFFFD");
}

// Half-width katakana in code page 932 can be valid UTF-8 as well ("\xD0\xBB" is both
// "ﾐｻ" and a Cyrillic letter): the reading whose paths name files that exist wins,
// UTF-8 where neither does (or both do), and the log then gives both readings.
// Quotation marks around a path (Explorer's "Copy as path") are taken off, and said.
TEST_F(SettingsFileTest, AmbiguousBytesAreJudgedByTheFilesTheyNameAndQuotesComeOff) {
  const std::u16string katakana = u"\uFF90\uFF7B";  // ﾐｻ
  const std::string bytes = "UstPath1=" + dir_.file("") + "\xD0\xBB.ust\n";
  const std::u16string asCp932 = Utf8ToU16(dir_.file("")) + katakana + u".ust";
  const std::u16string asUtf8 = Utf8ToU16(dir_.file("")) + u"\u043B.ust";
  ASSERT_EQ(sorane::Cp932ToU16(bytes), u"UstPath1=" + asCp932 + u"\n");

  PluginSettings s = Read(bytes);  // neither file exists
  EXPECT_EQ(std::u16string(s.ustPath[0]), asUtf8);
  EXPECT_TRUE(Noted(u"as UTF-8 (valid code page 932 too, and neither reading names more existing files)"));
  EXPECT_TRUE(Noted(u"UstPath1= reads as \"" + asUtf8 + u"\" in UTF-8 and as \"" + asCp932 + u"\" in code page 932."));

  const std::string cp932File = sorane::U16ToUtf8(asCp932);
  testsupport::WriteBytes(cp932File, "score");
  s = Read(bytes);
  EXPECT_EQ(std::u16string(s.ustPath[0]), asCp932);
  EXPECT_TRUE(Noted(u"as code page 932 (valid UTF-8 too, but only so do its paths name existing files)"));
  sorane::RemoveFile(asCp932.c_str());  // by its UTF-16 name: Windows' narrow calls take no UTF-8

  testsupport::WriteBytes(sorane::U16ToUtf8(asUtf8), "score");
  s = Read(bytes);
  EXPECT_EQ(std::u16string(s.ustPath[0]), asUtf8);
  EXPECT_FALSE(Noted(u"code page 932"));

  s = Read16(u"UstPath1=\"/songs/a song.ust\"\nVoiceRoot=\"/voices\"\nUstPath2=\"/half.ust\n");
  EXPECT_EQ(std::u16string(s.ustPath[0]), u"/songs/a song.ust");
  EXPECT_EQ(std::u16string(s.voiceRoot), u"/voices");
  EXPECT_EQ(std::u16string(s.ustPath[1]), u"\"/half.ust") << "one mark alone is part of the name";
  EXPECT_TRUE(Noted(u"line 1: the quotation marks around the path of UstPath1= are taken off: \"/songs/a song.ust\""));
  EXPECT_TRUE(Noted(u"line 2: the quotation marks around the path of VoiceRoot= are taken off"));
}

// A damaged or hostile file: what can be read is taken, the rest is said in a few log
// lines, and nothing runs away.
TEST_F(SettingsFileTest, BinaryAndHugeFiles) {
  std::mt19937 random(3);
  std::string binary(200000, '\0');
  for (char &c : binary) c = static_cast<char>(random());
  PluginSettings s = Read(binary + "\nUstPath1=/found.ust\n");
  EXPECT_EQ(std::u16string(s.ustPath[0]), u"/found.ust");
  EXPECT_LE(log_.size(), 12u);
  EXPECT_TRUE(Noted(u"more lines that are no settings are ignored"));

  // Past 1 MiB the rest is not read.
  s = Read("UstPath1=/first.ust\n" + std::string(3 << 20, 'y') + "\nUstPath2=/late.ust\n");
  EXPECT_EQ(std::u16string(s.ustPath[0]), u"/first.ust");
  EXPECT_EQ(std::u16string(s.ustPath[1]), u"");
  EXPECT_TRUE(Noted(u"only its first 1 MiB was read"));
}

TEST_F(SettingsFileTest, MissingOrUnreadableFileLeavesEverythingEmpty) {
  struct Case {
    std::string path;
    const char16_t *said;
  };
  std::vector<Case> cases = {
      {dir_.file("absent.ini"), u" does not exist; "},
      {dir_.path(), u"is a folder, not a file"},
      {"", u"no folder for the settings file is known"},
  };
#if !defined(_WIN32)  // fifos are POSIX's
  std::string fifo = dir_.file("pipe.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({fifo, u"is no plain file"});  // opening a pipe would block until someone writes
#endif
  for (const Case &c : cases) {
    PluginSettings s{};
    std::vector<std::u16string> log;
    EXPECT_FALSE(ReadSettings(Utf8ToU16(c.path).c_str(), s, &log)) << c.path;
    ASSERT_EQ(log.size(), 1u) << c.path;
    EXPECT_NE(log[0].find(c.said), std::u16string::npos) << c.path;
    EXPECT_NE(log[0].find(u"no channel has a score"), std::u16string::npos) << c.path;
    PluginSettings zero{};
    EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);
  }
  PluginSettings s{};
  EXPECT_FALSE(ReadSettings(nullptr, s));
}

TEST(SettingsMorphingTest, FourAffixesFromTheCommas) {
  struct Case {
    const char16_t *value;
    const char16_t *want[4];
  } cases[] = {
      {u"a,b,c,d", {u"a", u"b", u"c", u"d"}},
      {u"a", {u"a", u"", u"", u""}},
      {u"", {u"", u"", u"", u""}},
      {u",,,", {u"", u"", u"", u""}},
      {u",x", {u"", u"x", u"", u""}},
      {u"a,b,c,d,e", {u"a", u"b", u"c", u"d,e"}},
      {u"longprefix,\u5f37\u5f37\u5f37\u5f37\u5f37\u5f37\u5f37\u5f37,c,d",
       {u"longpre", u"\u5f37\u5f37\u5f37\u5f37\u5f37\u5f37\u5f37", u"c", u"d"}},
  };
  for (const Case &c : cases) {
    char16_t affixes[4][sorane::plugin::kAffixUnits];
    // Fills the fields with non-zero units, so one left unwritten or without its terminator cannot
    // pass for an empty string.
    std::memset(affixes, 0x55, sizeof affixes);
    sorane::plugin::SplitMorphing(c.value, affixes);
    // The last field takes the rest, further commas included, so a,b,c,d,e ends in d,e. Each field
    // keeps 7 units, counted as UTF-16 units and not bytes: longprefix becomes longpre.
    for (int j = 0; j < 4; ++j) EXPECT_EQ(std::u16string(affixes[j]), c.want[j]) << "field " << j;
  }
}

// The log: UTF-8 where grep and every editor read that (Linux), UTF-16 with its mark on
// Windows, whose editors read that without being told.
TEST(PluginLogTest, EmptiedThenOneLinePerEvent) {
  testsupport::TempDir dir;
  std::u16string log = sorane::plugin::LogFilePath(Utf8ToU16(dir.path()));
  testsupport::WriteBytes(sorane::U16ToUtf8(log), "old content");
  sorane::plugin::ResetLog(log);
  const std::u16string end = sorane::kTextLineEnd;
#if defined(_WIN32)
  auto encoded = [](const std::u16string &text) { return Utf16Le(text); };
  EXPECT_EQ(testsupport::ReadBytes(sorane::U16ToUtf8(log)), "\xFF\xFE");
#else
  auto encoded = [](const std::u16string &text) { return sorane::U16ToUtf8(text); };
  EXPECT_EQ(testsupport::ReadBytes(sorane::U16ToUtf8(log)), "");
#endif
  sorane::plugin::AppendLog(log, u"Start Sorane VST.");
  sorane::plugin::AppendLog(log, u" ust path = /s/\u58f0.ust");
  EXPECT_EQ(testsupport::ReadBytes(sorane::U16ToUtf8(log)),
            encoded(u"Start Sorane VST." + end + u" ust path = /s/\u58f0.ust" + end));

  // A log that does not exist yet gets its mark (where it has one) with its first line.
  std::u16string fresh = Utf8ToU16(dir.file("fresh.txt"));
  sorane::plugin::AppendLog(fresh, u"x");
  EXPECT_EQ(testsupport::ReadBytes(sorane::U16ToUtf8(fresh)), encoded(u"x" + end));

  // The watcher makes the folder before it logs: CreateFolders makes every missing level.
  std::u16string deep = Utf8ToU16(dir.file("a/b/c"));
  EXPECT_TRUE(sorane::CreateFolders(deep.c_str()));
  EXPECT_TRUE(sorane::CreateFolders(deep.c_str())) << "one that exists is no failure";
  EXPECT_TRUE(sorane::IsDirectory(deep.c_str()));
  testsupport::WriteBytes(dir.file("a/file"), "x");
  EXPECT_FALSE(sorane::CreateFolders(Utf8ToU16(dir.file("a/file/d")).c_str()));
  EXPECT_FALSE(sorane::CreateFolders(Utf8ToU16(dir.file("a/file")).c_str()));

  // Without the folder, logging is silent and creates nothing.
  std::u16string nowhere = Utf8ToU16(dir.file("missing/Log.txt"));
  sorane::plugin::ResetLog(nowhere);
  sorane::plugin::AppendLog(nowhere, u"lost");
  EXPECT_FALSE(testsupport::FileExists(dir.file("missing")));
  sorane::plugin::ResetLog(u"");
  sorane::plugin::AppendLog(u"", u"lost");
}

// Sets a file's last-write time, in nanoseconds since 1970, to the system's precision.
#if defined(_WIN32)
constexpr int64_t kStampStep = 100;  // Windows counts 100 ns units since 1601
void SetWriteTime(const std::string &path, int64_t nanoseconds) {
  HANDLE h = CreateFileW(testsupport::NativePath(path).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const uint64_t ticks = static_cast<uint64_t>(nanoseconds / 100 + INT64_C(116444736000000000));
  FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &written));
  CloseHandle(h);
}
#else
constexpr int64_t kStampStep = 1;
void SetWriteTime(const std::string &path, int64_t nanoseconds) {
  struct timespec times[2] = {{1000, 0}, {nanoseconds / 1000000000, nanoseconds % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}
#endif

TEST(PlatformFileTimesTest, StampsOfFilesOnly) {
  testsupport::TempDir dir;
  std::string file = dir.file("song.ust");
  testsupport::WriteBytes(file, "[#SETTING]\n");
  const int64_t when = INT64_C(1700000000123456789) / kStampStep * kStampStep;
  SetWriteTime(file, when);
  int64_t stamp = 0;
  ASSERT_TRUE(sorane::ReadLastWriteTime(Utf8ToU16(file).c_str(), stamp));
  EXPECT_EQ(stamp, when);

  SetWriteTime(file, when + kStampStep);  // the smallest step later is a change
  ASSERT_TRUE(sorane::ReadLastWriteTime(Utf8ToU16(file).c_str(), stamp));
  EXPECT_EQ(stamp, when + kStampStep);

  // Nothing to open, a folder, a pipe (which must not block us): no stamp.
  std::vector<std::string> others = {dir.file("absent.ust"), dir.path(), std::string()};
#if !defined(_WIN32)  // fifos are POSIX's
  std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  others.push_back(fifo);
#endif
  for (const std::string &path : others) {
    int64_t untouched = 42;
    EXPECT_FALSE(sorane::ReadLastWriteTime(Utf8ToU16(path).c_str(), untouched)) << path;
    EXPECT_EQ(untouched, 42);
  }
}

TEST(PlatformUserFoldersTest, ConfigFolderFromTheEnvironment) {
#if defined(_WIN32)
  // HOME and XDG_CONFIG_HOME are POSIX's: Windows names the folder through the shell. It
  // comes whole, with its drive and no separator at its end, and the plug-in's is in it.
  const std::u16string appData = sorane::UserAppDataFolder();
  ASSERT_GT(appData.size(), 3u);
  EXPECT_EQ(appData.substr(1, 2), u":\\");
  EXPECT_NE(appData.back(), u'\\');
  EXPECT_EQ(sorane::plugin::PluginFolder(), appData + u"\\mizutone\\Sorane");
  EXPECT_EQ(sorane::plugin::SettingsFilePath(u"C:\\f"), u"C:\\f\\SoraneEx.ini");
  EXPECT_EQ(sorane::plugin::SettingsFilePath(u""), u"");
#else
  std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char *savedConfigRaw = std::getenv("XDG_CONFIG_HOME");
  std::string savedConfig = savedConfigRaw ? savedConfigRaw : "";

  setenv("HOME", "/home/someone", 1);
  setenv("XDG_CONFIG_HOME", "/cfg/place//", 1);
  EXPECT_EQ(sorane::UserAppDataFolder(), u"/cfg/place");
  EXPECT_EQ(sorane::plugin::PluginFolder(), u"/cfg/place/mizutone/Sorane");
  EXPECT_EQ(sorane::plugin::SettingsFilePath(u"/f"), u"/f/SoraneEx.ini");
  EXPECT_EQ(sorane::plugin::SettingsFilePath(u""), u"");
  setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
  EXPECT_EQ(sorane::UserAppDataFolder(), u"/home/someone/.config");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/someone/", 1);
  EXPECT_EQ(sorane::UserAppDataFolder(), u"/home/someone/.config");

  setenv("HOME", savedHome.c_str(), 1);
  if (savedConfigRaw) setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
#endif
}

}  // namespace
