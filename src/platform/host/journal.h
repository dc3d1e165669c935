// The journal, when systemd runs the process with its standard error going
// there (JOURNAL_STREAM names that stream): lines written with a priority
// prefix ("<3>" error ... "<7>" debug), which the journal keeps as the
// line's priority.
#pragma once

#include <string>

namespace host {

// Whether standard error is the journal's stream.
bool StandardErrorIsJournal();

// Writes each non-empty line of `text` to standard error with `priority`
// (syslog's numbers: 3 error, 4 warning, 6 information, 7 debug) in one write.
void JournalLines(int priority, const std::string& text);

}  // namespace host
