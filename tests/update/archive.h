// Zip archives that the tests write themselves, with libzip.
#pragma once

#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrane::testing {

// Compression for an entry's data. Bzip2 needs a libzip that can write it.
enum class Method { Stored, Deflated, Bzip2 };

struct Entry {
    std::string name;
    std::string data;
    Method method = Method::Deflated;
    bool encrypted = false;
    bool dosDirectory = false;  // the DOS directory attribute on a file entry
};

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
inline std::string ReadBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates missing parent folders and replaces any earlier contents; throws if the write fails.
inline void WriteBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Writes the entries, in order, as a zip archive at `file`.
inline void WriteArchive(const std::filesystem::path& file, const std::vector<Entry>& entries) {
    std::filesystem::create_directories(file.parent_path());
    // ZIP_EXCL makes zip_open fail on an existing file, so any earlier archive is removed first.
    std::filesystem::remove(file);
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    if (!archive) throw std::runtime_error("zip_open failed: " + std::to_string(error));
    // Takes libzip's message before zip_discard frees the archive, then throws. Discarding writes
    // no archive.
    auto fail = [&](const std::string& what) {
        std::string reason = what + ": " + zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error(reason);
    };
    for (const Entry& e : entries) {
        // libzip neither copies nor frees this buffer and reads it at zip_close, which runs before
        // this function returns, while entries is still alive.
        zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
        if (!source) fail("zip_source_buffer");
        // Names go in as raw bytes, so backslashes, capitals and drive prefixes reach the archive
        // as given.
        zip_int64_t index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_RAW);
        if (index < 0) {
            // A source that zip_file_add refused stays the caller's to free.
            zip_source_free(source);
            fail("zip_file_add " + e.name);
        }
        auto i = static_cast<zip_uint64_t>(index);
        zip_int32_t method = e.method == Method::Stored    ? ZIP_CM_STORE
                             : e.method == Method::Bzip2 ? ZIP_CM_BZIP2
                                                         : ZIP_CM_DEFLATE;
        if (zip_set_file_compression(archive, i, method, 0) != 0) fail("zip_set_file_compression");
        if (e.encrypted && zip_file_set_encryption(archive, i, ZIP_EM_TRAD_PKWARE, "secret") != 0)
            fail("zip_file_set_encryption");
        if (e.dosDirectory && zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_DOS, 0x10) != 0)
            fail("zip_file_set_external_attributes");
    }
    if (zip_close(archive) != 0) fail("zip_close");
}

// Gives archive bytes without leaving a file: the archive is built at scratch, read back, then
// removed, so tests can alter the bytes before serving them.
inline std::string ArchiveBytes(const std::filesystem::path& scratch, const std::vector<Entry>& entries) {
    WriteArchive(scratch, entries);
    std::string bytes = ReadBytes(scratch);
    std::filesystem::remove(scratch);
    return bytes;
}

}  // namespace kestrane::testing
