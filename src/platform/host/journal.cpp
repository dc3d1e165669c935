#include "platform/host/journal.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "platform/host/posix_io.h"

namespace host {

bool StandardErrorIsJournal() {
    // Checked once: systemd sets it for the process's whole life.
    static const bool journal = [] {
        const char* stream = std::getenv("JOURNAL_STREAM");
        if (!stream || !*stream) return false;
        unsigned long long device = 0, inode = 0;
        if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
        struct stat st {};
        // Standard error redirected elsewhere by the process's parent is not the journal.
        return ::fstat(2, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
               static_cast<unsigned long long>(st.st_ino) == inode;
    }();
    return journal;
}

void JournalLines(int priority, const std::string& text) {
    std::string prefix = "<" + std::to_string(priority) + ">", out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out += prefix + text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    if (!out.empty()) WriteAll(2, out);
}

}  // namespace host
