/*
 * Measures how many edits separate a word from each of a list of candidates, ignoring case, and
 * turns the nearest one into a hint for a message. DidYouMean takes its candidate from
 * NearestSpelling, which runs Distance over the list. An empty string means that none was near
 * enough.
 */
#include "tools/io/spelling.h"

#include <algorithm>
#include <cctype>

namespace orvane::cli {
namespace {

char Folded(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Edits between the two texts, a swap of neighbours counting as one.
std::size_t Distance(const std::string& a, const std::string& b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // d[i][j] is the distance between the first i characters of a and the first j of b, so row 0 and
  // column 0 are pure insertions or deletions.
  std::vector<std::vector<std::size_t>> d(n + 1,
                                          std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const bool same = Folded(a[i - 1]) == Folded(b[j - 1]);
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same ? 0 : 1)});
      if (i > 1 && j > 1 && Folded(a[i - 1]) == Folded(b[j - 2]) &&
          Folded(a[i - 2]) == Folded(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

}  // namespace

std::string NearestSpelling(const std::string& word,
                            const std::vector<std::string>& candidates) {
  // A four-letter word allows one edit, so "grop" still finds "group"; nine letters allow three.
  const std::size_t allowed = std::max<std::size_t>(1, word.size() / 3);
  std::string best;
  std::size_t bestDistance = allowed + 1;
  for (const std::string& candidate : candidates) {
    const std::size_t distance = Distance(word, candidate);
    // Strictly less, so the earlier of two equally near candidates wins.
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

std::string DidYouMean(const std::string& word,
                       const std::vector<std::string>& candidates) {
  const std::string nearest = NearestSpelling(word, candidates);
  return nearest.empty() ? std::string()
                         : " (did you mean \"" + nearest + "\"?)";
}

}  // namespace orvane::cli
