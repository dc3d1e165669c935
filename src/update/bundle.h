// The firmware bundle: download it to a fixed local file, then copy its four
// image files to the fixed user's download folder.
#pragma once

#include <string>
#include <vector>

namespace kestrane {

// The local bundle file, drive-relative: named wide by the download and
// narrow by the zip reader.
inline constexpr wchar_t BundleFileW[] = L"C:OTABundle.zip";
inline constexpr char BundleFileA[] = "C:OTABundle.zip";

// The four output paths, in processing order. Each row's entry name is the
// part of its path after the last backslash.
std::vector<std::string> BundleEntryTable();

// Downloads the bundle at `url` and extracts its four entries. Blocks the
// calling thread for the whole of it. A failed download still extracts
// whatever bundle an earlier run left. Failures are logged (debug output for
// the download, standard output for the archive), never returned: a missing
// or broken entry ends the extraction, an output file that cannot be written
// is skipped silently.
void DownloadAndExtractBundle(const std::wstring& url);

}  // namespace kestrane
