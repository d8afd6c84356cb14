/*
 * Checks the whole schema document, byte for byte, for a mode made up by the test. Schema calls
 * WriteSchema twice, first to learn the length and then to fill a buffer of just that size and its
 * NUL. The field types and attributes come from the real catalogue, so a change to its entries for
 * the names used here changes the expected text too.
 */
#include "plugin/schema_writer.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "modes/mode_processor.h"

namespace orvane {
namespace {

// A mode whose field lists are whatever the test gives it.
class ListedMode : public IModeProcessor {
 public:
  ListedMode(FieldList spellIn, FieldList episodeIn)
      : inputSpell(std::move(spellIn)), inputEpisode(std::move(episodeIn)) {}

  const char* Name() const override { return "T"; }
  const char* Description() const override { return "test"; }
  bool Prepare(const ReferenceData&) override { return true; }
  bool Process(Spell&, GroupingObserver*) const override { return true; }
  // The lists are returned by reference, so the empty one must be a member too. It leaves the
  // output arrays with their fixed entries alone.
  const FieldList& OutputSpellFields() const override { return none; }
  const FieldList& OutputEpisodeFields() const override { return none; }
  const FieldList& InputSpellFields() const override { return inputSpell; }
  const FieldList& InputEpisodeFields() const override { return inputEpisode; }
  int32_t MaxEpisodes() const override { return 3; }
  bool HideSpellOutput() const override { return false; }

 private:
  FieldList inputSpell;
  FieldList inputEpisode;
  FieldList none;
};

std::string Schema(const IModeProcessor& mode) {
  // ModeMap holds pointers to non-const modes; writing the schema uses the mode through a const
  // reference.
  const ModeMap modes = {{mode.Name(), const_cast<IModeProcessor*>(&mode)}};
  const int length = WriteSchema(modes, nullptr, 0);
  std::vector<char> buffer(static_cast<std::size_t>(length) + 1);
  // The tightest buffer that fits: the count now takes in the NUL, which the returned string
  // leaves out.
  EXPECT_EQ(WriteSchema(modes, buffer.data(), buffer.size()), length + 1);
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// The spell's input fields follow the fixed "Id" entry as the episodes' do,
// but carry no attributes: those are published for episode fields only.
TEST(SchemaWriterTest, InputSpellFieldsListTheModesNamesWithoutAttributes) {
  // "Age" stands in both lists, so the attributes it shows in one array and not the other depend
  // on the array, not the field.
  const ListedMode mode({"Age", "Diagnosis"}, {"Age"});
  const std::string id = "{\"Name\":\"Id\",\"Type\":\"string\"}";
  const std::string errors = "{\"Name\":\"Errors\",\"Type\":\"errorarray\"}";
  EXPECT_EQ(
      Schema(mode),
      "{\"SchemaHeader\":{\"Format\":\"SpellEpisode\",\"Version\":\"1.4\"},"
      "\"SpellEpisode\":{\"Modes\":[{\"Name\":\"T\",\"Description\":\"test\","
      "\"MaxEpisodes\":3,\"HideSpellOutput\":false,\"InputSpellFields\":[" +
          id +
          ",{\"Name\":\"Age\",\"Type\":\"string\"},"
          "{\"Name\":\"Diagnosis\",\"Type\":\"stringarray\"}],"
          "\"InputEpisodeFields\":[" +
          id +
          ",{\"Name\":\"Age\",\"Type\":\"string\",\"required\":\"true\","
          "\"persistOnCopy\":\"true\",\"default\":\"25\"}],"
          "\"OutputSpellFields\":[" +
          id + "," + errors + "],\"OutputEpisodeFields\":[" + id + "," +
          errors + "]}]}}");
}

}  // namespace
}  // namespace orvane
