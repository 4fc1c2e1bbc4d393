/*
 * Turns spoken punctuation words in a transcript into their marks, then tidies the spacing.
 * process runs every rule of the table in order over the whole text, then drops spaces before
 * marks, folds runs of blanks, strips spaces around line feeds and trims.
 */
#include "Parlowen/dictation/TextProcessor.h"

#include <array>
#include <utility>

#include "platform/text/Regex.h"
#include "platform/text/Unicode.h"

namespace parlowen {
namespace {

using platform::text::Regex;

struct Rule {
    Regex pattern;
    std::string_view replacement;
};

// Spoken punctuation, applied in this order ("new paragraph" before "new line").
const std::array<Rule, 8>& spokenPunctuation() {
    // A function-local static, so the patterns are built once, on first use.
    static const std::array<Rule, 8> rules{
        Rule{Regex::fixed(R"(\bnew paragraph\b)", Regex::caseInsensitive), "\n\n"},
        Rule{Regex::fixed(R"(\bnew line\b)", Regex::caseInsensitive), "\n"},
        Rule{Regex::fixed(R"(\bquestion mark\b)", Regex::caseInsensitive), "?"},
        Rule{Regex::fixed(R"(\bexclamation (?:point|mark)\b)", Regex::caseInsensitive), "!"},
        Rule{Regex::fixed(R"(\bsemicolon\b)", Regex::caseInsensitive), ";"},
        Rule{Regex::fixed(R"(\bperiod\b)", Regex::caseInsensitive), "."},
        Rule{Regex::fixed(R"(\bcomma\b)", Regex::caseInsensitive), ","},
        Rule{Regex::fixed(R"(\bcolon\b)", Regex::caseInsensitive), ":"},
    };
    return rules;
}

}  // namespace

std::string TextProcessor::process(std::string_view text) const {
    std::string out(text);
    // Each rule works on the previous rule's output, so "hello comma world period" becomes "hello
    // , world ." here.
    for (const auto& rule : spokenPunctuation()) out = rule.pattern.replaceAll(out, rule.replacement);

    static const Regex spaceBeforePunctuation = Regex::fixed(" +([,.!?;:])");
    static const Regex blankRun = Regex::fixed("[ \\t]{2,}");
    static const Regex spacesAroundLineFeed = Regex::fixed(" *\\n *");
    // "hello , world ." becomes "hello, world.".
    out = spaceBeforePunctuation.replaceAll(out, "$1");
    out = blankRun.replaceAll(out, " ");
    // "a new line b" left "a \n b", which becomes "a\nb".
    out = spacesAroundLineFeed.replaceAll(out, "\n");
    return platform::text::trim(out);
}

}  // namespace parlowen
