#ifndef ORVANE_TOOLS_IO_COLUMN_NAMES_H_
#define ORVANE_TOOLS_IO_COLUMN_NAMES_H_

// What the header check reads of a column's name: its letters, its number,
// its family, and the field it may be a misspelling of.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cli::column_names {

// `text` in lower case (ASCII).
std::string Folded(std::string_view text);

// The same text, case aside.
bool SameFolded(std::string_view a, std::string_view b);

// The ASCII letters of a name, folded: "DIAG_4_01" has "diag".
std::string Letters(std::string_view text);

bool StartsWith(std::string_view text, std::string_view start);
bool EndsWith(std::string_view text, std::string_view end);

// How many of `field`'s letters `name`'s hold in order: "admission_method"
// all eight of ADMIMETH's, "admission_date" five. Only a name's first
// 128 letters count, as nobody abbreviates past them.
std::size_t LettersInOrder(const std::string& field, const std::string& name);

// The candidate `word` is a misspelling of, as NearestSpelling says, for
// a word of a name's length; candidates too long or short for that are
// not compared.
std::string Misspelt(const std::string& word,
                     const std::vector<std::string>& candidates);

// A word as a shell reads it back: quoted when it holds more than letters,
// digits and _=./:-, so that a suggested option can be pasted.
std::string ShellWord(const std::string& word);

// Digits, and at least one.
bool IsNumber(std::string_view text);

// NAME_N with N a number: NAME and N.
bool SplitNumbered(const std::string& name, std::string& base,
                   std::string& digits);

// The header of a family's column with its number as NN: DIAG_4_NN.
std::string FamilyFrom(const std::string& header);

// A name's words joined by underscores, as the shipped mappings write
// them: "ProviderSpellNumber" and "Provider Spell Number" are
// "Provider_Spell_Number", "NHSNumber" "NHS_Number", "Diagnosis1"
// "Diagnosis_1".
std::string Underscored(const std::string& name);

// How many letters `name`'s begin with of `letters`, when two or more.
std::size_t CommonStart(const std::string& letters, const std::string& name);

// The name of "Diagnosis 1", "SecondaryDiagnosis2" without its number, or
// "" for none: numbered without the underscore that makes a family, and so
// read one column at a time.
std::string NumberedStem(const std::string& name);

// Its number is 1 (or 01, 001, ...): a family's first member.
bool NumberedOne(const std::string& name);

}  // namespace orvane::cli::column_names

#endif  // ORVANE_TOOLS_IO_COLUMN_NAMES_H_
