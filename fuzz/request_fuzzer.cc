// Arbitrary bytes as the request text of a grouping call, answered into host
// buffers of capacities that the input picks. Checks the buffer contract
// rather than mere survival: the count, where the NUL stands, that nothing
// lands past the capacity (each buffer is exactly that long, so
// AddressSanitizer sees a stray byte), that a complete answer is one
// compact JSON object, that the indexed walk answers as the plain one, and
// that the module's request reader reads it as the plain reader (the JSON
// library's parser alone) does.
//
// Input: byte 0 picks how the capacity is chosen, bytes 1 and 2 give an
// amount; the rest, up to its first NUL, is the request text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "fuzz/json_syntax.h"
#include "plugin/processor.h"
#include "rules/grouping_observer.h"
#include "tests/support/failing_allocation.h"
#include "tests/support/request_reading.h"

// Allocation failure on demand: only the grouping call is armed, so the
// fuzzer's own allocations never fail.
using orvane::testing::failAt;

namespace {

using orvane::fuzzing::BoundedCall;
using orvane::fuzzing::CheckBoundedAnswer;
using orvane::fuzzing::Fail;

constexpr uint64_t kMinimumCapacity = 256;
constexpr std::string_view kUnknownModeStart =
    R"({"Success":false,"Errors":[{"Field":"PLUGIN",)"
    R"("Message":"Unknown grouping method, please use APC/NAC",)"
    R"("Value":"","Index":"","Section":"episode"}],"Episodes":[)";

// One processor prepared with the sample data, and one never prepared, which
// must answer every request that it reads with the unknown-mode error.
struct Processors {
  orvane::Processor prepared;
  orvane::Processor unprepared;

  Processors() {
    if (!prepared.Prepare(orvane::fuzzing::SampleFolder().c_str())) {
      Fail("the sample reference data does not prepare",
           orvane::fuzzing::SampleFolder());
    }
  }
};

Processors& TheProcessors() {
  static Processors processors;
  return processors;
}

uint64_t PickCapacity(uint8_t how, uint16_t amount, uint64_t length) {
  switch (how % 6) {
    case 0:  // refused
      return amount % kMinimumCapacity;
    case 1:  // at the minimum
      return kMinimumCapacity + amount % 16;
    case 2:  // a little short of the whole answer
      return length + 1 > amount % 64 ? length + 1 - amount % 64 : 0;
    case 3:  // around the whole answer
      return length + amount % 4;
    case 4:
      return kMinimumCapacity + amount;
    default:  // far larger than needed
      return length + 4096 + amount;
  }
}

// An answer longer than the count can report must answer 0 with an empty
// text, never a cut answer that looks whole. The fuzzer cannot send requests
// of gigabytes, so the limit comes down to the answer's length instead: at
// the length the answer is whole, one or two bytes below it the call fails,
// in a buffer larger than the answer too.
void CheckLengthLimit(orvane::Processor& processor, const std::string& request,
                      const std::string& whole, uint16_t amount) {
  const uint64_t length = whole.size();
  const uint64_t shortBy = amount % 3;
  if (shortBy > length) return;
  const uint64_t limit = length - shortBy;
  std::string buffer(std::max<uint64_t>(length + 16, kMinimumCapacity), '#');
  const int count = processor.ProcessWithLengthLimit(
      request.c_str(), buffer.data(), buffer.size(), limit);
  if (shortBy == 0) {
    if (count != static_cast<int>(length + 1) ||
        buffer.compare(0, length, whole) != 0 || buffer[length] != '\0') {
      Fail("an answer of exactly the length limit is not whole", whole);
    }
  } else if (count != 0 || buffer[0] != '\0') {
    Fail("an answer past the length limit was not refused with an empty text",
         whole);
  }
}

// Running out of memory at any allocation of the call ends that call with
// 0 and an empty text, or the call needed fewer and answers whole; the
// processor answers the same request as before afterwards.
void CheckAllocationFailure(orvane::Processor& processor,
                            const std::string& request,
                            const std::string& whole, uint16_t amount) {
  std::string buffer(std::max<uint64_t>(whole.size() + 16, kMinimumCapacity),
                     '#');
  failAt = amount % 64;
  const int count =
      processor.Process(0, request.c_str(), buffer.data(), buffer.size());
  const bool failed = failAt < 0;
  failAt = -1;
  if (failed) {
    if (count != 0 || buffer[0] != '\0') {
      // A failure the call caught and answered anyway is fine only when the
      // answer is whole.
      if (count != static_cast<int>(whole.size() + 1) ||
          buffer.compare(0, whole.size(), whole) != 0) {
        Fail("an allocation failure gave neither 0 nor the whole answer",
             whole);
      }
    }
  } else if (count != static_cast<int>(whole.size() + 1) ||
             buffer.compare(0, whole.size(), whole) != 0) {
    Fail("a call with memory to spare answered differently", whole);
  }
  const BoundedCall again = [&](char* out, uint64_t capacity) {
    return processor.Process(0, request.c_str(), out, capacity);
  };
  if (orvane::fuzzing::WholeAnswer(again) != whole) {
    Fail("the processor answers differently after an allocation failure",
         whole);
  }
}

// Answers the request through `processor` at several capacities and returns
// the whole answer.
std::string CheckAnswers(orvane::Processor& processor,
                         const std::string& request, uint8_t how,
                         uint16_t amount) {
  const BoundedCall call = [&](char* buffer, uint64_t capacity) {
    return processor.Process(0, request.c_str(), buffer, capacity);
  };
  const std::string whole = orvane::fuzzing::WholeAnswer(call);
  if (!orvane::fuzzing::IsCompactJsonObject(whole)) {
    Fail("the answer is not one compact JSON object", whole);
  }
  if (call(nullptr, 4096) != 0) Fail("a null buffer was not refused", whole);
  const uint64_t length = whole.size();
  for (uint64_t capacity : {PickCapacity(how, amount, length), length,
                            length + 1, kMinimumCapacity}) {
    CheckBoundedAnswer(call, whole, capacity, kMinimumCapacity);
  }
  CheckLengthLimit(processor, request, whole, amount);
  CheckAllocationFailure(processor, request, whole, amount);
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t how = data[0];
  const auto amount = static_cast<uint16_t>(data[1] | data[2] << 8);
  // The host hands over a NUL-terminated text: whatever follows a NUL is not
  // part of the request.
  const auto* text = reinterpret_cast<const char*>(data + 3);
  const std::string request(text, std::find(text, text + (size - 3), '\0'));

  // The module's reader reads itself only what it reads exactly as the JSON
  // library's parser does, and leaves the rest to it: the two readings must
  // agree on every input.
  static orvane::Spell recycled;
  const orvane::testing::Readings readings =
      orvane::testing::ReadBothWays(request.c_str(), recycled);
  if (readings.quick != readings.plain) {
    Fail("the request reader and the plain reader read the request otherwise",
         readings.quick + "\n" + readings.plain);
  }

  Processors& processors = TheProcessors();
  const std::string grouped =
      CheckAnswers(processors.prepared, request, how, amount);
  const std::string unknown =
      CheckAnswers(processors.unprepared, request, how, amount);

  // Whether a request is read does not depend on the reference data.
  if ((grouped == "{}") != (unknown == "{}")) {
    Fail("prepared and unprepared processors read the request differently",
         grouped + "\n" + unknown);
  }
  if (unknown != "{}" &&
      unknown.compare(0, kUnknownModeStart.size(), kUnknownModeStart) != 0) {
    Fail("an unprepared processor did not answer with the unknown-mode error",
         unknown);
  }
  if (grouped != "{}" && grouped.compare(0, 11, R"({"Success":)") != 0) {
    Fail("an answer does not start with its success flag", grouped);
  }
  // An observer makes the grouping take the plain walk over every entry,
  // the oracle of the indexed walk.
  orvane::GroupingObserver plain;
  const std::string walked =
      orvane::fuzzing::WholeAnswer([&](char* buffer, uint64_t capacity) {
        return processors.prepared.ProcessObserved(request.c_str(), buffer,
                                                   capacity, &plain);
      });
  if (walked != grouped) {
    Fail("the indexed and the plain walk answer differently",
         request + "\n" + grouped + "\n" + walked);
  }
  return 0;
}
