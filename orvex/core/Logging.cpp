/*
 * Implements the logger declared in the header. A record stamps its thread id and wall-clock time
 * when built, then collects message text. The logger drops records above its maximum severity,
 * offers each kept record to the calling thread's capture, and then passes it to every appender
 * under a mutex. The single instance 0 is created by init and published through an atomic pointer,
 * which get and the PLOG macros read.
 */
#include "orvex/core/Logging.h"

#include "orvex/core/ThreadLogCapture.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include <sys/syscall.h>
#include <unistd.h>

namespace plog {

Record::Record(Severity severity, const char* func, std::size_t line)
    : severity_(severity), func_(func), line_(line),
      tid_(static_cast<std::uint32_t>(::syscall(SYS_gettid))) {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
    // Splits epoch milliseconds, e.g. 1234567 becomes seconds_ 1234 and milliseconds_ 567.
    seconds_ = millis / 1000;
    milliseconds_ = static_cast<int>(millis % 1000);
}

Record& Record::operator<<(const char* text) {
    message_ << (text ? text : "(null)");
    return *this;
}

template <class Formatter>
void ConsoleAppender<Formatter>::write(const Record& record) {
    const std::string line = Formatter::format(record);
    std::lock_guard<std::mutex> lock(mutex_);
    std::cerr << line;
    std::cerr.flush();
}
template class ConsoleAppender<MessageOnlyFormatter>;

template <int instance>
Logger<instance>& Logger<instance>::addAppender(IAppender* appender) {
    std::lock_guard<std::mutex> lock(appendersMutex_);
    // Skipping duplicates means repeated init calls with the same static appender print each
    // record once.
    if (appender && std::find(appenders_.begin(), appenders_.end(), appender) == appenders_.end())
        appenders_.push_back(appender);
    return *this;
}

template <int instance>
std::size_t Logger<instance>::appenderCount() const {
    std::lock_guard<std::mutex> lock(appendersMutex_);
    return appenders_.size();
}

template <int instance>
void Logger<instance>::write(const Record& record) {
    if (!checkSeverity(record.getSeverity()))
        return;
    // The capture is offered the record before the appender lock is taken.
    orvex::ThreadLogCapture::offer(record);
    std::lock_guard<std::mutex> lock(appendersMutex_);
    for (IAppender* appender : appenders_)
        appender->write(record);
}

namespace {
std::atomic<Logger<0>*> theLogger{nullptr};
std::mutex initMutex;
} // namespace

template <>
Logger<0>* get<0>() {
    return theLogger.load(std::memory_order_acquire);
}

template <>
Logger<0>& init<0>(Severity maxSeverity, IAppender* appender) {
    std::lock_guard<std::mutex> lock(initMutex);
    // Constructed on the first call only, so later calls keep the first maxSeverity.
    static Logger<0> logger(maxSeverity); // lives until process exit
    // The release store pairs with the acquire load in get, so readers see a fully constructed
    // logger.
    theLogger.store(&logger, std::memory_order_release);
    return logger.addAppender(appender);
}

template class Logger<0>;

} // namespace plog

void init_plog_all_statically_message_only_console_cerr(plog::Severity maxSeverity) {
    static plog::ConsoleAppender<plog::MessageOnlyFormatter> consoleAppender;
    plog::init<0>(maxSeverity, &consoleAppender);
    // Emitted only when info is within maxSeverity.
    PLOGI << "Init plog";
}

void init_plog_h_core(plog::Severity maxSeverity, plog::IAppender* appender) {
    plog::init<0>(maxSeverity, appender);
    PLOGI << "Init plog";
}
