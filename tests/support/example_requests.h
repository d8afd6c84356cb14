#ifndef ORVANE_TESTS_SUPPORT_EXAMPLE_REQUESTS_H_
#define ORVANE_TESTS_SUPPORT_EXAMPLE_REQUESTS_H_

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvane::testing {

// The request files of an examples folder: *.jsonl, but not the answers in
// *.expected.jsonl; in byte order of their paths. Empty when the folder
// cannot be read.
inline std::vector<std::filesystem::path> ExampleRequestFiles(
    const std::string& folder) {
  constexpr std::string_view kAnswers = ".expected.jsonl";
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    const bool answers = name.size() >= kAnswers.size() &&
                         name.compare(name.size() - kAnswers.size(),
                                      kAnswers.size(), kAnswers) == 0;
    if (entry.path().extension() == ".jsonl" && !answers) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The non-empty lines of a file, without their newlines.
inline std::vector<std::string> NonEmptyLines(
    const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Every request line of every request file of the folder, file by file.
inline std::vector<std::string> ExampleRequests(const std::string& folder) {
  std::vector<std::string> requests;
  for (const auto& file : ExampleRequestFiles(folder)) {
    for (std::string& line : NonEmptyLines(file)) {
      requests.push_back(std::move(line));
    }
  }
  return requests;
}

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_EXAMPLE_REQUESTS_H_
