#ifndef ORVANE_PLUGIN_PROCESSOR_H_
#define ORVANE_PLUGIN_PROCESSOR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "modes/apc_processor.h"
#include "modes/nac_processor.h"
#include "orvane/plugin.h"
#include "plugin/request_reader.h"
#include "plugin/response_writer.h"
#include "plugin/spell_pool.h"
#include "referencedata/reference_data.h"

namespace orvane {

class GroupingObserver;

// Mode name to a mode owned by the same Processor, in byte order of the names.
using ModeMap = std::map<std::string, IModeProcessor*, std::less<>>;

// Owns the reference data and both grouping modes. Every override is a
// boundary: it catches everything and answers its documented fallback.
// Not copyable or movable: the mode map and the modes point into it.
class Processor final : public IProcessor {
 public:
  Processor() = default;
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;
  ~Processor() override;

  int Process(int ignored, const char* request, char* buffer,
              uint64_t capacity) override;
  int GetSchema(char* buffer, uint64_t capacity) override;
  // Empties the mode map first, so a failed load leaves the processor
  // answering as one never prepared. A load that succeeds registers both
  // modes even when one of them cannot prepare.
  bool Prepare(const char* folder) override;

  // Process() with `observer` following every decision of the mode; the
  // answer is byte for byte the one Process() gives.
  int ProcessObserved(const char* request, char* buffer, uint64_t capacity,
                      GroupingObserver* observer);

  // Process() as if the longest answer the count can report were
  // `lengthLimit` bytes (at most the real limit), so that the fuzzers reach
  // the answer that is too long with requests of every size.
  int ProcessWithLengthLimit(const char* request, char* buffer,
                             uint64_t capacity, uint64_t lengthLimit);

  const ModeMap& modes() const { return modeMap; }
  const ReferenceData& referenceData() const { return data; }

 private:
  bool PrepareUnguarded(const char* folder);

  ReferenceData data;
  // The names requests are read for, under `data`.
  ReadableItemNames readableNames;
  ModeMap modeMap;
  // The kinds of the registered modes' output fields.
  OutputFieldKindsByMode outputKinds;
  NacProcessor nacMode;
  ApcProcessor apcMode;
  // The spells requests are read into, one kept per grouping thread.
  SpellPool spells;
};

}  // namespace orvane

#endif  // ORVANE_PLUGIN_PROCESSOR_H_
