# The library's writer that replaces a file whole, and the write functions and interruption
# checks it takes.
from libcpp cimport bool
from libcpp.string cimport string

cdef extern from "orvex/files/InterruptionCheck.h" namespace "orvex":
    cdef cppclass InterruptionCheck:
        pass

cdef extern from "<ostream>" namespace "std":
    cdef cppclass ostream:
        ostream& write(const char*, Py_ssize_t) nogil
        bool fail() nogil

cdef extern from "<system_error>" namespace "std":
    cdef cppclass error_code:
        int value() nogil

cdef extern from "orvex/files/WriteDurability.h" namespace "orvex":
    enum class WriteDurability:
        Cached
        Synced

cdef extern from "orvex/files/FileReplacement.h" namespace "orvex":
    cdef cppclass WriteFunction "orvex::FileReplacement::WriteFunction":
        pass
    cdef cppclass FileReplacement:
        FileReplacement(const string&) except +
        error_code error()
        bool writesToStream()
        int openTargetForReading(const InterruptionCheck&) nogil
        error_code write(const WriteFunction&, WriteDurability, const InterruptionCheck&) except + nogil

cdef extern from "orvex/files/UnchangedRead.h" namespace "orvex":
    cdef cppclass UnchangedReadFunction:
        pass
    const int kUnchangedReadAttempts
    error_code readUnchanged(const string&, const UnchangedReadFunction&, const InterruptionCheck&) except + nogil

cdef extern from "orvex/files/FileChangeCheck.h" namespace "orvex":
    enum class ChangeScope "orvex::FileChangeCheck::Scope":
        OpenFile
        Content
    cdef cppclass FileChangeCheck:
        FileChangeCheck()
        FileChangeCheck(ChangeScope)
        error_code begin(int, const InterruptionCheck&) nogil
        bool unchanged() nogil

# A write function, a read function and an interruption check of the library, each made of
# a callback and the context it is called with; a read callback is given the descriptor and
# the mode of the file.
ctypedef bool (*StreamCallback)(void*, ostream&) noexcept
ctypedef void (*ReadCallback)(void*, int, unsigned int) noexcept
ctypedef bool (*CheckCallback)(void*) noexcept
cdef extern from *:
    """
    #include <functional>
    #include <ostream>
    #include <sys/stat.h>
    static std::function<bool(std::ostream&)> zelpy_write_function(bool (*write)(void*, std::ostream&),
                                                                   void* context) {
        return [write, context](std::ostream& stream) { return write(context, stream); };
    }
    static std::function<void(int, const struct stat&)> zelpy_read_function(
        void (*read)(void*, int, unsigned int), void* context) {
        return [read, context](int descriptor, const struct stat& status) {
            read(context, descriptor, status.st_mode);
        };
    }
    static std::function<bool()> zelpy_interruption_check(bool (*check)(void*), void* context) {
        return [check, context] { return check(context); };
    }
    """
    WriteFunction write_function "zelpy_write_function"(StreamCallback, void*) nogil
    UnchangedReadFunction read_function "zelpy_read_function"(ReadCallback, void*) nogil
    InterruptionCheck interruption_check "zelpy_interruption_check"(CheckCallback, void*) nogil

cdef extern from "orvex/files/JournaledFile.h" namespace "orvex":
    cdef cppclass JournaledFile:
        JournaledFile(int, int) except +
        error_code error()
        unsigned long long length()
        void leaveUnkept(unsigned long long, unsigned long long)
        error_code read(unsigned long long, unsigned char*, size_t, size_t&) except + nogil
        error_code write(unsigned long long, const unsigned char*, size_t) except + nogil
        error_code truncate(unsigned long long) except + nogil
        error_code commit() except + nogil

cdef extern from "orvex/files/JournalLayBack.h" namespace "orvex":
    error_code layBack(int, int, bool&) except + nogil
    error_code beginsAsJournal(int, bool&) except + nogil
