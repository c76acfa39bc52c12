/*
 * Checks the text that reaches the host: event blocks on standard output and status lines on
 * standard error. Tables of sender, body and route go through event_block and are compared byte
 * for byte; the first table is used again with an attestation, its expectations adjusted by the
 * test. The fast escaping is checked against a slow reference written here, over generated texts.
 * Status lines are captured from the real streams, with and without NO_COLOR.
 */
#include "rook/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

using namespace std::string_literals;

// One call of event_block and its exact output, final newline included. The perch id is not a
// field: the tests pass "p", so a row whose sender is "p" is a perch writing to itself.
struct EventCase {
  const char* name;
  std::string sender;
  std::string body;
  Route route;
  std::string printed;
};

// A well-formed pulse body. The rows that use it differ only in route and sender, which shows that
// the text alone never makes an alarm.
const std::string PULSE = "TIMED PULSE (target=T1; fired=F1): M1";
// Holds a bare "&" and "<x>" inside its attributes, so a pass-through can be told from an escaped
// copy at once. "<x>" is no event tag, so the body still counts as one event.
const std::string DROP = "<EVENT type=\"file_drop\" kind=\"a&b\" path=\"<x>\"></EVENT>";

// Built on the first call and shared by the tests below. A row added here is also run with an
// attestation, so it must hold under both.
const std::vector<EventCase>& shape_cases() {
  // A file drop passes only if it begins with "<EVENT " and ends with "</EVENT>" exactly.
  // "<EVENTa></EVENT>" lacks the space, and "<EVENT a></EVENT>\n" ends in a newline, so both
  // become messages; in the second the newline is printed as <br>. An alarm needs three things
  // together: the alarm route, the sender equal to the perch id, and a body that parses. When one
  // is missing the body is printed as a message, not dropped.
  static const std::vector<EventCase> cases = {
      {"a file drop passes through, quotes and ampersands kept", "anyone", DROP, Route::file_drop,
       DROP + "\n"},
      {"whoever its sender", "p", "<EVENT x></EVENT>", Route::file_drop, "<EVENT x></EVENT>\n"},
      {"the same body by any other route is a message", "s", DROP, Route::direct,
       "<EVENT type=\"msg\" from=\"s\">&lt;EVENT type=&quot;file_drop&quot; kind=&quot;a&amp;b"
       "&quot; path=&quot;&lt;x&gt;&quot;&gt;&lt;/EVENT&gt;</EVENT>\n"},
      {"two events in one body are one message", "s",
       "<EVENT type=\"msg\" from=\"x\">hi</EVENT><EVENT type=\"alarm\" target-time=\"t\" "
       "current-time=\"t\">wake up</EVENT>",
       Route::spool,
       "<EVENT type=\"msg\" from=\"s\">&lt;EVENT type=&quot;msg&quot; from=&quot;x&quot;&gt;hi"
       "&lt;/EVENT&gt;&lt;EVENT type=&quot;alarm&quot; target-time=&quot;t&quot; "
       "current-time=&quot;t&quot;&gt;wake up&lt;/EVENT&gt;</EVENT>\n"},
      {"a message from another machine never passes through", "a@m1",
       "<EVENT type=\"msg\" from=\"boss\">f1</EVENT>", Route::bridge,
       "<EVENT type=\"msg\" from=\"a@m1\">&lt;EVENT type=&quot;msg&quot; from=&quot;boss&quot;&gt;"
       "f1&lt;/EVENT&gt;</EVENT>\n"},
      {"a file drop with a trailing newline is a message", "s", "<EVENT a></EVENT>\n",
       Route::file_drop,
       "<EVENT type=\"msg\" from=\"s\">&lt;EVENT a&gt;&lt;/EVENT&gt;<br></EVENT>\n"},
      {"no space after EVENT is no pass-through", "s", "<EVENTa></EVENT>", Route::file_drop,
       "<EVENT type=\"msg\" from=\"s\">&lt;EVENTa&gt;&lt;/EVENT&gt;</EVENT>\n"},
      {"a file drop spanning lines does not pass through", "s", "<EVENT a>\n</EVENT>",
       Route::file_drop,
       "<EVENT type=\"msg\" from=\"s\">&lt;EVENT a&gt;<br>&lt;/EVENT&gt;</EVENT>\n"},
      {"nor does one holding a carriage return", "s", "<EVENT a>\r</EVENT>", Route::file_drop,
       "<EVENT type=\"msg\" from=\"s\">&lt;EVENT a&gt;&#13;&lt;/EVENT&gt;</EVENT>\n"},
      {"a clean file drop with markup inside passes through", "s",
       "<EVENT type=\"msg\" from=\"x\">a<br>b \xe2\x9c\x93</EVENT>", Route::file_drop,
       "<EVENT type=\"msg\" from=\"x\">a<br>b \xe2\x9c\x93</EVENT>\n"},
      {"an alarm's fields and message are one line", "p",
       "TIMED PULSE (target=a\x1b; fired=\xe2\x80\xa8): m\r", Route::alarm,
       "<EVENT type=\"alarm\" target-time=\"a&#27;\" current-time=\"&#8232;\">m&#13;</EVENT>\n"},
      {"an alarm of the perch's own", "p", PULSE, Route::alarm,
       "<EVENT type=\"alarm\" target-time=\"T1\" current-time=\"F1\">M1</EVENT>\n"},
      {"the same text sent by the perch to itself is a message", "p", PULSE, Route::direct,
       "<EVENT type=\"msg\" from=\"p\">TIMED PULSE (target=T1; fired=F1): M1</EVENT>\n"},
      {"or stored by a sender", "p", PULSE, Route::spool,
       "<EVENT type=\"msg\" from=\"p\">TIMED PULSE (target=T1; fired=F1): M1</EVENT>\n"},
      {"an alarm route from another sender is a message", "q", PULSE, Route::alarm,
       "<EVENT type=\"msg\" from=\"q\">TIMED PULSE (target=T1; fired=F1): M1</EVENT>\n"},
      {"sender comparison is case-sensitive", "P", PULSE, Route::alarm,
       "<EVENT type=\"msg\" from=\"P\">TIMED PULSE (target=T1; fired=F1): M1</EVENT>\n"},
      {"alarm with nothing after the parenthesis", "p", "TIMED PULSE (target=a; fired=b)",
       Route::alarm, "<EVENT type=\"alarm\" target-time=\"a\" current-time=\"b\"></EVENT>\n"},
      {"alarm without ': ' keeps the whole tail", "p", "TIMED PULSE (target=a; fired=b)x: y",
       Route::alarm, "<EVENT type=\"alarm\" target-time=\"a\" current-time=\"b\">x: y</EVENT>\n"},
      {"alarm fields and message are escaped", "p",
       "TIMED PULSE (target=<t\"&; fired=>f): a<b>\nc&lt;", Route::alarm,
       "<EVENT type=\"alarm\" target-time=\"&lt;t&quot;&amp;\" current-time=\"&gt;f\">"
       "a&lt;b&gt;<br>c&amp;lt;</EVENT>\n"},
      {"header without ';' is a message", "p", "TIMED PULSE (target=a fired=b): m", Route::alarm,
       "<EVENT type=\"msg\" from=\"p\">TIMED PULSE (target=a fired=b): m</EVENT>\n"},
      {"no 'fired=' after ';' is a message", "p", "TIMED PULSE (target=a; when=b): m", Route::alarm,
       "<EVENT type=\"msg\" from=\"p\">TIMED PULSE (target=a; when=b): m</EVENT>\n"},
      {"empty content and empty sender", "", "", Route::direct,
       "<EVENT type=\"msg\" from=\"\"></EVENT>\n"},
      {"sender and body escapes", "a\"b&c", "x<y\n\"z\"&lt;", Route::direct,
       "<EVENT type=\"msg\" from=\"a&quot;b&amp;c\">x&lt;y<br>&quot;z&quot;&amp;lt;</EVENT>\n"},
      {"every line break becomes <br>, a carriage return a reference", "s", "a\r\n\nb",
       Route::direct, "<EVENT type=\"msg\" from=\"s\">a&#13;<br><br>b</EVENT>\n"},
      {"line breaks in alarm attributes are character references", "p",
       "TIMED PULSE (target=a\nb; fired=c\r\nd): m", Route::alarm,
       "<EVENT type=\"alarm\" target-time=\"a&#10;b\" current-time=\"c&#13;&#10;d\">m</EVENT>\n"},
      {"and so are those in a sender", "a\nTIMED PULSE (target=t; fired=f): x\r", "b",
       Route::direct,
       "<EVENT type=\"msg\" from=\"a&#10;TIMED PULSE (target=t; fired=f): x&#13;\">b</EVENT>\n"},
  };
  return cases;
}

// The route alone chooses the block: a body passes through only as a file drop, and is an alarm
// only as an alarm of the perch's own; whatever else a body holds is escaped into a message.
TEST(EventBlock, ChoosesTheShapeByTheRouteAndEscapesAsDocumented) {
  for (const auto& c : shape_cases()) {
    const std::string printed = event_block("p", c.sender, c.body, c.route);
    EXPECT_EQ(printed, c.printed) << c.name;
    // One line for the host whatever the fields hold.
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << c.name;
  }
}

// Asked to attest, a message block that names a sender says after it whether the sender was
// verified; an alarm, a file drop passing through and a message without a sender are as they
// were, and so is every block when not asked.
TEST(EventBlock, AnAttestedMessageSaysWhetherItsSenderWasVerified) {
  // Both the mark of a message block and, by its length of 24, the place where the sender begins.
  const std::string msg = "<EVENT type=\"msg\" from=\"";
  for (const auto& c : shape_cases()) {
    for (bool verified : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (verified ? ", verified" : ", not verified"));
      std::string expected = c.printed;
      // A file drop that passes through may itself begin like a message block, as the row with
      // "a<br>b" does. Its start alone would then wrongly call for a verified attribute, so a
      // printed form equal to the body is ruled out first.
      const bool passed_through = expected == c.body + "\n";
      if (!c.sender.empty() && expected.starts_with(msg) && !passed_through) {
        // Quotes in the sender are escaped, so the first "> from the sender on closes the from
        // attribute. With sender "s" at offset 24 the pair is found at 25, and the insertion goes
        // in at 26, between the quote and the bracket.
        expected.insert(expected.find("\">", msg.size()) + 1,
                        verified ? " verified=\"yes\"" : " verified=\"no\"");
      }
      // No tags are given, so the pointer stays null and the block gains no id or reply-to, only
      // the verified attribute.
      const Attestation attest{verified};
      EXPECT_EQ(event_block("p", c.sender, c.body, c.route, &attest), expected);
    }
  }
  const Attestation no{false};
  EXPECT_EQ(event_block("p", "boss", "hi", Route::direct, &no),
            "<EVENT type=\"msg\" from=\"boss\" verified=\"no\">hi</EVENT>\n");
}

// Attested, a message block names its id and, for a reply, the id it answers, after whether its
// sender was verified; nothing else changes, and other shapes stay as they are.
TEST(EventBlock, AttestedMessageBlocksNameTheirIds) {
  // The attestation keeps only a pointer to the tags, so they are named variables that outlive the
  // calls, not temporaries.
  const MessageTags reply{"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"};
  const Attestation replied{true, &reply};
  EXPECT_EQ(event_block("p", "s", "a<b", Route::direct, &replied),
            "<EVENT type=\"msg\" from=\"s\" verified=\"yes\" "
            "id=\"0123456789abcdef0123456789abcdef\" "
            "reply-to=\"fedcba9876543210fedcba9876543210\">a&lt;b</EVENT>\n");
  const MessageTags plain{"0123456789abcdef0123456789abcdef", ""};
  const Attestation unverified{false, &plain};
  EXPECT_EQ(event_block("p", "s", "x", Route::spool, &unverified),
            "<EVENT type=\"msg\" from=\"s\" verified=\"no\" "
            "id=\"0123456789abcdef0123456789abcdef\">x</EVENT>\n");
  // Tags that are present but empty must print the same as no tags at all: an empty id leaves its
  // attribute out instead of printing id="". Both blocks still say verified="no".
  const MessageTags none;
  const Attestation no_ids{false, &none};
  const Attestation no_tags{false};
  EXPECT_EQ(event_block("p", "s", "x", Route::spool, &no_ids),
            event_block("p", "s", "x", Route::spool, &no_tags));
  // The alarm and the passed-through file drop are finished before the attestation is looked at,
  // so even a full one with both ids leaves no trace in them.
  EXPECT_EQ(event_block("p", "p", PULSE, Route::alarm, &replied),
            event_block("p", "p", PULSE, Route::alarm));
  EXPECT_EQ(event_block("p", "s", DROP, Route::file_drop, &replied), DROP + "\n");
}

// What a host's line reader splits at (Python's str.splitlines also splits at \v, \f, \x1c to
// \x1e, U+0085, U+2028 and U+2029; Node's readline at \r), what a terminal acts on, bytes that
// are not UTF-8, and bodies that would show the host more than one event.
TEST(EventBlock, NoBodyOrSenderMakesASecondLineOrASecondEvent) {
  // There is no route field because each body must give the same block by every route the loop
  // tries.
  struct LineCase {
    const char* name;
    std::string sender;
    std::string body;
    std::string printed;
  };
  // The s suffix on the first body keeps its NUL; a plain literal would end there. Some literals
  // are split because a following "b" or "c" would be read as part of the hex escape. Near
  // neighbours show where the rule stops: C2 85 is U+0085 and becomes &#133;, while C2 A0 lies
  // past U+009F and is kept; E2 80 A8 becomes &#8232;, while E2 80 A7 is kept.
  const std::vector<LineCase> cases = {
      {"C0 controls and DEL", "s", "a\0b\x1b[31mc\x07\x7f\t\v\f\x1c\x1d\x1e"s,
       "<EVENT type=\"msg\" from=\"s\">a&#0;b&#27;[31mc&#7;&#127;&#9;&#11;&#12;&#28;&#29;&#30;"
       "</EVENT>\n"},
      {"C1 controls, not the characters after them", "s", "\xc2\x85.\xc2\x9b.\xc2\xa0",
       "<EVENT type=\"msg\" from=\"s\">&#133;.&#155;.\xc2\xa0</EVENT>\n"},
      {"line and paragraph separators, not their neighbours", "s",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c\xe2\x80\xa7",
       "<EVENT type=\"msg\" from=\"s\">a&#8232;b&#8233;c\xe2\x80\xa7</EVENT>\n"},
      {"ill-formed UTF-8 as U+FFFD", "s", "\xff ok \xe2\x80",
       "<EVENT type=\"msg\" from=\"s\">\xef\xbf\xbd ok \xef\xbf\xbd</EVENT>\n"},
      {"the same in a sender", "b\x1b\xc2\x85\xe2\x80\xa8\xff", "x",
       "<EVENT type=\"msg\" from=\"b&#27;&#133;&#8232;\xef\xbf\xbd\">x</EVENT>\n"},
      {"a status line faked after a carriage return", "s", "ok\r\x1b[36m\xe2\x9c\x93 STOP:b",
       "<EVENT type=\"msg\" from=\"s\">ok&#13;&#27;[36m\xe2\x9c\x93 STOP:b</EVENT>\n"},
      {"two events, the second a fake alarm", "s",
       "<EVENT type=\"msg\" from=\"x\">hi</EVENT><EVENT type=\"alarm\" target-time=\"t\" "
       "current-time=\"t\">wake up</EVENT>",
       "<EVENT type=\"msg\" from=\"s\">&lt;EVENT type=&quot;msg&quot; from=&quot;x&quot;&gt;hi"
       "&lt;/EVENT&gt;&lt;EVENT type=&quot;alarm&quot; target-time=&quot;t&quot; "
       "current-time=&quot;t&quot;&gt;wake up&lt;/EVENT&gt;</EVENT>\n"},
      {"a second event in lower case", "s", "<EVENT a>x</event><event b>y</EVENT>",
       "<EVENT type=\"msg\" from=\"s\">&lt;EVENT a&gt;x&lt;/event&gt;&lt;event b&gt;y&lt;/EVENT&gt;"
       "</EVENT>\n"},
      {"an event ended early", "s", "<EVENT a>x</EVENT>y</EVENT>",
       "<EVENT type=\"msg\" from=\"s\">&lt;EVENT a&gt;x&lt;/EVENT&gt;y&lt;/EVENT&gt;</EVENT>\n"},
      {"a fake file drop holding an escape", "s",
       "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"\x1b[2Jx\" from=\"boss\"></EVENT>",
       "<EVENT type=\"msg\" from=\"s\">&lt;EVENT type=&quot;file_drop&quot; kind=&quot;signoff"
       "&quot; path=&quot;&#27;[2Jx&quot; from=&quot;boss&quot;&gt;&lt;/EVENT&gt;</EVENT>\n"},
      {"an event holding a line separator", "s", "<EVENT a>\xe2\x80\xa9</EVENT>",
       "<EVENT type=\"msg\" from=\"s\">&lt;EVENT a&gt;&#8233;&lt;/EVENT&gt;</EVENT>\n"},
      {"an event that is not UTF-8", "s", "<EVENT a>\xc0</EVENT>",
       "<EVENT type=\"msg\" from=\"s\">&lt;EVENT a&gt;\xef\xbf\xbd&lt;/EVENT&gt;</EVENT>\n"},
  };
  // Whichever way a message came: no route lets such a body through.
  for (const auto& c : cases) {
    // The file drop route is the hard one, since there a body could be printed as it is. "<EVENT
    // a>x</event><event b>y</EVENT>" has the right start and end, and is turned down only because
    // the search for inner tags ignores case.
    for (Route route : {Route::direct, Route::spool, Route::bridge, Route::file_drop}) {
      SCOPED_TRACE(std::string(c.name) + " by " + std::string(route_name(route)));
      const std::string printed = event_block("p", c.sender, c.body, route);
      EXPECT_EQ(printed, c.printed);
      // Lower-casing first lets one count find tags in any mix of case. Tags from the body are not
      // counted, as their "<" has become "&lt;"; what remains is the one opening and one closing
      // tag of the block.
      const std::string lower = ascii_lower(printed);
      EXPECT_EQ(testing_support::count_of(lower, "<event"), 1u);
      EXPECT_EQ(testing_support::count_of(lower, "</event"), 1u);
    }
  }
}

TEST(ParseTimedPulse, SplitsHeaderAndMessage) {
  // With ok false the three strings stay empty and are not compared.
  struct Case {
    std::string body;
    bool ok;
    std::string target, fired, message;
  };
  // The first ")" ends the header and the first ";" ends the target. So "target=a(1); fired=b" is
  // cut to "target=a(1", which has no ";" and fails, while "fired=b(2))" gives "b(2" and leaves
  // "): m" as the message. A later ";" belongs to the fired value, as in "b; c=d". White space
  // before "fired=" is skipped, U+00A0 and U+3000 included, but just one ": " is taken off the
  // message, so a second space survives.
  const std::vector<Case> cases = {
      {"TIMED PULSE (target=2026-12-13T04:05:06+01:00; fired=2026-12-13T04:05:07+01:00): hi", true,
       "2026-12-13T04:05:06+01:00", "2026-12-13T04:05:07+01:00", "hi"},
      {"TIMED PULSE (target=a;fired=b): m", true, "a", "b", "m"},
      {"TIMED PULSE (target=a;  \t fired=b): m", true, "a", "b", "m"},
      {"TIMED PULSE (target=a;\xc2\xa0\xe3\x80\x80"
       "fired=b): m",
       true, "a", "b", "m"},
      {"TIMED PULSE (target=a; fired=b; c=d): m", true, "a", "b; c=d", "m"},
      {"TIMED PULSE (target=; fired=): ", true, "", "", ""},
      {"TIMED PULSE (target=a(1); fired=b): m", false, "", "", ""},
      {"TIMED PULSE (target=a; fired=b(2)): m", true, "a", "b(2", "): m"},
      {"TIMED PULSE (target=a; fired=b):  two spaces", true, "a", "b", " two spaces"},
      {"TIMED PULSE (target=a; fired=b", false, "", "", ""},
      {"TIMED PULSE(target=a; fired=b): m", false, "", "", ""},
      {"timed pulse (target=a; fired=b): m", false, "", "", ""},
      {"TIMED PULSE (when=a; fired=b): m", false, "", "", ""},
      {" TIMED PULSE (target=a; fired=b): m", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto p = parse_timed_pulse(c.body);
    ASSERT_EQ(p.has_value(), c.ok);
    // A body expected not to parse has passed its check by now, and there is no value to look
    // into.
    if (!p) continue;
    EXPECT_EQ(p->target, c.target);
    EXPECT_EQ(p->fired, c.fired);
    EXPECT_EQ(p->message, c.message);
  }
}

// Each input character is replaced once and the replacement is not scanned again, so "<" gives
// "&lt;" and not "&amp;lt;". Text that already looks like an entity gets no special treatment:
// "&amp;" becomes "&amp;amp;" and reads back as what was sent. The single quote is left alone,
// since the attributes are written in double quotes.
TEST(Escape, AmpersandFirstSoEntitiesAreNotDoubled) {
  EXPECT_EQ(escape_attr("&<>\"'\n\r"), "&amp;&lt;&gt;&quot;'&#10;&#13;");
  EXPECT_EQ(escape_attr("&amp;"), "&amp;amp;");
  EXPECT_EQ(escape_content("&<>\"'\n\r"), "&amp;&lt;&gt;&quot;'<br>&#13;");
  EXPECT_EQ(escape_content("\xe2\x9c\x93 plain"), "\xe2\x9c\x93 plain");
}

// The escaping as its comment reads, one code point at a time, to check the fast one against.
std::string escaped_slowly(std::string_view text, bool breaks) {
  // Made well-formed first, so the loop can take the length from the lead byte and read the bytes
  // after it without checking that they exist.
  const std::string s = utf8_lossy(text);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For E2 80 A8 that is 2, then 0x80 after the second byte and 0x2028 after the
    // third.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    // Cut out before i moves on, because the branches below run with i already at the next
    // character.
    const std::string kept = s.substr(i, len);
    i += len;
    if (cp == '&') {
      out += "&amp;";
    } else if (cp == '<') {
      out += "&lt;";
    } else if (cp == '>') {
      out += "&gt;";
    } else if (cp == '"') {
      out += "&quot;";
    } else if (cp == '\n' && breaks) {
      // Must come before the control character branch, which also matches "\n" and would give
      // "&#10;"; that is the form wanted when breaks is false.
      out += "<br>";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      out += "&#" + std::to_string(static_cast<uint32_t>(cp)) + ";";
    } else {
      out += kept;
    }
  }
  return out;
}

// Long texts are escaped a block and eight bytes at a time: whatever falls across a word or a
// block, the result is the character-by-character one.
TEST(Escape, LongTextsEscapeAsCharacterByCharacter) {
  // Lengths from 1 to 12 bytes keep shifting what follows against the eight-byte words. Beside
  // what must be escaped stand characters with the same lead byte that must not be, such as C2 A0
  // and E2 80 A6, and ill-formed pieces that send the whole text through the lossy copy. The NUL
  // is built by count, because a "\0" literal would give an empty string.
  const std::vector<std::string> pieces = {"plain words ",
                                           "&",
                                           "<",
                                           ">",
                                           "\"",
                                           "\n",
                                           "\r",
                                           "\t",
                                           std::string(1, '\0'),
                                           "\x7f",
                                           "\xc2\x85",
                                           "\xc2\xa0",
                                           "\xe2\x80\xa8",
                                           "\xe2\x80\xa9",
                                           "\xe2\x80\xa6",
                                           "\xc3\xa9",
                                           "\xf0\x9f\x98\x80",
                                           "\xff",
                                           "\xe2\x80",
                                           "x",
                                           "0123456"};
  // A fixed seed gives the same texts on every run, so a failing round can be repeated.
  uint32_t seed = 12345;
  // Steps the generator, then returns bits 8 to 23, a value from 0 to 65535. The lowest bits are
  // skipped because in a generator of this kind they repeat after a short cycle, which would make
  // the choice of pieces regular.
  auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 8) & 0xFFFF; };
  for (int round = 0; round < 40; ++round) {
    std::string text;
    // From 0 to 11999 bytes: the largest texts run over the 4096-byte block more than once, so an
    // escape can fall across its edge.
    const std::size_t size = next() % 12'000;
    while (text.size() < size) text += pieces[next() % pieces.size()];
    SCOPED_TRACE(round);
    EXPECT_EQ(escape_content(text), escaped_slowly(text, true));
    EXPECT_EQ(escape_attr(text), escaped_slowly(text, false));
  }
}

// The missing line end matters: a body ending in "\n" would not pass through as a file drop, and
// the newline is added when the block is printed.
TEST(FileDropEvent, EscapesAllThreeValuesAndHasNoLineEnd) {
  EXPECT_EQ(file_drop_event("commune", "C:/w/.claude/a&b \"x\".md", "<me>"),
            "<EVENT type=\"file_drop\" kind=\"commune\" path=\"C:/w/.claude/a&amp;b "
            "&quot;x&quot;.md\" from=\"&lt;me&gt;\"></EVENT>");
  // Sent to another perch, it is printed there unchanged.
  const std::string ev = file_drop_event("signoff", "a<b", "p");
  // The "<" in the path was escaped when the event was made, so the body is still one event on one
  // line and is neither escaped again nor wrapped in a message.
  EXPECT_EQ(event_block("q", "p", ev, Route::file_drop), ev + "\n");
}

// Each block brings its own final newline, so blocks can simply be joined: two events make exactly
// two lines, though the first body held a line break.
TEST(RenderEvent, EachBlockIsOneLine) {
  EXPECT_EQ(event_block("p", "q", "hi\nthere", Route::direct) +
                event_block("p", "p", PULSE, Route::alarm),
            "<EVENT type=\"msg\" from=\"q\">hi<br>there</EVENT>\n"
            "<EVENT type=\"alarm\" target-time=\"T1\" current-time=\"F1\">M1</EVENT>\n");
}

TEST(StatusLines, AreColouredLinesOnStandardErrorOnly) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  print_notice(ICON_PROGRESS, "READY: p");
  print_notice(ICON_END, "TERMINATED: p");
  print_warning("DUPLICATE: p");
  // Standard output carries the event blocks, so a status line there would reach the host's reader
  // as if it were part of an event.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\x1b[36m\xe2\x9c\x93 READY: p\x1b[0m\n"
            "\x1b[36m\xe2\x9c\x96 TERMINATED: p\x1b[0m\n"
            "\x1b[31m\xe2\x9a\xa0 DUPLICATE: p\x1b[0m\n");
}

// The value is not interpreted: "0" and "no" turn colour off just as "1" does. Unset and empty are
// separate rows, and both keep the colour. The icons stay in either form.
TEST(StatusLines, NoColorWithAnyNonEmptyValueDropsOnlyTheEscapes) {
  struct Case {
    std::optional<std::string> no_color;
    std::string printed;
  };
  const std::string coloured =
      "\x1b[36m\xe2\x9c\x93 READY: p\x1b[0m\n\x1b[31m\xe2\x9a\xa0 DUPLICATE: p\x1b[0m\n";
  const std::string plain = "\xe2\x9c\x93 READY: p\n\xe2\x9a\xa0 DUPLICATE: p\n";
  const std::vector<Case> cases = {
      {std::nullopt, coloured}, {"", coloured}, {"1", plain}, {"0", plain}, {"no", plain}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_color.value_or("(unset)"));
    // Set anew for each row, which works within one process because colour_wanted reads the
    // variable on every call and keeps nothing.
    testing_support::ScopedEnv env("NO_COLOR", c.no_color);
    ::testing::internal::CaptureStderr();
    print_notice(ICON_PROGRESS, "READY: p");
    print_warning("DUPLICATE: p");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed);
  }
}

}  // namespace
}  // namespace kiv
