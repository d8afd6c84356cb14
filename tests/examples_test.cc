// Groups every request of the bundled examples through the built module,
// prepared with the bundled sample reference data, and compares each answer
// byte for byte with the hand-checked line of the matching expected file.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "referencedata/reference_files.h"
#include "tests/support/built_module.h"
#include "tests/support/example_requests.h"

namespace orvane::testing {
namespace {

const std::string kRequestSuffix = ".jsonl";
const std::string kExpectedSuffix = ".expected.jsonl";

// Names (without suffix) of the request files in the examples folder, in
// byte order, so a new example file is picked up without touching this test.
std::vector<std::string> ExampleNames() {
  std::vector<std::string> names;
  for (const auto& file : ExampleRequestFiles(ORVANE_EXAMPLES_DIR)) {
    const std::string name = file.filename().string();
    names.push_back(name.substr(0, name.size() - kRequestSuffix.size()));
  }
  return names;
}

// The file's lines without their newline. A carriage return would reach the
// comparison as part of the expected answer, so it is reported here instead.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return lines;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      ADD_FAILURE() << path << ":" << lines.size() + 1
                    << " ends with a carriage return; use LF line ends";
    }
    lines.push_back(line);
  }
  return lines;
}

TEST(ExamplesFolderTest, HoldsRequestFiles) {
  EXPECT_FALSE(ExampleNames().empty())
      << "no *" << kRequestSuffix << " files in " << ORVANE_EXAMPLES_DIR;
}

// The build enciphers the sample files it names itself; they must be the
// library's six, no more and no fewer.
TEST(SampleFolderTest, HoldsExactlyTheReferenceFiles) {
  std::vector<std::string> expected;
  for (const ReferenceFile& file : kReferenceFiles) {
    expected.push_back(file.name);
  }
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(ORVANE_SAMPLE_DIR, error)) {
    found.push_back(entry.path().filename().string());
  }
  ASSERT_FALSE(error) << ORVANE_SAMPLE_DIR << ": " << error.message();
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);
}

class ExamplesTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ExamplesTest, AnswersEqualExpectedLines) {
  BuiltModule module;
  // Prepared here rather than once per program: other tests in this binary
  // may prepare the same module with other data.
  ASSERT_TRUE(module.CS_Prepare(ORVANE_SAMPLE_DIR))
      << "the sample data in " << ORVANE_SAMPLE_DIR << " does not prepare";

  const std::string requestFile = GetParam() + kRequestSuffix;
  const std::string expectedFile = GetParam() + kExpectedSuffix;
  const std::vector<std::string> requests =
      ReadLines(ORVANE_EXAMPLES_DIR + requestFile);
  const std::vector<std::string> expected =
      ReadLines(ORVANE_EXAMPLES_DIR + expectedFile);
  EXPECT_EQ(requests.size(), expected.size())
      << requestFile << " and " << expectedFile
      << " must have one line per request";

  const std::size_t common = std::min(requests.size(), expected.size());
  for (std::size_t i = 0; i < common; ++i) {
    SCOPED_TRACE(requestFile + ":" + std::to_string(i + 1));
    EXPECT_EQ(module.Process(requests[i]), expected[i]);
  }
}

std::string TestNameOf(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Examples, ExamplesTest,
                         ::testing::ValuesIn(ExampleNames()), TestNameOf);

}  // namespace
}  // namespace orvane::testing
