/*
 * Checks ShownText and ShownHtml on short texts, and holds NeedsShowing to the same table as
 * ShownText.
 */
#include "tools/io/shown_text.h"

#include <string>

#include <gtest/gtest.h>

namespace orvane::cli {
namespace {

// `given` is a std::string, not a pointer, so that a case can hold a NUL byte.
struct ShownCase {
  const char* name;
  std::string given;
  std::string shown;
};

TEST(ShownTextTest, WhatWouldNotShowAsItselfIsEscaped) {
  // Some literals are split because a hex escape takes in every hex digit after it: "\x9b" joined
  // to "31m" would read as one longer escape.
  const ShownCase cases[] = {
      {"plain codes stay", "CAN23 M4A2", "CAN23 M4A2"},
      {"a line end cannot forge a line", "A\nrow 1 holds", "A\\x0Arow 1 holds"},
      {"a carriage return cannot overwrite", "ok\rbad", "ok\\x0Dbad"},
      {"escape sequences lose their escape", "\x1b]0;title\x07",
       "\\x1B]0;title\\x07"},
      {"tab and DEL", "a\tb\x7f", "a\\x09b\\x7F"},
      {"a NUL byte", std::string("a\0b", 3), "a\\x00b"},
      {"other scripts stay", "30\xC3\xA9 \xD7\x90", "30\xC3\xA9 \xD7\x90"},
      {"a lone continuation byte", "A\x80", "A\\x80"},
      {"an 8-bit CSI byte",
       "\x9b"
       "31m",
       "\\x9B31m"},
      {"a sequence cut by the end", "A\xE2\x80", "A\\xE2\\x80"},
      {"an overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
      {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"right-to-left override",
       "AB\xE2\x80\xAE"
       "CD",
       "AB\\u202ECD"},
      {"first strong isolate", "\xE2\x81\xA8x", "\\u2068x"},
      {"zero-width space", "A\xE2\x80\x8B", "A\\u200B"},
      {"C1 control as UTF-8", "\xC2\x9B", "\\u009B"},
      {"byte order mark", "\xEF\xBB\xBFId", "\\uFEFFId"},
  };
  for (const ShownCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShownText(c.given), c.shown);
    // The table gives this answer too: "other scripts stay" has bytes above 0x7F yet must report
    // false.
    EXPECT_EQ(NeedsShowing(c.given), c.shown != c.given);
  }
}

TEST(ShownTextTest, HtmlAlsoEscapesMarkup) {
  // The control byte keeps its \x01 form beside the character references.
  EXPECT_EQ(ShownHtml("<b a=\"1\" b='2'>&\x01</b>"),
            "&lt;b a=&quot;1&quot; b=&#39;2&#39;&gt;&amp;\\x01&lt;/b&gt;");
  // Without the HTML form, markup passes unchanged.
  EXPECT_EQ(ShownText("<b>&"), "<b>&");
}

}  // namespace
}  // namespace orvane::cli
