#pragma once
// A child process killed (SIGKILL) right before one of its writes, as a kill at that moment
// leaves its files: traced (ptrace), it stops at each system call's entry, and is killed at
// the entry of the n-th that writes to or cuts one of the files watched.

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <vector>

namespace orvex::testing {

enum class ChildEnd {
    Killed,     // before its n-th write
    Finished,   // with fewer writes, `action` true
    Failed,     // `action` false, or ended otherwise
    Untraceable // this system lets no process trace its child
};

inline bool changesFile(const __ptrace_syscall_info& call, const std::vector<int>& watched) {
    const bool changes = call.entry.nr == SYS_write || call.entry.nr == SYS_pwrite64 ||
                         call.entry.nr == SYS_ftruncate;
    return call.op == PTRACE_SYSCALL_INFO_ENTRY && changes &&
           std::count(watched.begin(), watched.end(), static_cast<int>(call.entry.args[0])) > 0;
}

// Runs `action` in a child process, killed before its `n`-th write (write, pwrite or
// ftruncate; from 1) to one of the descriptors `watched`.
inline ChildEnd runKilledBeforeWrite(int n, const std::vector<int>& watched, const std::function<bool()>& action) {
    constexpr int kUntraceable = 77;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(kUntraceable);
        ::raise(SIGSTOP);
        ::_exit(action() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFSTOPPED(status))
        return WIFEXITED(status) && WEXITSTATUS(status) == kUntraceable ? ChildEnd::Untraceable : ChildEnd::Failed;
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int writes = 0, signal = 0;
    for (;;) {
        ::ptrace(PTRACE_SYSCALL, child, nullptr, signal);
        ::waitpid(child, &status, 0);
        if (WIFEXITED(status))
            return WEXITSTATUS(status) == 0 ? ChildEnd::Finished : ChildEnd::Failed;
        if (!WIFSTOPPED(status))
            return ChildEnd::Failed;
        signal = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);
        if (signal != 0)
            continue; // delivered as it came
        __ptrace_syscall_info call{};
        const bool known = ::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof call, &call) > 0;
        if (!known || (changesFile(call, watched) && ++writes == n)) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return known ? ChildEnd::Killed : ChildEnd::Untraceable;
        }
    }
}

} // namespace orvex::testing
