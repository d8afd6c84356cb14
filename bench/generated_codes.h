#ifndef ORVANE_BENCH_GENERATED_CODES_H_
#define ORVANE_BENCH_GENERATED_CODES_H_

#include <cstdint>
#include <string>
#include <string_view>

// The shapes of codes that both the reference files and the spells drawn
// against them carry.
namespace orvane::bench {

// PREFIX and NUMBER padded with zeros to WIDTH digits.
std::string Numbered(std::string_view prefix, int32_t number, int width);

// Purchaser codes are "5", a letter and "X"; `letter` below 26.
std::string PurchaserCode(uint32_t letter);

}  // namespace orvane::bench

#endif  // ORVANE_BENCH_GENERATED_CODES_H_
