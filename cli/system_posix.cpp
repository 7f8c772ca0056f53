/*
 * Gives the command line its POSIX side: paths, terminal output, Ctrl-C and the process entry
 * point. UTF-8 text goes to the system byte for byte, without conversion. The FileBeside methods
 * share handle_ and run in order: CreateNew stores the descriptor there, Write fills the file, and
 * Commit syncs, closes and renames it. Drop closes and deletes a file that is still open, and does
 * nothing once handle_ is -1.
 */
#include "system.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cli {

std::atomic<bool> gInterrupted{false};

namespace {
// Only sets a flag, because little else is allowed inside a signal handler; running work has to
// poll it.
extern "C" void OnInterrupt(int) { gInterrupted = true; }
}  // namespace

std::filesystem::path PathOf(const std::string &utf8) { return std::filesystem::path(utf8); }
std::string Utf8Of(const std::filesystem::path &path) { return path.string(); }

std::FILE *OpenFile(const std::string &utf8, const char *mode) { return std::fopen(utf8.c_str(), mode); }

std::string FolderWriteProblem(const std::filesystem::path &folder) {
  if (access(folder.c_str(), W_OK) == 0) return {};
  return std::strerror(errno);
}

bool IsTerminal(std::FILE *stream) { return isatty(fileno(stream)); }

void Write(std::FILE *stream, const std::string &utf8) { std::fwrite(utf8.data(), 1, utf8.size(), stream); }

std::string PathProblem(const std::string &, size_t) { return {}; }

// A file's own permissions do not stop its replacement here, and open files can be.
std::string ReplaceProblem(const std::string &) { return {}; }

struct InterruptCatcher::Saved {
  struct sigaction previous;
};

InterruptCatcher::InterruptCatcher() : saved_(new Saved{}) {
  // The zeroed flags leave out SA_RESTART, so Ctrl-C can make a blocked call fail with EINTR,
  // which FileBeside::Write retries.
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &saved_->previous);
}

InterruptCatcher::~InterruptCatcher() {
  sigaction(SIGINT, &saved_->previous, nullptr);
  delete saved_;
}

std::string ProcessIdText() { return std::to_string(getpid()); }

int FileBeside::CreateNew(const std::string &path, std::string &error) {
  // O_EXCL refuses an existing name, reported as 0 with `error` untouched, so that a taken name
  // differs from a real failure (-1).
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    handle_ = fd;
    return 1;
  }
  if (errno == EEXIST) return 0;
  error = std::strerror(errno);
  return -1;
}

bool FileBeside::Write(const void *data, size_t size, std::string &error) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t done = write(static_cast<int>(handle_), p, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    // A write may take only part of the data; the loop goes on with the rest.
    p += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

bool FileBeside::Commit(std::string &error) {
  const int fd = static_cast<int>(handle_);
  // On disk before the name is given, so that no crash leaves a short file under it.
  if (fsync(fd) != 0) {
    error = std::strerror(errno);
    Drop();
    return false;
  }
  // Given up before the close, so that a later Drop cannot close the descriptor twice; the failure
  // path below therefore unlinks the file itself.
  handle_ = -1;
  if (close(fd) != 0 || rename(tempPath_.c_str(), path_.c_str()) != 0) {
    error = std::strerror(errno);
    unlink(tempPath_.c_str());
    return false;
  }
  // The new name itself reaches the disk with its folder.
  std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  // A bare name such as "out.wav" has no parent part and lies in the current folder.
  if (folder.empty()) folder = ".";
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  tempPath_.clear();
  return true;
}

void FileBeside::Drop() {
  if (handle_ < 0) return;
  close(static_cast<int>(handle_));
  handle_ = -1;
  unlink(tempPath_.c_str());
}

}  // namespace cli

int main(int argc, char **argv) { return cli::Main(argc, argv); }
