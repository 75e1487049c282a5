#pragma once
// Bytes of a buffer that a read or a copy fills as soon as it grows: grown without zeroing
// them first.

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvex {

// std::allocator whose construction without arguments leaves a value default-initialised.
template <typename T>
class DefaultInitAllocator : public std::allocator<T> {
public:
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };

    DefaultInitAllocator() = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <typename U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Arguments>
    void construct(U* at, Arguments&&... arguments) {
        ::new (static_cast<void*>(at)) U(std::forward<Arguments>(arguments)...);
    }
};

using UninitializedBytes = std::vector<unsigned char, DefaultInitAllocator<unsigned char>>;

} // namespace orvex
