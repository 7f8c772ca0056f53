// Why the system refused a call: the reason that errno (POSIX) or GetLastError
// (Windows) gave, kept so that a refused open can be told as one ("permission denied")
// rather than as a file that is missing or damaged.
#pragma once
#include <cstdint>

namespace sorane {

// The few reasons the engine tells apart; every other is kOther, with its number kept.
enum class SystemErrorKind : uint8_t {
  kNone,          // no failure recorded
  kNotFound,      // the file or a folder on its path does not exist
  kAccessDenied,  // refused by permissions, a read-only file system, or (Windows) held open without sharing
  kIsFolder,      // a folder where a file was asked for
  kNoSpace,       // the disk or the user's quota is full
  kOther,
};

struct SystemError {
  SystemErrorKind kind = SystemErrorKind::kNone;
  int32_t code = 0;  // errno, or GetLastError's value
};

// The failure of the last call of this thread to OpenFile, FlushFileToDisk,
// CreateFolders, RemoveFile, RenameFile, ResolvedPath, ListDirectory,
// ReadLastWriteTime or ReadFileIdentity that failed. A call that succeeds leaves it as
// it was, as errno does: clear it before the calls whose failure is to be told.
// Queries that answer no (PathExists, IsDirectory, KindOfPath) never set it. Per
// thread, so the analysis workers never see each other's.
SystemError LastSystemError();
void ClearLastSystemError();

// Records the system's own reason of the failure that just happened (errno or
// GetLastError, read now), or one given outright; for the platform files.
void RecordSystemError();
void RecordSystemError(int32_t code);
// A failure the engine finds itself (a folder where the file should be), as this
// system's number for it; and an earlier failure put back after a clean-up that failed.
void RecordSystemError(SystemErrorKind kind);
void RecordSystemError(const SystemError &error);

// The kind of a system error number of this system.
SystemErrorKind SystemErrorKindOf(int32_t code);

}  // namespace sorane
