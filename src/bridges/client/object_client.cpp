/*
 * Loads a library with the dynamic loader, binds the functions this layer calls to typed pointers,
 * and wraps the objects they return in counted C++ objects. Control starts in
 * VultexService::createService, which opens the library and builds the service; the service makes
 * capturers and estimators, and a capturer makes samples. Calls that can fail report through an
 * error pointer, which LibraryHandle::check turns into an exception before any result is used.
 * Each client object shares the LibraryHandle, so the library stays loaded until the last of them
 * is gone.
 */
#include "bridges/client/object_client.h"

#include <dlfcn.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "bridges/client/export_list.h"
#include "vultex/vultex.h"

namespace murn {

// The pointer types are taken from the declarations in vultex.h, so a changed signature there
// shows up as a compile error at the calls here. LibraryHandle::open fills the fields by position,
// so their order must match the initialiser there.
struct LibraryHandle::Called {
    decltype(&VULTEX_FN(VultexService_constructor3)) service_constructor;
    decltype(&VULTEX_FN(get_version)) get_version;
    decltype(&VULTEX_FN(VultexService_createCapturerE)) create_capturer;
    decltype(&VULTEX_FN(VultexService_createLiveness2DEstimatorE)) create_liveness_2d;
    decltype(&VULTEX_FN(Capturer_capture_raw_image_with_crop)) capture;
    decltype(&VULTEX_FN(Liveness2DEstimator_estimateLiveness)) estimate_liveness;
    decltype(&VULTEX_FN(RawSample_getRectangle)) get_rectangle;
    decltype(&VULTEX_FN(apiException_code)) error_code;
    decltype(&VULTEX_FN(apiException_what)) error_what;
    decltype(&VULTEX_FN(apiObject_destructor)) destructor;
};

// The export list is expanded once with two spellings: names given to the first macro go through
// VULTEX_FN_NAME, those given to the second are turned into text as they stand. The vector is
// built on the first call and shared by later ones.
const std::vector<std::string>& defaultExportNames() {
#define VULTEX_CLIENT_OBJ_NAME(suffix) VULTEX_FN_NAME(suffix),
#define VULTEX_CLIENT_PLAIN_NAME(name) #name,
    // Never destroyed (as utils/never_destroyed.h, which this area stands below): see there.
    static const std::vector<std::string>& names = *new const std::vector<std::string>{
        VULTEX_CLIENT_EXPORTS(VULTEX_CLIENT_OBJ_NAME, VULTEX_CLIENT_PLAIN_NAME)};
#undef VULTEX_CLIENT_OBJ_NAME
#undef VULTEX_CLIENT_PLAIN_NAME
    // The reference stays valid for the whole process, so callers may keep it, also in code that
    // runs while statics are destroyed.
    return names;
}

namespace {

// Shared by open and function, so both report a missing name alike. The hex code in the text is
// written by hand and must stay equal to kMissingExportCode.
Error missingExport(const std::string& name, const std::string& path) {
    return Error(kMissingExportCode, "Error in murn::VultexService::createService can't find symbol '" + name +
                                         "' in dll '" + path + "', error code: 0x5146c155");
}

// The version text arrives through the caller-stream form of the exports.
void writeToStream(void* stream, const void* buffer, uint64_t bytes) {
    // Appends, so a text delivered in several pieces comes out whole.
    static_cast<std::ostringstream*>(stream)->write(static_cast<const char*>(buffer),
                                                    static_cast<std::streamsize>(bytes));
}

// Copies the pointers out of the library's array, because only the vector is read after the call.
// A count of zero leaves the list empty, and a further call would replace the list, not extend it.
void collectSamples(void* result, void** samples, uint64_t count) {
    auto& list = *static_cast<std::vector<void*>*>(result);
    list.assign(samples, samples + count);
}

}  // namespace

// The handle is put in a Ptr before anything can fail, so each throw below runs the destructor,
// which closes whatever was opened.
Ptr<LibraryHandle> LibraryHandle::open(const std::string& path, const std::vector<std::string>& names) {
    Ptr<LibraryHandle> library(new LibraryHandle());
    // Clears any earlier loader error, so that the text read after a failed dlopen belongs to this
    // call.
    dlerror();
    library->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library->handle_) {
        std::string message =
            "Error in murn::VultexService::createService can't open dll file'" + path + "', error code: 0xbd2483c0";
        if (const char* text = dlerror()) message += std::string(" dlerror: '") + text + "'";
        throw Error(kCantOpenLibraryCode, message);
    }
    // Kept before the names are resolved; function needs the path and the names for its lookups
    // and its error text.
    library->path_ = path;
    library->names_ = names;
    library->functions_.reserve(names.size());
    for (const std::string& name : names) {
        void* function = dlsym(library->handle_, name.c_str());
        if (!function) throw missingExport(name, path);
        // Entry i of functions_ belongs to entry i of names_; function relies on this pairing.
        library->functions_.push_back(function);
    }
    const LibraryHandle& resolved = *library;
    // Looks the names up in the table just filled, so a caller's list that lacks one of them fails
    // here with kMissingExportCode. called_ is then still null, which the destructor accepts.
    library->called_ = new Called{
        resolved.function<decltype(Called::service_constructor)>(VULTEX_FN_NAME(VultexService_constructor3)),
        resolved.function<decltype(Called::get_version)>(VULTEX_FN_NAME(get_version)),
        resolved.function<decltype(Called::create_capturer)>(VULTEX_FN_NAME(VultexService_createCapturerE)),
        resolved.function<decltype(Called::create_liveness_2d)>(
            VULTEX_FN_NAME(VultexService_createLiveness2DEstimatorE)),
        resolved.function<decltype(Called::capture)>(VULTEX_FN_NAME(Capturer_capture_raw_image_with_crop)),
        resolved.function<decltype(Called::estimate_liveness)>(VULTEX_FN_NAME(Liveness2DEstimator_estimateLiveness)),
        resolved.function<decltype(Called::get_rectangle)>(VULTEX_FN_NAME(RawSample_getRectangle)),
        resolved.function<decltype(Called::error_code)>(VULTEX_FN_NAME(apiException_code)),
        resolved.function<decltype(Called::error_what)>(VULTEX_FN_NAME(apiException_what)),
        resolved.function<decltype(Called::destructor)>(VULTEX_FN_NAME(apiObject_destructor)),
    };
    return library;
}

// After dlclose the resolved pointers are dead, hence the shared Ptr in each client object. On a
// failed open handle_ is null and there is nothing to close.
LibraryHandle::~LibraryHandle() {
    delete called_;
    if (handle_) dlclose(handle_);
}

// A linear search, meant for setup and not for each call; the calls of this layer go through
// called(). If a name is listed twice, the first entry is used.
void* LibraryHandle::function(std::string_view name) const {
    const auto found = std::find(names_.begin(), names_.end(), name);
    if (found == names_.end()) throw missingExport(std::string(name), path_);
    return functions_[static_cast<size_t>(found - names_.begin())];
}

// The code and text are copied into the Error before the library's object is freed, since the text
// may live inside that object. A null text becomes an empty message.
void LibraryHandle::check(void* error) const {
    if (!error) return;
    const int32_t code = called_->error_code(error);
    const char* text = called_->error_what(error);
    Error copied(code, text ? text : "");
    destroy(error);
    throw copied;
}

// Needs called_, so it may only be used on a handle that open has returned.
void LibraryHandle::destroy(void* object) const noexcept {
    if (object) called_->destructor(object);
}

// The body runs before the members are destroyed, so library_ still keeps the library loaded while
// impl_ is freed, even when this object holds the last reference.
ClientObject::~ClientObject() {
    if (impl_) library_->destroy(impl_);
}

// The record only borrows its pointers: the image and any attached buffer must live until the
// capture call returns.
RawImage::CaptureRecord RawImage::makeCaptureRecord() const {
    if (!data)
        throw Error(kNullImageDataCode,
                    "Assertion 'data' failed (RawImage with NULL data used), error code: 0x02a169c4.");
    CaptureRecord record{data,
                         width,
                         height,
                         format,
                         with_crop ? 1 : 0,
                         crop_info_offset_x,
                         crop_info_offset_y,
                         crop_info_data_image_width,
                         crop_info_data_image_height};
    // Uses get because operator-> throws on null, and an image without an attached buffer is a
    // normal case.
    if (const InternalImageBuffer* buffer = internal_image_buffer.get()) {
        // Each field must equal the buffer's; the first that differs is named.
        const struct {
            bool same;
            int32_t code;
            const char* field;
            const char* hex;
        } checks[] = {{data == buffer->data, kBufferDataMismatchCode, "data", "0xb0be4ddd"},
                      {width == buffer->width, kBufferWidthMismatchCode, "width", "0x951aadf1"},
                      {height == buffer->height, kBufferHeightMismatchCode, "height", "0x88d7c6fc"},
                      {format == buffer->format, kBufferFormatMismatchCode, "format", "0xd7008c02"}};
        for (const auto& check : checks)
            if (!check.same)
                throw Error(check.code, std::string("Assertion '") + check.field + " == internal_image_buffer->" +
                                            check.field + "' failed (RawImage " + check.field +
                                            " does not match corresponding InternalImageBuffer), error code: " +
                                            check.hex + ".");
        // With a buffer attached the record carries the image holder in place of the pixels, and
        // bit 0x8000 is set in the format: format 1 goes out as 0x8001. Both lines belong
        // together; size and crop fields stay as they were.
        record.format = format | 0x8000;
        record.data = buffer->image_holder;
    }
    return record;
}

// The rectangle starts as zeros and is returned only when the call reported no error.
RawSample::Rectangle RawSample::getRectangle() const {
    Rectangle rectangle{};
    void* error = nullptr;
    library()->called().get_rectangle(impl(), &rectangle.x, &rectangle.y, &rectangle.width, &rectangle.height,
                                      &error);
    library()->check(error);
    return rectangle;
}

// The image is checked first, so a bad one throws before the library is called. collectSamples
// fills the list during the call.
std::vector<Ptr<RawSample>> Capturer::capture(const RawImage& image) const {
    const RawImage::CaptureRecord record = image.makeCaptureRecord();
    std::vector<void*> collected;
    void* error = nullptr;
    library()->called().capture(impl(), record.data, record.width, record.height, record.format, record.with_crop,
                                record.offset_x, record.offset_y, record.data_width, record.data_height,
                                &collected, collectSamples, &error);
    library()->check(error);
    std::vector<Ptr<RawSample>> samples;
    samples.reserve(collected.size());
    // Each RawSample takes over one raw pointer and frees it later; it also holds the library, so
    // samples keep it loaded after the capturer is gone.
    for (void* sample : collected) samples.emplace_back(new RawSample(library(), sample));
    return samples;
}

Liveness2DEstimator::Result Liveness2DEstimator::estimateLiveness(const RawSample& sample) const {
    Result result{0, 0.f};
    void* error = nullptr;
    library()->called().estimate_liveness(impl(), sample.impl(), &result.verdict, &result.score, &error);
    library()->check(error);
    return result;
}

// The base is complete before this body runs, so when check throws, ~ClientObject still frees
// impl.
VultexService::VultexService(Ptr<LibraryHandle> library, void* impl, std::string conf_dir)
    : ClientObject(std::move(library), impl), conf_dir_(std::move(conf_dir)) {
    std::ostringstream version;
    void* error = nullptr;
    // Written with this-> because the parameter of the same name hides the method and has already
    // been moved from.
    this->library()->called().get_version(&version, writeToStream, &error);
    this->library()->check(error);
    // The texts are compared exactly, so "3.25.0" would also warn. A mismatch does not stop the
    // service.
    if (version.str() != kClientHeaderVersion) {
        std::cerr << "WARNING: The version in the header does not match the version in the library. Header version: "
                  << kClientHeaderVersion << ", library version: " << version.str() << std::endl;
    }
}

Ptr<VultexService> VultexService::createService(const std::string& library_path, const std::string& conf_dir,
                                                const std::vector<std::string>& names) {
    Ptr<LibraryHandle> library = LibraryHandle::open(library_path, names);
    // The creators append a file name to this directory without a separator, so it must end in a
    // slash: "conf" becomes "conf/". Replacing the empty text first also makes back() valid.
    std::string directory = conf_dir.empty() ? "./" : conf_dir;
    if (directory.back() != '/') directory += '/';
    void* error = nullptr;
    void* impl =
        library->called().service_constructor(nullptr, directory.c_str(), library_path.c_str(), nullptr, &error);
    library->check(error);
    // The service object frees `impl` also when the version query fails.
    return Ptr<VultexService>(new VultexService(library, impl, directory));
}

// Overrides are passed as two parallel arrays with one count: two pairs give a count of 2, and
// entry i of each array belongs to pair i.
Ptr<Capturer> VultexService::createCapturer(const std::string& file,
                                            const std::vector<std::pair<std::string, double>>& overrides) const {
    const std::string path = conf_dir_ + file;
    std::vector<const char*> keys;
    std::vector<double> values;
    // Bound by reference on purpose: the key pointers refer to the caller's strings, and copies
    // would be gone after each turn of the loop.
    for (const auto& [key, value] : overrides) {
        keys.push_back(key.c_str());
        values.push_back(value);
    }
    void* error = nullptr;
    // this->impl() is needed because the new local impl hides the method inside its own
    // initialiser.
    void* impl = library()->called().create_capturer(this->impl(), path.c_str(), static_cast<int32_t>(keys.size()),
                                                     keys.empty() ? nullptr : keys.data(),
                                                     values.empty() ? nullptr : values.data(), &error);
    library()->check(error);
    return Ptr<Capturer>(new Capturer(library(), impl));
}

Ptr<Liveness2DEstimator> VultexService::createLiveness2DEstimator(const std::string& file) const {
    const std::string path = conf_dir_ + file;
    void* error = nullptr;
    // A count of zero with null arrays, the same form createCapturer sends when it has no
    // overrides.
    void* impl = library()->called().create_liveness_2d(this->impl(), path.c_str(), 0, nullptr, nullptr, &error);
    library()->check(error);
    return Ptr<Liveness2DEstimator>(new Liveness2DEstimator(library(), impl));
}

}  // namespace murn
