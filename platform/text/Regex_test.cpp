/*
 * Exercises the Regex wrapper through its public calls: compiling into a result that carries an
 * error instead of a compiled pattern, matches whose ranges and capture groups are byte offsets
 * into UTF-8 text, option flags, replacement by template or callback, time limits over a whole
 * scan, literal escaping, and one compiled pattern shared by threads. The helpers compiled and
 * texts turn a pattern into a Regex and a list of matches into the substrings they cover, so most
 * checks compare plain strings. Every input is fixed, so each expected offset can be traced by
 * counting bytes.
 */
#include "platform/text/Regex.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

using platform::text::Regex;
using platform::text::RegexMatch;
using platform::text::TextRange;

// Reports the failing pattern in the gtest message, then moves the compiled Regex out of the
// result.
Regex compiled(std::string_view pattern, unsigned options = 0) {
    auto r = Regex::compile(pattern, options);
    EXPECT_TRUE(r) << pattern;
    return std::move(*r);
}

// Slices each match's whole-match byte range out of text, keeping match order.
std::vector<std::string> texts(const std::vector<RegexMatch>& matches, std::string_view text) {
    std::vector<std::string> out;
    for (const auto& m : matches) out.emplace_back(m.range().of(text));
    return out;
}

TEST(Regex, CompileErrorIsAResult) {
    auto r = Regex::compile("(unclosed");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().domain, "NSCocoaErrorDomain");
    EXPECT_EQ(r.error().code, 2048);
    EXPECT_EQ(r.error().description, "The value \u201c(unclosed\u201d is invalid.");
    ASSERT_TRUE(r.error().underlying);
    EXPECT_EQ(r.error().underlying->domain, "icu");
    EXPECT_FALSE(Regex::compile("a{2,1}"));
    EXPECT_FALSE(Regex::compile("(?<=a+)b"));  // unbounded look-behind

    // A pattern fixed in the code either compiles or stops the program.
    EXPECT_TRUE(Regex::fixed("a+", Regex::caseInsensitive).matches("xAAy"));
    // EXPECT_DEATH runs the call in a child process; the empty matcher accepts any output from it.
    EXPECT_DEATH(Regex::fixed("(unclosed"), "");
}

TEST(Regex, LookAroundAndGroupsWithByteRanges) {
    // Byte layout: 'caf' 0-2, the two-byte é 3-4, '$' 12, '42' 13-14, 'th' 17-18, é 19-20, a
    // three-byte character 22-24, '7' 25.
    const std::string text = "caf\u00E9 costs $42, th\u00E9 \u20AC7";
    EXPECT_EQ(texts(compiled(R"((?<=\$)\d+)").allMatches(text), text), std::vector<std::string>{"42"});
    // '42' fails because '4' follows '$' and '2' has no word boundary before it; '7' follows a
    // non-word character.
    EXPECT_EQ(texts(compiled(R"((?<!\$)\b\d+)").allMatches(text), text), std::vector<std::string>{"7"});
    EXPECT_EQ(texts(compiled(R"(\p{L}+(?=\s+costs))").allMatches(text), text), std::vector<std::string>{"caf\u00E9"});

    const auto m = compiled(R"((th)(\u00E9)|(x))").firstMatch(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->range(), (TextRange{17, 21}));
    EXPECT_EQ(m->group(text, 1), "th");
    EXPECT_EQ(m->groups[2], (TextRange{19, 21}));
    EXPECT_EQ(m->groups[3], std::nullopt);  // did not take part
    EXPECT_EQ(m->group(text, 3), std::nullopt);
    // A group number past the pattern's three groups gives nullopt rather than failing.
    EXPECT_EQ(m->group(text, 9), std::nullopt);
    EXPECT_FALSE(compiled("zzz").firstMatch(text));
}

// Positions map back to bytes across characters of every UTF-8 length, ill-formed
// bytes, and groups that lie before their match (inside a look-behind).
TEST(Regex, ByteRangesAcrossLongCharactersAndLookBehindGroups) {
    // Byte layout: 'a' 0, a four-byte sequence 1-4, 'b' 5, space 6, the ill-formed byte 7, space
    // 8, 'c' 9, é 10-11, 'd' 12, space 13, a three-byte character 14-16, space 17, 'e' 18.
    const std::string text = "a\xF0\x9F\x98\x80" "b \xFF c\u00E9d \u20AC e";
    const auto matches = compiled(R"(\p{L})").allMatches(text);
    EXPECT_EQ(texts(matches, text), (std::vector<std::string>{"a", "b", "c", "\u00E9", "d", "e"}));
    EXPECT_EQ(matches[1].range(), (TextRange{5, 6}));
    EXPECT_EQ(matches[5].range(), (TextRange{18, 19}));

    const auto behind = compiled(R"((?<=(\p{L}))d)").allMatches(text);
    ASSERT_EQ(behind.size(), 1u);
    EXPECT_EQ(behind[0].range(), (TextRange{12, 13}));
    // Group 1 covers bytes 10-11, before the match at 12, and still maps back to é.
    EXPECT_EQ(behind[0].group(text, 1), "\u00E9");
}

TEST(Regex, Options) {
    EXPECT_TRUE(compiled("hello", Regex::caseInsensitive).matches("Say HELLO"));
    EXPECT_FALSE(compiled("hello").matches("Say HELLO"));
    EXPECT_TRUE(compiled("(?i)hello").matches("Say HELLO"));

    const std::string lines = "one\ntwo\nthree";
    EXPECT_EQ(texts(compiled("^t\\w+$", Regex::multiline).allMatches(lines), lines),
              (std::vector<std::string>{"two", "three"}));
    EXPECT_TRUE(compiled("^t\\w+$").allMatches(lines).empty());

    // Without dotAll, '.' does not cross the newline between 'one' and 'two'.
    EXPECT_FALSE(compiled("one.two").matches(lines));
    EXPECT_TRUE(compiled("one.two", Regex::dotAll).matches(lines));
    EXPECT_TRUE(compiled("ONE.TWO", Regex::dotAll | Regex::caseInsensitive).matches(lines));
}

TEST(Regex, EmptyMatchesAdvance) {
    // Empty matches at offsets 0, 1 and 2: after an empty match the scan steps one character
    // ahead, so it neither loops nor skips the end.
    EXPECT_EQ(compiled("x*").allMatches("ab").size(), 3u);
    EXPECT_EQ(compiled("x*").replaceAll("ab", "-"), "-a-b-");
    EXPECT_EQ(compiled("\\s+").replaceAll("  a \t b\n", " "), " a b ");
}

TEST(Regex, ReplaceWithTemplate) {
    const auto swap = compiled(R"((\w+)@(\w+))");
    EXPECT_EQ(swap.replaceAll("ann@host bob@box", "$2 at $1"), "host at ann box at bob");
    EXPECT_EQ(swap.replaceAll("ann@host", "\\$1=$1"), "$1=ann");
    EXPECT_EQ(swap.replaceAll("ann@host", "$0$0"), "ann@hostann@host");
    EXPECT_EQ(swap.replaceAll("ann@host", "[$10]"), "[ann0]");  // no group 10: group 1, then "0"
    // A group number beyond the pattern's groups inserts nothing.
    EXPECT_EQ(swap.replaceAll("ann@host", "[$9]"), "[]");
    EXPECT_EQ(swap.replaceAll("no match here", "$1"), "no match here");
    // A group that did not take part inserts nothing, so each match contributes only the group
    // that matched.
    EXPECT_EQ(compiled("(a)|(b)").replaceAll("ab", "<$1$2>"), "<a><b>");
    // A literal replacement survives dollar signs and backslashes.
    EXPECT_EQ(compiled("x").replaceAll("x", Regex::escapedTemplate("$1 \\ $")), "$1 \\ $");
}

TEST(Regex, ReplaceWithCallbackKeepsTheRestByteForByte) {
    const std::string text = "\u00FCber 12 \xFF 345";  // an invalid byte outside the matches stays as it is
    const auto doubled = compiled("\\d+").replaceAll(text, [](const RegexMatch& m, std::string_view t) {
        // The callback receives the whole text too, so it slices the digits with the match's byte
        // range.
        return std::to_string(2 * std::stoi(std::string(m.range().of(t))));
    });
    EXPECT_EQ(doubled, "\u00FCber 24 \xFF 690");
}

TEST(Regex, RemovesScriptElements) {
    const std::string page = "<p>a</p><SCRIPT type=x>\nvar a = '<b>';\n</script><p>b</p><script>c()</script>";
    // The lazy '.*?' stops at the nearest closing tag, so the '<p>b</p>' between the two scripts
    // survives.
    EXPECT_EQ(compiled(R"((?is)<script\b[^>]*>.*?</script>)").replaceAll(page, ""), "<p>a</p><p>b</p>");
}

TEST(Regex, ATimeLimitEndsAQuadraticSearchAndChecksTheWholeScan) {
    // Every unclosed "<script" scans to the end of the text: quadratic work.
    std::string hostile;
    while (hostile.size() < 400'000) hostile += "<script src=a ";
    // The third argument is the time limit; only the checked calls report exceeding it, as an
    // error value.
    const auto limited = Regex::compile(R"((?is)<script\b[^>]*>.*?</script>)", 0, 200);
    ASSERT_TRUE(limited);
    auto replaced = limited->checkedReplaceAll(hostile, "");
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(Regex::isTimeLimitError(replaced.error()));
    auto first = limited->checkedFirstMatch(hostile);
    ASSERT_FALSE(first);
    EXPECT_TRUE(Regex::isTimeLimitError(first.error()));
    EXPECT_FALSE(limited->matches(hostile));  // the plain calls find nothing more
    EXPECT_TRUE(limited->allMatches(hostile).empty());

    // An ordinary text well within the limit is scanned whole.
    const std::string page = "<p>a</p><script>x()</script><p>b</p>";
    auto cleaned = limited->checkedReplaceAll(page, "");
    ASSERT_TRUE(cleaned);
    EXPECT_EQ(*cleaned, "<p>a</p><p>b</p>");
    auto all = limited->checkedAllMatches(page);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u);

    // The limit counts over a whole scan: many cheap matches add up.
    std::string many;
    for (int i = 0; i < 200'000; ++i) many += "<script>x</script>";
    // 200,000 copies of an 18-byte element make 3.6 million bytes; a limit of 1 must fail on them,
    // showing the budget is not reset per match.
    const auto tight = Regex::compile(R"((?is)<script\b[^>]*>.*?</script>)", 0, 1);
    ASSERT_TRUE(tight);
    EXPECT_FALSE(tight->checkedAllMatches(many));
}

TEST(Regex, EscapedPatternMatchesLiterally) {
    const std::string label = "Host (A) [1.0]*: $5?";
    // With '^', the escaped label must start the text; each metacharacter in it now matches only
    // itself.
    const auto re = compiled("^" + Regex::escapedPattern(label), Regex::caseInsensitive);
    EXPECT_TRUE(re.matches("host (a) [1.0]*: $5? hello"));
    EXPECT_FALSE(re.matches("Host A 1x0: 5"));
}

TEST(Regex, SharedBetweenThreads) {
    // Each word splits into its first letter and the rest, so '$2$1' moves the first letter to the
    // end: 'alpha' becomes 'lphaa'.
    const auto re = compiled(R"(\b(\w)(\w*)\b)");
    std::vector<std::thread> threads;
    std::vector<std::string> results(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Four threads reuse the one const Regex concurrently; each writes only its own
            // results slot.
            for (int i = 0; i < 200; ++i) results[t] = re.replaceAll("alpha beta gamma", "$2$1");
        });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, "lphaa etab ammag");
}

}  // namespace
