#ifndef ORVANE_RECORDS_GROUPING_RECORD_H_
#define ORVANE_RECORDS_GROUPING_RECORD_H_

#include <vector>

#include "records/data_items.h"
#include "records/grouping_error.h"

namespace orvane {

// A vector whose elements outlive clear(), so that a record used for one
// request after another reuses the room its elements' texts had rather than
// allocating it anew for each. An element is recycled (T::Recycle()) when it
// is added again.
template <typename T>
class RecycledList {
 public:
  std::size_t size() const { return live; }
  bool empty() const { return live == 0; }
  T& operator[](std::size_t i) { return made[i]; }
  const T& operator[](std::size_t i) const { return made[i]; }
  T& front() { return made.front(); }
  const T& front() const { return made.front(); }
  T& back() { return made[live - 1]; }
  const T& back() const { return made[live - 1]; }
  T* begin() { return made.data(); }
  T* end() { return made.data() + live; }
  const T* begin() const { return made.data(); }
  const T* end() const { return made.data() + live; }

  T& emplace_back() {
    if (live < made.size()) {
      made[live].Recycle();
    } else {
      made.emplace_back();
    }
    return made[live++];
  }
  void push_back(T element) { emplace_back() = std::move(element); }
  void clear() { live = 0; }
  void reserve(std::size_t room) { made.reserve(room); }
  std::size_t capacity() const { return made.capacity(); }

 private:
  std::vector<T> made;
  std::size_t live = 0;
};

// What a spell and an episode have in common. Copied and moved by value.
struct GroupingRecord {
  void AddError(GroupingError error) { errors.push_back(std::move(error)); }

  // Back to the state of a new record, keeping the room its items and
  // errors had.
  void Recycle() {
    success = false;
    errors.clear();
    items.Recycle();
  }

  bool success = false;
  // A rule table may report a missing item many times for each episode.
  RecycledList<GroupingError> errors;
  DataItems items;
};

struct Episode : GroupingRecord {};

// The episodes of a spell.
using EpisodeList = RecycledList<Episode>;

// One hospital stay with its episodes, alive for one request. Not copyable:
// resultRecord may point at the spell itself or into `episodes`, so the
// episode list must not be resized once a mode has run.
struct Spell : GroupingRecord {
  Spell() = default;
  Spell(const Spell&) = delete;
  Spell& operator=(const Spell&) = delete;

  // Back to the state of a new spell, for the next request, keeping the
  // room its items and episodes had.
  void Recycle() {
    GroupingRecord::Recycle();
    resultRecord = this;
    episodes.clear();
  }

  // The record whose success and output items the answer shows at spell
  // level: the spell itself, or one of its own episodes.
  GroupingRecord* resultRecord = this;
  EpisodeList episodes;
};

}  // namespace orvane

#endif  // ORVANE_RECORDS_GROUPING_RECORD_H_
