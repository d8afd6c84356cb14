/*
 * Compares, splits and rewrites column names so that differently written ones can be matched. Two
 * reduced forms serve the comparisons: Folded changes only case, while Letters also drops
 * everything but letters. LettersInOrder and CommonStart score likeness on the second form, and
 * Misspelt narrows the candidates before a spelling search. The helpers for numbered names differ
 * in what they accept before the digits, so one cannot replace another. No state is kept between
 * calls.
 */
#include "tools/io/column_names.h"

#include <algorithm>
#include <cctype>

#include "tools/io/spelling.h"

namespace orvane::cli::column_names {
namespace {

// Longer names are nobody's misspelling, and comparing one with every
// field would cost its length squared.
constexpr std::size_t kLongestSpelt = 128;

}  // namespace

std::string Folded(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    // The cast matters: a byte above 127 may be a negative char, for which tolower is undefined.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return folded;
}

bool SameFolded(std::string_view a, std::string_view b) {
  // Folding keeps the length, so unequal sizes settle the answer without building two copies.
  return a.size() == b.size() && Folded(a) == Folded(b);
}

std::string Letters(std::string_view text) {
  std::string letters;
  for (char c : text) {
    if (std::isalpha(static_cast<unsigned char>(c)) != 0) {
      letters.push_back(
          static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return letters;
}

bool StartsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

bool EndsWith(std::string_view text, std::string_view end) {
  // The size test must come first, or the subtraction would wrap round and substr would throw.
  return text.size() >= end.size() &&
         text.substr(text.size() - end.size()) == end;
}

// Length of the longest common subsequence of the two names' letters: "Diag" and "dg" give 2. Only
// `name` is cut to the limit; `field` is used whole.
std::size_t LettersInOrder(const std::string& field, const std::string& name) {
  const std::string theirs = Letters(field);
  std::string letters = Letters(name);
  if (letters.size() > kLongestSpelt) letters.resize(kLongestSpelt);
  std::vector<std::size_t> row(theirs.size() + 1, 0);
  for (char c : letters) {
    std::size_t diagonal = 0;
    for (std::size_t j = 1; j <= theirs.size(); ++j) {
      // One row serves for the whole table. The old value is saved before it is overwritten, as
      // the next column needs it as its diagonal; otherwise one letter of the name could match
      // twice.
      const std::size_t above = row[j];
      row[j] = c == theirs[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
      diagonal = above;
    }
  }
  return row[theirs.size()];
}

std::string Misspelt(const std::string& word,
                     const std::vector<std::string>& candidates) {
  if (word.size() > kLongestSpelt) return std::string();
  const std::size_t allowed = std::max<std::size_t>(1, word.size() / 3);
  std::vector<std::string> near;
  for (const std::string& candidate : candidates) {
    const std::size_t apart = candidate.size() > word.size()
                                  ? candidate.size() - word.size()
                                  : word.size() - candidate.size();
    // A length difference is the least number of single-letter edits between two words, so this
    // drops hopeless candidates cheaply. A word of 9 letters allows 3, keeping lengths 6 to 12; a
    // word of 2 still allows 1.
    if (apart <= allowed) near.push_back(candidate);
  }
  return NearestSpelling(word, near);
}

std::string ShellWord(const std::string& word) {
  const bool plain =
      !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("_=./:-").find(c) != std::string_view::npos;
      });
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'. An empty word comes out as ''.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

bool IsNumber(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool SplitNumbered(const std::string& name, std::string& base,
                   std::string& digits) {
  // The last underscore counts: "A_B_02" gives "A_B" and "02", zeros kept. "_02" and "A_" are
  // refused, and then neither output is touched.
  const std::size_t underscore = name.rfind('_');
  if (underscore == std::string::npos || underscore == 0 ||
      !IsNumber(std::string_view(name).substr(underscore + 1))) {
    return false;
  }
  // `name` is read again after this, so `base` must not be the same string.
  base = name.substr(0, underscore);
  digits = name.substr(underscore + 1);
  return true;
}

std::string FamilyFrom(const std::string& header) {
  std::size_t end = header.size();
  while (end > 0 && header[end - 1] >= '0' && header[end - 1] <= '9') --end;
  // "DIAG_01" gives "DIAG_NN". The ending is two letters however many digits were cut, and is
  // added even when there were none.
  return header.substr(0, end) + "NN";
}

std::string Underscored(const std::string& name) {
  auto upper = [](char c) {
    return std::isupper(static_cast<unsigned char>(c)) != 0;
  };
  auto lower = [](char c) {
    return std::islower(static_cast<unsigned char>(c)) != 0;
  };
  auto digit = [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  };
  auto letter = [&](char c) { return upper(c) || lower(c); };
  std::string words;
  // Adds no underscore at the start or after another one, so runs of separators shrink to one: "a
  // - b" gives "a_b".
  auto cut = [&] {
    if (!words.empty() && words.back() != '_') words.push_back('_');
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (std::string_view(" -._").find(c) != std::string_view::npos) {
      cut();
      continue;
    }
    if (i > 0) {
      const char before = name[i - 1];
      // A run of capitals is cut before its last one when a small letter follows: "HRGCode2" gives
      // "HRG_Code_2", with case unchanged.
      if ((lower(before) && upper(c)) ||
          (upper(before) && upper(c) && i + 1 < name.size() &&
           lower(name[i + 1])) ||
          (letter(before) && digit(c)) || (digit(before) && letter(c))) {
        cut();
      }
    }
    words.push_back(c);
  }
  if (!words.empty() && words.back() == '_') words.pop_back();
  return words;
}

// `letters` must already be in the form Letters returns; only `name` is reduced here. A single
// shared letter counts as 0, being too weak a likeness.
std::size_t CommonStart(const std::string& letters, const std::string& name) {
  const std::string theirs = Letters(name);
  std::size_t common = 0;
  while (common < letters.size() && common < theirs.size() &&
         letters[common] == theirs[common]) {
    ++common;
  }
  return common >= 2 ? common : 0;
}

std::string NumberedStem(const std::string& name) {
  std::size_t end = name.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1]))) {
    --end;
  }
  // Refuses a name without final digits and one made of digits alone. "Diag 2" and "Diag2" both
  // give "Diag", while "Diag_2" gives an empty string because of the check on the character before
  // the digits.
  if (end == name.size() || end == 0) return std::string();
  const char last = name[end - 1];
  if (last != ' ' && std::isalpha(static_cast<unsigned char>(last)) == 0) {
    return std::string();
  }
  while (end > 0 && name[end - 1] == ' ') --end;
  return name.substr(0, end);
}

bool NumberedOne(const std::string& name) {
  std::size_t start = name.size();
  while (start > 0 &&
         std::isdigit(static_cast<unsigned char>(name[start - 1])) != 0) {
    --start;
  }
  const std::string_view digits = std::string_view(name).substr(start);
  // Leading zeros are skipped, so "Diag01" is true but "Diag10" and "Diag11" are not. No digits,
  // or only zeros, gives npos and false.
  const std::size_t first = digits.find_first_not_of('0');
  return first != std::string_view::npos && digits.substr(first) == "1";
}

}  // namespace orvane::cli::column_names
