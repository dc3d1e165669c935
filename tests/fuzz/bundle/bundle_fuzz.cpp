// The firmware bundle as downloaded: any bytes in the bundle file. The
// extraction writes nothing but the four image files, each exactly the bytes
// of the archive's first entry of that name and never more than
// MaxImageSize, in table order up to the first entry it cannot use, and
// leaves no temporary file behind; its memory is bounded by the run's
// -malloc_limit_mb (an input of 64 KiB can inflate to gigabytes, so an image
// held in memory would pass it).
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "update/bundle.h"

namespace fs = std::filesystem;
using kestrane::fuzz::HostRoot;

namespace {

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::map<std::string, std::string> FilesUnder(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = ReadFile(e.path());
    return out;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string stored, const std::string& name) {
    if (auto cut = stored.find_last_of("/\\:"); cut != std::string::npos) stored.erase(0, cut + 1);
    if (stored.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (Lower(stored[i]) != Lower(name[i])) return false;
    return true;
}

// What libzip itself reads for the first entry named `name`: nullopt when
// there is none; "" with `readable` false when it cannot be read whole.
struct OracleEntry {
    bool found = false;
    bool readable = false;
    std::string bytes;
};

OracleEntry ReadEntry(zip_t* archive, const std::string& name) {
    OracleEntry out;
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* stored = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!stored || !SameName(stored, name)) continue;
        out.found = true;
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (!file) return out;
        char chunk[65536];
        zip_int64_t n;
        while ((n = zip_fread(file, chunk, sizeof chunk)) > 0) out.bytes.append(chunk, static_cast<std::size_t>(n));
        zip_fclose(file);
        out.readable = n == 0;
        return out;
    }
    return out;
}

std::string EntryName(const std::string& windowsPath) { return windowsPath.substr(windowsPath.rfind('\\') + 1); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path root = HostRoot();
    const fs::path driveC = root / "drive_c";
    const fs::path downloads = driveC / "Users" / "Pellamyr" / "Downloads";
    fs::remove_all(driveC);
    fs::create_directories(driveC);
    const std::string bundle(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(driveC / "OTABundle.zip", std::ios::binary);
        out.write(bundle.data(), static_cast<std::streamsize>(bundle.size()));
    }
    fs::create_directories(downloads);
    host::CaptureStandardOutput(true);
    host::ClearCapturedDebugOutput();

    // No such file: the download fails and what the earlier run left is used.
    kestrane::DownloadAndExtractBundle(L"file:///nonexistent/kestrane-fuzz-bundle.zip");

    auto files = FilesUnder(root);
    FUZZ_CHECK(files.count("drive_c/OTABundle.zip") && files["drive_c/OTABundle.zip"] == bundle,
               "the bundle file itself was changed");
    files.erase("drive_c/OTABundle.zip");

    int error = 0;
    zip_t* archive = zip_open((driveC / "OTABundle.zip").c_str(), ZIP_RDONLY, &error);
    bool stopped = false;
    for (const std::string& path : kestrane::BundleEntryTable()) {
        const std::string name = EntryName(path);
        const std::string written = "drive_c/Users/Pellamyr/Downloads/" + name;
        auto it = files.find(written);
        if (it == files.end()) {
            // The first entry it cannot use ends the extraction.
            stopped = true;
            continue;
        }
        FUZZ_CHECK(!stopped, name + " written after an earlier entry was missing or broken");
        FUZZ_CHECK(archive != nullptr, name + " written from a file libzip cannot open");
        OracleEntry entry = ReadEntry(archive, name);
        FUZZ_CHECK(entry.found, name + " written though the archive has no such entry");
        FUZZ_CHECK(entry.readable, name + " written though its entry cannot be read whole");
        FUZZ_CHECK(it->second.size() <= kestrane::MaxImageSize, name + " written larger than the bound");
        FUZZ_CHECK(it->second == entry.bytes, name + " differs from its entry (" + std::to_string(it->second.size()) +
                                                  " bytes written, " + std::to_string(entry.bytes.size()) + " in the entry)");
        files.erase(it);
    }
    if (archive) zip_discard(archive);
    for (const auto& [path, bytes] : files) kestrane::fuzz::Fail(__FILE__, __LINE__, "written outside the images: " + path);
    return 0;
}
