#include "bench/bench_environment.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <rapidjson/writer.h>

#include "plugin/bounded_output_buffer.h"
#include "referencedata/blowfish_cipher.h"
#include "referencedata/reference_data.h"

namespace orvane::bench {
namespace {

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "benchmark setup: %s\n", message.c_str());
  std::exit(1);
}

std::string MakeTemporaryFolder() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) Fail("cannot create a folder");
  return pattern + "/";
}

}  // namespace

BenchEnvironment& BenchEnvironment::Get() {
  static BenchEnvironment environment;
  return environment;
}

BenchEnvironment::BenchEnvironment()
    : referenceFolder(MakeTemporaryFolder()),
      national(std::make_unique<NationalReferenceData>(NationalShape())),
      loaded(std::make_unique<testing::LoadedModule>()) {
  std::string error;
  if (!national->WriteEnciphered(referenceFolder, error)) Fail(error);
  if (!loaded->CS_Prepare(referenceFolder.c_str())) {
    Fail("CS_Prepare refused the national reference data in " +
         referenceFolder);
  }
  Fill(apcRequests, 0, 7, 4096);
  Fill(nacRequests, 1000, 11, 1024);
}

BenchEnvironment::~BenchEnvironment() {
  std::error_code ignored;
  std::filesystem::remove_all(referenceFolder, ignored);
}

void BenchEnvironment::Fill(RequestSet& set, uint32_t nacPermille,
                            uint64_t seed, std::size_t count) {
  SpellMix mix;
  mix.seed = seed;
  mix.nacPermille = nacPermille;
  SpellGenerator generator(*national, mix);
  std::vector<char> buffer(kBufferSize);
  for (std::size_t i = 0; i < count; ++i) {
    std::string request = generator.Next();
    const int written =
        loaded->CS_Process(0, request.c_str(), buffer.data(), buffer.size());
    if (written <= 0 || static_cast<uint64_t>(written) >= buffer.size()) {
      Fail("an answer did not fit the benchmark buffer");
    }
    std::string answer(buffer.data(), static_cast<std::size_t>(written - 1));
    auto document = std::make_unique<rapidjson::Document>();
    document->Parse(answer.c_str(), answer.size());
    if (document->HasParseError()) Fail("the library answered invalid JSON");
    // The floor must write exactly the library's bytes, or the ratio
    // compares different work.
    if (ProcessFloor(request, *document, buffer.data(), buffer.size()) !=
            written ||
        std::string_view(buffer.data(), answer.size()) != answer) {
      Fail("the floor does not reproduce the library's answer");
    }
    set.requestBytes += request.size();
    set.answerBytes += answer.size();
    set.requests.push_back(std::move(request));
    set.answers.push_back(std::move(answer));
    set.answerDocuments.push_back(std::move(document));
  }
}

int ProcessFloor(const std::string& request, const rapidjson::Document& answer,
                 char* buffer, uint64_t capacity) {
  rapidjson::Document document;
  document.Parse(request.c_str());
  if (document.HasParseError()) return 0;
  BoundedOutputBuffer output(buffer, capacity);
  rapidjson::Writer<BoundedOutputBuffer> writer(output);
  answer.Accept(writer);
  output.Finish();
  return output.Count();
}

const std::vector<std::string>& ReferenceFileNames() {
  static const std::vector<std::string> kNames = {
      "ValidationLists.csv.enc",   "Lists.csv.enc",
      "RuleDefs.csv.enc",          "TriggerAndRulesToHrg.csv.enc",
      "ServiceLineToNPoC.csv.enc", "ServiceLineToOutputCode.csv.enc"};
  return kNames;
}

uint64_t PrepareFloor(const std::string& folder) {
  const std::string_view key = ReferenceDataKey();
  BlowfishCipher cipher;
  std::vector<std::string_view> fields;
  std::vector<char> bytes;
  uint64_t records = 0;
  for (const std::string& name : ReferenceFileNames()) {
    // The key schedule runs once per file, as it does for the library.
    cipher.SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    std::ifstream in(folder + name, std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0) continue;
    in.seekg(0);
    bytes.resize(static_cast<std::size_t>(size));
    in.read(bytes.data(), size);
    auto* data = reinterpret_cast<uint8_t*>(bytes.data());
    cipher.Decipher(data, data, bytes.size());
    // Split as the reader does: quotes toggle and are not part of a field;
    // fields are views, so nothing is copied.
    bool inQuotes = false;
    std::size_t fieldStart = 0;
    fields.clear();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '"') {
        inQuotes = !inQuotes;
      } else if (!inQuotes && (c == ',' || c == '\n')) {
        fields.emplace_back(bytes.data() + fieldStart, i - fieldStart);
        fieldStart = i + 1;
        if (c == '\n') {
          ++records;
          fields.clear();
        }
      }
    }
  }
  return records;
}

}  // namespace orvane::bench
