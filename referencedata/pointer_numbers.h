#ifndef ORVANE_REFERENCEDATA_POINTER_NUMBERS_H_
#define ORVANE_REFERENCEDATA_POINTER_NUMBERS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

// Numbers kept by the address of what they number, in one flat table sized
// once: preparation numbers rules and lists by address many thousands of
// times, and a node per entry would be one allocation to make and, at the
// end, one cache miss to free. Holds at most the `most` addresses it was
// made for; a null address has a number of its own. Copyable.
template <typename Numbered, typename Number>
class PointerNumbers {
 public:
  // Room for `most` addresses, each numbered `none` until set.
  PointerNumbers(std::size_t most, Number none)
      : places(TableSize(most), Place{nullptr, none}),
        shift(64 - Log2(places.size())),
        numberOfNull(none),
        unnumbered(none) {}

  // The number of `numbered`, to set; `none` until it is set. Taking more
  // distinct addresses than the table was made for is not allowed.
  Number& For(const Numbered* numbered) {
    if (numbered == nullptr) return numberOfNull;
    std::size_t at = PlaceOf(numbered);
    while (places[at].numbered != nullptr && places[at].numbered != numbered) {
      at = (at + 1) & (places.size() - 1);
    }
    places[at].numbered = numbered;
    return places[at].number;
  }

  // The number of `numbered`, or `none` when it has none.
  Number Find(const Numbered* numbered) const {
    if (numbered == nullptr) return numberOfNull;
    for (std::size_t at = PlaceOf(numbered);;
         at = (at + 1) & (places.size() - 1)) {
      if (places[at].numbered == numbered) return places[at].number;
      if (places[at].numbered == nullptr) return unnumbered;
    }
  }

 private:
  struct Place {
    const Numbered* numbered;
    Number number;
  };

  // At most half full, so that every probe ends soon at an empty place.
  static std::size_t TableSize(std::size_t most) {
    std::size_t size = 16;
    while (size < 2 * most) size *= 2;
    return size;
  }
  static unsigned Log2(std::size_t size) {
    unsigned log = 0;
    while ((std::size_t{1} << log) < size) ++log;
    return log;
  }
  // Fibonacci hashing: the top bits of the address times 2^64 / phi, which
  // spreads the addresses of nodes allocated one after another.
  std::size_t PlaceOf(const Numbered* numbered) const {
    const auto address =
        static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(numbered));
    return static_cast<std::size_t>((address * UINT64_C(0x9E3779B97F4A7C15)) >>
                                    shift);
  }

  std::vector<Place> places;
  unsigned shift;
  Number numberOfNull;
  Number unnumbered;
};

}  // namespace orvane

#endif  // ORVANE_REFERENCEDATA_POINTER_NUMBERS_H_
