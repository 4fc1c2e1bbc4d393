/*
 * Turns each command-line argument into one share input item holding one attachment. classify
 * tries the argument first as a web link, then as a file URL, then as a path under the working
 * directory, and otherwise keeps it as plain text. A file it reaches is read for the web link it
 * holds, and a read failure becomes the attachment's problem text. The attachment's kind fixes its
 * registered types, hasItemConformingTo widens them to broader types, and loadItem hands back the
 * stored URL or text for an allowed type. The context builds every item once in its constructor;
 * completeRequest only runs the callback.
 */
#include "MacShareExtension/ArgumentShareContext.h"

#include <algorithm>
#include <system_error>

#include "MacShareExtension/SharedFile.h"
#include "MacShareExtension/ShareViewController.h"
#include "Parlowen/model/WebLink.h"
#include "platform/values/Bytes.h"

namespace parlowen {
namespace {

// The local path a file URL names, decoded to its bytes: a file name need not
// be UTF-8 ("caf%E9.url" names the Latin-1 "café.url"), so Url::filePath's
// decoding, which keeps text that does not become UTF-8 encoded, cannot be used.
std::optional<std::filesystem::path> localPathOf(const platform::Url& url) {
    // Bytes are collected in a std::string and never checked as UTF-8, so a Latin-1 byte such as
    // the one "%E9" gives stays a single byte of the file name.
    std::string path;
    const std::string& encoded = url.percentEncodedPath();
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            path += encoded[i];
            continue;
        }
        // A '%' needs two characters after it, so "%E" at the end of the path fails here. That
        // failure, or a pair hexDecode rejects, makes the whole path nullopt, and classify then
        // treats the argument as a path instead.
        const auto byte = i + 2 < encoded.size() ? platform::hexDecode(encoded.substr(i + 1, 2)) : std::nullopt;
        if (!byte) return std::nullopt;
        path += static_cast<char>(byte->front());
        // Skips the two hex digits; the loop's ++i then moves past them. In "caf%E9.url" the '%'
        // sits at index 3, so the next character read is '.' at index 6.
        i += 2;
    }
    return std::filesystem::path(path);
}

}  // namespace

// Private, so classify builds attachments with new inside its make lambda: std::make_shared cannot
// reach a private constructor.
ArgumentAttachment::ArgumentAttachment(Kind kind, SharedItem url, std::string text, std::optional<std::string> problem)
    : kind_(kind), url_(std::move(url)), text_(std::move(text)), problem_(std::move(problem)) {}

std::shared_ptr<ArgumentAttachment> ArgumentAttachment::classify(const std::string& argument,
                                                                 const std::filesystem::path& workingDirectory) {
    auto make = [](Kind kind, SharedItem url, std::string text, std::optional<std::string> problem = {}) {
        return std::shared_ptr<ArgumentAttachment>(
            new ArgumentAttachment(kind, std::move(url), std::move(text), std::move(problem)));
    };
    // A file stands for the web address it holds, as a desktop's share
    // would hand over the page itself; a file that holds none stays a file,
    // and one that cannot be read says why.
    auto file = [&make](const std::filesystem::path& path, platform::Url fileURL) {
        auto links = linksInFile(path);
        // An unreadable file keeps its file URL and carries linksInFile's error description as the
        // problem, which the context copies into the item.
        if (!links) return make(Kind::fileURL, std::move(fileURL), {}, links.error().description);
        for (const auto& text : *links)
            if (auto link = sharedLinkFromText(text)) return make(Kind::link, *link, link->absoluteString());
        return make(Kind::fileURL, std::move(fileURL), {});
    };
    if (auto url = platform::Url::parse(argument)) {
        // An http(s) link keeps the argument as its text, so loading it as plain text returns
        // exactly what was passed.
        if (isWebLink(*url)) return make(Kind::link, *url, argument);
        if (url->isFileURL()) {
            // A file URL goes to file() whether or not the file exists; a missing file shows up as
            // linksInFile's error. Only an undecodable path falls through to the checks below.
            if (auto path = localPathOf(*url)) return file(*path, *url);
        }
    }
    if (!argument.empty()) {
        // The error_code overloads keep a failing filesystem call from throwing. exists reports
        // false on error, so an unreachable path ends up as plain text.
        std::error_code ec;
        const std::filesystem::path path = std::filesystem::path(argument).is_absolute()
                                               ? std::filesystem::path(argument)
                                               : workingDirectory / argument;
        if (std::filesystem::exists(path, ec)) {
            const auto absolute = std::filesystem::absolute(path, ec);
            return file(absolute, platform::Url::fromFilePath(absolute));
        }
    }
    // The empty argument also lands here, since it skips the path check.
    return make(Kind::plainText, std::monostate{}, argument);
}

std::vector<std::string> ArgumentAttachment::registeredTypeIdentifiers() const {
    switch (kind_) {
        // The order matters: callers that load the first registered type get the URL, not its
        // text.
        case Kind::link: return {kTypeURL, kTypePlainText};
        case Kind::fileURL: return {kTypeFileURL};
        case Kind::plainText: return {kTypePlainText};
    }
    // Reached only for a kind value outside the three enumerators; it registers no types.
    return {};
}

bool ArgumentAttachment::hasItemConformingTo(const std::string& type) const {
    const auto registered = registeredTypeIdentifiers();
    auto has = [&](const char* t) { return std::ranges::find(registered, t) != registered.end(); };
    if (has(type.c_str())) return true;
    // Only these two broader types are widened; any other type must be registered itself.
    if (type == kTypeURL) return has(kTypeFileURL);
    if (type == kTypeText) return has(kTypePlainText) || has(kTypeHTML);
    return false;
}

platform::Task<platform::Result<SharedItem>> ArgumentAttachment::loadItem(std::string type) {
    if (!hasItemConformingTo(type))
        co_return std::unexpected(platform::Error::make("share", 1, "typeUnavailable",
                                                        "The attachment cannot be loaded as " + type + "."));
    // For a link this is the web address; for a file attachment it is the file URL. Every other
    // allowed type loads the stored text.
    if (type == kTypeURL || type == kTypeFileURL) co_return url_;
    co_return SharedItem(text_);
}

ArgumentShareContext::ArgumentShareContext(const std::vector<std::string>& arguments,
                                           const std::filesystem::path& workingDirectory,
                                           std::function<void()> complete)
    : complete_(std::move(complete)) {
    for (const auto& argument : arguments) {
        auto attachment = ArgumentAttachment::classify(argument, workingDirectory);
        // One item per argument, with no attributed content text; the attachment's problem is
        // copied into the item for the panel.
        items_.push_back({{attachment}, std::nullopt, attachment->problem()});
    }
}

void ArgumentShareContext::completeRequest() {
    // An empty callback is skipped. Each call runs the callback again; nothing stops a second
    // completion.
    if (complete_) complete_();
}

}  // namespace parlowen
