#pragma once
// Whether this process runs in the kernel's initial user namespace, where a capability it
// holds counts for every file.

namespace orvex {

// Whether the process's user namespace is the initial one; false where /proc cannot tell.
bool inInitialUserNamespace();

} // namespace orvex
