// The voice slots of a voice track: SorLibSetVoiceW/A and SorLibGetVoiceW/A.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/project.h"
#include "include/sorlib.h"
#include "platform/text.h"
#include "test_support.h"
#include "voicebank/voice_bank.h"

namespace {

using testsupport::MakeDirs;
using testsupport::TempDir;
using testsupport::WriteBytes;

std::u16string U16(const std::string &s) { return sorane::Utf8ToU16(s); }
std::string U8(const char16_t *s) { return sorane::U16ToUtf8(s); }

// GoogleTest builds a new fixture for each test, so no slot set in one test is seen by another.
// The shared folder holds an oto.ini with one alias, which is why a loaded bank is expected to
// report an aliasCount of 1.
class VoiceSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SorLibCreateProject(&project_), SORLIB_OK);
    WriteBytes(dir_.file("oto.ini"), "ka.wav=,10,20,-30,5,2\n");
  }
  void TearDown() override { SorLibDeleteProject(project_); }
  // The 260 units include the terminator, so at most 259 units of a folder read back. The zeroed
  // buffer gives "" if the call fails, and the check is EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::string Voice(int32_t track, int32_t slot) {
    char16_t buffer[260] = {};
    EXPECT_EQ(SorLibGetVoiceW(project_, track, slot, testsupport::Lib(buffer), 260), SORLIB_OK);
    return U8(buffer);
  }
  // Reads the project's own array with no range check, so pass only tracks 0 to 3 and slots 0 to
  // 1. The pointer is borrowed: setting the slot again replaces the bank behind it.
  VoiceBank *Bank(int32_t track, int32_t slot) { return project_->voiceTracks[track].voice[slot]; }

  SorLibProject project_ = nullptr;
  TempDir dir_;
};

TEST_F(VoiceSlots, SetLoadsReplacesAndEmpties) {
  ASSERT_EQ(SorLibSetVoiceW(project_, 3, 1, testsupport::Lib(U16(dir_.path()).c_str())), SORLIB_OK);
  ASSERT_NE(Bank(3, 1), nullptr);
  EXPECT_EQ(Bank(3, 1)->aliasCount, 1);
  EXPECT_EQ(Voice(3, 1), dir_.path());
  SorLibVoice handle = nullptr;
  ASSERT_EQ(SorLibGetVoiceHandle(project_, 3, 1, &handle), SORLIB_OK);
  EXPECT_EQ(reinterpret_cast<VoiceBank *>(handle), Bank(3, 1));

  // A folder that does not exist gives a bank without aliases; the folder reads back
  // as passed, without the separator rootPath gains.
  const std::string missing = dir_.file("missing");
  // The slot is still full here, so this also covers replacing a bank without emptying the slot
  // first.
  ASSERT_EQ(SorLibSetVoiceW(project_, 3, 1, testsupport::Lib(U16(missing).c_str())), SORLIB_OK);
  ASSERT_NE(Bank(3, 1), nullptr);
  EXPECT_EQ(Bank(3, 1)->aliasCount, 0);
  EXPECT_EQ(U8(Bank(3, 1)->rootPath), missing + testsupport::Sys("/"));
  EXPECT_EQ(Voice(3, 1), missing);

  // An empty string is a valid request that clears the slot, whereas a null folder is refused, as
  // the next test checks.
  ASSERT_EQ(SorLibSetVoiceW(project_, 3, 1, testsupport::Lib(u"")), SORLIB_OK);
  EXPECT_EQ(Bank(3, 1), nullptr);
  EXPECT_EQ(Voice(3, 1), "");
}

TEST_F(VoiceSlots, BadArgumentsChangeNothing) {
  ASSERT_EQ(SorLibSetVoiceW(project_, 0, 0, testsupport::Lib(U16(dir_.path()).c_str())), SORLIB_OK);
  // Kept to show by address that the refused calls neither reload nor clear the slot.
  VoiceBank *before = Bank(0, 0);
  const std::u16string other = U16(dir_.file("other"));
  struct Case {
    SorLibProject project;
    int32_t track, slot;
    const char16_t *folder;
  };
  // Each case spoils one argument. Track 4 and slot 2 are the first values past the end, and
  // "other" would be accepted although it does not exist.
  for (const Case &c : {Case{project_, 0, 2, other.c_str()}, Case{project_, 4, 0, other.c_str()},
                        Case{project_, -1, 0, other.c_str()}, Case{project_, 0, -1, other.c_str()},
                        Case{project_, 0, 0, nullptr}, Case{nullptr, 0, 0, other.c_str()}}) {
    EXPECT_EQ(SorLibSetVoiceW(c.project, c.track, c.slot, testsupport::Lib(c.folder)), SORLIB_ERR_INVALID_ARG);
    EXPECT_EQ(SorLibSetVoiceA(c.project, c.track, c.slot, c.folder ? "x" : nullptr), SORLIB_ERR_INVALID_ARG);
  }
  EXPECT_EQ(Bank(0, 0), before);
  EXPECT_EQ(Voice(0, 0), dir_.path());

  // The known text shows whether a refused read writes to the caller's buffer, even just a
  // terminator.
  char16_t wide[8] = {u'k', u'e', u'e', u'p', 0};
  char narrow[8] = "keep";
  for (auto [track, slot] : {std::pair{4, 0}, std::pair{0, 2}, std::pair{-1, 0}}) {
    EXPECT_EQ(SorLibGetVoiceW(project_, track, slot, testsupport::Lib(wide), 8), SORLIB_ERR_INVALID_ARG);
    EXPECT_EQ(SorLibGetVoiceA(project_, track, slot, narrow, 8), SORLIB_ERR_INVALID_ARG);
  }
  EXPECT_EQ(SorLibGetVoiceW(nullptr, 0, 0, testsupport::Lib(wide), 8), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetVoiceW(project_, 0, 0, nullptr, 8), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetVoiceW(project_, 0, 0, testsupport::Lib(wide), 0), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetVoiceA(project_, 0, 0, narrow, 0), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(U8(wide), "keep");
  EXPECT_STREQ(narrow, "keep");
}

TEST_F(VoiceSlots, FailedLoadLeavesTheSlotEmptyAndKeepsTheFolder) {
  // A good bank goes in first, so the null slot below shows that a failed load also removes the
  // previous bank.
  ASSERT_EQ(SorLibSetVoiceW(project_, 1, 0, testsupport::Lib(U16(dir_.path()).c_str())), SORLIB_OK);
  TempDir bad;
  WriteBytes(bad.file("oto.ini"), "#Charset:UTF8\nka.wav=,1,2,3,4,5\n");
  EXPECT_EQ(SorLibSetVoiceW(project_, 1, 0, testsupport::Lib(U16(bad.path()).c_str())), SORLIB_ERR_OTO_UTF8);
  EXPECT_EQ(Bank(1, 0), nullptr);
  EXPECT_EQ(Voice(1, 0), bad.path());
}

TEST_F(VoiceSlots, ShortBuffersAreCutAndTheAFormsConvert) {
  ASSERT_EQ(SorLibSetVoiceW(project_, 0, 0, testsupport::Lib(U16(dir_.path()).c_str())), SORLIB_OK);
  // Left uninitialized on purpose of the check: the call itself must write the terminator, giving
  // four units of text plus the end mark.
  char16_t wide[5];
  ASSERT_EQ(SorLibGetVoiceW(project_, 0, 0, testsupport::Lib(wide), 5), SORLIB_OK);
  EXPECT_EQ(U8(wide), dir_.path().substr(0, 4));

#if !defined(_WIN32)  // Windows' C runtime has no UTF-8 locale for the A forms
  // The A forms read and write the user's locale; under "C.UTF-8" that is UTF-8.
  setenv("LC_ALL", "C.UTF-8", 1);
  const std::string kana = dir_.file("\xe3\x81\x86\xe3\x81\x9f");  // "uta" in hiragana
  MakeDirs(kana);
  WriteBytes(kana + "/oto.ini", "a.wav=,1,2,3,4,5\n");
  ASSERT_EQ(SorLibSetVoiceA(project_, 2, 1, kana.c_str()), SORLIB_OK);
  ASSERT_NE(Bank(2, 1), nullptr);
  EXPECT_EQ(Bank(2, 1)->aliasCount, 1);
  EXPECT_EQ(Voice(2, 1), kana);
  char narrow[260];
  ASSERT_EQ(SorLibGetVoiceA(project_, 2, 1, narrow, sizeof(narrow)), SORLIB_OK);
  EXPECT_EQ(std::string(narrow), kana);
  // Cut at a character: the last 3-byte kana does not fit beside the terminator.
  std::vector<char> small(kana.size() - 2);
  // For a path of N bytes the buffer has N - 2: N - 3 bytes of text, which drops one 3-byte
  // character, and the terminator.
  ASSERT_EQ(SorLibGetVoiceA(project_, 2, 1, small.data(), static_cast<int32_t>(small.size())), SORLIB_OK);
  EXPECT_EQ(std::string(small.data()), kana.substr(0, kana.size() - 3));
#endif

  // A 300-byte folder reaches the W form cut to 259 units.
  const std::string longFolder(300, 'f');
  // No such folder exists, yet the call succeeds with a bank that has no aliases, so the path
  // alone is tested.
  ASSERT_EQ(SorLibSetVoiceA(project_, 2, 0, longFolder.c_str()), SORLIB_OK);
  EXPECT_EQ(Voice(2, 0), std::string(259, 'f'));
  unsetenv("LC_ALL");
}

}  // namespace
