// Running a service object in process through the host's dispatcher, and
// reading back what it reported and logged.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/service_manager/service_manager.h"
#include "platform/text.h"

namespace kestrane::testing {

// "state/exitCode/checkPoint" of every report, oldest first.
inline std::vector<std::string> Reports(const std::wstring& name) {
    std::vector<std::string> out;
    for (const auto& r : host::StatusReports(name))
        out.push_back(std::to_string(r.state) + "/" + std::to_string(r.exitCode) + "/" + std::to_string(r.checkPoint));
    return out;
}

struct Entry {
    WORD type;
    std::string message;
    bool operator==(const Entry& o) const { return type == o.type && message == o.message; }
};
inline std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << e.type << ", \"" << e.message << "\"}";
}

// The event-log entries of `source`, checked for the fixed shape every entry
// of the service has: category 0, id 0, the service name, then the message.
inline std::vector<Entry> Entries(const std::string& source) {
    std::vector<Entry> out;
    for (const auto& e : host::EventLogEntries()) {
        if (e.source != source) continue;
        EXPECT_EQ(e.category, 0);
        EXPECT_EQ(e.id, 0u);
        EXPECT_EQ(e.strings.size(), 2u);
        if (e.strings.size() != 2) continue;
        EXPECT_EQ(e.strings[0], source);
        out.push_back({e.type, e.strings[1]});
    }
    return out;
}

}  // namespace kestrane::testing
