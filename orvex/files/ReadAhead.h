#pragma once
// The bytes of a file as they are on disk, read in windows of at least kWindow bytes that
// are kept, so that the small reads that follow near by come from memory. The writes and
// cuts made through it keep the windows as the file is; nobody else may change the file
// meanwhile (its writer holds it locked).

#include "orvex/files/UninitializedBytes.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <system_error>

namespace orvex {

class ReadAhead {
public:
    // The bytes read at once where fewer are asked for.
    static constexpr std::size_t kWindow = std::size_t{1} << 16;
    // The most bytes kept in windows.
    static constexpr std::size_t kKeptLimit = std::size_t{1} << 24;

    explicit ReadAhead(int file) : file_(file) {}

    // Reads up to `length` bytes from `offset` into `into`; `done` tells how many (fewer
    // only where the file ends).
    std::error_code read(std::uint64_t offset, unsigned char* into, std::size_t length, std::size_t& done);

    // Writes the `length` bytes of `data` to the file at `offset`.
    std::error_code write(std::uint64_t offset, const unsigned char* data, std::size_t length);

    // Gives the file the length `length`.
    std::error_code truncate(std::uint64_t length);

private:
    struct Window {
        UninitializedBytes bytes;
        bool toTheEnd; // read up to the file's end, which it then holds
    };

    const Window* windowHolding(std::uint64_t offset, std::size_t length, std::uint64_t& start) const;
    void forget(std::map<std::uint64_t, Window>::iterator window);

    int file_;
    std::map<std::uint64_t, Window> windows_; // by offset; each at most kWindow long
    std::size_t kept_ = 0;
};

} // namespace orvex
