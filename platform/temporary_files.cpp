/*
 * Builds temporary names that carry their writer's process id, and reads them back to delete
 * leftovers. The sweep trusts ParseTemporaryName to undo what TemporaryNameBeside built, so the
 * two must change together. Both need the same suffix.
 */
#include "platform/temporary_files.h"

#include <atomic>
#include <vector>

#include "platform/directory.h"
#include "platform/path.h"
#include "platform/system.h"
#include "platform/text.h"

namespace sorane {

std::u16string TemporaryNameBeside(const std::u16string &path, const char16_t *suffix) {
  // One counter serves all threads; the atomic step gives concurrent writers of one path different
  // numbers.
  static std::atomic<uint32_t> counter{0};
  const std::string tail = "." + std::to_string(ProcessId()) + "-" + std::to_string(counter.fetch_add(1));
  return path + Utf8ToU16(tail) + suffix;
}

bool ParseTemporaryName(const std::u16string &name, const char16_t *suffix, std::u16string *target,
                        uint32_t *owner) {
  const std::u16string end(suffix);
  if (name.size() <= end.size() || name.compare(name.size() - end.size(), end.size(), end) != 0) return false;
  auto isDigit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
  // Parsed from the end, because the target may itself hold dots, dashes and digits: with suffix
  // ".tmp", "a-1.wav.123-7.tmp" gives target "a-1.wav" and owner 123.
  size_t k = name.size() - end.size();
  const size_t counterEnd = k;
  while (k > 0 && isDigit(name[k - 1])) --k;
  if (k == counterEnd || k == 0 || name[k - 1] != u'-') return false;
  const size_t idEnd = --k;
  while (k > 0 && isDigit(name[k - 1])) --k;
  // Ten digits fit any 32-bit id and cannot overflow the 64-bit sum below; k < 2 would mean an
  // empty target.
  if (k == idEnd || idEnd - k > 10 || k < 2 || name[k - 1] != u'.') return false;
  uint64_t id = 0;
  for (size_t i = k; i < idEnd; ++i) id = id * 10 + static_cast<uint64_t>(name[i] - u'0');
  if (id == 0 || id > 0xffffffffu) return false;
  *target = name.substr(0, k - 1);
  *owner = static_cast<uint32_t>(id);
  return true;
}

void RemoveStaleTemporaries(const std::u16string &folder, const std::u16string &target, bool targetEnd,
                            const char16_t *suffix) {
  std::vector<DirectoryEntry> entries;
  if (!ListDirectory(folder.empty() ? u"." : folder.c_str(), entries)) return;
  const uint32_t self = ProcessId();
  for (const DirectoryEntry &entry : entries) {
    std::u16string of;
    uint32_t owner = 0;
    if (entry.kind != EntryKind::kFile || !ParseTemporaryName(entry.name, suffix, &of, &owner)) continue;
    // With targetEnd the name must be longer than the ending, so one equal to target is left
    // alone.
    const bool mine = targetEnd ? of.size() > target.size() &&
                                      of.compare(of.size() - target.size(), target.size(), target) == 0
                                : of == target;
    if (!mine || owner == self || ProcessIsRunning(owner)) continue;
    RemoveFile((folder + entry.name).c_str());
  }
}

}  // namespace sorane
