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
#include "tools/io/shown_text.h"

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

// The signals that stop a run and what is said of each. A run stopped by
// any of them removes its unfinished outputs, as it does for an interrupt.
struct StopSignal {
  int number;
  const char* said;
};
constexpr StopSignal kStopSignals[] = {
    {SIGINT, "orvane: interrupted (SIGINT)\n"},
    {SIGTERM, "orvane: terminated (SIGTERM)\n"},
    {SIGHUP, "orvane: stopped: the terminal hung up (SIGHUP)\n"},
    {SIGPIPE, "orvane: stopped: a pipe it wrote to was closed (SIGPIPE)\n"},
    {SIGUSR1, "orvane: stopped by SIGUSR1\n"},
    {SIGALRM, "orvane: stopped: its time ran out (SIGALRM)\n"},
};

// Only async-signal-safe calls: unlink, write, _exit.
extern "C" void OnInterrupt(int signal) {
  for (Slot& slot : slots) {
    if (slot.used == 0) continue;
    unlink(slot.temporary);
    WriteText("orvane: ");
    WriteText(slot.target);
    WriteText(" was not written: the unfinished output was removed\n");
  }
  for (const StopSignal& stop : kStopSignals) {
    if (stop.number == signal) WriteText(stop.said);
  }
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
  for (const StopSignal& stop : kStopSignals) {
    sigaddset(&action.sa_mask, stop.number);
  }
  for (const StopSignal& stop : kStopSignals) {
    // A signal the caller set to be ignored stays ignored: nohup's SIGHUP,
    // a background job's SIGINT, a pipeline's SIGPIPE (whose writes then
    // fail, and are reported as failed writes).
    struct sigaction before {};
    if (sigaction(stop.number, nullptr, &before) == 0 &&
        before.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(stop.number, &action, nullptr);
  }
}

namespace {

// The file a link names, through every link on the way; `target` itself
// when it is no link.
std::string LinkedFile(const std::string& target) {
  std::string path = target;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat link {};
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
    std::error_code unreadable;
    std::filesystem::path next =
        std::filesystem::read_symlink(path, unreadable);
    if (unreadable) break;
    if (next.is_relative()) {
      next = std::filesystem::path(path).parent_path() / next;
    }
    path = next.string();
  }
  return path;
}

}  // namespace

bool ReplacingFile::Replaceable(const std::string& target, std::string& error) {
  struct stat status {};
  if (stat(target.c_str(), &status) != 0) return true;
  if (S_ISDIR(status.st_mode)) {
    error = "it is a folder";
    return false;
  }
  if (S_ISREG(status.st_mode) && status.st_nlink > 1) {
    error = "it has " + std::to_string(status.st_nlink - 1) +
            " other hard link" + (status.st_nlink > 2 ? "s" : "") +
            ", which a new file in its place would leave holding the old "
            "content; remove the other links, or write to another name";
    return false;
  }
  return true;
}

bool ReplacingFile::Open(const std::string& target, std::string& error) {
  Discard();
  targetPath = target;
  if (!Replaceable(target, error)) return false;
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
  finalPath = LinkedFile(target);
  struct stat old {};
  const bool replacing = stat(finalPath.c_str(), &old) == 0;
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
  // Escaped here: the handler that says it may only write bytes.
  slot = Register(temporaryPath, ShownText(targetPath));
  if (replacing) {
    // The file in its place keeps the old one's access: answers are
    // patient-level data, and a file kept from others must stay so. The
    // owner is kept where this user may give a file away (root), else the
    // group where this user belongs to it; the owner first, since changing
    // it clears the set-user bits the mode then puts back.
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
      [[maybe_unused]] const int groupKept =
          fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    fchmod(fd, old.st_mode & 07777);
  } else {
    // The permissions a new file gets, not mkstemp's 0600.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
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
