// The firmware bundle: download it to a fixed local file, then copy its four
// image files to the fixed user's download folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrane {

// The local bundle file, drive-relative: named wide by the download and
// narrow by the zip reader.
inline constexpr wchar_t BundleFileW[] = L"C:OTABundle.zip";
inline constexpr char BundleFileA[] = "C:OTABundle.zip";

// The largest image a bundle may hold: far above any real one (they are a
// few hundred kilobytes), far below what would strain the machine. An entry
// that declares or holds more fails like a damaged one.
inline constexpr std::uint64_t MaxImageSize = 32u << 20;

// The four output paths, in processing order. Each row's entry name is the
// part of its path after the last backslash.
std::vector<std::string> BundleEntryTable();

// Downloads the bundle at `url` and extracts its four entries. Blocks the
// calling thread for the whole of it. Only http and https URLs are fetched:
// any other counts as a failed download. A failed download still extracts
// whatever bundle an earlier run left. Each image is streamed to a new file
// beside its output path and renamed over it once whole, so a file or link
// already at the path is replaced, never written through, and a failed
// entry leaves nothing behind. Failures are logged (debug output for
// the download, standard output for the archive), never returned: a missing
// or broken entry ends the extraction, an output file that cannot be written
// is skipped silently.
void DownloadAndExtractBundle(const std::wstring& url);

}  // namespace kestrane
