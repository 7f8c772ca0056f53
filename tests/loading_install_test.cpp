// Finding UTAU inside a Wine prefix: the registry file reader, drive mapping, the
// data root and the refused folders.
#include <gtest/gtest.h>

#ifdef _WIN32
// On Windows UTAU's entry is in the system's own registry and its folders are the
// shell's; the Wine prefix lookup below is the Linux one.
#include <windows.h>

#include <string>

#include "platform/path.h"
#include "platform/utau_install.h"
#include "test_support.h"

namespace {

// The tests come in two sets, chosen by platform. On Windows they write an open command into the
// current user's real registry and ask FindUtauInstall for the folder and the voice root.
// Elsewhere the Prefix fixture lays out a small Wine prefix in a temporary folder and points
// WINEPREFIX at it, and the tests pass what FindWinePrefix returns to the lookup, mapping and data
// root functions. Registry text and setting.ini are rewritten between calls, so the tests rely on
// each lookup reading them afresh. Registry and environment outlive a test, so both are put back
// afterwards.
constexpr const wchar_t *kUtauKey = L"Software\\Classes\\UTAUInstallerArchive";

// Removes the entry the test made, whatever way the test ends.
struct RegisteredForTheTest {
  // Deletes the key with all its subkeys. The result is ignored, since the test may already have
  // removed the key itself.
  ~RegisteredForTheTest() { RegDeleteTreeW(HKEY_CURRENT_USER, kUtauKey); }
};

TEST(UtauRegistry, InstallFromTheOpenCommandAndItsSettings) {
  HKEY existing;
  // This must run before the cleanup object exists: the skip returns from the test, and a
  // destructor running then would delete the user's own registration.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kUtauKey, 0, KEY_READ, &existing) == ERROR_SUCCESS) {
    RegCloseKey(existing);
    GTEST_SKIP() << "UTAU is registered on this machine; its entry is left alone";
  }
  testsupport::TempDir dir;
  testsupport::MakeDirs(dir.file("UTAU"));
  // The final backslash belongs to the expected result: the folder is reported with it, and the
  // voice root is that text with "voice" appended.
  const std::u16string folder = sorane::PathFromNative(dir.file("UTAU")) + u"\\";
  const std::u16string command = u"\"" + folder + u"utau.exe\" \"%1\"";
  // Declared before the write, so that a failed ASSERT, which returns at once, still removes the
  // key.
  RegisteredForTheTest cleanup;
  // The null value name sets the key's default value. The size is in bytes and counts the final
  // null, so n UTF-16 units take (n + 1) * 2 bytes.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Classes\\UTAUInstallerArchive\\shell\\open\\command",
                            nullptr, REG_SZ, command.c_str(), static_cast<DWORD>((command.size() + 1) * 2)),
            ERROR_SUCCESS);
  sorane::UtauInstall install = sorane::FindUtauInstall();
  EXPECT_TRUE(install.found);
  EXPECT_EQ(install.folder, folder);
  EXPECT_EQ(install.voiceRoot, folder + u"voice");
  // setting.ini: code page 932, the last "VoiceRoot=" line wins.
  testsupport::WriteBytes(dir.file("UTAU/setting.ini"), "VoiceRoot=C:\\first\r\nVoiceRoot=D:\\\x89\xb9\r\n");
  // The bytes 89 B9 are one character in code page 932, so the line reads as D:\音 and overrides
  // C:\first.
  EXPECT_EQ(sorane::FindUtauInstall().voiceRoot, u"D:\\音");
  RegDeleteTreeW(HKEY_CURRENT_USER, kUtauKey);
  EXPECT_FALSE(sorane::FindUtauInstall().found);
}

TEST(UtauRegistry, FoldersComeFromTheShell) {
  const std::u16string data = sorane::UtauDataRoot(false);
  // Keeps the subtraction in the next check from wrapping round on a short string.
  ASSERT_GT(data.size(), 8u);
  EXPECT_EQ(data.substr(data.size() - 5), u"\\UTAU");
  std::u16string mapped;
  ASSERT_TRUE(sorane::MapWindowsPath(u"C:/UTAU/voice", mapped));
  EXPECT_EQ(mapped, u"C:\\UTAU\\voice");
  const auto refused = sorane::RefusedVoiceFolders();
  ASSERT_FALSE(refused.empty());
  for (const std::u16string &f : refused) EXPECT_NE(f.find(u"Program Files"), std::u16string::npos);
}

}  // namespace
#else
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/text.h"
#include "platform/posix/wine_prefix.h"
#include "test_support.h"

namespace {

using testsupport::MakeDirs;
using testsupport::TempDir;
using testsupport::WriteBytes;

std::string U8(const std::u16string &s) { return sorane::U16ToUtf8(s); }

// A value belongs only to the header directly above it: "Name" stands under the keys before and
// after App, yet asking App for it must fail.
TEST(WineRegistry, ReadsStringValuesOfOneKey) {
  TempDir dir;
  // Backslashes are escaped twice, once for C++ and once for the registry format: four here are
  // two in the file and one separator in the key.
  WriteBytes(dir.file("user.reg"),
             "WINE REGISTRY Version 2\r\n"
             "[Software\\\\Other] 1\r\n"
             "@=\"wrong key\"\r\n"
             "\"Name\"=\"wrong key\"\r\n"
             "[software\\\\CLASSES\\\\App] 1700000000\r\n"   // keys match without regard to case
             "#time=1d\r\n"
             "\"Number\"=dword:00000001\r\n"
             "\"Binary\"=hex:01,02,\\\r\n  03\r\n"
             "\"Escapes\"=\"q\\\"b\\\\t\\tx\\x30a2\\x41z\\101\"\r\n"
             "\"Expand\"=str(2):\"%USERPROFILE%\\\\x\"\r\n"
             "\"Open\"=\"no closing quote\r\n"
             "@=\"default\"\r\n"
             "[Software\\\\Classes\\\\App\\\\Sub] 1\r\n"
             "\"Name\"=\"sub\"\r\n");
  const std::string reg = dir.file("user.reg");
  struct Case {
    const char16_t *key, *name;
    bool found;
    std::u16string value;
  };
  // An empty name asks for the default value, written "@". In "Escapes" the file's \x30a2 gives
  // U+30A2, \x41 stops at the z and gives A, and the octal \101 gives 65, again A. Numbers, binary
  // data and a string without its closing quote count as not found, and so does a key that is only
  // the start of a longer one.
  const Case cases[] = {
      {u"Software\\Classes\\App", u"", true, u"default"},
      {u"Software\\Classes\\App", u"escapes", true, u"q\"b\\t\tx\u30a2\u0041zA"},
      {u"Software\\Classes\\App", u"Expand", true, u"%USERPROFILE%\\x"},
      {u"Software\\Classes\\App", u"Number", false, u""},
      {u"Software\\Classes\\App", u"Binary", false, u""},
      {u"Software\\Classes\\App", u"Open", false, u""},
      {u"Software\\Classes\\App", u"Name", false, u""},
      {u"Software\\Classes\\App\\Sub", u"Name", true, u"sub"},
      {u"Software\\Classes", u"", false, u""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(U8(c.key) + " " + U8(c.name));
    std::u16string value = u"untouched";
    EXPECT_EQ(sorane::ReadWineRegistryString(reg, c.key, c.name, value), c.found);
    // After a miss only the return value is checked, not what the output then holds.
    if (c.found) {
      EXPECT_EQ(value, c.value);
    }
  }
  std::u16string value;
  EXPECT_FALSE(sorane::ReadWineRegistryString(dir.file("none.reg"), u"Software", u"", value));
}

// Lays out a prefix whose c: links to drive_c and whose z: links to the root folder, with a
// drive_e that has no link. WINEPREFIX belongs to the whole process, so SetUp saves it and
// TearDown restores it.
class Prefix : public ::testing::Test {
 protected:
  void SetUp() override {
    // Results are compared with root_ as text, so symbolic links in the temporary path are
    // resolved first.
    root_ = std::filesystem::canonical(dir_.path()).string() + "/pfx";
    MakeDirs(root_ + "/drive_c/UTAU");
    MakeDirs(root_ + "/dosdevices");
    MakeDirs(root_ + "/drive_e");  // a drive folder without a device entry
    std::filesystem::create_directory_symlink("../drive_c", root_ + "/dosdevices/c:");
    std::filesystem::create_directory_symlink("/", root_ + "/dosdevices/z:");
    const char *old = std::getenv("WINEPREFIX");
    // Copied before setenv runs, because that call may invalidate the pointer from getenv.
    if (old) oldPrefix_ = old;
    hadPrefix_ = old != nullptr;
    // The value ends in a slash that root_ lacks; FindWinePrefix must drop it for the paths to
    // compare equal.
    setenv("WINEPREFIX", (root_ + "/").c_str(), 1);
  }
  void TearDown() override {
    if (hadPrefix_)
      setenv("WINEPREFIX", oldPrefix_.c_str(), 1);
    else
      unsetenv("WINEPREFIX");
  }
  // Replaces the whole of user.reg. The command is put between the quotes as it stands, so callers
  // must already have escaped its quotes and backslashes.
  void Register(const std::string &command) {
    WriteBytes(root_ + "/user.reg",
               "WINE REGISTRY Version 2\n[Software\\\\Classes\\\\UTAUInstallerArchive\\\\shell\\\\open\\\\command] 1\n"
               "@=\"" + command + "\"\n");
  }

  TempDir dir_;
  std::string root_, oldPrefix_;
  // Kept apart from the text, so that a variable that was set but empty is restored as empty and
  // not removed.
  bool hadPrefix_ = false;
};

TEST_F(Prefix, DrivePathsMapThroughTheDriveFolders) {
  sorane::WinePrefix prefix = sorane::FindWinePrefix();
  ASSERT_EQ(prefix.root, root_);
  struct Case {
    std::u16string windows;
    bool mapped;
    std::string native;
  };
  // Z: follows its link to the root, so Z:\home\me becomes /home/me, while E: has no link and
  // falls back to the drive_e folder. A bare "C:" means the root of the drive and gains a slash.
  const Case cases[] = {
      {u"C:\\UTAU\\voice", true, root_ + "/drive_c/UTAU/voice"},
      {u"c:/UTAU/", true, root_ + "/drive_c/UTAU/"},
      {u"C:", true, root_ + "/drive_c/"},
      {u"Z:\\home\\me", true, "/home/me"},
      {u"E:\\x", true, root_ + "/drive_e/x"},
      {u"D:\\x", false, ""},  // no such drive
      {u"C:x", false, ""},    // relative to a drive's folder: not mapped
      {u"/home/me", false, ""},
      {u"1:\\x", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(U8(c.windows));
    std::u16string out = u"untouched";
    EXPECT_EQ(sorane::MapDrivePath(prefix, c.windows, out), c.mapped);
    // A path that cannot be mapped must leave the output as it was, which the marker text shows.
    EXPECT_EQ(U8(out), c.mapped ? c.native : "untouched");
  }
  std::u16string out;
  EXPECT_FALSE(sorane::MapDrivePath(sorane::WinePrefix{}, u"C:\\UTAU", out));
  std::vector<std::u16string> refused = sorane::ProgramFilesFolders(prefix);
  // The fixture creates neither folder, so the list does not depend on their being on disk.
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(U8(refused[0]), root_ + "/drive_c/Program Files");
  EXPECT_EQ(U8(refused[1]), root_ + "/drive_c/Program Files (x86)");
  EXPECT_TRUE(sorane::ProgramFilesFolders(sorane::WinePrefix{}).empty());
}

TEST_F(Prefix, UtauFromItsOpenCommand) {
  sorane::WinePrefix prefix = sorane::FindWinePrefix();
  struct Case {
    const char *name;
    std::string command;  // as written in user.reg
    bool found;
    std::string folder, voiceRoot;
  };
  const Case cases[] = {
      {"the installer's entry", "\\\"C:\\\\UTAU\\\\utau.exe\\\" \\\"%1\\\"", true, "C:\\UTAU\\", "C:\\UTAU\\voice"},
      {"no quote after the name", "\\\"C:\\\\UTAU\\\\utau.exe %1", false, "", ""},
      {"another program", "\\\"C:\\\\UTAU\\\\setup.exe\\\" \\\"%1\\\"", false, "", ""},
      {"upper-case name", "\\\"C:\\\\UTAU\\\\UTAU.EXE\\\" \\\"%1\\\"", false, "", ""},
      {"no folder", "\\\"utau.exe\\\"", false, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Register(c.command);
    sorane::UtauInstall install = sorane::FindUtauInstall(prefix);
    EXPECT_EQ(install.found, c.found);
    EXPECT_EQ(U8(install.folder), c.folder);
    EXPECT_EQ(U8(install.voiceRoot), c.voiceRoot);
  }
  // setting.ini: code page 932, the last "VoiceRoot=" line wins, long lines are pieces.
  Register("\\\"C:\\\\UTAU\\\\utau.exe\\\" \\\"%1\\\"");
  // The line of 300 characters must not keep the reader from the VoiceRoot line after it. Its
  // bytes 89 B9 become U+97F3, which is E9 9F B3 in UTF-8.
  WriteBytes(root_ + "/drive_c/UTAU/setting.ini",
             "VoiceRoot=C:\\first\r\n" + std::string(300, 'x') + "\r\nVoiceRoot=C:\\\x89\xb9\r\nOther=1\r\n");
  sorane::UtauInstall install = sorane::FindUtauInstall(prefix);
  EXPECT_TRUE(install.found);
  EXPECT_EQ(U8(install.voiceRoot), "C:\\\xe9\x9f\xb3");  // "sound" in kanji
  EXPECT_FALSE(sorane::FindUtauInstall(sorane::WinePrefix{}).found);
}

TEST_F(Prefix, DataRoot) {
  sorane::WinePrefix prefix = sorane::FindWinePrefix();
  const char *oldUser = std::getenv("USER");
  std::string savedUser = oldUser ? oldUser : "";
  setenv("USER", "tester", 1);
  // No shell folder entry: Wine's own layout for the user.
  Register("x");
  EXPECT_EQ(U8(sorane::UtauDataRoot(prefix, true)), root_ + "/drive_c/users/tester/AppData/Roaming/UTAU");
  // This AppData value ends in a backslash, yet the expected path has a single slash before UTAU.
  WriteBytes(root_ + "/user.reg",
             "WINE REGISTRY Version 2\n[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Explorer\\\\Shell "
             "Folders] 1\n\"AppData\"=\"C:\\\\users\\\\me\\\\Application Data\\\\\"\n");
  EXPECT_EQ(U8(sorane::UtauDataRoot(prefix, true)), root_ + "/drive_c/users/me/Application Data/UTAU");
  // UTAU not in the prefix: the native per-user data folder.
  const char *oldXdg = std::getenv("XDG_DATA_HOME");
  std::string savedXdg = oldXdg ? oldXdg : "";
  setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(U8(sorane::UtauDataRoot(prefix, false)), "/data/home/UTAU");
  setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  const char *home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  // An empty prefix leads to the native folder even when the flag is true, and with XDG_DATA_HOME
  // ignored that folder is built from HOME.
  EXPECT_EQ(U8(sorane::UtauDataRoot(sorane::WinePrefix{}, true)), std::string(home) + "/.local/share/UTAU");
  if (oldXdg)
    setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  if (oldUser)
    setenv("USER", savedUser.c_str(), 1);
  else
    unsetenv("USER");
}

TEST_F(Prefix, MissingPrefixIsNone) {
  // The folder is never created, so a set variable alone does not make a prefix. TearDown puts the
  // older value back.
  setenv("WINEPREFIX", (root_ + "/none").c_str(), 1);
  EXPECT_FALSE(sorane::FindWinePrefix().present());
}

}  // namespace
#endif
