#include "tools/io/output_file.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/cli/commands.h"

namespace orvane::cli {
namespace {

// The unfinished files the interrupt handler removes. Written by the main
// thread only; a slot's path is complete before `used` is set.
constexpr int kSlots = 16;
constexpr std::size_t kPathRoom = 4096;
struct Slot {
  volatile std::sig_atomic_t used = 0;
  char temporary[kPathRoom] = {};
  char target[kPathRoom] = {};
};
Slot slots[kSlots];

void WriteText(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t written = write(STDERR_FILENO, text, left);
    if (written <= 0) return;
    text += written;
    left -= static_cast<std::size_t>(written);
  }
}

// Only async-signal-safe calls: unlink, write, _exit.
extern "C" void OnInterrupt(int signal) {
  for (Slot& slot : slots) {
    if (slot.used == 0) continue;
    unlink(slot.temporary);
    WriteText("orvane: ");
    WriteText(slot.target);
    WriteText(" was not written: the unfinished output was removed\n");
  }
  WriteText(signal == SIGINT ? "orvane: interrupted (SIGINT)\n"
                             : "orvane: terminated (SIGTERM)\n");
  _exit(128 + signal);
}

int Register(const std::string& temporary, const std::string& target) {
  if (temporary.size() >= kPathRoom || target.size() >= kPathRoom) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].used != 0) continue;
    std::memcpy(slots[i].temporary, temporary.c_str(), temporary.size() + 1);
    std::memcpy(slots[i].target, target.c_str(), target.size() + 1);
    slots[i].used = 1;
    return i;
  }
  return -1;
}

void Unregister(int& slot) {
  if (slot >= 0) slots[slot].used = 0;
  slot = -1;
}

}  // namespace

void InstallInterruptHandling() {
  // Open the lowest free descriptors the way their use cannot succeed.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened != fd && opened >= 0) close(opened);
  }
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool ReplacingFile::Open(const std::string& target, std::string& error) {
  Discard();
  targetPath = target;
  struct stat status {};
  if (stat(target.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    file = std::fopen(target.c_str(), "wb");
    if (file == nullptr) {
      error = std::strerror(errno);
      return false;
    }
    return true;
  }
  // A link is followed: the file it names is replaced, the link stays.
  finalPath = target;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat link {};
    if (lstat(finalPath.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
    std::error_code unreadable;
    std::filesystem::path next =
        std::filesystem::read_symlink(finalPath, unreadable);
    if (unreadable) break;
    if (next.is_relative()) {
      next = std::filesystem::path(finalPath).parent_path() / next;
    }
    finalPath = next.string();
  }
  const std::size_t slash = finalPath.rfind('/');
  const std::string folder = slash == std::string::npos
                                 ? std::string()
                                 : finalPath.substr(0, slash + 1);
  const std::string name =
      slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
  std::string pattern = folder + "." + name + ".orvane-unfinished-XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  temporaryPath = pattern;
  slot = Register(temporaryPath, targetPath);
  // The permissions a new file gets, not mkstemp's 0600.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  file = fdopen(fd, "wb");
  if (file == nullptr) {
    error = std::strerror(errno);
    close(fd);
    Discard();
    return false;
  }
  return true;
}

bool ReplacingFile::Commit(std::string& error) {
  if (file == nullptr) {
    error = "not open";
    return false;
  }
  bool ok = std::fflush(file) == 0 && std::ferror(file) == 0;
  int failure = errno;
  if (ok && !temporaryPath.empty() && fsync(fileno(file)) != 0 &&
      errno != EINVAL) {
    ok = false;
    failure = errno;
  }
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  file = nullptr;
  if (ok && !temporaryPath.empty() &&
      std::rename(temporaryPath.c_str(), finalPath.c_str()) != 0) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    error = failure != 0 ? std::strerror(failure) : "write error";
    Discard();
    return false;
  }
  Unregister(slot);
  temporaryPath.clear();
  return true;
}

void ReplacingFile::Discard() {
  if (file != nullptr) {
    std::fclose(file);
    file = nullptr;
  }
  if (!temporaryPath.empty()) {
    unlink(temporaryPath.c_str());
    temporaryPath.clear();
  }
  Unregister(slot);
}

int FinishStandardOutput(int exitCode) {
  std::cout.flush();
  const bool streamFailed = !std::cout.good();
  errno = 0;
  const bool stdioFailed = std::fflush(stdout) != 0 || std::ferror(stdout);
  const int failure = errno;
  if (!streamFailed && !stdioFailed) return exitCode;
  std::fprintf(stderr, "orvane: writing standard output failed%s%s\n",
               failure != 0 ? ": " : "",
               failure != 0 ? std::strerror(failure) : "");
  return exitCode == kExitOk ? kExitDataProblem : exitCode;
}

}  // namespace orvane::cli
