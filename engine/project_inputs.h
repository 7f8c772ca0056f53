// Whether a path names one of the files a project is read from.
#pragma once
#include <cstdint>

struct SorLibProjectRec;

// SORLIB_ERR_EXPORT_IS_INPUT (with *index, when not null, the first input it is) when
// `path` is by its identity one of the project's inputs; SORLIB_OK when it is none or
// names no file; NO_MEMORY.
int32_t FindProjectInput(const SorLibProjectRec *project, const char16_t *path, int32_t *index);
