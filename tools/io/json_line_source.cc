#include "tools/io/json_line_source.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

namespace orvane::cli {
namespace {

// What the host needs to know of a request line before sending it: whether
// it is JSON at all, whether its root is an object with a "Group" or "Spell"
// member, and how many episodes the summary counts (the elements of the
// arrays named "Episodes..." in the first "Spell" object, or in the root
// itself for a bare spell). Scanned from the parser's events: building a
// document of every line would cost a third of grouping it.
class RequestShape
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RequestShape> {
 public:
  bool rootIsObject = false;
  bool namesGroupOrSpell = false;
  uint64_t rootEpisodes = 0;
  uint64_t spellEpisodes = 0;

  bool Default() {
    Element();
    return true;
  }
  bool String(const char*, rapidjson::SizeType, bool) { return Default(); }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view name(text, length);
    key = Named::Other;
    if (name.substr(0, 8) == "Episodes") key = Named::Episodes;
    if (frames.size() == 1) {
      if (name == "Group") namesGroupOrSpell = true;
      if (name == "Spell") {
        namesGroupOrSpell = true;
        key = spellNamed ? Named::Other : Named::FirstSpell;
        spellNamed = true;
      }
    }
    return true;
  }
  bool StartObject() {
    Element();
    Frame frame;
    if (frames.empty()) {
      rootIsObject = true;
      frame.kind = Frame::Kind::Root;
    } else if (frames.size() == 1 && frames.back().kind == Frame::Kind::Root &&
               key == Named::FirstSpell) {
      frame.kind = Frame::Kind::Spell;
    }
    frames.push_back(frame);
    return true;
  }
  bool StartArray() {
    Element();
    Frame frame;
    frame.kind = Frame::Kind::Array;
    if (!frames.empty() && key == Named::Episodes) {
      if (frames.back().kind == Frame::Kind::Root)
        frame.counted = &rootEpisodes;
      if (frames.back().kind == Frame::Kind::Spell) {
        frame.counted = &spellEpisodes;
      }
    }
    frames.push_back(frame);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return End(); }
  bool EndArray(rapidjson::SizeType) { return End(); }

 private:
  enum class Named { Other, Episodes, FirstSpell };
  struct Frame {
    enum class Kind { Other, Root, Spell, Array } kind = Kind::Other;
    uint64_t* counted = nullptr;
  };

  // A value begins: it is an element of the array around it, if any.
  void Element() {
    if (!frames.empty() && frames.back().kind == Frame::Kind::Array) {
      if (frames.back().counted != nullptr) ++*frames.back().counted;
    }
  }
  bool End() {
    frames.pop_back();
    key = Named::Other;
    return true;
  }

  std::vector<Frame> frames;
  Named key = Named::Other;
  bool spellNamed = false;
};

}  // namespace

bool ScanRequestLine(const InputContext& context, InputSpell& job) {
  job.shapeRead = true;
  RequestShape shape;
  JsonReader reader;
  rapidjson::StringStream stream(job.text.c_str());
  const rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseIterativeFlag>(stream, shape);
  if (result.IsError()) {
    std::string reason = rapidjson::GetParseError_En(result.Code());
    if (!reason.empty() && reason.back() == '.') reason.pop_back();
    job.notes.push_back(Where(context, job.line) + "not valid JSON at column " +
                        std::to_string(result.Offset() + 1) + " (" + reason +
                        "); answered {}");
    job.problem = true;
    return false;
  }
  if (shape.rootIsObject && !shape.namesGroupOrSpell && !context.mode.empty()) {
    job.episodesRead = shape.rootEpisodes;
    return true;
  }
  job.episodesRead = shape.spellEpisodes;
  return false;
}

}  // namespace orvane::cli
