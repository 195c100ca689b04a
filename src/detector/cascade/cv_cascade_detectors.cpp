/*
 * Runs OpenCV cascades over a gray picture and returns rectangles, largest first. The constructors
 * load the cascades or throw, and the setters change the limits that the next search reads. Each
 * search clears the caller's records first, so a false return leaves them empty, while true means
 * only that a search ran. The video detector carries `rects` and `miss_count` from frame to frame;
 * the two-cascade detector searches again around each proposal and keeps those the second cascade
 * confirms.
 */
#include "detector/cascade/cv_cascade_detectors.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "detector/cascade/setter_values.h"
#include "image/image_t.h"
#include "utils/rassert/error.h"
#include "utils/saturating_cast.h"

namespace qel {
namespace {

// A miss is compared before it is counted: the 21st sees 20 and still holds the face, the 22nd
// sees 21 and drops it.
constexpr int kMissesHeld = 21;

// One record per rectangle, largest area first, equal areas in the given order.
void fillLargestFirst(const std::vector<cv::Rect>& rects, std::vector<DetectedRect>& records) {
    records.clear();
    for (const cv::Rect& rect : rects) {
        DetectedRect record;
        record.rect = rect;
        records.push_back(record);
    }
    // The sort must be stable, because a plain sort could reorder rectangles of equal area.
    std::stable_sort(records.begin(), records.end(),
                     [](const DetectedRect& a, const DetectedRect& b) { return a.rect.area() > b.rect.area(); });
}

void requireFile(const char* path, const std::string& who) {
    if (!std::filesystem::exists(path)) throw std::logic_error(who + ": '" + path + "' not exists");
}

void loadCascade(cv::CascadeClassifier& cascade, const char* path, const std::string& who) {
    cascade.load(path);
    // The outcome of the load is read from the cascade itself: one that is still empty was not
    // loaded.
    if (cascade.empty()) throw std::logic_error(who + ": error loading '" + path + "'");
}

int maxWindowSide(const cv::CascadeClassifier& cascade) {
    const cv::Size window = cascade.getOriginalWindowSize();
    return std::max(window.width, window.height);
}

}  // namespace

CvBasedCascadeClassifierFaceDetector::CvBasedCascadeClassifierFaceDetector(int min_size, int max_size)
    : min_size(min_size), max_size(max_size) {}

void CvBasedCascadeClassifierFaceDetector::setMinNeighbors(int value) { min_neighbors = value; }

void CvBasedCascadeClassifierFaceDetector::setMinSize(double value) {
    min_size = qel::utils::truncateToInt32(value);
}

void CvBasedCascadeClassifierFaceDetector::setMaxSize(int value) { max_size = value; }

void CvBasedCascadeClassifierFaceDetector::setScaleFactor(double value) {
    // Scan levels are counted up to the `max_size` in force at this call. With a window side of 20
    // and a maximum of 2000 the span is 100, so a factor of 1.1 needs about 48 levels and passes,
    // while 1.001 needs about 4600 and is refused.
    QEL_ASSERT_EXPLAINED(detector::cascade::isUsableScaleFactor(value, windowSide(), max_size), 0xa01db47d,
                         "setScaleFactor: the factor must be finite and greater than one, with at most 1000 scan "
                         "levels and a second window within the int range",
                         "");
    // The check narrows the value the same way, so a double such as 1.00000001, which becomes
    // 1.0f, has already been refused.
    scale_factor = detector::cascade::nearestFloat(value);
}

void CvBasedCascadeClassifierFaceDetector::setThreshold(double) {
    QEL_ERROR(0x68514ee2, "threshold changing is not supported for this capturer");
}

CascadeClassifierFaceDetector::CascadeClassifierFaceDetector(const char* path, int min_size, int max_size)
    : CvBasedCascadeClassifierFaceDetector(min_size, max_size) {
    min_neighbors = 7;
    // The null test comes first because the path is next used to look up the file and to build
    // messages.
    if (!path) throw std::logic_error("CascadeClassifierFaceDetector: null INI pointer");
    requireFile(path, "CascadeClassifierFaceDetector");
    loadCascade(cascade, path, "CascadeClassifierFaceDetector");
}

bool CascadeClassifierFaceDetector::empty() { return cascade.empty(); }

int CascadeClassifierFaceDetector::windowSide() const { return maxWindowSide(cascade); }

bool CascadeClassifierFaceDetector::detect(const std::shared_ptr<imaget::ImageT>& image,
                                           std::vector<DetectedRect>& records, bool) {
    records.clear();
    // `rects` is also the face held by the video detector, so a search through this overload
    // replaces that face.
    rects.clear();
    if (empty()) return false;
    QEL_ASSERT(image, 0x500e0d6b);
    cascade.detectMultiScale(image->getGray(), rects, scale_factor, min_neighbors, cv::CASCADE_SCALE_IMAGE,
                             cv::Size(min_size, min_size), cv::Size(max_size, max_size));
    fillLargestFirst(rects, records);
    return true;
}

VideoCascadeDetector::VideoCascadeDetector(const char* path, int min_size, int max_size)
    : CascadeClassifierFaceDetector(path, min_size, max_size) {}

// Returns one rectangle or none; among equal areas the first found wins.
std::vector<cv::Rect> VideoCascadeDetector::largestFace(const cv::Mat& gray) {
    std::vector<cv::Rect> found;
    cascade.detectMultiScale(gray, found, scale_factor, min_neighbors,
                             cv::CASCADE_SCALE_IMAGE | cv::CASCADE_FIND_BIGGEST_OBJECT, cv::Size(min_size, min_size),
                             cv::Size(max_size, max_size));
    // The biggest-object flag is not honoured by every cascade: keep the first largest box.
    const auto largest = std::max_element(found.begin(), found.end(),
                                          [](const cv::Rect& a, const cv::Rect& b) { return a.area() < b.area(); });
    // With nothing found the iterator is the end and must not be dereferenced.
    if (largest == found.end()) return {};
    return {*largest};
}

// A frame of another type returns before the search, leaving the held face and the miss count as
// they were.
bool VideoCascadeDetector::detect(const cv::Mat& frame, std::vector<DetectedRect>& records) {
    records.clear();
    if (empty()) return false;
    cv::Mat gray;
    if (frame.type() == CV_8UC1)
        gray = frame;
    else if (frame.type() == CV_8UC3)
        cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    else
        return false;

    // Only a search that starts with no held face resets the count. A later hit moves the face but
    // keeps the count: after 10 misses and a hit, 11 more misses are held and the 12th drops the
    // face.
    if (rects.empty()) {
        rects = largestFace(gray);
        miss_count = 0;
    } else {
        std::vector<cv::Rect> found = largestFace(gray);
        if (!found.empty()) {
            rects = found;
        } else {
            // A repeated whole-frame search would find the same nothing, so a miss only counts.
            if (miss_count++ >= kMissesHeld) rects.clear();
        }
    }
    fillLargestFirst(rects, records);
    return true;
}

// The miss count needs no reset here, since the next search finds `rects` empty and zeroes it.
void VideoCascadeDetector::resetHistory() { rects.clear(); }

CascadeClassifierFaceDetector2::CascadeClassifierFaceDetector2(const char* path, const char* path2, int min_size,
                                                               int max_size)
    : CvBasedCascadeClassifierFaceDetector(min_size, max_size) {
    if (!path || !path2) throw std::logic_error("CascadeClassifierFaceDetector2: null INI pointer");
    const std::string who = "CascadeClassifierFaceDetector2";
    requireFile(path, who);
    requireFile(path2, who);
    loadCascade(cascade, path, who);
    loadCascade(cascade2, path2, who);
}

bool CascadeClassifierFaceDetector2::empty() { return cascade.empty() || cascade2.empty(); }

int CascadeClassifierFaceDetector2::windowSide() const {
    // The larger side is used so that the overflow check on the scale factor covers both cascades.
    return std::max(maxWindowSide(cascade), maxWindowSide(cascade2));
}

bool confirmsProposal(const cv::Rect& proposal, const cv::Rect& confirmation) {
    // The quotient is whole and the comparison strict: a width of 100 gives 12, so a corner off by
    // (8, 8), about 11.3, passes and one off by (9, 9), about 12.7, does not. A width below 8
    // gives 0 and confirms nothing.
    const double limit = proposal.width / 8;
    const auto distance = [](cv::Point a, cv::Point b) { return std::hypot(double(a.x) - b.x, double(a.y) - b.y); };
    return distance(confirmation.tl(), proposal.tl()) < limit && distance(confirmation.br(), proposal.br()) < limit;
}

bool CascadeClassifierFaceDetector2::confirm(const cv::Mat& gray, const cv::Rect& r) {
    // The search area is the proposal widened by a sixth on each side and clipped to the picture:
    // x 10 and width 120 give a margin of 20, so it runs from 0 to at most 150.
    const int gw = r.width / 6, gh = r.height / 6;
    const int left = std::max(r.x - gw, 0), top = std::max(r.y - gh, 0);
    const int right = std::min(gray.cols, r.x + r.width + gw), bottom = std::min(gray.rows, r.y + r.height + gh);
    confirmations.clear();
    // A proposal that leaves no area after clipping cannot be cut out of the picture and counts as
    // unconfirmed.
    if (right - left < 1 || bottom - top <= 0) return false;
    const cv::Rect region(left, top, right - left, bottom - top);
    cascade2.detectMultiScale(gray(region), confirmations, scale_factor, min_neighbors, 0,
                              cv::Size(r.width - gw, r.height - gw), cv::Size());
    // The second cascade reports positions relative to the region, so its corner is added before
    // comparing: with the region at x 30, a find at 22 lies at 52.
    return std::any_of(confirmations.begin(), confirmations.end(),
                       [&](const cv::Rect& q) { return confirmsProposal(r, q + region.tl()); });
}

bool CascadeClassifierFaceDetector2::detect(const std::shared_ptr<imaget::ImageT>& image,
                                            std::vector<DetectedRect>& records, bool) {
    records.clear();
    proposals.clear();
    if (empty()) return false;
    QEL_ASSERT(image, 0xf26248b8);
    const cv::Mat gray = image->getGray();
    cascade.detectMultiScale(gray, proposals, scale_factor, min_neighbors, 0, cv::Size(min_size, min_size),
                             cv::Size(max_size, max_size));
    std::vector<cv::Rect> confirmed;
    // The first cascade's rectangle is what gets reported; the second one's only decides whether
    // it stays.
    for (const cv::Rect& proposal : proposals)
        if (confirm(gray, proposal)) confirmed.push_back(proposal);
    fillLargestFirst(confirmed, records);
    return true;
}

}  // namespace qel
