// A small reader of zip archives that keeps the lookup rules the firmware
// bundle relies on: a name is looked up without the stored name's folder part
// (everything up to its last '/', '\' or ':'), ASCII letters compared without
// case, first match in central-directory order. Entries are extracted to
// memory or to a sink only when stored or deflated, not encrypted, no larger
// than a given bound, and only when their CRC matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

struct zip;

namespace kestrane {

// True when `storedName` with its folder part set aside is `name`, ASCII
// letters compared without case.
bool MatchesIgnoringFolder(std::string_view storedName, std::string_view name);

class ZipReader {
public:
    // Opens the archive and reads its central directory; nullopt when the
    // file is missing or is not a single-disk zip archive.
    static std::optional<ZipReader> Open(const std::filesystem::path& file);

    // Index of the first entry whose name matches, in central-directory order.
    std::optional<std::size_t> Locate(std::string_view name) const;

    // A name ending in '/', or the DOS directory attribute.
    bool IsDirectory(std::size_t index) const;

    // Hands the uncompressed bytes to `sink` piece by piece, never holding
    // more than one piece. False for an encrypted entry, a compression other
    // than stored or deflate, damaged data, a CRC mismatch, or an entry that
    // declares or turns out to hold more than `limit` bytes: a declared size
    // above it is refused before anything is read, and reading stops at the
    // first byte past it, so a sink never gets more than `limit` bytes.
    using Sink = std::function<void(const std::uint8_t* bytes, std::size_t size)>;
    bool ExtractTo(std::size_t index, std::uint64_t limit, const Sink& sink) const;

    // The same, into memory.
    std::optional<std::vector<std::uint8_t>> Extract(std::size_t index, std::uint64_t limit) const;

private:
    struct Close {
        void operator()(zip* archive) const;
    };
    explicit ZipReader(zip* archive) : archive_(archive) {}
    std::unique_ptr<zip, Close> archive_;
};

}  // namespace kestrane
