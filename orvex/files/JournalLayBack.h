#pragma once
// Undoing the changes a rollback journal (RollbackJournal.h) guarded.

#include <system_error>

namespace orvex {

// Lays back into the file open as `file` the old bytes that the journal open as `journal`
// kept, record by record up to the first one that is cut short or fails its check, then
// gives the file its old length. A journal of another file (device, inode, or a file made
// after the journal) or whose header is cut short changes nothing. `laidBack` tells whether it laid anything back.
std::error_code layBack(int journal, int file, bool& laidBack);

// Whether the file open as `journal` begins as a rollback journal does (`journalLike`):
// empty, or with its magic or a first part of it (a journal cut short in its header). A
// file of another kind under a journal's name is left alone.
std::error_code beginsAsJournal(int journal, bool& journalLike);

} // namespace orvex
