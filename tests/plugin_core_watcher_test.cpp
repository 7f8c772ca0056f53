// The shared plug-in engine with its score watcher, on the demo voice bank: channels
// load from the settings file, render what the library renders, beep their state, reload
// when their score file is saved again, and come and go with the processor instances.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "include/sorlib.h"
#include "platform/semaphore.h"
#include "platform/text.h"
#include "platform/utf16_file.h"
#include "plugin/core/engine_state.h"
#include "plugin/core/plugin_engine.h"
#include "plugin/core/settings.h"
#include "test_support.h"
#include "test_timecode.h"

namespace {

namespace fs = std::filesystem;
using sorane::Utf8ToU16;
using sorane::plugin::Engine;
using sorane::plugin::ProcessChannel;
using sorane::plugin::RenderStatusBeeps;
using testsupport::WriteCodeFrame;


// A block whose project position is `first`, with its first sync at index `syncAt`.
std::vector<float> CodedBlock(int32_t n, uint32_t first, int32_t syncAt = 0) {
  std::vector<float> block(n + 10, 0.0f);
  for (int32_t i = syncAt; i < n; i += 10) WriteCodeFrame(&block[i], first + i, 0.5f);
  block.resize(n);
  return block;
}

std::vector<float> Beeps(int32_t n, int32_t position, int32_t beeps) {
  std::vector<float> out(n);
  RenderStatusBeeps(out.data(), n, position, beeps);
  return out;
}

// Waits for a state the watcher reaches in its own time; the limit only stops a hang.
bool WaitFor(const std::function<bool()> &done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void SetWriteTime(const std::string &path, time_t seconds) {
  std::error_code ec;
  std::filesystem::last_write_time(
      testsupport::NativePath(path),
      std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{seconds}}), ec);
  ASSERT_FALSE(ec) << ec.message();
}

// A save as an editor makes it, in one step: the watcher, which looks at its own times,
// never sees the new bytes under the old time or half written.
void SaveFile(const std::string &path, const std::string &bytes, time_t seconds) {
  const std::string part = path + ".saving";
  testsupport::WriteBytes(part, bytes);
  SetWriteTime(part, seconds);
  std::error_code ec;
  std::filesystem::rename(testsupport::NativePath(part), testsupport::NativePath(path), ec);
  ASSERT_FALSE(ec) << ec.message();
}

// Two threads meet here before either goes on. Not std::barrier: the waits of the C++
// library of MinGW's GCC 12 can miss a wake-up where the system has no futex.
class Meeting {
 public:
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t round = round_;
    if (++arrived_ == 2) {
      arrived_ = 0;
      ++round_;
      met_.notify_all();
      return;
    }
    met_.wait(lock, [&] { return round_ != round; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable met_;
  int arrived_ = 0;
  uint64_t round_ = 0;
};

int CountOf(const std::u16string &text, const std::u16string &piece) {
  int count = 0;
  for (size_t at = text.find(piece); at != std::u16string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// The demo bank and song in a folder of their own (the analysis files land there, never
// in the source tree), made once for all tests so that the bank is analysed once.
class PluginWatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testsupport::TempDir();
    fs::path base(root_->path());
    fs::path bank = base / "voice" / "sorane_demo";
    fs::create_directories(bank);
    for (const auto &e : fs::directory_iterator(fs::path(SORANE_SOURCE_DIR) / "demo" / "voice" / "sorane_demo"))
      if (e.path().extension() != ".orv") fs::copy(e.path(), bank / e.path().filename());
    std::string song = testsupport::ReadBytes(SORANE_SOURCE_DIR "/demo/song/demo.ust");
    testsupport::WriteBytes(root_->file("demo.ust"), song);
    // A voice bank whose oto.ini announces UTF-8, and a song that names it.
    testsupport::MakeDirs(root_->file("voice/utf8bank"));
    testsupport::WriteBytes(root_->file("voice/utf8bank/oto.ini"), "#Charset:UTF8\r\na.wav=a,0,100,0,50,20\r\n");
    std::string other = song;
    size_t at = other.find("%VOICE%sorane_demo");
    other.replace(at, 18, "%VOICE%utf8bank");
    testsupport::WriteBytes(root_->file("utf8.ust"), other);
    // A score without its section lines.
    testsupport::WriteBytes(root_->file("broken.ust"), "[#0000]\nLength=480\nLyric=a\nNoteNum=60\n");
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  void SetUp() override {
    config_ = std::make_unique<testsupport::TempDir>();
#if defined(_WIN32)
    // Windows names the user's folder through the shell, the same for every process: the
    // tests that use it take turns (a resource lock of the build) and empty it first.
    folder_ = sorane::U16ToUtf8(sorane::plugin::PluginFolder());
    std::string why;
    if (!testsupport::ClaimUserFolder(folder_, &why)) GTEST_SKIP() << why;
#else
    setenv("XDG_CONFIG_HOME", config_->path().c_str(), 1);
    setenv("HOME", config_->path().c_str(), 1);
    folder_ = config_->file("mizutone/Sorane");
#endif
    testsupport::MakeDirs(folder_);
  }
  void TearDown() override {
    for (int32_t id = 0; id < sorane::plugin::kMaxInstances; ++id) sorane::plugin::DetachInstance(id);
#if defined(_WIN32)
    testsupport::ReleaseUserFolder(folder_);
#endif
  }

  static std::string File(const std::string &name) { return root_->file(name); }

  void WriteSettings(const std::u16string &lines) {
    std::u16string text = u"VoiceRoot=" + Utf8ToU16(root_->file("voice/")) + u"\r\n" + lines;
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    testsupport::WriteBytes(folder_ + "/SoraneEx.ini", bytes);
  }

  std::u16string Log() const {
    std::u16string text;
#if defined(_WIN32)
    sorane::ReadUtf16TextFile(Utf8ToU16(folder_ + "/Log.txt").c_str(), text);
#else
    text = Utf8ToU16(testsupport::ReadBytes(folder_ + "/Log.txt"));
#endif
    return text;
  }

  // Every channel has either loaded or failed.
  static bool AllSettled() {
    for (const auto &slot : Engine().channels)
      if (slot.loaded.load() == 0 && slot.lastError.load() == 0) return false;
    return true;
  }

  // Instances attached and detached in turn; blocks are the first one's by default.
  // Offline, as a bounce: a jump gives the whole song's samples at once, which the
  // references here are.
  int32_t Attach() {
    const int32_t id = sorane::plugin::AttachInstance();
    if (id >= 0) ids_.push_back(id);
    sorane::plugin::SetInstanceOffline(id, true);
    return id;
  }
  void Detach() {
    if (ids_.empty()) return;
    sorane::plugin::DetachInstance(ids_.back());
    ids_.pop_back();
  }
  int32_t First() const { return ids_.empty() ? -1 : ids_.front(); }
  void Process(std::vector<float> &block, int32_t channel, int32_t instance = -2) {
    ProcessChannel(instance == -2 ? First() : instance, block.data(), block.data(), static_cast<int32_t>(block.size()), channel);
  }
  // The project of channel k, while it is loaded.
  static SorLibProject ChannelProject(int32_t k) {
    sorane::plugin::LoadedChannel *loaded = Engine().channels[k].current.load();
    return loaded ? loaded->project : nullptr;
  }
  // The log without the analysis's lines, whose times vary.
  std::u16string LogWithoutAnalysisTimes() const {
    std::u16string log = Log(), kept;
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find(u'\n', at);
      end = end == std::u16string::npos ? log.size() : end + 1;
      if (log.compare(at, 9, u"Analysis ") != 0 || log.compare(at, 20, u"Analysis incomplete.") == 0)
        kept += log.substr(at, end - at);
      at = end;
    }
    return kept;
  }

  // A project loaded as the watcher loads a channel, to render the reference from.
  static SorLibProject ReferenceProject(const std::string &ust, uint32_t options, const char16_t *affixes[4]) {
    SorLibProject project = nullptr;
    EXPECT_EQ(SorLibCreateProject(&project), SORLIB_OK);
    EXPECT_EQ(SorLibLoadUstFileW(project, 0, testsupport::Lib(Utf8ToU16(ust).c_str()), testsupport::Lib(Utf8ToU16(root_->file("voice/")).c_str())), SORLIB_OK);
    SorLibVoiceTrack track = nullptr;
    EXPECT_EQ(SorLibGetVoiceTrackHandle(project, 0, &track), SORLIB_OK);
    for (int j = 0; j < 4; ++j) SorLibSetMorphingPrefixW(track, j, testsupport::Lib(affixes[j]));
    EXPECT_EQ(_SorLibConvertVoiceTrack(project, 0, options), SORLIB_OK);
    EXPECT_EQ(SorLibStartCreatingFrqFile(project), SORLIB_OK);
    EXPECT_EQ(SorLibWaitCreatingFrqFile(project), SORLIB_OK);
    return project;
  }

  static std::vector<float> RenderLeft(SorLibProject project, int32_t start, int32_t n) {
    std::vector<double> frames(2 * n);
    EXPECT_EQ(SorLibSynthesize(project, start, n, frames.data()), SORLIB_OK);
    std::vector<float> left(n);
    for (int32_t k = 0; k < n; ++k) left[k] = static_cast<float>(frames[2 * k]);
    return left;
  }

  static testsupport::TempDir *root_;
  std::unique_ptr<testsupport::TempDir> config_;
  std::string folder_;
  std::vector<int32_t> ids_;
};

testsupport::TempDir *PluginWatcherTest::root_ = nullptr;

TEST_F(PluginWatcherTest, ChannelsLoadRenderAndBeepTheirState) {
  WriteSettings(u"UstPath1=" + Utf8ToU16(File("demo.ust")) + u"\r\n" +
                u"Morphing1=,,c,d\r\nPitchMode1=1\r\n" +
                u"UstPath2=" + Utf8ToU16(File("broken.ust")) + u"\r\n" +
                u"UstPath3=" + Utf8ToU16(File("utf8.ust")) + u"\r\n");
  ASSERT_GE(Attach(), 0);
  ASSERT_TRUE(WaitFor(AllSettled));
  EXPECT_EQ(Engine().channels[0].loaded.load(), 1u);
  int analysed = 0;
  for (const auto &e : fs::directory_iterator(File("voice/sorane_demo"))) analysed += e.path().extension() == ".orv";
  EXPECT_GT(analysed, 0) << "the watcher made the analysis files the song needs";
  const uint32_t errors[8] = {0, SORLIB_ERR_UST_FORMAT, SORLIB_ERR_OTO_UTF8, 37, 37, 37, 37, 37};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(Engine().channels[k].lastError.load(), errors[k]) << "channel " << k;

  std::u16string wantLog = u"Start Sorane VST.\nSettings: read " + Utf8ToU16(folder_ + testsupport::Sys("/SoraneEx.ini")) +
                           u" as UTF-16LE with byte order mark; scores for channels 1, 2, 3.\n"
                           u"Load ust Success. Ch = 1.\n"
                        u"Load ust failure. Ch = 2, Error code = 66.\n ust path = " + Utf8ToU16(File("broken.ust")) + u"\n"
                        u"Load ust failure. Ch = 3, Error code = 67.\n ust path = " + Utf8ToU16(File("utf8.ust")) + u"\n"
                        u"No score is named for Ch = 4, 5, 6, 7, 8.\n";
  EXPECT_EQ(LogWithoutAnalysisTimes(), wantLog);
  // The analysis that made the files is told, with how many samples it analysed.
  EXPECT_EQ(CountOf(Log(), u"Analysis started. Ch = 1, "), 1);
  EXPECT_EQ(CountOf(Log(), u"Analysis finished. Ch = 1, "), 1);

  // The channel's project got the affixes of its Morphing line.
  SorLibProject project = ChannelProject(0);
  ASSERT_NE(project, nullptr);
  SorLibVoiceTrack track = nullptr;
  ASSERT_EQ(SorLibGetVoiceTrackHandle(project, 0, &track), SORLIB_OK);
  const char16_t *affixes[4] = {u"", u"", u"c", u"d"};
  for (int j = 0; j < 4; ++j) {
    SorLibChar text[16] = {};
    SorLibGetMorphingPrefixW(track, j, text, 16);
    EXPECT_EQ(std::u16string(testsupport::U16(text)), affixes[j]) << "affix " << j;
  }
  const int32_t n = 1024;
  std::vector<float> block;

  // Ready: the block sings exactly what the library renders for the same stretch, as
  // converted with the pitch list (PitchMode1=1), and a block on goes on from there.
  SorLibProject pitchList = ReferenceProject(File("demo.ust"), 0, affixes);
  SorLibProject bends = ReferenceProject(File("demo.ust"), 1, affixes);
  const int32_t start = 44100 * 3 / 2;  // inside the long note, where its vibrato sings
  std::vector<float> sung;
  for (int32_t b = 0; b < 4; ++b) {
    std::vector<float> coded = CodedBlock(n, start + b * n, b == 0 ? 3 : 0);
    std::vector<float> out(n, 9.0f);
    if (b < 3) {
      ProcessChannel(First(), coded.data(), out.data(), n, 0);
    } else {
      out = coded;
      Process(out, 0);  // in place
    }
    EXPECT_EQ(out, RenderLeft(pitchList, start + b * n, n)) << "block " << b;
    sung.insert(sung.end(), out.begin(), out.end());
  }
  float peak = 0;
  for (float s : sung) peak = std::max(peak, std::fabs(s));
  EXPECT_GT(peak, 0.01f) << "the demo song sings here";
  EXPECT_NE(sung, RenderLeft(bends, start, 4 * n)) << "the pitch mode matters here";
  SorLibDeleteProject(pitchList);
  SorLibDeleteProject(bends);

  // Failed channels: two beeps when the score cannot be read, three for the rest.
  const int32_t beeps[8] = {0, 2, 3, 2, 2, 2, 2, 2};
  for (int k = 1; k < 8; ++k) {
    block = CodedBlock(n, 44100 * 2 + 500);
    Process(block, k);
    EXPECT_EQ(block, Beeps(n, 44100 * 2 + 500, beeps[k])) << "channel " << k;
  }

  // Outside the code the input passes, silence included.
  std::vector<float> music(n), out(n);
  for (int32_t k = 0; k < n; ++k) music[k] = static_cast<float>(0.3 * std::sin(k * 0.01));
  ProcessChannel(First(), music.data(), out.data(), n, 0);
  EXPECT_EQ(out, music);
  std::vector<float> silence(n, 0.0f);
  Process(silence, 0);
  EXPECT_EQ(silence, std::vector<float>(n, 0.0f));

  // A host block longer than one render buffer still renders all of it.
  const int32_t longBlock = 44100 + 3000;
  SorLibProject reference = ReferenceProject(File("demo.ust"), 0, affixes);
  std::vector<float> whole = RenderLeft(reference, 0, longBlock);
  std::vector<float> big = CodedBlock(longBlock, 0);
  Process(big, 0);
  EXPECT_EQ(big, whole);
  SorLibDeleteProject(reference);

  Detach();
  for (const auto &slot : Engine().channels) EXPECT_EQ(slot.current.load(), nullptr);
  EXPECT_EQ(Engine().watcherThread, nullptr);
}

TEST_F(PluginWatcherTest, SavedScoresLoadAgainOnceAndFailuresWaitForASave) {
  const std::string song = File("reload.ust"), broken = File("fixme.ust");
  testsupport::WriteBytes(song, testsupport::ReadBytes(File("demo.ust")));
  testsupport::WriteBytes(broken, testsupport::ReadBytes(File("broken.ust")));
  SetWriteTime(song, 1700000000);
  SetWriteTime(broken, 1700000000);
  WriteSettings(u"UstPath1=" + Utf8ToU16(song) + u"\r\nUstPath2=" + Utf8ToU16(broken) + u"\r\n");
  ASSERT_GE(Attach(), 0);
  ASSERT_TRUE(WaitFor(AllSettled));
  EXPECT_EQ(CountOf(Log(), u"Load ust Success. Ch = 1."), 1);
  EXPECT_EQ(CountOf(Log(), u"Load ust failure. Ch = 2, Error code = 66."), 1);

  // Saved again (same content, new time): loaded again.
  SetWriteTime(song, 1700000100);
  ASSERT_TRUE(WaitFor([&] { return CountOf(Log(), u"Load ust Success. Ch = 1.") == 2; }));
  // Fixed and saved: the failed channel loads.
  SaveFile(broken, testsupport::ReadBytes(File("demo.ust")), 1700000200);
  ASSERT_TRUE(WaitFor([&] { return CountOf(Log(), u"Load ust Success. Ch = 2.") == 1; }));
  EXPECT_EQ(Engine().channels[1].lastError.load(), 0u);

  // Files that do not change, or are not scores of ours, load nothing more.
  testsupport::WriteBytes(File("unrelated.txt"), "x");
  SetWriteTime(File("unrelated.txt"), 1700000300);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // three rounds of file checks
  EXPECT_EQ(CountOf(Log(), u"Load ust Success. Ch = 1."), 2);
  EXPECT_EQ(CountOf(Log(), u"Load ust Success. Ch = 2."), 1);
  EXPECT_EQ(CountOf(Log(), u"Ch = 2, Error code"), 1);
  EXPECT_EQ(CountOf(Log(), u"No score is named for Ch = 3, 4, 5, 6, 7, 8."), 1);
}

// A song some of whose samples cannot be analysed (one is missing) still sings the rest;
// the log says that its analysis is incomplete.
TEST_F(PluginWatcherTest, ASongWithAMissingSampleSingsTheOthers) {
  const fs::path bank = fs::path(File("voice")) / "holey";
  fs::create_directories(bank);
  for (const auto &e : fs::directory_iterator(File("voice/sorane_demo")))
    if (e.path().filename() != "ka.wav" && e.path().filename() != "ka.wav.orv") fs::copy(e.path(), bank / e.path().filename());
  std::string song = testsupport::ReadBytes(File("demo.ust"));
  song.replace(song.find("%VOICE%sorane_demo"), 18, "%VOICE%holey");
  testsupport::WriteBytes(File("holey.ust"), song);
  WriteSettings(u"UstPath1=" + Utf8ToU16(File("holey.ust")) + u"\r\n");
  ASSERT_GE(Attach(), 0);
  ASSERT_TRUE(WaitFor(AllSettled));
  EXPECT_EQ(Engine().channels[0].loaded.load(), 1u);
  EXPECT_EQ(Engine().channels[0].lastError.load(), 0u);
  const std::u16string log = Log();
  EXPECT_EQ(CountOf(log, u"Analysis incomplete. Ch = 1, Error code = 38: notes whose sample has no analysis file "
                         u"stay silent.\nLoad ust Success. Ch = 1."),
            1)
      << std::string(log.begin(), log.end());
}

TEST_F(PluginWatcherTest, InstancesShareOneEngineThatStartsAfreshEachTime) {
  WriteSettings(u"UstPath1=" + Utf8ToU16(File("demo.ust")) + u"\r\n");
  ASSERT_GE(Attach(), 0);
  ASSERT_GE(Attach(), 0);
  ASSERT_NE(ids_[0], ids_[1]);
  ASSERT_TRUE(WaitFor(AllSettled));
  sorane::plugin::LoadedChannel *loaded[8];
  for (int k = 0; k < 8; ++k) loaded[k] = Engine().channels[k].current.load();
  Detach();
  for (int k = 0; k < 8; ++k) EXPECT_EQ(Engine().channels[k].current.load(), loaded[k]) << "still in use";
  std::vector<float> block = CodedBlock(512, 44100 * 4);
  Process(block, 5);
  EXPECT_EQ(block, Beeps(512, 44100 * 4, 2)) << "the other instance still hears the engine";
  Detach();
  for (int k = 0; k < 8; ++k) EXPECT_EQ(Engine().channels[k].current.load(), nullptr);
  sorane::plugin::DetachInstance(0);  // one too many: nothing happens
  sorane::plugin::DetachInstance(-1);
  EXPECT_EQ(Engine().instanceCount, 0u);

  // Set up again: every channel loads again.
  ASSERT_GE(Attach(), 0);
  ASSERT_TRUE(WaitFor(AllSettled));
  EXPECT_EQ(Engine().channels[0].loaded.load(), 1u);
  EXPECT_EQ(CountOf(Log(), u"Start Sorane VST."), 1);
  EXPECT_EQ(CountOf(Log(), u"Load ust Success. Ch = 1."), 1);
  SorLibVoiceTrack track = nullptr;
  ASSERT_EQ(SorLibGetVoiceTrackHandle(ChannelProject(0), 0, &track), SORLIB_OK);
  EXPECT_GT(SorLibGetNoteMax(track), 0);
}

// A host may process a block again: the stretch just rendered comes back unchanged, and
// the stream goes on unbroken, as one continuous render of the song.
TEST_F(PluginWatcherTest, AStretchAskedForAgainComesFromTheLastRender) {
  WriteSettings(u"UstPath1=" + Utf8ToU16(File("demo.ust")) + u"\r\n");
  ASSERT_GE(Attach(), 0);
  ASSERT_TRUE(WaitFor(AllSettled));
  ASSERT_EQ(Engine().channels[0].loaded.load(), 1u);
  const char16_t *noAffixes[4] = {u"", u"", u"", u""};
  SorLibProject reference = ReferenceProject(File("demo.ust"), 1, noAffixes);
  const int32_t n = 256, start = 44100 / 2, blocks = 20;
  std::vector<float> whole = RenderLeft(reference, start, n * blocks);
  auto expected = [&](int32_t b) {
    return std::vector<float>(whole.begin() + b * n, whole.begin() + (b + 1) * n);
  };
  // Each block twice, now and then three times, and a step back of a few blocks.
  for (int32_t b = 0; b < blocks; ++b) {
    for (int again = 0; again < (b % 5 == 3 ? 3 : 2); ++again) {
      std::vector<float> block = CodedBlock(n, start + b * n, 7);
      Process(block, 0);
      ASSERT_EQ(block, expected(b)) << "block " << b << ", request " << again;
    }
  }
  for (int32_t b = blocks - 6; b < blocks; ++b) {
    std::vector<float> block = CodedBlock(n, start + b * n);
    Process(block, 0);
    ASSERT_EQ(block, expected(b)) << "looped block " << b;
  }
  SorLibDeleteProject(reference);
}

// A canon: two instances on one channel, 2 s apart, on two threads at once as a host
// with a thread per track runs them. Each sings its own stream, equal to a render
// started at its own position, with no beep, gap or click from the other; the second
// instance's stream is made for it while it beeps "loading", once.
TEST_F(PluginWatcherTest, TwoInstancesOnOneChannelEachSingTheirOwnStream) {
  WriteSettings(u"UstPath1=" + Utf8ToU16(File("demo.ust")) + u"\r\n");
  ASSERT_GE(Attach(), 0);
  ASSERT_GE(Attach(), 0);
  ASSERT_TRUE(WaitFor(AllSettled));
  const int32_t n = 256, blocks = 60;
  const int32_t starts[2] = {44100 / 2, 44100 / 2 + 2 * 44100};
  // The second to ask for the channel beeps "loading" until the watcher has made a
  // stream for it (asked at 1 s, where the beep sounds); then both sing.
  std::vector<float> first = CodedBlock(n, 44100), second = CodedBlock(n, 44100);
  Process(first, 0, ids_[0]);
  Process(second, 0, ids_[1]);
  EXPECT_NE(first, Beeps(n, 44100, 1));
  EXPECT_EQ(second, Beeps(n, 44100, 1));
  auto streams = [] {
    sorane::plugin::LoadedChannel *loaded = Engine().channels[0].current.load();
    int32_t count = 0;
    for (auto &place : loaded->streams) count += place.load() != nullptr;
    return count;
  };
  ASSERT_TRUE(WaitFor([&] { return streams() == 2; }));
  const char16_t *noAffixes[4] = {u"", u"", u"", u""};
  std::vector<float> expected[2];
  for (int which = 0; which < 2; ++which) {
    // As the stream went: one block at 1 s (the first instance), then the canon.
    SorLibProject reference = ReferenceProject(File("demo.ust"), 1, noAffixes);
    if (which == 0) RenderLeft(reference, 44100, n);
    expected[which] = RenderLeft(reference, starts[which], n * blocks);
    SorLibDeleteProject(reference);
  }
  std::vector<float> heard[2];
  Meeting step;
  auto instance = [&](int which) {
    for (int32_t b = 0; b < blocks; ++b) {
      std::vector<float> block = CodedBlock(n, starts[which] + b * n);
      Process(block, 0, ids_[which]);
      heard[which].insert(heard[which].end(), block.begin(), block.end());
      step.ArriveAndWait();
    }
  };
  std::thread other(instance, 1);
  instance(0);
  other.join();
  for (int which = 0; which < 2; ++which) {
    auto differ = std::mismatch(heard[which].begin(), heard[which].end(), expected[which].begin());
    EXPECT_EQ(differ.first, heard[which].end()) << "instance " << which << " differs from sample "
                                                << (differ.first - heard[which].begin());
  }
}

// Scores that are no files: the channels fail at once and say why, and nothing waits on
// a pipe (which would hold the watcher, and the host's tear-down, for good).
TEST_F(PluginWatcherTest, ScorePathsThatNameNoFileFail) {
  std::string fifo = config_->file("pipe.ust");
#if defined(_WIN32)  // fifos are POSIX's: a second folder stands in for the pipe
  testsupport::MakeDirs(fifo);
#else
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  WriteSettings(u"UstPath1=" + Utf8ToU16(root_->path()) + u"\r\nUstPath2=" + Utf8ToU16(fifo) + u"\r\nUstPath3=/" +
                std::u16string(300, u'p') + u".ust\r\n");
  ASSERT_GE(Attach(), 0);
  ASSERT_TRUE(WaitFor(AllSettled));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(Engine().channels[k].lastError.load(), static_cast<uint32_t>(SORLIB_ERR_UST_OPEN)) << k;
  std::u16string log = Log();
  EXPECT_EQ(CountOf(log, u"names a folder, pipe or device, not a file."), 2);
  EXPECT_EQ(CountOf(log, u"the path of UstPath3= is 305 characters long"), 1);
  Detach();
}

// A first start: no folder yet. It is made, and the log says where the settings file
// belongs; a plain UTF-8 file put there (what any editor saves) is read on the next start.
TEST_F(PluginWatcherTest, AMissingFolderIsMadeAndThePlainTextSettingsFileRead) {
#if defined(_WIN32)
  fs::remove_all(testsupport::NativePath(folder_));
#else
  fs::remove_all(config_->file("mizutone"));
#endif
  ASSERT_GE(Attach(), 0);
  ASSERT_TRUE(WaitFor(AllSettled));
  for (const auto &slot : Engine().channels) EXPECT_EQ(slot.lastError.load(), static_cast<uint32_t>(SORLIB_ERR_UST_OPEN));
  Detach();
  ASSERT_TRUE(fs::is_directory(folder_));
  std::u16string log = Log();
  EXPECT_EQ(log.substr(0, log.find(u"Load ust")), u"Start Sorane VST.\nSettings: the settings file " + Utf8ToU16(folder_ + testsupport::Sys("/SoraneEx.ini")) +
                                                     u" does not exist; no channel has a score.\n"
                                                     u"No score is named for Ch = 1, 2, 3, 4, 5, 6, 7, 8.\n");
  EXPECT_EQ(CountOf(log, u"Error code = 37."), 0);

  testsupport::WriteBytes(folder_ + "/SoraneEx.ini", "VoiceRoot=" + root_->file("voice/") + "\nUstPath1=" + File("demo.ust") + "\n");
  ASSERT_GE(Attach(), 0);
  ASSERT_TRUE(WaitFor(AllSettled));
  EXPECT_EQ(Engine().channels[0].loaded.load(), 1u);
  EXPECT_EQ(CountOf(Log(), u" as UTF-8; scores for channels 1."), 1);
  EXPECT_EQ(CountOf(Log(), u"Load ust Success. Ch = 1."), 1);
}

// 16-bit mono WAV of a steady tone.
std::string ToneWave(double seconds, double hz) {
  int32_t n = static_cast<int32_t>(seconds * 44100);
  std::string data;
  for (int32_t k = 0; k < n; ++k) {
    int16_t v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * k / 44100.0));
    data += {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
  }
  auto u32 = [](uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)}; };
  auto u16 = [](uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  return "RIFF" + u32(36 + data.size()) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(44100) + u32(88200) + u16(2) +
         u16(16) + "data" + u32(data.size()) + data;
}

// The last instance going away while a channel is still being analysed: the run is
// stopped, the watcher ends and the projects go, without waiting for the whole bank.
TEST_F(PluginWatcherTest, TearDownStopsARunningAnalysis) {
  const int samples = 64;
  testsupport::TempDir bankRoot;
  testsupport::MakeDirs(bankRoot.file("voice/longbank"));
  std::string oto, ust = "[#VERSION]\nUST Version1.2\n[#SETTING]\nTempo=120.00\nTracks=1\nVoiceDir=%VOICE%longbank\n";
  for (int i = 0; i < samples; ++i) {
    std::string name = "s" + std::to_string(i);
    testsupport::WriteBytes(bankRoot.file("voice/longbank/" + name + ".wav"), ToneWave(1.5, 150 + i));
    oto += name + ".wav=" + name + ",0,100,0,50,20\r\n";
    char note[96];
    std::snprintf(note, sizeof note, "[#%04d]\nLength=480\nLyric=%s\nNoteNum=60\n", i, name.c_str());
    ust += note;
  }
  testsupport::WriteBytes(bankRoot.file("voice/longbank/oto.ini"), oto);
  testsupport::WriteBytes(bankRoot.file("long.ust"), ust + "[#TRACKEND]\n");
  std::u16string text = u"VoiceRoot=" + Utf8ToU16(bankRoot.file("voice/")) + u"\nUstPath1=" + Utf8ToU16(bankRoot.file("long.ust")) + u"\n";
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  testsupport::WriteBytes(folder_ + "/SoraneEx.ini", bytes);

  ASSERT_GE(Attach(), 0);
  // Wait until the first sample is done: the run is under way with most of it to go.
  auto analysed = [&] {
    int files = 0;
    for (const auto &e : fs::directory_iterator(bankRoot.file("voice/longbank"))) files += e.path().extension() == ".orv";
    return files;
  };
  ASSERT_TRUE(WaitFor([&] { return analysed() >= 1; }));
  // Meanwhile the channel is busy.
  std::vector<float> block = CodedBlock(256, 1000);
  Process(block, 0);
  EXPECT_EQ(block, Beeps(256, 1000, 1));

  Detach();
  EXPECT_EQ(Engine().channels[0].current.load(), nullptr);
  EXPECT_LT(analysed(), samples);
  EXPECT_EQ(CountOf(Log(), u"Success"), 0) << "a stopped run is no successful load";
}

}  // namespace
