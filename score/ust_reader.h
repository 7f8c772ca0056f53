// Readers of UTAU project files: .ust in code page 932 or UTF-8, and .ustx.
#pragma once
#include <cstdint>

struct Score;

// The reader entry for every score file (routes .ustx and UTF-8 files). Results:
// SORLIB_OK; SORLIB_ERR_UST_OPEN (the Score is untouched); SORLIB_ERR_UST_FORMAT.
int32_t ReadUstFile(Score *score, const char16_t *path);
int32_t ReadUstFileWide(Score *score, const char16_t *path);
int32_t ReadUstxFile(Score *score, const char16_t *path);
void ParseNoteFlags(const char *text, int32_t *g, int32_t *t, int32_t *B, int32_t *W, int32_t *S, int32_t *M,
                    int32_t *R);
