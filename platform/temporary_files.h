// Temporary files written beside the file they will replace, named so that no two
// writers share one and so that those a killed process left can be found again.
#pragma once
#include <cstdint>
#include <string>

namespace sorane {

// path + ".<process id>-<counter>" + suffix: no other writer, in this process or another,
// uses this name now.
std::u16string TemporaryNameBeside(const std::u16string &path, const char16_t *suffix);
// The most units that TemporaryNameBeside puts between the path and the suffix.
constexpr size_t kTemporaryNameRoom = 1 + 10 + 1 + 10;

// The file name a temporary of that form stands in for and the id of its process; false
// for any other name.
bool ParseTemporaryName(const std::u16string &name, const char16_t *suffix, std::u16string *target, uint32_t *owner);

// Removes the temporaries in `folder` (ending in a separator, or empty for the current
// folder) whose process no longer runs: those of `target`, or, when targetEnd is true,
// of every file name ending in `target`. Those of live processes, this one included,
// are someone's work in hand and stay.
void RemoveStaleTemporaries(const std::u16string &folder, const std::u16string &target, bool targetEnd,
                            const char16_t *suffix);

}  // namespace sorane
