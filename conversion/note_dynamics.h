// UTAU's note dynamics, turned into what the renderer plays: Intensity and Envelope
// into the control track's gain, Velocity into the note's consonant speed, Modulation
// into the share of the sample's own pitch movement the note keeps.
#pragma once
#include <cstdint>

struct ControlFrame;
struct Score;
struct VoiceBank;

// The conversion-options bit that turns the note dynamics on.
constexpr uint32_t kConvertNoteDynamics = 2u;

// The envelope's amplitude factor (1 = 100 %) at `t` ms of a note that sounds for
// `length` ms: UTAU's points p1, p2, p3, v1, v2, v3, v4[, %, p4, p5, v5] from silence at
// the start to silence at the end. Fewer than seven values are the default envelope,
// which is 1 wherever it is not fading in or out. Negative times count as 0, values are
// held to 0..200 %, and a point never comes before the one it follows.
double EnvelopeFactor(const double *values, int32_t count, double t, double length);

// Writes every note's consonantScale and sampleMovement from its velocity and
// modulation, and multiplies the gain of the frames of `frames` in which notes sound by
// their intensity and envelope. The renderer's crossfade at a join stands in for the
// envelope there: the envelope's rise inside the note's overlap (at least its first
// 5 ms) and its fall inside the next note's overlap (at least its last 35 ms) are held
// at the value they reach, so the default envelope changes nothing. bank0 (may be
// null) gives the notes' preutterance and overlap. False when memory runs out (the
// gains are then left as they were).
bool ApplyNoteDynamics(Score &score, const VoiceBank *bank0, ControlFrame *frames, int32_t frameCount);

// Resets what ApplyNoteDynamics writes into the notes, for a conversion without them.
void ClearNoteDynamics(Score &score);
