// The mesh and iris fitters on the public weights and the shared photos, checked against the
// hand marks of photo_marks.h.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "fitter/cnn_fitter.h"
#include "fitter/fitter_models.h"
#include "fitter/iris_fitter.h"
#include "fitter/photo_marks.h"
#include "image/image_builders.h"

using namespace qel::fitter;
using namespace fitter_test;
using MeshShape = CNNFitterBase::Shape;

namespace {

// Multiplying by this turns degrees into radians, and dividing turns radians into degrees: 20 *
// kDegree is about 0.349.
constexpr float kDegree = 3.14159265f / 180;

// The model folder and both fitters are static and shared by the whole suite, so the networks are
// loaded once. The portrait is an ordinary member and is read again for each test.
class FitterPhotos : public ::testing::Test {
protected:
    // The folder has to exist first, since it writes the model files and sets the key and check
    // value paths. Installing the iris model keeps the mesh's check value, because the folder
    // holds one value per id.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<ModelFolder>();
        mesh_ = std::make_unique<CNNFitter>(1, folder_->install(1, meshNetwork(), "mesh.bin"), false, false);
        iris_ = std::make_unique<IrisFitter>(2, folder_->install(2, irisNetwork(), "iris.bin"),
                                             qel::cnn::RuntimeSettings(), false);
    }
    // Releases in reverse order of creation: the folder's destructor deletes the model files and
    // resets the paths, so the fitters go first.
    static void TearDownTestSuite() {
        iris_.reset();
        mesh_.reset();
        folder_.reset();
    }

    // This overload can start from an earlier fit, by passing its rectangle, key points and pose.
    // The cast is needed to reach the score, which the tests read from the concrete shape.
    static cv::Ptr<MeshShape> fitMesh(const cv::Mat& photo, const cv::RotatedRect& rect, const QelKeyPoints& keypoints = {},
                                      const ShapePose& pose = {}) {
        return mesh_->fit(imaget::fromMat(photo, false, true), rect, keypoints, pose).dynamicCast<MeshShape>();
    }
    // Takes the upright overload, with no key points and a focal length of zero.
    static cv::Ptr<MeshShape> fitMesh(const cv::Mat& photo, const cv::Rect& box) {
        return mesh_->fit(imaget::fromMat(photo, false, true), box, {}, 0.f).dynamicCast<MeshShape>();
    }

    static std::unique_ptr<ModelFolder> folder_;
    static std::unique_ptr<CNNFitter> mesh_;
    static std::unique_ptr<IrisFitter> iris_;
    const cv::Mat portrait = loadPhoto("portrait.jpg");
};

std::unique_ptr<ModelFolder> FitterPhotos::folder_;
std::unique_ptr<CNNFitter> FitterPhotos::mesh_;
std::unique_ptr<IrisFitter> FitterPhotos::iris_;

// The box grown by a quarter of its side, by half above.
bool insideGrownBox(const std::vector<cv::Point2f>& points, const cv::Rect& box) {
    // A 100 x 100 box at the origin grows to x from -25 to 125 and y from -50 to 125. The extra
    // room above leaves space for the forehead. contains leaves out the right and bottom edges.
    const cv::Rect2f grown(box.x - box.width / 4.f, box.y - box.height / 2.f, box.width * 1.5f, box.height * 1.75f);
    for (const cv::Point2f& p : points)
        if (!grown.contains(p)) return false;
    return true;
}

// Tolerances are given as fractions of this distance, so they hold for faces of different sizes.
float eyeDistance(const FaceMark& face) { return static_cast<float>(cv::norm(face.right_pupil - face.left_pupil)); }

cv::Mat mirrored(const cv::Mat& photo) {
    cv::Mat flipped;
    // Flip code 1 swaps left and right.
    cv::flip(photo, flipped, 1);
    return flipped;
}

// In a picture 100 columns wide, a box at x = 10 with width 30 moves to x = 60: columns 10 to 39
// become 60 to 89.
cv::Rect mirroredBox(const cv::Rect& box, int cols) { return {cols - box.x - box.width, box.y, box.width, box.height}; }

TEST_F(FitterPhotos, MeshFitsThePortraitAndRefitsInPlace) {
    const FaceMark& face = kPortraitFace;
    const auto shape = fitMesh(portrait, face.box);
    const std::vector<cv::Point2f> points = shape->getPoints();
    EXPECT_TRUE(insideGrownBox(points, face.box));
    const float d = eyeDistance(face);
    // Points 468 and 469 are the last two of the 470 and are compared with the marked left and
    // right pupils.
    EXPECT_LT(cv::norm(points[468] - face.left_pupil), 0.1 * d);
    EXPECT_LT(cv::norm(points[469] - face.right_pupil), 0.1 * d);
    EXPECT_GT(shape->score, 0.8f);
    // The same network must score a patch of background close to zero, so a high score on the face
    // means something.
    EXPECT_LT(fitMesh(portrait, kPortraitBackground)->score, 0.01f);

    // Starts the second fit from the first one's own results. A stable fit stays where it is, here
    // within 5 percent of the eye distance.
    const auto refit = fitMesh(portrait, shape->getRect(), shape->getKeyPoints(), shape->getPose());
    EXPECT_LT(cv::norm(refit->getPoints()[468] - points[468]), 0.05 * d);
    EXPECT_LT(cv::norm(refit->getPoints()[469] - points[469]), 0.05 * d);

    // Mean 0 placed on the fit by the least-squares similarity.
    using Complex = std::complex<double>;
    // Points are treated as complex numbers, x + iy, so that one complex factor holds both
    // rotation and scale.
    const auto mean = getFitterParams(1).additional_params.at("mean_points").get<MeanPoints>();
    Complex mean_centre(0), fit_centre(0);
    // Dividing inside the sum gives the centroids directly; taking them away removes the
    // translation from the problem.
    for (int i = 0; i < 470; ++i) {
        mean_centre += Complex(mean[i][0].x, mean[i][0].y) / 470.0;
        fit_centre += Complex(points[i].x, points[i].y) / 470.0;
    }
    Complex num(0);
    double den = 0;
    for (int i = 0; i < 470; ++i) {
        const Complex m = Complex(mean[i][0].x, mean[i][0].y) - mean_centre;
        // num / den is the factor a that minimises the sum of |a * m - f|^2 over the centred
        // points. If the fit were the mean doubled and turned by a quarter, a would be 2i and the
        // residual zero. Such a factor cannot mirror, so a fit with left and right swapped would
        // leave a large residual.
        num += (Complex(points[i].x, points[i].y) - fit_centre) * std::conj(m);
        // std::norm of a complex number is its squared length, unlike cv::norm, which returns the
        // length.
        den += std::norm(m);
    }
    double squares = 0;
    for (int i = 0; i < 470; ++i) {
        const Complex placed = num / den * (Complex(mean[i][0].x, mean[i][0].y) - mean_centre) + fit_centre;
        squares += std::norm(placed - Complex(points[i].x, points[i].y));
    }
    // The root mean square distance over the 470 points stays under 5 percent of the box width: 10
    // pixels for a box 200 wide.
    EXPECT_LT(std::sqrt(squares / 470), 0.05 * face.box.width);
}

TEST_F(FitterPhotos, MeshFitsTheGroupFacesAndTheirTurns) {
    const cv::Mat group = loadPhoto("group_photo.jpg");
    const cv::Mat flipped = mirrored(group);
    for (const FaceMark& face : kGroupFaces) {
        const auto shape = fitMesh(group, face.box);
        const std::vector<cv::Point2f> points = shape->getPoints();
        EXPECT_TRUE(insideGrownBox(points, face.box)) << face.box;
        EXPECT_GT(shape->score, 0.5f) << face.box;  // the network takes every marked face for a face
        // Pupil marks exist for some faces only; the tolerance is wider than for the portrait, a
        // third of the eye distance.
        if (face.pupils_marked) {
            EXPECT_LT(cv::norm(points[468] - face.left_pupil), eyeDistance(face) / 3) << face.box;
            EXPECT_LT(cv::norm(points[469] - face.right_pupil), eyeDistance(face) / 3) << face.box;
        }
        // Faces with no marked turn have no expected yaw sign, so the pose checks are skipped.
        if (face.turn == Turn::kNone) continue;
        // A turn towards the image's right means positive yaw. The sign lets one comparison serve
        // both directions: a yaw of -0.2 on a face turned left becomes 0.2.
        const float sign = face.turn == Turn::kImageRight ? 1.f : -1.f;
        EXPECT_GT(sign * shape->getPose().yaw, 0.f) << face.box;
        // Mirroring picture and box together must reverse the sign of the yaw.
        EXPECT_LT(sign * fitMesh(flipped, mirroredBox(face.box, group.cols))->getPose().yaw, 0.f) << face.box;
    }
    EXPECT_LT(fitMesh(group, kGroupBackground)->score, 0.01f);
}

TEST_F(FitterPhotos, PoseFollowsTheMirrorAndTheRectangleTurn) {
    const ShapePose pose = fitMesh(portrait, kPortraitFace.box)->getPose();
    const ShapePose mirror = fitMesh(mirrored(portrait), mirroredBox(kPortraitFace.box, portrait.cols))->getPose();
    // A mirror image negates yaw and roll and keeps pitch. The two fits run the network on
    // different pixels, so they agree within a tolerance and not exactly.
    EXPECT_NEAR(mirror.yaw, -pose.yaw, 6 * kDegree);
    EXPECT_NEAR(mirror.roll, -pose.roll, 6 * kDegree);
    EXPECT_NEAR(mirror.pitch, pose.pitch, 6 * kDegree);

    const cv::Rect& box = kPortraitFace.box;
    const cv::Point2f centre(box.x + box.width / 2.f, box.y + box.height / 2.f);
    for (const float angle : {20.f, -20.f}) {
        cv::Mat turned;  // turned clockwise on screen by `angle` about the face centre
        // getRotationMatrix2D counts positive angles counter-clockwise, hence the minus. A
        // RotatedRect's angle runs clockwise on screen, so the rectangle below turns along with
        // the face.
        cv::warpAffine(portrait, turned, cv::getRotationMatrix2D(centre, -angle, 1), portrait.size());
        const ShapePose turned_pose = fitMesh(turned, cv::RotatedRect(centre, box.size(), angle))->getPose();
        // The roll is measured against the picture and not against the rectangle, so it follows
        // the turn even though the crop does too.
        EXPECT_NEAR(turned_pose.roll, angle * kDegree, 4 * kDegree) << angle;
    }
}

// A face turned in the image plane from its box is fitted again on crops turned towards its eye
// line until they settle on it: its eyes come out where a box already turned along that line
// puts them. The liveness photos' faces lean 8 to 17 degrees, the portrait is turned by hand.
TEST_F(FitterPhotos, FitsOfTurnedFacesSettleOnTheirEyeLine) {
    struct Face {
        cv::Mat photo;
        cv::Rect box;
    };
    std::vector<Face> faces{{loadPhoto("liveness_image_T1.jpg"), {126, 109, 169, 250}},
                            {loadPhoto("liveness_image_F1.jpg"), {193, 112, 188, 251}},
                            {loadPhoto("liveness_image_F2.jpg"), {148, 212, 200, 313}}};
    const cv::Rect& box = kPortraitFace.box;
    const cv::Point2f centre(box.x + box.width / 2.f, box.y + box.height / 2.f);
    for (const float angle : {10.f, -10.f}) {
        cv::Mat turned;
        // The picture turns about the box centre while the box stays upright, so the fitter has to
        // find the lean by itself.
        cv::warpAffine(portrait, turned, cv::getRotationMatrix2D(centre, angle, 1), portrait.size());
        faces.push_back({turned, box});
    }
    for (const Face& face : faces) {
        const cv::Point2f middle(face.box.x + face.box.width / 2.f, face.box.y + face.box.height / 2.f);
        const auto fitted = fitMesh(face.photo, face.box)->getPoints();
        const cv::Point2f eyes = fitted[469] - fitted[468];
        // The eye line's angle in degrees, as RotatedRect expects: eyes 100 apart in x and 17.6 in
        // y give about 10.
        const float d = static_cast<float>(cv::norm(eyes)), roll = std::atan2(eyes.y, eyes.x) / kDegree;
        // The reference fit starts from a box already turned along the eye line. If the first fit
        // had stopped short of that line, its eyes would differ from these.
        const auto along = fitMesh(face.photo, cv::RotatedRect(middle, face.box.size(), roll))->getPoints();
        for (const int point : {468, 469}) {
            EXPECT_LT(cv::norm(fitted[point] - along[point]), 0.02 * d) << face.box << " point " << point;
        }
    }
}

TEST_F(FitterPhotos, PoseOfATurnedFaceKeepsItsAnglesWhenEnlarged) {
    // An ORL face turned to the image's right, by hand: box and both sizes.
    cv::Mat face = cv::imread(sharedPath("data/orl-faces/s8/4.pgm"), cv::IMREAD_COLOR), enlarged;
    ASSERT_FALSE(face.empty());
    // Enlarging adds no detail, so a change in the angles would come from the size alone.
    cv::resize(face, enlarged, {}, 4, 4, cv::INTER_CUBIC);
    const cv::Rect box(6, 20, 83, 83);
    const ShapePose small = fitMesh(face, box)->getPose();
    // The box is scaled like the picture: (6, 20, 83, 83) becomes (24, 80, 332, 332).
    const ShapePose large = fitMesh(enlarged, cv::Rect(box.x * 4, box.y * 4, box.width * 4, box.height * 4))->getPose();
    EXPECT_GT(small.yaw, 10 * kDegree);
    EXPECT_NEAR(large.yaw, small.yaw, 3 * kDegree);
    EXPECT_NEAR(large.pitch, small.pitch, 3 * kDegree);
}

// Mean distance of iris points 1 to 4 from point 0 of the block.
float irisRadius(const std::vector<cv::Point2f>& points, int block) {
    float sum = 0;
    // Averaging over the four rim points evens out small errors in single points.
    for (int i = 1; i <= 4; ++i) sum += static_cast<float>(cv::norm(points[block + i] - points[block]));
    return sum / 4;
}

TEST_F(FitterPhotos, IrisFromTheMeshKeyPointsFindsThePupils) {
    const auto mesh = fitMesh(portrait, kPortraitFace.box);
    const std::vector<cv::Point2f> points =
        iris_->fit(imaget::fromMat(portrait, false, true), mesh->getRect(), mesh->getKeyPoints(), 0.f)->getPoints();
    const float d = eyeDistance(kPortraitFace);
    // Each eye owns a block of 20 points, the left from 0 and the right from 20. Inside a block,
    // point 0 is the iris centre, 1 to 4 lie on its rim and 5 to 19 form the eye contour.
    for (const auto& [block, pupil] : {std::pair{0, kPortraitFace.left_pupil}, std::pair{20, kPortraitFace.right_pupil}}) {
        EXPECT_LT(cv::norm(points[block] - pupil), 0.06 * d) << block;
        std::vector<cv::Point2f> contour(points.begin() + block + 5, points.begin() + block + 20), hull;
        // The hull puts the points in polygon order, which pointPolygonTest needs whatever order
        // the contour comes in. Without distances the test returns 1, 0 or -1, so a value above 0
        // means strictly inside.
        cv::convexHull(contour, hull);
        EXPECT_GT(cv::pointPolygonTest(hull, points[block], false), 0) << block;
        // With pupils 100 pixels apart, the iris radius has to fall between 7 and 13 pixels.
        EXPECT_GT(irisRadius(points, block), 0.07f * d) << block;
        EXPECT_LT(irisRadius(points, block), 0.13f * d) << block;
    }

    // Four ORL faces, by hand-checked boxes; eye distance from the mesh's eye points.
    const std::pair<const char*, cv::Rect> faces[] = {
        {"s1/1", {5, 23, 81, 81}}, {"s3/1", {8, 24, 80, 80}}, {"s6/1", {13, 30, 74, 74}}, {"s7/1", {11, 24, 73, 73}}};
    for (const auto& [name, box] : faces) {
        const cv::Mat photo = cv::imread(sharedPath(std::string("data/orl-faces/") + name + ".pgm"), cv::IMREAD_COLOR);
        const auto shape = fitMesh(photo, box);
        // These faces have no marked pupils, so the scale comes from the mesh's own eye points.
        const float eyes = static_cast<float>(cv::norm(shape->getPoints()[469] - shape->getPoints()[468]));
        const auto iris = iris_->fit(imaget::fromMat(photo, false, true), shape->getRect(), shape->getKeyPoints(), 0.f);
        for (const int block : {0, 20}) {
            EXPECT_GT(irisRadius(iris->getPoints(), block), 0.07f * eyes) << name;
            EXPECT_LT(irisRadius(iris->getPoints(), block), 0.13f * eyes) << name;
        }
    }
}

}  // namespace
