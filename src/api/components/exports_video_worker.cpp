// The video worker's exports and the service's video worker creation.
#include <string>
#include <vector>

#include "api/handle_kinds.h"
#include "api/components/raw_image_args.h"
#include "api/service.h"
#include "api_base/frame.h"
#include "api_base/streams.h"
#include "image/image_builders.h"
#include "image/raw_image_format.h"
#include "utils/rassert/error.h"
#include "utils/threads_process.h"
#include "video_worker/libkora_video_worker.h"
#include "video_worker/open_workers.h"
#include "vultex/vultex.h"

using namespace murn::vultex;
using libkoravideoworker::LibkoraVideoWorker;

namespace {

// Exports that create a video worker and drive it through its handle: frames, callbacks, the
// database, parameters and polled results. Creation gathers the flat C arguments into one struct
// and makes the worker through open_workers. Every later call goes through runOnWorker, which
// opens the error frame and lets onWorker resolve the handle and hold the worker until the
// operation ends. The constant, with all 64 bits set, stands for a frame added without a
// timestamp.
constexpr std::uint64_t kNoTimestamp = ~std::uint64_t(0);

// Runs `operation` on the worker behind `handle` as one call in progress, held by the call's scope
// as every other kind is (a release waits for the call; a release from inside one of the caller's
// callbacks of the call returns at once and the call frees the worker as it leaves) and counted
// among the open workers' calls, which the exit waits for. A handle of no open worker (never one,
// released, or stopped at exit) fails as a wrong video worker, and so does a call that a release
// interrupts; in a child made by fork, a worker of the parent is refused as made before a fork.
template <class Operation>
auto onWorker(void* handle, Operation&& operation) {
    // Refused before the open workers' lock, which a thread of the parent may have held at the fork.
    if (!fromHandle<LibkoraVideoWorker>(handle, kVideoWorkerHandle).calls.madeHere())
        util::refuseMadeBeforeFork("the video worker");
    // Must be constructed before the worker is used and stay in scope until the operation has
    // returned: its lifetime is what marks the call as in progress. The result is built before
    // this object is destroyed.
    const open_workers::Call call(handle);
    // A null pointer and a worker of another dynamic type both come out of the cast as null, so a
    // single test covers them.
    auto* const worker = dynamic_cast<LibkoraVideoWorker*>(call.worker());
    if (!worker) failWrongHandle(kVideoWorkerHandle);
    // Only an interruption by a release is translated here. Any other exception passes through to
    // the frame in runOnWorker, which reports it under the export's own wrap code.
    try {
        // The plain `auto` return type makes this a copy, so an operation that returns a reference
        // into the worker does not hand that reference out past the end of the call.
        return operation(*worker);
    } catch (const VideoWorker::ReleasedDuringCall&) {
        failWrongHandle(kVideoWorkerHandle);
    }
}

// The error frame around onWorker.
template <class R = void, class Operation>
R runOnWorker(WrapCode wrap, void** out, void* handle, Operation&& operation) {
    // No fallback value is given here, so after an error the result is whatever runFrame chooses,
    // and the caller has to look at `out`.
    return runFrame<R>(wrap, out, [&] { return onWorker(handle, operation); });
}
template <class R, class Operation>
R runOnWorker(WrapCode wrap, void** out, void* handle, Operation&& operation, R failure) {
    // `failure` is what the export returns once the frame has caught an error. The int32_t
    // operations below that use this overload pass -1.
    return runFrame<R>(wrap, out, [&] { return onWorker(handle, operation); }, failure);
}

// Both creation exports end here, so their errors carry the same wrap code. The construction is
// handed to open_workers::make as a callable, so it runs under that function's control instead of
// before it. A worker made any other way would not be known to the open workers, and onWorker
// would refuse its handle.
void* createWorker(void* service, const libkoravideoworker::VideoWorkerArguments& arguments, void** out) {
    return runFrame<void*>(0xd5802f51, out, [&] {
        // Only the check matters: the service reference is not passed on to the worker.
        fromHandle<VultexService>(service, kServiceHandle);
        return toHandle(open_workers::make([&] { return libkoravideoworker::createVideoWorker(arguments); }));
    });
}

// The common path of the three colour frame exports, which differ only in their crop arguments and
// timestamp. All of them therefore report errors under one wrap code and return -1 on failure.
std::int32_t addFrame(void* worker, const RawImageArgs& raw, std::int32_t stream_id, std::uint64_t timestamp,
                      void** out) {
    return runOnWorker<std::int32_t>(0x576b4a64, out, worker, [&](LibkoraVideoWorker& w) -> std::int32_t {
        // The stability flag comes from the worker's own intake settings, where the sample loading
        // exports pass a fixed true. The image can thus only be built once the handle has been
        // resolved, which is why this happens inside the operation.
        const auto image = imaget::makeOwned(imaget::fromRawImage(
            raw.data, raw.width, raw.height, raw.format, raw.with_crop, raw.offset_x, raw.offset_y, raw.data_width,
            raw.data_height, w.intakeSettings().need_stable_results, "VideoWorker::addVideoFrame"));
        // The format is read back from the built image, not from the caller's number, so
        // fromRawImage gets to refuse an invalid value first.
        const std::int32_t format = image->original_format;
        // Building an image can succeed for formats the worker does not take. They are stopped
        // here, before the frame reaches the worker.
        QEL_ASSERT_EXPLAINED(format == irawimage::FORMAT_RGB || format == irawimage::FORMAT_BGR ||
                                 format == irawimage::FORMAT_YUV_NV21 || format == irawimage::FORMAT_YUV_NV12,
                             0xa0556b37,
                             "VideoWorker::addVideoFrame: got wrong format from given IRawImage (only RGB, BGR, YUV "
                             "nv21 and YUV nv12 supported)",
                             "");
        return w.addVideoFrame(image, stream_id, timestamp);
    }, -1);
}

// An add operation: the handle is resolved first, then the kind's trampoline must exist (`code`),
// then the callback is stored.
std::int32_t addCallback(void* worker, VideoWorker::Kind kind, VideoWorker::Table table, const char* expression,
                         std::uint32_t code, std::uint32_t wrap, void* callback, void* user_data, void** out) {
    return runOnWorker<std::int32_t>(wrap, out, worker, [&](LibkoraVideoWorker& w) -> std::int32_t {
        // A worker may lack a trampoline for a kind: the shorter creation export passes null for
        // the person-outdated one. Adding such a callback fails here with the kind's own
        // expression and code, instead of storing a callback that nothing could deliver to.
        if (!w.hasTrampoline(kind)) qel::utils::rassert::failAssertion(expression, code);
        // The result is the callback's id. Removal takes the id together with the kind, so a
        // caller has to pair each add export with the remove export of the same kind.
        return w.addCallback(kind, table, callback, user_data);
    }, -1);
}

// Unlike addCallback, this does not look at the trampoline. The removal of template-created
// callbacks does, and so it does not use this helper.
void removeCallback(void* worker, VideoWorker::Kind kind, std::int32_t callback_id, std::uint32_t wrap, void** out) {
    runOnWorker(wrap, out, worker, [&](LibkoraVideoWorker& w) { w.removeCallback(kind, callback_id); });
}

}  // namespace

extern "C" {

// The full form of creation, to which the shorter export forwards. An option added here needs a
// neutral value in that forwarding call as well.
VULTEX_API void* VULTEX_FN(VultexService_createVideoWorker_sti_age_gender_emotions)(
    void* service, vultex_tracking_trampoline tracking, vultex_template_created_trampoline template_created,
    vultex_match_found_trampoline match_found, vultex_tracking_lost_trampoline tracking_lost,
    vultex_sti_person_outdated_trampoline sti_person_outdated, const char* video_worker_ini_file,
    int32_t overridden_count, const char* const* overridden_keys, const double* overridden_values,
    const char* recognizer_ini_file, float short_time_identification_distance_threshold,
    float short_time_identification_outdate_time_seconds, int32_t recognizer_overridden_count,
    const char* const* recognizer_overridden_keys, const double* recognizer_overridden_values,
    int32_t streams_count, int32_t processing_threads_count, int32_t matching_threads_count,
    int32_t short_time_identification_enabled, int32_t age_gender_threads_count, int32_t emotions_threads_count,
    void** out) {
    // Filled field by field because many neighbouring parameters share a type, such as the thread
    // counts and the override arrays. A slip in a positional list would still compile.
    libkoravideoworker::VideoWorkerArguments a;
    a.tracking = tracking;
    a.template_created = template_created;
    a.match_found = match_found;
    a.tracking_lost = tracking_lost;
    a.sti_person_outdated = sti_person_outdated;
    a.video_worker_ini_file = video_worker_ini_file;
    a.overridden_count = overridden_count;
    a.overridden_keys = overridden_keys;
    a.overridden_values = overridden_values;
    a.recognizer_ini_file = recognizer_ini_file;
    a.short_time_identification_distance_threshold = short_time_identification_distance_threshold;
    a.short_time_identification_outdate_time_seconds = short_time_identification_outdate_time_seconds;
    a.recognizer_overridden_count = recognizer_overridden_count;
    a.recognizer_overridden_keys = recognizer_overridden_keys;
    a.recognizer_overridden_values = recognizer_overridden_values;
    a.streams_count = streams_count;
    a.processing_threads_count = processing_threads_count;
    a.matching_threads_count = matching_threads_count;
    // The C interface passes flags as int32_t; any nonzero value, 2 or -1 included, switches the
    // feature on.
    a.short_time_identification_enabled = short_time_identification_enabled != 0;
    a.age_gender_threads_count = age_gender_threads_count;
    a.emotions_threads_count = emotions_threads_count;
    // The error frame opens inside createWorker, so work that can fail belongs there: an exception
    // thrown in this function's own body would not be caught by the frame.
    return createWorker(service, a, out);
}

VULTEX_API void* VULTEX_FN(VultexService_createVideoWorker)(
    void* service, vultex_tracking_trampoline tracking, vultex_template_created_trampoline template_created,
    vultex_match_found_trampoline match_found, vultex_tracking_lost_trampoline tracking_lost,
    const char* video_worker_ini_file, int32_t overridden_count, const char* const* overridden_keys,
    const double* overridden_values, const char* recognizer_ini_file, int32_t streams_count,
    int32_t processing_threads_count, int32_t matching_threads_count, void** out) {
    // The null after the trampolines is the person-outdated one, so addStiPersonOutdatedCallbackU
    // fails on a worker made this way. The two 0.f are the identification threshold and outdate
    // time, and the 0 with two nulls means no recognizer overrides. The three zeros before `out`
    // turn short time identification off and ask for no age-gender or emotions threads. The order
    // must follow the full export's parameters exactly.
    return VULTEX_FN(VultexService_createVideoWorker_sti_age_gender_emotions)(
        service, tracking, template_created, match_found, tracking_lost, nullptr, video_worker_ini_file,
        overridden_count, overridden_keys, overridden_values, recognizer_ini_file, 0.f, 0.f, 0, nullptr, nullptr,
        streams_count, processing_threads_count, matching_threads_count, 0, 0, 0, out);
}

VULTEX_API void VULTEX_FN(VideoWorker_setThisVW)(void* worker, void* this_vw, void** out) {
    runOnWorker(0xbacc7d2b, out, worker, [&](LibkoraVideoWorker& w) { w.setThisVW(this_vw); });
}

VULTEX_API void VULTEX_FN(VideoWorker_getMethodName)(void* worker, void* name_stream, vultex_write_func write_func,
                                                    void** out) {
    runOnWorker(0x0b4bd807, out, worker, [&](LibkoraVideoWorker& w) {
        FunctionalWrapOStream stream(name_stream, write_func);
        // Kept in a local so that the pointer and the length given to the write come from the same
        // string, which lives until the write is done.
        const std::string name = w.getMethodName();
        stream.write(name.data(), name.size());
    });
}

VULTEX_API int32_t VULTEX_FN(VideoWorker_getStreamsCount)(void* worker, void** out) {
    return runOnWorker<int32_t>(0x523c49dc, out, worker, [&](LibkoraVideoWorker& w) { return w.getStreamsCount(); },
                                -1);
}

VULTEX_API int32_t VULTEX_FN(VideoWorker_getTrackingConveyorSize)(void* worker, int32_t stream_id, void** out) {
    return runOnWorker<int32_t>(
        0x8ccfe2b5, out, worker, [&](LibkoraVideoWorker& w) { return w.getTrackingConveyorSize(stream_id); }, -1);
}

VULTEX_API int32_t VULTEX_FN(VideoWorker_addVideoFrame)(void* worker, const void* data, int32_t image_width,
                                                       int32_t image_height, int32_t format, int32_t stream_id,
                                                       void** out) {
    // Passing the largest uint64_t to the timestamp export makes the same call as this one, so
    // that value cannot serve as a real time.
    return addFrame(worker, rawImage(data, image_width, image_height, format), stream_id, kNoTimestamp, out);
}

VULTEX_API int32_t VULTEX_FN(VideoWorker_addVideoFrameWithTimestamp)(void* worker, const void* data,
                                                                    int32_t image_width, int32_t image_height,
                                                                    int32_t format, int32_t stream_id,
                                                                    uint64_t timestamp_microsec, void** out) {
    return addFrame(worker, rawImage(data, image_width, image_height, format), stream_id, timestamp_microsec, out);
}

VULTEX_API int32_t VULTEX_FN(VideoWorker_addVideoFrameWithTimestamp_with_crop)(
    void* worker, const void* data, int32_t image_width, int32_t image_height, int32_t format, int32_t with_crop,
    int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height, int32_t stream_id,
    uint64_t timestamp_microsec, void** out) {
    // The crop arguments only travel through RawImageArgs here; they take effect when addFrame
    // builds the image.
    return addFrame(worker,
                    rawImage(data, image_width, image_height, format, with_crop, offset_x, offset_y, data_width,
                             data_height),
                    stream_id, timestamp_microsec, out);
}

VULTEX_API void VULTEX_FN(VideoWorker_addDepthFrame)(
    void* worker, int32_t depth_map_rows, int32_t depth_map_cols, float depth_map_2_image_offset_x,
    float depth_map_2_image_offset_y, float depth_map_2_image_scale_x, float depth_map_2_image_scale_y,
    float horizontal_fov, float vertical_fov, float depth_unit_in_millimeters, const uint16_t* depth_data,
    int32_t depth_data_stride_in_bytes, int32_t stream_id, uint64_t timestamp_microsec, void** out) {
    runOnWorker(0xba8dee39, out, worker, [&](LibkoraVideoWorker& w) {
        // Positional initialization: the values must stay in the order of the struct's fields,
        // since swapping two neighbouring floats would compile unnoticed. Rows come before
        // columns, the reverse of the width and height order in the colour frame exports.
        const libkoravideoworker::DepthMapArgument depth_map{
            depth_map_rows, depth_map_cols, depth_map_2_image_offset_x, depth_map_2_image_offset_y,
            depth_map_2_image_scale_x, depth_map_2_image_scale_y, horizontal_fov, vertical_fov,
            depth_unit_in_millimeters, depth_data, depth_data_stride_in_bytes};
        w.addDepthFrame(depth_map, stream_id, timestamp_microsec);
    });
}

VULTEX_API void VULTEX_FN(VideoWorker_addIRFrame)(void* worker, int32_t ir_frame_rows, int32_t ir_frame_cols,
                                                 float ir_frame_2_image_offset_x, float ir_frame_2_image_offset_y,
                                                 float ir_frame_2_image_scale_x, float ir_frame_2_image_scale_y,
                                                 float ir_horizontal_fov, float ir_vertical_fov,
                                                 const void* ir_frame_data, int32_t ir_data_stride_in_bytes,
                                                 int32_t stream_id, uint64_t timestamp_microsec, void** out) {
    runOnWorker(0xf6f1a6d0, out, worker, [&](LibkoraVideoWorker& w) {
        // The same positional rule as for the depth map, but with no unit value between the fields
        // of view and the data, so the two lists cannot be copied from one another.
        const libkoravideoworker::IRFrameArgument ir_frame{
            ir_frame_rows, ir_frame_cols, ir_frame_2_image_offset_x, ir_frame_2_image_offset_y,
            ir_frame_2_image_scale_x, ir_frame_2_image_scale_y, ir_horizontal_fov, ir_vertical_fov,
            ir_frame_data, ir_data_stride_in_bytes};
        w.addIRFrame(ir_frame, stream_id, timestamp_microsec);
    });
}

VULTEX_API void VULTEX_FN(VideoWorker_resetTrackerOnStream)(void* worker, int32_t stream_id, void** out) {
    runOnWorker(0xabdd1d27, out, worker, [&](LibkoraVideoWorker& w) { w.resetTrackerOnStream(stream_id); });
}

VULTEX_API int32_t VULTEX_FN(VideoWorker_resetStream)(void* worker, int32_t stream_id, void** out) {
    // Uses the overload without a fallback, so unlike the neighbouring int32_t exports it does not
    // ask for -1 on failure.
    return runOnWorker<int32_t>(0xadf363f9, out, worker,
                                [&](LibkoraVideoWorker& w) { return w.resetStream(stream_id); });
}

VULTEX_API void VULTEX_FN(VideoWorker_checkExceptions)(void* worker, void** out) {
    // Whatever the worker throws here crosses into the error frame, and so reaches the caller
    // through `out` like the error of any other call.
    runOnWorker(0x2433fe99, out, worker, [&](LibkoraVideoWorker& w) { w.checkExceptions(); });
}

// Each use defines one add export. `kind` and `table` are bare names that the macro qualifies with
// VideoWorker::, `expression` and `code` describe the failure when the trampoline is absent, and
// `wrap` identifies the export's error frame.
#define VULTEX_VW_ADD(name, kind, table, expression, code, wrap)                                                \
    VULTEX_API int32_t VULTEX_FN(VideoWorker_##name)(void* worker, void* callback, void* user_data, void** out) { \
        return addCallback(worker, VideoWorker::kind, VideoWorker::table, expression, code, wrap, callback,      \
                           user_data, out);                                                                      \
    }
// Exports of one kind share a trampoline and differ in the table that stores the callback. The Ext
// and U exports for found matches also share the code 0xb1d74537, so only their wrap codes,
// 0x015a5cf2 and 0x739e1959, tell their failures apart.
VULTEX_VW_ADD(addTrackingCallback, TRACKING, PLAIN, "_trackingCallback", 0x86de2b94, 0x9817fc90)
VULTEX_VW_ADD(addTrackingCallbackU, TRACKING, U, "_trackingCallback", 0xfcbd876e, 0x606c6ea2)
VULTEX_VW_ADD(addTemplateCreatedCallback, TEMPLATE_CREATED, PLAIN, "_templateCreatedCallback", 0x24c4d1b5, 0x0947c93b)
VULTEX_VW_ADD(addTemplateCreatedCallbackU, TEMPLATE_CREATED, U, "_templateCreatedCallback", 0x648ea2be, 0x71724ea6)
VULTEX_VW_ADD(addMatchFoundCallback, MATCH_FOUND, PLAIN, "_matchFoundCallback", 0x92be779b, 0x397b11cb)
VULTEX_VW_ADD(addMatchFoundCallbackExt, MATCH_FOUND, EXT, "_matchFoundCallback", 0xb1d74537, 0x015a5cf2)
VULTEX_VW_ADD(addMatchFoundCallbackU, MATCH_FOUND, U, "_matchFoundCallback", 0xb1d74537, 0x739e1959)
VULTEX_VW_ADD(addTrackingLostCallback, TRACKING_LOST, PLAIN, "_trackingLostCallback", 0x9fa084a9, 0xbd144f1e)
VULTEX_VW_ADD(addTrackingLostCallbackU, TRACKING_LOST, U, "_trackingLostCallback", 0x8e37551c, 0x1485a005)
VULTEX_VW_ADD(addStiPersonOutdatedCallbackU, STI_PERSON_OUTDATED, U, "_stiPersonOutdatedCallback", 0x3118a89a,
              0x473d4766)
#undef VULTEX_VW_ADD

VULTEX_API void VULTEX_FN(VideoWorker_removeTrackingCallback)(void* worker, int32_t callback_id, void** out) {
    removeCallback(worker, VideoWorker::TRACKING, callback_id, 0xdb0807db, out);
}

VULTEX_API void VULTEX_FN(VideoWorker_removeTemplateCreatedCallback)(void* worker, int32_t callback_id, void** out) {
    runOnWorker(0xa4c5153e, out, worker, [&](LibkoraVideoWorker& w) {
        // Written out instead of using removeCallback because the trampoline is checked first: on
        // a worker without one, removal fails with this code whatever the id is.
        if (!w.hasTrampoline(VideoWorker::TEMPLATE_CREATED)) {
            qel::utils::rassert::failAssertion("_templateCreatedCallback", 0x4e4b4692);
        }
        w.removeCallback(VideoWorker::TEMPLATE_CREATED, callback_id);
    });
}

VULTEX_API void VULTEX_FN(VideoWorker_removeMatchFoundCallback)(void* worker, int32_t callback_id, void** out) {
    removeCallback(worker, VideoWorker::MATCH_FOUND, callback_id, 0x5d834b48, out);
}

VULTEX_API void VULTEX_FN(VideoWorker_removeTrackingLostCallback)(void* worker, int32_t callback_id, void** out) {
    removeCallback(worker, VideoWorker::TRACKING_LOST, callback_id, 0xaffcadc1, out);
}

VULTEX_API void VULTEX_FN(VideoWorker_removeStiPersonOutdatedCallback)(void* worker, int32_t callback_id,
                                                                      void** out) {
    removeCallback(worker, VideoWorker::STI_PERSON_OUTDATED, callback_id, 0xb12186a9, out);
}

VULTEX_API void VULTEX_FN(VideoWorker_toggleProcessing)(void* worker, int32_t stream_id, int32_t enabled,
                                                       void** out) {
    // The flag is mapped to the worker's own numbers: nonzero becomes 1 and zero becomes 2.
    // Passing `enabled` through unchanged would send 0 where 2 is meant.
    runOnWorker(0x1fb1bc9e, out, worker,
                [&](LibkoraVideoWorker& w) { w.toggleProcessing(stream_id, enabled != 0 ? 1 : 2); });
}

VULTEX_API void VULTEX_FN(VideoWorker_toggleSomething)(void* worker, int32_t stream_id, int32_t kind, void** out) {
    // Takes the worker's number directly, so 1 and 2 act as in toggleProcessing and other values
    // reach the worker unaltered. Both exports share a wrap code, so an error does not show which
    // of them was called.
    runOnWorker(0x1fb1bc9e, out, worker, [&](LibkoraVideoWorker& w) { w.toggleProcessing(stream_id, kind); });
}

VULTEX_API void VULTEX_FN(VideoWorker_setDatabase)(void* worker, int32_t acceleration, int32_t elements_count,
                                                  const uint64_t* element_ids, const uint64_t* person_ids,
                                                  void* const* templates, const float* distance_thresholds,
                                                  void** out) {
    runOnWorker(0xbf634cad, out, worker, [&](LibkoraVideoWorker& w) {
        // Each template handle is checked for its kind; null ones are the worker's to refuse.
        std::vector<const Template*> entries;
        // With a null array or a count of zero or less no handle is read. The count itself still
        // goes to the worker unchanged, so judging it is left to setDatabase.
        if (templates && elements_count > 0) {
            for (int32_t i = 0; i < elements_count; ++i) {
                // A null handle keeps its slot so that the entries stay aligned with the ids and
                // thresholds: handles A, null, B give three entries with null at index 1. A handle
                // of the wrong kind throws here, before setDatabase is called, so a partly checked
                // list never reaches the worker.
                entries.push_back(templates[i] ? &fromHandle<Template>(templates[i], kTemplateHandle) : nullptr);
            }
        }
        // A missing array is passed on as null. An empty vector's data() may be null too, so the
        // worker cannot rely on telling a missing array from an empty one. The vector ends with
        // this operation, so its address is valid only during the call.
        w.setDatabase(acceleration, elements_count, element_ids, person_ids, templates ? entries.data() : nullptr,
                      distance_thresholds);
    });
}

VULTEX_API void VULTEX_FN(VideoWorker_setParameter)(void* worker, const char* param_name, double value, void** out) {
    runOnWorker(0xb7f41ac2, out, worker, [&](LibkoraVideoWorker& w) {
        // Must come before the std::string is built, because constructing one from a null pointer
        // is undefined. Only null is stopped here; a zero-length name goes on to the worker.
        QEL_ASSERT_EXPLAINED(param_name, 0x812e44db, "parameter name cannot be empty", "");
        w.setParameter(std::string(param_name), value);
    });
}

VULTEX_API const void* VULTEX_FN(VideoWorker_poolTrackResults)(void* worker, int32_t timeout, void** out) {
    return runOnWorker<const void*>(0xd44c51d2, out, worker, [&](LibkoraVideoWorker& w) -> const void* {
        // The conversion to apiObject has to come before the pointer becomes void: a base class
        // can lie at a different address than the whole object, and code that turns the handle
        // back into an apiObject needs the base's address.
        return static_cast<const apiObject*>(w.poolTrackResults(timeout));
    });
}

}  // extern "C"
