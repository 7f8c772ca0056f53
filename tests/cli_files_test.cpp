// `sorane` as a user runs it, on the files it is given: Japanese folder and file names
// in and out, named right in its messages when they go to a file; outputs it cannot
// write or must not (its own inputs) and paths the system cannot take, refused before
// any work with nothing written; Ctrl-C or a closed console during a render, which
// leaves the file that was there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::NativePath;
using testsupport::Sys;

const std::string kSorane = SORANE_CLI_PATH;
const std::string kDemo = std::string(SORANE_SOURCE_DIR) + "/demo";

// A plain substring search, so expected texts are fragments of the program's messages, and an
// empty part would match any text.
bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The demo song and a copy of its voice bank in a folder of Japanese names.
struct JapaneseDemo {
  // Declared first because members are initialised in order: folder is built from dir, and score
  // and root from folder. Reordering them would read strings not yet constructed.
  testsupport::TempDir dir;
  std::string folder = dir.file("歌声/デモ");
  std::string score = folder + "/曲/デモの歌.ust";
  std::string root = folder + "/声";
  JapaneseDemo() {
    testsupport::MakeDirs(folder + "/曲");
    testsupport::WriteBytes(score, testsupport::ReadBytes(kDemo + "/song/demo.ust"));
    testsupport::CopyTree(kDemo + "/voice", root);
  }
};

// Gives the names directly inside the folder as UTF-8, without going into subfolders. They are
// sorted because directory iteration has no set order and callers compare two listings for
// equality. A folder that cannot be opened gives an empty list.
std::vector<std::string> Listing(const std::string &folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry &e : fs::directory_iterator(NativePath(folder), ec)) {
    const std::u8string name = e.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CliFiles, JapaneseNamesInTheFilesAndTheMessages) {
  JapaneseDemo demo;
  const std::string wav = demo.folder + "/出力.wav", svg = demo.folder + "/図.svg";
  // The bank path as the messages must print it, with no doubled separator, even when the voice
  // root is given with one at its end.
  const std::string bank = Sys(demo.root + "/sorane_demo");

  testsupport::ProgramRun run = testsupport::RunProgramCapturing({kSorane, "render", demo.score, "--voice-root", demo.root, "-o", wav});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "wrote " + wav + ": 11.00 s")) << run.out;
  EXPECT_EQ(testsupport::ReadBytes(wav).compare(0, 4, "RIFF"), 0);

  // The voice root with a separator after it, as a completed folder name has it.
  run = testsupport::RunProgramCapturing({kSorane, "inspect", demo.score, "--voice-root", Sys(demo.root + "/")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "score   " + demo.score)) << run.out;
  EXPECT_TRUE(Contains(run.out, "voice   " + bank)) << run.out;
  EXPECT_TRUE(Contains(run.out, "\"あ\" in a.wav (oto.ini line 1)")) << run.out;

  run = testsupport::RunProgramCapturing({kSorane, "analyse", demo.score, "--voice-root", demo.root});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "analysis files of '" + bank + "' are ready")) << run.out;

  run = testsupport::RunProgramCapturing({kSorane, "plot", demo.score, "--voice-root", demo.root, "-o", svg});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Contains(run.out, "wrote " + svg + ": 14 notes")) << run.out;
  EXPECT_TRUE(Contains(testsupport::ReadBytes(svg), "デモの歌.ust"));

  // The output here is a new name, since the first render already made the WAV; only then does its
  // absence show that the failed run wrote nothing.
  const std::string missing = demo.folder + "/曲/無い歌.ust";
  run = testsupport::RunProgramCapturing({kSorane, "render", missing, "--voice-root", demo.root, "-o", wav + "2"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Contains(run.err, "cannot open score '" + missing + "'")) << run.err;
  EXPECT_FALSE(testsupport::FileExists(wav + "2"));
}

// A path of exactly `units` UTF-16 units: `folder`, folders of 100 "d", then a name of
// "f" ending in `ending`. The folders stay short enough for Windows to make them.
std::string PathOfLength(const std::string &folder, size_t units, const std::string &ending) {
  // Builds the name only and makes no folder on disk. The folder, its separator and the ending
  // must together take no more than the asked units, since the subtractions are unsigned and would
  // wrap round to a huge count.
  std::string path = folder + "/";
  // Counts UTF-16 units as Windows does, not the bytes of the UTF-8 string: one kana is three
  // bytes there but one unit here.
  auto length = [&](const std::string &p) { return NativePath(p).u16string().size(); };
  while (units - length(path) - ending.size() > 150) path += std::string(100, 'd') + "/";
  // For 260 units, ".wav" and a folder of 61 units with its separator, 195 are left, so one "d"
  // folder of 101 units is added and 94 "f" fill the rest: 61 + 101 + 94 + 4 = 260. Once a "d"
  // folder is added, the name has 50 to 150 "f", which keeps it a valid file name.
  return path + std::string(units - length(path) - ending.size(), 'f') + ending;
}

constexpr const char *kWindowsOnly = "Windows' own limits: other systems take these paths and files";

struct OutputCase {
  // Both the label in a failure's trace and the key that picks the setup in the test below, so the
  // text here and in the comparison there must stay identical. A case that matches none would
  // render to the ordinary output and fail on its exit status.
  const char *what;
  bool windowsOnly;
  const char *expected;  // in the message
};

// Each case starts from a new demo with an earlier output in place, changes what stands at the
// output path or the path itself, then renders. The refusal must name the reason, and the folder
// listing, the earlier mix and any file at the output path must be as they were.
TEST(CliFiles, OutputsThatCannotBeWrittenAreRefusedBeforeAnyWork) {
  const OutputCase cases[] = {
      {"a folder in its place", false, "it is a folder"},
      {"a folder that does not exist", false, "does not exist"},
      {"the score it sings", false, "it is the score"},
      {"a sample it sings", false, "it is the sample"},
      {"an oto.ini it reads", false, "it is the oto.ini"},
      {"the bank's prefix.map", false, "it is the prefix map"},
      {"a map of its prefix folder", false, "it is the prefix map"},
      {"the bank's character.yaml", false, "it is the character.yaml"},
      {"a link to a sample", false, "it is the sample"},
      {"a read-only file", true, "the file is read-only"},
      {"a file another program holds open", true, "another program has the file open"},
      {"a path of 260 units", true, "its path is 260 characters long; Windows programs take paths of at most 259"},
      {"a path the temporary name makes too long", true, "more are needed after it"},
      {"the \\\\?\\ form", true, "are not taken"},
      {"a device name", true, "it names the device NUL, not a file"},
      {"a data stream of a file", true, "names a hidden data stream"},
  };
  for (const OutputCase &c : cases) {
    SCOPED_TRACE(c.what);
#if !defined(_WIN32)
    if (c.windowsOnly) continue;
#endif
    JapaneseDemo demo;
    const std::string earlier = "the earlier mix";
    std::string output = demo.folder + "/出力.wav";
    testsupport::WriteBytes(output, earlier);
    const std::string what = c.what;
    // Holds a Windows file handle in one case; elsewhere it stays null and is not read, hence
    // maybe_unused.
    [[maybe_unused]] void *held = nullptr;
    std::error_code ec;
    if (what == "a folder in its place") {
      output = demo.folder + "/曲";
    } else if (what == "a folder that does not exist") {
      output = demo.folder + "/無い/出力.wav";
    } else if (what == "the score it sings") {
      output = demo.score;
    } else if (what == "a sample it sings") {
      output = demo.root + "/sorane_demo/a.wav";
    } else if (what == "an oto.ini it reads") {
      output = demo.root + "/sorane_demo/oto.ini";
    } else if (what == "the bank's prefix.map") {
      output = demo.root + "/sorane_demo/prefix.map";
      testsupport::WriteBytes(output, "C4\t\t\r\n");
    } else if (what == "a map of its prefix folder") {
      testsupport::MakeDirs(demo.root + "/sorane_demo/prefix");
      output = demo.root + "/sorane_demo/prefix/soft.map";
      testsupport::WriteBytes(output, "C4\t\t\r\n");
    } else if (what == "the bank's character.yaml") {
      output = demo.root + "/sorane_demo/character.yaml";
      testsupport::WriteBytes(output, "name: demo\n");
    } else if (what == "a link to a sample") {
      output = demo.folder + "/リンク.wav";
      fs::create_symlink(NativePath(demo.root + "/sorane_demo/a.wav"), NativePath(output), ec);
      if (ec) continue;  // a system without symbolic links for this user
    } else if (what == "a read-only file") {
      // Replaces the permissions outright, which drops the write bits; on Windows this sets the
      // read-only attribute.
      fs::permissions(NativePath(output), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    } else if (what == "a path of 260 units") {
      // The "d" folders in this path are not created, so the program has to report the length
      // rather than a missing folder.
      output = PathOfLength(demo.folder, 260, ".wav");
    } else if (what == "a path the temporary name makes too long") {
      // 250 units is within the limit of 259 and leaves 9 spare. The case expects the temporary
      // name, written beside the output first, to need more than that.
      output = PathOfLength(demo.folder, 250, ".wav");
    } else if (what == "the \\\\?\\ form") {
      output = "\\\\?\\" + Sys(output);
    } else if (what == "a device name") {
      // Windows takes NUL as the device in whatever folder it is written, so this path can never
      // be an ordinary file.
      output = demo.folder + "/NUL";
    } else if (what == "a data stream of a file") {
      // On NTFS a colon after the file name picks a named stream of that file, so writing there
      // would change the earlier mix without a new name in the listing.
      output += ":stream";
    }
#if defined(_WIN32)
    // Sharing for reading alone lets the test and the program read the file while the handle is
    // open, but blocks writing, deleting and renaming over it.
    if (what == "a file another program holds open")
      held = CreateFileW(NativePath(output).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
#endif
    // Taken after the setup, so that links and other files made for the case count as present
    // before the run.
    const std::vector<std::string> before = Listing(demo.folder);
    // Follows links, so for the link case the bytes compared are those of the sample itself. It is
    // false for folders and missing paths, which have no contents to compare.
    const bool isFile = fs::is_regular_file(NativePath(output), ec);
    const std::string outputBefore = isFile ? testsupport::ReadBytes(output) : std::string();
    const testsupport::ProgramRun run =
        testsupport::RunProgramCapturing({kSorane, "render", demo.score, "--voice-root", demo.root, "-o", output});
#if defined(_WIN32)
    if (held && held != INVALID_HANDLE_VALUE) CloseHandle(held);
#endif
    // Undoes the read-only case, as Windows will not delete a file with that attribute. For the
    // other cases the added permission changes nothing.
    fs::permissions(NativePath(demo.folder + "/出力.wav"), fs::perms::owner_write, fs::perm_options::add);
    // Status 1 is for files the program refuses or cannot open; command lines it cannot make sense
    // of end with 2 in the tests further down.
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.err, c.expected)) << run.err;
    // Refused before the analysis, which would have written the samples' analysis files.
    EXPECT_FALSE(Contains(run.err, "analys")) << run.err;
    // A temporary file left beside the output would show up here as an extra name.
    EXPECT_EQ(Listing(demo.folder), before);
    EXPECT_EQ(testsupport::ReadBytes(demo.folder + "/出力.wav"), earlier);
    if (isFile) {
      EXPECT_EQ(testsupport::ReadBytes(output), outputBefore);
    }
  }
}

TEST(CliFiles, InputPathsWindowsCannotOpenAreRefusedWithTheirLength) {
#if !defined(_WIN32)
  // The skip returns from the test, so on other systems the rest is compiled but not run.
  GTEST_SKIP() << kWindowsOnly;
#endif
  JapaneseDemo demo;
  // One unit short of the limit still loads.
  const std::string longest = PathOfLength(demo.folder, 259, ".ust");
  // PathOfLength makes only the text, so the folders must exist before the score can be written
  // there.
  fs::create_directories(NativePath(longest).parent_path());
  testsupport::WriteBytes(longest, testsupport::ReadBytes(demo.score));
  testsupport::ProgramRun run = testsupport::RunProgramCapturing({kSorane, "inspect", longest, "--voice-root", demo.root});
  EXPECT_EQ(run.status, 0) << run.err;

  const std::string output = demo.folder + "/出力.wav";
  // The arguments follow "render", with the faulty path last. The voice bank's path of 252 units
  // is within the limit by itself, but its oto.ini is not: 252 + 1 for the separator + 7 = 260.
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  } cases[] = {
      {{PathOfLength(demo.folder, 260, ".ust")}, "cannot use score"},
      {{demo.score, "--voice", PathOfLength(demo.folder, 252, "")}, "cannot use voice bank"},
      {{demo.score, "--wav", PathOfLength(demo.folder, 260, ".wav")}, "cannot use WAV file"},
      {{demo.score, "--voice-root", PathOfLength(demo.folder, 260, "")}, "cannot use voice root"},
      {{"\\\\?\\" + Sys(demo.score)}, "are not taken"},
      {{"\\??\\" + Sys(demo.score)}, "are not taken"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> arguments = {kSorane, "render"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // The voice root case brings its own faulty root and is known by the word in its expected
    // message; the others get the demo's good one, so that the faulty path is the sole reason to
    // refuse.
    if (!Contains(c.expected, "root")) arguments.insert(arguments.end(), {"--voice-root", demo.root});
    arguments.insert(arguments.end(), {"-o", output});
    SCOPED_TRACE(c.arguments.back());
    run = testsupport::RunProgramCapturing(arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.err, c.expected)) << run.err;
    EXPECT_TRUE(Contains(run.err, "characters long") || Contains(run.err, "are not taken")) << run.err;
    // No run in this test succeeds in writing, so one check of the shared output path serves for
    // each case.
    EXPECT_FALSE(testsupport::FileExists(output));
  }
}

TEST(CliFiles, InterruptedRenderLeavesTheEarlierFileAndNoPart) {
  for (const testsupport::Interruption how : {testsupport::Interruption::kCtrlC, testsupport::Interruption::kTerminalClosed}) {
    const bool closed = how == testsupport::Interruption::kTerminalClosed;
    SCOPED_TRACE(closed ? "console closed" : "Ctrl-C");
#if !defined(_WIN32)
    // A closed terminal's hang-up ends the program as the system does.
    if (closed) continue;
#endif
    JapaneseDemo demo;
    // Ten minutes of song: the last note made long.
    std::string song = testsupport::ReadBytes(demo.score);
    // Searching from the end finds the last note with this length. The check comes first because
    // replace throws when given npos.
    const size_t at = song.rfind("Length=1440\r\n");
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of the text replaced, line ending included. The note becomes 400 times as
    // long, 1440 to 576000 ticks, so that the render is still under way when the interruption
    // comes.
    song.replace(at, 13, "Length=576000\r\n");
    testsupport::WriteBytes(demo.score, song);
    const std::string output = demo.folder + "/出力.wav";
    testsupport::WriteBytes(output, "the earlier mix");
    // True while a file ending in .part lies beside the output, the sign that writing has begun.
    // It tells the helper when the render is under way, and must be false again once the program
    // has ended.
    auto rendering = [&] {
      for (const std::string &name : Listing(demo.folder))
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) return true;
      return false;
    };
    const int status = testsupport::RunProgramInterrupted(
        {kSorane, "render", demo.score, "--voice-root", demo.root, "-o", output}, rendering, 300, how);
    // 130 is the shells' convention for a program ended by Ctrl-C, 128 plus signal number 2; a
    // closed console is expected to give the same.
    EXPECT_EQ(status, 130);
    EXPECT_EQ(testsupport::ReadBytes(output), "the earlier mix");
    EXPECT_FALSE(rendering());
  }
}

#if defined(_WIN32)
// "C:name" is a file in the current folder of drive C, "name" one in the current folder.
TEST(CliFiles, RelativeOutputsAreTakenFromTheCurrentFolder) {
  JapaneseDemo demo;
  // The first two characters are the drive and its colon. Joined to a name with no separator, they
  // make a path relative to that drive's current folder, which is why the run is started in the
  // demo's folder.
  const std::string drive = Sys(demo.folder).substr(0, 2);
  ASSERT_EQ(drive[1], ':');
  testsupport::ProgramRun run = testsupport::RunProgramCapturing(
      {kSorane, "render", demo.score, "--voice-root", demo.root, "-o", drive + "出力.wav"}, demo.folder);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(testsupport::ReadBytes(demo.folder + "/出力.wav").compare(0, 4, "RIFF"), 0);

  // The limit is on the path with the current folder in front.
  const size_t folderUnits = NativePath(demo.folder).u16string().size();
  // The name alone is under the limit. With a folder of 60 units it has 195 "f" and 4 for ".wav",
  // and 60 + 1 for the separator + 199 = 260, one too many.
  const std::string name = std::string(255 - folderUnits, 'f') + ".wav";
  run = testsupport::RunProgramCapturing({kSorane, "render", demo.score, "--voice-root", demo.root, "-o", name},
                                         demo.folder);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Contains(run.err, "with the current folder in front, its path is 260 characters long")) << run.err;
}

// cmd's "C:\folder\" -o out.wav reaches the program as one argument: folder" -o out.wav.
TEST(CliFiles, AQuotationMarkKeptByABackslashIsExplained) {
  JapaneseDemo demo;
  // The value after --voice-root holds the quotation mark, the -o and the output in a single
  // argument, so the program sees no output option at all.
  const testsupport::ProgramRun run = testsupport::RunProgramCapturing(
      {kSorane, "render", demo.score, "--voice-root", Sys(demo.root) + "\" -o " + demo.folder + "/出力.wav"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(Contains(run.err, "holds a quotation mark")) << run.err;
  EXPECT_FALSE(testsupport::FileExists(demo.folder + "/出力.wav"));
}

// Windows names may hold half of a UTF-16 pair; such an argument cannot be passed on.
TEST(CliFiles, AnArgumentWithHalfACharacterPairIsRefused) {
  JapaneseDemo demo;
  // The command line is written by hand in UTF-16 because a lone half of a pair has no valid UTF-8
  // form for the usual helper to carry. The hex escape ends at the dot, which is not a hex digit.
  // The string is not const, since CreateProcessW may write into its buffer.
  std::wstring line = L"\"" + NativePath(kSorane).wstring() + L"\" inspect \"" + NativePath(demo.folder).wstring() +
                      L"\\\xD800.ust\"";
  const std::wstring errPath = NativePath(demo.dir.file("err")).wstring();
  // TRUE makes the handle inheritable; the child can use it only with this and the inherit flag
  // given to CreateProcessW.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE err = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(err, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // Standard output and error share one file, so the message is found whichever of them it goes
  // to.
  startup.hStdOutput = startup.hStdError = err;
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process));
  CloseHandle(err);
  // The exit code and the message file are final only after the process has ended; asked earlier,
  // the system would report it as still active.
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_EQ(status, 2u);
  EXPECT_TRUE(Contains(testsupport::ReadBytes(demo.dir.file("err")), "half of a UTF-16 character pair"));
}

// Windows marks folders it shows in their own way (Music, Documents) read-only and
// still makes files in them.
TEST(CliFiles, AFolderMarkedReadOnlyTakesTheOutput) {
  JapaneseDemo demo;
  const std::string folder = demo.folder + "/読み取り専用";
  testsupport::MakeDirs(folder);
  ASSERT_TRUE(SetFileAttributesW(NativePath(folder).c_str(), FILE_ATTRIBUTE_READONLY));
  // Setting the mark may succeed without being kept, so it is read back; without it the test would
  // prove nothing.
  if (!(GetFileAttributesW(NativePath(folder).c_str()) & FILE_ATTRIBUTE_READONLY))
    GTEST_SKIP() << "this file system keeps no read-only mark on folders (Wine's does not)";
  const testsupport::ProgramRun run = testsupport::RunProgramCapturing(
      {kSorane, "render", demo.score, "--voice-root", demo.root, "-o", folder + "/出力.wav"});
  // Cleared before the checks because Windows will not remove a folder that carries the mark.
  SetFileAttributesW(NativePath(folder).c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(run.status, 0) << run.err;
  // Comparing the whole listing also shows that no temporary file stayed behind.
  EXPECT_EQ(Listing(folder), std::vector<std::string>{"出力.wav"});
}
#endif

}  // namespace
