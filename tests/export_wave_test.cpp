// The WAV export: blocks, header, content, determinism, and that a failed export
// leaves the user's file alone.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis_run.h"
#include "audio/wave_reader.h"
#include "audio/wave_writer.h"
#include "engine/project.h"
#include "include/sorlib.h"
#include "platform/temporary_files.h"
#include "platform/text.h"
#include "test_support.h"
#include "test_wave.h"

#ifndef _WIN32
// A syscall interposer: this program's own fsync and rename, which the engine linked into
// it calls, log what they were asked (the file an fsync pushed, by its /proc name) while
// g_logCalls is set, and then do it.
namespace {
bool g_logCalls = false;
std::vector<std::string> g_calls;
template <typename F>
F Next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace
extern "C" int fsync(int fd) {
  if (g_logCalls) {
    char target[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    g_calls.push_back("fsync " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
  }
  static const auto real = Next<int (*)(int)>("fsync");
  return real(fd);
}
extern "C" int rename(const char *from, const char *to) noexcept {
  if (g_logCalls) g_calls.push_back(std::string("rename ") + from + " " + to);
  static const auto real = Next<int (*)(const char *, const char *)>("rename");
  return real(from, to);
}
#endif

namespace {

using testsupport::Le16;
using testsupport::Le32;

// Exports projects to WAV files in a temporary folder and compares the results byte by byte, along
// with what is left in the folder. The input is a generated mono file, so the exported samples can
// be computed from their index. Two global hooks give control over the export: one records the
// rendered block sizes, the other takes the place of the file write and can cut a chosen one
// short. TearDown clears both, since they would otherwise act on later tests.
uint32_t Get32(const std::string &s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 | static_cast<uint8_t>(s[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
// The bytes go through uint8_t because char may be signed, and a low byte such as 0xFD would then
// fill the high byte with ones. The last cast restores the sign: FD FF gives 0xFFFD, which is -3.
int16_t Get16(const std::string &s, size_t at) {
  return static_cast<int16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// A mono 16-bit 44,100 Hz file whose sample k is (k * 37) % 20000 - 10000.
int16_t MonoSample(int64_t k) { return static_cast<int16_t>((k * 37) % 20000 - 10000); }
// The samples lie between -10000 and 9999, so they are not clipped at volume 1. As 37 and 20000
// share no factor, the pattern repeats only after 20000 frames, and a shifted or swapped block
// shows up.
std::string MonoWav(int32_t frames) {
  std::vector<int16_t> samples;
  for (int32_t k = 0; k < frames; ++k) samples.push_back(MonoSample(k));
  return testsupport::Wav16(samples, 1);
}

std::u16string U16(const std::string &s) { return sorane::Utf8ToU16(s); }

std::vector<int32_t> g_blocks;
void RecordBlock(Project *, int32_t, int32_t n) { g_blocks.push_back(n); }
// Draws from the C library's generator at every block, as other code in the process
// (another project's playback, a host) may do at any time.
void DrawBetweenBlocks(Project *, int32_t, int32_t) { (void)std::rand(); }

// Fails the write numbered g_failAt (from 0) after half of its bytes, as a full disk would.
int g_writes = 0;
// With -1 no write fails, because g_writes counts up from 0.
int g_failAt = -1;
size_t FailingWrite(const void *data, size_t bytes, std::FILE *file) {
  // The count goes up for failing writes too, so afterwards g_writes tells how many were tried.
  // The returned size is smaller than requested, which is how fwrite reports an error.
  if (g_writes++ == g_failAt) return std::fwrite(data, 1, bytes / 2, file);
  return std::fwrite(data, 1, bytes, file);
}

std::vector<std::string> Listing(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(testsupport::NativePath(folder))) {
    const std::u8string name = entry.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Decided when built on Windows: the suite runs there without sox, and asking Wine's
// shell whether a program exists has once answered yes for none.
#ifdef _WIN32
bool HaveSox() { return false; }
constexpr const char *kNoSox = "sox is not part of the Windows test setup";
#else
bool HaveSox() { return std::system("command -v sox >/dev/null 2>&1") == 0; }
constexpr const char *kNoSox = "sox is not installed";
#endif

std::string RunCommand(const std::string &command, int *status) {
  std::string output;
  std::FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  *status = pclose(pipe);
  return output;
}

#ifndef _WIN32  // a file size limit stands in for a full disk
// Runs the export with files limited to `bytes`, and expects it refused with the
// system's reason.
template <class Export>
void ExpectRefusedBeyond(rlim_t bytes, Export &&run) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = bytes;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int32_t result = run();
  int32_t code = 0;
  const int32_t reason = SorLibGetSystemReason(&code);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(result, SORLIB_ERR_EXPORT_WRITE);
  EXPECT_EQ(reason, SORLIB_REASON_OTHER);
  EXPECT_EQ(code, EFBIG);
}
#endif

class Export : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK); }
  void TearDown() override {
    g_renderBlockObserver = nullptr;
    g_waveWriteHook = nullptr;
    g_waveFlushHook = nullptr;
    SorLibDeleteProject(project);
  }
  void LoadMono(int32_t frames, double volume = 1.0) {
    std::string path = dir.file("in.wav");
    testsupport::WriteBytes(path, MonoWav(frames));
    ASSERT_EQ(SorLibLoadWaveFileW(project, 0, testsupport::Lib(U16(path).c_str())), SORLIB_OK);
    ASSERT_EQ(SorLibSetAudioTrackPrm(project, 0, SORLIB_TRACKPRM_VOLUME, volume), SORLIB_OK);
  }
  int32_t ExportTo(const std::string &path, uint32_t bits = 16, uint32_t channels = 2) {
    return SorLibExportWaveFileW(project, testsupport::Lib(U16(path).c_str()), bits, channels);
  }
  SorLibProject project = nullptr;
  testsupport::TempDir dir;
};

TEST_F(Export, WholeProjectInBlocksWithHeaderAndSamples) {
  LoadMono(100000);
  g_renderBlockObserver = RecordBlock;
  g_blocks.clear();
  std::string out = dir.file("out.wav");
  ASSERT_EQ(ExportTo(out), SORLIB_OK);
  std::vector<int32_t> expected(11, 8820);
  expected.push_back(2980);
  EXPECT_EQ(g_blocks, expected);

  std::string bytes = testsupport::ReadBytes(out);
  ASSERT_EQ(bytes.size(), 44u + 400000u);
  std::string header = "RIFF" + Le32(400036) + "WAVEfmt " + Le32(16) + Le16(1) + Le16(2) + Le32(44100) +
                       Le32(176400) + Le16(4) + Le16(16) + "data" + Le32(400000);
  EXPECT_EQ(bytes.substr(0, 44), header);
  // Whole 16-bit values pass the random rounding unchanged, on both channels.
  for (int64_t k = 0; k < 100000; ++k) {
    ASSERT_EQ(Get16(bytes, 44 + 4 * k), MonoSample(k)) << k;
    ASSERT_EQ(Get16(bytes, 46 + 4 * k), MonoSample(k)) << k;
  }
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"in.wav", "out.wav"}));

  // Read back by our own reader.
  WaveReader *reader = nullptr;
  ASSERT_EQ(OpenWaveReader(U16(out).c_str(), &reader), SORLIB_OK);
  EXPECT_EQ(reader->dataFrames, 100000);
  EXPECT_EQ(reader->channels, 2);
  const double *frames = nullptr;
  ASSERT_EQ(ReadWaveBlock(reader, &frames, 99990, 10), SORLIB_OK);
  EXPECT_EQ(frames[18], MonoSample(99999) / 32768.0);
  FreeWaveReader(reader);

  // And by sox, without a warning.
  if (!HaveSox()) GTEST_SKIP() << kNoSox;
  int status = -1;
  std::string said = RunCommand("sox -V2 '" + out + "' -n", &status);
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");
  EXPECT_EQ(RunCommand("soxi -s '" + out + "'", &status), "100000\n");
  EXPECT_EQ(RunCommand("soxi -r '" + out + "'", &status), "44100\n");
}

TEST_F(Export, EmptyProjectGivesAHeaderOnly) {
  std::string out = dir.file("empty.wav");
  ASSERT_EQ(ExportTo(out), SORLIB_OK);
  std::string bytes = testsupport::ReadBytes(out);
  ASSERT_EQ(bytes.size(), 44u);
  // With no samples, the RIFF size is 44 - 8 = 36 and the data size 0.
  EXPECT_EQ(Get32(bytes, 4), 36u);
  EXPECT_EQ(Get32(bytes, 40), 0u);
  // The 8-bit form writes the same file.
  std::string narrow = dir.file("narrow.wav");
  ASSERT_EQ(SorLibExportWaveFileA(project, narrow.c_str(), 16, 2), SORLIB_OK);
  EXPECT_EQ(testsupport::ReadBytes(narrow), bytes);
}

TEST_F(Export, SameProjectSameBytes) {
  LoadMono(30000, 0.37);  // a volume that leaves fractions for the random rounding
  std::string a = dir.file("a.wav"), b = dir.file("b.wav");
  ASSERT_EQ(ExportTo(a), SORLIB_OK);
  // These calls move rand's shared sequence on, so an export whose rounding depended on its
  // current position would give other bytes the second time.
  for (int k = 0; k < 100; ++k) (void)std::rand();
  ASSERT_EQ(ExportTo(b), SORLIB_OK);
  std::string first = testsupport::ReadBytes(a);
  EXPECT_EQ(first.size(), 44u + 120000u);
  EXPECT_EQ(first, testsupport::ReadBytes(b));
  // The rounding is random: some samples were rounded up, others down.
  int up = 0, down = 0;
  for (int64_t k = 0; k < 30000; ++k) {
    double exact = 0.37 * MonoSample(k);
    int16_t v = Get16(first, 44 + 4 * k);
    // Up and down refer to the value and not to the distance from zero. Sample 1 is -9963 * 0.37 =
    // -3686.31: -3686 counts as up, -3687 as down. Values within 1 of zero are left out.
    up += v > exact && std::abs(exact) > 1;
    down += v < exact && std::abs(exact) > 1;
  }
  EXPECT_GT(up, 1000);
  EXPECT_GT(down, 1000);
}

TEST_F(Export, RefusedRequestsWriteNothing) {
  LoadMono(1000);
  std::string out = dir.file("out.wav");
  EXPECT_EQ(ExportTo(out, 24, 2), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(ExportTo(out, 16, 1), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibExportWaveFileW(project, nullptr, 16, 2), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibExportWaveFileW(nullptr, testsupport::Lib(U16(out).c_str()), 16, 2), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibExportWaveFileA(project, nullptr, 16, 2), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(ExportTo(dir.file("no/such/folder/out.wav")), SORLIB_ERR_EXPORT_CREATE);
  EXPECT_EQ(ExportTo(""), SORLIB_ERR_EXPORT_CREATE);
  EXPECT_EQ(ExportTo(dir.path()), SORLIB_ERR_EXPORT_CREATE);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"in.wav"}));

  // A project too long for the header's 32-bit sizes is refused before it is rendered.
  ASSERT_EQ(SorLibSetAudioTrackPrm(project, 0, SORLIB_TRACKPRM_OFFSET, 1073741814 - 999), SORLIB_OK);
  g_renderBlockObserver = RecordBlock;
  g_blocks.clear();
  EXPECT_EQ(ExportTo(out), SORLIB_ERR_EXPORT_TOO_LONG);
  EXPECT_TRUE(g_blocks.empty());
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"in.wav"}));
}

TEST_F(Export, FailedWriteKeepsTheOldFile) {
  LoadMono(100000);
  std::string out = dir.file("out.wav");
  const std::string old = "the user's earlier mix";
  g_waveWriteHook = FailingWrite;
  // Writes: the first header, one per block (12), the final header.
  for (int failAt : {0, 1, 6, 12, 13}) {
    SCOPED_TRACE(failAt);
    testsupport::WriteBytes(out, old);
    g_writes = 0;
    g_failAt = failAt;
    g_blocks.clear();
    g_renderBlockObserver = RecordBlock;
    EXPECT_EQ(ExportTo(out), SORLIB_ERR_EXPORT_WRITE);
    EXPECT_EQ(g_writes, failAt + 1);
    // Rendering stops soon after the block whose write failed: the blocks the writer
    // had not taken yet are rendered at most.
    EXPECT_GE(g_blocks.size(), static_cast<size_t>(std::min(failAt, 12)));
    EXPECT_LE(g_blocks.size(), static_cast<size_t>(std::min(failAt + kExportQueuedBlocks - 1, 12)));
    EXPECT_EQ(testsupport::ReadBytes(out), old);
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"in.wav", "out.wav"}));
  }
  // A full disk that shows only when the buffered data is pushed to it.
  g_failAt = -1;
  g_waveFlushHook = [](std::FILE *) { return false; };
  testsupport::WriteBytes(out, old);
  EXPECT_EQ(ExportTo(out), SORLIB_ERR_EXPORT_WRITE);
  g_waveFlushHook = nullptr;
  EXPECT_EQ(testsupport::ReadBytes(out), old);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"in.wav", "out.wav"}));
  // With every write whole, the new file takes the old one's place.
  g_writes = 0;
  ASSERT_EQ(ExportTo(out), SORLIB_OK);
  EXPECT_EQ(g_writes, 14);
  EXPECT_EQ(testsupport::ReadBytes(out).size(), 400044u);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"in.wav", "out.wav"}));
}

// The exported samples are the render of the whole project rounded to 16 bits with the
// project's generator seeded 0, however the export cuts it into blocks.
TEST_F(Export, FileHoldsTheRenderRoundedTo16Bits) {
  LoadMono(30000, 0.37);
  std::string out = dir.file("out.wav");
  ASSERT_EQ(ExportTo(out), SORLIB_OK);
  std::vector<double> mix(2 * 30000);
  ASSERT_EQ(SorLibSynthesize(project, 0, 30000, mix.data()), SORLIB_OK);
  std::vector<int16_t> pcm(2 * 30000);
  DitherRandom random;
  SeedDither(&random, 0);
  ConvertToPcm16(mix.data(), pcm.data(), 30000, &random);
  const std::string bytes = testsupport::ReadBytes(out);
  ASSERT_EQ(bytes.size(), 44u + 4 * 30000);
  for (size_t k = 0; k < pcm.size(); ++k) ASSERT_EQ(Get16(bytes, 44 + 2 * k), pcm[k]) << k;
}

// An output that cannot be created costs no rendering, and the system's reason is told.
TEST_F(Export, UncreatableOutputFailsBeforeRendering) {
  LoadMono(100000);
  g_renderBlockObserver = RecordBlock;
  testsupport::MakeDirs(dir.file("read-only"));
  struct Case {
    std::string path;
    int32_t reason;
  } cases[] = {
      {dir.file("no/such/folder/out.wav"), SORLIB_REASON_NOT_FOUND},
      {dir.path(), SORLIB_REASON_IS_FOLDER},
      {std::string(), SORLIB_REASON_NOT_FOUND},
#ifndef _WIN32
      {dir.file("read-only/out.wav"), SORLIB_REASON_ACCESS_DENIED},
#endif
  };
  const auto exportAll = [&] {
    std::string seen;
    for (const Case &c : cases) {
      g_blocks.clear();
      const int32_t result = ExportTo(c.path);
      seen += c.path + ": " + std::to_string(result) + " " + std::to_string(SorLibGetSystemReason(nullptr)) +
              (g_blocks.empty() ? "" : " rendered") + "\n";
    }
    return seen;
  };
  std::string expected;
  for (const Case &c : cases)
    expected += c.path + ": " + std::to_string(SORLIB_ERR_EXPORT_CREATE) + " " + std::to_string(c.reason) + "\n";
#ifdef _WIN32
  EXPECT_EQ(exportAll(), expected);
#else
  testsupport::OpenToEveryone(dir.path());
  std::filesystem::permissions(dir.file("read-only"), std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
  EXPECT_EQ(testsupport::AsUnprivileged(exportAll), expected);
#endif
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"in.wav", "read-only"}));
}

#ifndef _WIN32  // a file size limit stands in for a full disk
// A write that the system refuses in the middle of the song (the blocks are written on a
// thread of the export's own) is told with the system's reason, and the old file stays.
TEST_F(Export, RefusedWriteIsToldWithTheSystemsReason) {
  LoadMono(100000);
  const std::string out = dir.file("out.wav");
  const std::string old = "the user's earlier mix";
  testsupport::WriteBytes(out, old);
  ExpectRefusedBeyond(100000, [&] { return ExportTo(out); });  // a quarter of the song
  EXPECT_EQ(testsupport::ReadBytes(out), old);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"in.wav", "out.wav"}));
}
#endif

#ifndef _WIN32  // a process killed in the middle: fork and signals
// An export killed in the middle leaves its part behind; the next export is not blocked
// by it and removes it, since its process is gone. Parts of live processes stay.
TEST_F(Export, KilledExportIsFollowedByAGoodOne) {
  LoadMono(44100);
  ASSERT_EQ(SorLibSetAudioTrackPrm(project, 0, SORLIB_TRACKPRM_OFFSET, 10 * 60 * 44100), SORLIB_OK);
  std::string out = dir.file("song.wav");
  const std::string old = "the user's earlier mix";
  testsupport::WriteBytes(out, old);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Holds still after some blocks are in the file, until it is killed.
    g_renderBlockObserver = [](Project *, int32_t position, int32_t) {
      if (position >= 50 * 8820) for (;;) pause();
    };
    _exit(ExportTo(out) == SORLIB_OK ? 0 : 1);
  }
  // The child's part: its process id, then a counter the parent may have moved on.
  auto partOf = [&](pid_t owner) {
    for (const std::string &name : Listing(dir.path()))
      if (name.rfind("song.wav." + std::to_string(owner) + "-", 0) == 0) return dir.file(name);
    return std::string();
  };
  std::string part;
  for (int k = 0; k < 2000 && !(!(part = partOf(child)).empty() && std::filesystem::file_size(part) > 44); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(testsupport::FileExists(part));
  EXPECT_EQ(testsupport::ReadBytes(out), old);

  // Another part of the dead process goes too. A part of a process that still runs
  // (this one's parent), and names that only look like parts of this file, stay.
  const std::string dead = std::to_string(child), alive = std::to_string(getppid());
  testsupport::WriteBytes(out + "." + dead + "-12.part", "stale");
  const std::vector<std::string> kept = {"song.wav." + alive + "-7.part", "song.wav." + dead + "-.part",
                                         "song.wav." + dead + "-1.parts", "song.wav" + dead + "-1.part",
                                         "other.wav." + dead + "-1.part"};
  for (const std::string &name : kept) testsupport::WriteBytes(dir.file(name), "in hand");
  ASSERT_EQ(SorLibSetAudioTrackPrm(project, 0, SORLIB_TRACKPRM_OFFSET, 0), SORLIB_OK);
  ASSERT_EQ(ExportTo(out), SORLIB_OK);
  EXPECT_EQ(testsupport::ReadBytes(out).size(), 44u + 4 * 44100);
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {"in.wav", "song.wav"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Listing(dir.path()), expected);
}
#endif

TEST_F(Export, TemporaryNamesNeverReplaceOtherFiles) {
  std::string out = dir.file("out.wav");
  // Names like a part's that are not one, and the names of an older release's parts.
  std::vector<std::string> others = {"out.wav.part0", "out.wav.part99", "out.wav.x-1.part",
                                     "out.wav.99999999999-1.part"};
  // The very names this process picks next, taken by files of its own (a part in hand):
  // the export must create its part anew, never open one that is there.
  const std::string probe = sorane::U16ToUtf8(sorane::TemporaryNameBeside(u"x", u".part").c_str());
  const std::string pid = probe.substr(2, probe.find('-') - 2);
  const long counter = std::stol(probe.substr(probe.find('-') + 1));
  for (long next = counter + 1; next <= counter + 2; ++next)
    others.push_back("out.wav." + pid + "-" + std::to_string(next) + ".part");
  for (const std::string &name : others) testsupport::WriteBytes(dir.file(name), "someone else's");
  ASSERT_EQ(ExportTo(out), SORLIB_OK);
  for (const std::string &name : others) EXPECT_EQ(testsupport::ReadBytes(dir.file(name)), "someone else's") << name;
  EXPECT_EQ(testsupport::ReadBytes(out).size(), 44u);
  EXPECT_EQ(Listing(dir.path()).size(), others.size() + 1);
}

#ifndef _WIN32
// The export's data reaches the disk before the rename puts it in place of the user's
// file, so that a power cut after the rename cannot leave an empty or torn file there.
TEST_F(Export, TheFileReachesTheDiskBeforeTheRenamePublishesIt) {
  LoadMono(1000);
  const std::string out = dir.file("out.wav");
  testsupport::WriteBytes(out, "the user's old file");
  g_calls.clear();
  g_logCalls = true;
  const int32_t result = ExportTo(out);
  g_logCalls = false;
  ASSERT_EQ(result, SORLIB_OK);
  const std::string real = std::filesystem::canonical(dir.path()).string() + "/out.wav.";
  size_t fsynced = g_calls.size(), renamed = g_calls.size();
  for (size_t i = 0; i < g_calls.size(); ++i) {
    const std::string &call = g_calls[i];
    if (fsynced == g_calls.size() && call.rfind("fsync " + real, 0) == 0 && call.size() > 5 &&
        call.compare(call.size() - 5, 5, ".part") == 0)
      fsynced = i;
    if (call.rfind("rename ", 0) == 0 && call.size() > out.size() &&
        call.compare(call.size() - out.size() - 1, out.size() + 1, " " + out) == 0)
      renamed = i;
  }
  ASSERT_LT(renamed, g_calls.size()) << "no rename onto the output";
  EXPECT_LT(fsynced, renamed) << "the part file was not pushed to the disk before the rename";
  EXPECT_EQ(testsupport::ReadBytes(out).size(), 44u + 4000u);
}
#endif

// The random rounding draws from the project's own generator: what else in the process
// draws random numbers, or exports at the same time, changes no sample.
TEST_F(Export, RoundingDependsOnNothingElseInTheProcess) {
  LoadMono(30000, 0.37);
  std::string quiet = dir.file("quiet.wav"), busy = dir.file("busy.wav");
  ASSERT_EQ(ExportTo(quiet), SORLIB_OK);
  g_renderBlockObserver = DrawBetweenBlocks;
  ASSERT_EQ(ExportTo(busy), SORLIB_OK);
  g_renderBlockObserver = nullptr;
  EXPECT_TRUE(testsupport::ReadBytes(quiet) == testsupport::ReadBytes(busy));
}

TEST_F(Export, ParallelExportsMatchSerialOnes) {
  // Two projects of three seconds each at volumes that leave fractions to round.
  LoadMono(132300, 0.37);
  SorLibProject other = nullptr;
  ASSERT_EQ(SorLibCreateProject(&other), SORLIB_OK);
  ASSERT_EQ(SorLibLoadWaveFileW(other, 0, testsupport::Lib(U16(dir.file("in.wav")).c_str())), SORLIB_OK);
  ASSERT_EQ(SorLibSetAudioTrackPrm(other, 0, SORLIB_TRACKPRM_VOLUME, 0.61), SORLIB_OK);
  const SorLibProject projects[2] = {project, other};
  std::string serial[2];
  for (int p = 0; p < 2; ++p) {
    std::string path = dir.file("serial" + std::to_string(p) + ".wav");
    ASSERT_EQ(SorLibExportWaveFileW(projects[p], testsupport::Lib(U16(path).c_str()), 16, 2), SORLIB_OK);
    serial[p] = testsupport::ReadBytes(path);
  }
  for (int round = 0; round < 3; ++round) {
    int32_t results[2] = {-1, -1};
    std::vector<std::thread> threads;
    for (int p = 0; p < 2; ++p)
      threads.emplace_back([&, p] {
        std::string path = dir.file("parallel" + std::to_string(p) + ".wav");
        results[p] = SorLibExportWaveFileW(projects[p], testsupport::Lib(U16(path).c_str()), 16, 2);
      });
    for (std::thread &t : threads) t.join();
    for (int p = 0; p < 2; ++p) {
      ASSERT_EQ(results[p], SORLIB_OK);
      ASSERT_TRUE(testsupport::ReadBytes(dir.file("parallel" + std::to_string(p) + ".wav")) == serial[p])
          << "project " << p << ", round " << round;
    }
  }
  SorLibDeleteProject(other);
}

// Songs sung from a bank of takes (made and analysed once for the suite), exported with
// several workers: cut into sections where rests let them, their bytes are the serial
// export's.
class SectionedExport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    testsupport::MakeDirs(dir_->file("voices/takes"));
    testsupport::MakeTakeBank(6, 0.05, [&](const std::string &name, const std::string &bytes) {
      testsupport::WriteBytes(dir_->file("voices/takes/" + name), bytes);
    });
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK); }
  void TearDown() override {
    g_renderBlockObserver = nullptr;
    g_waveWriteHook = nullptr;
    SorLibSetAnalysisWorkers(0);
    SorLibDeleteProject(project);
  }

  // Notes of an eighth at 120 beats a minute on track 0; with `rests`, every sixth a
  // rest of a beat, long enough for the synthesizer to fall quiet.
  void LoadSong(int notes, bool rests) {
    std::string ust = "[#SETTING]\r\nTempo=120.00\r\nVoiceDir=%VOICE%takes\r\n";
    for (int k = 0; k < notes; ++k) {
      char section[16];
      std::snprintf(section, sizeof section, "[#%04d]\r\n", k);
      const bool rest = rests && k % 6 == 5;
      ust += std::string(section) + "Length=" + (rest ? "480" : "240") +
             "\r\nLyric=" + (rest ? std::string("R") : "a" + std::to_string(k % 6)) +
             "\r\nNoteNum=" + std::to_string(57 + k % 9) + "\r\n";
    }
    ust += "[#TRACKEND]\r\n";
    const std::string song = dir_->file(rests ? "rests.ust" : "legato.ust");
    testsupport::WriteBytes(song, ust);
    ASSERT_EQ(SorLibLoadUstFileW(project, 0, testsupport::Lib(U16(song).c_str()),
                                 testsupport::Lib(U16(dir_->file("voices")).c_str())),
              SORLIB_OK);
    ASSERT_EQ(_SorLibConvertVoiceTrack(project, 0, SORLIB_CONVERT_PITCH_POINTS), SORLIB_OK);
    ASSERT_EQ(SorLibStartCreatingFrqFile(project), SORLIB_OK);
    ASSERT_EQ(SorLibWaitCreatingFrqFile(project), SORLIB_OK);
  }
  // An accompaniment at a volume that leaves fractions to round, from `offset` on.
  void LoadAccompaniment(int32_t frames, int32_t offset) {
    const std::string path = dir_->file("beat.wav");
    testsupport::WriteBytes(path, MonoWav(frames));
    ASSERT_EQ(SorLibLoadWaveFileW(project, 0, testsupport::Lib(U16(path).c_str())), SORLIB_OK);
    ASSERT_EQ(SorLibSetAudioTrackPrm(project, 0, SORLIB_TRACKPRM_VOLUME, 0.37), SORLIB_OK);
    ASSERT_EQ(SorLibSetAudioTrackPrm(project, 0, SORLIB_TRACKPRM_OFFSET, offset), SORLIB_OK);
  }
  int32_t ExportTo(const std::string &path) {
    return SorLibExportWaveFileW(project, testsupport::Lib(U16(path).c_str()), 16, 2);
  }
  // The file exported with `workers` workers; *serial tells whether the project's own
  // render (the serial export) rendered its blocks.
  std::string ExportWith(int32_t workers, bool *serial) {
    EXPECT_EQ(SorLibSetAnalysisWorkers(workers), SORLIB_OK);
    g_blocks.clear();
    g_renderBlockObserver = RecordBlock;
    const std::string out = dir_->file("out" + std::to_string(workers) + ".wav");
    EXPECT_EQ(ExportTo(out), SORLIB_OK);
    g_renderBlockObserver = nullptr;
    *serial = !g_blocks.empty();
    return testsupport::ReadBytes(out);
  }
  int32_t Blocks() const {
    uint32_t length = 0;
    SorLibGetProjectLength(project, SORLIB_UNIT_SAMPLES, &length);
    return static_cast<int32_t>((length + project->blockSize - 1) / project->blockSize);
  }

  static testsupport::TempDir *dir_;
  SorLibProject project = nullptr;
};
testsupport::TempDir *SectionedExport::dir_ = nullptr;

TEST_F(SectionedExport, AnyNumberOfWorkersGivesTheSerialBytes) {
  struct Case {
    const char *name;
    bool rests;
    int32_t beatFrames, beatOffset;  // no accompaniment when 0
    bool cut;                        // whether the song has places to start sections at
  };
  // Songs of about 9 s; their lengths are no multiple of the block.
  const Case cases[] = {
      {"rests", true, 0, 0, true},
      {"no rests: serial", false, 0, 0, false},
      {"rests and an accompaniment beyond the song's end", true, 300001, 200003, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SorLibDeleteProject(project);
    ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK);
    LoadSong(36, c.rests);
    if (c.beatFrames > 0) LoadAccompaniment(c.beatFrames, c.beatOffset);
    uint32_t length = 0;
    ASSERT_EQ(SorLibGetProjectLength(project, SORLIB_UNIT_SAMPLES, &length), SORLIB_OK);
    EXPECT_NE(length % project->blockSize, 0u);
    bool serial = false;
    const std::string expected = ExportWith(1, &serial);
    ASSERT_EQ(expected.size(), 44 + 4 * static_cast<size_t>(length));
    EXPECT_TRUE(serial);
    // Where the rounding's generator is left, for playback to draw on from.
    const uint64_t dither = project->dither.state;
    for (int32_t workers : {2, 3, 8}) {
      SCOPED_TRACE(workers);
      const std::string bytes = ExportWith(workers, &serial);
      EXPECT_TRUE(bytes == expected);
      EXPECT_EQ(project->dither.state, dither);
      // Cut only where the machine has the processors to share it.
      if (AnalysisPoolSize() > 1) {
        EXPECT_EQ(serial, !c.cut);
      }
    }
    // The export's streams are gone: the project can be changed again.
    EXPECT_EQ(SorLibSetVoiceTrackPrm(project, 0, SORLIB_TRACKPRM_VOLUME, 0.9), SORLIB_OK);
  }
}

TEST_F(SectionedExport, FailedWriteKeepsTheOldFile) {
  LoadSong(36, true);
  bool serial = false;
  const std::string expected = ExportWith(1, &serial);
  ASSERT_EQ(SorLibSetAnalysisWorkers(3), SORLIB_OK);
  const int32_t blocks = Blocks();
  const std::string out = dir_->file("failed.wav");
  const std::string old = "the user's earlier mix";
  g_waveWriteHook = FailingWrite;
  // Writes: the first header, one per block, the final header.
  for (int failAt : {0, 1, blocks / 2, blocks, blocks + 1}) {
    SCOPED_TRACE(failAt);
    testsupport::WriteBytes(out, old);
    g_writes = 0;
    g_failAt = failAt;
    g_blocks.clear();
    g_renderBlockObserver = RecordBlock;
    EXPECT_EQ(ExportTo(out), SORLIB_ERR_EXPORT_WRITE);
    g_renderBlockObserver = nullptr;
    if (AnalysisPoolSize() > 1) {
      EXPECT_TRUE(g_blocks.empty());  // in sections, not serially
    }
    // Nothing is written after the write that failed.
    EXPECT_EQ(g_writes, failAt + 1);
    EXPECT_EQ(testsupport::ReadBytes(out), old);
  }
  g_waveWriteHook = nullptr;
  ASSERT_EQ(ExportTo(out), SORLIB_OK);
  EXPECT_TRUE(testsupport::ReadBytes(out) == expected);
}

#ifndef _WIN32  // a file size limit stands in for a full disk
TEST_F(SectionedExport, RefusedWriteIsToldWithTheSystemsReason) {
  LoadSong(36, true);
  ASSERT_EQ(SorLibSetAnalysisWorkers(8), SORLIB_OK);
  const std::string out = dir_->file("refused.wav");
  const std::string old = "the user's earlier mix";
  testsupport::WriteBytes(out, old);
  ExpectRefusedBeyond(400000, [&] { return ExportTo(out); });  // about a quarter of the song
  EXPECT_EQ(testsupport::ReadBytes(out), old);
}
#endif

// Watched from another thread, the frames written only grow, and end at the length.
TEST_F(SectionedExport, ProgressCountsTheFramesWrittenInOrder) {
  LoadSong(36, true);
  ASSERT_EQ(SorLibSetAnalysisWorkers(8), SORLIB_OK);
  std::atomic<bool> finished{false};
  bool ordered = true;
  std::thread watcher([&] {
    uint32_t last = 0;
    while (!finished.load()) {
      uint32_t done = 0, total = 0;
      if (SorLibGetExportProgress(project, &done, &total) == SORLIB_EXPORT_RUNNING) {
        ordered = ordered && done >= last && done <= total;
        last = done;
      }
    }
  });
  EXPECT_EQ(ExportTo(dir_->file("watched.wav")), SORLIB_OK);
  finished.store(true);
  watcher.join();
  EXPECT_TRUE(ordered);
  uint32_t done = 0, total = 0;
  EXPECT_EQ(SorLibGetExportProgress(project, &done, &total), SORLIB_EXPORT_IDLE);
  EXPECT_EQ(done, total);
}

}  // namespace
