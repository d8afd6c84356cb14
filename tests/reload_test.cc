// Prepares the module over and over with good and bad reference folders,
// grouping after every preparation. A reload replaces the tables that the
// modes point into; a reload that fails must leave no mode behind that still
// points into the old ones. Under AddressSanitizer a stale pointer shows as a
// use after free; in any build the answers must be exactly those of the
// state the last preparation decided: the sample data's answers after a good
// one, the unknown-mode answers (and a schema without modes) after a bad one.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "referencedata/reference_files.h"
#include "tests/support/built_module.h"
#include "tests/support/example_requests.h"

namespace orvane::testing {
namespace {

using orvane::kReferenceFiles;

constexpr int kCycles = 30;

const char kSchemaWithoutModes[] =
    R"({"SchemaHeader":{"Format":"SpellEpisode","Version":"1.4"},)"
    R"("SpellEpisode":{"Modes":[]}})";

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// A temporary reference folder built from copies of the sample files;
// removed with its contents on destruction. path() ends with '/'.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orvane-reload-XXXXXX")
            .string();
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot create a temporary folder";
    }
    folder = pattern + "/";
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return folder; }

  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream out(folder + name, std::ios::binary | std::ios::trunc);
    out << bytes;
    EXPECT_TRUE(out) << "cannot write " << folder << name;
  }

  // Copies of the sample files, all or all but `leftOut`.
  void CopySample(const std::string& leftOut = "") {
    for (const orvane::ReferenceFile& file : kReferenceFiles) {
      if (file.name != leftOut) {
        Write(file.name, ReadBytes(ORVANE_SAMPLE_DIR + std::string(file.name)));
      }
    }
  }

 private:
  std::string folder;
};

struct Request {
  std::string text;
  // The answer when no mode is registered.
  std::string withoutModes;
};

const char kUnknownModeError[] =
    R"({"Success":false,"Errors":[{"Field":"PLUGIN",)"
    R"("Message":"Unknown grouping method, please use APC/NAC",)"
    R"("Value":"","Index":"","Section":"episode"}],)";

// Requests of both modes whose answers without modes are known exactly;
// with the sample data they reach rules of every kind the sample defines.
std::vector<Request> OwnRequests() {
  return {
      {R"({"Group":"APC","Spell":{"Id":"R1","Episodes":[)"
       R"({"Id":"E1","PROCODET":"RQ7","Age":"67","SEX":"2","CLASSPAT":"1",)"
       R"("ADMIMETH":"11","MAINSPEF":"105","TRETSPEF":"105",)"
       R"("Diagnosis":["M4A2","Q7A1"],"Procedure":["C41.2","X20.2"]},)"
       R"({"Id":"E2","PROCODET":"RQ7","Age":"67","SEX":"2","CLASSPAT":"1",)"
       R"("ADMIMETH":"11","MAINSPEF":"300","TRETSPEF":"300",)"
       R"("Diagnosis":["B8A3"],"Procedure":["T12.1","U10.1","V51.1"]}]},)"
       R"("ExtraEpisodeItems":["DGVP","ServiceLine"]})",
       std::string(kUnknownModeError) +
           R"("Episodes":[{"Id":"E1","Success":false},)"
           R"({"Id":"E2","Success":false}]})"},
      {R"({"Group":"NAC","Spell":{"Id":"R2","Episodes":[{"Id":"A1",)"
       R"("PROCODET":"RQ7","Age":"52","SEX":"2","ATTENDED":"5",)"
       R"("REFSOURC":"05","MAINSPEF":"300","TRETSPEF":"300",)"
       R"("Diagnosis":["N9E1","H2F3"],"Procedure":["X20.2"]}]}})",
       std::string(kUnknownModeError) +
           R"("Episodes":[{"Id":"A1","Success":false}]})"},
      {R"({"Spell":{"Id":"R3"}})", "{}"},
  };
}

// Every line of examples/*.jsonl (not the expected answers).
std::vector<std::string> ExampleRequests() {
  return orvane::testing::ExampleRequests(ORVANE_EXAMPLES_DIR);
}

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < kReferenceFiles.size(); ++i) {
      lacking[i].CopySample(kReferenceFiles[i].name);
    }
    // No list at all: the first rule definition that names one stops the
    // load with "Rule missing from list table".
    withoutLists.CopySample();
    withoutLists.Write("Lists.csv.enc", "");
  }

  // Prepares through either entry point; the two must behave alike.
  bool Prepare(const std::string& folder, bool throughInterface) {
    return throughInterface ? module.GetPlugin()->Prepare(folder.c_str())
                            : module.CS_Prepare(folder.c_str());
  }

  BuiltModule module;
  ScratchFolder lacking[kReferenceFiles.size()];
  ScratchFolder withoutLists;
};

TEST_F(ReloadTest, AnswersFollowTheLastPreparation) {
  std::vector<Request> requests = OwnRequests();
  for (std::string& text : ExampleRequests()) {
    requests.push_back({std::move(text), ""});
  }

  // What a processor without modes answers, taken after a failed preparation
  // and pinned down exactly for the requests whose answers are known.
  ASSERT_FALSE(module.CS_Prepare(lacking[0].path().c_str()));
  for (Request& request : requests) {
    const std::string answer = module.Process(request.text);
    if (request.withoutModes.empty()) {
      request.withoutModes = answer;
    } else {
      EXPECT_EQ(answer, request.withoutModes);
    }
  }
  ASSERT_EQ(module.Schema(), kSchemaWithoutModes);

  ASSERT_TRUE(module.CS_Prepare(ORVANE_SAMPLE_DIR))
      << "the sample data in " << ORVANE_SAMPLE_DIR << " does not prepare";
  std::vector<std::string> prepared;
  for (const Request& request : requests) {
    prepared.push_back(module.Process(request.text));
  }
  const std::string schema = module.Schema();
  ASSERT_LT(schema.find(R"("Name":"APC")"), schema.find(R"("Name":"NAC")"));
  ASSERT_NE(prepared[0], requests[0].withoutModes) << "APC is not grouped";
  ASSERT_NE(prepared[1], requests[1].withoutModes) << "NAC is not grouped";

  // Stops at the first answer that differs; one is enough to show the state.
  auto expectWithoutModes = [&](const std::string& what) {
    SCOPED_TRACE(what);
    for (const Request& request : requests) {
      ASSERT_EQ(module.Process(request.text), request.withoutModes)
          << request.text;
    }
    ASSERT_EQ(module.Schema(), kSchemaWithoutModes);
  };
  auto expectPrepared = [&](const std::string& what) {
    SCOPED_TRACE(what);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      ASSERT_EQ(module.Process(requests[i].text), prepared[i])
          << requests[i].text;
    }
    ASSERT_EQ(module.Schema(), schema);
  };

  const std::string noSeparator =
      std::string(ORVANE_SAMPLE_DIR)
          .substr(0, std::strlen(ORVANE_SAMPLE_DIR) - 1);
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const bool throughInterface = cycle % 2 == 1;
    const std::size_t missing =
        static_cast<std::size_t>(cycle) % kReferenceFiles.size();

    ASSERT_TRUE(Prepare(ORVANE_SAMPLE_DIR, throughInterface));
    expectPrepared("sample data");
    if (HasFatalFailure()) return;

    ASSERT_FALSE(Prepare(lacking[missing].path(), throughInterface));
    expectWithoutModes(std::string("without ") + kReferenceFiles[missing].name);
    if (HasFatalFailure()) return;

    ASSERT_FALSE(Prepare(withoutLists.path(), throughInterface));
    expectWithoutModes("a rule naming a missing list");
    if (HasFatalFailure()) return;

    if (cycle % 3 == 0) {
      ASSERT_FALSE(Prepare(noSeparator, throughInterface));
      expectWithoutModes("a folder without its separator");
      if (HasFatalFailure()) return;
    }
  }
  ASSERT_TRUE(module.CS_Prepare(ORVANE_SAMPLE_DIR));
  expectPrepared("sample data at the end");
}

}  // namespace
}  // namespace orvane::testing
