#include "score/reader_support.h"

#include <cstdlib>
#include <cstring>

#include "score/score.h"

namespace scoreread {

void DiscardNotes(Score *score) {
  for (int32_t i = 0; i < score->noteCount && score->notes; ++i) {
    std::free(score->notes[i].pitchList);
    score->notes[i].pitchList = nullptr;
    score->notes[i].pitchCount = 0;
  }
  score->noteCount = 0;
}

ScoreNote *NextNoteSlot(Score *score) {
  if (score->noteCount < 0 || score->noteCapacity < 0 || score->noteCount > score->noteCapacity) return nullptr;
  if (!score->notes || score->noteCount == score->noteCapacity) {
    int32_t have = score->notes ? score->noteCapacity : 0;
    if (have > INT32_MAX - kScoreGrowth) return nullptr;
    int32_t capacity = have + kScoreGrowth;
    // realloc keeps the stored notes; on large arrays it usually moves pages instead
    // of copying them, so a long score does not cost quadratic time.
    void *grown = std::realloc(score->notes, static_cast<size_t>(capacity) * sizeof(ScoreNote));
    if (!grown) return nullptr;
    score->notes = static_cast<ScoreNote *>(grown);
    std::memset(score->notes + have, 0, static_cast<size_t>(capacity - have) * sizeof(ScoreNote));
    score->noteCapacity = capacity;
  }
  ScoreNote *note = &score->notes[score->noteCount];
  std::memset(note, 0, sizeof(*note));
  return note;
}

}  // namespace scoreread
