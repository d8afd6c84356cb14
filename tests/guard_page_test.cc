// Host buffers placed so that the byte after their capacity is the first
// byte of a page the process may not touch: a write one past the end faults
// at once, in any build and without a sanitizer. Every example request is
// answered at every capacity from below the minimum up to its full length
// plus one, and the schema at every capacity from 0, and each count and
// content is checked against the buffer rules of the public header.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/built_module.h"
#include "tests/support/example_requests.h"

namespace orvane::testing {
namespace {

constexpr uint64_t kMinimumCapacity = 256;
// What host memory holds before a call; the bytes in front of a buffer must
// keep it.
constexpr char kUnwritten = static_cast<char>(0xA5);
constexpr std::size_t kLeadIn = 64;

// A readable and writable area followed by an inaccessible page. Buffers are
// placed at the end of the area, so the byte after the last one faults.
class GuardedMemory {
 public:
  explicit GuardedMemory(std::size_t largestCapacity)
      : pageSize(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))),
        usableSize((largestCapacity + kLeadIn + pageSize - 1) / pageSize *
                   pageSize) {
    void* mapping = mmap(nullptr, usableSize + pageSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
      ADD_FAILURE() << "mmap: " << std::strerror(errno);
      return;
    }
    area = static_cast<char*>(mapping);
    if (mprotect(area + usableSize, pageSize, PROT_NONE) != 0) {
      ADD_FAILURE() << "mprotect: " << std::strerror(errno);
    }
  }
  ~GuardedMemory() {
    if (area != nullptr) munmap(area, usableSize + pageSize);
  }
  GuardedMemory(const GuardedMemory&) = delete;
  GuardedMemory& operator=(const GuardedMemory&) = delete;

  bool ready() const { return area != nullptr; }

  // A buffer of `capacity` bytes that ends where the guard page begins, with
  // it and the bytes in front of it set to kUnwritten. Capacity 0 gives the
  // guard page's own address.
  char* Place(std::size_t capacity) {
    char* buffer = area + usableSize - capacity;
    std::memset(buffer - kLeadIn, kUnwritten, capacity + kLeadIn);
    return buffer;
  }

  static bool Untouched(const char* from, std::size_t count) {
    return std::all_of(from, from + count,
                       [](char c) { return c == kUnwritten; });
  }

 private:
  std::size_t pageSize;
  std::size_t usableSize;
  char* area = nullptr;
};

// A call's count and buffer against the complete answer `whole`: below
// `minimum` the count is 0 and nothing is written; a text that fits is
// followed by a NUL and counted with it; a longer one is cut to capacity - 1
// bytes, ended by a NUL, and counted at its full length.
::testing::AssertionResult AnswerAt(const std::string& whole,
                                    std::size_t capacity, uint64_t minimum,
                                    int count, const char* buffer) {
  const std::size_t length = whole.size();
  auto failure = [&] {
    return ::testing::AssertionFailure()
           << "capacity " << capacity << ", count " << count << ", length "
           << length << ": ";
  };
  if (!GuardedMemory::Untouched(buffer - kLeadIn, kLeadIn)) {
    return failure() << "wrote in front of the buffer";
  }
  if (capacity < minimum) {
    if (count != 0) return failure() << "a refused buffer did not answer 0";
    if (!GuardedMemory::Untouched(buffer, capacity)) {
      return failure() << "a refused buffer was written to";
    }
    return ::testing::AssertionSuccess();
  }
  if (length < capacity) {
    if (static_cast<std::size_t>(count) != length + 1) {
      return failure() << "a fitting answer is counted without its NUL";
    }
    if (std::string(buffer, length + 1) != whole + '\0') {
      return failure() << "the buffer holds " << std::string(buffer, length);
    }
    if (!GuardedMemory::Untouched(buffer + length + 1, capacity - length - 1)) {
      return failure() << "wrote after the NUL";
    }
    return ::testing::AssertionSuccess();
  }
  if (static_cast<std::size_t>(count) != length) {
    return failure() << "a cut answer is not counted at its full length";
  }
  if (capacity > 0 &&
      std::string(buffer, capacity) != whole.substr(0, capacity - 1) + '\0') {
    return failure() << "the buffer holds " << std::string(buffer, capacity);
  }
  return ::testing::AssertionSuccess();
}

struct Request {
  std::string name;
  std::string text;
};

// Every line of examples/*.jsonl (not the expected answers).
std::vector<Request> ExampleRequests() {
  const std::vector<std::filesystem::path> files =
      orvane::testing::ExampleRequestFiles(ORVANE_EXAMPLES_DIR);
  std::vector<Request> requests;
  for (const auto& file : files) {
    std::ifstream in(file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (line.empty()) continue;
      requests.push_back(
          {file.filename().string() + ":" + std::to_string(number), line});
    }
  }
  return requests;
}

// An APC spell of a dozen episodes whose codes are all invalid: an answer
// over two pages long, full of errors that echo escaped values.
std::string LargeRequest() {
  std::string request = R"({"Group":"APC","Spell":{"Id":"S-L","Episodes":[)";
  for (int i = 0; i < 12; ++i) {
    if (i > 0) request += ',';
    request += R"({"Id":"E)" + std::to_string(i) +
               R"(","PROCODET":"RQ7","SEX":"\t9","Age":"\"x\"",)"
               R"("Diagnosis":["Q\\1","","\u0001"],"Procedure":["P\n1"]})";
  }
  return request + "]}}";
}

// Requests whose answers the examples may not produce: control characters,
// quotes and backslashes that are escaped in the answer (so a cut can fall
// inside an escape), bytes outside ASCII, a page-crossing answer, and the
// shapes that are answered "{}".
std::vector<Request> OwnRequests() {
  return {
      {"escapes",
       R"({"Group":"APC","Spell":{"Id":"q\"uote\\","Episodes":[{)"
       R"("Id":"\u0001\n\t\u001f","SEX":"\"\\/\b\f\r","Age":"\u00e9€",)"
       R"("Diagnosis":["","\u0000x"],"Procedure":["\u007f"]}]},)"
       R"("ExtraEpisodeItems":["SEX","Age","Diagnosis"]})"},
      {"large", LargeRequest()},
      {"unknown mode", R"({"Group":"apc","Spell":{"Episodes":[{"Id":"E"}]}})"},
      {"no episodes", R"({"Group":"NAC","Spell":{"Id":"N"}})"},
      {"no group", R"({"Spell":{"Id":"S"}})"},
      {"not JSON", R"({"Group":"APC",)"},
  };
}

class GuardPageTest : public ::testing::Test {
 protected:
  BuiltModule module;
};

TEST_F(GuardPageTest, EveryRequestAtEveryCapacity) {
  ASSERT_TRUE(module.CS_Prepare(ORVANE_SAMPLE_DIR))
      << "the sample data in " << ORVANE_SAMPLE_DIR << " does not prepare";
  std::vector<Request> requests = ExampleRequests();
  ASSERT_FALSE(requests.empty()) << "no requests in " << ORVANE_EXAMPLES_DIR;
  for (Request& own : OwnRequests()) requests.push_back(std::move(own));

  for (const Request& request : requests) {
    SCOPED_TRACE(request.name);
    const std::string whole = module.Process(request.text);
    ASSERT_FALSE(whole.empty());
    GuardedMemory memory(std::max<std::size_t>(whole.size() + 1, 4096));
    ASSERT_TRUE(memory.ready());
    EXPECT_EQ(module.CS_Process(0, request.text.c_str(), nullptr, 4096), 0);
    const std::size_t last = std::max<std::size_t>(whole.size() + 1, 256);
    for (std::size_t capacity = 0; capacity <= last; ++capacity) {
      char* buffer = memory.Place(capacity);
      const int count =
          module.CS_Process(0, request.text.c_str(), buffer, capacity);
      const auto checked =
          AnswerAt(whole, capacity, kMinimumCapacity, count, buffer);
      if (!checked) {
        ADD_FAILURE() << checked.message();
        break;
      }
    }
  }
}

TEST_F(GuardPageTest, SchemaAtEveryCapacity) {
  struct Case {
    const char* name;
    std::string folder;
    bool prepared;
  } cases[] = {
      // A failed preparation leaves no modes: the 86-byte document.
      {"no modes", "/nonexistent-reference-folder/", false},
      {"sample data", ORVANE_SAMPLE_DIR, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(module.CS_Prepare(c.folder.c_str()), c.prepared);
    const std::string whole = module.Schema();
    if (!c.prepared) {
      EXPECT_EQ(whole.size(), 86u);
    }
    const int length = static_cast<int>(whole.size());
    EXPECT_EQ(module.CS_GetSchema(nullptr, 0), length);
    EXPECT_EQ(module.CS_GetSchema(nullptr, 4096), length);
    GuardedMemory memory(whole.size() + 1);
    ASSERT_TRUE(memory.ready());
    for (std::size_t capacity = 0; capacity <= whole.size() + 1; ++capacity) {
      char* buffer = memory.Place(capacity);
      const int count = module.CS_GetSchema(buffer, capacity);
      const auto checked = AnswerAt(whole, capacity, 0, count, buffer);
      if (!checked) {
        ADD_FAILURE() << checked.message();
        break;
      }
    }
  }
}

}  // namespace
}  // namespace orvane::testing
