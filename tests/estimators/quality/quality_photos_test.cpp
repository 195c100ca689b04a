// The quality models and the face quality model on real faces (the four photos and the ORL
// faces, landmarks by the mesh capturer from the eye marks) with writer-made networks of
// constant output, so that only the classical measures move.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "estimators/quality/face_quality_model.h"
#include "face_recognition/libquality/quality_measures.h"
#include "support/byte_writer.h"
#include "eye_marks.h"
#include "image/image_builders.h"
#include "quality_test_support.h"

namespace {

using qel::QualityModel;
using namespace quality_test;

// The name appears in the messages, and the flare test also uses it to pick the photo with the
// glare.
struct Named {
    const char* name;
    Face face;
};

Face photo(const char* file, const EyeMarks& eyes) {
    return {cv::imread(sharedPath(std::string("data/photos/") + file), cv::IMREAD_COLOR),
            {eyes.left_x, eyes.left_y},
            {eyes.right_x, eyes.right_y}};
}

std::vector<Named> photos() {
    return {{"portrait", portrait()},
            {"T1", photo("liveness_image_T1.jpg", kT1Eyes)},
            {"F1", photo("liveness_image_F1.jpg", kF1Eyes)},
            {"F2", photo("liveness_image_F2.jpg", kF2Eyes)}};
}

// Faces are stored person by person, image i of person p at index (p - 1) * 10 + i - 1. The face
// quality test relies on this: indices 0 to 299 are s1 to s30, and s31 starts at 300.
std::vector<Face> orlFaces() {
    std::vector<Face> faces;
    for (int person = 1; person <= 40; ++person) {
        for (int i = 1; i <= 10; ++i) {
            // Read as one channel although the field is called bgr; prepare takes a gray image as
            // its three-channel copy.
            const cv::Mat gray = cv::imread(
                sharedPath("data/orl-faces/s" + std::to_string(person) + "/" + std::to_string(i) + ".pgm"),
                cv::IMREAD_GRAYSCALE);
            const EyeMarks& e = kOrlEyes[person - 1][i - 1];
            faces.push_back({gray, {e.left_x, e.left_y}, {e.right_x, e.right_y}});
        }
    }
    return faces;
}

qel::fitter::QelKeyPoints landmarks(const Face& face) { return MeshCapturer::shared().sample(face)->keypoints(); }

// The image blurred with sigma 2 px per 60 px between the eyes.
cv::Mat blurred(const Face& face) {
    cv::Mat out;
    // The blur grows with the face, so photos of different sizes lose comparable detail: eyes 90
    // pixels apart give a sigma of 3. The empty size lets OpenCV derive the kernel from sigma.
    cv::GaussianBlur(face.bgr, out, cv::Size(), 2.0 * cv::norm(face.right - face.left) / 60.0);
    return out;
}

// prepare stores the crop in the model and estimate grades it, so the order matters. The model
// keeps the crop afterwards, which the noise test uses.
QualityModel::Grades grade(QualityModel& model, const cv::Mat& image, const qel::fitter::QelKeyPoints& points) {
    QualityModel::Grades grades;
    QualityModel::Regions regions;
    model.prepare(image, points);
    model.estimate(grades, regions);
    return grades;
}

// One model of each version, with networks of the input sizes that version accepts. n reaches V2
// and V3 only; V1 takes no number of gradations.
struct Models {
    Probe<qel::QualityModelV1> v1{writeNetwork("n", 200, 200, 0.1f), writeNetwork("l", 200, 200, 0.9f), kSettings};
    Probe<qel::QualityModelV2> v2;
    V3Probe v3;
    explicit Models(int n = 5)
        : v2(writeNetwork("n", 200, 200, 0.1f), "", n, kSettings),
          v3(writeNetwork("n", 112, 112, 0.1f), writeNetwork("w", 90, 68, 0.1f), n, kSettings) {}
};

TEST(QualityPhotos, BlurredFacesGradeWorse) {
    Models models(100);
    for (const Named& p : photos()) {
        // Landmarks come from the sharp photo and serve the blurred copy too, so both are cropped
        // alike and only the blur differs.
        const auto points = landmarks(p.face);
        const cv::Mat soft = blurred(p.face);
        const std::pair<const char*, QualityModel*> list[] = {{"V1", &models.v1}, {"V2", &models.v2}, {"V3", &models.v3}};
        for (const auto& [name, model] : list) {
            const int sharp = grade(*model, p.face.bgr, points).blur, worse = grade(*model, soft, points).blur;
            // A higher grade is worse.
            EXPECT_GT(worse, sharp) << p.name << " " << name;
            std::printf("%s %s blur %d -> %d\n", p.name, name, sharp, worse);
        }
    }
}

TEST(QualityPhotos, BlurredOrlFacesGradeWorse) {
    Models models(100);
    int worse[2] = {}, count = 0;
    for (const Face& face : orlFaces()) {
        const auto points = landmarks(face);
        const cv::Mat soft = blurred(face);
        QualityModel* list[] = {&models.v2, &models.v3};
        // Each comparison adds 1 or 0; an equal grade does not count as worse.
        for (int m = 0; m < 2; ++m) worse[m] += grade(*list[m], soft, points).blur > grade(*list[m], face.bgr, points).blur;
        ++count;
    }
    std::printf("ORL blurred copies graded worse: V2 %d, V3 %d of %d\n", worse[0], worse[1], count);
    // For the 400 faces this asks for 360.
    EXPECT_GE(worse[0], count * 9 / 10);
    EXPECT_GE(worse[1], count * 9 / 10);
}

TEST(QualityPhotos, FlareOnlyOnTheScreenGlare) {
    Models models(7);
    for (const Named& p : photos()) {
        QualityModel::Regions regions;
        QualityModel::Grades grades;
        models.v2.prepare(p.face.bgr, landmarks(p.face));
        models.v2.estimate(grades, regions);
        // Made a string because comparing the two char pointers would compare addresses.
        const bool glare = std::string(p.name) == "F2";
        // With seven gradations F2 has to get the worst grade and the others the best, with
        // nothing in between.
        EXPECT_EQ(grades.flare, glare ? 7 : 1) << p.name;
        std::printf("%s flare regions %zu\n", p.name, regions.size());
    }
}

TEST(QualityPhotos, DarkerHalfAtHalfBrightnessGradesWorst) {
    Models models(5);
    for (const Named& p : photos()) {
        const auto points = landmarks(p.face);
        const int mid = cvRound((p.face.left.x + p.face.right.x) / 2);
        // Brightness is compared over two eye distances to either side. Eyes at x = 100 and 160
        // give mid 130 and reach 120, so columns 10 to 129 against 130 to 249.
        const int reach = cvRound(2 * cv::norm(p.face.right - p.face.left));
        const cv::Mat image = p.face.bgr;
        // Cut to the image, since a region reaching outside it would make cv::Mat throw.
        const cv::Rect left = cv::Rect(mid - reach, 0, reach, image.rows) & cv::Rect(0, 0, image.cols, image.rows);
        const cv::Rect right = cv::Rect(mid, 0, reach, image.rows) & cv::Rect(0, 0, image.cols, image.rows);
        // The darker side is the one to shade: halving the brighter side could even out the two
        // halves instead.
        const bool left_darker = cv::mean(image(left))[0] + cv::mean(image(left))[1] + cv::mean(image(left))[2] <
                                 cv::mean(image(right))[0] + cv::mean(image(right))[1] + cv::mean(image(right))[2];
        cv::Mat shaded = image.clone();
        cv::Mat side = left_darker ? shaded.colRange(0, mid) : shaded.colRange(mid, shaded.cols);
        // side is a view into shaded. Size and type stay the same, so convertTo writes into the
        // existing pixels and shaded itself changes. The photo is untouched because shaded is a
        // clone.
        side.convertTo(side, -1, 0.5);
        for (QualityModel* model : std::initializer_list<QualityModel*>{&models.v2, &models.v3}) {
            const int before = grade(*model, image, points).lighting, after = grade(*model, shaded, points).lighting;
            EXPECT_EQ(after, 5) << p.name;
            std::printf("%s lighting %d -> %d\n", p.name, before, after);
        }
    }
}

// The three estimates rise with added noise, and V3's noise grade never falls (on a million
// gradations, so that the small changes of its saturating score show). Photos whose own
// estimates are all under 2.5 gray levels leave the score room to rise: their grade rises
// strictly from the clean photo to the noisiest.
TEST(QualityPhotos, NoiseEstimatesRiseWithAddedNoise) {
    Models models(1000000);
    int clean_photos = 0;
    for (const Named& p : photos()) {
        const auto points = landmarks(p.face);
        // Starting at -1 lets even an estimate of 0 pass the first comparison; likewise last_grade
        // starts at 0, below the lowest grade.
        double last[3] = {-1, -1, -1};
        int last_grade = 0, clean_grade = 0;
        bool clean = false;
        for (const double sigma : {0.0, 5.0, 10.0, 20.0}) {
            cv::Mat noise(p.face.bgr.size(), CV_32FC3), noisy;
            // The same seed in every round gives the same pattern at a larger scale, so a rise
            // comes from sigma and not from a new draw.
            cv::RNG(7).fill(noise, cv::RNG::NORMAL, 0, sigma);
            cv::Mat f;
            p.face.bgr.convertTo(f, CV_32FC3);
            // Added in float, then rounded and limited to 0..255.
            cv::Mat(f + noise).convertTo(noisy, CV_8UC3);
            // This call also prepares V3 on the noisy image, so it has to come before _small_crop
            // is read below.
            const int g = grade(models.v3, noisy, points).noise;
            cv::Mat rgb, gray;
            cv::cvtColor(models.v3._small_crop, rgb, cv::COLOR_BGR2RGB);
            // Reaches to column and row 95, so the small crop has to be at least that large.
            const cv::Mat part = rgb(cv::Rect(20, 20, 75, 75));
            cv::cvtColor(part, gray, cv::COLOR_RGB2GRAY);
            const double estimates[3] = {libquality::estimateNoise(part), libquality::estimateNoiseSobelMasked(gray),
                                         libquality::estimateNoiseCannyMasked(part)};
            for (int k = 0; k < 3; ++k) {
                EXPECT_GT(estimates[k], last[k]) << p.name << " sigma " << sigma << " estimate " << k;
                last[k] = estimates[k];
            }
            EXPECT_GE(g, last_grade) << p.name << " sigma " << sigma;
            last_grade = g;
            if (sigma == 0) {
                clean_grade = g;
                // Decided on the photo without added noise, by the largest of the three estimates.
                clean = std::max({estimates[0], estimates[1], estimates[2]}) < 2.5;
            }
            std::printf("%s sigma %g: %.2f %.2f %.2f grade %d\n", p.name, sigma, estimates[0], estimates[1], estimates[2], g);
        }
        if (clean) {
            ++clean_photos;
            EXPECT_GT(last_grade, clean_grade) << p.name;
        }
    }
    // Keeps the strict check above from passing merely because no photo counted as clean.
    EXPECT_GE(clean_photos, 2);
}

// Mean and inverse covariance (plus 1e-2 I) per cell over the ORL faces of s1 to s30.
TEST(FaceQualityPhotos, OrlModelPrefersOriginalsToBlurredCopies) {
    const std::vector<Face> faces = orlFaces();
    qel::preprocessors::PreprocessorLBPH lbph(true, true);
    std::vector<cv::Mat> training;  // per face, the descriptor's cells as rows of one matrix
    std::vector<qel::preprocessors::PreprocessorLBPH::CellDescription> descs;
    // Turns a face's mesh landmarks into the point layout that the face quality model works on.
    const auto fda = [&](const Face& face) {
        qel::fitter::QelKeyPoints points;
        qel::FaceQualityModel::layoutOf(landmarks(face), points);
        return points;
    };
    cv::Mat rows;
    for (int i = 0; i < 300; ++i) {
        // descs is filled anew for each face, and the last one is used to cut up all rows, so the
        // cell layout must be the same for every face.
        const cv::Mat row = lbph.preprocess(imaget::fromMat(faces[i].bgr, false, true), fda(faces[i]), &descs);
        rows.push_back(row);
    }
    std::vector<std::pair<cv::Mat, cv::Mat>> areas;
    for (const auto& d : descs) {
        // A cell is a range of columns, with one row per training face.
        const cv::Mat cells = rows.colRange(d.range.x, d.range.x + d.range.width);
        cv::Mat covariance, mean, inverse;
        // Rows are the samples, and the scale flag divides by their number, 300. The result is a
        // square matrix as wide as the cell.
        cv::calcCovarMatrix(cells, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS | cv::COVAR_SCALE, CV_64F);
        // Without the added diagonal, a column that is constant over the training faces would make
        // the covariance singular, and Cholesky needs a positive definite matrix.
        cv::invert(covariance + 1e-2 * cv::Mat::eye(covariance.size(), CV_64F), inverse, cv::DECOMP_CHOLESKY);
        areas.push_back({mean, inverse});
    }
    const qel::FaceQualityModel model = denseFaceQualityModel(areas);

    int preferred = 0;
    // s31 to s40 took no part in the training.
    for (int i = 300; i < 400; ++i) {
        const auto points = fda(faces[i]);
        cv::Mat soft;
        cv::GaussianBlur(faces[i].bgr, soft, cv::Size(), 1.5);
        // Both images are scored at the original's points, so only the blur separates them. A
        // higher score is better here, unlike the grades, and a tie does not count for the
        // original.
        preferred += model.score(imaget::fromMat(faces[i].bgr, false, true), points) >
                     model.score(imaget::fromMat(soft, false, true), points);
    }
    std::printf("ORL s31-s40: originals above their blurred copies: %d of 100\n", preferred);
    EXPECT_GE(preferred, 90);
}

}  // namespace
