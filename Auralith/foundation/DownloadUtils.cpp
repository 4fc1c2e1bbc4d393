/*
 * Fetches model repositories from the Hugging Face hub into a local folder and loads the compiled
 * models found there. A repository folder is guarded by an exclusive `flock` on a lock file beside
 * it; callers take it through `lockRepository` before any `*Locked` step or `loadOnce`. A download
 * lists the repository tree recursively, keeps the entries `AdmitRules` allows, and fetches each
 * file through a staging file that is resumed, bounded in size and hash-checked. A record file
 * beside the folder names the top-level entries downloads created. `repairAndLoad` retries a load
 * once after moving those recorded entries aside, and puts them back if the re-download fails.
 */
#include "Auralith/foundation/DownloadUtils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Auralith/foundation/CacheRoots.h"
#include "Auralith/foundation/ModelNames.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"
#include "platform/values/XdgDirs.h"

namespace auralith {

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::Task;

// ---- Errors

Error HuggingFaceDownloadError::makeRateLimited(int statusCode, std::string message) {
    (void)statusCode;
    return Error::make(kDomain, rateLimited, "rateLimited", "Hugging Face rate limit encountered: " + message);
}

// The underlying error stays in the chain so that `posixCause` can still find, for example, an
// ENOSPC beneath a failed download.
Error HuggingFaceDownloadError::makeDownloadFailed(std::string path, Error underlying) {
    auto description = fmt::format("Failed to download {}: {}", path, underlying.description);
    return Error::make(kDomain, downloadFailed, "downloadFailed", std::move(description))
        .withUnderlying(std::move(underlying));
}

Error HuggingFaceDownloadError::makeModelNotFound(std::string path) {
    return Error::make(kDomain, modelNotFound, "modelNotFound", "Model file not found: " + path);
}

Error HuggingFaceDownloadError::makeHtmlErrorResponse(std::string path, std::string snippet) {
    return Error::make(kDomain, htmlErrorResponse, "htmlErrorResponse",
                       fmt::format("HuggingFace returned HTML instead of JSON for {} (rate limit or server issue): {}",
                                   path, snippet));
}

Error HuggingFaceDownloadError::makeInvalidResponse() {
    return Error::make(kDomain, invalidResponse, "invalidResponse", "Received an invalid response from Hugging Face.");
}

namespace {

// The HTTP status is used as the error code in the "HTTP" domain.
Error httpStatusError(int status) {
    return Error::make("HTTP", status, "httpStatus",
                       fmt::format("The operation couldn\u2019t be completed. (HTTP error {}.)", status));
}

// The case name is chosen from the code: anything other than `fileNoSuchFile` is named
// "fileReadCorruptFile".
Error modelFileError(ModelFileError::Code code, std::string description) {
    return Error::make(ModelFileError::kDomain, code,
                       code == ModelFileError::fileNoSuchFile ? "fileNoSuchFile" : "fileReadCorruptFile",
                       std::move(description));
}

// 429 and 503 are both reported as rate limiting, so callers see one kind of error for either.
bool isRateLimit(int status) { return status == 429 || status == 503; }

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Purely lexical: symbolic links are not resolved. A candidate equal to the folder yields "." and
// one that climbs out yields "..", and both count as outside.
bool isInside(const fs::path& folder, const fs::path& candidate) {
    const auto base = folder.lexically_normal();
    const auto rel = candidate.lexically_normal().lexically_relative(base);
    return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

// The body must be JSON, not an error page: HTML (it begins with "<" or
// carries a doctype) fails with the first 100 characters as the snippet.
Status htmlCheck(const platform::Bytes& body, const std::string& path) {
    // A body that is not valid UTF-8 (binary content) is never judged as HTML.
    const std::string text(body.begin(), body.end());
    if (!platform::text::isValidUtf8(text)) return platform::ok();
    const std::string trimmed = platform::text::trim(text);
    std::string lower = trimmed;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A leading "<" after trimming, or a doctype anywhere, in any letter case, marks an error
    // page.
    if (startsWith(trimmed, "<") || lower.find("<!doctype html") != std::string::npos)
        return platform::fail(
            HuggingFaceDownloadError::makeHtmlErrorResponse(path, platform::text::graphemePrefix(trimmed, 100)));
    return platform::ok();
}

// The listing's objects; anything but an array of objects is an invalid response.
Result<platform::Json> parseListing(const platform::Bytes& body) {
    // Decoding errors pass through unchanged; only well-formed JSON of the wrong shape becomes
    // `invalidResponse`.
    auto json = platform::decodeJson(platform::ByteView(body));
    if (!json) return platform::fail(json.error());
    if (!json->is_array()) return platform::fail(HuggingFaceDownloadError::makeInvalidResponse());
    for (const auto& item : *json)
        if (!item.is_object()) return platform::fail(HuggingFaceDownloadError::makeInvalidResponse());
    return json;
}

// Returns -1 when the size is absent, not an integer, or unsigned and above the `int64` range
// (e.g. 2^63). A negative signed value is returned unchanged, and callers treat any negative size
// as unknown.
std::int64_t listedSize(const platform::Json& item) {
    const auto it = item.find("size");
    if (it == item.end()) return -1;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? -1
                                                                                         : static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return -1;
}

// The content hash of a large file: the hub lists it as "lfs": {"oid": <sha256>}.
std::optional<std::string> listedSha256(const platform::Json& item) {
    const auto lfs = item.find("lfs");
    if (lfs == item.end() || !lfs->is_object()) return std::nullopt;
    const auto oid = lfs->find("oid");
    if (oid == lfs->end() || !oid->is_string()) return std::nullopt;
    std::string hex = oid->get<std::string>();
    if (startsWith(hex, "sha256:")) hex = hex.substr(7);
    const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(), isHex)) return std::nullopt;
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return hex;
}

// One listing row: a size of -1 means the listing gave none, and `sha256` is set only for
// large-file entries carrying a valid digest.
struct ListedItem {
    std::string path;
    bool isDirectory = false;
    std::int64_t size = -1;
    std::optional<std::string> sha256;
};

// The usable entries of a listing: files and folders with text paths that
// stay inside the repository; anything else is skipped (unsafe paths logged).
std::vector<ListedItem> usableEntries(const platform::Json& listing, const AppLogger& logger) {
    std::vector<ListedItem> out;
    for (const auto& item : listing) {
        const auto p = item.find("path");
        const auto t = item.find("type");
        // A row without a text path and a text type is skipped without a log line, as is any type
        // other than "file" or "directory".
        if (p == item.end() || t == item.end() || !p->is_string() || !t->is_string()) continue;
        const auto entryPath = p->get<std::string>();
        const auto type = t->get<std::string>();
        if (type != "directory" && type != "file") continue;
        if (!isSafeRelativePath(entryPath)) {
            logger.warning("Refusing listing entry outside the repository: " + entryPath);
            continue;
        }
        out.push_back({entryPath, type == "directory", listedSize(item), listedSha256(item)});
    }
    return out;
}

// One listing page: the response checked for rate limiting and for an error
// page instead of JSON, then its usable entries.
Task<Result<std::vector<ListedItem>>> readListing(platform::HttpClient& session, platform::HttpRequest request,
                                                  std::string path, std::string rateLimitMessage,
                                                  const AppLogger& logger) {
    // Transport errors pass through unchanged. Rate limiting is checked before the body, so a 429
    // page is reported as rate limiting, not as HTML.
    auto response = co_await session.send(std::move(request));
    if (!response) co_return platform::fail(response.error());
    if (isRateLimit(response->status))
        co_return platform::fail(HuggingFaceDownloadError::makeRateLimited(response->status, std::move(rateLimitMessage)));
    if (auto html = htmlCheck(response->body, path); !html) co_return platform::fail(html.error());
    auto listing = parseListing(response->body);
    if (!listing) co_return platform::fail(listing.error());
    co_return usableEntries(*listing, logger);
}

// A folder entry is walked only when it lies below the folder being listed,
// so a listing that names itself (or a parent) cannot make the walk endless.
bool isBelow(std::string_view entryPath, std::string_view listedPath) {
    if (listedPath.empty()) return true;
    return entryPath.size() > listedPath.size() + 1 && startsWith(entryPath, listedPath) &&
           entryPath[listedPath.size()] == '/';
}

// ---- Which listing entries a repository download takes

struct AdmitRules {
    // The repository's sub-path; its files are fetched and stored relative to it.
    std::optional<std::string> subPath;
    // Required-folder prefixes, each ending in "/". Only a reference is held, so the vector must
    // outlive these rules; the listing coroutines keep it in a `shared_ptr`.
    const std::vector<std::string>& prefixes;

    // Only meaningful when `subPath` is set; every caller checks that first.
    bool underSubPath(std::string_view path) const { return startsWith(path, *subPath + "/"); }
    bool beginsWithPrefix(std::string_view path) const {
        return std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return startsWith(path, p); });
    }
    // On the way to a required folder, or inside one.
    bool matchesPrefix(std::string_view path) const {
        const std::string withSlash = std::string(path) + "/";
        return std::any_of(prefixes.begin(), prefixes.end(),
                           [&](const auto& p) { return startsWith(path, p) || startsWith(p, withSlash); });
    }
    // With no required folders, every path is admitted.
    bool anyOrPrefixed(std::string_view path) const { return prefixes.empty() || beginsWithPrefix(path); }

    // With a sub-path, folders are walked when they are the sub-path, below it, or on the way to a
    // required folder. Without one, only folders on the way to or inside a required folder are
    // walked, or every folder when none is required.
    bool directory(std::string_view path) const {
        if (subPath) return path == *subPath || underSubPath(path) || matchesPrefix(path);
        return prefixes.empty() || matchesPrefix(path);
    }
    // The rules run in order. With no sub-path and the prefix "Enc/": "config.json", "vocab.txt"
    // and "Enc/x.bin" are taken, but "Dec/x.bin" and "README.md" are not. With the sub-path "s":
    // "s/a.json" and "s/a.bin" are taken, "s/a.txt" only when a prefix covers it, and "a.json"
    // outside "s" never.
    bool file(std::string_view path) const {
        if (endsWith(path, ".json")) return subPath ? underSubPath(path) : true;
        if (endsWith(path, ".model") || endsWith(path, ".bin"))
            return subPath ? underSubPath(path) : anyOrPrefixed(path);
        if (endsWith(path, ".txt") && !subPath) return true;
        if (subPath) return underSubPath(path) && anyOrPrefixed(path);
        return anyOrPrefixed(path);
    }
};


// ---- What a download wrote, and what a bundle needs

// Beside the repository folder: "<folder><suffix>".
fs::path besideFolder(const fs::path& repoFolder, std::string_view suffix) {
    return repoFolder.parent_path() / (repoFolder.filename().string() + std::string(suffix));
}
fs::path recordFileFor(const fs::path& repoFolder) { return besideFolder(repoFolder, ".auralith-downloads"); }
fs::path repairFolderFor(const fs::path& repoFolder) { return besideFolder(repoFolder, ".auralith-repair"); }

// The top-level entries of the repository folder that a download created
// (a JSON array of names). Anything else in the folder was put there by the
// user. A missing or unreadable record names nothing.
std::set<std::string> readRecord(const fs::path& repoFolder) {
    // A set, so names listed twice count once; items in the array that are not strings are
    // ignored.
    std::set<std::string> names;
    auto bytes = platform::readFile(recordFileFor(repoFolder));
    if (!bytes) return names;
    auto json = platform::decodeJson(platform::ByteView(*bytes));
    if (!json || !json->is_array()) return names;
    for (const auto& item : *json)
        if (item.is_string()) names.insert(item.get<std::string>());
    return names;
}

// Rewrites the whole record with every name, not just the new one.
Status writeRecord(const fs::path& repoFolder, const std::set<std::string>& names) {
    platform::Json list = platform::Json::array();
    for (const auto& name : names) list.push_back(name);
    return platform::writeFileAtomically(recordFileFor(repoFolder), list.dump());
}

// The first component of a path inside the repository folder.
std::string topLevelName(std::string_view relative) { return std::string(relative.substr(0, relative.find('/'))); }

// Whether a compiled model folder holds what it needs. A manifest declares
// the bundle's files under "files" (other keys are the runtime's business);
// a folder without a manifest is judged by the compiled-format marker.
struct BundleCheck {
    // `foreignFormat` marks a bundle no download can fix; `incomplete` marks one a fresh download
    // might.
    enum class Kind { complete, incomplete, foreignFormat };
    Kind kind = Kind::complete;
    std::string reason;          // why it is incomplete or foreign
    // Stays true when "kind" is absent; any other value, even a non-string one, sets it false.
    bool compiledKind = true;    // the manifest's "kind" is "compiled" (or absent)
};

// Without a manifest, a folder with coremldata.bin is foreign and one without it is incomplete.
// With a manifest, an unreadable or malformed one, a non-array "files", or an unsafe or non-string
// entry makes it incomplete as invalid; a listed file that is absent makes it incomplete, naming
// that file. No "files" key means complete.
BundleCheck checkBundle(const fs::path& modelPath, const std::string& name) {
    using Kind = BundleCheck::Kind;
    const fs::path manifest = modelPath / platform::ml::kManifestFileName;
    if (!existsAt(manifest)) {
        if (!existsAt(modelPath / "coremldata.bin"))
            return {Kind::incomplete, "Missing coremldata.bin in model: " + name};
        return {Kind::foreignFormat,
                fmt::format("{} is compiled for another platform: it has no {} naming a runtime", name,
                            platform::ml::kManifestFileName)};
    }
    const std::string invalid = fmt::format("Invalid {} in model: {}", platform::ml::kManifestFileName, name);
    auto bytes = platform::readFile(manifest);
    if (!bytes) return {Kind::incomplete, invalid};
    auto json = platform::decodeJson(platform::ByteView(*bytes));
    if (!json || !json->is_object()) return {Kind::incomplete, invalid};
    BundleCheck check;
    if (const auto kind = json->find("kind"); kind != json->end())
        check.compiledKind = kind->is_string() && kind->get<std::string>() == "compiled";
    const auto files = json->find("files");
    if (files == json->end()) return check;
    if (!files->is_array()) return {Kind::incomplete, invalid};
    for (const auto& file : *files) {
        // An unsafe entry is rejected before it is joined to the bundle's path, so a manifest
        // cannot send the existence check outside the folder.
        if (!file.is_string() || !isSafeRelativePath(file.get<std::string>())) return {Kind::incomplete, invalid};
        if (!existsAt(modelPath / file.get<std::string>()))
            return {Kind::incomplete, fmt::format("Missing {} in model: {}", file.get<std::string>(), name)};
    }
    return check;
}

// A file that could not be written, with the system's reason underneath,
// so that a full disk can be told from other failures.
Error writeError(const fs::path& file, int error) {
    return platform::fileError(platform::FileErrorCode::writeFailed, "Could not write", file, std::strerror(error))
        .withUnderlying(posixError(error));
}

// A staging file open for writing; closed (and checked) by close().
class StagingFile {
public:
    // Opening in append mode continues a resumed staging file; "wb" truncates it for a whole new
    // body. A failed open leaves `file_` null and errno set for the caller.
    StagingFile(const fs::path& path, bool append) : file_(std::fopen(path.c_str(), append ? "ab" : "wb")) {}
    ~StagingFile() {
        if (file_) std::fclose(file_);
    }
    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;
    bool isOpen() const { return file_ != nullptr; }
    // Call only while open; the result is false when fewer bytes were written than given.
    bool write(const platform::Bytes& bytes) {
        // libcurl may hand over an empty piece, whose data() is null: nothing to write.
        if (bytes.empty()) return true;
        return std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size();
    }
    // Call only on an open file, and at most once; the destructor then has nothing to close.
    bool close() {
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        return closed;
    }

private:
    std::FILE* file_;
};

// The first byte of a 206 answer's "Content-Range: bytes <first>-<last>/<total>".
std::optional<std::uint64_t> rangeStart(const platform::HttpHeaders& headers) {
    const auto value = headers.value("Content-Range");
    if (!value || !startsWith(*value, "bytes ")) return std::nullopt;
    std::uint64_t first = 0;
    std::size_t at = 6;
    if (at >= value->size() || !std::isdigit(static_cast<unsigned char>((*value)[at]))) return std::nullopt;
    for (; at < value->size() && std::isdigit(static_cast<unsigned char>((*value)[at])); ++at)
        first = first * 10 + static_cast<std::uint64_t>((*value)[at] - '0');
    return first;
}

}  // namespace

// ---- Repository lock

RepositoryLock::RepositoryLock(RepositoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// The descriptor already held is closed first, releasing its lock, before taking over the other
// one.
RepositoryLock& RepositoryLock::operator=(RepositoryLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

RepositoryLock::~RepositoryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

fs::path RepositoryLock::lockFileFor(const fs::path& repoFolder) { return besideFolder(repoFolder, ".auralith-lock"); }

// Gives an error, an empty optional when another process holds the lock, or the lock itself. The
// parent folder is created first because the lock file lives there.
Result<std::optional<RepositoryLock>> RepositoryLock::tryAcquire(const fs::path& repoFolder) {
    if (auto made = createFolders(repoFolder.parent_path()); !made) return platform::fail(made.error());
    const fs::path file = lockFileFor(repoFolder);
    // `O_CLOEXEC` keeps programs started later from inheriting the descriptor, and with it the
    // lock.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        return platform::fail(platform::fileError(platform::FileErrorCode::writeFailed, "Could not create", file,
                                                  std::strerror(error))
                                  .withUnderlying(posixError(error)));
    }
    // Non-blocking, so a held lock reports `EWOULDBLOCK` at once instead of waiting; an
    // interrupted call is retried.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::optional<RepositoryLock>();
        return platform::fail(platform::fileError(platform::FileErrorCode::writeFailed, "Could not lock", file,
                                                  std::strerror(error))
                                  .withUnderlying(posixError(error)));
    }
    // A holder may delete the lock file before releasing it (a removed
    // model leaves none behind); a lock on a file no longer at its path
    // excludes nobody, so it is taken again on the file there now.
    struct stat held {};
    struct stat named {};
    // The lock is kept only if the path still names the very file locked, by inode and device;
    // otherwise the descriptor is dropped and the whole acquisition starts again on the file now
    // at the path.
    if (::fstat(fd, &held) == 0 && (::stat(file.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
                                    named.st_dev != held.st_dev)) {
        ::close(fd);
        return tryAcquire(repoFolder);
    }
    return std::optional<RepositoryLock>(RepositoryLock(fd));
}

// ---- Service

DownloadUtils::DownloadUtils(platform::HttpClient& session, const ModelRegistry& registry,
                             SystemInfoReporter& systemInfo)
    : DownloadUtils(session, registry, systemInfo, DownloadConfig{}) {}

DownloadUtils::DownloadUtils(platform::HttpClient& session, const ModelRegistry& registry,
                             SystemInfoReporter& systemInfo, DownloadConfig config)
    : session_(session), registry_(registry), systemInfo_(systemInfo), config_(config), logger_("DownloadUtils") {}

// The variables are tried in this order and the first one set wins, so `HF_TOKEN` takes precedence
// over the other two.
std::optional<std::string> DownloadUtils::huggingFaceToken() const {
    const auto& env = registry_.environment();
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
        if (auto token = env.get(name)) return token;
    return std::nullopt;
}

// Every request made here carries the configured timeout and, when a token is set, the bearer
// header.
platform::HttpRequest DownloadUtils::makeRequest(std::string url) const {
    auto request = platform::HttpRequest::get(std::move(url), platform::seconds(config_.timeout));
    if (auto token = huggingFaceToken()) request.headers.set("Authorization", "Bearer " + *token);
    return request;
}

// Walks the path from its root. Existing folders, including links to folders, are passed over. A
// non-folder item at a component (a file or a dangling link) is removed and replaced by a folder.
// The first component that is simply missing hands the whole path to `createFolders`. For example,
// with "/m/repo/Enc" a file, the path "/m/repo/Enc/weights" removes it, makes "Enc", then creates
// "weights".
Status DownloadUtils::createDirectoryRemovingBlockingFile(const fs::path& url) const {
    fs::path partial = url.root_path();
    const fs::path relative = url.relative_path();
    if (relative.empty()) return platform::ok();
    std::error_code ec;
    for (const auto& component : relative) {
        partial /= component;
        if (fs::is_directory(fs::status(partial, ec))) continue;
        if (existsAt(partial)) {
            logger_.warning("Removing file blocking directory creation: " + partial.string());
            if (!fs::remove(partial, ec) || ec)
                return platform::fail(platform::fileError(platform::FileErrorCode::writeFailed,
                                                fmt::format("Cannot remove {}: {}", partial.string(), ec.message())));
            // A false result with no error means the folder appeared in the meantime, which is
            // accepted.
            if (!fs::create_directory(partial, ec) && ec)
                return platform::fail(platform::fileError(platform::FileErrorCode::writeFailed,
                                                fmt::format("Cannot create the folder {}: {}", partial.string(),
                                                            ec.message())));
            continue;
        }
        return createFolders(url);
    }
    return platform::ok();
}

// Depth-first over the hub's tree: entries are appended in listing order into `entries`, which is
// shared across the recursion. The first failure ends the walk and leaves what was already
// appended. Every listing reads the main revision.
Task<Status> DownloadUtils::listRepoFiles(std::string path, Repo repo, std::optional<std::string> subPath,
                                          std::shared_ptr<const std::vector<std::string>> prefixes,
                                          std::vector<ListingEntry>* entries) {
    const std::string listingPath =
        path.empty() ? "tree/main" : "tree/main/" + platform::percentEncode(path, platform::UrlCharacterSet::path);
    auto url = registry_.apiModels(repo.remotePath(), listingPath);
    if (!url) co_return platform::fail(url.error());
    auto listing = co_await readListing(session_, makeRequest(url->absoluteString()), path,
                                        "Rate limited while listing files", logger_);
    if (!listing) co_return platform::fail(listing.error());

    // `*prefixes` is kept alive by the `shared_ptr` parameter across every suspension of this and
    // the nested calls.
    const AdmitRules admit{subPath, *prefixes};
    for (const auto& entry : *listing) {
        if (entry.isDirectory) {
            if (!admit.directory(entry.path) || !isBelow(entry.path, path)) continue;
            auto nested = co_await listRepoFiles(entry.path, repo, subPath, prefixes, entries);
            if (!nested) co_return nested;
        } else if (admit.file(entry.path)) {
            entries->push_back({entry.path, entry.size, entry.sha256});
        }
    }
    co_return platform::ok();
}

// Resolves the download address of one repository file, then fetches it through the staging and
// verification path.
Task<Status> DownloadUtils::fetchFile(std::string repositoryPath, Repo repo, fs::path destination,
                                      std::int64_t listedSize, std::optional<std::string> sha256,
                                      platform::HttpClient::ProgressCallback byteProgress) {
    auto url = registry_.resolveModel(repo.remotePath(),
                                      platform::percentEncode(repositoryPath, platform::UrlCharacterSet::path));
    if (!url) co_return platform::fail(url.error());
    co_return co_await fetchVerifiedFile(url->absoluteString(), std::move(repositoryPath), std::move(destination),
                                         listedSize, std::move(sha256), std::move(byteProgress));
}

// Lists a single level at the given revision, without admission rules; folders are dropped, not
// walked.
Task<Result<std::vector<DownloadUtils::ListingEntry>>> DownloadUtils::listFolderAt(std::string repository,
                                                                                   std::string revision,
                                                                                   std::string folder) {
    std::string path = "tree/" + revision;
    if (!folder.empty()) path += "/" + platform::percentEncode(folder, platform::UrlCharacterSet::path);
    auto url = registry_.apiModels(repository, path);
    if (!url) co_return platform::fail(url.error());
    auto listing = co_await readListing(session_, makeRequest(url->absoluteString()), folder,
                                        "Rate limited while listing files", logger_);
    if (!listing) co_return platform::fail(listing.error());
    std::vector<ListingEntry> files;
    for (auto& entry : *listing)
        if (!entry.isDirectory) files.push_back({std::move(entry.path), entry.size, std::move(entry.sha256)});
    co_return files;
}

// For example, "/m/repo/Enc/weight.bin" stages to "/m/repo/Enc/.weight.bin.auralith-download". The
// staging file is hidden and sits in the destination's folder, so the final rename stays within
// one file system.
fs::path DownloadUtils::stagingFileFor(const fs::path& destination) {
    return destination.parent_path() / ("." + destination.filename().string() + ".auralith-download");
}

// Reports the space available to the process, not the raw free space, and chains the system error
// on failure.
Result<std::uint64_t> DownloadUtils::systemFreeSpace(const fs::path& folder) {
    std::error_code ec;
    const auto info = fs::space(folder, ec);
    if (ec)
        return platform::fail(platform::fileError(platform::FileErrorCode::readFailed,
                                                  "Could not tell the free space of", folder, ec.message())
                                  .withUnderlying(posixError(ec.value())));
    return static_cast<std::uint64_t>(info.available);
}

Task<Status> DownloadUtils::fetchVerifiedFile(std::string url, std::string repositoryPath, fs::path destination,
                                              std::int64_t listedSize, std::optional<std::string> sha256,
                                              platform::HttpClient::ProgressCallback byteProgress) {
    // The body lands beside the destination first, so that only a complete
    // (and, when its hash is known, verified) file ever takes its place. A
    // transfer that breaks off leaves the staging file for the next attempt
    // to resume; content known to be wrong is removed.
    const fs::path staging = stagingFileFor(destination);
    std::error_code ec;
    // Used only when the staged bytes are known to be wrong. Transport failures return through a
    // plain `fail` and keep the staging file so the next attempt resumes it.
    const auto discard = [&staging](Error error) {
        std::error_code ignored;
        fs::remove(staging, ignored);
        return platform::fail(std::move(error));
    };
    // Wraps a file-check error in `downloadFailed` naming the repository path.
    const auto failed = [&repositoryPath](FileCheckError::Code code, std::string caseName, std::string description) {
        return HuggingFaceDownloadError::makeDownloadFailed(
            repositoryPath, Error::make(FileCheckError::kDomain, code, std::move(caseName), std::move(description)));
    };
    // A file the disk has no room for, a full disk as its cause.
    const auto noRoom = [&repositoryPath](std::string description) {
        return HuggingFaceDownloadError::makeDownloadFailed(
            repositoryPath, Error::make(FileCheckError::kDomain, FileCheckError::notEnoughSpace, "notEnoughSpace",
                                        std::move(description))
                                .withUnderlying(posixError(ENOSPC)));
    };

    // A second round only after the server refused the staged part's range.
    for (int round = 0; round < 2; ++round) {
        // A staging file whose size cannot be read, or that is larger than the listed size, cannot
        // be resumed and is started over.
        std::uint64_t have = existsAt(staging) ? fs::file_size(staging, ec) : 0;
        if (ec || (listedSize >= 0 && have > static_cast<std::uint64_t>(listedSize))) {
            fs::remove(staging, ec);
            have = 0;
        }
        // A staging file already at the full listed size skips the network and goes straight to
        // verification. A listed size of 0 never counts as staged.
        const bool staged = listedSize > 0 && have == static_cast<std::uint64_t>(listedSize);
        // The one bound of every download: the listed size, which must fit
        // the disk (a listing may claim any size), and, where the listing
        // gives none, the cap of such small files or the room the disk has,
        // whichever is less, so that no hub fills the disk.
        std::uint64_t bound = listedSize >= 0 ? static_cast<std::uint64_t>(listedSize) : 0;
        bool capped = false;
        if (!staged) {
            auto free = config_.freeSpace ? config_.freeSpace(staging.parent_path())
                                          : systemFreeSpace(staging.parent_path());
            if (!free) co_return platform::fail(HuggingFaceDownloadError::makeDownloadFailed(repositoryPath, free.error()));
            // The part already here takes no more room.
            const std::uint64_t room = *free > std::numeric_limits<std::uint64_t>::max() - have
                                           ? std::numeric_limits<std::uint64_t>::max()
                                           : *free + have;
            if (listedSize >= 0 && bound > room)
                co_return platform::fail(noRoom(
                    fmt::format("its listed {} bytes do not fit the {} bytes free on the disk", listedSize, room)));
            if (listedSize < 0) {
                capped = kSizelessFileCap <= room;
                bound = capped ? kSizelessFileCap : room;
            }

            auto request = makeRequest(url);
            // For example, 4096 staged bytes ask for "bytes=4096-".
            if (have > 0) {
                request.headers.set("Range", fmt::format("bytes={}-", have));
                logger_.info(fmt::format("Resuming {} from byte {}", repositoryPath, have));
            }
            auto opened = co_await session_.stream(std::move(request));
            if (!opened) co_return platform::fail(opened.error());
            platform::HttpStream stream = std::move(*opened);
            if (isRateLimit(stream.status))
                co_return platform::fail(HuggingFaceDownloadError::makeRateLimited(
                    stream.status, "Rate limited while downloading " + repositoryPath));
            // 416 means the server refuses the staged part's range: the staging file is dropped
            // and the second round starts from byte 0.
            if (stream.status == 416 && have > 0) {
                stream.cancel();
                fs::remove(staging, ec);
                continue;
            }
            if (!stream.isSuccess())
                co_return platform::fail(
                    HuggingFaceDownloadError::makeDownloadFailed(repositoryPath, httpStatusError(stream.status)));
            // 206 continues the staged bytes; any other success is the whole file.
            const bool resumed = stream.status == 206;
            if (resumed && rangeStart(stream.headers) != have)
                co_return discard(failed(FileCheckError::unexpectedRange, "unexpectedRange",
                                         fmt::format("the server sent a range other than bytes {}-", have)));
            if (!resumed) have = 0;
            const std::int64_t total = listedSize;
            StagingFile file(staging, resumed);
            // errno still holds the failure of `fopen` here.
            if (!file.isOpen()) co_return platform::fail(writeError(staging, errno));
            for (;;) {
                auto next = co_await stream.body.next();
                // A transport error while receiving keeps the staging file for a later resume;
                // only the file is closed.
                if (!next) {
                    file.close();
                    co_return platform::fail(next.error());
                }
                // An empty result marks the end of the body.
                if (!*next) break;
                // Checked before the piece is written: a hub that sends more
                // than the bound (or never ends) must not fill the disk.
                if ((*next)->size() > bound - std::min(bound, have)) {
                    stream.cancel();
                    file.close();
                    // Which error is reported depends on what set the bound: the listed size, the
                    // cap for files without a size, or the free space.
                    co_return discard(
                        listedSize >= 0
                            ? failed(FileCheckError::sizeMismatch, "sizeMismatch",
                                     fmt::format("the server sent more than the {} bytes listed", listedSize))
                        : capped
                            ? failed(FileCheckError::sizeMismatch, "sizeMismatch",
                                     fmt::format("the server sent more than {} bytes, the most a file listed "
                                                 "without a size may have",
                                                 kSizelessFileCap))
                            : noRoom(fmt::format("the server sent more than the {} bytes free on the disk, "
                                                 "and listed no size",
                                                 bound)));
                }
                if (!file.write(**next)) {
                    const int error = errno;
                    file.close();
                    co_return discard(writeError(staging, error));
                }
                have += (*next)->size();
                // Progress counts resumed bytes too, against the listed total, which is -1 when
                // the listing gave no size.
                if (byteProgress) byteProgress(static_cast<std::int64_t>(have), total);
            }
            // A failure reported only on close also discards the staging file, since its content
            // may be short.
            if (!file.close()) co_return discard(writeError(staging, errno));
        }

        // Runs for freshly fetched and already staged files alike; when the size is unknown, only
        // a read failure is caught here.
        const auto received = fs::file_size(staging, ec);
        if (ec || (listedSize >= 0 && received != static_cast<std::uintmax_t>(listedSize)))
            co_return discard(failed(FileCheckError::sizeMismatch, "sizeMismatch",
                                     fmt::format("received {} bytes where {} were expected", ec ? 0 : received,
                                                 listedSize)));
        // Only entries with a listed digest are hashed.
        if (sha256) {
            auto digest = platform::sha256HexOfFile(staging);
            if (!digest) co_return discard(digest.error());
            if (*digest != *sha256)
                co_return discard(failed(FileCheckError::sha256Mismatch, "sha256Mismatch",
                                         fmt::format("the content's SHA-256 is {} where {} was expected", *digest,
                                                     *sha256)));
        }
        // Anything at the destination, file or folder, is cleared first because a rename cannot
        // replace a non-empty folder; the rename's own result decides success.
        fs::remove_all(destination, ec);
        fs::rename(staging, destination, ec);
        if (ec) {
            const auto reason = ec.message();
            co_return discard(platform::fileError(platform::FileErrorCode::moveFailed,
                                                  fmt::format("Cannot move the download to {}: {}",
                                                              destination.string(), reason))
                                  .withUnderlying(posixError(ec.value())));
        }
        co_return platform::ok();
    }
    // Reached only when the second round again meets a refused range with staged bytes still
    // present.
    co_return platform::fail(
        failed(FileCheckError::rangeRefused, "rangeRefused", "the server refused every range of the file"));
}

// Polls every 200 ms until the lock is free, logging once when it starts waiting and once when it
// takes over; a failed sleep, such as a cancellation, ends the wait with that error.
Task<Result<RepositoryLock>> DownloadUtils::lockRepository(fs::path repoFolder) {
    bool waited = false;
    for (;;) {
        auto attempt = RepositoryLock::tryAcquire(repoFolder);
        if (!attempt) co_return platform::fail(attempt.error());
        if (*attempt) {
            if (waited) logger_.info("Took over " + repoFolder.string() + " from another process");
            co_return std::move(**attempt);
        }
        if (!waited) logger_.info("Waiting for another process to finish with " + repoFolder.string());
        waited = true;
        if (auto slept = co_await platform::sleepFor(platform::milliseconds(200)); !slept)
            co_return platform::fail(slept.error());
    }
}

// Runs under the repository lock. A non-folder item at the aside path is only removed. Entries
// aside whose name is already back in the repository folder are dropped with the aside folder;
// only the others are moved back and counted.
void DownloadUtils::recoverInterruptedRepair(const fs::path& repoFolder) const {
    const fs::path aside = repairFolderFor(repoFolder);
    if (!existsAt(aside)) return;
    std::error_code ec;
    if (!fs::is_directory(aside, ec)) {
        fs::remove(aside, ec);
        return;
    }
    // What the repair had already fetched again stays; what it had not is put back.
    int restored = 0;
    fs::create_directories(repoFolder, ec);
    for (const auto& entry : fs::directory_iterator(aside, ec)) {
        const fs::path back = repoFolder / entry.path().filename();
        std::error_code moved;
        if (!existsAt(back)) {
            fs::rename(entry.path(), back, moved);
            if (!moved) ++restored;
        }
    }
    fs::remove_all(aside, ec);
    logger_.info(fmt::format("Finished an interrupted repair of {} ({} entries put back)", repoFolder.string(),
                             restored));
}

// The lock lives in this coroutine's frame, so it is held until the locked download returns.
Task<Status> DownloadUtils::downloadRepo(Repo repo, fs::path directory, std::optional<std::string> variant,
                                         ProgressHandler progress) {
    const fs::path repoFolder = directory / std::string(repo.folderName());
    auto lock = co_await lockRepository(repoFolder);
    if (!lock) co_return platform::fail(lock.error());
    recoverInterruptedRepair(repoFolder);
    co_return co_await downloadRepoLocked(std::move(repo), std::move(directory), std::move(variant),
                                          std::move(progress));
}

// The caller must hold the repository lock: this step writes into the folder and its record.
Task<Status> DownloadUtils::downloadRepoLocked(Repo repo, fs::path directory, std::optional<std::string> variant,
                                               ProgressHandler progress) {
    const std::string folderName(repo.folderName());
    logger_.info(fmt::format("Downloading {} from HuggingFace...", folderName));
    const fs::path repoFolder = directory / folderName;
    if (auto made = createFolders(repoFolder); !made) co_return made;

    const auto required = ModelNames::getRequiredModelNames(
        repo, variant ? std::optional<std::string_view>(*variant) : std::nullopt);
    std::optional<std::string> subPath;
    if (auto sub = repo.subPath()) subPath = std::string(*sub);
    auto prefixes = std::make_shared<std::vector<std::string>>();
    // For example, the sub-path "s" and the required name "Enc.mlmodelc" give the prefix
    // "s/Enc.mlmodelc/".
    for (const auto& name : required) prefixes->push_back((subPath ? *subPath + "/" : std::string()) + name + "/");

    if (progress) progress({0.0, DownloadPhase::listing()});
    std::vector<ListingEntry> entries;
    if (auto listed = co_await listRepoFiles(subPath.value_or(""), repo, subPath, prefixes, &entries); !listed)
        co_return listed;
    logger_.info(fmt::format("Found {} files to download", entries.size()));

    const int count = static_cast<int>(entries.size());
    std::int64_t totalBytes = 0;
    // Unknown sizes count as 0 toward the total. A sum that would pass the `int64` range fails the
    // download before anything is fetched.
    for (const auto& e : entries) {
        const std::int64_t size = std::max<std::int64_t>(0, e.size);
        if (size > std::numeric_limits<std::int64_t>::max() - totalBytes)
            co_return platform::fail(HuggingFaceDownloadError::makeDownloadFailed(
                folderName, Error::make(FileCheckError::kDomain, FileCheckError::sizeMismatch, "sizeMismatch",
                                        "the listed sizes of its files add up to more than can be downloaded")));
        totalBytes += size;
    }
    std::int64_t doneBytes = 0;
    std::set<std::string> record = readRecord(repoFolder);

    for (int i = 0; i < count; ++i) {
        // Cancellation is checked before each file; files already completed stay in place.
        if ((co_await platform::currentStopToken()).stop_requested()) co_return platform::fail(Error::cancelled());
        const auto& entry = entries[static_cast<std::size_t>(i)];
        std::string relative = entry.path;
        // Paths under the sub-path are stored relative to it, e.g. "s/Enc/x.bin" becomes
        // "Enc/x.bin" in the repository folder.
        if (subPath && startsWith(relative, *subPath + "/")) relative = relative.substr(subPath->size() + 1);
        const fs::path destination = repoFolder / relative;
        if (!isInside(repoFolder, destination)) continue;  // cannot happen after the listing's checks

        // Anything already at the destination counts as done without being checked, so a repeated
        // download fetches only what is missing.
        if (existsAt(destination)) {
            doneBytes += std::max<std::int64_t>(0, entry.size);
            continue;
        }
        // Noted before anything is written, so that an interrupted download
        // still counts as the download's own.
        const std::string top = topLevelName(relative);
        // A top-level name joins the record only when nothing exists there yet, so an entry the
        // user placed never becomes the download's. The record is saved before the fetch, so an
        // interrupted download still owns what it began.
        if (!record.contains(top) && !existsAt(repoFolder / top)) {
            record.insert(top);
            if (auto noted = writeRecord(repoFolder, record); !noted) co_return noted;
        }
        if (auto made = createDirectoryRemovingBlockingFile(destination.parent_path()); !made) co_return made;
        // Empty files are written directly; no request is made for them.
        if (entry.size == 0) {
            if (auto written = platform::writeFileAtomically(destination, std::string_view()); !written)
                co_return written;
            continue;
        }

        platform::HttpClient::ProgressCallback byteProgress;
        if (progress) {
            // Downloading fills the first half of the overall progress; loading fills the second.
            // For example, a total of 1000 bytes, 400 done before this file and 200 written gives
            // 0.3.
            byteProgress = [progress, doneBefore = doneBytes, totalBytes, i, count](std::int64_t written,
                                                                                    std::int64_t) {
                // With no listed sizes at all, byte progress is not reported; the per-file report
                // below uses file counts instead.
                if (totalBytes < 1) return;
                const double fraction =
                    std::min(0.5, static_cast<double>(doneBefore + written) * 0.5 / static_cast<double>(totalBytes));
                progress({fraction, DownloadPhase::downloading(i, count)});
            };
        }
        if (auto fetched =
                co_await fetchFile(entry.path, repo, destination, entry.size, entry.sha256, std::move(byteProgress));
            !fetched)
            co_return fetched;

        doneBytes += std::max<std::int64_t>(0, entry.size);
        const int completed = i + 1;
        // Logs every tenth file and the last one.
        if (completed % 10 == 0 || completed == count)
            logger_.info(fmt::format("Downloaded {}/{} files", completed, count));
        if (progress) {
            const double fraction = totalBytes < 1
                                        ? completed * 0.5 / count
                                        : static_cast<double>(doneBytes) * 0.5 / static_cast<double>(totalBytes);
            progress({std::min(0.5, fraction), DownloadPhase::downloading(completed, count)});
        }
    }

    // Each required folder must exist after the download. The first one missing is reported as not
    // found, since the hub held nothing for it.
    for (const auto& name : required)
        if (!existsAt(repoFolder / name)) co_return platform::fail(HuggingFaceDownloadError::makeModelNotFound(name));
    logger_.info(fmt::format("Downloaded all required models for {}", folderName));
    co_return platform::ok();
}

// Looks on the hub only for required models absent locally, and only at those the hub holds as
// folders. Each such folder must list a manifest whose "runtime" names a runtime registered in
// this build. Anything else is left for the download to report.
Task<Status> DownloadUtils::checkBundlesCanRunHere(Repo repo, fs::path directory, std::optional<std::string> variant) {
    const fs::path repoFolder = directory / std::string(repo.folderName());
    std::optional<std::string> subPath;
    if (auto sub = repo.subPath()) subPath = std::string(*sub);
    const std::string remoteBase = subPath ? *subPath + "/" : std::string();
    std::vector<std::string> missing;
    for (const auto& name : ModelNames::getRequiredModelNames(
             repo, variant ? std::optional<std::string_view>(*variant) : std::nullopt))
        if (!existsAt(repoFolder / name)) missing.push_back(name);
    if (missing.empty()) co_return platform::ok();

    auto prefixes = std::make_shared<std::vector<std::string>>();
    for (const auto& name : missing) prefixes->push_back(remoteBase + name + "/");
    std::vector<ListingEntry> entries;
    if (auto listed = co_await listRepoFiles(subPath.value_or(""), repo, subPath, prefixes, &entries); !listed)
        co_return listed;

    const auto cannotRun = [](std::string reason) {
        return platform::fail(platform::ml::mlError(platform::ml::MLErrorCode::runtimeUnavailable, std::move(reason)));
    };
    const auto& runtimes = platform::ml::RuntimeRegistry::shared();
    for (const auto& name : missing) {
        const std::string folder = remoteBase + name + "/";
        const bool isFolder = std::any_of(entries.begin(), entries.end(),
                                          [&](const ListingEntry& e) { return startsWith(e.path, folder); });
        if (!isFolder) continue;
        const std::string manifestPath = folder + platform::ml::kManifestFileName;
        const bool listed = std::any_of(entries.begin(), entries.end(),
                                        [&](const ListingEntry& e) { return e.path == manifestPath; });
        // A hub folder without a manifest is treated as compiled for another platform, before any
        // of its files are fetched.
        if (!listed)
            co_return cannotRun(fmt::format("{} on the model hub is compiled for another platform: it has no {} "
                                            "naming a runtime",
                                            name, platform::ml::kManifestFileName));
        auto url = registry_.resolveModel(repo.remotePath(),
                                          platform::percentEncode(manifestPath, platform::UrlCharacterSet::path));
        if (!url) co_return platform::fail(url.error());
        auto response = co_await fetchWithAuth(url->absoluteString());
        if (!response) co_return platform::fail(response.error());
        if (isRateLimit(response->status))
            co_return platform::fail(HuggingFaceDownloadError::makeRateLimited(
                response->status, "Rate limited while downloading " + manifestPath));
        if (!response->isSuccess())
            co_return platform::fail(
                HuggingFaceDownloadError::makeDownloadFailed(manifestPath, httpStatusError(response->status)));
        std::optional<std::string> runtime;
        // A manifest that is not a JSON object, or has no text "runtime", names no runtime.
        if (auto manifest = platform::decodeJson(platform::ByteView(response->body)); manifest && manifest->is_object())
            if (auto it = manifest->find("runtime"); it != manifest->end() && it->is_string())
                runtime = it->get<std::string>();
        if (!runtime)
            co_return cannotRun(fmt::format("the {} of {} on the model hub names no runtime",
                                            platform::ml::kManifestFileName, name));
        const std::string& needed = *runtime;
        if (!runtimes.find(needed)) {
            const auto names = runtimes.names();
            co_return cannotRun(fmt::format("{} on the model hub needs the runtime \"{}\", which is not available "
                                            "here (available: {})",
                                            name, needed.substr(0, 64),
                                            names.empty() ? std::string("none") : fmt::format("{}", fmt::join(names, ", "))));
        }
    }
    co_return platform::ok();
}

// ---- Loading

Task<Result<DownloadUtils::LoadedModels>> DownloadUtils::loadOnce(Repo repo, std::vector<std::string> modelNames,
                                                                   fs::path directory,
                                                                   platform::ml::ComputeUnits computeUnits,
                                                                   std::optional<std::string> variant,
                                                                   ProgressHandler progress, LoadFailure* failure) {
    *failure = LoadFailure::download;
    co_await systemInfo_.logSystemInfo(logger_);
    if (auto made = createFolders(directory); !made) co_return platform::fail(made.error());
    const fs::path repoFolder = directory / std::string(repo.folderName());

    const auto required = ModelNames::getRequiredModelNames(
        repo, variant ? std::optional<std::string_view>(*variant) : std::nullopt);
    // The download runs only when a required model is missing. Otherwise progress jumps to 0.5 and
    // loading begins.
    const bool missing =
        std::any_of(required.begin(), required.end(), [&](const auto& name) { return !existsAt(repoFolder / name); });
    if (missing) {
        logger_.info("Models not found in cache at " + repoFolder.string());
        if (auto downloaded = co_await downloadRepoLocked(repo, directory, variant, progress); !downloaded)
            co_return platform::fail(downloaded.error());
    } else {
        logger_.info(fmt::format("Found {} locally, no download needed", repo.folderName()));
        if (progress) progress({0.5, DownloadPhase::downloading(0, 0)});
    }

    const auto configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    // Read after any download, so the entries just fetched count as downloaded ones.
    const std::set<std::string> record = readRecord(repoFolder);
    LoadedModels models;
    const double count = static_cast<double>(modelNames.size());
    std::error_code ec;
    for (std::size_t i = 0; i < modelNames.size(); ++i) {
        const auto& name = modelNames[i];
        const fs::path modelPath = repoFolder / name;
        // This check follows links, unlike `existsAt`, so a dangling link counts as a missing
        // model.
        if (!fs::exists(modelPath, ec)) {
            *failure = LoadFailure::missingModel;
            co_return platform::fail(modelFileError(ModelFileError::fileNoSuchFile, "Model file not found: " + name));
        }
        // A folder the user put in place is never repaired: its failure is final, with its reason.
        const bool usersOwn = !record.contains(topLevelName(name));
        const auto damaged = [&](Error error) {
            *failure = usersOwn ? LoadFailure::userBundle : LoadFailure::damagedCache;
            if (usersOwn) logger_.error(fmt::format("{} was put in place by the user; not repairing it: {}", name,
                                                    error.description));
            return platform::fail(std::move(error));
        };
        const auto cannotRun = [&](Error error) {
            *failure = LoadFailure::cannotRunHere;
            logger_.error(fmt::format("{} cannot run here: {}", name, error.description));
            return platform::fail(std::move(error));
        };
        // A file where a bundle folder is expected counts as damage.
        if (!fs::is_directory(modelPath, ec))
            co_return damaged(
                modelFileError(ModelFileError::fileReadCorruptFile, "Model path is not a directory: " + name));
        const BundleCheck check = checkBundle(modelPath, name);
        if (check.kind == BundleCheck::Kind::incomplete) {
            // Only the log line is shortened for a missing coremldata.bin; the returned error
            // keeps the full reason.
            logger_.error(check.reason.starts_with("Missing coremldata.bin") ? "Missing coremldata.bin in " + name
                                                                            : check.reason);
            co_return damaged(modelFileError(ModelFileError::fileReadCorruptFile, check.reason));
        }
        // A download cannot change the format of a bundle, nor the runtimes of this build.
        if (check.kind == BundleCheck::Kind::foreignFormat)
            co_return cannotRun(platform::ml::mlError(platform::ml::MLErrorCode::runtimeUnavailable, check.reason));
        // Loading fills 0.5 to 1.0 of the progress; for example, two models report 0.5 and 0.75
        // before their loads.
        if (progress)
            progress({static_cast<double>(i) * 0.5 / count + 0.5, DownloadPhase::compiling(name)});
        const auto started = std::chrono::steady_clock::now();
        auto model = platform::ml::Model::load(modelPath, configuration);
        if (!model) {
            // A load that fails because no runtime is available, or a bundle whose manifest is not
            // of the compiled kind, cannot be fixed by downloading again; every other load failure
            // counts as damage.
            const bool unavailable = model.error().is(platform::ml::kMLErrorDomain,
                                                      static_cast<int>(platform::ml::MLErrorCode::runtimeUnavailable));
            if (unavailable || !check.compiledKind) co_return cannotRun(model.error());
            co_return damaged(model.error());
        }
        // A name given twice is loaded twice, and the later model is kept.
        models.insert_or_assign(name, std::move(*model));
        const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
        logger_.info(fmt::format("Compiled model {} in {:.2f} ms :: {}", name, elapsed.count(), SystemInfo::summary()));
    }
    if (progress) progress({1.0, DownloadPhase::compiling("")});
    co_return models;
}

// Loads under the lock without any repair attempt; the failure category is not used.
Task<Result<DownloadUtils::LoadedModels>> DownloadUtils::loadModelsOnce(Repo repo, std::vector<std::string> modelNames,
                                                                         fs::path directory,
                                                                         platform::ml::ComputeUnits computeUnits,
                                                                         std::optional<std::string> variant,
                                                                         ProgressHandler progress) {
    const fs::path repoFolder = directory / std::string(repo.folderName());
    auto lock = co_await lockRepository(repoFolder);
    if (!lock) co_return platform::fail(lock.error());
    recoverInterruptedRepair(repoFolder);
    LoadFailure failure{};
    co_return co_await loadOnce(repo, std::move(modelNames), std::move(directory), computeUnits, std::move(variant),
                                std::move(progress), &failure);
}

Task<Result<DownloadUtils::LoadedModels>> DownloadUtils::loadModels(Repo repo, std::vector<std::string> modelNames,
                                                                     fs::path directory,
                                                                     platform::ml::ComputeUnits computeUnits,
                                                                     std::optional<std::string> variant,
                                                                     ProgressHandler progress) {
    co_await systemInfo_.logSystemInfo(logger_);
    const fs::path repoFolder = directory / std::string(repo.folderName());
    auto lock = co_await lockRepository(repoFolder);
    if (!lock) co_return platform::fail(lock.error());
    recoverInterruptedRepair(repoFolder);
    co_return co_await repairAndLoad(std::move(repo), std::move(modelNames), std::move(directory), computeUnits,
                                     std::move(variant), std::move(progress));
}

// The caller holds the repository lock. After a first failure, a repair runs only for damage to
// downloaded files: entries named in the record are moved aside, a fresh download and load are
// tried, and the old entries return if that attempt fails at the download stage.
Task<Result<DownloadUtils::LoadedModels>> DownloadUtils::repairAndLoad(Repo repo, std::vector<std::string> modelNames,
                                                                        fs::path directory,
                                                                        platform::ml::ComputeUnits computeUnits,
                                                                        std::optional<std::string> variant,
                                                                        ProgressHandler progress) {
    LoadFailure failure{};
    auto first = co_await loadOnce(repo, modelNames, directory, computeUnits, variant, progress, &failure);
    if (first) co_return first;
    // Only downloaded files that are here and fail their check or their load
    // justify a repair: after a failed download (offline, rate limited) or a
    // cancellation the files fetched so far are kept for the next try, and a
    // model that cannot run here, or the user's own folder, would fail the
    // same way after any number of downloads.
    const bool stopped = (co_await platform::currentStopToken()).stop_requested();
    // Anything but damage to the download's own files, or a stop, returns the first failure
    // unchanged.
    if (failure != LoadFailure::damagedCache || stopped || first.error().isCancellation()) co_return first;

    logger_.warning("First load failed: " + first.error().description);
    logger_.info("Deleting cache and re-downloading\u2026");
    const fs::path repoFolder = directory / std::string(repo.folderName());
    // What the download wrote is moved aside until a fresh copy has arrived,
    // so that a repair that cannot download (offline) leaves the user what
    // they had; the user's own entries stay where they are.
    const fs::path aside = repairFolderFor(repoFolder);
    std::error_code ec;
    // Anything left aside from earlier is cleared first, so the aside folder holds only this
    // repair's entries.
    fs::remove_all(aside, ec);
    // If the aside folder cannot be made, each recorded entry is deleted instead of moved, and
    // nothing can be restored later.
    const bool haveAside = fs::create_directories(aside, ec) && !ec;
    std::vector<std::string> movedAside;
    for (const auto& name : readRecord(repoFolder)) {
        const fs::path entry = repoFolder / name;
        if (!existsAt(entry)) continue;
        std::error_code moved;
        // An entry that cannot be moved aside is deleted instead; a failed delete is logged and
        // left for the download to overwrite.
        if (haveAside) fs::rename(entry, aside / name, moved);
        if (haveAside && !moved) {
            movedAside.push_back(name);
            continue;
        }
        moved.clear();
        fs::remove_all(entry, moved);
        if (moved) {
            logger_.warning("Failed to delete cache: " + moved.message());
            logger_.info("Will attempt to overwrite during re-download");
        }
    }

    // `loadOnce` resets `failure` to `download`, so after this call it describes the second
    // attempt only.
    auto second = co_await loadOnce(repo, std::move(modelNames), std::move(directory), computeUnits,
                                    std::move(variant), std::move(progress), &failure);
    // A failure at the download stage leaves partial entries under the moved names; those are
    // removed and the old entries renamed back. After a success, or a failure at a later stage,
    // the old entries are dropped with the aside folder.
    if (!second && failure == LoadFailure::download && !movedAside.empty()) {
        for (const auto& name : movedAside) {
            fs::remove_all(repoFolder / name, ec);
            fs::rename(aside / name, repoFolder / name, ec);
        }
        logger_.info("Kept the previous cache at " + repoFolder.string() + ": the re-download failed");
    } else {
        logger_.info("Successfully deleted corrupted cache at " + repoFolder.string());
    }
    fs::remove_all(aside, ec);
    co_return second;
}

// Removes both model roots for this environment without taking any repository lock; removal errors
// are ignored.
void DownloadUtils::clearAllModelCaches() const {
    const auto& env = registry_.environment();
    std::error_code ec;
    fs::remove_all(MLModelConfigurationUtils::defaultModelsDirectory(env), ec);
    fs::remove_all(platform::XdgDirs(env).homeDir() / ".cache" / "auralith" / "Models", ec);
    logger_.info("All model caches cleared");
}

// Removes the whole repository folder, the user's entries included, and its record; the lock file
// beside it stays.
void DownloadUtils::clearModelCache(Repo repo, const fs::path& directory) const {
    const fs::path repoFolder = directory / std::string(repo.folderName());
    std::error_code ec;
    fs::remove_all(repoFolder, ec);
    fs::remove(recordFileFor(repoFolder), ec);
}

// Removes only the entries the record names, stopping at the first removal error, then the record.
// The folder itself goes only when nothing else is left in it.
Status DownloadUtils::deleteDownloadedCache(Repo repo, const fs::path& directory) const {
    const fs::path repoFolder = directory / std::string(repo.folderName());
    std::error_code ec;
    if (!fs::is_directory(repoFolder, ec))
        return platform::fail(modelFileError(ModelFileError::fileNoSuchFile,
                                             "The folder \u201c" + repoFolder.filename().string() +
                                                 "\u201d doesn\u2019t exist."));
    for (const auto& name : readRecord(repoFolder)) {
        fs::remove_all(repoFolder / name, ec);
        if (ec) return platform::fail(Error::make("NSPOSIXErrorDomain", ec.value(), "removeFailed", ec.message()));
    }
    fs::remove(recordFileFor(repoFolder), ec);
    if (fs::is_empty(repoFolder, ec) && !ec) fs::remove(repoFolder, ec);
    return platform::ok();
}

// ---- Folders and single files

Task<Status> DownloadUtils::listSubdirectoryFiles(std::string path, Repo repo, std::vector<ListingEntry>* entries) {
    auto url = registry_.apiModels(repo.remotePath(),
                                   "tree/main/" + platform::percentEncode(path, platform::UrlCharacterSet::path));
    if (!url) co_return platform::fail(url.error());
    auto listing = co_await readListing(session_, makeRequest(url->absoluteString()), path,
                                        "Rate limited while listing files in " + path, logger_);
    if (!listing) co_return platform::fail(listing.error());

    for (const auto& entry : *listing) {
        if (entry.isDirectory) {
            if (!isBelow(entry.path, path)) continue;
            if (auto nested = co_await listSubdirectoryFiles(entry.path, repo, entries); !nested) co_return nested;
        } else {
            entries->push_back({entry.path, entry.size, entry.sha256});
        }
    }
    co_return platform::ok();
}

// Locks the target folder itself, and stores each file under its full repository path within that
// folder. Progress is by file count from 0 to 1. A listing with no files reports 1.0 at once, and
// the loop that divides by `count` never runs.
Task<Status> DownloadUtils::downloadSubdirectory(Repo repo, std::string subdirectory, fs::path directory,
                                                 ProgressHandler progress) {
    auto lock = co_await lockRepository(directory);
    if (!lock) co_return platform::fail(lock.error());
    if (progress) progress({0.0, DownloadPhase::listing()});
    std::vector<ListingEntry> entries;
    if (auto listed = co_await listSubdirectoryFiles(subdirectory, repo, &entries); !listed) co_return listed;
    const int count = static_cast<int>(entries.size());
    logger_.info(fmt::format("Found {} files in {}", count, subdirectory));
    if (progress) progress({count == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, count)});

    const auto report = [&](int completed) {
        if (progress)
            progress({static_cast<double>(completed) / count, DownloadPhase::downloading(completed, count)});
    };
    const auto logRule = [&](int completed) {
        if (completed % 5 == 0 || completed == count)
            logger_.info(fmt::format("Downloaded {}/{} {} files", completed, count, subdirectory));
    };

    for (int i = 0; i < count; ++i) {
        if ((co_await platform::currentStopToken()).stop_requested()) co_return platform::fail(Error::cancelled());
        const auto& entry = entries[static_cast<std::size_t>(i)];
        const int completed = i + 1;
        const fs::path destination = directory / entry.path;
        if (!isInside(directory, destination)) continue;  // cannot happen after the listing's checks
        // A file already present counts toward progress but is not logged.
        if (existsAt(destination)) {
            report(completed);
            continue;
        }
        if (auto made = createFolders(destination.parent_path()); !made) co_return made;
        if (entry.size == 0) {
            if (auto written = platform::writeFileAtomically(destination, std::string_view()); !written)
                co_return written;
        } else if (auto fetched = co_await fetchFile(entry.path, repo, destination, entry.size, entry.sha256, {});
                   !fetched) {
            co_return fetched;
        }
        report(completed);
        logRule(completed);
    }
    logger_.info(fmt::format("Downloaded {} from {}", subdirectory, repo.folderName()));
    co_return platform::ok();
}

// Retries failed sends, rate limits and other non-success statuses, but not cancellations. The
// delay doubles each time: with a minimum of 1 s and 3 attempts, it waits 1 s and then 2 s before
// returning the third failure. A `NaN` minimum fails `>= 0` and becomes 0.
Task<Result<platform::Bytes>> DownloadUtils::fetchHuggingFaceFile(std::string url, std::string description,
                                                                  int maxAttempts, double minBackoff) {
    // Callers must ask for at least one attempt and a delay of at least zero;
    // anything else is taken as that.
    maxAttempts = std::max(1, maxAttempts);
    if (!(minBackoff >= 0)) minBackoff = 0;
    // The one request, with its token, is sent again on every attempt.
    const auto request = makeRequest(std::move(url));
    for (int attempt = 1;; ++attempt) {
        Error error;
        auto response = co_await session_.send(request);
        if (!response) {
            if (response.error().isCancellation()) co_return platform::fail(response.error());
            error = response.error();
        } else if (isRateLimit(response->status)) {
            error = HuggingFaceDownloadError::makeRateLimited(response->status,
                                                              fmt::format("HTTP {}", response->status));
        } else if (response->isSuccess()) {
            co_return std::move(response->body);
        } else {
            error = HuggingFaceDownloadError::makeInvalidResponse();
        }
        if (attempt >= maxAttempts) co_return platform::fail(std::move(error));
        const double delay = minBackoff * std::pow(2.0, attempt - 1);
        logger_.warning(fmt::format("Download attempt {}/{} for {} failed: {}. Retrying in {:.1f}s.", attempt,
                                    maxAttempts, description, error.description, delay));
        if (auto slept = co_await platform::sleepFor(platform::seconds(delay)); !slept)
            co_return platform::fail(slept.error());
    }
}

// Returns the raw response; the status is left for the caller to check.
Task<Result<platform::HttpResponse>> DownloadUtils::fetchWithAuth(std::string url) {
    co_return co_await session_.send(makeRequest(std::move(url)));
}

// The returned function captures `this`, so this object must outlive every call through it.
DownloadUtils::LoadModelsFunction DownloadUtils::loadModelsFunction() {
    return [this](Repo repo, std::vector<std::string> names, fs::path root, platform::ml::ComputeUnits units,
                  std::optional<std::string> variant, ProgressHandler handler) {
        return loadModels(repo, std::move(names), std::move(root), units, std::move(variant), std::move(handler));
    };
}

// Unlike `repairAndLoad`, any failure of the first fetch leads to deleting the recorded entries
// and one more fetch, with no lock taken here. A folder that does not exist is not logged as a
// failed deletion.
platform::Task<platform::Result<DownloadUtils::LoadedModels>> DownloadUtils::loadModelsRepairingOnce(
    LoadModelsFunction fetch, Repo repo, std::vector<std::string> modelNames, fs::path directory,
    platform::ml::ComputeUnits computeUnits, std::optional<std::string> variant, ProgressHandler progress) {
    if (!fetch) fetch = loadModelsFunction();
    auto models = co_await fetch(repo, modelNames, directory, computeUnits, variant, progress);
    if (models) co_return models;
    logger_.warning("First load failed: " + models.error().description);
    logger_.info("Deleting cache and re-downloading\u2026");
    // Only what downloads wrote goes: a bundle the user placed in the folder
    // is theirs and a download could not bring it back.
    const fs::path repoFolder = directory / std::string(repo.folderName());
    auto deleted = deleteDownloadedCache(repo, directory);
    if (deleted) {
        logger_.info("Successfully deleted corrupted cache at " + repoFolder.string());
    } else if (!deleted.error().is(ModelFileError::kDomain, ModelFileError::fileNoSuchFile)) {
        logger_.warning("Failed to delete cache: " + deleted.error().description);
        logger_.info("Will attempt to overwrite during re-download");
    }
    co_return co_await fetch(repo, std::move(modelNames), std::move(directory), computeUnits, std::move(variant),
                             std::move(progress));
}

}  // namespace auralith
