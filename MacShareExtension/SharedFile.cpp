#include "MacShareExtension/SharedFile.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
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

// A saved page's own address: its canonical link, its og:url, then the note
// browsers put at the top of a page they save ("saved from url=(0042)https://…").
std::vector<std::string> pageAddresses(std::string_view html) {
    struct Found {
        std::vector<std::string> canonical, openGraph, savedFrom;
    } found;
    using Doc = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;
    const Doc doc(htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, nullptr,
                                 HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET),
                  &xmlFreeDoc);
    if (!doc) return {};
    const auto attribute = [](xmlNode* node, const char* name) -> std::string {
        xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
        if (!value) return {};
        std::string text(reinterpret_cast<const char*>(value));
        xmlFree(value);
        return text;
    };
    std::vector<xmlNode*> pending{xmlDocGetRootElement(doc.get())};
    for (xmlNode* top = doc->children; top; top = top->next)
        if (top->type == XML_COMMENT_NODE) pending.push_back(top);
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
    return out;
}

bool looksLikeMarkup(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] == '<';
}

}  // namespace

std::vector<std::string> linksInContent(std::string_view content) {
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    if (auto shortcut = groupOf(content, "InternetShortcut")) {
        if (auto url = valueOf(*shortcut, {"URL"})) return {*url};
        return {};
    }
    if (auto entry = groupOf(content, "Desktop Entry")) {
        // KDE writes the address as URL[$e] (shell-expanded), others as URL.
        if (valueOf(*entry, {"Type"}) != "Link") return {};
        if (auto url = valueOf(*entry, {"URL", "URL[$e]"})) return {*url};
        return {};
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
    return {std::string(content)};
}

platform::Result<std::vector<std::string>> linksInFile(const std::filesystem::path& file) {
    const auto failed = [&file] {
        return platform::fail(platform::fileError(platform::FileErrorCode::readFailed, "Cannot read the shared file",
                                                  file, std::generic_category().message(errno)));
    };
    std::ifstream in(file, std::ios::binary);
    if (!in) return failed();
    std::string content(kMaxSharedFileBytes, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    if (in.bad()) return failed();
    content.resize(static_cast<std::size_t>(in.gcount()));
    return linksInContent(content);
}

}  // namespace parlowen
