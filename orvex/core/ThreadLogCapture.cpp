#include "orvex/core/ThreadLogCapture.h"

namespace orvex {

namespace {
// The calling thread's latest live capture; each capture links to the one before it.
thread_local ThreadLogCapture* latest = nullptr;
} // namespace

ThreadLogCapture::ThreadLogCapture() : outer_(latest) { latest = this; }

ThreadLogCapture::~ThreadLogCapture() {
    // Captures usually end in the reverse order of their start; one that ends earlier
    // is unlinked from the chain of the later ones.
    ThreadLogCapture** link = &latest;
    while (*link && *link != this)
        link = &(*link)->outer_;
    if (*link)
        *link = outer_;
}

void ThreadLogCapture::offer(const plog::Record& record) {
    ThreadLogCapture* capture = latest;
    if (!capture)
        return;
    if (capture->messages_.empty())
        capture->messages_.reserve(kMaxMessages); // no reallocation on later records
    if (capture->messages_.size() < kMaxMessages)
        capture->messages_.push_back(record.getMessage());
    else
        ++capture->dropped_;
}

} // namespace orvex
