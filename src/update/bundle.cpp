#include "update/bundle.h"

#include <cwctype>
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

// An image on its way to its output path: a file of its own beside it,
// created new (so nothing planted there is followed), renamed over the path
// once whole, removed otherwise.
class PendingOutput {
public:
    explicit PendingOutput(const std::string& outputPath)
        : target_(platform::Widen(outputPath)), temporary_(target_ + L".partial") {
        // One left by a run that was cut off, or put there by someone else:
        // removing it removes a link itself, not what it points to.
        platform::DeleteFileW(temporary_.c_str());
        file_.reset(platform::CreateFileW(temporary_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
        failed_ = !file_;
    }
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput() {
        if (file_) {
            file_.reset();
            platform::DeleteFileW(temporary_.c_str());
        }
    }

    void Write(const std::uint8_t* bytes, std::size_t size) {
        if (failed_) return;
        DWORD written = 0;
        failed_ = !platform::WriteFile(file_.get(), bytes, static_cast<DWORD>(size), &written, nullptr) ||
                  written != size;
    }

    // An output that could not be written is passed over silently, as before.
    void Commit() {
        if (failed_) return;
        file_.reset();
        if (!platform::MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING))
            platform::DeleteFileW(temporary_.c_str());
    }

private:
    std::wstring target_, temporary_;
    platform::UniqueHandle file_;
    bool failed_ = false;
};

bool FetchableUrl(const std::wstring& url) {
    auto startsWith = [&](const wchar_t* scheme) {
        const std::wstring prefix(scheme);
        if (url.size() <= prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::towlower(url[i]) != prefix[i]) return false;
        return true;
    };
    return startsWith(L"http://") || startsWith(L"https://");
}

void ExtractEntries(const ZipReader& archive) {
    for (const std::string& outputPath : BundleEntryTable()) {
        auto index = archive.Locate(EntryNameOf(outputPath));
        if (!index) throw std::runtime_error("cannot find file in zip(0)");
        if (archive.IsDirectory(*index)) throw std::runtime_error("file_index = folder");
        PendingOutput output(outputPath);
        if (!archive.ExtractTo(*index, MaxImageSize,
                               [&](const std::uint8_t* bytes, std::size_t size) { output.Write(bytes, size); }))
            throw std::runtime_error("cannot find file in zip(1)");
        output.Commit();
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
    // A file URL in a cloud answer would copy a local file into the downloads.
    if (!FetchableUrl(url) || platform::URLDownloadToFileW(nullptr, url.c_str(), BundleFileW, 0, nullptr) != S_OK)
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
