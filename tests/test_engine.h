// For the test programs that link the engine: owners of scores and voice banks, notes
// placed by ticks, and score files written and read back through the score reader.
// Header only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/path.h"
#include "score/score.h"
#include "score/ust_reader.h"
#include "test_support.h"
#include "voicebank/voice_bank.h"

namespace testsupport {

// An empty score, destroyed with its holder.
struct ScoreHolder {
  Score *score = CreateScore();
  ScoreHolder() = default;
  ScoreHolder(const ScoreHolder &) = delete;
  ScoreHolder &operator=(const ScoreHolder &) = delete;
  ~ScoreHolder() { DestroyScore(score); }
  Score &operator*() const { return *score; }
  Score *operator->() const { return score; }
};

struct BankDeleter {
  void operator()(VoiceBank *bank) const { FreeVoiceBank(bank); }
};
using BankPtr = std::unique_ptr<VoiceBank, BankDeleter>;

// Places the note by ticks, 480 to a beat at `tempo`, and gives it its pitch.
inline void PlaceNote(ScoreNote &n, int32_t startTick, int32_t lengthTicks, int32_t noteNum, double tempo) {
  n.startTick = startTick;
  n.lengthTicks = lengthTicks;
  n.tempo = tempo;
  n.startSec = startTick / 480.0 * 60.0 / tempo;
  n.lengthSec = lengthTicks / 480.0 * 60.0 / tempo;
  n.noteNum = noteNum;
}

// The lines, each ended by a line feed.
inline std::string JoinLines(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &l : lines) out += l + "\n";
  return out;
}

// Writes `bytes` as the file `name` in `dir` and reads that file into `score`; the name's
// extension picks the format.
inline int32_t ReadScoreBytes(TempDir &dir, const std::string &bytes, Score *score, const std::string &name) {
  WriteBytes(dir.file(name), bytes);
  return ReadUstFile(score, sorane::PathFromNative(dir.file(name)).c_str());
}

}  // namespace testsupport
