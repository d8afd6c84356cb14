#ifndef ORVANE_TOOLS_IO_OUTPUT_FILE_H_
#define ORVANE_TOOLS_IO_OUTPUT_FILE_H_

#include <cstdio>
#include <string>

namespace orvane::cli {

// Makes SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR1 and SIGALRM end the
// program cleanly: every unfinished output file is removed, stderr says so,
// and the exit code is 128 + the signal (130, 143, 129, 141, 138, 142). A
// signal that was ignored when the program started stays ignored. Also makes
// sure descriptors 0, 1 and 2 are open, so that no file the program opens takes
// the place of a closed standard stream: a closed one is replaced by /dev/null
// opened the wrong way round, so that every use of it fails and is reported.
// Call once, first thing.
void InstallInterruptHandling();

// An output file that appears at its path only when it is complete: the
// text goes to a temporary file beside the target, which Commit() renames
// into place. Until then the target keeps what it held (or stays absent);
// an interrupt, a failed write or Discard() removes the temporary file.
// A target that exists and is not a regular file (a device, a pipe) is
// written directly; a link to a file replaces that file and stays a link.
// The file that replaces another keeps its mode, and its owner and group
// where this user may set them. A target with other hard links is refused:
// replacing it would leave the other names with the old content.
class ReplacingFile {
 public:
  ReplacingFile() = default;
  ~ReplacingFile() { Discard(); }
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // False, with the reason in `error`, when no file can be created there.
  bool Open(const std::string& target, std::string& error);
  // False, with the reason in `error`, when Open would refuse `target` as
  // it is now (a folder, a file with other hard links): for a command to
  // check every output it will write before it begins.
  static bool Replaceable(const std::string& target, std::string& error);
  std::FILE* stream() const { return file; }
  // Flushes and closes the file and renames it into place. False, with the
  // reason in `error`, when any write failed; the target is then left as
  // it was.
  bool Commit(std::string& error);
  // Removes the unfinished file.
  void Discard();

 private:
  std::FILE* file = nullptr;
  std::string targetPath;
  // Where the file is renamed to: the target, or the file a link names.
  std::string finalPath;
  std::string temporaryPath;
  // The slot of the interrupt handler's list that names the file, or -1.
  int slot = -1;
};

// Flushes standard output (C stdio and std::cout) and says on stderr when
// anything written to it failed. Returns `exitCode`, or 1 after a failure.
int FinishStandardOutput(int exitCode);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_IO_OUTPUT_FILE_H_
