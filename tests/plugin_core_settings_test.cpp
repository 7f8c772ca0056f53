// The plug-in's settings file and log, and the platform pieces under them: UTF-16 text
// files, file last-write times and the user's settings folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file_times.h"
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
  // Reads the settings from a file holding `bytes`.
  PluginSettings Read(const std::string &bytes) {
    testsupport::WriteBytes(path_, bytes);
    PluginSettings settings{};
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(ReadSettings(Utf8ToU16(path_).c_str(), settings));
    return settings;
  }
  PluginSettings Read16(const std::u16string &text) { return Read(Utf16Le(text)); }

  // Declared before path_, whose initializer calls it; members are initialized in order of
  // declaration.
  testsupport::TempDir dir_;
  std::string path_ = dir_.file("SoraneEx.ini");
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
      u"PitchMode7=000000000000000001\n");  // the 1 lies beyond the 15 units read
  // The final backslash is kept, and the line with the key in lower case has not replaced the
  // value.
  EXPECT_EQ(std::u16string(s.voiceRoot), u"C:\\UTAU\\voice\\");
  EXPECT_EQ(std::u16string(s.ustPath[0]), u"/songs/first.ust");
  // Its line began with a space, so the key was not recognised.
  EXPECT_EQ(std::u16string(s.ustPath[1]), u"");
  EXPECT_EQ(std::u16string(s.ustPath[2]), u"/songs/new.ust");
  // Channel 8 is stored at index 7, and the CR before the line feed is not part of the value.
  EXPECT_EQ(std::u16string(s.ustPath[7]), u"/songs/\u6b4c.ustx");
  EXPECT_EQ(std::u16string(s.morphing[1]), u"a,b,c,d");
  // The fifth part is still there, as reading the file does not split the value; SplitMorphing
  // does that.
  EXPECT_EQ(std::u16string(s.morphing[3]), u"a,b,c,d,e");
  // Index 0 is channel 1. Channel 5 has an empty value and gives 0, channel 6 skips the spaces and
  // stops at the letters for -12, and channel 7 has nothing but zeros among the units read.
  const int32_t pitch[8] = {0, 0, 1, 2, 0, -12, 0, 0};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(s.pitchMode[k], pitch[k]) << "channel " << k;

  // Values are cut to their fields: paths to 259 units, Morphing to 63.
  std::u16string longMorph(80, u'm');
  s = Read16(u"Morphing1=" + longMorph + u"\n");
  EXPECT_EQ(std::u16string(s.morphing[0]), longMorph.substr(0, 63));
}

TEST_F(SettingsFileTest, LongLinesAreReadInPiecesOf255Units) {
  // The piece after the first 255 units is a line of its own, and may hold a key.
  std::u16string first = u"UstPath1=" + std::u16string(246, u'x');
  // The key and its equals sign take 9 units and the x's 246, together 255, so VoiceRoot begins a
  // new piece although no line feed comes before it.
  PluginSettings s = Read16(first + u"VoiceRoot=/tail\n" + u"UstPath2=" + std::u16string(246, u'y') + u"\n");
  EXPECT_EQ(std::u16string(s.ustPath[0]), first.substr(9));
  EXPECT_EQ(std::u16string(s.voiceRoot), u"/tail");
  // Exactly 255 units and the line feed: the line feed comes as an empty piece.
  EXPECT_EQ(std::u16string(s.ustPath[1]), std::u16string(246, u'y'));
}

TEST_F(SettingsFileTest, TheMarkDecidesTheEncoding) {
  const std::u16string text = u"UstPath1=/s/\u58f0.ust\r\nVoiceRoot=/v\n";
  std::string utf8 = "\xEF\xBB\xBF" + sorane::U16ToUtf8(text);
  // The same text in four forms. The one without a mark must be read as little-endian UTF-16.
  for (const std::string &bytes : {Utf16Le(text), Utf16Le(text, false), Utf16Be(text), utf8}) {
    PluginSettings s = Read(bytes);
    EXPECT_EQ(std::u16string(s.ustPath[0]), u"/s/\u58f0.ust");
    EXPECT_EQ(std::u16string(s.voiceRoot), u"/v");
  }
  // A lone surrogate and an odd last byte do not break the lines around them.
  PluginSettings s = Read(Utf16Le(u"UstPath1=/a\xD800.ust\nUstPath2=/b.ust\n") + "x");
  // The lone surrogate is replaced by U+FFFD, and the text after it on the line survives.
  EXPECT_EQ(std::u16string(s.ustPath[0]), u"/a\uFFFD.ust");
  EXPECT_EQ(std::u16string(s.ustPath[1]), u"/b.ust");
}

TEST_F(SettingsFileTest, MissingFileLeavesEverythingEmpty) {
  PluginSettings s{};
  EXPECT_FALSE(ReadSettings(Utf8ToU16(dir_.file("absent.ini")).c_str(), s));
  EXPECT_FALSE(ReadSettings(u"", s));
  EXPECT_FALSE(ReadSettings(nullptr, s));
  PluginSettings zero{};
  // Compares the whole structure, so a stray value in a field not named here would show as well.
  EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);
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

TEST(PluginLogTest, EmptiedThenOneUtf16LinePerEvent) {
  testsupport::TempDir dir;
  std::u16string log = sorane::plugin::LogFilePath(Utf8ToU16(dir.path()));
  testsupport::WriteBytes(sorane::U16ToUtf8(log), "old content");
  sorane::plugin::ResetLog(log);
  // The old text is gone and the file holds just the little-endian mark.
  EXPECT_EQ(testsupport::ReadBytes(sorane::U16ToUtf8(log)), "\xFF\xFE");
  sorane::plugin::AppendLog(log, u"Start Sorane VST.");
  sorane::plugin::AppendLog(log, u" ust path = /s/\u58f0.ust");
  // One mark for the whole file, and lines end in a line feed without a CR.
  EXPECT_EQ(testsupport::ReadBytes(sorane::U16ToUtf8(log)), Utf16Le(u"Start Sorane VST.\n ust path = /s/\u58f0.ust\n"));
  std::u16string text;
  ASSERT_TRUE(sorane::ReadUtf16TextFile(log.c_str(), text));
  // Read back as text, the mark is not part of the result.
  EXPECT_EQ(text, u"Start Sorane VST.\n ust path = /s/\u58f0.ust\n");

  // A log that does not exist yet gets its mark with its first line.
  std::u16string fresh = Utf8ToU16(dir.file("fresh.txt"));
  sorane::plugin::AppendLog(fresh, u"x");
  EXPECT_EQ(testsupport::ReadBytes(sorane::U16ToUtf8(fresh)), Utf16Le(u"x\n"));

  // Without the folder, logging is silent and creates nothing.
  std::u16string nowhere = Utf8ToU16(dir.file("missing/Log.txt"));
  sorane::plugin::ResetLog(nowhere);
  sorane::plugin::AppendLog(nowhere, u"lost");
  // Neither call creates the missing folder. The two calls with an empty path below merely have to
  // return.
  EXPECT_FALSE(testsupport::FileExists(dir.file("missing")));
  sorane::plugin::ResetLog(u"");
  sorane::plugin::AppendLog(u"", u"lost");
}

TEST(PlatformFileTimesTest, StampsOfFilesOnly) {
  testsupport::TempDir dir;
  std::string file = dir.file("song.ust");
  testsupport::WriteBytes(file, "[#SETTING]\n");
  // The first entry is the access time, the second the modification time. They differ widely so
  // that a mix-up of the two would show.
  struct timespec times[2] = {{1000, 0}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  int64_t stamp = 0;
  ASSERT_TRUE(sorane::ReadLastWriteTime(Utf8ToU16(file).c_str(), stamp));
  // Nanoseconds since 1970: 1700000000 seconds times 10^9, plus 123456789.
  EXPECT_EQ(stamp, INT64_C(1700000000123456789));

  times[1].tv_nsec = 123456790;  // one nanosecond later is a change
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_TRUE(sorane::ReadLastWriteTime(Utf8ToU16(file).c_str(), stamp));
  EXPECT_EQ(stamp, INT64_C(1700000000123456790));

  // Nothing to open, a folder, a pipe (which must not block us): no stamp.
  std::string fifo = dir.file("pipe");
  // Opening a pipe for reading normally waits for a writer, and this one has none, so a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &path : {dir.file("absent.ust"), dir.path(), fifo, std::string()}) {
    int64_t untouched = 42;
    EXPECT_FALSE(sorane::ReadLastWriteTime(Utf8ToU16(path).c_str(), untouched)) << path;
    EXPECT_EQ(untouched, 42);
  }
}

TEST(PlatformUserFoldersTest, ConfigFolderFromTheEnvironment) {
  // Copied into strings at once, because a later setenv may invalidate the pointer getenv
  // returned.
  std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char *savedConfigRaw = std::getenv("XDG_CONFIG_HOME");
  std::string savedConfig = savedConfigRaw ? savedConfigRaw : "";

  setenv("HOME", "/home/someone", 1);
  setenv("XDG_CONFIG_HOME", "/cfg/place//", 1);
  // Both trailing slashes are removed, so joining a folder name does not double them.
  EXPECT_EQ(sorane::UserAppDataFolder(), u"/cfg/place");
  EXPECT_EQ(sorane::plugin::PluginFolder(), u"/cfg/place/mizutone/Sorane");
  EXPECT_EQ(sorane::plugin::SettingsFilePath(u"/f"), u"/f/SoraneEx.ini");
  // An empty folder gives an empty path and not /SoraneEx.ini at the root.
  EXPECT_EQ(sorane::plugin::SettingsFilePath(u""), u"");
  setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
  // A relative XDG_CONFIG_HOME counts as unset, and the folder falls back to .config under HOME.
  EXPECT_EQ(sorane::UserAppDataFolder(), u"/home/someone/.config");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/someone/", 1);
  EXPECT_EQ(sorane::UserAppDataFolder(), u"/home/someone/.config");

  setenv("HOME", savedHome.c_str(), 1);
  // If the variable was not set at the start, it stays removed by the unsetenv above.
  if (savedConfigRaw) setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
}

}  // namespace
