#pragma once
// Copying a complete content into an existing file over its old bytes, for a file that a
// rename cannot replace. The head of the file (its first kHeadLength bytes) is zeroed before
// any old byte past it is written over and takes the new content last, so that a failure or
// a kill never leaves a file that starts as one content and ends as the other.

#include "orvex/files/InterruptionCheck.h"
#include "orvex/files/WriteDurability.h"

#include <sys/types.h>

#include <system_error>
#include <utility>
#include <vector>

namespace orvex {

class InPlaceCopy {
public:
    static constexpr off_t kHeadLength = 4096;

    // Copies the content of the open file `content` into the file open for writing as
    // `target`; `interrupted` is asked after an interrupted write until the first old byte
    // is written over, never afterwards.
    InPlaceCopy(int content, int target, InterruptionCheck interrupted);

    // Runs the steps in order; where one fails, the file is left as it says. Synced: the
    // zeroed head reaches the disk before the old bytes are written over, the rest before
    // the head is written.
    // 1. reserve: the holes within the old bytes to be written over are filled with zeros,
    //    where the file system can make them holes again. Fails: the file as it was.
    // 2. copy past the end: the part of the content past the old end, zeros for its first
    //    kHeadLength bytes and for the head. Fails: the file as it was, cut back to its
    //    length, its filled holes holes again.
    // 3. zero the head, in one write within one page. Fails: the file as it was, as in 2.
    // 4. copy over the old bytes and the zeros past the old end. Fails: the head zero, no content a reader takes; out of
    //    room all the same (copy-on-write): the file emptied and the content written again
    //    as a plain write would, but the head last.
    // 5. cut to the new length. Fails: the head zero.
    // 6. write the head. Fails: the head zero.
    std::error_code run(WriteDurability durability);

private:
    std::error_code reserve();
    std::error_code fillHole(off_t from, off_t to);
    std::error_code copyPastTheEnd();
    off_t overwrittenEnd() const;
    std::error_code zeroHead();
    std::error_code copyOverTheOldBytes(WriteDurability durability);
    std::error_code cut(WriteDurability durability);
    std::error_code writeHead();
    std::error_code rewriteWhole(WriteDurability durability);
    void letGoOfTheRoom();

    int content_;
    int target_;
    InterruptionCheck interrupted_;
    off_t oldLength_ = 0;
    off_t newLength_ = 0;
    off_t headLength_ = 0;
    std::vector<std::pair<off_t, off_t>> filledHoles_;
};

} // namespace orvex
