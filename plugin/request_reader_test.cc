/*
 * Holds ReadRequest and ReadRequestPlainly to the same results, first on a table of hand-picked
 * texts, then on pseudo-random ones. ReadBothWays gives one text per reader, and the tests compare
 * the two whole. Two readers could agree and both be wrong, so the table also says whether each
 * request is to be read, and a separate test checks stored values directly. The generator writes
 * each request by recursive calls that append to one string, every choice drawn from one seeded
 * state. The last test maps a request of more than 4 GiB and expects it to be refused.
 */
#include "plugin/request_reader.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/processor.h"
#include "tests/support/request_reading.h"

namespace orvane {
namespace {

using testing::ReadBothWays;
using testing::Readings;

// Whatever ReadRequest reads itself or leaves to the JSON library's parser,
// it must read exactly as ReadRequestPlainly, the reader that defines every
// answer: the same items, in the same order, and the same requests refused.

struct OddRequest {
  // A view is enough here: the rows name themselves with string literals, which outlive the
  // vector. The text is an owning string because many rows are put together at run time.
  std::string_view what;
  std::string text;
  // Whether the plain reader is to accept the text. The quick reader is held to it through the
  // comparison of the two.
  bool read;
};

// Puts `member` four containers deep: the root, "Spell", the "Episodes" array and the episode. It
// goes in verbatim, so it brings its own quotes and may hold several members or broken JSON. With
// a text left open, as in "Id":"E, the closing brackets added here become part of that text and
// the request ends inside it.
std::string InEpisode(std::string_view member) {
  return R"({"Group":"APC","Spell":{"Id":"S","Episodes":[{)" +
         std::string(member) + "}]}}";
}

// The brackets come on top of the four containers of InEpisode(), so Nested(59) makes 63 levels,
// Nested(60) 64 and Nested(61) 65.
std::string Nested(std::size_t depth) {
  return InEpisode(R"("Diagnosis":)" + std::string(depth, '[') + R"("A")" +
                   std::string(depth, ']'));
}

// Each row differs from a plain request in one respect, so a failure points at one rule. Several
// rows that look wrong are to be read: a second "Group" or "Spell" of a wrong type does no harm,
// because the first one has already settled the matter, and invalid UTF-8 or a lone low surrogate
// is accepted where a lone high surrogate is not.
std::vector<OddRequest> OddRequests() {
  using namespace std::string_literals;
  // The rows on large exponents turn on the value and not on the exponent alone: 0.001e310 is
  // 1e307 and fits a double, while 1e309 and 1.5e312 exceed its limit of about 1.8e308. Too small
  // a number, such as 1e-400, is no error. The DEL row splits its literal because \x would
  // otherwise take the "b" after it as another hex digit.
  return {
      {"a plain request", InEpisode(R"("Id":"E","Diagnosis":["A","B"])"), true},
      {"the first Group wins", R"({"Group":"APC","Group":"NAC","Spell":{}})",
       true},
      {"a later Group of another type",
       R"({"Group":"APC","Group":1,"Spell":{}})", true},
      {"a later text of an item wins", InEpisode(R"("Age":"1","Age":"2")"),
       true},
      {"an array after a text of the same name",
       InEpisode(R"("Age":"1","Age":["2"],"Age":"3")"), true},
      {"two episode lists",
       R"({"Group":"APC","Spell":{"Episodes":[{"Id":"1"}],)"
       R"("EpisodesMore":[{"Id":"2"}]}})",
       true},
      {"escapes", InEpisode(R"("Id":"a\"b\\c\/d\b\f\n\r\t\u00e9\u20AC")"),
       true},
      {"an escape in a name", InEpisode(R"("I\u0064":"E")"), true},
      {"an escaped NUL", InEpisode(R"("Id":"a\u0000b","\u0000":"c")"), true},
      {"a surrogate pair", InEpisode(R"("Id":"\ud83d\ude00")"), true},
      {"a lone high surrogate", InEpisode(R"("Id":"\ud83d")"), false},
      {"a high surrogate before a text", InEpisode(R"("Id":"\ud83dx")"), false},
      {"a lone low surrogate", InEpisode(R"("Id":"\ude00")"), true},
      {"a high surrogate before another", InEpisode(R"("Id":"\ud800\udbff")"),
       false},
      {"a high surrogate before U+E000", InEpisode(R"("Id":"\ud800\ue000")"),
       false},
      {"the last surrogate pair", InEpisode(R"("Id":"\uDBFF\uDFFF")"), true},
      {"escapes between plain runs longer than 16 bytes",
       InEpisode(R"("Id":"abcdefghijklmnopq\nabcdefghijklmnopqrs\u00e9xyz\"")"),
       true},
      {"an unknown escape", InEpisode(R"("Id":"\x41")"), false},
      {"a short \\u escape", InEpisode(R"("Id":"\u12")"), false},
      {"invalid UTF-8", InEpisode("\"Id\":\"\xff\xfe\xc3\x28\xed\xa0\x80\""),
       true},
      {"a raw control byte", InEpisode("\"Id\":\"a\tb\""), false},
      {"a raw DEL",
       InEpisode("\"Id\":\"a\x7f"
                 "b\""),
       true},
      {"numbers where texts are expected",
       InEpisode(R"("Age":45,"SEX":-0,"A":1.5,"B":-2e-3,"C":1E+2,)"
                 R"("D":123456789012345678,"E":12345678901234567890123)"),
       true},
      {"a number too large for a double", InEpisode(R"("Age":1e400)"), false},
      {"numbers of every form the parser accepts",
       InEpisode(
           R"("A":[1e99,1E+99,1e-99,0.5e-07,-0.0E+00,1.12345678901234567890123,)"
           R"(123456789012345678.5e10,1e308,1e-400,0e5])"),
       true},
      {"an exponent past 308", InEpisode(R"("Age":1e309)"), false},
      {"an exponent past 308 that the fraction's digits allow",
       InEpisode(R"("Age":0.001e310)"), true},
      {"an exponent past 308 and the fraction's digits",
       InEpisode(R"("Age":1.5e312)"), false},
      {"a fraction without digits before an exponent",
       InEpisode(R"("Age":1.e5)"), false},
      {"an exponent sign without digits", InEpisode(R"("Age":1e+)"), false},
      {"a number with a leading zero", InEpisode(R"("Age":01)"), false},
      {"a minus alone", InEpisode(R"("Age":-)"), false},
      {"a fraction without digits", InEpisode(R"("Age":1.)"), false},
      {"an exponent without digits", InEpisode(R"("Age":1e)"), false},
      {"a fraction without an integer", InEpisode(R"("Age":.5)"), false},
      {"literals", InEpisode(R"("A":true,"B":false,"C":null,"D":[true,null])"),
       true},
      {"a cut literal", InEpisode(R"("A":tru)"), false},
      {"a literal in capitals", InEpisode(R"("A":True)"), false},
      {"NaN", InEpisode(R"("A":NaN)"), false},
      {"texts and other values in a list",
       InEpisode(R"("Diagnosis":["A",1,"B",null,["C"],{"D":"E"},"F"])"), true},
      {"objects as items", InEpisode(R"("A":{"B":"C"},"D":"E")"), true},
      {"63 levels", Nested(59), true},
      {"64 levels", Nested(60), true},
      {"65 levels", Nested(61), true},
      {"100,000 levels", Nested(100000), true},
      {"100,000 levels left open",
       InEpisode(R"("Diagnosis":)" + std::string(100000, '[')), false},
      {"space around every token",
       " \t\r\n{ \"Group\" : \"APC\" ,\n\"Spell\":\t{ \"Episodes\" : [ { \"Id\""
       " : \"E\" , \"D\" : [ \"A\" , \"B\" ] } ] } } \n",
       true},
      {"a form feed as space", "{\"Group\":\"APC\",\f\"Spell\":{}}", false},
      {"text after the request", R"({"Group":"APC","Spell":{}} x)", false},
      {"two requests", R"({"Group":"APC","Spell":{}}{})", false},
      {"a trailing comma in an object", R"({"Group":"APC","Spell":{},})",
       false},
      {"a trailing comma in a list", InEpisode(R"("D":["A",])"), false},
      {"a missing colon", R"({"Group" "APC","Spell":{}})", false},
      {"a name that is no text", R"({Group:"APC","Spell":{}})", false},
      {"an empty text", "", false},
      {"only space", " \n\t ", false},
      {"no Group", R"({"Spell":{}})", false},
      {"Group not a text", R"({"Group":["APC"],"Spell":{}})", false},
      {"no Spell", R"({"Group":"APC"})", false},
      {"Spell not an object", R"({"Group":"APC","Spell":[]})", false},
      {"Episodes not a list", R"({"Group":"APC","Spell":{"Episodes":{}}})",
       false},
      {"an episode not an object",
       R"({"Group":"APC","Spell":{"Episodes":["E"]}})", false},
      {"the root a list", R"([{"Group":"APC","Spell":{}}])", false},
      {"the root a text", R"("Group")", false},
      {"a shape error before a syntax error", R"({"Group":"APC","Spell":[]} x)",
       false},
      {"extra item lists",
       R"({"Group":"APC","ExtraSpellItems":["A",1,"B"],)"
       R"("ExtraEpisodeItems":"C","Spell":{}})",
       true},
      {"an empty request object", "{}", false},
      {"a name longer than the names kept in place",
       InEpisode("\"" + std::string(40, 'N') + "\":\"V\""), true},
      {"a long text", InEpisode("\"Id\":\"" + std::string(10000, 'x') + "\""),
       true},
      {"a text cut by the end", InEpisode(R"("Id":"E)"), false},
      {"a text cut by the end of the request", R"({"Group":"AP)", false},
      {"Spell twice", R"({"Group":"APC","Spell":{"Id":"1"},"Spell":[]})", true},
  };
}

TEST(RequestReaderTest, OddRequestsAreReadAsThePlainReaderReadsThem) {
  // One Spell is handed to every reading, not a fresh one per row.
  Spell recycled;
  for (const OddRequest& odd : OddRequests()) {
    SCOPED_TRACE(std::string(odd.what));
    const Readings readings = ReadBothWays(odd.text.c_str(), recycled);
    // EXPECT and not ASSERT, so that one failing row does not hide the rows after it; SCOPED_TRACE
    // names the row.
    EXPECT_EQ(readings.quick, readings.plain);
    // A refused request reads as exactly "not read\n", so anything else counts as read.
    EXPECT_EQ(readings.plain != "not read\n", odd.read) << readings.plain;
  }
}

// Checks the stored values themselves. Repeated names follow three rules: the first "Group" stays,
// the last text of an item replaces the earlier ones, and arrays of one name are joined. "D" thus
// gets "A" from its first array and "B" and "C" from its second, the number 7 between them being
// passed over.
TEST(RequestReaderTest, TheFirstGroupAndTheLastTextOfAnItemWin) {
  GroupingRequest request;
  Spell spell;
  ASSERT_TRUE(
      ReadRequest(R"({"Group":"APC","Group":"NAC","Spell":{"Episodes":[)"
                  R"({"Age":"1","Age":"2","D":["A"],"D":["B",7,"C"]}]}})",
                  request, spell));
  EXPECT_EQ(request.group, "APC");
  // An ASSERT, since the lines below index the first episode.
  ASSERT_EQ(spell.episodes.size(), 1U);
  EXPECT_EQ(*spell.episodes[0].items.FindSingle("Age"), "2");
  EXPECT_EQ(*spell.episodes[0].items.FindMulti("D"),
            (std::vector<std::string>{"A", "B", "C"}));
}

// Requests made of the pieces hosts send, in every order and repetition,
// with values of every JSON type where texts are expected, every escape,
// bytes of every value, numbers of every form, and space between tokens;
// a third of them then damaged by bytes changed, put in, taken out or cut
// off. A fixed seed, so that a failure repeats.
class RequestGenerator {
 public:
  explicit RequestGenerator(uint64_t seed) : state(seed) {}

  // Builds the next request of the seed's sequence. Every draw moves `state` on, so a Below() call
  // added, removed or moved anywhere in the class changes all the requests that follow it.
  std::string Next() {
    text.clear();
    // Most requests hold only what JSON allows, so that the comparison
    // reaches past their first odd byte; a third only what hosts mostly
    // send (no escapes, integers only), so that the quick reader reads them
    // whole; a third anything.
    const uint64_t flavour = Below(3);
    plain = flavour == 0;
    rough = flavour == 2;
    Request();
    // Damage is drawn apart from the flavour, so a plain request can be damaged too: one in four
    // of any flavour is.
    if (Below(4) == 0) Damage();
    return text;
  }

 private:
  uint64_t Bits() {
    // splitmix64: the same numbers with every compiler and library.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A number from 0 to n - 1. `n` must not be 0, so callers pass sizes only of what is not empty.
  uint64_t Below(uint64_t n) { return Bits() % n; }
  // The vectors may be temporaries: what is picked is used at once.
  const std::string& Pick(const std::vector<std::string>& from) {
    return from[Below(from.size())];
  }
  // One of `valid`, or now and then in a rough request one of `invalid`.
  const std::string& Pick(const std::vector<std::string>& valid,
                          const std::vector<std::string>& invalid) {
    // The order of the test matters: only a rough request spends a draw on it.
    if (rough && Below(8) == 0) return Pick(invalid);
    return Pick(valid);
  }

  void Space() {
    // Three calls in four add nothing, which keeps most tokens close together.
    if (Below(4) != 0) return;
    // Form feeds and vertical tabs are no JSON space.
    text += Pick({" ", "\t", "\n", "\r", "  \n "}, {"\f", "\v"});
  }

  // Writes a quoted text, as a member's name or as a value. The words are names and codes the
  // reader may meet, so that they recur within a request and repeated names come up often.
  void Text(bool name) {
    text += '"';
    static const std::vector<std::string> words = {"Id",
                                                   "Group",
                                                   "APC",
                                                   "NAC",
                                                   "Spell",
                                                   "Episodes",
                                                   "Episodes2",
                                                   "Diagnosis",
                                                   "Procedure",
                                                   "Age",
                                                   "SEX",
                                                   "ExtraSpellItems",
                                                   "ExtraEpisodeItems",
                                                   "MaxErrors",
                                                   "PROCODET",
                                                   "WardSec",
                                                   "A01",
                                                   "Z999",
                                                   "",
                                                   "DGVP",
                                                   "ProcedureOld",
                                                   "GateTriggerField",
                                                   "Episode"};
    // Kinds 0 to 5 pick a word, so a value is a word in six cases of eight and a name in six of
    // twelve. Kind 7 gives up to 47 characters, the other kinds up to 11.
    const uint64_t kind = Below(name ? 12 : 8);
    if (kind < 6) {
      text += Pick(words);
    } else {
      const uint64_t length = Below(kind == 7 ? 48 : 12);
      for (uint64_t i = 0; i < length; ++i) Character();
    }
    text += '"';
  }

  void Character() {
    switch (Below(10)) {
      case 0:
        if (plain) {
          text += 'e';
          break;
        }
        text += Pick(
            {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t",
             "\\u0041", "\\u00e9", "\\u20AC", "\\u0000", "\\ud83d\\ude00",
             "\\udfff", "\\uDBFF\\uDFFF"},
            {"\\ud800", "\\ud800\\u0041", "\\u12", "\\x", "\\", "\\U0041"});
        break;
      case 1:
        // Any byte from 0x20 up, or now and then one below (never the NUL
        // that ends the request).
        Byte(static_cast<char>(rough && Below(8) == 0 ? 1 + Below(31)
                                                      : 0x20 + Below(224)));
        break;
      case 2:
        // One whole two-byte UTF-8 character, which the single bytes of the case above would
        // seldom form.
        text += "\xc3\xa9";
        break;
      default:
        // Bytes from '0' to 'z'. The backslash lies in that range, which is why these go through
        // Byte() as well.
        Byte(static_cast<char>('0' + Below(75)));
    }
  }

  // A quote or a backslash ends the text or starts an escape: in a rough
  // request only.
  void Byte(char byte) {
    text += (byte == '"' || byte == '\\') && !rough ? '_' : byte;
  }

  void Number() {
    if (plain) {
      // Integers of at most 18 digits, without fraction or exponent.
      text += Pick({"0", "-0", "7", "45", "-12", "123456789012345678"});
      return;
    }
    // The first list holds values just past the 32-bit and 64-bit integer ranges, such as
    // 2147483648 and 18446744073709551616, and 17976931348623157e292, the largest double. The
    // second holds numbers beyond a double and forms that JSON does not have.
    text += Pick({"0",
                  "-0",
                  "7",
                  "45",
                  "-12",
                  "1.5",
                  "-0.25",
                  "1e5",
                  "1E-5",
                  "2e+10",
                  "1e-400",
                  "123456789012345678",
                  "1234567890123456789",
                  "12345678901234567890123",
                  "-9223372036854775809",
                  "18446744073709551616",
                  "4294967296",
                  "2147483648",
                  "-2147483649",
                  "0.0000000000000000000001",
                  "1e308",
                  "17976931348623157e292"},
                 {"1e400", "-1e400", "01", "-", "1.", ".5", "1e", "1e+", "+1",
                  "0x10", "Infinity", "NaN", "1e309"});
  }

  // Writes a value of any type with space around it. `depth` bounds the recursion: past 6 only
  // kinds 0 to 5 are drawn, and none of these calls Array() or Object().
  void Value(int depth) {
    Space();
    const uint64_t kind = Below(depth > 6 ? 6 : 9);
    switch (kind) {
      case 0:
      case 1:
      case 2:
        Text(false);
        break;
      case 3:
        Number();
        break;
      case 4:
        text +=
            Pick({"true", "false", "null"}, {"tru", "nul", "True", "falsey"});
        break;
      case 5:
        if (Below(40) == 0) {
          // Around the depth at which the library's parser changes.
          const uint64_t levels = 55 + Below(20);
          text.append(levels, '[');
          Text(false);
          // One time in ten a closing bracket is left out, so that deep nesting is also met
          // unbalanced.
          text.append(levels - (Below(10) == 0 ? 1 : 0), ']');
        } else {
          text += "null";
        }
        break;
      case 6:
      case 7:
        Array(depth + 1);
        break;
      default:
        Object(depth + 1, Below(2) == 0 ? Kind::kEpisode : Kind::kOther);
    }
    Space();
  }

  // Two elements in three are texts, as in a real item list; the rest are any value, which the
  // readers must pass over or refuse alike.
  void Array(int depth) {
    text += '[';
    Space();
    const uint64_t count = Below(6);
    for (uint64_t i = 0; i < count; ++i) {
      if (i > 0) text += ',';
      if (Below(3) != 0) {
        Space();
        Text(false);
        Space();
      } else {
        Value(depth);
      }
    }
    text += ']';
  }

  // Steers which members Object() writes. The root and the spell get names of their own; kEpisode
  // and kOther share the default branch.
  enum class Kind { kRoot, kSpell, kEpisode, kOther };

  // Writes the name and its colon only; the caller must add a value next. The name is not escaped,
  // so it may hold no quote or backslash.
  void Member(std::string_view name) {
    Space();
    text += '"';
    text += name;
    text += '"';
    Space();
    text += ':';
  }

  void Object(int depth, Kind kind) {
    text += '{';
    Space();
    // Most requests name their mode and spell before anything else.
    const bool usual = kind == Kind::kRoot && Below(4) != 0;
    // A usual root has 2 to 6 members, any other root 0 to 4, and other objects 0 to 8.
    const uint64_t count = Below(kind == Kind::kRoot ? 5 : 9) + (usual ? 2 : 0);
    for (uint64_t i = 0; i < count; ++i) {
      if (i > 0) text += ',';
      switch (kind) {
        case Kind::kRoot: {
          // "Group" and "Spell" must stay the first two: a usual root takes names[0] and names[1]
          // for its first members. Later members are picked from the whole list, which is how a
          // second "Group" or "Spell" comes about.
          static const std::vector<std::string> names = {
              "Group",     "Spell", "ExtraSpellItems", "ExtraEpisodeItems",
              "MaxErrors", "Other"};
          const std::string& name = usual && i < 2 ? names[i] : Pick(names);
          Member(name);
          // Five times in six the mode is a proper one. Otherwise the name matches none of the
          // branches below and gets a value of any type; "Spell" and the extra lists fall through
          // to it in the same way.
          if (name == "Group" && Below(6) != 0) {
            Space();
            text += Below(2) == 0 ? "\"APC\"" : "\"NAC\"";
          } else if (name == "Spell" && Below(6) != 0) {
            Space();
            Object(depth + 1, Kind::kSpell);
          } else if (name.rfind("Extra", 0) == 0 && Below(3) != 0) {
            Space();
            Array(depth + 1);
          } else {
            Value(depth);
          }
          break;
        }
        case Kind::kSpell:
          // About one member in three is an episode list, so a spell often has several or none.
          // The other members fall through and are written as ordinary items.
          if (Below(3) == 0) {
            Member(Below(4) == 0 ? "EpisodesLater" : "Episodes");
            Space();
            // Now and then something other than a list of episodes, to reach the refusals for a
            // wrong shape.
            if (Below(10) == 0) {
              Value(depth);
            } else {
              Episodes(depth + 1);
            }
            break;
          }
          [[fallthrough]];
        default:
          Space();
          Text(true);
          Space();
          text += ':';
          Value(depth);
      }
      Space();
    }
    text += '}';
  }

  void Episodes(int depth) {
    text += '[';
    const uint64_t count = Below(4);
    for (uint64_t i = 0; i < count; ++i) {
      if (i > 0) text += ',';
      Space();
      // An element of any type, since one that is not an object must make both readers refuse the
      // request.
      if (Below(20) == 0) {
        Value(depth);
      } else {
        Object(depth + 1, Kind::kEpisode);
      }
      Space();
    }
    text += ']';
  }

  void Request() {
    Space();
    // One request in thirty has a root of any type, which reaches the refusal of roots that are
    // not a request object.
    if (Below(30) == 0) {
      Value(0);
    } else {
      Object(0, Kind::kRoot);
    }
    Space();
  }

  // Makes one to three changes at random places. The loop looks at the text's length before each,
  // because a cut at 0 leaves nothing and Below(0) would divide by zero.
  void Damage() {
    const uint64_t changes = 1 + Below(3);
    for (uint64_t i = 0; i < changes && !text.empty(); ++i) {
      const std::size_t at = Below(text.size());
      switch (Below(4)) {
        case 0:
          // 1 to 255, so that this change does not end the text with a NUL.
          text[at] = static_cast<char>(1 + Below(255));
          break;
        case 1:
          text.insert(at, 1, "{}[]\",:\\ 0-e.\xff"[Below(15)]);
          break;
        case 2:
          // erase() stops at the end of the text, so the count may reach past it.
          text.erase(at, 1 + Below(3));
          break;
        default:
          text.resize(at);
      }
    }
  }

  uint64_t state;
  // Set anew by Next() for each request and never together with `rough`; with both false, a
  // request uses escapes and all number forms but nothing from the lists of invalid pieces.
  bool plain = false;
  bool rough = false;
  // The request so far. All the writing methods append to it, so the order of their calls is the
  // order of the text.
  std::string text;
};

// How many generated requests: ORVANE_READER_CASES, when set, for runs of
// millions.
uint64_t GeneratedCases() {
  if (const char* cases = std::getenv("ORVANE_READER_CASES")) {
    // Anything that does not begin with a number gives 0, and the test then fails on its shares,
    // as 0 requests read is not more than 0.
    return std::strtoull(cases, nullptr, 10);
  }
  return 200000;
}

TEST(RequestReaderTest,
     GeneratedAndDamagedRequestsAreReadAsThePlainReaderReadsThem) {
  RequestGenerator generator(20270103);
  Spell recycled;
  uint64_t read = 0;
  const uint64_t cases = GeneratedCases();
  for (uint64_t i = 0; i < cases; ++i) {
    const std::string text = generator.Next();
    const Readings readings = ReadBothWays(text.c_str(), recycled);
    // Stops at the first difference and prints the request, whose number with the fixed seed is
    // enough to make it again.
    ASSERT_EQ(readings.quick, readings.plain)
        << "request " << i << ": " << text;
    // Counted for the check on shares below: of 200000 requests, more than 20000 and fewer than
    // 180000 must be read.
    read += readings.plain != "not read\n" ? 1 : 0;
  }
  // Both kinds must be well represented for the comparison to mean much.
  EXPECT_GT(read, cases / 10);
  EXPECT_LT(read, cases - cases / 10);
}

// A request of 2^32 + 5 bytes of "Id" and a few more, with next to no
// memory: a block of "a"s mapped again and again behind a page that ends
// with the request's start, and a page with its end behind them.
class LongRequest {
 public:
  // 64 MiB, a multiple of the page size, as each copy must begin on a page boundary. 64 blocks
  // make exactly 2^32 bytes.
  static constexpr std::size_t kBlock = std::size_t{64} << 20;
  static constexpr std::size_t kBlocks = 64;

  // Lays out page, blocks and page without a gap. A step that fails returns early and leaves
  // `ready` false; the destructor then still unmaps the area.
  LongRequest() {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    size = page + kBlocks * kBlock + page;
    // Reserves the whole range first, without access. The MAP_FIXED calls below replace parts of
    // this reservation and so cannot land on memory that belongs to something else.
    void* area = mmap(nullptr, size, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return;
    start = static_cast<char*>(area);
    const int block = memfd_create("orvane-long-request", 0);
    if (block < 0 || ftruncate(block, kBlock) != 0) return;
    void* as =
        mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_SHARED, block, 0);
    if (as == MAP_FAILED) return;
    // Written once through a shared mapping: the bytes belong to the memory file, so each later
    // mapping of it shows the same "a"s without a copy.
    std::memset(as, 'a', kBlock);
    munmap(as, kBlock);
    char* at = start;
    if (mmap(at, page, PROT_READ | PROT_WRITE,
             MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED) {
      return;
    }
    const std::string_view head = R"({"Group":"APC","Spell":{"Id":")";
    // Ends the start of the request on the page's last byte, so that the first block carries on
    // the "Id" text directly.
    text = at + page - head.size();
    std::memcpy(text, head.data(), head.size());
    at += page;
    for (std::size_t i = 0; i < kBlocks; ++i, at += kBlock) {
      if (mmap(at, kBlock, PROT_READ, MAP_FIXED | MAP_SHARED, block, 0) ==
          MAP_FAILED) {
        return;
      }
    }
    // The mappings keep the memory file alive, so its descriptor is no longer needed.
    close(block);
    if (mmap(at, page, PROT_READ | PROT_WRITE,
             MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED) {
      return;
    }
    // Nine bytes: five more "a"s, the closing quote, two braces and the NUL that ends the request.
    std::memcpy(at, "aaaaa\"}}", 9);
    ready = true;
  }
  ~LongRequest() {
    // One call releases everything, since the pages and blocks all lie inside the reserved range.
    if (start != nullptr) munmap(start, size);
  }
  LongRequest(const LongRequest&) = delete;
  LongRequest& operator=(const LongRequest&) = delete;

  // True only when every mapping succeeded; Text() may be used only then, and only while the
  // object lives.
  bool ready = false;
  const char* Text() const { return text; }

 private:
  char* start = nullptr;
  std::size_t size = 0;
  char* text = nullptr;
};

TEST(RequestReaderTest, ATextTooLongForTheJsonLibraryIsNotRead) {
  const LongRequest request;
  // A system that refuses the mappings says nothing about the reader, so the test is skipped and
  // not failed.
  if (!request.ready) GTEST_SKIP() << "cannot map the request's blocks";
  // The "Id" alone is 2^32 + 5 bytes: read, it was its last 5.
  ASSERT_EQ(std::strlen(request.Text()),
            30 + LongRequest::kBlocks * LongRequest::kBlock + 5 + 3);
  GroupingRequest parsed;
  Spell spell;
  // The length of "Id" modulo 2^32 is 5, so a length kept in 32 bits would pass for that of a
  // short text. Both readers must refuse the request instead.
  EXPECT_FALSE(ReadRequest(request.Text(), parsed, spell));
  EXPECT_FALSE(ReadRequestPlainly(request.Text(), parsed, spell));
  Processor processor;
  // Filled with '#', so that the comparison with "{}" holds only if Process() wrote both the
  // answer and the NUL after it, three bytes together.
  std::string buffer(256, '#');
  EXPECT_EQ(processor.Process(0, request.Text(), buffer.data(), buffer.size()),
            3);
  EXPECT_STREQ(buffer.c_str(), "{}");
}

}  // namespace
}  // namespace orvane
