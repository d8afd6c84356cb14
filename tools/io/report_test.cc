/*
 * Checks the report page by looking for exact text in its HTML, and two functions beside it: the
 * list of options that affect the answers, and the run date. The page tests share a fixture
 * holding a plain group run; each changes the figures it is about, renders the page and compares
 * one line or searches the whole. Where the scale matters, the bars' widths are read back out of
 * the SVG. The date test sets an environment variable of the whole process and clears it at its
 * end.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/cli/commands.h"
#include "tools/io/run_figures.h"

namespace orvane::cli {
namespace {

// A page of a grouping whose figures each test fills by hand.
class ReportPageTest : public ::testing::Test {
 protected:
  // One group and one set of reference data. Tests of a compare run add a second reference and
  // resize `groups` to two. The module's 1 and 1 come out as version 1.1.
  ReportPageTest() {
    figures.command = "group";
    figures.input = "extract.csv";
    figures.mode = "APC";
    figures.runDate = "2027-01-03T04:05:06Z";
    figures.toolVersion = "1.1.0";
    figures.module = {"/opt/ProcessorOrvane_1819_x64.so", "Orvane_1819", 1, 1,
                      ""};
    figures.references.push_back({"ref/", "sha256:ab"});
    figures.groups.resize(1);
  }

  GroupFigures& group() { return figures.groups.front(); }

  // The element of the page that carries `attribute`, from its start tag
  // to the end of its line.
  std::string Line(const std::string& attribute) {
    // Renders the page afresh on each call, so a test may change the figures between calls. From
    // the first match it goes back to the nearest '<' and on to the end of the line, so the page
    // must keep the element on one line. An attribute that is not there gives an empty string,
    // which tests use to check that something is absent.
    const std::string html = ReportPage(figures);
    const std::size_t at = html.find(attribute);
    if (at == std::string::npos) return "";
    const std::size_t start = html.rfind('<', at);
    return html.substr(start, html.find('\n', at) - start);
  }

  RunFigures figures;
};

TEST_F(ReportPageTest, NoServiceLineIsExplainedByTheErrors) {
  group().spells = 1000;
  group().episodes = 1200;
  group().answers = 1000;
  // The empty key holds the spells without a service line. 800 of 1000 is 80.0%, 790 of those 800
  // is 98.75%, written 98.8%, and the 10 left over are the ones said to have no error.
  group().dominant = {{"", 800}, {"HRT08", 200}};
  group().unassignedWithErrors = 790;
  group().episodeErrors = {{"Diagnosis: is invalid", 915},
                           {"SEX: is blank", 3}};
  group().spellErrors = {{"PLUGIN: Unknown grouping method", 2}};
  // An error that normalising saves none of is said as if not counted.
  group().normalisable = {{"Diagnosis: is invalid", 870}, {"SEX: is blank", 0}};
  EXPECT_EQ(Line("data-unassigned="),
            "<p data-unassigned=\"800\" data-with-errors=\"790\">800 of the "
            "1000 answered spells (80.0%) got no dominant service line. 790 "
            "of them (98.8%) have errors, on the spell or on its episodes, and "
            "an episode with an error is given no service line; the other 10 "
            "have no error: their codes are valid, and no rule of the "
            "reference data gave them a service line. The errors of the "
            "run:</p>");
  EXPECT_EQ(Line("data-error=\"Diagnosis"),
            "<li data-error=\"Diagnosis: is invalid\" data-episodes=\"915\" "
            "data-normalisable=\"870\">915 episodes have the error "
            "\u201c\u2068Diagnosis: is invalid\u2069\u201d; 870 of them would "
            "validate "
            "with <code>--normalise-codes</code></li>");
  // With 0 saved by normalising, both the data-normalisable attribute and the clause about it are
  // left out.
  EXPECT_EQ(Line("data-error=\"SEX"),
            "<li data-error=\"SEX: is blank\" data-episodes=\"3\">3 episodes "
            "have the error \u201c\u2068SEX: is blank\u2069\u201d</li>");
  EXPECT_EQ(
      Line("data-error=\"PLUGIN"),
      "<li data-error=\"PLUGIN: Unknown grouping method\" "
      "data-spells=\"2\">2 spells have the error \u201c\u2068PLUGIN: Unknown "
      "grouping method\u2069\u201d</li>");
  // The match lies in a cell's tag, so the line begins at that cell and not at its row.
  EXPECT_EQ(Line("data-figure=\"no-service-line\""),
            "<td data-figure=\"no-service-line\">800</td><td "
            "class=\"share\">80.0%</td></tr>");
}

TEST_F(ReportPageTest, ErrorsThatNormalisingSavesAreNamedHoweverFew) {
  group().answers = 100;
  group().dominant = {{"", 100}};
  group().unassignedWithErrors = 100;
  // Twenty errors, F10 on 100 episodes down to F29 on 81, come ahead of the one that normalising
  // saves, on 1 episode. The ten largest, F10 to F19, are listed and the Procedure one besides; of
  // 21 errors that leaves 10 for the closing note.
  for (int i = 0; i < 20; ++i) {
    group().episodeErrors["F" + std::to_string(10 + i) + ": is invalid"] =
        static_cast<uint64_t>(100 - i);
  }
  group().episodeErrors["Procedure: is invalid"] = 1;
  group().normalisable = {{"Procedure: is invalid", 1}};
  EXPECT_NE(Line("data-error=\"Procedure"), "");
  EXPECT_NE(Line("data-error=\"F19"), "");
  EXPECT_EQ(Line("data-error=\"F20"), "");
  EXPECT_EQ(Line("class=\"more\">"),
            "<p class=\"more\">10 errors more, each on fewer episodes or "
            "spells: see the charts</p>");
}

TEST_F(ReportPageTest, NoErrorsSaysTheRulesGaveNone) {
  group().answers = 4;
  group().dominant = {{"", 1}, {"HRT08", 3}};
  EXPECT_EQ(Line("data-unassigned="),
            "<p data-unassigned=\"1\" data-with-errors=\"0\">1 of the 4 "
            "answered spells (25.0%) got no dominant service line. None of "
            "them has an error: their codes are valid, and no rule of the "
            "reference data gave them a service line.</p>");
  // With no spell left unassigned, the paragraph is absent, not written with a 0.
  group().dominant = {{"HRT08", 4}};
  EXPECT_EQ(Line("data-unassigned="), "");
}

TEST_F(ReportPageTest, SharesNeverRoundToNoneOrAll) {
  group().spells = 200000;
  group().answers = 200000;
  // 199999 of 200000 is 99.9995%, which would print as 100.0%, and 1 of 200000 is 0.0005%, which
  // would print as 0.0%. The signs are expected as entities because the text is HTML.
  group().dominant = {{"A", 199999}, {"B", 1}};
  EXPECT_NE(Line("data-label=\"A\"").find(">199999 (&gt;99.9%)</text>"),
            std::string::npos)
      << Line("data-label=\"A\"");
  EXPECT_NE(Line("data-label=\"B\"").find(">1 (&lt;0.1%)</text>"),
            std::string::npos)
      << Line("data-label=\"B\"");
}

TEST_F(ReportPageTest, TextFromOutsideShowsEveryByte) {
  struct Case {
    const char* name;
    std::string code;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"markup", "<b>&\"'", "&lt;b&gt;&amp;&quot;&#39;"},
      {"control bytes", std::string("A\x01\t\x7f", 4) + std::string(1, '\0'),
       "A\\x01\\x09\\x7F\\x00"},
      {"not UTF-8", "A\xff\xc3(\xe2\x82", "A\\xFF\\xC3(\\xE2\\x82"},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80",
       "\\xC0\\xAF\\xED\\xA0\\x80"},
      {"invisible and reordering", "A\u200bB\u202eC\u00ad\u0085",
       "A\\u200BB\\u202EC\\u00AD\\u0085"},
      {"plain UTF-8 stays", "Gr\u00fc\u00dfe \u2192 \U0001F600",
       "Gr\u00fc\u00dfe \u2192 \U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    group().answers = 1;
    group().dominant = {{c.code, 1}};
    // The same code goes into the heading and a chart's label, to cover both text and attribute
    // values.
    figures.input = c.code;
    const std::string html = ReportPage(figures);
    EXPECT_NE(html.find("<h1>orvane group: " + c.shown + "</h1>"),
              std::string::npos);
    EXPECT_NE(html.find("data-label=\"" + c.shown + "\""), std::string::npos);
  }
}

// The pixels per spell of every bar in the section `id`.
std::vector<double> PixelsPerSpell(const std::string& html,
                                   const std::string& id) {
  // The section must be on the page: otherwise `start` is npos and substr throws
  // std::out_of_range.
  const std::size_t start = html.find("<section class=\"chart\" id=\"" + id);
  const std::string section =
      html.substr(start, html.find("</section>", start) - start);
  // Each bar's count, then the width of the first rectangle after it.
  // Found by hand: std::regex draws false maybe-uninitialized warnings
  // from g++ 12 in the sanitizer builds.
  std::vector<double> scales;
  const std::string count = "data-count=\"";
  const std::string width = "width=\"";
  // `at` is moved past the marker before the next search, or the loop would find the same bar
  // again. The stod below stops at the closing quote.
  for (std::size_t at = section.find(count); at != std::string::npos;
       at = section.find(count, at)) {
    at += count.size();
    const double spells = std::stod(section.substr(at));
    const std::size_t rect = section.find("<rect ", at);
    if (rect == std::string::npos) break;
    const std::size_t end = section.find('>', rect);
    const std::size_t w = section.find(width, rect);
    if (w == std::string::npos || w > end) continue;
    // Bars on one scale agree here only if none is raised to the 1-pixel minimum and rounding to
    // one decimal loses nothing, so a test must pick its counts to suit.
    scales.push_back(std::stod(section.substr(w + width.size())) / spells);
  }
  return scales;
}

TEST_F(ReportPageTest, OldAndNewAreDrawnToOneScale) {
  figures.command = "compare";
  figures.references.push_back({"next/", "sha256:cd"});
  figures.groups.resize(2);
  figures.groups[0].answers = 40;
  // HRT08 loses 30 of its 40 spells to CAN23. On the shared largest of 40 a spell is 360 / 40 = 9
  // pixels, so the bars are 360, 90 and 270 long, with no rounding. On a scale of its own the new
  // chart would have 360 / 30 = 12.
  figures.groups[0].dominant = {{"HRT08", 40}};
  figures.groups[1].answers = 40;
  figures.groups[1].dominant = {{"HRT08", 10}, {"CAN23", 30}};
  figures.compare.compared = 40;
  figures.compare.serviceLineMoves = {{{"HRT08", "HRT08"}, 10},
                                      {{"HRT08", "CAN23"}, 30}};
  const std::string html = ReportPage(figures);
  std::vector<double> scales = PixelsPerSpell(html, "dominant-old");
  const std::vector<double> next = PixelsPerSpell(html, "dominant-new");
  scales.insert(scales.end(), next.begin(), next.end());
  // One old bar and two new ones. The assertion comes first because scales.front() below needs an
  // element.
  ASSERT_EQ(scales.size(), 3u);
  for (double scale : scales) EXPECT_DOUBLE_EQ(scale, scales.front());
  // Each side of a heat map's legend runs from none to its largest cell.
  for (const char* step : {"data-side=\"unchanged\" data-count=\"0\"",
                           "data-side=\"unchanged\" data-count=\"10\"",
                           "data-side=\"moved\" data-count=\"1\"",
                           "data-side=\"moved\" data-count=\"30\""}) {
    EXPECT_NE(html.find(step), std::string::npos) << step;
  }
  EXPECT_EQ(html.find("data-side=\"moved\" data-count=\"31\""),
            std::string::npos);
}

TEST_F(ReportPageTest, LongLabelsAreCutVisiblyAndKeptWhole) {
  // Labels were drawn whole into room for 48 characters, so that a long
  // error key lost its start off the chart's edge without a sign.
  const std::string key =
      "Diagnosis: Episode does not contain field: Diagnosis_with_a_long_name";
  // One error on one episode makes the share exactly 100%. The key holds nothing that is escaped,
  // so it can be searched for as it stands.
  group().answers = 1;
  group().episodes = 1;
  group().episodeErrors = {{key, 1}};
  const std::string bar = Line("data-label=\"" + key + "\"");
  ASSERT_FALSE(bar.empty());
  // Whole in the title (the tooltip) and the data; cut to 40 characters,
  // the last an ellipsis, where it is drawn.
  EXPECT_NE(bar.find("<title>\u2068" + key + "\u2069: 1 (100%)</title>"),
            std::string::npos)
      << bar;
  EXPECT_NE(bar.find(">\u2068" + key.substr(0, 39) + "\u2026\u2069</text>"),
            std::string::npos)
      << bar;
}

TEST_F(ReportPageTest, EachValueIsIsolatedFromTheTextBesideIt) {
  // A value in a right-to-left script reordered the arrow and the other
  // value of its movement's label.
  figures.command = "compare";
  figures.references.push_back({"next/", "sha256:cd"});
  figures.groups.resize(2);
  const std::string hebrew = "\u05D0\u05D1";
  figures.compare.compared = 3;
  figures.compare.serviceLineMoves = {{{hebrew, "CAN23"}, 2},
                                      {{"HRT08", "HRT08"}, 1}};
  const std::string html = ReportPage(figures);
  // Each side has its own pair of isolates, and the arrow stands outside both, as DrawnMove builds
  // it.
  EXPECT_NE(
      html.find(">\u2068" + hebrew + "\u2069 \u2192 \u2068CAN23\u2069</text>"),
      std::string::npos);
  // The data keeps the plain value; a reordering character of the value's
  // own is escaped, never passed on.
  EXPECT_NE(html.find("data-label=\"" + hebrew + " \u2192 CAN23\""),
            std::string::npos);
  // U+202E overrides the reading direction. It must not appear raw anywhere, so the whole page is
  // searched and not one line.
  figures.compare.serviceLineMoves = {{{"A\u202EB", "CAN23"}, 2}};
  EXPECT_EQ(ReportPage(figures).find("\u202E"), std::string::npos);
}

TEST_F(ReportPageTest, AStoppedRunIsMarkedPartial) {
  group().spells = 12;
  EXPECT_EQ(Line("id=\"partial\""), "");
  // The reason is expected twice: as given in data-stopped, and in the sentence, where the page
  // adds the full stop.
  figures.stopped =
      "the input could not be read to its end; the lines after line 12 were "
      "not answered";
  EXPECT_EQ(Line("id=\"partial\""),
            "<p class=\"partial\" id=\"partial\" data-stopped=\"the input "
            "could not be read to its end; the lines after line 12 were not "
            "answered\"><strong>Partial figures:</strong> the input could not "
            "be read to its end; the lines after line 12 were not answered. "
            "The figures below count only what was read before the run "
            "stopped.</p>");
}

TEST_F(ReportPageTest, TheRunSaysWhenWithWhatAndHow) {
  figures.module.infoVersion = "1.2";
  // An option without a value is shown by its name alone but keeps an empty data-value. The angle
  // brackets must be escaped in the attribute and in the text.
  figures.options = {{"--columns", "map <1>.txt"}, {"--normalise-codes", ""}};
  EXPECT_EQ(Line("data-run=\"date\""),
            "<tr data-run=\"date\"><th>run date (UTC)</th><td><time "
            "datetime=\"2027-01-03T04:05:06Z\">2027-01-03T04:05:06Z</time></"
            "td></tr>");
  EXPECT_EQ(Line("data-run=\"module\""),
            "<tr data-run=\"module\"><th>module</th><td><span "
            "data-module-name=\"Orvane_1819\">Orvane_1819</span> version <span "
            "data-module-version=\"1.1\">1.1</span> (its Info record says "
            "1.2), <code>/opt/ProcessorOrvane_1819_x64.so</code></td></tr>");
  EXPECT_EQ(Line("data-run=\"options\""),
            "<tr data-run=\"options\"><th>options</th><td><ul "
            "class=\"options\"><li data-option=\"--columns\" data-value=\"map "
            "&lt;1&gt;.txt\"><code>--columns map &lt;1&gt;.txt</code></li><li "
            "data-option=\"--normalise-codes\" "
            "data-value=\"\"><code>--normalise-codes</code></li></ul></td></"
            "tr>");
}

TEST(AnswerOptionsTest, OnlyWhatChangesTheAnswersInTheHelpsOrder) {
  GroupOptions options;
  EXPECT_TRUE(AnswerOptions(options).empty());
  options.threads = 8;
  options.output = "out.csv";
  options.quiet = true;
  options.maxMessages = 3;
  EXPECT_TRUE(AnswerOptions(options).empty());
  // Set in another order than the one expected, to show that the order is the function's own. Each
  // column rule is listed separately, even with nothing after its '=', while the extra items are
  // joined by commas.
  options.acceptDamagedReference = true;
  options.normaliseCodes = true;
  options.columnRules = {"A=Age", "B="};
  options.columnsFile = "map.txt";
  options.spellKey = "PROVSPNO";
  options.extraItems = {"DGVP", "ServiceLine"};
  std::string shown;
  for (const AnswerOption& option : AnswerOptions(options)) {
    shown +=
        option.name + (option.value.empty() ? "" : " " + option.value) + ";";
  }
  EXPECT_EQ(shown,
            "--spell-key PROVSPNO;--columns map.txt;--column A=Age;--column "
            "B=;--extra-items DGVP,ServiceLine;--normalise-codes;"
            "--accept-damaged-reference;");
}

TEST(RunDateTest, SourceDateEpochFixesTheDate) {
  struct Case {
    const char* epoch;
    std::string date;
    bool said;
  };
  // The accepted range ends with the last second of the year 9999, the last that four digits can
  // hold. One second more, a minus sign, trailing letters, a leading blank and a number too large
  // for 64 bits each bring a message.
  const std::vector<Case> cases = {
      {"0", "1970-01-01T00:00:00Z", false},
      {"1798949106", "2027-01-03T04:05:06Z", false},
      {"253402300799", "9999-12-31T23:59:59Z", false},
      {"253402300800", "", true},
      {"-1", "", true},
      {"12abc", "", true},
      {" 12", "", true},
      {"99999999999999999999999", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.epoch);
    setenv("SOURCE_DATE_EPOCH", c.epoch, 1);
    char* said = nullptr;
    std::size_t size = 0;
    std::FILE* messages = open_memstream(&said, &size);
    const std::string date = RunDate(messages);
    // open_memstream brings `said` and `size` up to date on a flush or close, so the stream is
    // closed before they are read. The buffer is then the caller's to free.
    std::fclose(messages);
    const std::string text(said, size);
    std::free(said);
    if (!c.date.empty()) {
      EXPECT_EQ(date, c.date);
    }
    // A date the clock gave is still a whole date.
    EXPECT_THAT(date,
                ::testing::MatchesRegex(
                    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
    EXPECT_EQ(text.empty(), !c.said) << text;
  }
  // The variable would otherwise stay set for whatever runs next in this process.
  unsetenv("SOURCE_DATE_EPOCH");
}

}  // namespace
}  // namespace orvane::cli
