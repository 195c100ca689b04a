#pragma once
// Test variants of the guarded liveness estimators: each keeps what it was given, counts its
// calls, first runs an optional action (throw, block) and returns a set result.
#include <functional>

#include "liveness/depth_ir_estimators.h"
#include "liveness/liveness_2d_estimator.h"
#include "liveness/liveness_estimator.h"

namespace liveness_test {

class TestDepth : public murn::vultex::DepthLivenessEstimator {
public:
    using murn::vultex::DepthLivenessEstimator::estimateLiveness;
    Verdict estimateLiveness(const murn::vultex::RawSample&, const murn::vultex::DepthMap& map) const override {
        ++calls;
        given = map;
        if (action) action();
        return result;
    }

    std::function<void()> action;
    Verdict result = Verdict::REAL;
    mutable murn::vultex::DepthMap given;
    mutable int calls = 0;
};

class TestIR : public murn::vultex::IRLivenessEstimator {
public:
    using murn::vultex::IRLivenessEstimator::estimateLiveness;
    Verdict estimateLiveness(const murn::vultex::RawSample&, const cv::Mat& frame) const override {
        ++calls;
        given = frame.clone();
        if (action) action();
        return result;
    }

    std::function<void()> action;
    Verdict result = Verdict::FAKE;
    mutable cv::Mat given;
    mutable int calls = 0;
};

class Test2D : public murn::vultex::Liveness2DEstimator {
public:
    using murn::vultex::Liveness2DEstimator::estimateLiveness;
    Result estimateLiveness(const murn::vultex::RawSample&) const override {
        ++calls;
        if (action) action();
        return result;
    }

    std::function<void()> action;
    Result result{REAL, 0.75f};
    mutable int calls = 0;
};

// The tracked-sample estimator, both of whose operations count and run the action.
class TestTracked : public murn::vultex::LivenessEstimator {
public:
    using murn::vultex::LivenessEstimator::addSample;
    using murn::vultex::LivenessEstimator::estimateLiveness;
    void addSample(const murn::vultex::RawSample&) override { run(); }
    Liveness estimateLiveness() override {
        run();
        return REAL;
    }

    std::function<void()> action;
    int calls = 0;

private:
    void run() {
        ++calls;
        if (action) action();
    }
};

}  // namespace liveness_test
