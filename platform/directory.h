// Folder listings, sorted by name so that everything built from them (the alias table
// of a voice bank above all) comes out in the same order on every machine.
#pragma once
#include <string>
#include <vector>

namespace sorane {

enum class EntryKind {
  kFile,       // a regular file, or a name that cannot be opened as anything else
  kDirectory,  // a folder, or a link to one
  kOther,      // a pipe, socket or device: never opened, since reading one may block
};

struct DirectoryEntry {
  std::u16string name;
  EntryKind kind;
};

// Lists the entries of `dir` ("." and ".." left out), sorted by their UTF-16 code
// units. On Linux, names that are not valid UTF-8 or hold a "\" are left out too: the
// engine could not name them again. Returns false when the folder cannot be listed (out is then empty).
bool ListDirectory(const char16_t *dir, std::vector<DirectoryEntry> &out);

// What a path names; kOther also when it names nothing.
EntryKind KindOfPath(const char16_t *path);
bool IsRegularFile(const char16_t *path);
// IsRegularFile for a file about to be read, which tells why not (LastSystemError): the
// system's reason when it cannot see the path (missing, refused), a folder as one. A
// pipe or device is false with no reason recorded: it is there, but is no file to read.
bool CheckRegularFile(const char16_t *path);

}  // namespace sorane
