#include "MacShareExtension/SharedFile.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/values/Files.h"

namespace parlowen {
namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trimmedLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The keys of one [group] of an INI-style file (Internet shortcuts, desktop
// entries); nothing when the file has no such group.
std::optional<std::vector<std::pair<std::string, std::string>>> groupOf(std::string_view text, std::string_view group) {
    std::optional<std::vector<std::pair<std::string, std::string>>> keys;
    bool inside = false;
    for (auto line : linesOf(text)) {
        line = trimmedLine(line);
        if (line.starts_with('[')) {
            inside = line.size() == group.size() + 2 && line.substr(1, group.size()) == group && line.back() == ']';
            if (inside && !keys) keys.emplace();
            continue;
        }
        const auto equals = line.find('=');
        if (!inside || line.starts_with('#') || equals == std::string_view::npos) continue;
        keys->emplace_back(std::string(trimmedLine(line.substr(0, equals))), std::string(trimmedLine(line.substr(equals + 1))));
    }
    return keys;
}

std::optional<std::string> valueOf(const std::vector<std::pair<std::string, std::string>>& keys,
                                   std::initializer_list<std::string_view> names) {
    for (const auto& name : names)
        for (const auto& [key, value] : keys)
            if (key == name) return value;
    return std::nullopt;
}

// MIME headers at the start of a web archive, unfolded: "name: value" lines
// up to the first empty line.
std::optional<std::string> headerOf(std::string_view text, std::string_view name) {
    const std::string wanted = lowered(name) + ":";
    const auto lines = linesOf(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto line = trimmedLine(lines[i]);
        if (line.empty()) break;
        if (!lowered(line.substr(0, wanted.size())).starts_with(wanted)) continue;
        std::string value(trimmedLine(line.substr(wanted.size())));
        for (; i + 1 < lines.size() && (lines[i + 1].starts_with(' ') || lines[i + 1].starts_with('\t')); ++i)
            value += trimmedLine(lines[i + 1]);
        return value;
    }
    return std::nullopt;
}

bool isWebArchive(std::string_view text) {
    const auto type = headerOf(text, "Content-Type");
    return type && lowered(*type).starts_with("multipart/related");
}

// Counts the attributes of a start tag as the HTML tokenizer splits them,
// from its "<" to its ">", a piece at a time. Quotes count only where a value
// starts, as for the parser, so quoting cannot hide attributes from the count.
class AttributeCounter {
public:
    std::size_t count() const { return count_; }
    void feed(std::string_view bytes) {
        for (const char c : bytes) {
            if (state_ != State::quoted && c == '>') state_ = State::ended;
            if (state_ == State::ended) return;
            step(c);
        }
    }

private:
    enum class State { tagName, between, name, afterName, beforeValue, quoted, unquoted, ended };
    static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
    void step(char c) {
        switch (state_) {
            case State::tagName:
                if (blank(c)) state_ = State::between;
                break;
            case State::between:
                if (!blank(c) && c != '/' && c != '>') startName();
                break;
            case State::name:
                if (blank(c)) state_ = State::afterName;
                else if (c == '=') state_ = State::beforeValue;
                break;
            case State::afterName:
                if (c == '=') state_ = State::beforeValue;
                else if (!blank(c) && c != '/' && c != '>') startName();
                break;
            case State::beforeValue:
                if (c == '"' || c == '\'') {
                    quote_ = c;
                    state_ = State::quoted;
                } else if (!blank(c)) {
                    state_ = State::unquoted;
                }
                break;
            case State::quoted:
                if (c == quote_) state_ = State::between;
                break;
            case State::unquoted:
                if (blank(c)) state_ = State::between;
                break;
            case State::ended:
                break;
        }
    }
    void startName() {
        ++count_;
        state_ = State::name;
    }

    State state_ = State::tagName;
    char quote_ = 0;
    std::size_t count_ = 0;
};

std::string tooComplex() {
    return fmt::format("one of its elements carries more than {} attributes", kMaxPageAttributes);
}

using HtmlContext = std::unique_ptr<htmlParserCtxt, decltype(&htmlFreeParserCtxt)>;
using Doc = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// The page's tree from its first kMaxPageBytes, parsed a small piece at a
// time so that a start tag the parser waits to complete is counted before
// the parser takes it in: the page ends before the first with more than
// kMaxPageAttributes attributes (`cut` then says so). A tag that fits in
// one piece is taken in uncounted, which the piece's size keeps cheap.
Doc parsePage(std::string_view html, bool& cut) {
    constexpr std::size_t kPiece = 1024;
    cut = false;
    html = html.substr(0, kMaxPageBytes);
    HtmlContext context(htmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr, XML_CHAR_ENCODING_NONE),
                        &htmlFreeParserCtxt);
    if (!context) return Doc(nullptr, &xmlFreeDoc);
    htmlCtxtUseOptions(context.get(),
                       HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    // The start tag being counted: where it begins in the parser's input, and how much of it was counted.
    constexpr unsigned long kNoTag = ~0ul;
    unsigned long tagStart = kNoTag;
    std::size_t counted = 0;
    AttributeCounter counter;
    for (std::size_t offset = 0; offset < html.size() && !cut; offset += kPiece) {
        const auto piece = html.substr(offset, kPiece);
        htmlParseChunk(context.get(), piece.data(), static_cast<int>(piece.size()), 0);
        const xmlParserInputPtr input = context->input;
        if (context->instate != XML_PARSER_START_TAG || !input || !input->cur) {
            tagStart = kNoTag;
            continue;
        }
        // The parser stopped at a start tag, mostly one that waits for its ">":
        // count what came of it since last time.
        const unsigned long start = input->consumed + static_cast<unsigned long>(input->cur - input->base);
        if (tagStart != start) {
            tagStart = start;
            counted = 0;
            counter = {};
        }
        const std::string_view pending(reinterpret_cast<const char*>(input->cur),
                                       static_cast<std::size_t>(input->end - input->cur));
        counter.feed(pending.substr(std::min(counted, pending.size())));
        counted = pending.size();
        cut = counter.count() > kMaxPageAttributes;
    }
    if (!cut) htmlParseChunk(context.get(), nullptr, 0, 1);
    Doc doc(context->myDoc, &xmlFreeDoc);
    context->myDoc = nullptr;
    return doc;
}

// A saved page's own address: its canonical link, its og:url, then the note
// browsers put at the top of a page they save ("saved from url=(0042)https://…").
platform::Result<std::vector<std::string>> pageAddresses(std::string_view html) {
    struct Found {
        std::vector<std::string> canonical, openGraph, savedFrom;
    } found;
    bool cut = false;
    const Doc doc = parsePage(html, cut);
    const auto attribute = [](xmlNode* node, const char* name) -> std::string {
        xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
        if (!value) return {};
        std::string text(reinterpret_cast<const char*>(value));
        xmlFree(value);
        return text;
    };
    std::vector<xmlNode*> pending;
    if (doc) {
        pending.push_back(xmlDocGetRootElement(doc.get()));
        for (xmlNode* top = doc->children; top; top = top->next)
            if (top->type == XML_COMMENT_NODE) pending.push_back(top);
    }
    while (!pending.empty()) {
        xmlNode* node = pending.back();
        pending.pop_back();
        if (!node) continue;
        const std::string name = node->name ? lowered(reinterpret_cast<const char*>(node->name)) : std::string();
        if (node->type == XML_COMMENT_NODE && node->content) {
            const std::string_view note = trimmedLine(reinterpret_cast<const char*>(node->content));
            constexpr std::string_view kSavedFrom = "saved from url=(";
            if (lowered(note.substr(0, kSavedFrom.size())) == kSavedFrom && note.find(')') != std::string_view::npos)
                found.savedFrom.emplace_back(trimmedLine(note.substr(note.find(')') + 1)));
        } else if (node->type == XML_ELEMENT_NODE && name == "link") {
            const std::string rel = " " + lowered(attribute(node, "rel")) + " ";
            if (rel.find(" canonical ") != std::string::npos) found.canonical.push_back(attribute(node, "href"));
        } else if (node->type == XML_ELEMENT_NODE && name == "meta") {
            if (lowered(attribute(node, "property")) == "og:url" || lowered(attribute(node, "name")) == "og:url")
                found.openGraph.push_back(attribute(node, "content"));
        }
        if (node->type == XML_ELEMENT_NODE)
            for (xmlNode* child = node->last; child; child = child->prev) pending.push_back(child);
    }
    std::vector<std::string> out;
    for (auto* list : {&found.canonical, &found.openGraph, &found.savedFrom})
        for (auto& address : *list)
            if (!address.empty()) out.push_back(std::move(address));
    if (out.empty() && cut)
        return platform::fail(platform::fileError(platform::FileErrorCode::readFailed,
                                                  fmt::format("The page is too complex to read: {}.", tooComplex())));
    return out;
}

bool looksLikeMarkup(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] == '<';
}

}  // namespace

platform::Result<std::vector<std::string>> linksInContent(std::string_view content) {
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    if (auto shortcut = groupOf(content, "InternetShortcut")) {
        if (auto url = valueOf(*shortcut, {"URL"})) return std::vector<std::string>{*url};
        return std::vector<std::string>{};
    }
    if (auto entry = groupOf(content, "Desktop Entry")) {
        // KDE writes the address as URL[$e] (shell-expanded), others as URL.
        if (valueOf(*entry, {"Type"}) != "Link") return std::vector<std::string>{};
        if (auto url = valueOf(*entry, {"URL", "URL[$e]"})) return std::vector<std::string>{*url};
        return std::vector<std::string>{};
    }
    if (isWebArchive(content)) {
        std::vector<std::string> out;
        if (auto address = headerOf(content, "Snapshot-Content-Location")) out.push_back(*address);
        // The first part's own address, after the archive's headers.
        for (const auto line : linesOf(content))
            if (lowered(line.substr(0, 17)) == "content-location:") {
                out.emplace_back(trimmedLine(line.substr(17)));
                break;
            }
        return out;
    }
    if (looksLikeMarkup(content)) return pageAddresses(content);
    return std::vector<std::string>{std::string(content)};
}

namespace {

// What a path that is no regular file is, in words for the user.
std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "no regular file";
}

}  // namespace

platform::Result<std::vector<std::string>> linksInFile(const std::filesystem::path& file) {
    const std::string name = "\u201C" + file.filename().string() + "\u201D";
    const auto failed = [&file](int error) {
        return platform::fail(platform::fileError(platform::FileErrorCode::readFailed, "Cannot read the shared file",
                                                  file, std::generic_category().message(error)));
    };
    // Opened without waiting (a pipe's open would wait for a writer for ever),
    // then the opened file itself is asked what it is: a path looked at first
    // could be replaced before it is opened.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return failed(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } const closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) return failed(errno);
    if (!S_ISREG(status.st_mode))
        return platform::fail(platform::fileError(
            platform::FileErrorCode::readFailed,
            fmt::format("{} is {}, not a file, so it was not read.", name, kindOf(status.st_mode))));
    std::string content(kMaxSharedFileBytes, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed(errno);
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    content.resize(filled);
    auto links = linksInContent(content);
    if (!links)
        return platform::fail(platform::fileError(platform::FileErrorCode::readFailed,
                                                  fmt::format("{} is too complex a page to read: {}.", name, tooComplex())));
    return links;
}

}  // namespace parlowen
