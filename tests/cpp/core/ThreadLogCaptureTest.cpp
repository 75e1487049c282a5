/*
 * Tests a capture that, while it exists, collects the messages the logger writes on the thread
 * that created it, while the normal appenders still receive every record. A fixture empties the
 * shared appender before each test and restores verbose severity afterwards, because some tests
 * raise the threshold. The cases cover filtering by thread and by severity, nested captures ending
 * in either order, and the cap on kept messages with its count of dropped ones.
 */
#include "orvex/core/ThreadLogCapture.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using orvex::ThreadLogCapture;
using Messages = std::vector<std::string>;

namespace {

class ThreadLogCaptureTest : public ::testing::Test {
protected:
    void SetUp() override { appender = &orvex::testing::LogCapture::emptied(); }
    // Undoes any threshold a test raised, so later tests receive every record.
    void TearDown() override { plog::get<0>()->setMaxSeverity(plog::verbose); }
    orvex::testing::LogCapture* appender = nullptr;
};

} // namespace

TEST_F(ThreadLogCaptureTest, TakesTheRecordsOfItsThreadWhileItLives) {
    PLOGE << "before";
    Messages captured;
    {
        ThreadLogCapture capture;
        PLOGE << "first " << 1;
        // Joining before the next record keeps the appender's order fixed.
        std::thread([] { PLOGE << "other thread"; }).join();
        PLOGW << "second";
        captured = capture.messages();
    }
    PLOGE << "after";
    EXPECT_EQ(captured, (Messages{"first 1", "second"}));
    // The appenders still receive every record.
    EXPECT_EQ(appender->take(),
              (Messages{"before", "first 1", "other thread", "second", "after"}));
}

TEST_F(ThreadLogCaptureTest, TakesOnlyWhatTheLoggerWrites) {
    plog::get<0>()->setMaxSeverity(plog::error);
    ThreadLogCapture capture;
    // The logger's severity filter drops this before any capture sees it.
    PLOGW << "dropped warning";
    PLOGE << "error";
    EXPECT_EQ(capture.messages(), Messages{"error"});
}

TEST_F(ThreadLogCaptureTest, LatestCaptureTakesTheRecordsInEitherOrderOfEnding) {
    // The newest live capture takes the records. If it ends first, records return to the outer
    // one; if the outer one ends first, the inner one keeps taking them.
    for (const bool outerEndsFirst : {false, true}) {
        auto outer = std::make_unique<ThreadLogCapture>();
        PLOGE << "a";
        auto inner = std::make_unique<ThreadLogCapture>();
        PLOGE << "b";
        if (outerEndsFirst) {
            EXPECT_EQ(outer->messages(), Messages{"a"});
            outer.reset();
            PLOGE << "c";
            EXPECT_EQ(inner->messages(), (Messages{"b", "c"}));
            inner.reset();
        } else {
            inner.reset();
            PLOGE << "c";
            EXPECT_EQ(outer->messages(), (Messages{"a", "c"}));
            outer.reset();
        }
        PLOGE << "nobody's"; // no capture left to take it
    }
}

TEST_F(ThreadLogCaptureTest, KeepsTheFirstMessagesAndCountsTheRest) {
    ThreadLogCapture capture;
    // Five records beyond the cap; the first kMaxMessages are kept and the rest are only counted.
    const std::size_t logged = ThreadLogCapture::kMaxMessages + 5;
    for (std::size_t k = 0; k < logged; ++k)
        PLOGE << "record " << k;
    ASSERT_EQ(capture.messages().size(), ThreadLogCapture::kMaxMessages);
    EXPECT_EQ(capture.messages().front(), "record 0");
    EXPECT_EQ(capture.messages().back(), "record " + std::to_string(ThreadLogCapture::kMaxMessages - 1));
    EXPECT_EQ(capture.dropped(), 5u);
}
