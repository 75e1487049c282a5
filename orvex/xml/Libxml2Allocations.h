#pragma once
// libxml2 allocates through functions that it lets be replaced; once
// measureLibxml2Allocations has put counting ones in their place, they charge the budget
// that the calling thread has entered (ParseBudget) with the usable size of each block
// allocated or freed, and tell it of each allocation the system refuses. Blocks allocated
// before are freed through them too, so nothing is kept beside a block.

#include "orvex/xml/ParseBudget.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>

namespace orvex {

namespace libxml2_allocator {

using Free = void (*)(void*);
using Malloc = void* (*)(size_t);
using Realloc = void* (*)(void*, size_t);
using Strdup = char* (*)(const char*);
using GetFunctions = int (*)(Free*, Malloc*, Malloc*, Realloc*, Strdup*);
using SetFunctions = int (*)(Free, Malloc, Malloc, Realloc, Strdup);

inline void* countedMalloc(size_t size) noexcept
{
    ParseBudget* budget = ParseBudget::current();
    if (budget == nullptr)
        return std::malloc(size);
    if (!budget->admits(static_cast<long long>(size)))
        return nullptr;
    void* block = std::malloc(size);
    if (block != nullptr)
        budget->charge(static_cast<long long>(malloc_usable_size(block)));
    else
        budget->failed(static_cast<long long>(size));
    return block;
}

inline void* countedRealloc(void* block, size_t size) noexcept
{
    ParseBudget* budget = ParseBudget::current();
    if (budget == nullptr)
        return std::realloc(block, size);
    const long long before = block == nullptr ? 0 : static_cast<long long>(malloc_usable_size(block));
    if (!budget->admits(static_cast<long long>(size) - before))
        return nullptr;
    void* moved = std::realloc(block, size);
    if (moved != nullptr)
        budget->charge(static_cast<long long>(malloc_usable_size(moved)) - before);
    else if (size > 0)
        budget->failed(static_cast<long long>(size) - before);
    return moved;
}

inline void countedFree(void* block) noexcept
{
    ParseBudget* budget = ParseBudget::current();
    if (budget != nullptr && block != nullptr)
        budget->charge(-static_cast<long long>(malloc_usable_size(block)));
    std::free(block);
}

inline char* countedStrdup(const char* text) noexcept
{
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(countedMalloc(size));
    if (copy != nullptr)
        std::memcpy(copy, text, size);
    return copy;
}

} // namespace libxml2_allocator

// Makes the libxml2 whose xmlGcMemGet and xmlGcMemSetup are given allocate through the
// counting functions, unless it does already. Returns false, changing nothing, when it
// allocates through functions other than the C library's, whose blocks' sizes are unknown.
inline bool measureLibxml2Allocations(libxml2_allocator::GetFunctions get,
                                      libxml2_allocator::SetFunctions set) noexcept
{
    using namespace libxml2_allocator;
    static std::mutex installing;
    std::lock_guard<std::mutex> lock(installing);
    Free free = nullptr;
    Malloc malloc = nullptr, mallocAtomic = nullptr;
    Realloc realloc = nullptr;
    Strdup strdup = nullptr;
    if (get(&free, &malloc, &mallocAtomic, &realloc, &strdup) != 0)
        return false;
    if (free == countedFree && malloc == countedMalloc && mallocAtomic == countedMalloc && realloc == countedRealloc
        && strdup == countedStrdup)
        return true;
    if (free != std::free || malloc != std::malloc || mallocAtomic != std::malloc || realloc != std::realloc)
        return false;
    return set(countedFree, countedMalloc, countedMalloc, countedRealloc, countedStrdup) == 0;
}

} // namespace orvex
