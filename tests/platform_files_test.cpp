// Files and folders through the platform layer: listing, exclusive creation, the
// replace that publishes an export or an analysis file, last-write times, and the
// paths each system refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/directory.h"
#include "platform/file_identity.h"
#include "platform/file_times.h"
#include "platform/path.h"
#include "platform/system_error.h"
#include "platform/text.h"
#include "platform/utau_install.h"
#include "sorlib.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace {

using sorane::EntryKind;
using testsupport::TempDir;

std::u16string U16(const std::string &native) { return sorane::PathFromNative(native); }

bool Write(const std::u16string &path, const char *mode, const std::string &bytes) {
  std::FILE *f = sorane::OpenFile(path.c_str(), mode);
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

std::string Read(const std::u16string &path) {
  std::FILE *f = sorane::OpenFile(path.c_str(), "rb");
  if (!f) return "<none>";
  std::string bytes;
  char chunk[256];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, got);
  std::fclose(f);
  return bytes;
}

TEST(PlatformFiles, ListingIsSortedByUnitsWithoutTheDots) {
  TempDir dir;
  for (const char *name : {"b.wav", "a.wav", "Z.ini", "\xE3\x81\x82.wav"}) ASSERT_TRUE(Write(U16(dir.file(name)), "wb", "x"));
  testsupport::MakeDirs(dir.file("sub"));
  std::vector<sorane::DirectoryEntry> entries;
  ASSERT_TRUE(sorane::ListDirectory(U16(dir.path()).c_str(), entries));
  std::vector<std::u16string> names;
  for (const auto &e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Z.ini", u"a.wav", u"b.wav", u"sub", u"あ.wav"}));
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[3].kind, EntryKind::kDirectory);
  EXPECT_EQ(entries[4].kind, EntryKind::kFile);
  // A final separator changes nothing; an empty folder lists as empty.
  std::vector<sorane::DirectoryEntry> again;
  ASSERT_TRUE(sorane::ListDirectory(U16(dir.path() + "/").c_str(), again));
  EXPECT_EQ(again.size(), 5u);
  ASSERT_TRUE(sorane::ListDirectory(U16(dir.file("sub")).c_str(), again));
  EXPECT_TRUE(again.empty());
  // Nothing to list: false and an empty list.
  for (const std::string &bad : {dir.file("missing"), dir.file("a.wav"), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(sorane::ListDirectory(U16(bad).c_str(), again));
    EXPECT_TRUE(again.empty());
  }
  EXPECT_EQ(sorane::KindOfPath(U16(dir.file("sub")).c_str()), EntryKind::kDirectory);
  EXPECT_TRUE(sorane::IsRegularFile(U16(dir.file("a.wav")).c_str()));
  EXPECT_FALSE(sorane::IsRegularFile(U16(dir.file("missing")).c_str()));
  EXPECT_FALSE(sorane::IsRegularFile(U16(dir.file("sub")).c_str()));
}

TEST(PlatformFiles, OpenModesCreateTruncateAppendAndRefuse) {
  TempDir dir;
  const std::u16string file = U16(dir.file("f.bin"));
  EXPECT_TRUE(Write(file, "wbx", "first"));
  EXPECT_FALSE(Write(file, "wbx", "second"));  // exclusive: an existing file is left alone
  EXPECT_EQ(Read(file), "first");
  EXPECT_TRUE(Write(file, "ab", "+more"));
  EXPECT_EQ(Read(file), "first+more");
  EXPECT_TRUE(Write(file, "wb", "new"));
  EXPECT_EQ(Read(file), "new");
  EXPECT_EQ(sorane::OpenFile(U16(dir.file("missing")).c_str(), "rb"), nullptr);
  EXPECT_FALSE(sorane::PathExists(U16(dir.file("missing")).c_str()));
  EXPECT_EQ(sorane::OpenFile(U16(dir.path()).c_str(), "rb+"), nullptr);  // a folder is no file to write
}

TEST(PlatformFiles, ReplaceSwapsWholeFilesAndRemoveIsSureOfTheEnd) {
  TempDir dir;
  const std::u16string target = U16(dir.file("song.wav")), temp = U16(dir.file("song.wav.1.tmp"));
  ASSERT_TRUE(Write(target, "wb", "old"));
  std::FILE *f = sorane::OpenFile(temp.c_str(), "wbx");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite("new", 1, 3, f), 3u);
  EXPECT_TRUE(sorane::FlushFileToDisk(f));
  std::fclose(f);
  EXPECT_TRUE(sorane::RenameFile(temp.c_str(), target.c_str()));
  EXPECT_EQ(Read(target), "new");
  EXPECT_FALSE(sorane::PathExists(temp.c_str()));
  // A replace from nothing fails and leaves the target as it was.
  EXPECT_FALSE(sorane::RenameFile(temp.c_str(), target.c_str()));
  EXPECT_EQ(Read(target), "new");
  EXPECT_FALSE(sorane::FlushFileToDisk(nullptr));
  EXPECT_TRUE(sorane::RemoveFile(target.c_str()));
  EXPECT_TRUE(sorane::RemoveFile(target.c_str()));  // already gone is gone
  EXPECT_FALSE(sorane::PathExists(target.c_str()));
}

TEST(PlatformFiles, LastWriteTimeChangesWithTheFile) {
  TempDir dir;
  const std::string native = dir.file("score.ust");
  const std::u16string file = U16(native);
  ASSERT_TRUE(Write(file, "wb", "[#SETTING]\n"));
  int64_t before = 0, after = 0, again = 0;
  ASSERT_TRUE(sorane::ReadLastWriteTime(file.c_str(), before));
  ASSERT_TRUE(sorane::ReadLastWriteTime(file.c_str(), again));
  EXPECT_EQ(before, again);
  const std::filesystem::path path(file);
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
  ASSERT_TRUE(sorane::ReadLastWriteTime(file.c_str(), after));
  EXPECT_NE(after, before);
  int64_t untouched = 7;
  for (const std::string &bad : {dir.file("missing"), dir.path(), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(sorane::ReadLastWriteTime(U16(bad).c_str(), untouched));
  }
  EXPECT_EQ(untouched, 7);
}

// Every call whose failure a user is told of keeps the system's reason, per thread, and
// a call that succeeds leaves the last one alone.
TEST(PlatformFiles, FailedCallsKeepTheSystemsReason) {
  using Kind = sorane::SystemErrorKind;
  TempDir dir;
  const std::u16string file = U16(dir.file("f.txt")), folder = U16(dir.file("sub")), missing = U16(dir.file("no/x"));
  ASSERT_TRUE(Write(file, "wb", "x"));
  ASSERT_TRUE(sorane::CreateFolders(folder.c_str()));
  std::vector<sorane::DirectoryEntry> entries;
  int64_t stamp = 0;
  sorane::FileIdentity identity{};
  struct Case {
    const char *call;
    std::function<bool()> run;  // true when the call failed
    Kind kind;
  } cases[] = {
      {"open a missing file", [&] { return !sorane::OpenFile(missing.c_str(), "rb"); }, Kind::kNotFound},
      {"create in a missing folder", [&] { return !sorane::OpenFile(missing.c_str(), "wb"); }, Kind::kNotFound},
      {"open a folder to read", [&] { return !sorane::OpenFile(folder.c_str(), "rb"); }, Kind::kIsFolder},
      {"open a folder to write", [&] { return !sorane::OpenFile(folder.c_str(), "wb"); }, Kind::kIsFolder},
      {"open the empty path", [&] { return !sorane::OpenFile(u"", "rb"); }, Kind::kNotFound},
      {"list a missing folder", [&] { return !sorane::ListDirectory(missing.c_str(), entries); }, Kind::kNotFound},
      {"rename a missing file", [&] { return !sorane::RenameFile(missing.c_str(), file.c_str()); }, Kind::kNotFound},
      {"time of a missing file", [&] { return !sorane::ReadLastWriteTime(missing.c_str(), stamp); }, Kind::kNotFound},
      {"time of a folder", [&] { return !sorane::ReadLastWriteTime(folder.c_str(), stamp); }, Kind::kIsFolder},
      {"identity of a missing file", [&] { return !sorane::ReadFileIdentity(missing.c_str(), identity); },
       Kind::kNotFound},
      {"check a folder as a file", [&] { return !sorane::CheckRegularFile(folder.c_str()); }, Kind::kIsFolder},
      {"check a missing file", [&] { return !sorane::CheckRegularFile(missing.c_str()); }, Kind::kNotFound},
      {"folders where a file is", [&] { return !sorane::CreateFolders(file.c_str()); }, Kind::kOther},
#ifndef _WIN32
      {"open a file as a folder", [&] { return !sorane::OpenFile((file + u"/x").c_str(), "rb"); }, Kind::kNotFound},
#endif
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    sorane::ClearLastSystemError();
    ASSERT_TRUE(c.run());
    const sorane::SystemError error = sorane::LastSystemError();
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_NE(error.code, 0);
    EXPECT_EQ(sorane::SystemErrorKindOf(error.code), c.kind);
    // Success leaves the reason of the failure before it.
    ASSERT_TRUE(Write(file, "wb", "x"));
    EXPECT_EQ(sorane::LastSystemError().kind, c.kind);
  }
  // Another thread's failures are its own.
  sorane::ClearLastSystemError();
  std::thread([&] { EXPECT_EQ(sorane::OpenFile(missing.c_str(), "rb"), nullptr); }).join();
  EXPECT_EQ(sorane::LastSystemError().kind, Kind::kNone);
}

#ifndef _WIN32
// Permissions refuse the unprivileged; root is not refused, so the check runs as a
// user they hold for.
TEST(PlatformFiles, AFileWithoutPermissionsIsToldAsRefused) {
  TempDir dir;
  const std::u16string file = U16(dir.file("locked.wav"));
  ASSERT_TRUE(Write(file, "wb", "RIFF"));
  testsupport::OpenToEveryone(dir.path());
  std::filesystem::permissions(testsupport::NativePath(dir.file("locked.wav")), std::filesystem::perms::none);
  const std::string seen = testsupport::AsUnprivileged([&] {
    sorane::ClearLastSystemError();
    std::string out = sorane::OpenFile(file.c_str(), "rb") ? "opened" : "refused";
    out += sorane::LastSystemError().kind == sorane::SystemErrorKind::kAccessDenied ? " for access" : " otherwise";
    return out;
  });
  EXPECT_EQ(seen, "refused for access");
}
#endif

TEST(PlatformFiles, ProgramFilesMatchAsTheSystemSpellsFolders) {
  struct Case {
    std::u16string path, folder;
    bool inside;
  };
#ifdef _WIN32
  // File names match without regard to case, "/" is a separator and ".." goes up.
  const Case cases[] = {
      {u"C:\\Program Files\\UTAU\\voice", u"C:\\Program Files", true},
      {u"c:\\PROGRAM FILES\\UTAU\\voice", u"C:\\Program Files", true},
      {u"C:/Program Files/UTAU", u"C:\\Program Files", true},
      {u"C:\\UTAU\\..\\Program Files\\x", u"C:\\Program Files", true},
      {u"C:\\Program Files (x86)\\x", u"C:\\Program Files (x86)", true},
      {u"C:\\UTAU\\voice", u"C:\\Program Files", false},
      {u"D:\\Program Files\\x", u"C:\\Program Files", false},
      {u"C:\\Program", u"C:\\Program Files", false},
      {u"C:\\x", u"", false},
  };
#else
  // Linux names are case-sensitive.
  const Case cases[] = {
      {u"/p/drive_c/Program Files/UTAU", u"/p/drive_c/Program Files", true},
      {u"/p/drive_c/program files/UTAU", u"/p/drive_c/Program Files", false},
      {u"/p/drive_c/UTAU", u"/p/drive_c/Program Files", false},
      {u"/x", u"", false},
  };
#endif
  for (const Case &c : cases) {
    SCOPED_TRACE(sorane::U16ToUtf8(c.path));
    EXPECT_EQ(sorane::PathBeginsWithFolder(c.path, c.folder), c.inside);
  }
}

// Windows' rules read the text alone, so they hold the same under Wine and on any
// Windows, and can be checked on every system.
TEST(PlatformFiles, WindowsPathRulesReadTheNameAlone) {
  using sorane::PathRefusal;
  struct Case {
    std::u16string path;
    size_t fullUnits, room;
    PathRefusal refusal;
    std::u16string device;
  };
  const std::u16string at259 = u"C:\\" + std::u16string(256, u'a');
  const Case cases[] = {
      {u"C:\\song\\out.wav", 0, 0, PathRefusal::kNone, u""},
      {u"C:out.wav", 0, 0, PathRefusal::kNone, u""},  // the drive's own colon
      {u"", 0, 0, PathRefusal::kEmpty, u""},
      {u"\\\\?\\C:\\out.wav", 0, 0, PathRefusal::kRawForm, u""},
      {u"//./C:/out.wav", 0, 0, PathRefusal::kRawForm, u""},
      {u"\\??\\C:\\out.wav", 0, 0, PathRefusal::kRawForm, u""},
      {u"\\\\host\\share\\out.wav", 0, 0, PathRefusal::kNone, u""},
      {u"out.wav:s", 0, 0, PathRefusal::kDataStream, u""},
      {u"C:\\song\\out.wav:s:$DATA", 0, 0, PathRefusal::kDataStream, u""},
      {u"NUL:", 0, 0, PathRefusal::kDataStream, u""},
      // Devices in any folder, any case, with any extension and with the dots and
      // spaces that Windows drops from the end.
      {u"NUL", 0, 0, PathRefusal::kDevice, u"NUL"},
      {u"C:\\song\\nul.wav", 0, 0, PathRefusal::kDevice, u"NUL"},
      {u"C:\\song\\Con .tar.gz", 0, 0, PathRefusal::kDevice, u"CON"},
      {u"song/aux. . ", 0, 0, PathRefusal::kDevice, u"AUX"},
      {u"C:prn", 0, 0, PathRefusal::kDevice, u"PRN"},
      {u"C:\\com1\\", 0, 0, PathRefusal::kDevice, u"COM1"},
      {u"lpt9.txt", 0, 0, PathRefusal::kDevice, u"LPT9"},
      {u"COM\u00B9", 0, 0, PathRefusal::kDevice, u"COM\u00B9"},
      {u"conout$", 0, 0, PathRefusal::kDevice, u"CONOUT$"},
      {u"com0", 0, 0, PathRefusal::kNone, u""},
      {u"com10", 0, 0, PathRefusal::kNone, u""},
      {u"nullish.wav", 0, 0, PathRefusal::kNone, u""},
      {u"a.nul", 0, 0, PathRefusal::kNone, u""},
      {u"C:\\NUL\\song.wav", 0, 0, PathRefusal::kNone, u""},  // only the last name is read
      // At most 259 units, with the room asked for and the current folder counted.
      {at259, 0, 0, PathRefusal::kNone, u""},
      {at259 + u"b", 0, 0, PathRefusal::kTooLong, u""},
      {at259, 0, 1, PathRefusal::kTooLong, u""},
      {u"out.wav", 260, 0, PathRefusal::kTooLong, u""},
      {u"out.wav", 259, 0, PathRefusal::kNone, u""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(sorane::U16ToUtf8(c.path) + " full " + std::to_string(c.fullUnits) + " room " + std::to_string(c.room));
    const sorane::PathCheck check = sorane::CheckWindowsPathRules(c.path, c.fullUnits, c.room);
    EXPECT_EQ(check.refusal, c.refusal);
    EXPECT_EQ(check.device, c.device);
    EXPECT_EQ(check.ok(), sorane::PathPolicyText(check).empty());
  }
  // The reason names what the user can change.
  EXPECT_EQ(sorane::PathPolicyText(sorane::CheckWindowsPathRules(u"out.wav", 262, 0)),
            "with the current folder in front, its path is 262 characters long; Windows programs take paths of at "
            "most 259 characters");
  EXPECT_EQ(sorane::PathPolicyText(sorane::CheckWindowsPathRules(at259, 0, 13)),
            "its path is 259 characters long, and 13 more are needed after it; Windows programs take paths of at "
            "most 259 characters");
  EXPECT_EQ(sorane::PathPolicyText(sorane::CheckWindowsPathRules(u"x/Nul.wav", 0, 0)),
            "it names the device NUL, not a file");
}

#ifdef _WIN32
TEST(PlatformFiles, LongPathsDevicesStreamsAndRawFormsAreRefused) {
  TempDir dir;
  const std::u16string base = U16(dir.path()) + u"\\";
  // Up to 259 units a path works; from 260 on it is refused, never reached another way.
  const std::u16string fits = base + std::u16string(259 - base.size(), u'a');
  const std::u16string tooLong = base + std::u16string(260 - base.size(), u'b');
  EXPECT_TRUE(Write(fits, "wb", "x"));
  EXPECT_FALSE(Write(tooLong, "wb", "x"));
  EXPECT_FALSE(sorane::PathExists(tooLong.c_str()));
  const std::u16string raw = u"\\\\?\\" + base + u"raw.bin";
  EXPECT_FALSE(Write(raw, "wb", "x"));
  EXPECT_FALSE(Write(u"\\??\\" + base + u"raw.bin", "wb", "x"));
  EXPECT_FALSE(sorane::PathExists((base + u"raw.bin").c_str()));
  // A device name is no file: writing there would vanish, reading it could wait. The
  // name decides, whatever the system would say of the handle.
  for (const char16_t *name : {u"NUL", u"nul.wav", u"Con .txt", u"COM1.", u"lpt2 "}) {
    SCOPED_TRACE(sorane::U16ToUtf8(name));
    const std::u16string device = base + name;
    EXPECT_EQ(sorane::OpenFile(device.c_str(), "wb"), nullptr);
    EXPECT_NE(sorane::KindOfPath(device.c_str()), EntryKind::kFile);
    int64_t stamp = 0;
    EXPECT_FALSE(sorane::ReadLastWriteTime(device.c_str(), stamp));
  }
  EXPECT_EQ(sorane::OpenFile(u"\\\\.\\NUL", "rb"), nullptr);
  // A data stream of a file is no file of its own: the file stays as it was.
  const std::u16string song = base + u"out.wav";
  ASSERT_TRUE(Write(song, "wb", "song"));
  EXPECT_FALSE(Write(song + u":s", "wb", "hidden"));
  EXPECT_EQ(sorane::OpenFile((song + u":s").c_str(), "rb"), nullptr);
  EXPECT_EQ(Read(song), "song");
  // A relative path is counted with the current folder in front.
  const std::u16string deep = base + std::u16string(200 - base.size(), u'd');
  ASSERT_TRUE(sorane::CreateFolders(deep.c_str()));
  wchar_t was[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, was), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(reinterpret_cast<const wchar_t *>(deep.c_str())));
  const std::u16string relative(259 - deep.size(), u'r');
  const bool wrote = Write(relative, "wb", "x");
  const sorane::PathCheck check = sorane::CheckPathPolicy(relative.c_str());
  SetCurrentDirectoryW(was);
  EXPECT_FALSE(wrote);
  EXPECT_EQ(check.refusal, sorane::PathRefusal::kTooLong);
  EXPECT_TRUE(check.withCurrentFolder);
}

// The library's export meets the same rules as the platform's files, with its own
// result code, and leaves nothing behind: no stream on the file, no part beside it.
TEST(PlatformFiles, ExportRefusesWhatThePathRulesRefuse) {
  TempDir dir;
  const std::u16string base = U16(dir.path()) + u"\\";
  const std::u16string song = base + u"out.wav";
  ASSERT_TRUE(Write(song, "wb", "song"));
  SorLibProject project = nullptr;
  ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK);
  // Room for the part's name beside it is counted: 20 units short of the limit is refused.
  const std::u16string nearLimit = base + std::u16string(259 - 20 - base.size(), u'n');
  for (const std::u16string &path : {song + u":s", base + u"nul.wav", base + u"CON", u"\\\\?\\" + song, nearLimit}) {
    SCOPED_TRACE(sorane::U16ToUtf8(path));
    EXPECT_EQ(SorLibExportWaveFileW(project, testsupport::Lib(path.c_str()), 16, 2), SORLIB_ERR_PATH_REFUSED);
    EXPECT_FALSE(sorane::CheckPathPolicy(path.c_str(), 27).ok());
  }
  EXPECT_EQ(SorLibExportWaveFileW(project, testsupport::Lib((base + u"fine.wav").c_str()), 16, 2), SORLIB_OK);
  SorLibDeleteProject(project);
  EXPECT_EQ(Read(song), "song");
  std::vector<sorane::DirectoryEntry> entries;
  ASSERT_TRUE(sorane::ListDirectory(U16(dir.path()).c_str(), entries));
  std::vector<std::u16string> names;
  for (const auto &e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"fine.wav", u"out.wav"}));
}

TEST(PlatformFiles, TimeOfAScoreAnotherProgramHoldsWithoutSharing) {
  TempDir dir;
  const std::u16string file = U16(dir.file("held.ust"));
  ASSERT_TRUE(Write(file, "wb", "[#SETTING]\n"));
  HANDLE held = CreateFileW(reinterpret_cast<const wchar_t *>(file.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  sorane::ClearLastSystemError();
  EXPECT_EQ(sorane::OpenFile(file.c_str(), "rb"), nullptr);  // its data is locked away
  EXPECT_EQ(sorane::LastSystemError().kind, sorane::SystemErrorKind::kAccessDenied);
  int64_t stamp = 0;
  EXPECT_TRUE(sorane::ReadLastWriteTime(file.c_str(), stamp));
  CloseHandle(held);
}
#else
TEST(PlatformFiles, PipesAreNeitherFilesNorFolders) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  EXPECT_EQ(sorane::KindOfPath(U16(dir.file("pipe")).c_str()), EntryKind::kOther);
  int64_t stamp = 0;
  EXPECT_FALSE(sorane::ReadLastWriteTime(U16(dir.file("pipe")).c_str(), stamp));
  std::vector<sorane::DirectoryEntry> entries;
  ASSERT_TRUE(sorane::ListDirectory(U16(dir.path()).c_str(), entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, EntryKind::kOther);
}
#endif

}  // namespace
