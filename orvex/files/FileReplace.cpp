/*
 * Writes a file through a FileReplacement without syncing it, turning its error code into a plain
 * success flag.
 */
#include "orvex/files/FileReplace.h"

#include "orvex/files/FileReplacement.h"

namespace orvex {

bool writeFileReplacing(const std::string& fileName, const std::function<bool(std::ostream&)>& write,
                        const InterruptionCheck& interrupted) {
    // An empty error code converts to false, so negating it yields true only on success.
    return !FileReplacement(fileName).write(write, WriteDurability::Cached, interrupted);
}

} // namespace orvex
