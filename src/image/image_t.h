#pragma once
// The engine's image container.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <opencv2/core/mat.hpp>

#include "image/raw_image_format.h"

namespace imaget {

// A form that exists already, with its format code: 0 gray, 1 RGB, 2 BGR.
struct StoredForm {
    cv::Mat image;
    std::uint8_t format;
};

// An image that keeps its pixels in the layout in which they arrived (its original format)
// and makes its gray and BGR forms once each, on first request. Always held by a
// std::shared_ptr. A container built over caller memory borrows it (makeOwned gives the
// deep copy to keep). Apart from gaining cached forms a container never changes, so any
// number of threads may read one at once: each made form and the owned copy are built
// under double-checked locking (acquire load of the ready flag, own mutex, release store).
// Matrices handed out share the container's pixels and are read-only for consumers.
class ImageT {
    struct Key {};

public:
    // One form: `m` is written only before `set` becomes true and never replaced afterwards.
    struct Representation {
        std::atomic<bool> set{false};
        std::mutex lock;
        cv::Mat m;

        bool ready() const { return set.load(std::memory_order_acquire); }
        void publish(cv::Mat form) {
            m = std::move(form);
            set.store(true, std::memory_order_release);
        }
    };

    ImageT(Key, std::int32_t rows, std::int32_t cols, bool colored, bool borrowed, std::int32_t original_format,
           bool stable_results);
    ImageT(const ImageT&) = delete;
    ImageT& operator=(const ImageT&) = delete;

    // A container with no form set.
    static std::shared_ptr<ImageT> create(std::int32_t rows, std::int32_t cols, bool colored, bool borrowed,
                                          std::int32_t original_format, bool stable_results);

    cv::Mat getGray() const;
    // The gray form for a gray original.
    cv::Mat getBGR() const;
    // Made anew on each call unless the original is RGB; the gray form for a gray original.
    cv::Mat getRGB() const;
    // The RGB form as it is while no BGR form exists, else getBGR().
    cv::Mat getColor() const;
    // The original form (the whole buffer for NV21 and NV12).
    cv::Mat getOriginal() const;
    // A form that needs no conversion. A YUV luma header given here has no reference count:
    // it is valid only while the container lives.
    StoredForm getStored() const;

    bool is_original_yuv_nv() const { return irawimage::isYuvFormat(original_format); }
    // The slot of the original format.
    Representation& originalSlot() const;

    const std::int32_t rows;
    const std::int32_t cols;
    const bool colored;
    const bool borrowed;
    const std::int32_t original_format;
    const bool stable_results;

    // Forms are caches: the const getters fill them.
    mutable Representation gray_data;
    mutable Representation rgb_data;
    mutable Representation bgr_data;
    mutable Representation yuvnv21or12_data;

    mutable std::atomic<bool> has_owned_copy{false};
    mutable std::mutex owned_copy_lock;
    mutable std::shared_ptr<ImageT> owned_copy;

private:
    // A made form: the slot's, else the owned copy's (`get`), else built once by `make`.
    cv::Mat madeForm(Representation& slot, cv::Mat (ImageT::*get)() const, cv::Mat (ImageT::*make)() const) const;
    cv::Mat makeGray() const;
    cv::Mat makeBGR() const;
};

}  // namespace imaget
