#include "update/bundle.h"

#include <fstream>
#include <stdexcept>

#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/standard_output.h"
#include "platform/text.h"
#include "platform/url_download.h"
#include "update/zip_reader.h"

namespace kestrane {
namespace {

std::string EntryNameOf(const std::string& outputPath) {
    auto cut = outputPath.find_last_of('\\');
    return cut == std::string::npos ? outputPath : outputPath.substr(cut + 1);
}

// An output file that cannot be opened or written is passed over: the next
// row is tried all the same and nobody is told.
void WriteOutput(const std::string& outputPath, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(platform::NativePath(platform::Widen(outputPath)),
                      std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void ExtractEntries(const ZipReader& archive) {
    for (const std::string& outputPath : BundleEntryTable()) {
        auto index = archive.Locate(EntryNameOf(outputPath));
        if (!index) throw std::runtime_error("cannot find file in zip(0)");
        if (archive.IsDirectory(*index)) throw std::runtime_error("file_index = folder");
        auto bytes = archive.Extract(*index);
        if (!bytes) throw std::runtime_error("cannot find file in zip(1)");
        WriteOutput(outputPath, *bytes);
    }
}

}  // namespace

std::vector<std::string> BundleEntryTable() {
    return {
        "C:\\Users\\Pellamyr\\Downloads\\bcmapp.spec",
        "C:\\Users\\Pellamyr\\Downloads\\bcmapp.bin",
        "C:\\Users\\Pellamyr\\Downloads\\stmapp.spec",
        "C:\\Users\\Pellamyr\\Downloads\\stmapp.bin",
    };
}

void DownloadAndExtractBundle(const std::wstring& url) {
    if (platform::URLDownloadToFileW(nullptr, url.c_str(), BundleFileW, 0, nullptr) != S_OK)
        platform::OutputDebugStringW(L"\n Download Error");

    auto archive = ZipReader::Open(platform::NativePath(platform::Widen(BundleFileA)));
    if (!archive) {
        platform::WriteStandardOutput("failed to open zip file\n\n");
        return;
    }
    try {
        ExtractEntries(*archive);
    } catch (const std::exception& failure) {
        platform::WriteStandardOutput(std::string(failure.what()) + "\n");
    }
}

}  // namespace kestrane
