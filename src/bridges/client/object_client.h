#pragma once
// The object interface as an outside application uses it, from inside the engine: a library file
// opened with the dynamic loader, its exported functions resolved by name into one table, and
// reference-counted client objects (service, capturer, 2D liveness estimator, face sample) over
// the opaque objects those functions hand out. Every failure is a murn::Error; an error object
// reported by the library is read (code, text), freed, and raised as one.
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murn {

class Error : public std::exception {
public:
    Error(int32_t code, std::string message) : code_(code), message_(std::move(message)) {}
    int32_t code() const noexcept { return code_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    int32_t code_;
    std::string message_;
};

// Codes of this layer's own failures.
constexpr int32_t kCantOpenLibraryCode = static_cast<int32_t>(0xbd2483c0u);
constexpr int32_t kMissingExportCode = 0x5146c155;
constexpr int32_t kNullArrowCode = static_cast<int32_t>(0xef621abeu);
constexpr int32_t kNullStarCode = static_cast<int32_t>(0xb3fe4d07u);
constexpr int32_t kNullImageDataCode = 0x02a169c4;
constexpr int32_t kBufferDataMismatchCode = static_cast<int32_t>(0xb0be4dddu);
constexpr int32_t kBufferWidthMismatchCode = static_cast<int32_t>(0x951aadf1u);
constexpr int32_t kBufferHeightMismatchCode = static_cast<int32_t>(0x88d7c6fcu);
constexpr int32_t kBufferFormatMismatchCode = static_cast<int32_t>(0xd7008c02u);

// The version of the exports this layer was written for.
constexpr const char* kClientHeaderVersion = "3.25.00";

// Base of the counted objects: the count starts at zero and each Ptr holds one.
class RefCounted {
public:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;
    virtual ~RefCounted() = default;

    void addRef() const noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
    void release() const noexcept {
        if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

private:
    mutable std::atomic<int32_t> count_{0};
};

template <class T>
class Ptr {
public:
    Ptr() = default;
    explicit Ptr(T* object) : object_(object) {
        if (object_) object_->addRef();
    }
    Ptr(const Ptr& other) : Ptr(other.object_) {}
    Ptr(Ptr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ptr& operator=(Ptr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ptr() {
        if (object_) object_->release();
    }

    T* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    T* operator->() const {
        if (!object_)
            throw Error(kNullArrowCode,
                        "Error: Ptr::operator-> called with NULL pointer stored, error code: 0xef621abe.");
        return object_;
    }
    T& operator*() const {
        if (!object_)
            throw Error(kNullStarCode, "Error: Ptr::operator* called with NULL pointer stored, error code: 0xb3fe4d07.");
        return *object_;
    }

private:
    T* object_ = nullptr;
};

// The 228 exported names in table order (export_list.h), each spelled as the library exports it.
const std::vector<std::string>& defaultExportNames();

// One opened library and its resolved function table. Closed when the last Ptr lets go.
class LibraryHandle : public RefCounted {
public:
    // Opens `path` (immediate binding, local symbols) and resolves every name of `names` in
    // order; the first missing one fails with kMissingExportCode. The names this layer calls
    // must be among them. A failure leaves the library closed.
    static Ptr<LibraryHandle> open(const std::string& path, const std::vector<std::string>& names);
    ~LibraryHandle() override;

    const std::string& path() const { return path_; }
    const std::vector<void*>& functions() const { return functions_; }

    // The resolved function of `name` (a name of the table; fails with kMissingExportCode else).
    void* function(std::string_view name) const;
    template <class F>
    F function(std::string_view name) const {
        return reinterpret_cast<F>(function(name));
    }

    // The error check after a call: when `error` is set, its code and text are copied, the
    // library's error object is freed and a murn::Error with them is raised.
    void check(void* error) const;
    // Frees an object the library handed out (null is ignored).
    void destroy(void* object) const noexcept;

    struct Called;  // the functions this layer calls

    const Called& called() const { return *called_; }

private:
    LibraryHandle() = default;

    std::string path_;
    void* handle_ = nullptr;
    std::vector<std::string> names_;
    std::vector<void*> functions_;
    Called* called_ = nullptr;
};

// Base of the client objects: the library they came from and the library's opaque object, freed
// with the library's release function before the library handle goes.
class ClientObject : public RefCounted {
public:
    ClientObject(Ptr<LibraryHandle> library, void* impl) : library_(std::move(library)), impl_(impl) {}
    ~ClientObject() override;

    const Ptr<LibraryHandle>& library() const { return library_; }
    void* impl() const { return impl_; }

private:
    Ptr<LibraryHandle> library_;
    void* impl_;
};

// A buffer the library decoded earlier, as this layer reads it.
class InternalImageBuffer : public RefCounted {
public:
    unsigned char* data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t format = 0;
    void* image_holder = nullptr;  // the library's shared image holder
};

// A caller's raw pixel buffer: format 0 gray, 1 RGB, 2 BGR, 3 NV21, 4 NV12.
struct RawImage {
    unsigned char* data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t format = 0;
    bool with_crop = false;
    int32_t crop_info_offset_x = -1;
    int32_t crop_info_offset_y = -1;
    int32_t crop_info_data_image_width = -1;
    int32_t crop_info_data_image_height = -1;
    Ptr<InternalImageBuffer> internal_image_buffer;
    std::vector<unsigned char> owned_data;  // may hold the pixels on the record's behalf

    // What the capture export receives; checks the data and the attached buffer first.
    struct CaptureRecord {
        const void* data;
        int32_t width, height, format, with_crop, offset_x, offset_y, data_width, data_height;
    };
    CaptureRecord makeCaptureRecord() const;
};

class RawSample : public ClientObject {
public:
    using ClientObject::ClientObject;

    struct Rectangle {
        int32_t x, y, width, height;
    };
    Rectangle getRectangle() const;
};

class Capturer : public ClientObject {
public:
    using ClientObject::ClientObject;
    std::vector<Ptr<RawSample>> capture(const RawImage& image) const;
};

class Liveness2DEstimator : public ClientObject {
public:
    using ClientObject::ClientObject;

    struct Result {
        int32_t verdict;
        float score;
    };
    Result estimateLiveness(const RawSample& sample) const;
};

class VultexService : public ClientObject {
public:
    // Loads the library at `library_path` (resolving `names`), creates the service from the
    // configuration directory ("" becomes "./", a '/' is appended when missing) and compares
    // versions: another version than kClientHeaderVersion writes a warning line to stderr.
    static Ptr<VultexService> createService(const std::string& library_path, const std::string& conf_dir,
                                            const std::vector<std::string>& names = defaultExportNames());

    // `file` is a name under the configuration directory.
    Ptr<Capturer> createCapturer(const std::string& file,
                                 const std::vector<std::pair<std::string, double>>& overrides = {}) const;
    Ptr<Liveness2DEstimator> createLiveness2DEstimator(const std::string& file) const;

    const std::string& configDirectory() const { return conf_dir_; }

private:
    VultexService(Ptr<LibraryHandle> library, void* impl, std::string conf_dir);

    std::string conf_dir_;
};

}  // namespace murn
