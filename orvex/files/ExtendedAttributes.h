#pragma once
// Extended attributes of an open file (the access ACL among them), read whole.

#include <optional>
#include <string>
#include <system_error>

namespace orvex {

// Whether an extended-attribute call failed only because the file has no such attribute or
// its file system keeps none.
bool attributeAbsent(int error);

// The value of the extended attribute `name` of the file open as `descriptor` (an O_PATH
// descriptor too); nothing (and no error) where the file has none.
std::error_code readAttribute(int descriptor, const char* name, std::optional<std::string>& value);

} // namespace orvex
