/*
 * Turns a run's figures into text held in memory, then passes the finished text to one shared
 * writer. That writer sends it to stderr, or to a file through ReplacingFile, where Commit comes
 * only after a full write. A file that fails is discarded, with the reason on stderr and false
 * returned.
 */
#include "tools/group/group_summary.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "tools/io/output_file.h"

namespace orvane::cli::grouping {
namespace {

// Writes a whole text to `path` ("-" for stderr), appearing only when
// complete. False after saying why not.
bool WriteWhole(const std::string& path, const std::string& text,
                const char* what) {
  if (path == "-") {
    std::fwrite(text.data(), 1, text.size(), stderr);
    return true;
  }
  ReplacingFile file;
  std::string error;
  bool written = file.Open(path, error);
  if (written) {
    // A short fwrite need not set errno, so a stale value is cleared first and EIO stands in if it
    // stays 0.
    errno = 0;
    written =
        std::fwrite(text.data(), 1, text.size(), file.stream()) == text.size();
    if (!written) error = std::strerror(errno != 0 ? errno : EIO);
  }
  if (written) written = file.Commit(error);
  if (!written) {
    file.Discard();
    std::fprintf(stderr, "orvane: cannot write the %s %s: %s\n", what,
                 ShownText(path).c_str(), error.c_str());
  }
  return written;
}

}  // namespace

bool WriteSummary(const GroupOptions& options, const RunFigures& figures) {
  // Quiet drops only a summary bound for stderr; one with a file path is still written.
  if (options.quiet && options.summary == "-") return true;
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* memory = open_memstream(&text, &size);
  if (memory == nullptr) throw std::bad_alloc();
  PrintCompareSummary(figures, options.summaryFormat == "json", memory);
  // Closing flushes the stream and settles text and size, so neither is read before this.
  std::fclose(memory);
  const std::string summary(text, size);
  std::free(text);
  return WriteWhole(options.summary, summary, "summary");
}

bool WriteReport(const std::string& path, const RunFigures& figures) {
  return WriteWhole(path, ReportPage(figures), "report");
}

}  // namespace orvane::cli::grouping
