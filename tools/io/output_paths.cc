/*
 * Decides, before a command writes anything, whether its outputs may be written. The input and
 * each output are reduced to an identity, by fstat for a standard stream and by stat for a path,
 * and an output that equals the input or an earlier output is refused. A terminal, a pipe or a
 * folder has no identity and takes no part in the comparisons, but an output named by a path must
 * still pass ReplacingFile::Replaceable. The first refusal found is returned.
 */
#include "tools/io/output_paths.h"

#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "tools/io/output_file.h"

namespace orvane::cli {
namespace {

// What a path stands for: an existing file by its device and inode, or the
// place a new one would be made at, by its path with every link and ".."
// resolved.
struct Identity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string place;

  bool operator==(const Identity& other) const {
    if (exists != other.exists) return false;
    return exists ? device == other.device && inode == other.inode
                  : place == other.place;
  }
};

// Only regular files are told apart: a terminal or a pipe that is both
// standard input and standard output is no file to overwrite.
std::optional<Identity> OfDescriptor(int descriptor) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  Identity identity;
  identity.exists = true;
  identity.device = status.st_dev;
  identity.inode = status.st_ino;
  return identity;
}

// stat follows links, so a link gets the identity of the file it names. When stat fails, whatever
// the reason, the path is treated as a file yet to be made.
std::optional<Identity> OfPath(const std::string& path) {
  Identity identity;
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) return std::nullopt;
    identity.exists = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    return identity;
  }
  std::error_code unresolved;
  const std::filesystem::path whole =
      std::filesystem::absolute(path, unresolved);
  identity.place =
      std::filesystem::weakly_canonical(whole, unresolved).string();
  // After an error weakly_canonical returns an empty path, and two such outputs would pass for one
  // file. The lexical form keeps different paths apart.
  if (unresolved) identity.place = whole.lexically_normal().string();
  return identity;
}

std::string Shown(const NamedOutput& output) {
  return output.path == "-" ? output.option + " (standard output)"
                            : output.option + " " + output.path;
}

}  // namespace

std::string OutputsRefusal(const std::string& input,
                           const std::vector<NamedOutput>& outputs) {
  const std::optional<Identity> read =
      input == "-" ? OfDescriptor(STDIN_FILENO) : OfPath(input);
  std::vector<std::optional<Identity>> written;
  for (const NamedOutput& output : outputs) {
    std::optional<Identity> identity;
    if (output.path != "-") {
      identity = OfPath(output.path);
    } else if (output.option == "--output") {
      identity = OfDescriptor(STDOUT_FILENO);
    }
    if (identity && read && *identity == *read) {
      return Shown(output) + " is the input " +
             (input == "-" ? std::string("(standard input)") : input) +
             ": writing it would destroy what is being read; nothing was "
             "written";
    }
    // `written` gets one entry per output, empty ones included, so index i names the same output
    // in both lists.
    for (std::size_t i = 0; i < written.size(); ++i) {
      if (identity && written[i] && *identity == *written[i]) {
        return Shown(output) + " and " + Shown(outputs[i]) +
               " are the same file: one would overwrite the other; nothing "
               "was written";
      }
    }
    std::string why;
    if (output.path != "-" && !ReplacingFile::Replaceable(output.path, why)) {
      return "cannot write " + Shown(output) + ": " + why +
             "; nothing was written";
    }
    written.push_back(identity);
  }
  return std::string();
}

}  // namespace orvane::cli
