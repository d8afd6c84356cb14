#ifndef ORVANE_TOOLS_GROUP_ANSWER_OUTPUT_H_
#define ORVANE_TOOLS_GROUP_ANSWER_OUTPUT_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli/commands.h"
#include "tools/group/group_job.h"
#include "tools/io/output_file.h"
#include "tools/io/shown_text.h"
#include "tools/io/spell_input.h"

namespace orvane::cli::grouping {

// Where the answers go: standard output, or a file that appears at its path
// only once every answer is in it. Until then the answers are in a
// temporary file beside it, which this object removes, with its handle
// closed, however the run ends before (a refusal, a failed write, an
// exception); an interrupt removes it too.
class AnswerOutput {
 public:
  AnswerOutput() = default;
  AnswerOutput(const AnswerOutput&) = delete;
  AnswerOutput& operator=(const AnswerOutput&) = delete;

  // "-" for standard output. False after saying why the file cannot be
  // made.
  bool Open(const std::string& path) {
    name = path == "-" ? "stdout" : path;
    if (path == "-") return true;
    std::string error;
    if (!file.Open(path, error)) {
      std::fprintf(stderr, "orvane: cannot write %s: %s\n",
                   ShownText(path).c_str(), error.c_str());
      return false;
    }
    out = file.stream();
    buffer = std::make_unique<char[]>(kBufferBytes);
    std::setvbuf(out, buffer.get(), _IOFBF, kBufferBytes);
    return true;
  }

  // The first write that fails stops the run: nothing after it would
  // reach the output.
  void Put(const std::string& text) {
    if (writeError != 0 || text.empty()) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
      writeError = errno != 0 ? errno : EIO;
    }
  }
  bool failed() const { return writeError != 0; }

  // For an input that could not be read to its end: an output file is
  // removed unfinished, and the target keeps what it held; standard output
  // keeps what it was given. Says so, naming the last line answered.
  void Abandon(const std::string& inputName, uint64_t answeredLine) {
    const std::string unanswered =
        answeredLine == 0
            ? "no line of " + inputName + " was answered"
            : "the lines of " + inputName + " after line " +
                  std::to_string(answeredLine) + " were not answered";
    if (out == stdout) {
      std::fflush(out);
      std::fprintf(stderr, "orvane: %s\n", ShownText(unanswered).c_str());
      return;
    }
    file.Discard();
    std::fprintf(stderr, "orvane: %s; %s was left as it was\n",
                 ShownText(unanswered).c_str(), ShownText(name).c_str());
  }

  // Flushes standard output, or puts the file in place. False after saying
  // what failed; the target is then left as it was.
  bool Finish() {
    if (writeError == 0 && out == stdout &&
        (std::fflush(out) != 0 || std::ferror(out) != 0)) {
      writeError = errno != 0 ? errno : EIO;
    }
    std::string commitError;
    if (writeError == 0 && out != stdout && !file.Commit(commitError)) {
      writeError = -1;
    }
    if (writeError == 0) return true;
    file.Discard();
    const std::string reason =
        writeError > 0 ? std::strerror(writeError) : commitError;
    if (out == stdout) {
      std::fprintf(stderr,
                   "orvane: writing stdout failed: %s; grouping "
                   "stopped there\n",
                   reason.c_str());
      // Reported here; the final check of standard output need not again.
      std::clearerr(stdout);
    } else {
      std::fprintf(stderr,
                   "orvane: writing %s failed: %s; grouping stopped and %s "
                   "was left as it was\n",
                   ShownText(name).c_str(), reason.c_str(),
                   ShownText(name).c_str());
    }
    return false;
  }

 private:
  static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

  std::string name;
  // The file's stdio buffer, declared before it: the stream writes into it
  // until the file is closed.
  std::unique_ptr<char[]> buffer;
  ReplacingFile file;
  std::FILE* out = stdout;
  int writeError = 0;
};

// The output's shape, from the options and the input's: kExitOk, or the
// exit code after saying why the options do not go together.
int ChooseOutput(const GroupOptions& options, const SpellInput& input,
                 Context& context);

// The input columns that --keep names (by their names in the file), each
// once, in the order given. False after naming one the header lacks.
bool KeptColumns(const std::vector<std::string>& names, Context& context);

// CSV output: every column of the header has a name of its own. A program
// that reads the rows by name would take one column of a twice-used name for
// the other, and could not name an empty one. False after saying which.
bool OutputHeaderIsSound(const Context& context);

// The input's notes on its header, and the CSV output's header row.
void WriteHeader(const SpellInput& input, const Context& context,
                 AnswerOutput& output);

}  // namespace orvane::cli::grouping

#endif  // ORVANE_TOOLS_GROUP_ANSWER_OUTPUT_H_
