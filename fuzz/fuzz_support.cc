/*
 * Checks how a call writes its answer into a buffer of limited size. WholeAnswer first fetches the
 * complete text; CheckBoundedAnswer then repeats the same call with a given capacity and compares
 * count and bytes with that text, so the call must give the same answer each time. Any broken rule
 * goes to Fail, which ends the process instead of returning an error. Example requests, from a
 * folder and from the list here, and a file reader supply the input.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "host/answer_fetch.h"
#include "tests/support/example_requests.h"

namespace orvane::fuzzing {
namespace {

// Bytes a buffer holds before the call; any other value past the answer's
// NUL was written by the call.
constexpr char kUnwritten = static_cast<char>(0xA5);

// Enough of a long text to see what went wrong without flooding the log.
constexpr std::size_t kShownBytes = 1500;

// Makes any bytes printable on one line. The backslash is doubled so that a literal \x0a in the
// text cannot be mistaken for an escaped newline. The limit counts input bytes, so the output may
// be up to four times as long.
std::string Escaped(std::string_view text) {
  std::string shown;
  for (std::size_t i = 0; i < text.size() && i < kShownBytes; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      shown += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      shown += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    }
  }
  if (text.size() > kShownBytes) shown += "...";
  return shown;
}

// Holds for a count of zero. A byte the call wrote with the same value as the filler goes
// unnoticed.
bool AllUnwritten(const char* bytes, std::size_t count) {
  return std::all_of(bytes, bytes + count,
                     [](char c) { return c == kUnwritten; });
}

std::string Describe(uint64_t capacity, int count, std::size_t length) {
  return "capacity " + std::to_string(capacity) + ", count " +
         std::to_string(count) + ", answer length " + std::to_string(length);
}

// Requests that reach what the examples may not: escaped and control
// characters echoed in errors (truncation may fall inside an escape), bytes
// outside ASCII, and the shapes that are answered "{}".
const char* const kOwnRequests[] = {
    R"({"Group":"APC","Spell":{"Id":"S1","Episodes":[)"
    R"({"Id":"E1","PROCODET":"RXX","Age":"40","SEX":"1","CLASSPAT":"1",)"
    R"("ADMIMETH":"11","MAINSPEF":"300","TRETSPEF":"300",)"
    R"("Diagnosis":["C34"],"Procedure":["K40","Y53"],"CSNum":"1"},)"
    R"({"Id":"E2","PROCODET":"RXX","Age":"70","SEX":"2","CLASSPAT":"2",)"
    R"("ADMIMETH":"21","MAINSPEF":"100","TRETSPEF":"370",)"
    R"("Diagnosis":["I21","R69"],"Procedure":[],"CSNum":"2="}]},)"
    R"("ExtraSpellItems":["Id","DGVP"],)"
    R"("ExtraEpisodeItems":["Diagnosis","DGVP","Age"]})",
    R"({"Group":"NAC","Spell":{"Id":"N1","Episodes":[{"Id":"A1",)"
    R"("PROCODET":"RXX","Age":"25","SEX":"1","ATTENDED":"5","REFSOURC":"05",)"
    R"("MAINSPEF":"300","TRETSPEF":"370","Diagnosis":["C34"]}]}})",
    R"({"Group":"APC","Spell":{"Id":"q\"uote\\","Episodes":[{)"
    R"("Id":"\u0001\n\t\u001f","SEX":"\"\\/\b\f\r","Age":"\u00e9€",)"
    R"("Diagnosis":["","\u0000x"],"Procedure":["\u007f"],)"
    R"("WardSec":["a\"b"]}]},"ExtraEpisodeItems":["SEX","Age","WardSec"]})",
    R"({"Group":"NAC","Spell":{"Id":"N2"}})",
    R"({"Group":"apc","Spell":{"Id":"S3","Episodes":[{"Id":"E9"}]}})",
    R"({"Spell":{"Id":"S4","Episodes":[{"Id":"E1"}]}})",
    R"({"Group":"APC",)",
    R"({"Group":"APC","Spell":{}} x)",
};

}  // namespace

// Does not return, so callers carry on as if the condition held. The abort is what a fuzzer sees
// as a crash, and the flush gets the message out before it. Only the detail is escaped; the first
// text is printed as it is.
void Fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "\norvane fuzz check failed: %s\n",
               std::string(what).c_str());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %s\n", Escaped(detail).c_str());
  }
  std::fflush(stderr);
  std::abort();
}

std::string WholeAnswer(const BoundedCall& call) {
  std::vector<char> buffer;
  uint64_t length = 0;
  // The limit is the largest possible value, so the size of an answer is no reason here to stop
  // short of the whole text.
  const host::Fetched fetched =
      host::FetchCounted(call, buffer, UINT64_MAX, length);
  if (fetched == host::Fetched::NoAnswer) {
    Fail("no answer, or two calls that disagree on its length");
  }
  if (fetched != host::Fetched::Whole) Fail("the count is saturated");
  // Compares the counted length with the first NUL. If 5 bytes are counted but a NUL stands at
  // index 2, the text is 2 long and the check fails.
  const std::size_t text = std::strlen(buffer.data());
  if (text != length) {
    Fail("a fitting answer is not its text and one NUL: " +
             Describe(buffer.size(), static_cast<int>(length + 1), text),
         std::string_view(buffer.data(), static_cast<std::size_t>(length)));
  }
  return std::string(buffer.data(), text);
}

// Three outcomes are allowed: refused, fitting or cut. For the answer "{}" and a minimum of 1,
// capacity 3 must give count 3 and the full text; capacity 2 must give count 2 with "{" and a NUL.
// A count above zero and no larger than the capacity therefore means fitting, except where the two
// are equal at the answer's own length.
void CheckBoundedAnswer(const BoundedCall& call, const std::string& whole,
                        uint64_t capacity, uint64_t minimumCapacity) {
  const auto size = static_cast<std::size_t>(capacity);
  // Allocated at exactly the given capacity, so a memory checker such as AddressSanitizer can
  // catch a write even one byte past it.
  auto buffer = std::make_unique<char[]>(size);
  std::memset(buffer.get(), kUnwritten, size);
  const int count = call(buffer.get(), capacity);
  const std::size_t length = whole.size();
  const std::string where = Describe(capacity, count, length);
  // Refusal comes before the other cases and means no write at all, not even a NUL.
  if (capacity < minimumCapacity) {
    if (count != 0) Fail("a refused buffer did not answer 0: " + where, whole);
    if (!AllUnwritten(buffer.get(), size)) {
      Fail("a refused buffer was written to: " + where, whole);
    }
    return;
  }
  // Strictly less, because the NUL needs a byte too: an answer as long as the buffer counts as
  // cut.
  if (length < size) {
    if (static_cast<std::size_t>(count) != length + 1) {
      Fail("a fitting answer did not count its NUL: " + where, whole);
    }
    if (std::memcmp(buffer.get(), whole.data(), length) != 0 ||
        buffer[length] != '\0') {
      Fail("a fitting answer differs from the whole answer: " + where,
           std::string_view(buffer.get(), length + 1));
    }
    if (!AllUnwritten(buffer.get() + length + 1, size - length - 1)) {
      Fail("bytes after the NUL were written: " + where, whole);
    }
    return;
  }
  if (static_cast<std::size_t>(count) != length) {
    Fail("a cut answer did not count its full length: " + where, whole);
  }
  // With no bytes there is nothing to compare, and size - 1 below would wrap round to a huge
  // length.
  if (size == 0) return;
  if (std::memcmp(buffer.get(), whole.data(), size - 1) != 0 ||
      buffer[size - 1] != '\0') {
    Fail("a cut answer is not the whole answer's start and a NUL: " + where,
         std::string_view(buffer.get(), size));
  }
}

std::string SampleFolder() { return ORVANE_SAMPLE_DIR; }

const std::vector<std::string>& ExampleRequests() {
  // Built on the first call and kept for the life of the program, so the folder is read once and
  // the returned reference stays valid.
  static const std::vector<std::string> requests = [] {
    std::vector<std::string> found =
        testing::ExampleRequests(ORVANE_EXAMPLES_DIR);
    found.insert(found.end(), std::begin(kOwnRequests), std::end(kOwnRequests));
    return found;
  }();
  return requests;
}

// Binary mode keeps line endings as they are. An empty file gives an empty string; one that cannot
// be opened ends the process.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

}  // namespace orvane::fuzzing
