#ifndef ORVANE_FUZZ_FUZZ_SUPPORT_H_
#define ORVANE_FUZZ_FUZZ_SUPPORT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::fuzzing {

// Reports a broken invariant, with the text concerned shown escaped, and
// aborts, so that libFuzzer keeps the input as a crash and the replay program
// fails its test.
[[noreturn]] void Fail(std::string_view what, std::string_view detail = {});

// One call that writes a counted answer into a host buffer: CS_Process or
// CS_GetSchema with their other arguments bound.
using BoundedCall = std::function<int(char* buffer, uint64_t capacity)>;

// The complete answer of `call`, fetched as every host fetches one
// (host/answer_fetch.h). Fails unless that takes at most two calls and the
// answer is the text, a NUL and nothing else: no NUL inside the text.
std::string WholeAnswer(const BoundedCall& call);

// Runs `call` on a heap buffer of exactly `capacity` bytes, so that
// AddressSanitizer catches a byte written past it, and checks the count and
// the bytes against `whole`, the complete answer: 0 and nothing written below
// `minimumCapacity`; the text and a NUL with count length + 1 when it fits;
// otherwise the first capacity - 1 bytes and a NUL, with count length.
void CheckBoundedAnswer(const BoundedCall& call, const std::string& whole,
                        uint64_t capacity, uint64_t minimumCapacity);

// The enciphered sample reference folder of the build (ends with '/').
std::string SampleFolder();

// Every request of examples/*.jsonl (one per line, answers files left out),
// followed by a few of our own that reach the escaping and error paths.
const std::vector<std::string>& ExampleRequests();

// The whole content of a file; fails when it cannot be read.
std::string ReadFileBytes(const std::string& path);

}  // namespace orvane::fuzzing

#endif  // ORVANE_FUZZ_FUZZ_SUPPORT_H_
