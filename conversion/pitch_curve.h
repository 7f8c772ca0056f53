// The sung pitch of every note, written over the base values of a new control track:
// the pitch lists of UST files (mode 1), and the PBS/PBW/PBY/PBM points with the
// vibrato (mode 2). A note's flagM picks its mode; flagM 0 leaves the choice to bit 0
// of the conversion options (clear: pitch list, set: points).
#pragma once
#include <cstdint>

struct ControlFrame;
struct Score;
struct ScoreNote;

constexpr uint32_t kConvertPointsForUnflagged = 1u;

// True when `note` starts exactly where `previous` ends, with no rest between them.
bool FollowsWithoutRest(const ScoreNote &previous, const ScoreNote &note);

bool NoteUsesPitchList(const ScoreNote &note, uint32_t options);
bool NoteUsesPitchPoints(const ScoreNote &note, uint32_t options);

// Mode 1 over all notes in order. Only frames inside the track are written.
void ApplyPitchListCurves(const Score &score, ControlFrame *frames, int32_t frameCount, uint32_t options);

// Mode 2 over all notes in order, each note's points followed by its vibrato, so that
// the next note's early start overwrites the end of this note's vibrato.
void ApplyPitchPointCurves(const Score &score, ControlFrame *frames, int32_t frameCount, uint32_t options);
