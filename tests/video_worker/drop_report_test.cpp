// Drops reported while they happen: at once for the first of a burst, then at most once an
// interval, the rest once the interval has passed; their texts.
#include "video_worker/drop_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/engine_error.h"

namespace {

using murn::vultex::DropReport;
using murn::vultex::ErrorQueue;
using vultex_test::errorOf;

// The texts of the errors stored so far, taken from the queue.
std::vector<std::string> taken(ErrorQueue& errors) {
    std::vector<std::string> texts;
    for (;;) {
        const vultex_test::EngineError e = errorOf([&] { errors.checkExceptions(); });
        if (!e.raised) return texts;
        EXPECT_EQ(e.code, 0x12345678u);
        texts.push_back(e.message);
    }
}

TEST(DropReport, TheFirstDropOfABurstAtOnceThenAtMostOneReportAnInterval) {
    ErrorQueue errors;
    DropReport report(errors, 0x12345678, [](std::size_t n) { return std::to_string(n) + " dropped"; });
    const DropReport::Clock::time_point t0{};
    const auto at = [&](double seconds) {
        return t0 + std::chrono::duration_cast<DropReport::Clock::duration>(std::chrono::duration<double>(seconds));
    };
    report.flush(at(0));
    EXPECT_EQ(taken(errors), std::vector<std::string>{});
    report.dropped(1, at(0));
    EXPECT_EQ(taken(errors), std::vector<std::string>{"1 dropped"});
    report.dropped(3, at(0.5));
    report.dropped(2, at(1.9));
    report.flush(at(1.9));
    EXPECT_EQ(taken(errors), std::vector<std::string>{});
    report.flush(at(2.0));
    EXPECT_EQ(taken(errors), std::vector<std::string>{"5 dropped"});
    // Dropping goes on: one report an interval, at the drop that finds it due.
    report.dropped(4, at(3.0));
    report.dropped(4, at(4.0));
    EXPECT_EQ(taken(errors), std::vector<std::string>{"8 dropped"});
    report.flush(at(100));
    EXPECT_EQ(taken(errors), std::vector<std::string>{});
    // A new burst after a quiet time is reported at once.
    report.dropped(7, at(100.5));
    EXPECT_EQ(taken(errors), std::vector<std::string>{"7 dropped"});
}

// A report's text names what was dropped in the singular for one, in the plural otherwise.
TEST(DropReport, CountedTextsTakeTheSingularForOne) {
    const DropReport::Message text = DropReport::counted("frame was trimmed", "frames were trimmed", ": why");
    EXPECT_EQ(text(1), "VideoWorker: 1 frame was trimmed: why");
    EXPECT_EQ(text(2), "VideoWorker: 2 frames were trimmed: why");
    EXPECT_EQ(text(11), "VideoWorker: 11 frames were trimmed: why");
}

}  // namespace
