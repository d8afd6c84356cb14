#include "tools/compare/compare_answers.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <tuple>
#include <utility>

#include "tools/io/json_text.h"

namespace orvane::cli {
namespace {

const JsonValue kNone(rapidjson::kObjectType);

// The writer of a difference line, into a text the comparer keeps: the
// string buffer writes each character without a check of its own.
using LineWriter = JsonTextWriter;

const JsonValue& MemberOr(const JsonValue& object, const char* name) {
  if (!object.IsObject()) return kNone;
  auto member = object.FindMember(name);
  return member == object.MemberEnd() ? kNone : member->value;
}

// A text member as a view of the answer, which the comparer reads without
// copying.
std::string_view TextView(const JsonValue& object, const char* name) {
  const JsonValue& value = MemberOr(object, name);
  if (!value.IsString()) return {};
  return {value.GetString(), value.GetStringLength()};
}

void Texts(const JsonValue& object, const char* name,
           std::vector<std::string_view>& texts) {
  texts.clear();
  const JsonValue& value = MemberOr(object, name);
  if (!value.IsArray()) return;
  for (const JsonValue& element : value.GetArray()) {
    if (element.IsString()) {
      texts.emplace_back(element.GetString(), element.GetStringLength());
    }
  }
}

// The elements of `from` that `without` lacks, counting repeats: a list that
// names a line twice and then once has lost one. Both must be sorted.
template <typename T, typename Less>
void Missing(const std::vector<T>& from, const std::vector<T>& without,
             std::vector<T>& missing, Less less) {
  missing.clear();
  std::set_difference(from.begin(), from.end(), without.begin(), without.end(),
                      std::back_inserter(missing), less);
}

// An error object of an answer, by its place in the text the comparer
// writes them all into: the compact text tells one error from another.
struct ErrorEntry {
  std::size_t begin = 0;
  std::size_t end = 0;
  const JsonValue* value = nullptr;
};

bool Same(const JsonValue& a, const JsonValue& b) { return a == b; }

void WriteText(LineWriter& writer, std::string_view text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void WriteTexts(LineWriter& writer, const char* name,
                const std::vector<std::string_view>& texts) {
  writer.Key(name);
  writer.StartArray();
  for (std::string_view text : texts) WriteText(writer, text);
  writer.EndArray();
}

void WriteOldNew(LineWriter& writer, const char* name, std::string_view before,
                 std::string_view after) {
  writer.Key(name);
  writer.StartObject();
  writer.Key("Old");
  WriteText(writer, before);
  writer.Key("New");
  WriteText(writer, after);
  writer.EndObject();
}

// Whether two values are written as the same text. Numbers are not told
// apart here (their text depends on how they were read): a comparison that
// reaches a pair of them is Unknown.
enum class Text { Same, Differs, Unknown };

Text SameText(const JsonValue& a, const JsonValue& b) {
  if (a.IsNumber() && b.IsNumber()) return Text::Unknown;
  // Every other type begins its text with a character of its own.
  if (a.GetType() != b.GetType()) return Text::Differs;
  if (a.IsString()) {
    return std::string_view(a.GetString(), a.GetStringLength()) ==
                   std::string_view(b.GetString(), b.GetStringLength())
               ? Text::Same
               : Text::Differs;
  }
  // A value's text ends where it ends, so lists of other lengths, or with
  // any part that differs after parts that are the same, differ.
  if (a.IsArray()) {
    if (a.Size() != b.Size()) return Text::Differs;
    for (rapidjson::SizeType i = 0; i < a.Size(); ++i) {
      if (const Text part = SameText(a[i], b[i]); part != Text::Same) {
        return part;
      }
    }
    return Text::Same;
  }
  if (a.IsObject()) {
    if (a.MemberCount() != b.MemberCount()) return Text::Differs;
    for (auto x = a.MemberBegin(), y = b.MemberBegin(); x != a.MemberEnd();
         ++x, ++y) {
      if (SameText(x->name, y->name) != Text::Same) return Text::Differs;
      if (const Text part = SameText(x->value, y->value); part != Text::Same) {
        return part;
      }
    }
  }
  return Text::Same;
}

std::string ErrorKey(const JsonValue& error) {
  std::string key(TextView(error, "Field"));
  key += ": ";
  key += TextView(error, "Message");
  return key;
}

}  // namespace

// What one comparison needs beside its answers, kept for the next.
struct AnswerComparer::Room {
  JsonText text;
  LineWriter writer{text};
  // The errors' compact texts, which they are sorted by.
  JsonText errorTexts;
  LineWriter errorWriter{errorTexts};
  std::vector<ErrorEntry> oldErrors;
  std::vector<ErrorEntry> newErrors;
  std::vector<ErrorEntry> errorsGained;
  std::vector<ErrorEntry> errorsLost;
  std::vector<bool> oldMatched;
  std::vector<std::string_view> oldLines;
  std::vector<std::string_view> newLines;
  std::vector<std::string_view> linesGained;
  std::vector<std::string_view> linesLost;
  // What differs, by the names of the answer's members: the spell's and the
  // episode's being written.
  std::vector<std::string_view> differs;
  std::vector<std::string_view> episodeDiffers;

  void Errors(const JsonValue& record, std::vector<ErrorEntry>& errors);
  void Write(const JsonValue& error, std::vector<ErrorEntry>& errors);
  bool MatchErrors(const JsonValue& before, const JsonValue& after);
  void CompareErrors(const JsonValue& before, const JsonValue& after,
                     AnswerChange& change,
                     std::vector<std::string_view>& differsHere);
  void CompareEpisode(std::size_t index, const JsonValue& before,
                      const JsonValue& after, bool differ,
                      AnswerChange& change);
  void CompareEpisodes(const JsonValue& before, const JsonValue& after,
                       AnswerChange& change);
};

void AnswerComparer::Room::Errors(const JsonValue& record,
                                  std::vector<ErrorEntry>& errors) {
  errors.clear();
  const JsonValue& list = MemberOr(record, "Errors");
  if (!list.IsArray()) return;
  for (const JsonValue& error : list.GetArray()) Write(error, errors);
}

void AnswerComparer::Room::Write(const JsonValue& error,
                                 std::vector<ErrorEntry>& errors) {
  ErrorEntry entry;
  entry.begin = errorTexts.GetSize();
  errorWriter.Reset(errorTexts);
  error.Accept(errorWriter);
  entry.end = errorTexts.GetSize();
  entry.value = &error;
  errors.push_back(entry);
}

// The errors only one record has, into `errorsLost` and `errorsGained`
// (not yet in order), found by pairing each error with one of the same
// text: most of a record's errors are in both, and need not be written to
// be told apart. False when that cannot tell (numbers, or lists too long
// to pair one by one).
bool AnswerComparer::Room::MatchErrors(const JsonValue& before,
                                       const JsonValue& after) {
  constexpr std::size_t kMostPairs = 4096;
  const JsonValue& old = MemberOr(before, "Errors");
  const JsonValue& now = MemberOr(after, "Errors");
  const std::size_t oldCount = old.IsArray() ? old.Size() : 0;
  const std::size_t newCount = now.IsArray() ? now.Size() : 0;
  if (oldCount * newCount > kMostPairs) return false;
  oldMatched.assign(oldCount, false);
  errorsGained.clear();
  errorsLost.clear();
  for (std::size_t j = 0; j < newCount; ++j) {
    const JsonValue& error = now[static_cast<rapidjson::SizeType>(j)];
    bool matched = false;
    for (std::size_t i = 0; i < oldCount && !matched; ++i) {
      if (oldMatched[i]) continue;
      const Text same =
          SameText(error, old[static_cast<rapidjson::SizeType>(i)]);
      if (same == Text::Unknown) return false;
      matched = oldMatched[i] = same == Text::Same;
    }
    if (!matched) Write(error, errorsGained);
  }
  for (std::size_t i = 0; i < oldCount; ++i) {
    if (!oldMatched[i])
      Write(old[static_cast<rapidjson::SizeType>(i)], errorsLost);
  }
  return true;
}

// The errors gained and lost by one record, written and counted.
void AnswerComparer::Room::CompareErrors(
    const JsonValue& before, const JsonValue& after, AnswerChange& change,
    std::vector<std::string_view>& differsHere) {
  // Mostly the same errors: nothing to tell apart.
  if (MemberOr(before, "Errors") == MemberOr(after, "Errors")) return;
  errorTexts.Clear();
  const bool matched = MatchErrors(before, after);
  if (!matched) {
    errorTexts.Clear();
    Errors(before, oldErrors);
    Errors(after, newErrors);
  }
  const std::string_view texts(errorTexts.GetString(), errorTexts.GetSize());
  const auto less = [texts](const ErrorEntry& a, const ErrorEntry& b) {
    return texts.substr(a.begin, a.end - a.begin) <
           texts.substr(b.begin, b.end - b.begin);
  };
  // Both ways the lists are in the order of the errors' texts.
  if (matched) {
    std::sort(errorsGained.begin(), errorsGained.end(), less);
    std::sort(errorsLost.begin(), errorsLost.end(), less);
  } else {
    std::sort(oldErrors.begin(), oldErrors.end(), less);
    std::sort(newErrors.begin(), newErrors.end(), less);
    Missing(newErrors, oldErrors, errorsGained, less);
    Missing(oldErrors, newErrors, errorsLost, less);
  }
  if (errorsGained.empty() && errorsLost.empty()) return;
  differsHere.push_back("Errors");
  for (const auto& [name, list, counted] :
       {std::tuple{"ErrorsGained", &errorsGained, &change.errorsGained},
        std::tuple{"ErrorsLost", &errorsLost, &change.errorsLost}}) {
    writer.Key(name);
    writer.StartArray();
    // Each as the error writer wrote it, which is how this writer would.
    for (const ErrorEntry& error : *list) {
      writer.RawValue(texts.data() + error.begin, error.end - error.begin,
                      error.value->GetType());
      counted->push_back(ErrorKey(*error.value));
    }
    writer.EndArray();
  }
}

// One episode's differences, as an object of the "Episodes" list; nothing
// when it has none. `differ` when that is known already.
void AnswerComparer::Room::CompareEpisode(std::size_t index,
                                          const JsonValue& before,
                                          const JsonValue& after, bool differ,
                                          AnswerChange& change) {
  if (!differ && Same(before, after)) return;
  episodeDiffers.clear();
  writer.StartObject();
  writer.Key("Index");
  writer.Uint64(index);
  writer.Key("Id");
  const std::string_view id = TextView(before, "Id");
  WriteText(writer, id.empty() ? TextView(after, "Id") : id);
  if (!Same(MemberOr(before, "Success"), MemberOr(after, "Success"))) {
    episodeDiffers.push_back("Success");
  }
  for (const char* name : {"DominantServiceLine", "DominantNpoc"}) {
    const std::string_view old = TextView(before, name);
    const std::string_view now = TextView(after, name);
    if (old != now) {
      episodeDiffers.push_back(name);
      WriteOldNew(writer, name, old, now);
    }
  }
  Texts(before, "ServiceLine", oldLines);
  Texts(after, "ServiceLine", newLines);
  if (oldLines != newLines) {
    episodeDiffers.push_back("ServiceLine");
    std::sort(oldLines.begin(), oldLines.end());
    std::sort(newLines.begin(), newLines.end());
    const std::less<std::string_view> less;
    Missing(newLines, oldLines, linesGained, less);
    Missing(oldLines, newLines, linesLost, less);
    WriteTexts(writer, "ServiceLinesGained", linesGained);
    WriteTexts(writer, "ServiceLinesLost", linesLost);
    change.serviceLinesGained.insert(change.serviceLinesGained.end(),
                                     linesGained.begin(), linesGained.end());
    change.serviceLinesLost.insert(change.serviceLinesLost.end(),
                                   linesLost.begin(), linesLost.end());
  }
  CompareErrors(before, after, change, episodeDiffers);
  // Extra items ("DGVP") and anything else the answer carries.
  if (episodeDiffers.empty()) episodeDiffers.push_back("Other");
  WriteTexts(writer, "Differs", episodeDiffers);
  writer.EndObject();
  ++change.episodesChanged;
}

// The "Episodes" list of the episodes that differ, when any does or the
// answers have different numbers of them.
void AnswerComparer::Room::CompareEpisodes(const JsonValue& before,
                                           const JsonValue& after,
                                           AnswerChange& change) {
  const JsonValue& oldEpisodes = MemberOr(before, "Episodes");
  const JsonValue& newEpisodes = MemberOr(after, "Episodes");
  const std::size_t oldCount = oldEpisodes.IsArray() ? oldEpisodes.Size() : 0;
  const std::size_t newCount = newEpisodes.IsArray() ? newEpisodes.Size() : 0;
  const std::size_t episodes = std::max(oldCount, newCount);
  auto episodeAt = [](const JsonValue& list, std::size_t count,
                      std::size_t i) -> const JsonValue& {
    return i < count ? list[static_cast<rapidjson::SizeType>(i)] : kNone;
  };
  // A list of another length is a difference even when every episode of
  // the shorter is the same. Otherwise the episodes before the first that
  // differs are the same, and are not compared again.
  std::size_t first = 0;
  if (oldCount == newCount) {
    while (first < episodes && Same(episodeAt(oldEpisodes, oldCount, first),
                                    episodeAt(newEpisodes, newCount, first))) {
      ++first;
    }
    if (first == episodes) return;
  }
  differs.push_back("Episodes");
  writer.Key("Episodes");
  writer.StartArray();
  for (std::size_t i = first; i < episodes; ++i) {
    CompareEpisode(i, episodeAt(oldEpisodes, oldCount, i),
                   episodeAt(newEpisodes, newCount, i),
                   oldCount == newCount && i == first, change);
  }
  writer.EndArray();
}

void AnswerChange::Clear() {
  changed = false;
  episodesChanged = 0;
  serviceLinesGained.clear();
  serviceLinesLost.clear();
  errorsGained.clear();
  errorsLost.clear();
}

AnswerComparer::AnswerComparer() : room(std::make_unique<Room>()) {}
AnswerComparer::~AnswerComparer() = default;
AnswerComparer::AnswerComparer(AnswerComparer&&) noexcept = default;
AnswerComparer& AnswerComparer::operator=(AnswerComparer&&) noexcept = default;

void AnswerComparer::Compare(uint64_t line, const AnswerSide& before,
                             const AnswerSide& after, AnswerChange& change,
                             std::string& out) {
  change.Clear();
  if (*before.text == *after.text) return;
  change.changed = true;
  const JsonValue& old = *before.answer;
  const JsonValue& now = *after.answer;
  Room& parts = *room;
  parts.text.Clear();
  LineWriter& writer = parts.writer;
  writer.Reset(parts.text);
  parts.differs.clear();
  writer.StartObject();
  writer.Key("Line");
  writer.Uint64(line);
  writer.Key("Id");
  const std::string_view id = TextView(old, "Id");
  WriteText(writer, id.empty() ? TextView(now, "Id") : id);
  if (!Same(MemberOr(old, "Success"), MemberOr(now, "Success"))) {
    parts.differs.push_back("Success");
  }
  WriteOldNew(writer, "DominantServiceLine", before.dominant, after.dominant);
  if (before.dominant != after.dominant) {
    parts.differs.push_back("DominantServiceLine");
  }
  WriteOldNew(writer, "DominantNpoc", before.programme, after.programme);
  if (before.programme != after.programme)
    parts.differs.push_back("DominantNpoc");
  parts.CompareErrors(old, now, change, parts.differs);

  parts.CompareEpisodes(old, now, change);
  if (parts.differs.empty()) parts.differs.push_back("Other");
  WriteTexts(writer, "Differs", parts.differs);
  writer.EndObject();
  // The answers themselves, as the plug-in wrote them, go after the rest:
  // appended whole, where the writer would copy them byte by byte.
  out.append(parts.text.GetString(), parts.text.GetSize() - 1);
  for (const auto& [name, side] :
       {std::pair{",\"Old\":", &before}, std::pair{",\"New\":", &after}}) {
    out += name;
    if (side->valid) {
      out += *side->text;
    } else {
      // An answer that is not JSON is shown as the text it is.
      parts.text.Clear();
      writer.Reset(parts.text);
      WriteText(writer, *side->text);
      out.append(parts.text.GetString(), parts.text.GetSize());
    }
  }
  out += "}\n";
}

}  // namespace orvane::cli
