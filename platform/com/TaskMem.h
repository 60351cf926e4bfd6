#pragma once

#include "platform/com/ComBase.h"

#include <cstddef>

// The COM task allocator: memory handed to a client, which frees it with CoTaskMemFree.
// Live blocks are counted so tests can prove that nothing handed out leaks.
void* CoTaskMemAlloc(std::size_t cb);
void CoTaskMemFree(void* pv);
long CoTaskMemLiveBlocks();

// A task-allocated, zero-terminated copy of a UTF-16 text (null text: empty; null when out of
// memory). The second form takes the block from allocate, which returns CoTaskMemFree-able blocks.
LPWSTR CoTaskStrDup(LPCWSTR text);
LPWSTR CoTaskStrDup(LPCWSTR text, void* (*allocate)(std::size_t bytes));
