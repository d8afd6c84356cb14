// Running out of memory inside one call must end that call, never the host:
// each test runs the module in a child process whose address space is
// limited with setrlimit, sends a request that needs more than is left, and
// checks that the call answers 0 and that the same module then answers an
// ordinary request as before, once the limit is lifted.
//
// AddressSanitizer and ThreadSanitizer reserve terabytes of address space
// for their shadow memory, so under them the limit cannot be set and these
// tests are skipped.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/built_module.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANE_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ORVANE_UNDER_SANITIZER 1
#endif
#endif

namespace {

using orvane::testing::BuiltModule;

const char* const kApcRequest =
    "{\"Group\":\"APC\",\"Spell\":{\"Id\":\"S1\",\"Episodes\":[{\"Id\":\"E1\"}]"
    "}}";

bool UnderSanitizerOrValgrind() {
#ifdef ORVANE_UNDER_SANITIZER
  return true;
#else
  // Valgrind maps its preload objects into every process it runs.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("vgpreload") != std::string::npos) return true;
  }
  return false;
#endif
}

// The address space the process uses now, in bytes.
uint64_t AddressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

bool SetAddressSpaceLimit(rlim_t soft) {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
  limit.rlim_cur = soft;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Runs `body` in a child process and returns its exit status, or -signal
// when a signal ended it. The body's result is the child's exit status.
int InChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1000;
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

// In the child: prepares the module, builds the request, limits the address
// space to what is used now plus `headroom` bytes, and sends the request.
// Exit 0 when the call answered 0 and, with the limit lifted, the ordinary
// request answers as it did before; other codes say what went wrong.
int SendUnderLimit(const std::function<std::string()>& makeRequest,
                   uint64_t headroom) {
  BuiltModule module;
  if (!module.CS_Prepare(ORVANE_SAMPLE_DIR)) return 10;
  const std::string before = module.Process(kApcRequest);
  const std::string request = makeRequest();
  std::vector<char> buffer(1 << 16);
  if (!SetAddressSpaceLimit(AddressSpaceInUse() + headroom)) return 11;
  const int count =
      module.CS_Process(0, request.c_str(), buffer.data(), buffer.size());
  if (!SetAddressSpaceLimit(RLIM_INFINITY)) return 12;
  if (count != 0) return 13;
  if (module.Process(kApcRequest) != before) return 14;
  return 0;
}

class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (UnderSanitizerOrValgrind()) {
      GTEST_SKIP() << "the address space cannot be limited under a sanitizer "
                      "or valgrind";
    }
  }
};

// Arrays nested 24 million deep in an episode's item: the parser's own stack
// (8 bytes a level) and the reader's frames cannot grow in 160 MB. Before
// the parser's stack threw, RapidJSON wrote through the null pointer that
// realloc gave it, and the host died of SIGSEGV.
TEST_F(ResourceTest, DeepNestingOutOfMemoryEndsTheCallOnly) {
  const std::size_t depth = 24u << 20;
  EXPECT_EQ(InChild([&] {
              return SendUnderLimit(
                  [&] {
                    std::string request =
                        "{\"Group\":\"APC\",\"Spell\":{\"Id\":\"S1\","
                        "\"Episodes\":[{\"Id\":\"E1\",\"Diagnosis\":[";
                    request.append(depth, '[');
                    request.append(depth, ']');
                    request += "]}]}}";
                    return request;
                  },
                  uint64_t{160} << 20);
            }),
            0);
}

// An "Id" of 300 MB with 400 MB left: the copy for the parse fits, the item
// does not.
TEST_F(ResourceTest, HugeItemOutOfMemoryEndsTheCallOnly) {
  const std::size_t length = std::size_t{300} << 20;
  EXPECT_EQ(InChild([&] {
              return SendUnderLimit(
                  [&] {
                    std::string request =
                        "{\"Group\":\"APC\",\"Spell\":{\"Id\":\"";
                    request.append(length, 'x');
                    request += "\",\"Episodes\":[{\"Id\":\"E1\"}]}}";
                    return request;
                  },
                  uint64_t{400} << 20);
            }),
            0);
}

}  // namespace

namespace {

// A request whose answer is longer than 2^31 bytes: every extra episode
// item is written again for every episode, as the protocol says.
std::string RequestWithAnswerOf(uint64_t atLeast) {
  const std::string id(1000, 'i');
  const int episodes = 64;
  std::string request =
      "{\"Group\":\"APC\",\"Spell\":{\"Id\":\"S1\",\"Episodes\":[";
  for (int i = 0; i < episodes; ++i) {
    if (i > 0) request += ',';
    request += "{\"Id\":\"" + id + "\"}";
  }
  request += "]},\"ExtraEpisodeItems\":[\"Id\"";
  const uint64_t repeats = atLeast / (episodes * (id.size() + 7)) + 1;
  for (uint64_t i = 0; i < repeats; ++i) request += ",\"Id\"";
  request += "]}";
  return request;
}

// Before the limit the count stayed at 2147483647 whatever the answer's
// length, so a host that offered that many bytes and one more took the
// answer as complete, and held truncated JSON; measuring the answer also
// took time in proportion to its whole length. Now an answer longer than
// the count can report answers 0, with an empty text in the buffer, and
// measuring it stops at the limit.
TEST(AnswerLimitTest, AnAnswerLongerThanTheCountCanReportAnswersZero) {
  BuiltModule module;
  ASSERT_TRUE(module.CS_Prepare(ORVANE_SAMPLE_DIR));
  const std::string request = RequestWithAnswerOf(uint64_t{1} << 32);
  std::vector<char> buffer(1 << 16, '#');
  EXPECT_EQ(module.CS_Process(0, request.c_str(), buffer.data(), buffer.size()),
            0);
  EXPECT_EQ(buffer[0], '\0');
  // The module goes on answering.
  EXPECT_NE(module.Process(kApcRequest).find("\"Success\""), std::string::npos);
}

}  // namespace
