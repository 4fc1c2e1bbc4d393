/*
 * Turns sample windows into copies from an in-memory array or from a memory-mapped temporary file
 * of raw floats. makeDiskBackedSource opens an audio file and streams it block by block through a
 * converter to mono float32 at the requested rate, appending each block to a freshly created
 * temporary file. The file is then fsynced, closed, mapped through MappedFile and wrapped in a
 * DiskBackedAudioSampleSource. Reads go through pread rather than the mapping, and madvise helpers
 * manage resident pages. On any failure the temporary file is removed and the error is reported as
 * an AudioSourceError.
 */
#include "Auralith/foundation/AudioSampleSource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "Auralith/foundation/AudioConverter.h"
#include "platform/values/Files.h"
#include "platform/values/Number.h"
#include "platform/values/Uuid.h"

namespace auralith {

namespace fs = std::filesystem;
using platform::PcmBuffer;
using platform::PcmFormat;

namespace {

// A window copy: up to `count` samples from `offset`, clipped to the source.
void copyWindow(const float* samples, std::int64_t n, float* destination, std::int64_t offset, std::int64_t count) {
    // Copies nothing when the count is not positive, the source is empty or the pointer is null. A
    // negative offset is clamped to 0.
    if (count <= 0 || n < 1 || !samples) return;
    offset = std::max<std::int64_t>(offset, 0);
    if (offset >= n) return;
    // The copy is clipped to the source. For example, n = 10, offset = 8 and count = 5 give k = 2,
    // so samples 8 and 9 are copied and the rest of `destination` is left as it was.
    const std::int64_t k = std::min(count, n - offset);
    std::memcpy(destination, samples + offset, static_cast<std::size_t>(k) * sizeof(float));
}

// The caller passes errno in as `err`, and its strerror text becomes the error's detail.
platform::Error fileError(platform::FileErrorCode code, std::string_view what, const fs::path& path, int err) {
    return platform::fileError(code, what, path, std::string_view(std::strerror(err)));
}

// Wrapping the message as an AudioSourceError lets makeDiskBackedSource recognise it through
// isAudioSourceError and pass it on unchanged.
std::unexpected<platform::Error> processingFailed(std::string message) {
    return platform::fail(toError(AudioSourceError{std::move(message)}));
}

// A file descriptor closed when it goes out of scope unless closed before.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    // Setting fd to -1 keeps the destructor from closing the descriptor a second time. The result
    // of close is discarded.
    void closeIgnoringErrors() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// `count` is in samples and is converted to bytes here. The loop exists because write may accept
// fewer bytes than asked. EINTR is retried, and any other error is returned with its errno.
platform::Status writeAll(int fd, const fs::path& path, const float* samples, std::size_t count) {
    const auto* bytes = reinterpret_cast<const char*>(samples);
    std::size_t left = count * sizeof(float);
    while (left > 0) {
        const ssize_t n = ::write(fd, bytes, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return platform::fail(fileError(platform::FileErrorCode::writeFailed, "Could not write", path, errno));
        }
        // A short write advances by the bytes actually written, and the loop sends the rest.
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    return platform::ok();
}

// Reads the file block by block through the converter and appends the mono
// samples to the descriptor; the number of samples written.
platform::Result<std::int64_t> streamConversion(platform::AudioFileReader& file,
                                                platform::AudioFormatConverter& converter, int fd,
                                                const fs::path& path) {
    constexpr std::uint32_t kBlock = AudioSourceFactory::kBlockFrames;
    PcmBuffer input(file.processingFormat(), kBlock);
    // A capacity of 0 means the buffer could not be allocated.
    if (input.frameCapacity() == 0) return processingFailed(fmt::format("Failed to allocate input buffer ({} frames)", kBlock));
    // Output frames per input block are ceil(outRate · block / inRate), clamped to uint32, and
    // never fewer than 1024 or the converter's own bound. For example, 44100 Hz to 16000 Hz with
    // 16384 frames gives ceil(5944.3) = 5945.
    const double wanted = std::ceil(converter.outputFormat().sampleRate * kBlock / file.processingFormat().sampleRate);
    const auto outputFrames = static_cast<std::uint32_t>(std::min(wanted, 4294967295.0));
    PcmBuffer output(converter.outputFormat(),
                     std::max({outputFrames, std::uint32_t{1024}, converter.maxOutputFrames(kBlock)}));
    if (output.frameCapacity() == 0)
        return processingFailed(fmt::format("Failed to allocate output buffer ({} frames)", outputFrames));

    std::int64_t written = 0;
    // Only channel 0 is written, which fits the mono output format chosen by makeDiskBackedSource.
    // Each call adds the frames it wrote to `written`.
    auto writeOut = [&]() -> platform::Status {
        if (output.frameLength() == 0) return platform::ok();
        if (!output.floatChannel(0)) return processingFailed("Missing channel data during conversion");
        if (auto s = writeAll(fd, path, output.floatChannel(0), output.frameLength()); !s) return s;
        written += output.frameLength();
        return platform::ok();
    };
    for (;;) {
        // At most one block of what remains is read. Once nothing remains, `input` stays at length
        // 0 and control falls through to the flush branch.
        const std::int64_t left = file.length() - file.framePosition();
        input.setFrameLength(0);
        if (left > 0)
            if (auto s = file.read(input, static_cast<std::uint32_t>(std::min<std::int64_t>(left, kBlock))); !s)
                return processingFailed("Failed while reading audio: " + s.error().description);
        output.setFrameLength(0);
        // Each non-empty block is converted and written before the next read, so memory use stays
        // at one block of input and one of output.
        if (input.frameLength() > 0) {
            if (auto s = converter.convert(input, output); !s)
                return processingFailed("Audio conversion failed: " + s.error().description);
            if (auto s = writeOut(); !s) return platform::fail(s.error());
            continue;
        }
        // End of input: drain what the converter still holds.
        if (auto s = converter.flush(output); !s)
            return processingFailed("Audio conversion failed: " + s.error().description);
        // Flushing repeats until it yields no frames. The function then returns the total frames
        // written, in samples, since the output is mono.
        if (output.frameLength() == 0) return written;
        if (auto s = writeOut(); !s) return platform::fail(s.error());
    }
}

}  // namespace

// The vector's size serves as the source length for the clipped copy.
void ArrayAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    copyWindow(samples.data(), sampleCount(), destination, offset, count);
}

platform::Result<std::shared_ptr<const MappedFile>> MappedFile::map(const fs::path& path) {
    // On every early return the Descriptor closes the file. Only on success is the descriptor
    // moved into MappedFile, which keeps it open for pread.
    Descriptor d{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (d.fd < 0) return platform::fail(fileError(platform::FileErrorCode::readFailed, "Could not map", path, errno));
    struct stat st {};
    if (::fstat(d.fd, &st) != 0)
        return platform::fail(fileError(platform::FileErrorCode::readFailed, "Could not map", path, errno));
    const auto size = static_cast<std::size_t>(st.st_size);
    // No mapping is made for an empty file. Its null data and fd of -1 make read and the advise
    // calls return at once, and the Descriptor closes the opened file.
    if (size == 0) return std::shared_ptr<const MappedFile>(new MappedFile(nullptr, 0, -1));
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, d.fd, 0);
    if (p == MAP_FAILED)
        return platform::fail(fileError(platform::FileErrorCode::readFailed, "Could not map", path, errno));
    return std::shared_ptr<const MappedFile>(
        new MappedFile(static_cast<const std::byte*>(p), size, std::exchange(d.fd, -1)));
}

MappedFile::~MappedFile() {
    // Each resource is freed only if it was acquired, so the empty-file case releases nothing.
    if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
}

void MappedFile::read(std::size_t offset, void* destination, std::size_t length) const {
    // The length is clipped to the file. For example, size 100, offset 90 and length 20 read 10
    // bytes, and the destination bytes past those 10 are untouched.
    if (!data_ || offset >= size_ || length == 0) return;
    length = std::min(length, size_ - offset);
    auto* out = static_cast<std::byte*>(destination);
    while (length > 0) {
        // pread takes its own offset and leaves the descriptor's file position alone, so callers
        // sharing this object do not move a common position.
        const ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
        // A read interrupted by a signal is retried at the same offset.
        if (n < 0 && errno == EINTR) continue;
        // The file failed or shrank under us: the rest reads as zeros (the
        // mapping past a shrunken file's end would only raise SIGBUS).
        if (n <= 0) {
            std::memset(out, 0, length);
            return;
        }
        out += n;
        offset += static_cast<std::size_t>(n);
        length -= static_cast<std::size_t>(n);
    }
}

namespace {

// madvise over the whole pages that hold [offset, offset + length) of a mapping.
void adviseRange(const std::byte* data, std::size_t size, std::size_t offset, std::size_t length, int advice) {
    if (!data || offset >= size || length == 0) return;
    // The page size is looked up once, on the first call.
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // The start is rounded down to a page boundary because madvise needs an aligned address. For
    // example, with 4096-byte pages, offset 5000 and length 100 advise from 4096 to 5100.
    const std::size_t begin = offset / page * page;
    const std::size_t end = offset + std::min(length, size - offset);
    (void)::madvise(const_cast<std::byte*>(data) + begin, end - begin, advice);
}

}  // namespace

// Dropping the resident pages of this private read-only mapping loses no data.
void MappedFile::release(std::size_t offset, std::size_t length) const {
    // A private read-only mapping: dropped pages are read again from the file.
    adviseRange(data_, size_, offset, length, MADV_DONTNEED);
}

void MappedFile::adviseRandomAccess(std::size_t offset, std::size_t length) const {
    adviseRange(data_, size_, offset, length, MADV_RANDOM);
}

// Here `count` is the member holding the total sample count, since the parameter is named `n`. The
// clipping matches copyWindow, and sample offsets become byte offsets via sizeof(float).
void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t n) const {
    if (!mappedData || n <= 0 || count < 1) return;
    offset = std::max<std::int64_t>(offset, 0);
    if (offset >= count) return;
    const std::int64_t k = std::min(n, count - offset);
    // Read, not copied from the mapping: a long recording is read a window
    // at a time, and faulting each window's pages in (and releasing them
    // again so they do not all stay resident) cost several times the copy.
    mappedData->read(static_cast<std::size_t>(offset) * sizeof(float), destination,
                     static_cast<std::size_t>(k) * sizeof(float));
}

void DiskBackedAudioSampleSource::cleanup() const {
    // The error_code overload keeps a failed removal, including an already missing file, from
    // throwing.
    std::error_code ec;
    fs::remove(fileURL, ec);
}

platform::Error toError(const AudioSourceError& error) {
    return platform::Error::make(kAudioSourceErrorDomain, 0, "processingFailed", error.description());
}

bool isAudioSourceError(const platform::Error& error) { return error.domain == kAudioSourceErrorDomain; }

platform::Result<AudioSourceFactory::Made> AudioSourceFactory::makeDiskBackedSource(const fs::path& url,
                                                                                   int sampleRate) const {
    // The timing covers opening, conversion, syncing and mapping, and is returned in seconds as
    // Made.elapsed.
    const auto started = std::chrono::steady_clock::now();
    // Because this path is captured by reference, the failure path below can tell whether a file
    // of ours exists and must be removed.
    fs::path temporary;
    auto attempt = [&]() -> platform::Result<DiskBackedAudioSampleSource> {
        auto file = media->openForReading(url);
        if (!file) return platform::fail(file.error());
        const PcmFormat in = (*file)->processingFormat();
        const PcmFormat out = PcmFormat::float32(sampleRate, 1);

        std::error_code ec;
        // If the system temporary folder cannot be determined, "/tmp" is used.
        fs::path folder = temporaryDirectory ? *temporaryDirectory : fs::temp_directory_path(ec);
        if (ec) folder = "/tmp";
        // A random name together with O_EXCL ensures open fails instead of reusing an existing
        // file. The file is created with mode 0600.
        temporary = folder / ("auralith-streaming-" + platform::Uuid::random().uuidString() + ".raw");
        Descriptor handle{::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600)};
        if (handle.fd < 0) {
            const std::string where = temporary.string();
            // After an O_EXCL failure the file at this path is not ours, so clearing the path
            // keeps the cleanup from deleting it.
            temporary.clear();  // nothing of ours to remove
            return processingFailed("Failed to create temporary audio buffer at " + where);
        }

        auto converter = media->makeConverter(in, out, AudioConverter::kResamplingQuality);
        if (!converter) {
            // The file stays on disk here and is removed by the caller's cleanup, because
            // `temporary` is set.
            handle.closeIgnoringErrors();
            return processingFailed("Unsupported audio format " + in.description() + "; failed to create converter");
        }
        logger.debug(fmt::format("Streaming conversion {}Hz×{}ch → {}Hz×{}ch", platform::formatShortest(in.sampleRate),
                                 in.channelCount, platform::formatShortest(out.sampleRate), out.channelCount));

        auto written = streamConversion(**file, **converter, handle.fd, temporary);
        if (!written) {
            logger.error("Streaming conversion failed before file mapping: " + written.error().description);
            handle.closeIgnoringErrors();
            return platform::fail(written.error());
        }
        // Sync and close results are checked before mapping, so write errors surface here rather
        // than as zeros on a later read.
        if (::fsync(handle.fd) != 0)
            return platform::fail(
                fileError(platform::FileErrorCode::writeFailed, "Could not write", temporary, errno));
        // The descriptor is moved out first so the Descriptor does not close it again.
        const int fd = std::exchange(handle.fd, -1);
        if (::close(fd) != 0)
            return platform::fail(
                fileError(platform::FileErrorCode::writeFailed, "Could not write", temporary, errno));

        const auto size = fs::file_size(temporary, ec);
        if (ec) return platform::fail(fileError(platform::FileErrorCode::readFailed, "Could not read", temporary, ec.value()));
        logger.debug(fmt::format("Streaming audio temp file size={} bytes", size));
        logger.debug(fmt::format("Streaming audio total samples={}", *written));

        auto mapped = MappedFile::map(temporary);
        if (!mapped) return platform::fail(mapped.error());
        DiskBackedAudioSampleSource source;
        source.mappedData = std::move(*mapped);
        source.floatStride = 4;
        source.fileURL = temporary;
        // The sample count comes from the mapped size divided by 4 bytes. A mismatch with the
        // tracked count is only logged.
        source.count = static_cast<std::int64_t>(source.mappedData->size() / 4);
        if (source.count != *written)
            logger.warning(fmt::format("Mapped sample count mismatch (reported={}, tracked={}); continuing",
                                       source.count, *written));
        return source;
    };

    auto source = attempt();
    if (!source) {
        // The caller gets no handle to a half-made file, so it goes now.
        if (!temporary.empty()) {
            std::error_code ec;
            fs::remove(temporary, ec);
        }
        // Errors already in the AudioSourceError domain pass through unchanged. Any other error,
        // such as a media or file error, is logged and rewrapped, so the caller only ever sees
        // AudioSourceError.
        if (isAudioSourceError(source.error())) return platform::fail(source.error());
        const std::string text = "Streaming audio source creation failed: " + source.error().description;
        logger.error(text);
        return processingFailed(text);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    return Made{std::move(*source), elapsed.count()};
}

}  // namespace auralith
