#include "update/zip_reader.h"

#include <zip.h>

#include <algorithm>
#include <new>

namespace kestrane {
namespace {

constexpr std::uint32_t DosDirectoryAttribute = 0x10;
constexpr std::size_t ReadChunk = 64 * 1024;

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct FileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

bool MatchesIgnoringFolder(std::string_view storedName, std::string_view name) {
    if (auto cut = storedName.find_last_of("/\\:"); cut != std::string_view::npos)
        storedName.remove_prefix(cut + 1);
    if (storedName.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (AsciiLower(storedName[i]) != AsciiLower(name[i])) return false;
    return true;
}

void ZipReader::Close::operator()(zip* archive) const { zip_discard(archive); }

std::optional<ZipReader> ZipReader::Open(const std::filesystem::path& file) {
    int error = 0;
    // libzip takes UTF-8 paths on every platform.
    zip_t* archive = zip_open(file.u8string().c_str(), ZIP_RDONLY, &error);
    if (!archive) return std::nullopt;
    return ZipReader(archive);
}

std::optional<std::size_t> ZipReader::Locate(std::string_view name) const {
    zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        // Raw names: the rule compares the stored bytes, not a re-encoding.
        const char* stored = zip_get_name(archive_.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (stored && MatchesIgnoringFolder(stored, name)) return static_cast<std::size_t>(i);
    }
    return std::nullopt;
}

bool ZipReader::IsDirectory(std::size_t index) const {
    const char* stored = zip_get_name(archive_.get(), index, ZIP_FL_ENC_RAW);
    if (stored) {
        std::string_view name(stored);
        if (!name.empty() && name.back() == '/') return true;
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_.get(), index, 0, &system, &attributes) != 0) return false;
    // Writers keep DOS attributes in the low bits whatever system they name.
    return (attributes & DosDirectoryAttribute) != 0;
}

bool ZipReader::ExtractTo(std::size_t index, std::uint64_t limit, const Sink& sink) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_.get(), index, ZIP_FL_ENC_RAW, &stat) != 0) return false;
    if (!(stat.valid & ZIP_STAT_COMP_METHOD) || !(stat.valid & ZIP_STAT_ENCRYPTION_METHOD)) return false;
    if (stat.encryption_method != ZIP_EM_NONE) return false;
    if (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE) return false;
    // A few megabytes of deflate can claim (and inflate to) gigabytes.
    if (!(stat.valid & ZIP_STAT_SIZE) || stat.size > limit) return false;

    std::unique_ptr<zip_file_t, FileClose> file(zip_fopen_index(archive_.get(), index, 0));
    if (!file) return false;
    std::vector<std::uint8_t> chunk(ReadChunk);
    std::uint64_t total = 0;
    for (;;) {
        // libzip checks the CRC only when the entry is read to its end. One
        // byte past the bound is asked for, so an entry that holds more than
        // it declares is caught there.
        const std::uint64_t room = limit - total + 1;
        zip_int64_t n = zip_fread(file.get(), chunk.data(), std::min<std::uint64_t>(chunk.size(), room));
        if (n < 0) return false;
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > limit) return false;
        sink(chunk.data(), static_cast<std::size_t>(n));
    }
    return total == stat.size;
}

std::optional<std::vector<std::uint8_t>> ZipReader::Extract(std::size_t index, std::uint64_t limit) const {
    try {
        std::vector<std::uint8_t> bytes;
        if (!ExtractTo(index, limit,
                       [&](const std::uint8_t* data, std::size_t size) { bytes.insert(bytes.end(), data, data + size); }))
            return std::nullopt;
        return bytes;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace kestrane
