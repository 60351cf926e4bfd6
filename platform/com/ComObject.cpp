/*
 * Keeps one process-wide atomic count of live COM objects; CountObject adjusts it and
 * ComLiveObjects reads it.
 */
#include "platform/com/ComObject.h"

namespace {
std::atomic<long> g_liveObjects{0};
}

long ComLiveObjects() {
    return g_liveObjects.load(std::memory_order_acquire);
}

namespace com_detail {
void CountObject(int delta) {
    g_liveObjects.fetch_add(delta, std::memory_order_acq_rel);
}
}  // namespace com_detail
