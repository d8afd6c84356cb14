#include "plugin/processor.h"

#include <algorithm>

#include "plugin/guarded.h"
#include "plugin/json_writer.h"
#include "plugin/request_reader.h"
#include "plugin/response_writer.h"
#include "plugin/schema_writer.h"
#include "records/grouping_record.h"
#include "referencedata/side_task.h"

namespace orvane {
namespace {

constexpr uint64_t kMinimumCapacity = 256;

void AddPluginError(Spell& spell, std::string_view message) {
  spell.AddError(GroupingError::MessageError("PLUGIN", message));
}

// Writes the answer to one request. Malformed requests and requests
// without "Group" are answered with an empty object.
int WriteAnswer(const ModeMap& modes, const OutputFieldKindsByMode& kinds,
                const ReadableItemNames& readable, SpellPool& spells,
                const char* request, BoundedOutputBuffer& output,
                GroupingObserver* observer) {
  JsonWriter writer(output);
  writer.StartObject();
  if (request != nullptr) {
    GroupingRequest parsed;
    SpellPool::Lease lease(spells);
    Spell& spell = lease.spell();
    if (ReadRequest(request, parsed, spell, &readable)) {
      auto found = modes.find(parsed.group);
      const IModeProcessor* ran = nullptr;
      if (found == modes.end()) {
        AddPluginError(spell, "Unknown grouping method, please use APC/NAC");
      } else if (found->second->Process(spell, observer)) {
        ran = found->second;
      } else {
        AddPluginError(spell, "Internal grouping processor error");
      }
      WriteResponseMembers(spell, ran, kinds, parsed, writer);
    }
  }
  writer.EndObject();
  output.Finish();
  return output.Count();
}

// Groups one request into the host's buffer.
int ProcessRequest(const ModeMap& modes, const OutputFieldKindsByMode& kinds,
                   const ReadableItemNames& readable, SpellPool& spells,
                   const char* request, char* buffer, uint64_t capacity,
                   GroupingObserver* observer,
                   uint64_t lengthLimit = kMaxAnswerLength) {
  if (buffer == nullptr || capacity < kMinimumCapacity) return 0;
  BoundedOutputBuffer output(buffer, capacity, lengthLimit);
  try {
    return WriteAnswer(modes, kinds, readable, spells, request, output,
                       observer);
  } catch (...) {
    // Out of memory, or an answer longer than the count can report: the
    // call answers 0 and the buffer holds no part of an answer.
    output.Abandon();
    return 0;
  }
}

}  // namespace

Processor::~Processor() = default;

int Processor::Process(int /*ignored*/, const char* request, char* buffer,
                       uint64_t capacity) {
  return Guarded(0, [&] {
    return ProcessRequest(modeMap, outputKinds, readableNames, spells, request,
                          buffer, capacity, nullptr);
  });
}

int Processor::ProcessObserved(const char* request, char* buffer,
                               uint64_t capacity, GroupingObserver* observer) {
  return Guarded(0, [&] {
    return ProcessRequest(modeMap, outputKinds, readableNames, spells, request,
                          buffer, capacity, observer);
  });
}

int Processor::ProcessWithLengthLimit(const char* request, char* buffer,
                                      uint64_t capacity, uint64_t lengthLimit) {
  return Guarded(0, [&] {
    return ProcessRequest(modeMap, outputKinds, readableNames, spells, request,
                          buffer, capacity, nullptr,
                          std::min(lengthLimit, kMaxAnswerLength));
  });
}

int Processor::GetSchema(char* buffer, uint64_t capacity) {
  return Guarded(0, [&] { return WriteSchema(modeMap, buffer, capacity); });
}

bool Processor::Prepare(const char* folder) {
  try {
    return PrepareUnguarded(folder);
  } catch (...) {
    // Whatever was loaded is not to be trusted.
    modeMap.clear();
    outputKinds.clear();
    readableNames.Clear();
    return false;
  }
}

bool Processor::PrepareUnguarded(const char* folder) {
  // Modes prepared against the previous load must not see requests once that
  // load is replaced; they come back only when the new load succeeds.
  modeMap.clear();
  outputKinds.clear();
  readableNames.Clear();
  if (folder == nullptr) return false;
  // A rule naming a missing list throws out of the load.
  bool ok = data.Load(std::string(folder));
  if (!ok) return false;
  readableNames.Build(data);
  modeMap.emplace(nacMode.Name(), &nacMode);
  modeMap.emplace(apcMode.Name(), &apcMode);
  // The modes only read the tables and each builds only its own indexes.
  std::future<bool> nac = StartBeside([this] { return nacMode.Prepare(data); });
  const bool apc = apcMode.Prepare(data);
  const bool nacPrepared = nac.get();
  // A mode's preparation sets its output fields, even one that fails.
  for (const auto& [name, mode] : modeMap) {
    outputKinds.emplace_back(mode, KindsOfOutputFields(*mode));
  }
  return nacPrepared && apc;
}

}  // namespace orvane
