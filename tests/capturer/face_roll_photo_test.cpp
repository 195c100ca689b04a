// The installed mesh and FDA capturer files on faces turned in the image plane: the portrait
// against its hand-marked pupils, and ORL faces against the eyes of their upright capture, both
// carried through the turn (the ORL mean over the faces the detector finds).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

#include "capturer/capturer_tree.h"
#include "capturer/turned_faces.h"
#include "fitter/photo_marks.h"

namespace {

using namespace capturer_test;

struct Eyes {
    cv::Point2f left, right;
};

cv::Point2f apply(const cv::Matx23d& m, const cv::Point2f& p) {
    return {static_cast<float>(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2)),
            static_cast<float>(m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2))};
}

// The larger eye error of the sample nearest the expected eyes, in eye distances (infinity
// when nothing was captured: the detectors miss some faces turned far).
double eyeError(const Samples& samples, const Eyes& expected) {
    double best = INFINITY;
    const double d = cv::norm(expected.left - expected.right);
    for (const auto& s : samples) {
        const double e = std::max(cv::norm(s->getLeftEye() - expected.left), cv::norm(s->getRightEye() - expected.right));
        best = std::min(best, e / d);
    }
    return best;
}

// eyeError of `image` turned by `degrees`, its upright eyes carried through the turn.
double turnedEyeError(murn::vultex::Capturer& capturer, const cv::Mat& image, double degrees, const Eyes& upright) {
    const TurnedImage turned = turnedCopy(image, degrees);
    return eyeError(captureBgr(capturer, turned.image),
                    {apply(turned.turn, upright.left), apply(turned.turn, upright.right)});
}

class FaceRollPhotos : public ::testing::Test {
protected:
    void SetUp() override { tree.copyInstalledConf(); }
    CapturerTree tree;
};

TEST_F(FaceRollPhotos, EyesStayOnTheirMarksAtEveryTurn) {
    const auto& marks = fitter_test::kPortraitFace;
    const cv::Mat portrait = rollPortrait();
    ASSERT_FALSE(portrait.empty());
    for (const char* file : {"common_capturer_uld_mesh.xml", "common_capturer_uld_fda.xml"}) {
        auto capturer = tree.open(file);
        // ORL faces upscaled three times (the detectors' smallest faces), their upright eyes.
        std::vector<cv::Mat> orl;
        std::vector<Eyes> orl_eyes;
        for (int person = 1; person <= kOrlPeople; ++person) {
            const cv::Mat face = rollOrlFace(person);
            ASSERT_FALSE(face.empty());
            const Samples upright = captureBgr(*capturer, face);
            if (upright.size() != 1) continue;
            orl.push_back(face);
            orl_eyes.push_back({upright[0]->getLeftEye(), upright[0]->getRightEye()});
        }
        EXPECT_GE(orl.size(), 36u) << file;
        for (int angle = 0; angle <= 60; angle += 10) {
            const double portrait_error =
                turnedEyeError(*capturer, portrait, angle, {marks.left_pupil, marks.right_pupil});
            std::vector<double> orl_errors;
            for (std::size_t i = 0; i < orl.size(); ++i) {
                const double e = turnedEyeError(*capturer, orl[i], angle, orl_eyes[i]);
                if (std::isfinite(e)) orl_errors.push_back(e);
            }
            ASSERT_FALSE(orl_errors.empty()) << file << " at " << angle;
            std::sort(orl_errors.begin(), orl_errors.end());
            double orl_mean = 0;
            for (const double e : orl_errors) orl_mean += e / static_cast<double>(orl_errors.size());
            const double orl_median = orl_errors[orl_errors.size() / 2];
            std::cout << file << " at " << angle << " degrees: portrait " << portrait_error << "; ORL faces found "
                      << orl_errors.size() << " of " << orl.size() << ", median " << orl_median << ", mean " << orl_mean
                      << ", worst " << orl_errors.back() << " eye distances\n";
            EXPECT_LE(portrait_error, 0.06) << file << " at " << angle;
            EXPECT_LE(orl_median, 0.06) << file << " at " << angle;
            if (angle <= 40) {
                EXPECT_LE(orl_mean, 0.06) << file << " at " << angle;
            }
        }
    }
}

}  // namespace
