#include "platform/com/TaskMem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<long> g_liveBlocks{0};

// Every block carries a header so a foreign pointer is recognised; it keeps the alignment of
// max_align_t for the client's data.
constexpr std::uint64_t kMagic = 0x5645'4B54'4153'4B4DULL;
struct alignas(alignof(std::max_align_t)) BlockHeader {
    std::uint64_t magic;
    std::size_t size;
};

}  // namespace

void* CoTaskMemAlloc(std::size_t cb) {
    if (cb > (std::size_t{1} << 40)) {
        return nullptr;
    }
    void* raw = std::malloc(sizeof(BlockHeader) + cb);
    if (raw == nullptr) {
        return nullptr;
    }
    auto* header = new (raw) BlockHeader{kMagic, cb};
    g_liveBlocks.fetch_add(1, std::memory_order_acq_rel);
    return header + 1;
}

void CoTaskMemFree(void* pv) {
    if (pv == nullptr) {
        return;
    }
    auto* header = static_cast<BlockHeader*>(pv) - 1;
    if (header->magic != kMagic) {
        std::abort();  // not a task-allocator block: a caller bug that must not pass silently
    }
    header->magic = 0;
    g_liveBlocks.fetch_sub(1, std::memory_order_acq_rel);
    std::free(header);
}

long CoTaskMemLiveBlocks() {
    return g_liveBlocks.load(std::memory_order_acquire);
}

LPWSTR CoTaskStrDup(LPCWSTR text) {
    return CoTaskStrDup(text, &CoTaskMemAlloc);
}

LPWSTR CoTaskStrDup(LPCWSTR text, void* (*allocate)(std::size_t bytes)) {
    std::size_t len = 0;
    if (text != nullptr) {
        while (text[len] != 0) {
            ++len;
        }
    }
    auto* copy = static_cast<LPWSTR>(allocate((len + 1) * sizeof(OLECHAR)));
    if (copy == nullptr) {
        return nullptr;
    }
    if (len > 0) {
        std::memcpy(copy, text, len * sizeof(OLECHAR));
    }
    copy[len] = 0;
    return copy;
}
