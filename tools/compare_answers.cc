/*
 * Writes what differs between two answers for one spell as a JSON line, and collects it in an
 * AnswerChange for the summary. CompareAnswers stops early when the raw texts are equal; otherwise
 * it compares the spell's own members, its errors, and then the episodes pair by pair. Along the
 * way the names of differing members gather in a list that is written as "Differs", with "Other"
 * when no step found a name. Lookups fall back to one shared empty object, so absent members and
 * episodes take the same path as present ones.
 */
#include "tools/compare_answers.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>

#include "tools/json_text.h"

namespace orvane::cli {
namespace {

// Being an object, it fails the string and array tests below and so reads as empty text or an
// empty list. It is static because references to it are returned.
const JsonValue kNone(rapidjson::kObjectType);

// The result refers into the document and lasts only as long. The object test comes first because
// FindMember may only be called on an object, and a list element can be something else.
const JsonValue& MemberOr(const JsonValue& object, const char* name) {
  if (!object.IsObject()) return kNone;
  auto member = object.FindMember(name);
  return member == object.MemberEnd() ? kNone : member->value;
}

// A missing member, a null and a number all give the same empty view as "".
std::string_view TextOf(const JsonValue& object, const char* name) {
  const JsonValue& value = MemberOr(object, name);
  if (!value.IsString()) return {};
  return {value.GetString(), value.GetStringLength()};
}

// Keeps order and repeats, and leaves out elements that are not strings.
std::vector<std::string_view> Texts(const JsonValue& object, const char* name) {
  std::vector<std::string_view> texts;
  const JsonValue& value = MemberOr(object, name);
  if (!value.IsArray()) return texts;
  for (const JsonValue& element : value.GetArray()) {
    if (element.IsString()) {
      texts.emplace_back(element.GetString(), element.GetStringLength());
    }
  }
  return texts;
}

// The elements of `from` that `without` lacks, counting repeats: a list that
// names a line twice and then once has lost one.
template <typename T>
std::vector<T> Missing(std::vector<T> from, std::vector<T> without) {
  // set_difference needs both lists sorted; they are taken by value, so the caller's keep their
  // order. Equal elements pair off one to one: {X, Y, Y} without {X, Y, Z} leaves {Y}.
  std::sort(from.begin(), from.end());
  std::sort(without.begin(), without.end());
  std::vector<T> missing;
  std::set_difference(from.begin(), from.end(), without.begin(), without.end(),
                      std::back_inserter(missing));
  return missing;
}

struct ErrorEntry {
  // The error object as written, which tells one error from another.
  std::string text;
  // What the summary counts. Errors that differ only in another member share a key but stay apart
  // by `text`.
  std::string key;
  // Points into the parsed answer, which has to outlive the entry.
  const JsonValue* value = nullptr;
  bool operator<(const ErrorEntry& other) const { return text < other.text; }
};

std::vector<ErrorEntry> Errors(const JsonValue& record) {
  std::vector<ErrorEntry> errors;
  const JsonValue& list = MemberOr(record, "Errors");
  if (!list.IsArray()) return errors;
  for (const JsonValue& error : list.GetArray()) {
    ErrorEntry entry;
    entry.text = CompactJson(error);
    // A missing part is left empty: with no Field and the Message "m" the key is ": m".
    entry.key = std::string(TextOf(error, "Field")) + ": " +
                std::string(TextOf(error, "Message"));
    entry.value = &error;
    errors.push_back(std::move(entry));
  }
  return errors;
}

// RapidJSON's equality ignores the order of an object's members but not that of an array's
// elements, and compares numbers by value.
bool Same(const JsonValue& a, const JsonValue& b) { return a == b; }

void WriteText(JsonTextWriter& writer, std::string_view text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

template <typename Text>
void WriteTexts(JsonTextWriter& writer, const char* name,
                const std::vector<Text>& texts) {
  writer.Key(name);
  writer.StartArray();
  for (const Text& text : texts) WriteText(writer, text);
  writer.EndArray();
}

void WriteOldNew(JsonTextWriter& writer, const char* name,
                 std::string_view before, std::string_view after) {
  writer.Key(name);
  writer.StartObject();
  writer.Key("Old");
  WriteText(writer, before);
  writer.Key("New");
  WriteText(writer, after);
  writer.EndObject();
}

// The errors gained and lost by one record, written and counted.
void CompareErrors(const JsonValue& before, const JsonValue& after,
                   JsonTextWriter& writer, AnswerChange& change,
                   std::vector<std::string_view>& differs) {
  // Mostly the same errors: nothing to tell apart.
  if (MemberOr(before, "Errors") == MemberOr(after, "Errors")) return;
  // Errors in another order get past the test above, as arrays compare in order. Missing then
  // finds nothing on either side, and Errors is not named.
  const std::vector<ErrorEntry> old = Errors(before);
  const std::vector<ErrorEntry> now = Errors(after);
  const std::vector<ErrorEntry> gained = Missing(now, old);
  const std::vector<ErrorEntry> lost = Missing(old, now);
  if (gained.empty() && lost.empty()) return;
  differs.push_back("Errors");
  // Both lists are written even if one is empty. The counts are appended, since this runs for the
  // spell and again for its episodes: an error lost in two episodes is counted twice.
  for (const auto& [name, list, counted] :
       {std::tuple{"ErrorsGained", &gained, &change.errorsGained},
        std::tuple{"ErrorsLost", &lost, &change.errorsLost}}) {
    writer.Key(name);
    writer.StartArray();
    for (const ErrorEntry& error : *list) {
      error.value->Accept(writer);
      counted->push_back(error.key);
    }
    writer.EndArray();
  }
}

void WriteDiffers(JsonTextWriter& writer,
                  const std::vector<std::string_view>& differs) {
  WriteTexts(writer, "Differs", differs);
}

// One episode's differences, as an object of the "Episodes" list; false
// (and nothing written) when it has none.
bool CompareEpisode(std::size_t index, const JsonValue& before,
                    const JsonValue& after, AnswerChange& change,
                    JsonText& text) {
  if (Same(before, after)) return false;
  JsonTextWriter writer(text);
  // What differs, by the names of the answer's members.
  std::vector<std::string_view> differs;
  writer.StartObject();
  writer.Key("Index");
  writer.Uint64(index);
  writer.Key("Id");
  // The new Id serves when the old episode is absent or has none.
  WriteText(writer, TextOf(before, "Id").empty() ? TextOf(after, "Id")
                                                 : TextOf(before, "Id"));
  // Compared as a JSON value, because TextOf would give empty text for a boolean.
  if (!Same(MemberOr(before, "Success"), MemberOr(after, "Success"))) {
    differs.push_back("Success");
  }
  for (const char* name : {"DominantServiceLine", "DominantNpoc"}) {
    if (TextOf(before, name) != TextOf(after, name)) {
      differs.push_back(name);
      WriteOldNew(writer, name, TextOf(before, name), TextOf(after, name));
    }
  }
  const std::vector<std::string_view> old = Texts(before, "ServiceLine");
  const std::vector<std::string_view> now = Texts(after, "ServiceLine");
  // Order counts here: the same lines rearranged name ServiceLine, with nothing gained or lost.
  if (old != now) {
    differs.push_back("ServiceLine");
    const std::vector<std::string_view> gained = Missing(now, old);
    const std::vector<std::string_view> lost = Missing(old, now);
    WriteTexts(writer, "ServiceLinesGained", gained);
    WriteTexts(writer, "ServiceLinesLost", lost);
    change.serviceLinesGained.insert(change.serviceLinesGained.end(),
                                     gained.begin(), gained.end());
    change.serviceLinesLost.insert(change.serviceLinesLost.end(), lost.begin(),
                                   lost.end());
  }
  CompareErrors(before, after, writer, change, differs);
  // Extra items ("DGVP") and anything else the answer carries.
  if (differs.empty()) differs.push_back("Other");
  WriteDiffers(writer, differs);
  writer.EndObject();
  ++change.episodesChanged;
  return true;
}

}  // namespace

// The vectors keep their capacity for the next spell. A member added to the struct has to be reset
// here too, or it carries over.
void AnswerChange::Clear() {
  changed = false;
  episodesChanged = 0;
  serviceLinesGained.clear();
  serviceLinesLost.clear();
  errorsGained.clear();
  errorsLost.clear();
}

void CompareAnswers(uint64_t line, const AnswerSide& before,
                    const AnswerSide& after, AnswerChange& change,
                    std::string& out) {
  // Comes before the early return, so an unchanged spell does not keep the previous one's change.
  change.Clear();
  if (*before.text == *after.text) return;
  change.changed = true;
  const JsonValue& old = *before.answer;
  const JsonValue& now = *after.answer;
  // What differs, by the names of the answer's members.
  std::vector<std::string_view> differs;
  JsonText text;
  JsonTextWriter writer(text);
  writer.StartObject();
  writer.Key("Line");
  writer.Uint64(line);
  writer.Key("Id");
  WriteText(writer,
            TextOf(old, "Id").empty() ? TextOf(now, "Id") : TextOf(old, "Id"));
  if (!Same(MemberOr(old, "Success"), MemberOr(now, "Success"))) {
    differs.push_back("Success");
  }
  // Written even when equal, unlike in an episode. The values come from the AnswerSide, not from
  // the parsed answer.
  WriteOldNew(writer, "DominantServiceLine", before.dominant, after.dominant);
  if (before.dominant != after.dominant) {
    differs.push_back("DominantServiceLine");
  }
  WriteOldNew(writer, "DominantNpoc", before.programme, after.programme);
  if (before.programme != after.programme) differs.push_back("DominantNpoc");
  CompareErrors(old, now, writer, change, differs);

  const JsonValue& oldEpisodes = MemberOr(old, "Episodes");
  const JsonValue& newEpisodes = MemberOr(now, "Episodes");
  const std::size_t oldCount = oldEpisodes.IsArray() ? oldEpisodes.Size() : 0;
  const std::size_t newCount = newEpisodes.IsArray() ? newEpisodes.Size() : 0;
  std::string episodes = "[";
  // Episodes pair up by position, not by Id: one inserted at the front shifts all that follow.
  // With 2 old and 3 new, index 2 is compared with kNone.
  for (std::size_t i = 0; i < std::max(oldCount, newCount); ++i) {
    const auto at = static_cast<rapidjson::SizeType>(i);
    const JsonValue& a = i < oldCount ? oldEpisodes[at] : kNone;
    const JsonValue& b = i < newCount ? newEpisodes[at] : kNone;
    JsonText episode;
    if (!CompareEpisode(i, a, b, change, episode)) continue;
    if (episodes.size() > 1) episodes.push_back(',');
    episodes.append(episode.GetString(), episode.GetSize());
  }
  episodes.push_back(']');
  // "[]" has 2 characters, so more means an episode was listed. The counts are compared as well
  // because an extra episode that is {} equals kNone and is not listed.
  if (episodes.size() > 2 || oldCount != newCount) {
    differs.push_back("Episodes");
    writer.Key("Episodes");
    // RawValue inserts the text unescaped, so it has to be a complete array by now.
    writer.RawValue(episodes.data(), episodes.size(), rapidjson::kArrayType);
  }
  if (differs.empty()) differs.push_back("Other");
  WriteDiffers(writer, differs);
  // The brace written here is left out of the copy below (size less 1) and put back after Old and
  // New.
  writer.EndObject();
  // The answers themselves, as the plug-in wrote them, go after the rest:
  // appended whole, where the writer would copy them byte by byte.
  out.append(text.GetString(), text.GetSize() - 1);
  for (const auto& [name, side] :
       {std::pair{",\"Old\":", &before}, std::pair{",\"New\":", &after}}) {
    out += name;
    if (side->valid) {
      out += *side->text;
    } else {
      // An answer that is not JSON is shown as the text it is.
      JsonText quoted;
      // Quoting also escapes line breaks, which keeps the result on one line.
      JsonTextWriter string(quoted);
      WriteText(string, *side->text);
      out.append(quoted.GetString(), quoted.GetSize());
    }
  }
  out += "}\n";
}

}  // namespace orvane::cli
