// libFuzzer target for the score readers. The first byte picks the reader (UST by
// the 8-bit entry, UTF-8 UST, or USTX); the rest is the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/path.h"
#include "platform/text.h"
#include "score/score.h"
#include "score/ust_reader.h"

namespace {

// Aborts instead of using assert, so a broken condition still ends the run as a crash when NDEBUG
// is defined.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // The process id keeps parallel fuzzing processes from overwriting each other's input file.
  static const std::string base = "/tmp/sorane-ust-fuzz-" + std::to_string(getpid());
  const int which = data[0] % 3;
  // Values 0 and 2 both go to ReadUstFile below and differ only in this extension: a first byte of
  // 5 gives 5 % 3 = 2, hence .ustx.
  const std::string native = base + (which == 2 ? ".ustx" : ".ust");
  std::FILE *file = std::fopen(native.c_str(), "wb");
  if (!file) return 0;
  std::fwrite(data + 1, 1, size - 1, file);
  // Closing flushes the buffered bytes, which must happen before a reader opens the file by path.
  std::fclose(file);

  Score *score = CreateScore();
  const std::u16string path = sorane::PathFromNative(native);
  if (which == 1)
    ReadUstFileWide(score, path.c_str());
  else
    ReadUstFile(score, path.c_str());
  Check(score->noteCount >= 0 && score->noteCount <= score->noteCapacity);
  Check(score->tempoCount >= 0 && score->tempoCount <= score->tempoCapacity);
  for (int32_t i = 0; i < score->noteCount; ++i) {
    const ScoreNote &n = score->notes[i];
    Check(sorane::U16Length(n.lyric) < 32 && sorane::U16Length(n.alias) < 32);
    // Tested both ways: an empty pitch list must be null, and a non-null one must have entries.
    Check((n.pitchCount > 0) == (n.pitchList != nullptr));
    Check(n.pbwCount >= 0 && n.pbwCount <= 5);
  }
  Check(sorane::U16Length(score->voiceDir) < 260);
  DestroyScore(score);
  std::remove(native.c_str());
  return 0;
}
