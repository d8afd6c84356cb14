#ifndef ORVANE_TOOLS_IO_OUTPUT_PATHS_H_
#define ORVANE_TOOLS_IO_OUTPUT_PATHS_H_

#include <string>
#include <vector>

namespace orvane::cli {

// One file a command will write, as the command line named it.
struct NamedOutput {
  // The option that names it: "--output", "--report", "--summary".
  std::string option;
  // "-" for the standard stream the option stands for, whose identity is
  // that of standard output for "--output" (the others' "-" is stderr, and
  // is not checked).
  std::string path;
};

// Checks, before anything is written, that no output is the input (by
// device and inode, so that a link, another spelling or standard input
// redirected from the file is found too) or another output, and that each
// can be replaced (ReplacingFile::Replaceable). `input` is a path or "-"
// for standard input. Empty when the outputs may be written; else the one
// line that says why not, naming the options.
std::string OutputsRefusal(const std::string& input,
                           const std::vector<NamedOutput>& outputs);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_IO_OUTPUT_PATHS_H_
