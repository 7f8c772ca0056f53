/*
 * Allocates and frees a Score on the C heap, matching the readers, which malloc the pitch lists
 * and realloc the tempo array.
 */
#include "score/score.h"

#include <cstdlib>

Score *CreateScore() {
  Score *score = static_cast<Score *>(std::calloc(1, sizeof(Score)));
  if (!score) return nullptr;
  score->notes = static_cast<ScoreNote *>(std::calloc(kScoreGrowth, sizeof(ScoreNote)));
  // If the note array cannot be allocated, the Score is still returned, with capacity 0 to match
  // its null pointer.
  score->noteCapacity = score->notes ? kScoreGrowth : 0;
  return score;
}

void ReleaseScore(Score *score) {
  if (!score) return;
  // Pitch lists go first, since the array freed below holds the pointers to them.
  for (int32_t i = 0; i < score->noteCount && score->notes; ++i) {
    std::free(score->notes[i].pitchList);
    score->notes[i].pitchList = nullptr;
  }
  std::free(score->notes);
  score->notes = nullptr;
  score->noteCount = 0;
  score->noteCapacity = 0;
  std::free(score->expressions);
  score->expressions = nullptr;
  score->expressionCount = 0;
  std::free(score->tempos);
  score->tempos = nullptr;
  score->tempoCount = 0;
  score->tempoCapacity = 0;
  std::free(score->frames);
  score->frames = nullptr;
  score->frameCount = 0;
}

void DestroyScore(Score *score) {
  if (!score) return;
  // After an earlier ReleaseScore this finds only nulls and zero counts, so nothing is freed
  // twice.
  ReleaseScore(score);
  std::free(score);
}
