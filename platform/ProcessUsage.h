#pragma once

// What the process uses now, read from /proc: resident memory, CPU time, open descriptors and
// their limit, start time. For monitoring; a figure that cannot be read is negative.

#include <QByteArray>

#include <cstdint>
#include <optional>

namespace platform {

struct TProcessUsage {
    std::int64_t ResidentBytes = -1;
    double CpuSeconds = -1;  // user and system time
    int OpenDescriptors = -1;
    long DescriptorLimit = -1;     // the soft limit; -1 also when unlimited
    double StartTimeSeconds = -1;  // since the Unix epoch
};

TProcessUsage ReadProcessUsage();

// A file's whole content, read until the end (files of /proc report a size of 0); nothing when it
// cannot be opened or read, or passes 4 MiB.
std::optional<QByteArray> ReadWholeFile(const char* path);

}  // namespace platform
