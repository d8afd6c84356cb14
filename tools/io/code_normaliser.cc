/*
 * Cleans the codes in a request's episodes, and works out from two answers which errors that
 * cleaning removes. AddField must have filled the table of modes before NormaliseRequest, which
 * picks the fields by the request's "Group" and passes each string value to Normalise. The free
 * functions work on answers instead: errors become "Field: Message" keys, ErrorsMended keeps the
 * keys that disappear, and NormalisableLine words the counts for one key.
 */
#include "tools/io/code_normaliser.h"

#include <algorithm>
#include <string_view>

#include "tools/io/json_text.h"

namespace orvane::cli {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Starts at the colon, so cutting it off a key leaves the bare field name. Its wording must agree
// with the message HasInvalidValues looks for.
constexpr std::string_view kInvalid = ": is invalid";

bool IsInvalidKey(std::string_view key) {
  // Strictly longer, so a key with no field name before the colon is refused.
  return key.size() > kInvalid.size() &&
         key.substr(key.size() - kInvalid.size()) == kInvalid;
}

}  // namespace

void CodeNormaliser::AddField(const std::string& mode, const std::string& field,
                              bool upperCase) {
  modes[mode][field] = upperCase;
}

const std::map<std::string, bool>* CodeNormaliser::FieldsOf(
    const std::string& mode) const {
  // A lookup with find leaves the table unchanged for an unknown mode. The pointer returned leads
  // into `modes`, so it must not outlive this object; adding other fields does not move it.
  auto found = modes.find(mode);
  return found == modes.end() ? nullptr : &found->second;
}

bool CodeNormaliser::Normalise(std::string& value, bool upperCase) {
  // For " d1 " begin stops at 1 and end at 3, leaving "d1", then "D1" when upper-casing. A value
  // of blanks alone becomes empty and counts as changed.
  std::size_t begin = 0;
  std::size_t end = value.size();
  while (begin < end && Blank(value[begin])) ++begin;
  while (end > begin && Blank(value[end - 1])) --end;
  bool changed = begin != 0 || end != value.size();
  if (changed) value = value.substr(begin, end - begin);
  if (upperCase) {
    // ASCII only: the bytes of other UTF-8 letters are left as they are.
    for (char& c : value) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
        changed = true;
      }
    }
  }
  return changed;
}

void CodeNormaliser::NormaliseRequest(
    std::string& request, std::map<std::string, uint64_t>& changed) const {
  JsonDocument document;
  document.Parse(request.c_str(), request.size());
  if (document.HasParseError() || !document.IsObject()) return;
  auto group = document.FindMember("Group");
  auto spell = document.FindMember("Spell");
  if (group == document.MemberEnd() || !group->value.IsString() ||
      spell == document.MemberEnd() || !spell->value.IsObject()) {
    return;
  }
  const std::map<std::string, bool>* fields = FieldsOf(
      std::string(group->value.GetString(), group->value.GetStringLength()));
  if (fields == nullptr) return;
  bool any = false;
  std::string text;
  auto normalise = [&](JsonValue& value, const std::string& field,
                       bool upperCase) {
    if (!value.IsString()) return;
    text.assign(value.GetString(), value.GetStringLength());
    if (!Normalise(text, upperCase)) return;
    // Passing the allocator makes the document copy the bytes. That is needed because `text` is
    // reused for the next value.
    value.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()),
                    document.GetAllocator());
    // Counts values, not episodes: two changed elements in one array add two.
    ++changed[field];
    any = true;
  };
  for (auto& member : spell->value.GetObject()) {
    const std::string_view name(member.name.GetString(),
                                member.name.GetStringLength());
    // A prefix test, so any array in the spell whose name begins with "Episodes" is covered. A
    // shorter name is simply unequal, as substr stops at its end.
    if (name.substr(0, 8) != "Episodes" || !member.value.IsArray()) continue;
    for (JsonValue& episode : member.value.GetArray()) {
      if (!episode.IsObject()) continue;
      for (auto& item : episode.GetObject()) {
        const std::string field(item.name.GetString(),
                                item.name.GetStringLength());
        auto found = fields->find(field);
        if (found == fields->end()) continue;
        if (item.value.IsArray()) {
          for (JsonValue& element : item.value.GetArray()) {
            // Only one level is opened: an array inside this one is not a string, so normalise
            // leaves it alone.
            normalise(element, field, found->second);
          }
        } else {
          normalise(item.value, field, found->second);
        }
      }
    }
  }
  // Writing the document out again would lose the text's original spacing, so it is done only
  // after a real change.
  if (!any) return;
  request = CompactJson(document);
}

bool HasInvalidValues(const JsonValue& answer) {
  const JsonValue* episodes = Member(answer, "Episodes");
  if (episodes == nullptr || !episodes->IsArray()) return false;
  for (const JsonValue& episode : episodes->GetArray()) {
    const JsonValue* errors = Member(episode, "Errors");
    if (errors == nullptr || !errors->IsArray()) continue;
    for (const JsonValue& error : errors->GetArray()) {
      if (TextOf(error, "Message") == "is invalid") return true;
    }
  }
  return false;
}

std::vector<std::string> EpisodeErrorKeys(const JsonValue& answer) {
  std::vector<std::string> keys;
  const JsonValue* episodes = Member(answer, "Episodes");
  if (episodes == nullptr || !episodes->IsArray()) return keys;
  for (const JsonValue& episode : episodes->GetArray()) {
    // Keys are not merged across episodes: two episodes with the same error give the key twice, so
    // a tally of keys counts episodes.
    for (std::string& key : ErrorKeys(episode)) keys.push_back(std::move(key));
  }
  return keys;
}

std::vector<std::string> ErrorsMended(const JsonValue& answer,
                                      const JsonValue& normalised) {
  std::vector<std::string> mended;
  const JsonValue* before = Member(answer, "Episodes");
  const JsonValue* after = Member(normalised, "Episodes");
  // Episodes are matched by position below, which means nothing unless both answers hold the same
  // number.
  if (before == nullptr || after == nullptr || !before->IsArray() ||
      !after->IsArray() || before->Size() != after->Size()) {
    return mended;
  }
  for (rapidjson::SizeType i = 0; i < before->Size(); ++i) {
    const std::vector<std::string> still = ErrorKeys((*after)[i]);
    for (std::string& key : ErrorKeys((*before)[i])) {
      // If the first answer has "A: is invalid" and "B: is invalid" and the second only the
      // latter, the key for A is kept. An error found only in the second answer is not reported.
      if (std::find(still.begin(), still.end(), key) == still.end()) {
        mended.push_back(std::move(key));
      }
    }
  }
  return mended;
}

std::string NormalisableLine(const std::string& key, uint64_t episodes,
                             uint64_t mended) {
  if (mended == 0 || !IsInvalidKey(key)) return std::string();
  // Key "A: is invalid" with 5 and 3 gives: 5 episodes have an invalid "A"; 3 of them would
  // validate with --normalise-codes.
  return std::to_string(episodes) + " episodes have an invalid \"" +
         key.substr(0, key.size() - kInvalid.size()) + "\"; " +
         std::to_string(mended) +
         " of them would validate with --normalise-codes";
}

}  // namespace orvane::cli
