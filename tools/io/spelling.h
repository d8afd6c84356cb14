#ifndef ORVANE_TOOLS_IO_SPELLING_H_
#define ORVANE_TOOLS_IO_SPELLING_H_

#include <string>
#include <vector>

namespace orvane::cli {

// The candidate closest to `word` in spelling, case aside, or "" when none
// is close enough to be what was meant: at most a third of the word's
// letters (and at least one) added, dropped, changed or swapped.
std::string NearestSpelling(const std::string& word,
                            const std::vector<std::string>& candidates);

// What a message adds after a name nothing answers to: " (did you mean
// "NEAREST"?)" with the nearest spelling among `candidates`, or "" when
// none is near.
std::string DidYouMean(const std::string& word,
                       const std::vector<std::string>& candidates);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_IO_SPELLING_H_
