/*
 * Prepares what the benchmarks measure and the two floors they are compared with. Each data set in
 * the plan table becomes a PreparedShape: enciphered tables in a temporary folder, a module copy
 * prepared from them, and two request sets whose answers that module has already given.
 * BenchEnvironment builds shapes on demand under its mutex and keeps them in a map, so later calls
 * only look them up. The floors redo the JSON work of a request and the reading work of a
 * preparation without any grouping. A setup step that fails goes through Fail, which ends the
 * process.
 */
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
#include "referencedata/reference_files.h"

namespace orvane::bench {
namespace {

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "benchmark setup: %s\n", message.c_str());
  std::exit(1);
}

// mkdtemp overwrites the trailing X's in place, so the pattern has to be a mutable string, and
// afterwards it holds the real folder name. The added slash lets callers append file names
// directly.
std::string MakeTemporaryFolder(const std::string& name) {
  std::string pattern = (std::filesystem::temp_directory_path() /
                         ("orvane-bench-" + name + "-XXXXXX"))
                            .string();
  if (mkdtemp(pattern.data()) == nullptr) Fail("cannot create a folder");
  return pattern + "/";
}

struct DataSetPlan {
  const char* name;
  const char* preset;
  int32_t tableScale;
  bool inTableGrowth;
  // Requests without the administrative fields (SpellMix).
  bool lean;
};

// The order here is the order of ShapeNames() and TableGrowth(). Growth keeps the flagged entries
// only, giving general 1, general-x2 2 and general-x4 4; a new scale has to be inserted in rising
// order to keep that list sorted.
const std::vector<DataSetPlan>& DataSetPlans() {
  static const std::vector<DataSetPlan> kPlans = {
      {"rare", "rare", 1, false, false},
      {"general", "general", 1, true, false},
      {"general-lean", "general", 1, false, true},
      {"general-x2", "general", 2, true, false},
      {"general-x4", "general", 4, true, false}};
  return kPlans;
}

constexpr std::size_t kApcRequests = 4096;
constexpr std::size_t kNacRequests = 1024;

bool HasServiceLine(const rapidjson::Value& episode) {
  // Admitted answers list the lines; non-admitted ones give the dominant
  // line alone.
  auto lines = episode.FindMember("ServiceLine");
  // An empty array does not decide the matter: control falls through to the dominant line, and the
  // episode counts only if that is a non-empty string.
  if (lines != episode.MemberEnd() && lines->value.IsArray() &&
      !lines->value.Empty()) {
    return true;
  }
  auto dominant = episode.FindMember("DominantServiceLine");
  return dominant != episode.MemberEnd() && dominant->value.IsString() &&
         dominant->value.GetStringLength() > 0;
}

}  // namespace

PreparedShape::PreparedShape(std::string name, const NationalShape& shape,
                             const NationalShape& requestShape,
                             const SpellMix& mix)
    : shapeName(std::move(name)),
      root(MakeTemporaryFolder(shapeName)),
      referenceFolder(root + "reference/"),
      national(std::make_unique<NationalReferenceData>(shape)) {
  // Members are initialised in the order the class declares them, so the folder name is built from
  // shapeName, which already holds the moved name; the parameter must not be read any more.
  std::string error;
  if (!national->WriteEnciphered(referenceFolder, error)) Fail(error);
  const std::filesystem::path built = ORVANE_MODULE_PATH;
  const std::string copy = root + built.filename().string();
  std::error_code copyError;
  // The error_code overload reports a failed copy instead of throwing, so the message can name
  // both paths.
  std::filesystem::copy_file(built, copy, copyError);
  if (copyError) {
    Fail("cannot copy " + built.string() + " to " + copy + ": " +
         copyError.message());
  }
  loaded = std::make_unique<host::PluginModule>();
  if (!loaded->Open(copy, error)) Fail(error);
  if (!loaded->CS_Prepare(referenceFolder.c_str())) {
    Fail("CS_Prepare refused the " + shapeName + " reference data in " +
         referenceFolder);
  }
  // These tables serve only as code pools for the generator; they are neither written nor loaded.
  // The object has to outlive both Fill calls below.
  const NationalReferenceData pools(requestShape);
  SpellMix apcMix = mix;
  // Fixed seeds make each run draw the same requests, and a different one per mode keeps the two
  // sets from following the same stream. A share of 0 permille never yields a non-admitted request
  // and 1000 always does, so each set holds a single mode.
  apcMix.seed = 7;
  apcMix.nacPermille = 0;
  SpellMix nacMix = mix;
  nacMix.seed = 11;
  nacMix.nacPermille = 1000;
  Fill(apcRequests, pools, apcMix, kApcRequests);
  Fill(nacRequests, pools, nacMix, kNacRequests);
}

PreparedShape::~PreparedShape() {
  // The module is released before its folder is deleted, because the loaded copy lies inside that
  // folder. Removal uses an error_code so that a failure cannot throw out of the destructor.
  loaded.reset();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

// Sends each generated request through the prepared module, checks the answer against the floor,
// and stores request, text and parsed document at the same index of three parallel vectors. The
// module must already be prepared.
void PreparedShape::Fill(RequestSet& set, const NationalReferenceData& pools,
                         const SpellMix& mix, std::size_t count) {
  SpellGenerator generator(pools, mix);
  std::vector<char> buffer(BenchEnvironment::kBufferSize);
  for (std::size_t i = 0; i < count; ++i) {
    std::string request = generator.Next();
    const int written =
        loaded->CS_Process(0, request.c_str(), buffer.data(), buffer.size());
    // The count includes one byte after the text: 101 means an answer of 100 bytes. Zero and
    // negative counts are refused, and so is a count equal to the buffer size.
    if (written <= 0 || static_cast<uint64_t>(written) >= buffer.size()) {
      Fail("an answer did not fit the benchmark buffer");
    }
    // The answer is copied out first because ProcessFloor writes into the same buffer below.
    std::string answer(buffer.data(), static_cast<std::size_t>(written - 1));
    auto document = std::make_unique<rapidjson::Document>();
    // This form of Parse copies strings into the document's own allocator, so the document stays
    // valid after the answer string is moved into the set.
    document->Parse(answer.c_str(), answer.size());
    if (document->HasParseError() || !document->IsObject()) {
      Fail("the library answered invalid JSON");
    }
    // The floor must write exactly the library's bytes, or the ratio
    // compares different work.
    if (ProcessFloor(request, *document, buffer.data(), buffer.size()) !=
            written ||
        std::string_view(buffer.data(), answer.size()) != answer) {
      Fail("the floor does not reproduce the library's answer");
    }
    auto episodes = document->FindMember("Episodes");
    if (episodes != document->MemberEnd() && episodes->value.IsArray()) {
      for (const rapidjson::Value& episode : episodes->value.GetArray()) {
        ++set.episodes;
        if (episode.IsObject() && HasServiceLine(episode)) {
          ++set.episodesWithServiceLine;
        }
      }
    }
    // Sizes are added before the moves, since a moved-from string no longer has a dependable
    // length.
    set.requestBytes += request.size();
    set.answerBytes += answer.size();
    set.requests.push_back(std::move(request));
    set.answers.push_back(std::move(answer));
    set.answerDocuments.push_back(std::move(document));
  }
}

BenchEnvironment& BenchEnvironment::Get() {
  // A function-local static is constructed once even when threads race to it, and its destruction
  // at exit removes the shapes with their folders.
  static BenchEnvironment environment;
  return environment;
}

const std::vector<std::string>& BenchEnvironment::ShapeNames() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (const DataSetPlan& plan : DataSetPlans())
      names.emplace_back(plan.name);
    return names;
  }();
  return kNames;
}

const std::vector<std::pair<std::string, int32_t>>&
BenchEnvironment::TableGrowth() {
  static const std::vector<std::pair<std::string, int32_t>> kGrowth = [] {
    std::vector<std::pair<std::string, int32_t>> growth;
    for (const DataSetPlan& plan : DataSetPlans()) {
      if (plan.inTableGrowth) {
        growth.emplace_back(plan.name, plan.tableScale);
      }
    }
    return growth;
  }();
  return kGrowth;
}

const PreparedShape& BenchEnvironment::Shape(const std::string& name) {
  // The lock is held through the whole build, so two threads asking for one name cannot both build
  // it; callers for other names wait as well. The returned reference outlives the lock because the
  // map owns each shape by pointer and nothing erases entries.
  std::lock_guard<std::mutex> lock(mutex);
  auto found = shapes.find(name);
  if (found != shapes.end()) return *found->second;
  for (const DataSetPlan& plan : DataSetPlans()) {
    if (name != plan.name) continue;
    NationalShape shape;
    SpellMix mix;
    // The result can be ignored because the plan table uses only the two preset names FindPreset
    // knows. It overwrites both structures, so the lean setting has to come after it.
    FindPreset(plan.preset, plan.tableScale, shape, mix);
    mix.administrativeFields = !plan.lean;
    // Lists and codes do not change with the scale, so requests drawn at
    // scale 1 are valid at every scale, and the scales group the same ones.
    NationalShape requestShape = shape;
    requestShape.tableScale = 1;
    auto prepared =
        std::make_unique<PreparedShape>(name, shape, requestShape, mix);
    return *shapes.emplace(name, std::move(prepared)).first->second;
  }
  Fail("no benchmark data set is called " + name);
}

void BenchEnvironment::PrepareAll() {
  // This loop has to finish before the comparison starts, as the check means something only once
  // the last module is prepared. The second loop finds every shape in the map and repeats the
  // first request of each mode.
  for (const std::string& name : ShapeNames()) Shape(name);
  // Each copy of the module must keep its own prepared state; a module
  // shared between the shapes would answer with the data prepared last.
  for (const std::string& name : ShapeNames()) {
    const PreparedShape& shape = Shape(name);
    for (const RequestSet* set : {&shape.apc(), &shape.nac()}) {
      if (shape.module().Process(set->requests.front()) !=
          set->answers.front()) {
        Fail("the " + name +
             " module's answers changed when the other data sets were "
             "prepared");
      }
    }
  }
}

int ProcessFloor(const std::string& request, const rapidjson::Document& answer,
                 char* buffer, uint64_t capacity) {
  // The parsed request is not used further; parsing it is the cost being measured. A request that
  // does not parse returns 0, which Fill treats as a mismatch because it has already required a
  // positive count.
  rapidjson::Document document;
  document.Parse(request.c_str());
  if (document.HasParseError()) return 0;
  BoundedOutputBuffer output(buffer, capacity);
  rapidjson::Writer<BoundedOutputBuffer> writer(output);
  answer.Accept(writer);
  output.Finish();
  return output.Count();
}

uint64_t PrepareFloor(const std::string& folder) {
  // The byte and field vectors live outside the loop, so their storage is reused from file to file
  // rather than allocated anew.
  const std::string_view key = ReferenceDataKey();
  BlowfishCipher cipher;
  std::vector<std::string_view> fields;
  std::vector<char> bytes;
  uint64_t records = 0;
  for (const ReferenceFile& file : kReferenceFiles) {
    // The key schedule runs once per file, as it does for the library.
    cipher.SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    std::ifstream in(folder + file.name, std::ios::binary);
    in.seekg(0, std::ios::end);
    // For a stream that failed to open, tellg gives -1, so such a file is skipped just like an
    // empty one and adds no records.
    const std::streamoff size = in.tellg();
    if (size <= 0) continue;
    in.seekg(0);
    bytes.resize(static_cast<std::size_t>(size));
    in.read(bytes.data(), size);
    auto* data = reinterpret_cast<uint8_t*>(bytes.data());
    // Source and destination are the same buffer: the text replaces the enciphered bytes in place.
    cipher.Decipher(data, data, bytes.size());
    // Split as the reader does: quotes toggle and are not part of a field;
    // fields are views, so nothing is copied.
    bool inQuotes = false;
    std::size_t fieldStart = 0;
    fields.clear();
    // For "a,b" and a newline the views cover bytes 0 to 1 and 2 to 3, and one record is counted.
    // Separators inside quotes do not split, and text after the last newline is not counted as a
    // record.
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
