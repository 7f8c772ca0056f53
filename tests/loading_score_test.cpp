// Loading a score into a voice track: finding its voice folder (a given voice root, or
// UTAU inside a Wine prefix that the test makes), loading the bank into slot 0, the
// note queries and unloading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/project.h"
#include "include/sorlib.h"
#include "platform/text.h"
#include "score/score.h"
#include "test_support.h"
#include "voicebank/voice_bank.h"

namespace {

using testsupport::MakeDirs;
using testsupport::TempDir;
using testsupport::WriteBytes;

// Drives the library's C interface with scores and banks written to a temporary folder, then reads
// the project's own structures to see what was loaded. The Loading fixture supplies a project, the
// handle of track 0 and an environment without UTAU; a test adds banks and, where it needs one, a
// Wine prefix. A load reads the notes first and then resolves the voice folder, so notes can be
// present although the call reports a voice error. Comparing bank pointers before and after a call
// tells a bank that was kept from one that was read again. The environment and the working folder
// belong to the whole process, so both are restored.
std::u16string U16(const std::string &s) { return sorane::Utf8ToU16(s); }
std::string U8(const char16_t *s) { return sorane::U16ToUtf8(s); }
std::string Sjis(const std::string &utf8) { return sorane::U16ToCp932(U16(utf8)); }

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Saves a variable only the first time it is changed, so setting it twice still brings back the
  // value from before the test. A value of nullopt removes the variable.
  void Set(const char *name, const std::optional<std::string> &value) {
    if (saved_.end() == std::find_if(saved_.begin(), saved_.end(), [&](const auto &s) { return s.first == name; })) {
      const char *old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    for (const auto &[name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  // Holds one entry per name, with the value from before the first Set; nullopt means that the
  // variable did not exist and must be removed again.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A UST in code page 932 with CR LF ends; no "VoiceDir=" line when voiceDir is null.
std::string Ust(const char *voiceDir, const std::vector<std::pair<std::string, int>> &notes = {{"あ", 60}, {"か", 62}}) {
  std::string text = "[#VERSION]\r\nUST Version1.2\r\n[#SETTING]\r\nTempo=120.00\r\nTracks=1\r\nProjectName=t\r\n";
  if (voiceDir) text += "VoiceDir=" + Sjis(voiceDir) + "\r\n";
  text += "Mode2=True\r\n";
  for (size_t i = 0; i < notes.size(); ++i) {
    char header[32];
    std::snprintf(header, sizeof(header), "[#%04d]\r\n", static_cast<int>(i));
    text += header;
    // Lengths shrink with the index: 480, 240, 160. Notes therefore differ in length, and the
    // second one starts at 480 and lasts 240, which the note queries check.
    text += "Length=" + std::to_string(480 / (i + 1)) + "\r\nLyric=" + Sjis(notes[i].first) +
            "\r\nNoteNum=" + std::to_string(notes[i].second) + "\r\nIntensity=100\r\n";
  }
  return text + "[#TRACKEND]\r\n";
}

// The alias field after "=" is left empty, so the bank takes the sample's name without .wav as the
// alias. No sample file is written, as loading a bank here needs only its oto.ini. Calling this
// again for the same folder replaces the alias, by which a test can see whether the file was read
// again.
void MakeBank(const std::string &folder, const std::string &alias = "a") {
  MakeDirs(folder);
  WriteBytes(folder + "/oto.ini", alias + ".wav=,1,2,3,4,5\r\n");
}

// Each test gets its own project and a HOME inside a temporary folder, so a prefix on the machine
// running the tests cannot change the result. The old environment comes back when env_ is
// destroyed, after TearDown.
class Loading : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SorLibCreateProject(&project_), SORLIB_OK);
    ASSERT_EQ(SorLibGetVoiceTrackHandle(project_, 0, &track_), SORLIB_OK);
    // A home without a Wine prefix unless the test makes one.
    env_.Set("HOME", root_.file("home"));
    // Either variable would be used ahead of HOME, so values from the machine are removed.
    env_.Set("WINEPREFIX", std::nullopt);
    env_.Set("XDG_DATA_HOME", std::nullopt);
    // The same name as the users/tester folder that MakePrefix lays out.
    env_.Set("USER", "tester");
    MakeDirs(root_.file("home"));
  }
  void TearDown() override { SorLibDeleteProject(project_); }

  // A Wine prefix as Wine lays it out, with UTAU registered at `utauFolder` (a
  // Windows path ending in "\"); `setting` is the content of its setting.ini.
  std::string MakePrefix(const std::string &utauFolder = "C:\\UTAU\\", const char *setting = nullptr) {
    // Wine's default place when WINEPREFIX is not set, so the lookup has to reach it through HOME.
    const std::string prefix = root_.file("home/.wine");
    MakeDirs(prefix + "/drive_c/users/tester/AppData/Roaming");
    MakeDirs(prefix + "/dosdevices");
    // Throws if the link is already there, so a second prefix needs the home folder removed first.
    std::filesystem::create_directory_symlink("../drive_c", prefix + "/dosdevices/c:");
    std::string escaped;
    for (char c : utauFolder) escaped += (c == '\\') ? std::string("\\\\") : std::string(1, c);
    WriteBytes(prefix + "/user.reg",
               "WINE REGISTRY Version 2\n"
               ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
               "#arch=win64\n\n"
               "[Software\\\\Classes\\\\.ust] 1700000000\n"
               "@=\"UTAUInstallerArchive\"\n\n"
               "[Software\\\\Classes\\\\UTAUInstallerArchive\\\\shell\\\\open\\\\command] 1700000000\n"
               "#time=1da0000000000000\n"
               "@=\"\\\"" + escaped + "utau.exe\\\" \\\"%1\\\"\"\n\n"
               "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Explorer\\\\Shell Folders] 1700000000\n"
               "\"AppData\"=\"C:\\\\users\\\\tester\\\\AppData\\\\Roaming\"\n");
    if (setting) {
      std::string native = utauFolder.substr(3);
      for (char &c : native)
        if (c == '\\') c = '/';
      MakeDirs(prefix + "/drive_c/" + native);
      WriteBytes(prefix + "/drive_c/" + native + "setting.ini", setting);
    }
    return prefix;
  }

  // Overwrites song.ust and loads it into track 0. The result code is returned unchecked, because
  // several tests expect a failure. The converted strings are temporaries that live until the call
  // has returned.
  int32_t Load(const std::string &ust, const std::string &voiceRoot) {
    WriteBytes(root_.file("song.ust"), ust);
    return SorLibLoadUstFileW(project_, 0, testsupport::Lib(U16(root_.file("song.ust")).c_str()), testsupport::Lib(U16(voiceRoot).c_str()));
  }
  std::string Slot(int32_t slot) { return U8(project_->voiceTracks[0].voicePath[slot]); }
  // Null when the slot has no bank, which can be so even while Slot gives a path.
  VoiceBank *Bank(int32_t slot) { return project_->voiceTracks[0].voice[slot]; }

  TempDir root_;
  ScopedEnv env_;
  SorLibProject project_ = nullptr;
  SorLibVoiceTrack track_ = nullptr;
};

// Each case rebuilds the folders, puts a known voice into slot 0 and loads a score. A success must
// replace that voice with the expected folder; a failure must leave both path and bank as they
// were.
TEST_F(Loading, VoiceFolderResolution) {
#if defined(_WIN32)
  GTEST_SKIP() << "the Wine prefix is the Linux way of finding UTAU; Windows asks the registry";
#endif
  struct Case {
    const char *name;
    std::string voiceDir;
    std::string voiceRoot;      // argument
    bool prefix;                // make a Wine prefix with UTAU in C:\UTAU
    std::optional<std::string> setting;  // its setting.ini
    std::string folder;         // expected voice folder, "" when none is loaded
    int32_t code;
  };
  // The expected folders are compared as text, so links in the temporary path are resolved before
  // they are built.
  const std::string r = std::filesystem::canonical(root_.path()).string();
  const std::string wine = r + "/home/.wine";
  const std::string data = wine + "/drive_c/users/tester/AppData/Roaming/UTAU";
  const std::vector<Case> cases = {
      {"given root and %VOICE%", "%VOICE%uta", r + "/voices", false, std::nullopt, r + "/voices/uta", SORLIB_OK},
      {"Windows separators after %VOICE%", "%VOICE%uta\\soft", r + "/voices", false, std::nullopt, r + "/voices/uta/soft",
       SORLIB_OK},
      {"given root and voice\\", "voice\\uta", r + "/voices", false, std::nullopt, r + "/voices/uta", SORLIB_OK},
      {"lower-case macro is no macro", "%voice%uta", r + "/voices", false, std::nullopt, "", SORLIB_ERR_PATH_NOT_FOUND},
      {"plain folder", r + "/voices/uta", "", false, std::nullopt, r + "/voices/uta", SORLIB_OK},
      {"UTAU found in the prefix", "voice\\uta", "", true, std::nullopt, wine + "/drive_c/UTAU/voice/uta", SORLIB_OK},
      {"%VOICE% through the prefix", "%VOICE%uta", "", true, std::nullopt, wine + "/drive_c/UTAU/voice/uta", SORLIB_OK},
      {"setting.ini names the voice root", "voice\\uta", "", true,
       "[Setting]\r\nVoiceRoot=C:\\old\r\nVoiceRoot=C:\\voices\r\nVoiceRootX=C:\\no\r\n",
       wine + "/drive_c/voices/uta", SORLIB_OK},
      {"setting.ini with a native voice root", "%VOICE%uta", "", true, "VoiceRoot=" + r + "/voices\n",
       r + "/voices/uta", SORLIB_OK},
      {"a given root wins over the prefix", "%VOICE%uta", r + "/voices", true, "VoiceRoot=C:\\voices\r\n",
       r + "/voices/uta", SORLIB_OK},
      {"%DATA% in the prefix", "%DATA%\\voice\\uta", "", true, std::nullopt, data + "/voice/uta", SORLIB_OK},
      {"%DATA% without a prefix", "%DATA%\\voice\\uta", r + "/voices", false, std::nullopt,
       r + "/home/.local/share/UTAU/voice/uta", SORLIB_OK},
      {"a drive path through the prefix", "C:\\UTAU\\voice\\uta", "", true, std::nullopt,
       wine + "/drive_c/UTAU/voice/uta", SORLIB_OK},
      {"a drive path without a prefix", "C:\\UTAU\\voice\\uta", "", false, std::nullopt, "", SORLIB_ERR_PATH_NOT_FOUND},
      {"no UTAU: the voice root stays empty", "voice\\uta", "", false, std::nullopt, "", SORLIB_ERR_PATH_NOT_FOUND},
      {"Program Files of the prefix", "C:\\Program Files\\UTAU\\voice\\uta", "", true, std::nullopt, "",
       SORLIB_ERR_VOICE_IN_PROGRAM_FILES},
      {"Program Files (x86) of the prefix", wine + "/drive_c/Program Files (x86)/UTAU/voice/uta", "", true,
       std::nullopt, "", SORLIB_ERR_VOICE_IN_PROGRAM_FILES},
      {"no shell: the text is only a folder name", "%VOICE%$(touch pwned)`touch pwned`;touch pwned", r + "/voices",
       false, std::nullopt, "", SORLIB_ERR_PATH_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;  // the working folder, where a relative text would land
    std::filesystem::path oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(scratch.path());
    // What the last case left must go: an old prefix would be found by a case that wants none, and
    // its c: link would make MakePrefix throw.
    std::filesystem::remove_all(root_.file("home"));
    std::filesystem::remove_all(root_.file("voices"));
    MakeDirs(root_.file("home"));
    if (c.prefix) MakePrefix("C:\\UTAU\\", c.setting ? c.setting->c_str() : nullptr);
    // Banks go into all the candidate folders, so a wrong choice shows as a wrong path, and
    // Program Files is refused although a bank is there. Folders below .wine are left out when the
    // case has no prefix, since creating them would create one.
    for (const std::string &folder :
         {r + "/voices/uta", r + "/voices/uta/soft", wine + "/drive_c/UTAU/voice/uta", wine + "/drive_c/voices/uta",
          data + "/voice/uta", r + "/home/.local/share/UTAU/voice/uta",
          wine + "/drive_c/Program Files/UTAU/voice/uta", wine + "/drive_c/Program Files (x86)/UTAU/voice/uta"})
      if (c.prefix || folder.rfind(wine, 0) != 0) MakeBank(folder);
    // The call succeeds although "before" is a relative name with no bank behind it. It only gives
    // the slot a known path to compare with after a failure.
    ASSERT_EQ(SorLibSetVoiceW(project_, 0, 0, testsupport::Lib(u"before")), SORLIB_OK);
    VoiceBank *before = Bank(0);

    EXPECT_EQ(Load(Ust(c.voiceDir.c_str()), c.voiceRoot), c.code);
    // The two notes are loaded in the failing cases too, because the voice folder does not decide
    // whether the score is kept.
    EXPECT_EQ(SorLibGetNoteMax(track_), 2);
    if (c.code == SORLIB_OK) {
      EXPECT_EQ(Slot(0), c.folder);
      ASSERT_NE(Bank(0), nullptr);
      EXPECT_GE(Bank(0)->aliasCount, 1);
    } else {
      EXPECT_EQ(Slot(0), "before");
      EXPECT_EQ(Bank(0), before);
    }
    EXPECT_FALSE(testsupport::FileExists(scratch.file("pwned")));
    // The working folder must be left before scratch is destroyed, or the next case would ask for
    // a current folder that no longer exists.
    std::filesystem::current_path(oldCwd);
  }
}

TEST_F(Loading, UstxSingerIsAVoiceFolder) {
  MakeBank(root_.file("voices/uta"));
  WriteBytes(root_.file("song.ustx"),
             "name: t\nbpm: 120\nvoice_parts:\n- name: p\n  track_no: 0\n  position: 0\n"
             "- singer: uta\n- duration: 480\n  notes:\n  - position: 0\n    duration: 480\n    tone: 60\n"
             "    lyric: a\n");
  int32_t code = SorLibLoadUstFileW(project_, 0, testsupport::Lib(U16(root_.file("song.ustx")).c_str()), testsupport::Lib(U16(root_.file("voices")).c_str()));
  // The singer is stored in the form a UST would use, so the folder is found by the same rules:
  // "uta" becomes %VOICE%uta and then voices/uta.
  EXPECT_EQ(U8(project_->voiceTracks[0].score->voiceDir), "%VOICE%uta");
  EXPECT_EQ(code, SORLIB_OK);
  EXPECT_EQ(Slot(0), testsupport::Sys(root_.file("voices/uta")));
}

TEST_F(Loading, SameFolderIsNotReloaded) {
  MakeBank(root_.file("voices/uta"));
  ASSERT_EQ(Load(Ust("%VOICE%uta"), root_.file("voices")), SORLIB_OK);
  VoiceBank *first = Bank(0);
  ASSERT_NE(first, nullptr);
  // Slot 1 gets the same folder, so that a load touching the wrong slot, or both, would show in
  // its pointer.
  ASSERT_EQ(SorLibSetVoiceW(project_, 0, 1, testsupport::Lib(U16(root_.file("voices/uta")).c_str())), SORLIB_OK);
  VoiceBank *second = Bank(1);
  // Another score naming the same folder keeps the bank, even when the files changed;
  // slot 1 is never touched by loading.
  MakeBank(root_.file("voices/uta"), "changed");
  ASSERT_EQ(Load(Ust("%VOICE%uta", {{"さ", 64}}), root_.file("voices")), SORLIB_OK);
  EXPECT_EQ(Bank(0), first);
  EXPECT_EQ(Bank(1), second);
  EXPECT_EQ(SorLibGetNoteMax(track_), 1);
  // The comparison is exact: a final separator names the folder anew.
  ASSERT_EQ(Load(Ust("%VOICE%uta/"), root_.file("voices")), SORLIB_OK);
  // The alias comes from changed.wav in the rewritten oto.ini, so seeing it proves that the bank
  // was read again.
  EXPECT_EQ(U8(Bank(0)->aliases[0].alias), "changed");
}

TEST_F(Loading, AFailedBankIsReadAgain) {
  const std::string folder = root_.file("voices/uta");
  MakeDirs(folder);
  // The charset line makes the load end in an error of its own, with the folder found but no bank
  // made from it.
  WriteBytes(folder + "/oto.ini", "#Charset:UTF8\r\na.wav=,1,2,3,4,5\r\n");
  EXPECT_EQ(Load(Ust("%VOICE%uta"), root_.file("voices")), SORLIB_ERR_OTO_UTF8);
  EXPECT_EQ(Bank(0), nullptr);
  // The path is stored although the bank is null. An equal path alone must therefore not count as
  // already loaded, or the corrected file below would never be read.
  EXPECT_EQ(Slot(0), testsupport::Sys(folder));
  // Once the file is fixed, loading the score again loads the bank.
  MakeBank(folder);
  EXPECT_EQ(Load(Ust("%VOICE%uta"), root_.file("voices")), SORLIB_OK);
  ASSERT_NE(Bank(0), nullptr);
  EXPECT_EQ(Bank(0)->aliasCount, 1);
}

TEST_F(Loading, ScoreWithoutVoiceDir) {
  MakeBank(root_.file("voices/uta"));
  // The fresh track has no voice directory to fall back on, so the load reports an error, yet the
  // notes of the score are in place.
  EXPECT_EQ(Load(Ust(nullptr), root_.file("voices")), SORLIB_ERR_PATH_NOT_FOUND);
  EXPECT_EQ(SorLibGetNoteMax(track_), 2);
  // After a score that names one, the track keeps that voice directory.
  ASSERT_EQ(Load(Ust("%VOICE%uta"), root_.file("voices")), SORLIB_OK);
  VoiceBank *bank = Bank(0);
  // The kept "%VOICE%uta" leads to the folder already in slot 0, so the bank stays while the three
  // new notes replace the old two.
  EXPECT_EQ(Load(Ust(nullptr, {{"a", 60}, {"b", 61}, {"c", 62}}), root_.file("voices")), SORLIB_OK);
  EXPECT_EQ(Bank(0), bank);
  EXPECT_EQ(SorLibGetNoteMax(track_), 3);
}

TEST_F(Loading, ReaderFailuresAndBadArguments) {
  MakeBank(root_.file("voices/uta"));
  ASSERT_EQ(Load(Ust("%VOICE%uta"), root_.file("voices")), SORLIB_OK);
  VoiceBank *bank = Bank(0);
  const std::u16string song = U16(root_.file("song.ust")), voices = U16(root_.file("voices"));
  EXPECT_EQ(SorLibLoadUstFileW(nullptr, 0, testsupport::Lib(song.c_str()), testsupport::Lib(voices.c_str())), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibLoadUstFileW(project_, 4, testsupport::Lib(song.c_str()), testsupport::Lib(voices.c_str())), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibLoadUstFileW(project_, -1, testsupport::Lib(song.c_str()), testsupport::Lib(voices.c_str())), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibLoadUstFileW(project_, 0, nullptr, testsupport::Lib(voices.c_str())), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibLoadUstFileW(project_, 0, testsupport::Lib(song.c_str()), nullptr), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibLoadUstFileA(project_, 0, nullptr, ""), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibLoadUstFileA(project_, 0, "x", nullptr), SORLIB_ERR_INVALID_ARG);
  // Refused arguments leave the track alone: the two notes from the first load are still there.
  EXPECT_EQ(SorLibGetNoteMax(track_), 2);

  // A file without "[#TRACKEND]": the notes read so far stay; the bank stays.
  std::string cut = Ust("%VOICE%uta");
  // Cuts off the end marker and what follows it, leaving complete notes without a proper end.
  cut.resize(cut.find("[#TRACKEND]"));
  EXPECT_EQ(Load(cut, root_.file("voices")), SORLIB_ERR_UST_FORMAT);
  EXPECT_EQ(Bank(0), bank);

  EXPECT_EQ(SorLibLoadUstFileW(project_, 0, testsupport::Lib(U16(root_.file("none.ust")).c_str()), testsupport::Lib(voices.c_str())), SORLIB_ERR_UST_OPEN);
  // A file that cannot be opened empties the notes, unlike a refused argument, but the bank stays
  // in its slot.
  EXPECT_EQ(SorLibGetNoteMax(track_), 0);
  EXPECT_EQ(Bank(0), bank);
}

// A score that cannot be opened is told with the system's reason; one that opens but is
// incomplete has none.
TEST_F(Loading, AScoreThatCannotBeOpenedSaysWhy) {
  MakeBank(root_.file("voices/uta"));
  testsupport::WriteBytes(root_.file("locked.ust"), Ust("%VOICE%uta"));
  testsupport::WriteBytes(root_.file("cut.ust"), "[#SETTING]\r\n");
  testsupport::MakeDirs(root_.file("folder.ust"));
  struct Case {
    const char *file;
    int32_t result, reason;
  } cases[] = {
      {"none.ust", SORLIB_ERR_UST_OPEN, SORLIB_REASON_NOT_FOUND},
      {"folder.ust", SORLIB_ERR_UST_OPEN, SORLIB_REASON_IS_FOLDER},
      {"none.ustx", SORLIB_ERR_UST_OPEN, SORLIB_REASON_NOT_FOUND},
      {"cut.ust", SORLIB_ERR_UST_FORMAT, SORLIB_REASON_NONE},
#ifndef _WIN32
      {"locked.ust", SORLIB_ERR_UST_OPEN, SORLIB_REASON_ACCESS_DENIED},
#endif
  };
  // Gathers one line of text per case instead of asserting in place, so the whole outcome can be
  // handed back through AsUnprivileged and compared at once.
  const auto load = [&] {
    std::string seen;
    for (const Case &c : cases) {
      const std::u16string path = U16(root_.file(c.file)), voices = U16(root_.file("voices"));
      const int32_t result = SorLibLoadUstFileW(project_, 0, testsupport::Lib(path.c_str()), testsupport::Lib(voices.c_str()));
      // The reason is read straight after its load, because the next load replaces it: the
      // incomplete score must report none although earlier cases had one.
      seen += std::string(c.file) + " " + std::to_string(result) + " " + std::to_string(SorLibGetSystemReason(nullptr)) + "\n";
    }
    return seen;
  };
  std::string expected;
  for (const Case &c : cases)
    expected += std::string(c.file) + " " + std::to_string(c.result) + " " + std::to_string(c.reason) + "\n";
#ifdef _WIN32
  EXPECT_EQ(load(), expected);
#else
  testsupport::OpenToEveryone(root_.path());
  // Root can open a file that has no permission bits at all, so the load runs through
  // AsUnprivileged to meet the refusal.
  std::filesystem::permissions(root_.file("locked.ust"), std::filesystem::perms::none);
  EXPECT_EQ(testsupport::AsUnprivileged(load), expected);
#endif
}

TEST_F(Loading, NoteQueries) {
  MakeBank(root_.file("voices/uta"));
  ASSERT_EQ(Load(Ust("%VOICE%uta", {{"あ", 60}, {"か", 62}}), root_.file("voices")), SORLIB_OK);
  ASSERT_EQ(SorLibGetNoteMax(track_), 2);
  EXPECT_EQ(SorLibGetNoteNum(track_, 1), 62);
  EXPECT_EQ(SorLibGetNoteOffset(track_, 1), 480);
  EXPECT_EQ(SorLibGetNoteLength(track_, 1), 240);
  // Starts at a value that no query here returns, so an output left unwritten would show.
  double tempo = -1;
  EXPECT_EQ(SorLibGetTempo(track_, 1, &tempo), SORLIB_OK);
  EXPECT_EQ(tempo, 120.0);
  // Slots 0 and 1 exist and slot 2 does not. The 0 given before a conversion is also the index of
  // a bank's first alias, so this query cannot tell whether a note was converted.
  EXPECT_EQ(SorLibGetAliasNum(track_, 0, 0), 0);  // before any conversion
  EXPECT_EQ(SorLibGetAliasNum(track_, 0, 1), 0);
  EXPECT_EQ(SorLibGetAliasNum(track_, 0, 2), -1);

  char16_t lyric[32] = {};
  ASSERT_EQ(SorLibGetNoteLyricW(track_, 1, testsupport::Lib(lyric), 32), SORLIB_OK);
  EXPECT_EQ(U8(lyric), "か");
  // Room for the terminator alone: the call succeeds with an empty string in place of the marker.
  char16_t one[1] = {u'x'};
  EXPECT_EQ(SorLibGetNoteLyricW(track_, 1, testsupport::Lib(one), 1), SORLIB_OK);  // cut to fit
  EXPECT_EQ(one[0], 0);
#if !defined(_WIN32)  // Windows' C runtime has no UTF-8 locale for the A forms
  ScopedEnv env;
  env.Set("LC_ALL", "C.UTF-8");
  char narrow[32] = {};
  ASSERT_EQ(SorLibGetNoteLyricA(track_, 0, narrow, sizeof(narrow)), SORLIB_OK);
  EXPECT_STREQ(narrow, "あ");
#endif

  // Out of range, and no track at all.
  for (SorLibVoiceTrack handle : {track_, static_cast<SorLibVoiceTrack>(nullptr)}) {
    for (int32_t note : {-1, 2}) {
      // One index is enough for the null handle, which must be refused whatever the note.
      if (!handle && note == -1) continue;
      // Failures look different from query to query: the note number is 0, while offset, length
      // and alias number are -1. The tempo query even returns OK and writes 0.0, so its result
      // code does not reveal a note out of range.
      EXPECT_EQ(SorLibGetNoteNum(handle, note), 0);
      EXPECT_EQ(SorLibGetNoteOffset(handle, note), -1);
      EXPECT_EQ(SorLibGetNoteLength(handle, note), -1);
      EXPECT_EQ(SorLibGetAliasNum(handle, note, 0), -1);
      tempo = -1;
      EXPECT_EQ(SorLibGetTempo(handle, note, &tempo), SORLIB_OK);
      EXPECT_EQ(tempo, 0.0);
      // The markers show that a refused lyric query leaves the caller's buffer as it was.
      char16_t keep[4] = {u'k', 0};
      char keepA[4] = "k";
      EXPECT_EQ(SorLibGetNoteLyricW(handle, note, testsupport::Lib(keep), 4), SORLIB_ERR_INVALID_ARG);
      EXPECT_EQ(SorLibGetNoteLyricA(handle, note, keepA, 4), SORLIB_ERR_INVALID_ARG);
      EXPECT_EQ(keep[0], u'k');
      EXPECT_STREQ(keepA, "k");
    }
  }
  EXPECT_EQ(SorLibGetNoteMax(nullptr), 0);
  EXPECT_EQ(SorLibGetNoteLyricW(track_, 0, nullptr, 4), SORLIB_ERR_INVALID_ARG);
  // A null output is accepted here, unlike in the lyric query above.
  EXPECT_EQ(SorLibGetTempo(track_, 0, nullptr), SORLIB_OK);
}

// Where each note's alias comes from: the oto.ini and its line (comments, blank lines
// and a line longer than the reader's pieces before it), in the root and a sub-folder,
// and the sample found in other letter case marked; indices of a bank replaced since
// the conversion are refused, never answered from the new bank.
TEST_F(Loading, AliasSourceNamesTheOtoLineAndRefusesStaleIndices) {
  const std::string bank = root_.file("voices/uta");
  MakeDirs(bank + "/sub");
  WriteBytes(bank + "/oto.ini", "#made by hand\r\n\r\n" + std::string(600, 'x') + "\r\nka.wav=" + Sjis("か") +
                                    ",1,2,3,4,5\r\n");
  WriteBytes(bank + "/sub/oto.ini", "\r\na.wav=" + Sjis("あ") + ",1,2,3,4,5\r\n");
  // Its samples: one whose name the oto.ini spells in other letter case, one as spelt.
  WriteBytes(bank + "/Ka.wav", "");
  WriteBytes(bank + "/sub/a.wav", "");
  MakeBank(root_.file("voices/other"), "o");
  ASSERT_EQ(Load(Ust("%VOICE%uta", {{"あ", 60}, {"か", 62}}), root_.file("voices")), SORLIB_OK);

  char16_t alias[32] = {u'k', 0}, sample[64] = {}, oto[64] = {};
  // Line and flags start at values that no answer here has, so an output left unwritten would
  // show.
  int32_t line = -7;
  uint32_t flags = 99;
  // One size applies to all three buffers, so it must be that of the smallest: alias has 32 units,
  // the other two 64.
  auto query = [&](int32_t note, uint32_t slot) {
    return SorLibGetAliasSourceW(track_, note, slot, testsupport::Lib(alias), testsupport::Lib(sample),
                                 testsupport::Lib(oto), 32, &line, &flags);
  };
  EXPECT_EQ(query(0, 0), SORLIB_ERR_INVALID_ARG);  // not converted yet
  ASSERT_EQ(SorLibConvertVoiceTrack(track_, 1), SORLIB_OK);
  struct Case {
    int32_t note;
    uint32_t slot;
    const char *alias, *sample, *oto;
    int32_t line;
    uint32_t flags;
  };
  // The oto.ini says ka.wav but the file is Ka.wav, so the name on disk is returned and the flag
  // is set. The sample in the sub-folder is spelt alike in both and has no flag, and its paths are
  // relative to the bank.
  for (const Case &c : {Case{1, 0, "か", "Ka.wav", "oto.ini", 4, SORLIB_ALIAS_CASE_MATCHED},
                        Case{0, 0, "あ", "sub/a.wav", "sub/oto.ini", 2, 0}}) {
    ASSERT_EQ(query(c.note, c.slot), SORLIB_OK) << c.note;
    EXPECT_EQ(U8(alias), c.alias);
    EXPECT_EQ(U8(sample), testsupport::Sys(c.sample));
    EXPECT_EQ(U8(oto), testsupport::Sys(c.oto));
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(flags, c.flags);
  }
  for (const auto &[note, slot] : {std::pair<int32_t, uint32_t>{2, 0}, {-1, 0}, {0, 2}, {0, 1}}) {  // slot 1: no alias
    line = -7;
    // Reset for each round, so that a refused query that still wrote something is seen.
    alias[0] = u'k';
    EXPECT_EQ(query(note, slot), SORLIB_ERR_INVALID_ARG);
    EXPECT_EQ(line, -7);
    EXPECT_EQ(alias[0], u'k');
  }
  // A buffer with a size of 0 is refused, even for a note that has an alias.
  EXPECT_EQ(SorLibGetAliasSourceW(track_, 0, 0, testsupport::Lib(alias), nullptr, nullptr, 0, nullptr, nullptr),
            SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetAliasSourceW(nullptr, 0, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr), SORLIB_ERR_INVALID_ARG);

  // Another bank in slot 0: the old indices are refused until the track is converted.
  ASSERT_EQ(SorLibSetVoiceW(project_, 0, 0, testsupport::Lib(U16(root_.file("voices/other")).c_str())), SORLIB_OK);
  EXPECT_EQ(query(1, 0), SORLIB_ERR_INVALID_ARG);
  ASSERT_EQ(SorLibConvertVoiceTrack(track_, 1), SORLIB_OK);
  EXPECT_EQ(query(1, 0), SORLIB_ERR_INVALID_ARG);  // "か" is not in that bank
  // A score loaded again has notes that were never converted.
  ASSERT_EQ(SorLibSetVoiceW(project_, 0, 0, testsupport::Lib(U16(bank).c_str())), SORLIB_OK);
  ASSERT_EQ(SorLibConvertVoiceTrack(track_, 1), SORLIB_OK);
  // The query has to succeed here first, otherwise the refusal after the next load would prove
  // nothing about that load.
  ASSERT_EQ(query(1, 0), SORLIB_OK);
  // The folder is the same, so the bank is kept, and the refusal that follows comes from the new
  // notes and not from a replaced bank.
  ASSERT_EQ(Load(Ust("%VOICE%uta", {{"あ", 60}, {"か", 62}}), root_.file("voices")), SORLIB_OK);
  EXPECT_EQ(query(1, 0), SORLIB_ERR_INVALID_ARG);
}

TEST_F(Loading, UnloadEmptiesTheTrackAndBothSlots) {
  MakeBank(root_.file("voices/uta"));
  ASSERT_EQ(Load(Ust("%VOICE%uta"), root_.file("voices")), SORLIB_OK);
  // Slot 1 is filled as well, because unloading must clear both, while loading a score leaves this
  // slot alone.
  ASSERT_EQ(SorLibSetVoiceW(project_, 0, 1, testsupport::Lib(U16(root_.file("voices/uta")).c_str())), SORLIB_OK);
  ASSERT_EQ(SorLibSetMorphingPrefixW(track_, 3, testsupport::Lib(u"s")), SORLIB_OK);
  EXPECT_EQ(SorLibUnloadUstFile(project_, 4), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibUnloadUstFile(nullptr, 0), SORLIB_ERR_INVALID_ARG);
  // The two refused calls above must not have unloaded anything.
  EXPECT_NE(Bank(0), nullptr);
  ASSERT_EQ(SorLibUnloadUstFile(project_, 0), SORLIB_OK);
  EXPECT_EQ(SorLibGetNoteMax(track_), 0);
  EXPECT_EQ(Bank(0), nullptr);
  EXPECT_EQ(Bank(1), nullptr);
  EXPECT_EQ(Slot(0), "");
  EXPECT_EQ(Slot(1), "");
  // Unloading clears the notes, the banks and the slot paths, but the score's voice directory and
  // the morphing prefix set above keep their values.
  EXPECT_EQ(U8(project_->voiceTracks[0].score->voiceDir), "%VOICE%uta");
  char16_t affix[8] = {};
  SorLibGetMorphingPrefixW(track_, 3, testsupport::Lib(affix), 8);
  EXPECT_EQ(U8(affix), "s");
}

TEST_F(Loading, AFormsConvertBothPaths) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows' C runtime has no UTF-8 locale for the A forms";
#endif
  ScopedEnv env;
  // The A forms convert by the locale, so the UTF-8 bytes of these names are read correctly only
  // under a UTF-8 one. The old locale comes back when env goes out of scope.
  env.Set("LC_ALL", "C.UTF-8");
  const std::string voices = root_.file("\xe5\xa3\xb0");  // "voice" in kanji
  MakeBank(voices + "/uta");
  WriteBytes(root_.file("\xe6\xad\x8c.ust"), Ust("%VOICE%uta"));  // "song"
  ASSERT_EQ(SorLibLoadUstFileA(project_, 0, root_.file("\xe6\xad\x8c.ust").c_str(), voices.c_str()), SORLIB_OK);
  EXPECT_EQ(Slot(0), voices + "/uta");
}

}  // namespace

namespace {

// Two voice tracks: the second with a volume, pan and mute of its own and two parts.
TEST_F(Loading, UstxTracksLoadWithTheirMix) {
  MakeBank(root_.file("voice/uta"));
  MakeBank(root_.file("voice/ren"));
  // Track 1 has two parts, the second starting at 960, so its notes have to be joined into one
  // list. Each track names another singer, which shows whose folder was loaded.
  const std::string file =
      "tempos:\n- position: 0\n  bpm: 120\ntracks:\n"
      "- singer: uta\n  mute: false\n  volume: 0\n  pan: 0\n"
      "- singer: ren\n  mute: true\n  volume: -6\n  pan: 50\n"
      "voice_parts:\n"
      "- duration: 960\n  track_no: 0\n  position: 0\n  notes:\n"
      "  - position: 0\n    duration: 480\n    tone: 60\n    lyric: a\n  curves: []\n"
      "- duration: 480\n  track_no: 1\n  position: 0\n  notes:\n"
      "  - position: 0\n    duration: 480\n    tone: 62\n    lyric: a\n  curves: []\n"
      "- duration: 480\n  track_no: 1\n  position: 960\n  notes:\n"
      "  - position: 0\n    duration: 240\n    tone: 64\n    lyric: a\n  curves: []\n"
      "wave_parts: []\n";
  WriteBytes(root_.file("song.ustx"), file);
  const std::u16string path = U16(root_.file("song.ustx"));
  const std::u16string voices = U16(root_.file("voice"));
  int32_t count = 0;
  // The count comes straight from the file, without a project or a loaded score, and covers the
  // entries under "tracks".
  ASSERT_EQ(SorLibGetUstxTrackCountW(testsupport::Lib(path.c_str()), &count), SORLIB_OK);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(SorLibGetUstxTrackCountA(root_.file("song.ustx").c_str(), &count), SORLIB_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(SorLibGetUstxTrackCountA(root_.file("missing.ustx").c_str(), &count), SORLIB_ERR_UST_OPEN);

  // SorLibLoadUstFileW takes the first voice track and leaves the mix alone.
  ASSERT_EQ(SorLibSetVoiceTrackPrm(project_, 0, SORLIB_TRACKPRM_VOLUME, 0.5), SORLIB_OK);
  ASSERT_EQ(SorLibLoadUstFileW(project_, 0, testsupport::Lib(path.c_str()), testsupport::Lib(voices.c_str())),
            SORLIB_OK);
  EXPECT_EQ(SorLibGetNoteMax(track_), 1);
  double value = 0;
  ASSERT_EQ(SorLibGetVoiceTrackPrm(project_, 0, SORLIB_TRACKPRM_VOLUME, &value), SORLIB_OK);
  EXPECT_DOUBLE_EQ(value, 0.5);

  // The second argument is the track of the project and the last one the track of the file, both
  // counted from 0.
  ASSERT_EQ(SorLibLoadUstxTrackA(project_, 1, root_.file("song.ustx").c_str(), root_.file("voice").c_str(), 1),
            SORLIB_OK);
  SorLibVoiceTrack second = nullptr;
  ASSERT_EQ(SorLibGetVoiceTrackHandle(project_, 1, &second), SORLIB_OK);
  EXPECT_EQ(SorLibGetNoteMax(second), 2);
  EXPECT_EQ(SorLibGetNoteNum(second, 1), 64);
  // Offsets count from the start of the song: the part's position 960 plus the note's 0 inside it.
  EXPECT_EQ(SorLibGetNoteOffset(second, 1), 960);
  EXPECT_EQ(U8(project_->voiceTracks[1].voicePath[0]), testsupport::Sys(root_.file("voice/ren")));
  ASSERT_EQ(SorLibGetVoiceTrackPrm(project_, 1, SORLIB_TRACKPRM_VOLUME, &value), SORLIB_OK);
  // The file's volume is in decibels and the parameter a factor: -6 dB is 10^(-6/20), about
  // 0.501187.
  EXPECT_NEAR(value, 0.501187, 1e-6);
  ASSERT_EQ(SorLibGetVoiceTrackPrm(project_, 1, SORLIB_TRACKPRM_PAN, &value), SORLIB_OK);
  // Pan is scaled by 100: the file's 50 becomes 0.5.
  EXPECT_DOUBLE_EQ(value, 0.5);
  ASSERT_EQ(SorLibGetVoiceTrackPrm(project_, 1, SORLIB_TRACKPRM_MUTE, &value), SORLIB_OK);
  EXPECT_EQ(value, 1.0);

  // The file has tracks 0 and 1, so 2 and -1 lie just outside. Unlike a refused argument of
  // SorLibLoadUstFileW, these calls do change the track.
  EXPECT_EQ(SorLibLoadUstxTrackW(project_, 1, testsupport::Lib(path.c_str()), testsupport::Lib(voices.c_str()), 2),
            SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibLoadUstxTrackW(project_, 1, testsupport::Lib(path.c_str()), testsupport::Lib(voices.c_str()), -1),
            SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetNoteMax(second), 0);  // emptied, as by a file that cannot be opened
}

}  // namespace
