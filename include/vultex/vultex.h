/* vultex: the object interface's flat C functions.
 *
 * Every handle is the address of a library object (void*). Functions that can fail take,
 * as their last argument, the address of an exception handle: on entry it is set to null,
 * on failure to a new error object that the caller reads with apiException_code and
 * apiException_what and frees with apiObject_destructor. A null exception-handle address
 * makes the function return zero without doing anything.
 * A null handle fails with 0x4e554c4c ("Assertion 'handle' failed"); a handle of another kind,
 * or of an object released, with the code of the kind that was due: sample 0x6001ae69, capturer
 * 0x1fb41270, template 0x2b086de7, templates index 0x610f8926, recognizer 0x3b9e6d16, service
 * 0x9fe2b567 (0x4b494e44 for the block and dynamic-index functions), camera calibrator
 * 0xa7f5e603, video worker 0x3f5a9c61, any other kind (estimators, records, ContextTemplates,
 * dynamic template indexes, Contexts, blocks) 0x4b494e44.
 * Once loaded, the library stays loaded: dlclose does not unload it, and nothing of its own is
 * destroyed at exit. */
#ifndef VULTEX_VULTEX_H
#define VULTEX_VULTEX_H

#include <stdint.h>

#define VULTEX_PREFIX __9c2e61b07d5a4f38b1e04c7d2a96f5e3_vultex_v3_
#define VULTEX_CONCAT_(a, b) a##b
#define VULTEX_CONCAT(a, b) VULTEX_CONCAT_(a, b)
/* The exported name of an object-interface function: VULTEX_FN(VultexService_constructor2). */
#define VULTEX_FN(name) VULTEX_CONCAT(VULTEX_PREFIX, name)
#define VULTEX_STRINGIFY_(x) #x
#define VULTEX_STRINGIFY(x) VULTEX_STRINGIFY_(x)
/* The exported name as a string, for dlsym. */
#define VULTEX_FN_NAME(name) VULTEX_STRINGIFY(VULTEX_FN(name))

#define VULTEX_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Caller byte streams: an opaque stream pointer with a callback. */
typedef void (*vultex_read_func)(void* stream, void* buffer, uint64_t bytes);
typedef void (*vultex_write_func)(void* stream, const void* buffer, uint64_t bytes);

/* Error objects and release. apiObject_destructor frees an object the library handed out as the
 * caller's; null, an address that is no live object, an object freed before and a video worker's
 * record (never released) are left alone. Of several releases of one object at once (from
 * several threads), one frees it and the others leave it alone; so do ContextTemplate_destructor,
 * DynamicTemplateIndex_destructor and QELException_deleteException. A freed object's address is
 * given to no new object of these kinds (error objects, samples, templates, every other) before at
 * least 64 later releases (about 4,000 when objects come and go at many addresses): until then a
 * second release of it frees nothing; after that its address may name a new object.
 * The contracts every kind of object keeps (the service, samples, capturers, templates, templates
 * indexes, recognizers, every estimator and liveness estimator, the calibrator, video workers and
 * their records, ContextTemplates, dynamic indexes of both kinds, blocks of both factories, error
 * objects), but Contexts, which one thread at a time uses, destroy included (see the Contexts
 * below):
 * Threads: any number of threads may call one object at once, and each call answers as it would
 * alone, with its own error, or is refused at once with its kind's busy error (its code in the
 * kind's section) when the kind serves one call at a time: capturers, recognizers, the calibrator,
 * every estimator and liveness estimator but the face-quality one, the synchronous dynamic index's
 * calls on its templates, blocks. The other kinds serve any number of calls at once: samples,
 * templates, templates indexes, the face-quality estimator, video workers and their records,
 * ContextTemplates, the asynchronous dynamic index, error objects, the service.
 * Releases: an object may be released while other threads are inside calls on it, or on what it
 * lends (a video worker's records; blocks, dynamic indexes and video workers through their own
 * destroy functions). The release waits until those calls have returned, then frees the object,
 * and every later call is refused as the handle of a released object (a record's with 0x4b494e44
 * once its worker is released).
 * Callbacks: a release from inside a call on the same object (from a callback that call makes: a
 * write_func, a capture's or a sample's function) returns at once, and the object is freed when
 * that call returns.
 * Indexes shared between trees: an index a Context holds (the one TEMPLATE_INDEX publishes in
 * "template_index" and its copies, or a dynamic index put by QELContext_putDynamicTemplateIndex)
 * may be reached from several trees on several threads at once: matcher blocks may search it while
 * one thread adds to it (a TEMPLATE_INDEX block, or DynamicTemplateIndex add, remove, concatenate),
 * each tree used by one thread. This holds for both kinds of index (TEMPLATE_INDEX's "is_async":
 * false, the default, and true; a dynamic index's "async"): a change of the synchronous kind waits
 * for the searches visiting it and holds the next ones back until it ends; the asynchronous kind
 * lets searches run beside its adds and also takes adds from several threads at once.
 * An error object's text (apiException_what) is valid until the object is released.
 * Exit, for every function that hands out a new object (the service's create* functions, sample
 * loading, captures, templates, indexes, ContextTemplates, Contexts, blocks, createByConfig) but
 * the service's constructors, InternalImageBuffer's and error objects: the exit (a return from
 * main, or exit called by any thread) first waits for the creations under way (10 s at most,
 * shared with the video workers' stop below; a capture's ends before its samples function is
 * called); a creation begun after that fails with "error creating <kind>: the program is exiting"
 * (0x7c2e5a13; a capture's kind is RawSample, and its samples are then not handed out;
 * createByConfig's block holds that error) and its object is left as it is. When that wait, or one
 * of the video workers' stop below, runs out with a creation, a call, a worker's thread or a
 * release still running, the exit goes no further: stdio is flushed and the process ends there
 * with the exit's status, without the remaining exit handlers and destructors of statics, so that
 * nothing is destroyed under what still runs. The library opens its ONNX runtime as it loads, so
 * that what the runtime's libraries build at first use is destroyed at exit only after that wait,
 * whichever thread exits.
 * Fork, for every object the library hands out: in a child made by fork, an object made before the
 * fork is its parent's. Its release (apiObject_destructor, or its own destroy function) takes it
 * out of use and returns at once: its handle is refused from then on (a video worker's records'
 * too, with 0x4b494e44), and nothing of it is freed, joined or waited for (a call a thread of the
 * parent had in progress at the fork never returns in the child). Contexts, which own no threads
 * and count no calls, are freed as in the parent. A call that needs the object's threads (the
 * threads the parent started are not in the child) fails at once with 0x5f0a4b21, "... was made
 * before a fork: its threads run only in the process that made it": every call on a video worker,
 * a capture of a capturer that tracks or detects on threads of its own, a search of a templates
 * index made with search threads, every call on an asynchronous index (a dynamic index's "async",
 * TEMPLATE_INDEX's "is_async": its merge thread takes the locks its calls take), by its functions
 * or by blocks, a run of a block or network on worker threads. Other calls on such objects work as
 * in the parent (one a thread of the parent was calling at the fork may stay busy). Objects the
 * child makes are its own. */
VULTEX_API int32_t VULTEX_FN(apiException_code)(void* exception);
VULTEX_API const char* VULTEX_FN(apiException_what)(void* exception);
VULTEX_API void VULTEX_FN(apiObject_destructor)(void* object);

/* Service. The configuration directory is the installation's conf/vultex folder
 * (<root>/conf/vultex, not the root): a path that names no folder is refused, named, with
 * 0x4fc4b5ba (nothing there) or 0x4fc4b5bb (not a folder), a folder that holds no configuration
 * file (no .xml or .yml file: the root, <root>/conf) with 0x4fc4b5bc; a null one with 0x4fc4b5b9. */
VULTEX_API void* VULTEX_FN(VultexService_constructor2)(const char* conf_dir, const char* unused1,
                                                      const char* unused2, void** out_exception);
VULTEX_API void* VULTEX_FN(VultexService_constructor3)(void* unused0, const char* conf_dir, const char* unused1,
                                                      const char* unused2, void** out_exception);
VULTEX_API void* VULTEX_FN(VultexService_constructor4)(const char* conf_dir, const char* unused1,
                                                      const char* unused2, void** out_exception);
VULTEX_API void* VULTEX_FN(VultexService_constructor5)(void* unused0, const char* conf_dir, const char* unused1,
                                                      const char* unused2, void** out_exception);
/* Writes "3.25.00" (7 bytes) with one call of write_func. */
VULTEX_API void VULTEX_FN(get_version)(void* stream, vultex_write_func write_func, void** out_exception);
/* Non-zero keeps loaded models cached; zero clears every algorithm cache. */
VULTEX_API void VULTEX_FN(VultexService_toggleAlgorithmsCacheKepp)(int32_t keep, void** out_exception);

/* Callback records of the video worker: 47 slots of 64 bits. A record stays the worker's: the
 * caller never releases it (apiObject_destructor leaves it alone and it stays readable). */
VULTEX_API int64_t VULTEX_FN(StructStorage_get_int64)(void* record, int32_t field_id, void** out_exception);
VULTEX_API double VULTEX_FN(StructStorage_get_double)(void* record, int32_t field_id, void** out_exception);
VULTEX_API void* VULTEX_FN(StructStorage_get_pointer)(void* record, int32_t field_id, void** out_exception);

/* Writes into a stream the library handed to one of the caller's callbacks, while that callback
 * runs. Any other stream (null, one whose callback has returned, an address the library never
 * handed out) is ignored; a null buffer is refused: the refusal is written in its place, so the
 * callback fails with it as its error. */
VULTEX_API void VULTEX_FN(VideoWorker_errStreamWriteFunc)(void* stream, const void* buffer, uint64_t bytes);

/* The video worker's trampolines: the caller's C functions that receive its events, always on the
 * worker's one callback thread and never two at once. Arguments: an error stream (a failure of the
 * trampoline is reported by writing text into it with VideoWorker_errStreamWriteFunc), the caller's
 * own pointer given to VideoWorker_setThisVW, the event's record (read with StructStorage_get_*; it
 * and its arrays live only during the call), then for each callback table of the kind a count and
 * two arrays of that many pointers, the registered functions and their user data (both null when the
 * count is 0). Tables: tracking (plain, U), template created (plain, U), match found (plain, Ext, U),
 * tracking lost (plain, U), STI person outdated (U). A trampoline is called only while a callback of
 * its kind is registered (in any of its tables): without one, its events are not delivered (once
 * VideoWorker_poolTrackResults has been called they are kept for it). */
typedef void (*vultex_tracking_trampoline)(void* err_stream, void* this_vw, const void* data, int32_t count,
                                           void* const* funcs, void* const* user_data, int32_t count_u,
                                           void* const* funcs_u, void* const* user_data_u);
typedef void (*vultex_template_created_trampoline)(void* err_stream, void* this_vw, const void* data,
                                                   int32_t count, void* const* funcs, void* const* user_data,
                                                   int32_t count_u, void* const* funcs_u,
                                                   void* const* user_data_u);
typedef void (*vultex_match_found_trampoline)(void* err_stream, void* this_vw, const void* data, int32_t count,
                                              void* const* funcs, void* const* user_data, int32_t count_ext,
                                              void* const* funcs_ext, void* const* user_data_ext,
                                              int32_t count_u, void* const* funcs_u, void* const* user_data_u);
typedef void (*vultex_tracking_lost_trampoline)(void* err_stream, void* this_vw, const void* data,
                                                int32_t count, void* const* funcs, void* const* user_data,
                                                int32_t count_u, void* const* funcs_u, void* const* user_data_u);
typedef void (*vultex_sti_person_outdated_trampoline)(void* err_stream, void* this_vw, const void* data,
                                                      int32_t count_u, void* const* funcs_u,
                                                      void* const* user_data_u);

/* The records the trampolines receive, read by field number with StructStorage_get_int64 (i),
 * StructStorage_get_double (d) and StructStorage_get_pointer (p); an array holds one entry per
 * sample or result, in order.
 * - Tracking, one event per reported frame of a stream: 0 stream id, 1 frame id, 2 n (i); 3 array
 *   of n RawSample pointers; arrays of n int32: 4 weak (0 or 1), 21 good light and blur, 22 good
 *   angles, 23 detector confirmed, 24 depth liveness, 25 good face size, 37 infrared liveness,
 *   38 active-liveness check, 39 active-liveness verdict, 28 age and gender set, 29 gender, 30 age
 *   class, 32 emotions set, 33 emotions count; arrays of n float: 5 quality, 31 age in years,
 *   40 active-liveness progress; 34 (float) and 35 (int32) the emotion confidences and ids of all
 *   samples one after the other, counts as field 33 says (null when there are none). Fields 3 to
 *   40 are 0 when n is 0.
 * - Template created: 0 stream id, 1 frame id (i); 3 the sample (RawSample); 6 its quality (d);
 *   7 the Template made from it.
 * - Match found: fields 0 to 7 as template created; 8 n results (i); 9 person ids and 10 element
 *   ids (arrays of uint64); 11 distances, 12 false-accept rates, 13 false-reject rates, 36 scores
 *   (arrays of float). A search without a match has person and element id 2^64 - 1.
 * - Tracking lost, one per track that ended: 0 stream id, 20 track id, 14 first frame id, 15 last
 *   frame id the detector confirmed, 17 frame id of the best sample (i); 16 best quality (d); 3 the
 *   best sample (RawSample) and 7 its Template, each null when the track has none; 27 short-time-
 *   identification person set (0 or 1), 26 that person's id (i). The first frame is the frame the
 *   face was first found on: a detection reaches back over the frames it took (up to
 *   max_frame_delay_store), so it can come before the track's first tracking event (on
 *   opencv-doc's Megamind clip a face found on frame 2 was first reported in the event of frame
 *   4). A lost event can come for a track that no tracking event showed: its tracking events
 *   dropped, or its frames not taken in or trimmed (see below).
 * - STI person outdated: 0 stream id, 26 the person's id (i).
 * Track ids are the tracker's, which also numbers the faces it drops before reporting them (a
 * detection it does not confirm, a second box on a face it follows): ids of tracks never reported
 * are skipped.
 * Release: every RawSample of field 3 and every Template of field 7 is a new object of the caller,
 * valid after the call and released with apiObject_destructor; nothing else in a record is. A
 * sample holds the whole frame it was found in: samples kept or never released hold their frames
 * (about 26 MiB a second on one 24 fps stream of 720 x 528).
 * A slow callback: events are delivered one at a time on one thread, so a callback slower than the
 * frames delays every later event. With need_stable_results 0 (a key of the worker file, 0 in the
 * installed one) the worker keeps that delay short: it times each kind's callbacks, and a stream's
 * new tracking event drops the stream's oldest one waiting once the tracking events waiting would
 * take the callbacks more than 0.5 s, or 16 of the stream's wait. Template-created, match-found,
 * tracking-lost and STI events are never dropped: while those waiting would take the callbacks
 * more than 0.5 s, or 16 of a stream's wait, a stream with one of them waiting takes no frame in:
 * VideoWorker_addVideoFrame returns the frame's id but the frame gets no event, and the frames the
 * stream's tracking took in before are reported without waiting for later ones. Frames trimmed
 * from a stream's full frame queue (max_frames_queue_size, the tracking behind the frames) get no
 * event either. Each of the three is counted and stored as an error while it happens
 * (VideoWorker_checkExceptions; the message starts "VideoWorker: " and the count): the first of a
 * burst at once, then at most one every 2 s while it goes on, with the codes named below.
 * tools/slow_callback_figures measured it on opencv-doc's Megamind clip fed at its rate for 60 s,
 * the callback of one kind taking 200 ms and the others fast, on four otherwise idle cores: the
 * largest resident memory against the run with every callback fast, on one stream, tracking +1
 * MiB, template created +2, match found +3, tracking lost +1, STI 0; on four streams +2, -21, -19,
 * +3, +7. Tracking events after the first 5 s came, on one stream, at most 0.64 s late with the
 * slow tracking callback, 1.23 s with the slow template-created or match-found one, 0.46 and 0.27
 * s with the slow tracking-lost or STI one, 0.12 s with every callback fast; on four streams 0.90,
 * 2.19, 2.18, 2.14, 0.84 and 0.58 s (95th percentiles 0.28, 1.86, 2.00, 1.11, 0.38, 0.30 s).
 * The memory is held at a cost in frames: a slow template-created or match-found callback keeps
 * the stream's intake closed most of the time. Measured by the same tool (frames not taken in
 * and tracking events among the frames added, 60 s, on eight cores shared with other engineers'
 * builds and tests, load averages 42 to 86): with the template-created callback taking 200 ms,
 * on one stream 75.5 % of the frames were not taken in and 22.0 % got a tracking event, on four
 * streams 92.3 % and 7.0 %; with the match-found one taking 200 ms 76.3 % and 23.2 %, on four
 * streams 92.2 % and 6.6 %; with every callback fast 92.5 % of the frames got a tracking event
 * on one stream, 63.5 % on four (the others trimmed from full frame queues, the tracking behind
 * the frames on that load). A caller avoids that cost by returning from those callbacks at once:
 * the sample and template of a record are the caller's (see Release), so a callback may hand
 * them to a thread of the caller's own, which takes the time the work needs. With
 * need_stable_results 1 nothing is dropped or left out: a callback slower than the frames makes
 * the worker's memory grow without bound, each waiting event holding its frame.
 * A processing stage slower than the streams: each sample waiting for a template holds its
 * frame, and so does each template waiting for matching. The worker file's
 * processing_queue_size_limit and matching_queue_size_limit bound them (32 each in the installed
 * file, and where the file has no such key; 0 or less written out keeps every one, and
 * need_stable_results 1 does too): past its limit the samples waiting, or a matching batch, are
 * cut to 90 % of it, keeping the samples of each stream's newest frames, the streams taken in
 * turn. A cut sample gets no template and a cut template is not searched, so under load which
 * samples a track's templates are built from changes: when the task of a track's best sample is
 * cut, that sample gets none, the track's template-created events come from its other samples,
 * its tracking-lost event has no template (field 7 null) unless a later, better sample got one,
 * and its short-time identification uses the best of the templates made; a cut template does not
 * count among the matches in a row that a match-found event needs. Each sample and template cut
 * is counted and stored as an error like the drops above, with the codes
 * VULTEX_VIDEO_WORKER_SAMPLES_LEFT_OUT and VULTEX_VIDEO_WORKER_TEMPLATES_LEFT_OUT.
 * tools/slow_callback_figures --streams 16 --callback-ms 0 with --processing 1 and 0 measured it
 * on opencv-doc's Megamind clip on sixteen streams with one processing thread, fed at the clip's
 * rate for 60 s on an eight-core machine with little else running (a build began as the run
 * without processing ended): the largest resident memory was 1329 MiB with processing and 1256
 * MiB without it, the least-squares slopes over the second half +0.28 and +0.22 MiB/s;
 * template-created events after the first 5 s came 0.15 s late (median), 0.56 s at most, tracking
 * events 0.10 and 0.18 s; 11711 samples were left out of processing and reported, none of
 * matching. On a machine loaded 24 to 71 (--seconds 120), the largest was 1519 and 1499 MiB and
 * template-created events came 0.65 s late (median), 2.66 s at most. */

/* The codes of the errors that count what the video worker left out (see above). */
enum {
    VULTEX_VIDEO_WORKER_EVENTS_DROPPED = 0x6c3d81a7,      /* tracking events dropped */
    VULTEX_VIDEO_WORKER_FRAMES_NOT_TAKEN_IN = 0x4b7e2d19, /* while the stream's events waited */
    VULTEX_VIDEO_WORKER_FRAMES_TRIMMED = 0x5a93c0e6,      /* from a stream's full frame queue */
    VULTEX_VIDEO_WORKER_SAMPLES_LEFT_OUT = 0x2e8b17d4,    /* of the full processing queue */
    VULTEX_VIDEO_WORKER_TEMPLATES_LEFT_OUT = 0x7f1c5a3b   /* of a full matching batch */
};

/* The field numbers of the callback records above, for StructStorage_get_*. */
enum {
    VULTEX_RECORD_STREAM_ID = 0,
    VULTEX_RECORD_FRAME_ID = 1,
    VULTEX_RECORD_SAMPLES_COUNT = 2,
    VULTEX_RECORD_SAMPLE = 3, /* tracking: the array of samples */
    VULTEX_RECORD_WEAK = 4,
    VULTEX_RECORD_QUALITY = 5,
    VULTEX_RECORD_SAMPLE_QUALITY = 6,
    VULTEX_RECORD_TEMPLATE = 7,
    VULTEX_RECORD_RESULTS_COUNT = 8,
    VULTEX_RECORD_PERSON_IDS = 9,
    VULTEX_RECORD_ELEMENT_IDS = 10,
    VULTEX_RECORD_DISTANCES = 11,
    VULTEX_RECORD_FALSE_ACCEPT_RATES = 12,
    VULTEX_RECORD_FALSE_REJECT_RATES = 13,
    VULTEX_RECORD_FIRST_FRAME_ID = 14,
    VULTEX_RECORD_LAST_FRAME_ID = 15,
    VULTEX_RECORD_BEST_QUALITY = 16,
    VULTEX_RECORD_BEST_QUALITY_FRAME_ID = 17,
    VULTEX_RECORD_TRACK_ID = 20,
    VULTEX_RECORD_GOOD_LIGHT_AND_BLUR = 21,
    VULTEX_RECORD_GOOD_ANGLES = 22,
    VULTEX_RECORD_DETECTOR_CONFIRMED = 23,
    VULTEX_RECORD_DEPTH_LIVENESS = 24,
    VULTEX_RECORD_GOOD_FACE_SIZE = 25,
    VULTEX_RECORD_STI_PERSON_ID = 26,
    VULTEX_RECORD_STI_PERSON_SET = 27,
    VULTEX_RECORD_AGE_GENDER_SET = 28,
    VULTEX_RECORD_GENDER = 29,
    VULTEX_RECORD_AGE_CLASS = 30,
    VULTEX_RECORD_AGE_YEARS = 31,
    VULTEX_RECORD_EMOTIONS_SET = 32,
    VULTEX_RECORD_EMOTIONS_COUNT = 33,
    VULTEX_RECORD_EMOTION_CONFIDENCES = 34,
    VULTEX_RECORD_EMOTION_IDS = 35,
    VULTEX_RECORD_SCORES = 36,
    VULTEX_RECORD_INFRARED_LIVENESS = 37,
    VULTEX_RECORD_ACTIVE_LIVENESS_CHECK = 38,
    VULTEX_RECORD_ACTIVE_LIVENESS_VERDICT = 39,
    VULTEX_RECORD_ACTIVE_LIVENESS_PROGRESS = 40,
    /* The record VideoWorker_poolTrackResults returns: the latest record of each kind. */
    VULTEX_RECORD_POLLED_TRACKING = 42,
    VULTEX_RECORD_POLLED_TEMPLATE_CREATED = 43,
    VULTEX_RECORD_POLLED_MATCH_FOUND = 44,
    VULTEX_RECORD_POLLED_TRACKING_LOST = 45,
    VULTEX_RECORD_POLLED_STI_PERSON_OUTDATED = 46
};

/* The video worker. Create it with VultexService_createVideoWorker (processing_threads_count
 * threads build templates of each track's best samples with the recognizer file's method;
 * matching_threads_count above 0 turns matching on: templates are searched in the database given
 * to VideoWorker_setDatabase with that many search threads), set the caller's pointer with VideoWorker_setThisVW before the
 * first frame, add frames stream by stream from any thread, and collect errors raised on the
 * worker's threads with VideoWorker_checkExceptions (one per call). Release with
 * apiObject_destructor: its handle is refused from the release on (the "wrong video worker"
 * error); the release waits for the calls in progress on other threads (a poll still waiting for
 * its first tracking event fails with that error) and stops and joins the worker's threads.
 * Released from inside one of its callbacks, the worker delivers no further event of any kind: the
 * release joins every thread of the worker but the callback thread before it returns, and the
 * callback thread ends once that callback returns, after freeing the worker, calling nothing of
 * the caller's. So a call refused after a release means that the release has begun, not that it
 * has ended: the worker's threads may still be stopping until the release returns (released from
 * a callback, until that callback has returned).
 * The exit (a return from main, or exit called by any thread, a callback's included) waits for the
 * creations under way (of every kind: see Exit at the top) and the releases under way, and stops
 * every worker not released: its handle is refused, its threads are stopped and joined, and no
 * callback is called from then on; a callback already running is waited for. Those waits take
 * 10 s at most in all (one that runs out ends the process: see Exit at the top); a worker
 * stopped so is not freed. This is done first when the exiting
 * thread loaded the library, made an object (of any kind) or released a worker, called a worker
 * as the program's main thread, or is a worker's callback thread; exiting on any other thread, it
 * is done only after the exit handlers registered since a creation last began, or a worker was
 * last made or released, and until then the worker keeps working and calling its callbacks. The library destroys none of its own objects at exit, so the worker's
 * threads find them whole however late this is done. A child made by fork that exits leaves its
 * parent's workers alone. The program's other threads that still call the library are the
 * program's to stop before it exits.
 * A frame's tracking event arrives once the stream's next two frames have been added (three with
 * the legacy tracker), or at once while the stream takes no frame in (see slow callbacks above): a
 * stream's last frames are reported only when later frames arrive.
 * Functions returning int32_t return -1 on failure (VideoWorker_resetStream 0). */
VULTEX_API void* VULTEX_FN(VultexService_createVideoWorker)(
    void* service, vultex_tracking_trampoline tracking, vultex_template_created_trampoline template_created,
    vultex_match_found_trampoline match_found, vultex_tracking_lost_trampoline tracking_lost,
    const char* video_worker_ini_file, int32_t overridden_count, const char* const* overridden_keys,
    const double* overridden_values, const char* recognizer_ini_file, int32_t streams_count,
    int32_t processing_threads_count, int32_t matching_threads_count, void** out_exception);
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
    void** out_exception);
VULTEX_API void VULTEX_FN(VideoWorker_setThisVW)(void* worker, void* this_vw, void** out_exception);
VULTEX_API void VULTEX_FN(VideoWorker_getMethodName)(void* worker, void* name_stream, vultex_write_func write_func,
                                                    void** out_exception);
VULTEX_API int32_t VULTEX_FN(VideoWorker_getStreamsCount)(void* worker, void** out_exception);
/* The number of conveyor stages of a stream: 3 (FDA tracker) or 4 (legacy tracker). */
VULTEX_API int32_t VULTEX_FN(VideoWorker_getTrackingConveyorSize)(void* worker, int32_t stream_id,
                                                                 void** out_exception);
/* The frame's id within its stream (0, 1, 2, ...); the pixels are copied. With with_crop non-zero
 * the frame is the image_width x image_height window at (offset_x, offset_y) of a data_width x
 * data_height buffer, as for every _with_crop function; a window of no pixels (a side below 1)
 * is refused naming its size (0x3c7e5a21). */
VULTEX_API int32_t VULTEX_FN(VideoWorker_addVideoFrame)(void* worker, const void* data, int32_t image_width,
                                                       int32_t image_height, int32_t format, int32_t stream_id,
                                                       void** out_exception);
VULTEX_API int32_t VULTEX_FN(VideoWorker_addVideoFrameWithTimestamp)(void* worker, const void* data,
                                                                    int32_t image_width, int32_t image_height,
                                                                    int32_t format, int32_t stream_id,
                                                                    uint64_t timestamp_microsec,
                                                                    void** out_exception);
VULTEX_API int32_t VULTEX_FN(VideoWorker_addVideoFrameWithTimestamp_with_crop)(
    void* worker, const void* data, int32_t image_width, int32_t image_height, int32_t format, int32_t with_crop,
    int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height, int32_t stream_id,
    uint64_t timestamp_microsec, void** out_exception);
VULTEX_API void VULTEX_FN(VideoWorker_addDepthFrame)(
    void* worker, int32_t depth_map_rows, int32_t depth_map_cols, float depth_map_2_image_offset_x,
    float depth_map_2_image_offset_y, float depth_map_2_image_scale_x, float depth_map_2_image_scale_y,
    float horizontal_fov, float vertical_fov, float depth_unit_in_millimeters, const uint16_t* depth_data,
    int32_t depth_data_stride_in_bytes, int32_t stream_id, uint64_t timestamp_microsec, void** out_exception);
VULTEX_API void VULTEX_FN(VideoWorker_addIRFrame)(void* worker, int32_t ir_frame_rows, int32_t ir_frame_cols,
                                                 float ir_frame_2_image_offset_x, float ir_frame_2_image_offset_y,
                                                 float ir_frame_2_image_scale_x, float ir_frame_2_image_scale_y,
                                                 float ir_horizontal_fov, float ir_vertical_fov,
                                                 const void* ir_frame_data, int32_t ir_data_stride_in_bytes,
                                                 int32_t stream_id, uint64_t timestamp_microsec,
                                                 void** out_exception);
VULTEX_API void VULTEX_FN(VideoWorker_resetTrackerOnStream)(void* worker, int32_t stream_id, void** out_exception);
/* Forgets the stream's tracks and pending events: returns one more than the largest track id the
 * stream has produced (its later ids are at least that); the next frame's id is the threshold
 * below which nothing more of the stream is reported. Not from inside a callback. */
VULTEX_API int32_t VULTEX_FN(VideoWorker_resetStream)(void* worker, int32_t stream_id, void** out_exception);
VULTEX_API void VULTEX_FN(VideoWorker_checkExceptions)(void* worker, void** out_exception);
/* Callbacks, by id (from 1): stored for the trampoline of their kind, which calls them; a
 * callback must not add or remove callbacks of the kind it receives. */
VULTEX_API int32_t VULTEX_FN(VideoWorker_addTrackingCallback)(void* worker, void* callback, void* user_data,
                                                             void** out_exception);
VULTEX_API int32_t VULTEX_FN(VideoWorker_addTrackingCallbackU)(void* worker, void* callback, void* user_data,
                                                              void** out_exception);
VULTEX_API int32_t VULTEX_FN(VideoWorker_addTemplateCreatedCallback)(void* worker, void* callback, void* user_data,
                                                                    void** out_exception);
VULTEX_API int32_t VULTEX_FN(VideoWorker_addTemplateCreatedCallbackU)(void* worker, void* callback,
                                                                     void* user_data, void** out_exception);
VULTEX_API int32_t VULTEX_FN(VideoWorker_addMatchFoundCallback)(void* worker, void* callback, void* user_data,
                                                               void** out_exception);
VULTEX_API int32_t VULTEX_FN(VideoWorker_addMatchFoundCallbackExt)(void* worker, void* callback, void* user_data,
                                                                  void** out_exception);
VULTEX_API int32_t VULTEX_FN(VideoWorker_addMatchFoundCallbackU)(void* worker, void* callback, void* user_data,
                                                                void** out_exception);
VULTEX_API int32_t VULTEX_FN(VideoWorker_addTrackingLostCallback)(void* worker, void* callback, void* user_data,
                                                                 void** out_exception);
VULTEX_API int32_t VULTEX_FN(VideoWorker_addTrackingLostCallbackU)(void* worker, void* callback, void* user_data,
                                                                  void** out_exception);
VULTEX_API int32_t VULTEX_FN(VideoWorker_addStiPersonOutdatedCallbackU)(void* worker, void* callback,
                                                                       void* user_data, void** out_exception);
VULTEX_API void VULTEX_FN(VideoWorker_removeTrackingCallback)(void* worker, int32_t callback_id,
                                                             void** out_exception);
VULTEX_API void VULTEX_FN(VideoWorker_removeTemplateCreatedCallback)(void* worker, int32_t callback_id,
                                                                    void** out_exception);
VULTEX_API void VULTEX_FN(VideoWorker_removeMatchFoundCallback)(void* worker, int32_t callback_id,
                                                               void** out_exception);
VULTEX_API void VULTEX_FN(VideoWorker_removeTrackingLostCallback)(void* worker, int32_t callback_id,
                                                                 void** out_exception);
VULTEX_API void VULTEX_FN(VideoWorker_removeStiPersonOutdatedCallback)(void* worker, int32_t callback_id,
                                                                      void** out_exception);
/* Non-zero enables template processing of the stream, zero disables it. */
VULTEX_API void VULTEX_FN(VideoWorker_toggleProcessing)(void* worker, int32_t stream_id, int32_t enabled,
                                                       void** out_exception);
/* kind 1/2 processing on/off, 3/4 age and gender, 5/6 emotions. */
VULTEX_API void VULTEX_FN(VideoWorker_toggleSomething)(void* worker, int32_t stream_id, int32_t kind,
                                                      void** out_exception);
/* Replaces the matching database: elements_count entries in each array, templates of the worker's
 * method (the caller may release them once the call returns). A match-found event names the
 * element's person and element ids; a track matches an element nearer than its distance
 * threshold. Person id 2^64 - 1 is reserved (it marks searches without a match) and refused; any
 * other person or element id may be used. The new database is ready before the old one is
 * released; a refused call keeps the old one. Calls are serialised. */
VULTEX_API void VULTEX_FN(VideoWorker_setDatabase)(void* worker, int32_t acceleration, int32_t elements_count,
                                                  const uint64_t* element_ids, const uint64_t* person_ids,
                                                  void* const* templates, const float* distance_thresholds,
                                                  void** out_exception);
/* Only "search_k" (rounded, at least 1). */
VULTEX_API void VULTEX_FN(VideoWorker_setParameter)(void* worker, const char* param_name, double value,
                                                   void** out_exception);
/* The latest events, polled instead of delivered: field 42 the tracking record, 43 the template-
 * created record, 44 the match-found record, 45 the tracking-lost record, 46 the short-time-
 * identification person-outdated record (0 while none; 46 only with such a callback registered). timeout: waits for the first tracking event in pauses of 50 ms,
 * about timeout / 10 seconds at most (-1: no limit; a release ends the wait). The records and the samples they point to
 * are the caller's (samples and templates released with apiObject_destructor) until the next call; calls are
 * serialised. */
VULTEX_API const void* VULTEX_FN(VideoWorker_poolTrackResults)(void* worker, int32_t timeout, void** out_exception);

/* Image buffers owned by the library: the caller writes buffer_size bytes of pixels at *data
 * and passes *image_handle as a raw image's data with the buffer's format plus 0x8000. */
VULTEX_API void* VULTEX_FN(InternalImageBuffer_constructor)(int32_t width, int32_t height, int32_t format,
                                                           int32_t* buffer_size, void** data, void** image_handle,
                                                           void** out_exception);
/* Always fails: this build has no Android camera images. */
VULTEX_API void* VULTEX_FN(InternalImageBuffer_constructor_from_android_image)(void* a1, void* a2, void* a3, void* a4,
                                                                              void* a5, void* a6, void* a7, void* a8,
                                                                              void** out_exception);
/* NV21 or NV12 to B, G, R, 255 pixels (halved with downscale) written to result_buffer. */
VULTEX_API void VULTEX_FN(RawImage_convertYUV2ARGB)(const void* data, int32_t width, int32_t height, int32_t format,
                                                   int32_t with_crop, int32_t offset_x, int32_t offset_y,
                                                   int32_t data_width, int32_t data_height, int32_t downscale,
                                                   void* result_buffer, void** out_exception);
/* NV21 or NV12 to width x height x 3 bytes B, G, R; rotation 1 clockwise, 2 counter-clockwise, 3 by 180. */
VULTEX_API void VULTEX_FN(RawImage_convertYUV2RGB)(const void* data, int32_t width, int32_t height, int32_t format,
                                                  int32_t with_crop, int32_t offset_x, int32_t offset_y,
                                                  int32_t data_width, int32_t data_height, int32_t unused,
                                                  int32_t rotation, void* result_buffer, void** out_exception);
/* Packed B, G, R, A to width x height x 3 bytes R, G, B, turned as above. */
VULTEX_API void VULTEX_FN(RawImage_convertBGRA88882RGB)(const void* data, int32_t width, int32_t height,
                                                       int32_t rotation, void* result_buffer, void** out_exception);
/* Repacks YUV 4:2:0 rows stride bytes apart into NV21; resultSize must be 2 * width * height - 2.
 * A refused call writes nothing and prints its error on the standard error stream. */
VULTEX_API void VULTEX_FN(QEL_convertYUV420_888ToNV21)(const uint8_t* data, int32_t width, int32_t height,
                                                      int32_t stride, uint8_t* result, uint64_t resultSize);

/* Face samples. Coordinates are in the frame the sample was found in. Landmarks reach the
 * caller as x, y, z floats per point through a callback valid only during the call. */
typedef void (*vultex_landmarks_func)(void* result, const float* points, uint64_t count);
VULTEX_API void VULTEX_FN(RawSample_getRectangle)(void* sample, int32_t* x, int32_t* y, int32_t* width,
                                                 int32_t* height, void** out_exception);
VULTEX_API void VULTEX_FN(RawSample_getLandmarks)(void* sample, void* result, vultex_landmarks_func func,
                                                 void** out_exception);
VULTEX_API void VULTEX_FN(RawSample_getIrisLandmarks)(void* sample, void* result, vultex_landmarks_func func,
                                                     void** out_exception);
VULTEX_API void VULTEX_FN(RawSample_getLeftEye)(void* sample, float* x, float* y, void** out_exception);
VULTEX_API void VULTEX_FN(RawSample_getRightEye)(void* sample, float* x, float* y, void** out_exception);
/* Degrees. */
VULTEX_API void VULTEX_FN(RawSample_getAngles)(void* sample, float* yaw, float* pitch, float* roll,
                                              void** out_exception);
VULTEX_API int32_t VULTEX_FN(RawSample_getID)(void* sample, void** out_exception);
/* 0 frontal, 1 left profile, 2 right profile. */
VULTEX_API int32_t VULTEX_FN(RawSample_getType)(void* sample, void** out_exception);
VULTEX_API float VULTEX_FN(RawSample_getScore)(void* sample, void** out_exception);
/* Cannot fail for a sample: the exception handle is written only for a null sample. */
VULTEX_API float VULTEX_FN(RawSample_getFaceVisibilityScore)(void* sample, void** out_exception);
/* Cut types: 0 base, 1 full frontal, 2 token frontal. Corners x, y: top-left, bottom-left,
 * bottom-right, top-right. */
VULTEX_API void VULTEX_FN(RawSample_getFaceCutRectangle)(void* sample, int32_t cut_type, float* corners,
                                                        void** out_exception);
/* Image formats: 0 JPEG, 1 PNG, 2 TIFF, 3 BMP. */
VULTEX_API void VULTEX_FN(RawSample_save)(void* sample, void* stream, vultex_write_func write_func,
                                         int32_t format, void** out_exception);
VULTEX_API void VULTEX_FN(RawSample_save_without_image)(void* sample, void* stream, vultex_write_func write_func,
                                                       double space_translation_x, double space_translation_y,
                                                       double space_scale, void** out_exception);
VULTEX_API int32_t VULTEX_FN(RawSample_getFrameID)(void* sample, void** out_exception);
VULTEX_API int32_t VULTEX_FN(RawSample_hasOriginalImage)(void* sample, void** out_exception);
/* The stored frame's pixels, valid while the sample lives; no copy. */
VULTEX_API void VULTEX_FN(RawSample_getOriginalImage)(void* sample, int32_t* rows, int32_t* cols, int32_t* format,
                                                     const void** data, void** out_exception);
/* color_model: -1 encoded in `format`, 0 gray, 1 RGB, 2 BGR (raw pixels, rows without gaps). */
VULTEX_API void VULTEX_FN(RawSample_cutFaceImage)(void* sample, void* stream, vultex_write_func write_func,
                                                 int32_t* width, int32_t* height, int32_t format,
                                                 int32_t color_model, int32_t cut_type, void** out_exception);
/* The cut taken from the caller's frame (the one the sample came from), encoded in `format`. */
VULTEX_API void VULTEX_FN(RawSample_cutFaceImage_original_raw_image)(void* sample, const void* data, int32_t width,
                                                                    int32_t height, int32_t raw_format,
                                                                    void* stream, vultex_write_func write_func,
                                                                    int32_t format, int32_t cut_type,
                                                                    void** out_exception);
VULTEX_API void VULTEX_FN(RawSample_cutFaceImage_original_raw_image_with_crop)(
    void* sample, const void* data, int32_t width, int32_t height, int32_t raw_format, int32_t with_crop,
    int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height, void* stream,
    vultex_write_func write_func, int32_t format, int32_t cut_type, void** out_exception);
VULTEX_API void* VULTEX_FN(RawSample_downscaleToPreferredSize)(void* sample, void** out_exception);
/* A new Context in the processing blocks' face layout, freed with QELContext_destroy. */
VULTEX_API void* VULTEX_FN(RawSample_toContext)(void* sample, void** out_exception);

/* Loading saved samples: with their stored image, or on the caller's raw or encoded image. */
VULTEX_API void* VULTEX_FN(VultexService_loadRawSample)(void* service, void* stream, vultex_read_func read_func,
                                                       void** out_exception);
VULTEX_API void* VULTEX_FN(VultexService_loadRawSampleWithoutImage_raw_image)(
    void* service, void* stream, vultex_read_func read_func, const void* data, int32_t width, int32_t height,
    int32_t format, int32_t with_crop, int32_t offset_x, int32_t offset_y, int32_t data_width,
    int32_t data_height, double space_translation_x, double space_translation_y, double space_scale,
    void** out_exception);
VULTEX_API void* VULTEX_FN(VultexService_loadRawSampleWithoutImage_encoded_image)(
    void* service, void* stream, vultex_read_func read_func, const void* data, int32_t data_size,
    double space_translation_x, double space_translation_y, double space_scale, void** out_exception);

/* Capturers, made from a configuration file with numeric overrides. A capture hands its new
 * samples (each freed with apiObject_destructor) to func once; the array lives only during the call.
 * A model file the configuration names that cannot be opened is refused at creation, named by its
 * path: the ULD detector's with 0xbca0be1d, the mesh or FDA fitter's with 0x957d9994. */
typedef void (*vultex_samples_func)(void* result, void** samples, uint64_t count);
VULTEX_API void* VULTEX_FN(VultexService_createCapturerE)(void* service, const char* ini_file,
                                                         int32_t overridden_count, const char* const* overridden_keys,
                                                         const double* overridden_values, void** out_exception);
VULTEX_API void VULTEX_FN(Capturer_capture_raw_image)(void* capturer, const void* data, int32_t width, int32_t height,
                                                     int32_t format, void* result, vultex_samples_func func,
                                                     void** out_exception);
VULTEX_API void VULTEX_FN(Capturer_capture_raw_image_with_crop)(void* capturer, const void* data, int32_t width,
                                                               int32_t height, int32_t format, int32_t with_crop,
                                                               int32_t offset_x, int32_t offset_y, int32_t data_width,
                                                               int32_t data_height, void* result,
                                                               vultex_samples_func func, void** out_exception);
VULTEX_API void VULTEX_FN(Capturer_capture_encoded_image)(void* capturer, const void* data, int32_t data_size,
                                                         void* result, vultex_samples_func func, void** out_exception);
/* Eyes: x and y of the first (left) eye, then of the second. */
VULTEX_API void* VULTEX_FN(Capturer_manualCapture_raw_image_eyes_points)(void* capturer, const void* data,
                                                                        int32_t width, int32_t height, int32_t format,
                                                                        float x1, float y1, float x2, float y2,
                                                                        void** out_exception);
VULTEX_API void* VULTEX_FN(Capturer_manualCapture_raw_image_eyes_points_with_crop)(
    void* capturer, const void* data, int32_t width, int32_t height, int32_t format, int32_t with_crop,
    int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height, float x1, float y1, float x2,
    float y2, void** out_exception);
/* Points: points_count x, y, z floats. */
VULTEX_API void* VULTEX_FN(Capturer_manualCapture_raw_image_points_vector)(void* capturer, const void* data,
                                                                          int32_t width, int32_t height,
                                                                          int32_t format, const float* points,
                                                                          int32_t points_count, void** out_exception);
VULTEX_API void* VULTEX_FN(Capturer_manualCapture_raw_image_points_vector_with_crop)(
    void* capturer, const void* data, int32_t width, int32_t height, int32_t format, int32_t with_crop,
    int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height, const float* points,
    int32_t points_count, void** out_exception);
VULTEX_API void* VULTEX_FN(Capturer_manualCapture_encoded_image_eyes_points)(void* capturer, const void* data,
                                                                            int32_t data_size, float x1, float y1,
                                                                            float x2, float y2, void** out_exception);
VULTEX_API void* VULTEX_FN(Capturer_manualCapture_encoded_image_points_vector)(void* capturer, const void* data,
                                                                              int32_t data_size, const float* points,
                                                                              int32_t points_count,
                                                                              void** out_exception);
VULTEX_API void VULTEX_FN(Capturer_resetHistory)(void* capturer, void** out_exception);
/* 0 frontal, 1 left profile, 2 right profile; -1 on failure. */
VULTEX_API int32_t VULTEX_FN(Capturer_getType)(void* capturer, void** out_exception);
VULTEX_API void VULTEX_FN(Capturer_setParameter)(void* capturer, const char* param_name, double value,
                                                void** out_exception);

/* The camera calibrator, made without a configuration and freed with apiObject_destructor. One
 * object serves one call at a time: a call made while another runs on it fails (0xdf47e925).
 * Pattern types: 0 chessboard (width x height inner corners), 1 symmetric circle grid, 2
 * asymmetric circle grid. Points cross as x, y float pairs, width x height of them, in the
 * order OpenCV's finders give. */
VULTEX_API void* VULTEX_FN(VultexService_createCameraCalibrator)(void* service, void** out_exception);
/* Starts a new calibration: image sides 1 to 32767, pattern type 0 to 2, pattern sides at least 3
 * (and no more points than the image has pixels). The four flags (non-zero is true) fix the
 * aspect ratio, zero the tangential distortion, fix the principal point, fix k3. Drops the
 * accepted views and the coverage; camera parameters, calibrated or loaded, stay until
 * calibrate or a successful load replaces them. */
VULTEX_API void VULTEX_FN(CameraCalibrator_initCalibration)(void* calibrator, int32_t image_width,
                                                           int32_t image_height, int32_t pattern_type,
                                                           int32_t pattern_width, int32_t pattern_height,
                                                           int32_t fix_aspect_ratio, int32_t zero_tangent_dist,
                                                           int32_t fix_principal_point, int32_t fix_k3,
                                                           void** out_exception);
/* Finds the pattern on the image's gray form (chessboard corners refined to sub-pixel in a window
 * of at most 23 x 23 pixels that stays inside the squares meeting at the corner, circle grids by
 * OpenCV's grid finder). An image whose larger side is above 1024 is searched on a copy
 * reduced to 1024 and what is found is refined on the image; chessboards are searched after
 * OpenCV's quick check, and an image with more blobs than the grid's circles and 256 others is
 * taken as showing no circle grid: a 4,000 x 4,000 view of noise returns in a few seconds at
 * most. Writes the count of points found (0 or width x height), into pattern_out (when not
 * null, room for width x height pairs) the points, and 1 into accepted when the view was found
 * and covers a cell of the image's 8 x 8 grid that no accepted view covered (a view covers the
 * cells holding its points) or its pattern plane is turned 10 degrees or more from every
 * accepted view's, else 0. Fails before initCalibration (0x96bdc14a), on an empty image
 * (0x8c7652f8), on another size than initCalibration's. */
VULTEX_API void VULTEX_FN(CameraCalibrator_addImage)(void* calibrator, const void* data, int32_t width,
                                                    int32_t height, int32_t format, int32_t* found_points,
                                                    int32_t* accepted, float* pattern_out, void** out_exception);
VULTEX_API void VULTEX_FN(CameraCalibrator_addImage_with_crop)(void* calibrator, const void* data, int32_t width,
                                                              int32_t height, int32_t format, int32_t with_crop,
                                                              int32_t offset_x, int32_t offset_y, int32_t data_width,
                                                              int32_t data_height, int32_t* found_points,
                                                              int32_t* accepted, float* pattern_out,
                                                              void** out_exception);
/* Covered cells / 64. */
VULTEX_API float VULTEX_FN(CameraCalibrator_getPatternSpaceCoverProgress)(void* calibrator, void** out_exception);
/* Where and how to hold the pattern next, written to pattern_out. From three accepted views on
 * until calibrate first accepts them, and once every cell of the 8 x 8 grid is covered, the views
 * are judged as calibrate judges them; while calibrate would refuse them, the tip asks for the
 * tilt they lack: the pattern on the
 * calibrated camera's axis (the nominal camera's before a calibration), as large as the last
 * accepted view, tilted 35 degrees about the axis the refusal names. Otherwise, while a cell is
 * uncovered: the last accepted view's points moved so that their centre lies on the centre of the
 * uncovered cell nearest the image centre. Returns the points' count, or 0 (nothing written) when
 * no view is accepted or every cell is covered and calibrate(3) accepts the views: after a view
 * is accepted, getTip never returns 0 where calibrate(3) then refuses. */
VULTEX_API int32_t VULTEX_FN(CameraCalibrator_getTip)(void* calibrator, float* pattern_out, void** out_exception);
/* Calibrates from the accepted views, at least max(min_views, 3) of them (else 0xd716cf18); returns
 * the RMS reprojection error in pixels and keeps the camera matrix and five distortion
 * coefficients (k1, k2, p1, p2, k3, held as floats). The calibration starts from OpenCV's own
 * guess and from focal lengths of 0.5, 0.9 and 1.5 times the image's larger side, and keeps
 * OpenCV's unless another start fits with an RMS error at least 10 % lower (a lens of strong
 * distortion can lead OpenCV's start to a false minimum). Views that leave the focal length
 * undetermined are refused, the parameters kept as they were, the message naming what to add:
 * boards whose planes all turn less than 5 degrees from each other (a board turned in its own
 * plane, or slid across the picture: measured both before the calibration and with its poses, as
 * a lens's distortion makes slid boards look tilted) with 0x65c1d4b4; a calibration whose fx or
 * fy has a standard deviation above 2 % of its value with 0x3c8e51d7; boards of which none is
 * tilted 25 degrees or more about the horizontal axis, or about the vertical one, by the
 * calibrated poses (boards that face the camera, as a hand holds them, fit a false focal length
 * about as well as the true one, with a small deviation) with 0x5b2e9c71, the message naming the
 * axis and the tilt getTip asks for; parameters no camera has (the bounds of the parameters' form
 * below) with the form's code. */
VULTEX_API float VULTEX_FN(CameraCalibrator_calibrate)(void* calibrator, int32_t min_views, void** out_exception);
/* The camera-parameter form: begin label, version, image size, the 3 x 3 camera matrix,
 * coefficient count and coefficients (little-endian int32 and float values, written in one
 * write). Loading checks every count and value (non-finite refused, and values no camera has:
 * a side above 32767, fx or fy outside [L / 20, 100 L] for the larger side L, a principal point
 * more than an image size outside the image, |skew| above the focal length, a coefficient beyond
 * +-10,000); a refused form keeps the previous parameters. */
VULTEX_API void VULTEX_FN(CameraCalibrator_saveCameraParameters)(void* calibrator, void* stream,
                                                                vultex_write_func write_func, void** out_exception);
VULTEX_API void VULTEX_FN(CameraCalibrator_loadCameraParameters)(void* calibrator, void* stream,
                                                                vultex_read_func read_func, void** out_exception);
/* Undistorts a gray, BGR or RGB image of the parameters' image size into result_buffer (width x
 * height x channels bytes, the input's format). alpha in [0, 1] is the free scaling of the new
 * camera matrix: 0 keeps only valid pixels, 1 keeps every source pixel. Fails without
 * parameters, and on image sides above 32766 (0xf945e4b6). */
VULTEX_API void VULTEX_FN(CameraCalibrator_undistort)(void* calibrator, const void* data, int32_t width,
                                                     int32_t height, int32_t format, float alpha,
                                                     void* result_buffer, void** out_exception);
VULTEX_API void VULTEX_FN(CameraCalibrator_undistort_with_crop)(void* calibrator, const void* data, int32_t width,
                                                               int32_t height, int32_t format, int32_t with_crop,
                                                               int32_t offset_x, int32_t offset_y,
                                                               int32_t data_width, int32_t data_height, float alpha,
                                                               void* result_buffer, void** out_exception);

/* Recognizers, made from a recognizer configuration file with numeric overrides and freed with
 * apiObject_destructor. processing (networks loaded, templates made), matching (verify, search,
 * representative sets) and processing_less_memory_consumption are switches, non-zero true.
 * One recognizer serves one processing, one template load and one matching call at a time: a
 * concurrent second call of a kind fails at once. Match results: distance, false-accept rate,
 * false-reject rate and (the _v2 forms and the score-threshold query) score. */
VULTEX_API void* VULTEX_FN(VultexService_createRecognizer2)(void* service, const char* ini_file,
                                                           int32_t overridden_count,
                                                           const char* const* overridden_keys,
                                                           const double* overridden_values, int32_t processing,
                                                           int32_t matching,
                                                           int32_t processing_less_memory_consumption,
                                                           void** out_exception);
VULTEX_API void VULTEX_FN(Recognizer_getMethodName)(void* recognizer, void* stream, vultex_write_func write_func,
                                                    void** out_exception);
VULTEX_API void* VULTEX_FN(Recognizer_processing)(void* recognizer, void* sample, void** out_exception);
VULTEX_API void* VULTEX_FN(Recognizer_loadTemplate)(void* recognizer, void* stream, vultex_read_func read_func,
                                                    void** out_exception);
VULTEX_API void VULTEX_FN(Recognizer_verifyMatch)(void* recognizer, void* template1, void* template2,
                                                  double* distance, double* fa_r, double* fr_r,
                                                  void** out_exception);
VULTEX_API void VULTEX_FN(Recognizer_verifyMatch_v2)(void* recognizer, void* template1, void* template2,
                                                     double* distance, double* fa_r, double* fr_r, double* score,
                                                     void** out_exception);
VULTEX_API void* VULTEX_FN(Recognizer_createIndex)(void* recognizer, uint64_t templates_count, void* const* templates,
                                                   int32_t search_threads_count, void** out_exception);
/* An index of templates_count entries that hold no template yet. */
VULTEX_API void* VULTEX_FN(Recognizer_createResizableIndex)(void* recognizer, uint64_t templates_count,
                                                            int32_t search_threads_count, void** out_exception);
/* k results per query, query by query: index positions (-1 past the index size), distances,
 * false-accept and false-reject rates and (search_v2, when result_score is not null) scores. */
VULTEX_API void VULTEX_FN(Recognizer_search)(void* recognizer, int32_t acceleration, int32_t queries_count,
                                             void* const* queries, void* templates_index, uint64_t k,
                                             int64_t* result_index, float* result_distance, float* result_fa_r,
                                             float* result_fr_r, void** out_exception);
VULTEX_API void VULTEX_FN(Recognizer_search_v2)(void* recognizer, int32_t acceleration, int32_t queries_count,
                                                void* const* queries, void* templates_index, uint64_t k,
                                                int64_t* result_index, float* result_distance, float* result_fa_r,
                                                float* result_fr_r, float* result_score, void** out_exception);
VULTEX_API void VULTEX_FN(Recognizer_getROCCurvePointByDistanceThreshold)(void* recognizer, double distance_threshold,
                                                                         double* distance, double* fa_r, double* fr_r,
                                                                         void** out_exception);
VULTEX_API void VULTEX_FN(Recognizer_getROCCurvePointByDistanceThreshold_v2)(void* recognizer,
                                                                            double distance_threshold,
                                                                            double* distance, double* fa_r,
                                                                            double* fr_r, double* score,
                                                                            void** out_exception);
VULTEX_API void VULTEX_FN(Recognizer_getROCCurvePointByFAR)(void* recognizer, double desired_far, double* distance,
                                                           double* fa_r, double* fr_r, void** out_exception);
VULTEX_API void VULTEX_FN(Recognizer_getROCCurvePointByFAR_v2)(void* recognizer, double desired_far, double* distance,
                                                              double* fa_r, double* fr_r, double* score,
                                                              void** out_exception);
VULTEX_API void VULTEX_FN(Recognizer_getROCCurvePointByFRR)(void* recognizer, double desired_frr, double* distance,
                                                           double* fa_r, double* fr_r, void** out_exception);
VULTEX_API void VULTEX_FN(Recognizer_getROCCurvePointByFRR_v2)(void* recognizer, double desired_frr, double* distance,
                                                              double* fa_r, double* fr_r, double* score,
                                                              void** out_exception);
VULTEX_API void VULTEX_FN(Recognizer_getROCCurvePointByScoreThreshold)(void* recognizer, double score_threshold,
                                                                      double* distance, double* fa_r, double* fr_r,
                                                                      double* score, void** out_exception);
/* Writes set_size positions (increasing) of the templates chosen to represent the set; every
 * template whose flag is non-zero is among them. */
VULTEX_API void VULTEX_FN(Recognizer_chooseRepresentativeTemplatesSet)(void* recognizer, void* const* templates,
                                                                      const uint8_t* templates_inviolable_flags,
                                                                      int32_t templates_count,
                                                                      int32_t* choosen_set_indexes_out,
                                                                      int32_t set_size, void** out_exception);

/* Templates of the object interface (freed with apiObject_destructor). */
VULTEX_API void VULTEX_FN(Template_getMethodName)(void* templ, void* stream, vultex_write_func write_func,
                                                  void** out_exception);
VULTEX_API void VULTEX_FN(Template_save)(void* templ, void* stream, vultex_write_func write_func,
                                         void** out_exception);

/* Template indexes (freed with apiObject_destructor). TemplatesIndex_at hands out a new
 * template on the entry's stored features; reserving search memory is refused while a search
 * runs on the index. */
VULTEX_API void VULTEX_FN(TemplatesIndex_getMethodName)(void* index, void* stream, vultex_write_func write_func,
                                                        void** out_exception);
VULTEX_API uint64_t VULTEX_FN(TemplatesIndex_size)(void* index, void** out_exception);
VULTEX_API void* VULTEX_FN(TemplatesIndex_at)(void* index, int64_t position, void** out_exception);
VULTEX_API void VULTEX_FN(TemplatesIndex_reserveSearchMemory)(void* index, int64_t queries_count,
                                                              void** out_exception);

/* Templates of the processing blocks (ContextTemplate, freed only with ContextTemplate_destructor). */
VULTEX_API void VULTEX_FN(ContextTemplate_getMethodName)(void* templ, void* stream, vultex_write_func write_func,
                                                         void** out_exception);
VULTEX_API void VULTEX_FN(ContextTemplate_save)(void* templ, void* stream, vultex_write_func write_func,
                                                void** out_exception);
VULTEX_API void* VULTEX_FN(ContextTemplate_loadTemplate)(void* stream, vultex_read_func read_func,
                                                         void** out_exception);
VULTEX_API int64_t VULTEX_FN(ContextTemplate_size)(void* templ, void** out_exception);
/* A template over the Context's "blob" (shared, not copied): bytes the Context holds, as a copy of
 * a Context holds those of a buffer of allocDataPtr. A Context without "blob", or whose "blob" is
 * an address (allocDataPtr, putDataPtr) or anything else, is refused naming "blob" (0xa69cdf84). */
VULTEX_API void* VULTEX_FN(ContextTemplate_convert)(void* context, void** out_exception);
VULTEX_API void VULTEX_FN(ContextTemplate_destructor)(void* templ);

/* Dynamic template indexes (DynamicTemplateIndex: a growable index of ContextTemplate forms of one
 * method, each under a caller's uuid; freed only with DynamicTemplateIndex_destructor).
 * createDynamicTemplateIndex_1: from `count` ContextTemplates and their uuids (at least one; the
 * first fixes the method); _2: empty, from the Context's "async" (bool, false), "capacity" (any
 * number, 1000) and "model_version" (method name, "1000_1"). Capacity is address space reserved
 * at creation (about 300 bytes a template), not memory: pages are taken only as templates fill
 * them, so even ten million costs nothing until used; past it the index grows by half.
 * Threads: the synchronous kind (the default) serves one call at a time on its templates (add,
 * remove, concatenate into it, at_by_uuid, get, at_by_index, capacity): one made while another runs
 * on it fails at once (0x92a4d244); size, getMethodName and matcher blocks' searches beside its
 * changes are served at any time (see the contracts at the top). {"async": true} makes the
 * thread-safe kind: any number of threads may add, remove and search at once. Its adds go to a small copy that a background merge moves
 * into the large one: size, at_by_uuid and searches see a template at once, while capacity, get
 * and at_by_index cover merged templates only. Creation with templates, add, remove and
 * concatenate each start a merge unless one runs, and a merge that ends with templates or
 * removals waiting takes them next: soon after the last call, whatever it was, with no further
 * call, positions 0..size-1 name every template once and capacity >= size (milliseconds for
 * thousands of templates and for removals; a merge of added templates copies the large index,
 * seconds for a million). When a background merge fails, no merge starts until the next add,
 * which raises its error, named the merge's (the merge's own code, or 0x7a4e51c3 when its thread
 * could not start), and adds nothing: that add starts the merge again and may be repeated.
 * add_1/_2 take object-interface Templates of the eight block methods (method12v1000, ...,
 * method12v30m; another method is refused naming it and the eight, 0xc53c94c8), add_3/_4
 * ContextTemplates. An add (and createDynamicTemplateIndex_1) is checked whole before a template
 * is added, in both kinds: one that is refused adds nothing, and the same call with the fault
 * mended is then taken. Refused: a null array, template or uuid (as a null handle, naming it:
 * "uuids[2]"), a template of another method (0xa3851f5f, naming its position and both methods), a
 * uuid the index holds (0xa3851fcf; add_4 0xa3851fdf) or one given twice in the call (the same
 * code, naming both positions). at_by_uuid of a uuid the index does not hold fails with
 * 0xa3851f9f, at_by_index and get of a position it does not hold with 0xa3851f6f, naming it.
 * remove_1/_2 take effect at once in both kinds (size drops and the uuid may be added again
 * straight away) and ignore uuids the index does not hold; in the async kind the merge the
 * removal starts frees a removed template's position and memory, and get / at_by_index refuse
 * the position until then.
 * concatenate: `index` takes over every template of `other`, which may then only be destroyed; an
 * index with itself is refused. Other threads may still be calling `other`: the hand-over waits for
 * the calls in progress, a matcher block's search of `other` included (an add that succeeded is in
 * `index`), and every later call is refused (0x7c6e5a01). Concatenating while either index is
 * being concatenated into a third is refused (0x7c6e5a03). at_by_uuid / get: new ContextTemplates.
 * at_by_index and getMethodName write the text with one write_func call.
 * destructor: frees the index once the calls in progress on it have returned, a matcher block's
 * search of it or with it as the queries included (every later call is refused as no index,
 * 0x4b494e44, and a later search as no template index of this library: 0x5bd2d741 for
 * "template_index", 0x5bd2d744 for "queries"); a freed index's address is given to no new index
 * before at least 64 later index releases, as for blocks.
 * QELContext_putDynamicTemplateIndex stores the index's address; the Context neither frees the
 * index nor keeps it alive. The index may be destroyed while a Context holds its address (a
 * search in progress holds the destroy back, a later one is refused as above): keep it only for
 * the searches to find it. getDynamicTemplateIndex returns that address. A matcher block's
 * result "index" is a position inside one part of the index (the async kind has three): name a
 * result by its "uuid".
 * A matcher block gives each query exactly "knn" entries ("knn" an integer from 1 to 10,000,
 * 0x5bd2d745; a "template_index" that is no index 0x5bd2d747), nearest first. When the index holds
 * fewer templates than "knn", the query's other entries are filler rows: "index" -1, "uuid" "",
 * "distance" the method's largest (15311.3 for "1000_1") and "far", "frr", "score" those of the ROC
 * table's last row (far 1). A filler takes its place by that distance, so a template farther than
 * it comes after the fillers, and the async kind, searched in three parts, may give fillers before
 * such a template however many it holds.
 * A matcher block answers at most 1,000,000 entries (queries x "knn", knn at most 10,000; about
 * 0.9 GB while built): a larger answer is refused before the search, and before queries given as
 * an index are copied (0x5bd2d746). A block frees its distance buffer (up to 128 MB) after each
 * search. */
VULTEX_API void* VULTEX_FN(VultexService_createDynamicTemplateIndex_1)(void* service, void** templates,
                                                                       const char** uuids, uint64_t count,
                                                                       void* config, void** out_exception);
VULTEX_API void* VULTEX_FN(VultexService_createDynamicTemplateIndex_2)(void* service, void* config,
                                                                       void** out_exception);
VULTEX_API void VULTEX_FN(DynamicTemplateIndex_add_1)(void* index, void* templ, const char* uuid,
                                                      void** out_exception);
VULTEX_API void VULTEX_FN(DynamicTemplateIndex_add_2)(void* index, void** templates, const char** uuids,
                                                      uint64_t count, void** out_exception);
VULTEX_API void VULTEX_FN(DynamicTemplateIndex_add_3)(void* index, void* context_template, const char* uuid,
                                                      void** out_exception);
VULTEX_API void VULTEX_FN(DynamicTemplateIndex_add_4)(void* index, void** context_templates, const char** uuids,
                                                      uint64_t count, void** out_exception);
VULTEX_API void VULTEX_FN(DynamicTemplateIndex_remove_1)(void* index, const char* uuid, void** out_exception);
VULTEX_API void VULTEX_FN(DynamicTemplateIndex_remove_2)(void* index, const char** uuids, uint64_t count,
                                                         void** out_exception);
VULTEX_API void VULTEX_FN(DynamicTemplateIndex_concatenate)(void* index, void* other, void** out_exception);
VULTEX_API int64_t VULTEX_FN(DynamicTemplateIndex_size)(void* index, void** out_exception);
VULTEX_API int64_t VULTEX_FN(DynamicTemplateIndex_capacity)(void* index, void** out_exception);
VULTEX_API void* VULTEX_FN(DynamicTemplateIndex_at_by_uuid)(void* index, const char* uuid, void** out_exception);
VULTEX_API void* VULTEX_FN(DynamicTemplateIndex_get)(void* index, int64_t position, void** out_exception);
VULTEX_API void VULTEX_FN(DynamicTemplateIndex_at_by_index)(void* index, int64_t position, void* stream,
                                                            vultex_write_func write_func, void** out_exception);
VULTEX_API void VULTEX_FN(DynamicTemplateIndex_getMethodName)(void* index, void* stream,
                                                              vultex_write_func write_func, void** out_exception);
VULTEX_API void VULTEX_FN(DynamicTemplateIndex_destructor)(void* index);

/* Estimators, made from a configuration file and freed with apiObject_destructor. An age-gender,
 * emotions or quality estimator serves one call at a time: a call made while another runs on it
 * fails at once (age-gender 0x36aedc74, emotions 0x89ed48d8, quality 0xd0d8d9d2, its two forms
 * alike). A face-quality estimator serves any number of threads at once. */
VULTEX_API void* VULTEX_FN(VultexService_createAgeGenderEstimator)(void* service, const char* ini_file,
                                                                  void** out_exception);
VULTEX_API void* VULTEX_FN(VultexService_createEmotionsEstimator)(void* service, const char* ini_file,
                                                                 void** out_exception);
VULTEX_API void* VULTEX_FN(VultexService_createQualityEstimator)(void* service, const char* ini_file,
                                                                void** out_exception);
VULTEX_API void* VULTEX_FN(VultexService_createFaceQualityEstimator)(void* service, const char* ini_file,
                                                                    void** out_exception);
/* Lighting, noise, blur and flare grades, 1 best; nothing is written on failure. */
VULTEX_API void VULTEX_FN(QualityEstimator_estimateQuality)(void* estimator, void* sample, int32_t* lighting,
                                                           int32_t* noise, int32_t* blur, int32_t* flare,
                                                           void** out_exception);
/* How typical the face's texture is: 0 best, lower less typical; 0 on failure. */
VULTEX_API float VULTEX_FN(FaceQualityEstimator_estimateQuality)(void* estimator, void* sample,
                                                                void** out_exception);
/* Age class (0 under 18, 1 18 to 37, 2 37 to 55, 3 55 and over), gender (0 female, 1 male) and
 * age in years; nothing is written on failure. */
VULTEX_API void VULTEX_FN(AgeGenderEstimator_estimateAgeGender)(void* estimator, void* sample, int32_t* age,
                                                               int32_t* gender, float* age_years,
                                                               void** out_exception);
/* Writes each emotion (int32: 0 neutral, 1 happy, 2 angry, 3 surprised, 4 disgusted, 5 scared,
 * 6 sad) and its confidence (float32), most confident first, and returns their count. */
VULTEX_API int32_t VULTEX_FN(EmotionsEstimator_estimateEmotions)(void* estimator, void* sample, void* stream,
                                                                vultex_write_func write_func,
                                                                void** out_exception);

/* The face-attributes estimator (a mask, each eye's openness or a uniform background, by its
 * configuration), made from a configuration file with numeric overrides. Verdicts are 1 or 0;
 * an operation of another attribute than the configured one fails. One call at a time: a second
 * call while one runs fails at once (0x5c1f3a72). */
VULTEX_API void* VULTEX_FN(VultexService_createFaceAttributesEstimator)(void* service, const char* ini_file,
                                                                      int32_t overridden_count,
                                                                      const char* const* overridden_keys,
                                                                      const double* overridden_values,
                                                                      void** out_exception);
/* Writes the configured attribute's name (no terminating zero) in one write. */
VULTEX_API void VULTEX_FN(FaceAttributesEstimator_getTaskName)(void* estimator, void* stream,
                                                              vultex_write_func write_func, void** out_exception);
VULTEX_API void VULTEX_FN(FaceAttributesEstimator_estimateMaskedFace)(void* estimator, void* sample, int32_t* verdict,
                                                                     float* score, void** out_exception);
/* Per eye: the score (the iris model gives -1 for an eye it cannot measure) and its verdict. */
VULTEX_API void VULTEX_FN(FaceAttributesEstimator_estimateEyesOpenness)(void* estimator, void* sample,
                                                                       int32_t* left_verdict, int32_t* right_verdict,
                                                                       float* left_score, float* right_score,
                                                                       void** out_exception);

/* Liveness estimators, made from a configuration file with numeric overrides. Depth and infrared
 * verdicts: 0 not enough data (also the result of a failed call: tell them apart by the error),
 * 1 real, 2 fake. */
VULTEX_API void* VULTEX_FN(VultexService_createDepthLivenessEstimator)(void* service, const char* ini_file,
                                                                      void** out_exception);
VULTEX_API void* VULTEX_FN(VultexService_createDepthLivenessEstimatorE)(void* service, const char* ini_file,
                                                                       int32_t overridden_count,
                                                                       const char* const* overridden_keys,
                                                                       const double* overridden_values,
                                                                       void** out_exception);
VULTEX_API void* VULTEX_FN(VultexService_createIRLivenessEstimatorE)(void* service, const char* ini_file,
                                                                    int32_t overridden_count,
                                                                    const char* const* overridden_keys,
                                                                    const double* overridden_values,
                                                                    void** out_exception);
VULTEX_API void* VULTEX_FN(VultexService_createLiveness2DEstimatorE)(void* service, const char* ini_file,
                                                                    int32_t overridden_count,
                                                                    const char* const* overridden_keys,
                                                                    const double* overridden_values,
                                                                    void** out_exception);
/* A depth map of rows x cols 16-bit depths (depth_unit_in_millimeters each), rows stride bytes
 * apart (0: packed; a negative stride is refused), aligned to the sample's original image by
 * image x = offset_x + scale_x * column (the same for y); the depth camera's fields of view in
 * degrees. */
VULTEX_API int32_t VULTEX_FN(DepthLivenessEstimator_estimateLiveness)(
    void* estimator, void* sample, int32_t depth_map_rows, int32_t depth_map_cols, float offset_x, float offset_y,
    float scale_x, float scale_y, float horizontal_fov, float vertical_fov, float depth_unit_in_millimeters,
    const uint16_t* depth_data, int32_t depth_data_stride_in_bytes, void** out_exception);
/* An infrared frame of the sample's scene and pixel geometry: the luma plane of an NV21 frame of
 * rows x cols (both even), one byte a pixel, rows packed; only its first rows x cols bytes are
 * read. The six floats and the stride are not read. */
VULTEX_API int32_t VULTEX_FN(IRLivenessEstimator_estimateLiveness)(void* estimator, void* sample, int32_t ir_frame_rows,
                                                                  int32_t ir_frame_cols, float reserved_0, float reserved_1,
                                                                  float reserved_2, float reserved_3, float reserved_4,
                                                                  float reserved_5, const void* ir_frame_data,
                                                                  int32_t ir_data_stride_in_bytes,
                                                                  void** out_exception);
/* Verdict 1 real, 2 fake; the cascade's gates: 3 not computed, 4 face not fully framed, 6 turned
 * right, 7 left, 8 up, 9 down, 10 bad lighting, 11 noise, 12 blur, 13 flare (score 0). After a
 * failed call the score is untouched, and so is the cascade's verdict; the others' verdict is 0. */
VULTEX_API void VULTEX_FN(Liveness2DEstimator_estimateLiveness)(void* estimator, void* sample, int32_t* verdict,
                                                               float* score, void** out_exception);

/* Liveness of one tracked face from its consecutive frontal samples (all of one track), made
 * without a configuration and freed with apiObject_destructor. estimateLiveness gives 0 while
 * undecided, 1 for a live face, 2 for a picture, -1 on failure; a decided verdict is final. One
 * object serves one call at a time: addSample or estimateLiveness made while either runs on it
 * fails at once (0x54835bfb). */
VULTEX_API void* VULTEX_FN(VultexService_createLivenessEstimator)(void* service, void** out_exception);
VULTEX_API void VULTEX_FN(LivenessEstimator_addSample)(void* estimator, void* sample, void** out_exception);
VULTEX_API int32_t VULTEX_FN(LivenessEstimator_estimateLiveness)(void* estimator, void** out_exception);

/* Processing blocks. createByConfig makes the face-attributes estimator as a block from JSON text
 * {"config": "<configuration file path>"}; it returns a block even when construction failed, with
 * the error readable through getException (a new error object, or null): that of the calling
 * thread's last run, or the construction's before the thread's first run; runs on other threads
 * leave it alone. It
 * runs one run at a time: a second run while one runs is refused (0x5c1f3a73). createProcessingBlock
 * makes the block of a configuration Context ("unit_type", "modification", "version", optional
 * "@sdk_path"; the service's installation root otherwise). processContext runs a block on a
 * Context; processSparse runs it on the Context of a JSON text and returns the result's JSON
 * text, freed with qelFreeStr. JSON text holds no image: a block that reads "image" runs through
 * processContext, and its image results are read from the Context (see the NDARRAY form below).
 * A block of createProcessingBlock serves one thread at a time: a run (processContext,
 * processSparse) while another run of the same block has not returned is refused (0xff837ac1)
 * and leaves the Context as it was; blocks of their own run at once on as many threads.
 * destroy and destroyBlock free a block once the calls in progress on it on other threads (a run
 * of processContext or processSparse, getException) have returned; every later call is refused as
 * no block. Any other address (null, a block freed before, another kind of object) is left alone.
 * A freed block's address is given to no new block before at least 64 later block releases (about
 * 4,000 when blocks come and go at many addresses): until then its stale handle is refused as no
 * block and a second destroy frees nothing; after that the stale handle may name a new block.
 * Images: every block reads 8-bit images (RGB, values 0 to 255). A 32-bit float image reaches
 * most networks as it is, so its values must be those the block's network reads:
 *   0 to 255: FACE_DETECTOR "uld", OBJECT_DETECTOR, FACE_TEMPLATE_EXTRACTOR,
 *     QUALITY_ASSESSMENT_ESTIMATOR "estimation"; read as such, GLASSES_ESTIMATOR and
 *     EYE_OPENNESS_ESTIMATOR, which standardise their crops;
 *   0 to 1: FACE_DETECTOR "ssyv" and "ssyv_light", HUMAN_BODY_DETECTOR, FACE_FITTER "fda", the
 *     age, gender, emotion and mask blocks, HUMAN_POSE_ESTIMATOR, LIVENESS_ESTIMATOR "2d",
 *     "2d_light" and the "2d_ensemble" kinds ("2d" 1 reads 0 to 255 in its other branch, so only
 *     an 8-bit image is read right by both);
 *   -1 to 1: FACE_DETECTOR "blf_front" and "blf_back", FACE_FITTER "mesh" and "tddfa";
 *   those of its fitter: FACE_DETECTOR "plain"; of its detectors: a "cascade";
 *   8-bit only (a float image refused): LIVENESS_ESTIMATOR "2d_additional_check",
 *   QUALITY_ASSESSMENT_ESTIMATOR "assessment", PATTERN_DETECTOR.
 * Blocks that run one another (a "cascade" of detectors, a detector then a fitter) therefore need
 * 8-bit images. Every block refuses images neither 8-bit nor float, and a float image holding a
 * value that is not a finite number (0x2f6b1e01) or that lies further beyond its range than four
 * times the range's width (0x2f6b1e02, naming the range: for 0 to 1, below -4 or above 5, so a
 * 0 to 255 image given to a block of 0 to 1 is refused; for 0 to 255, below -1020 or above
 * 1275). An image of 0 to 1 given to a block of 0 to 255 reads as a dark picture and is answered.
 * AGE_ESTIMATOR refuses a model value that rounds to no age from 0 to 120 years. Detectors'
 * boxes ("bbox") are fractions of the image kept within 0 to 1 (those of FACE_DETECTOR
 * "blf_front", "blf_back" and "plain" excepted), and a detector that finds nothing leaves
 * "objects" an empty array. A face at the picture's edge gets a verdict only where the picture
 * holds what the block reads, and otherwise none: the block's key is absent (one of an earlier
 * run is removed), the call succeeds and the other faces are judged all the same ("holds"
 * allows 0.1 % of the region's area outside). EYE_OPENNESS_ESTIMATOR gives no
 * "is_left_eye_open" / "is_right_eye_open" for an eye whose region (a square about 0.85 of the
 * eye distance a side around the eye centre, reaching about 0.45 of it above) reaches past the
 * picture. AGE_ESTIMATOR, GENDER_ESTIMATOR, EMOTION_ESTIMATOR, MASK_ESTIMATOR and
 * GLASSES_ESTIMATOR give no "age", "gender", "emotions", "has_medical_mask" or "glasses" to a
 * face whose "bbox", or whose square around its "left_eye", "right_eye" and "mouth" (0.9 of the
 * eyes-to-mouth height above the eyes to 0.55 of it below the mouth, widened to a square),
 * reaches past the picture (or its last column or row); the versions that cut the box (AGE and
 * GENDER 1, EMOTION, MASK 1, GLASSES) neither to one whose "bbox" lies on the picture's edge
 * (detectors hold their boxes within the picture, so such a box is a face the edge cuts), and
 * GLASSES neither to one whose square of 1.58 times the box's mean side reaches past the picture.
 * Verdicts of these blocks on crops reaching past the picture departed from those on the whole
 * photo (open eyes read closed, ages by up to 28 years, genders and emotions turned); a face
 * wholly outside gets none either, and QUALITY_ASSESSMENT_ESTIMATOR "assessment" 2, which runs
 * the glasses block on the faces it finds, then writes no "glasses_score" or "not_has_glasses".
 * QUALITY_ASSESSMENT_ESTIMATOR's own grades, the LIVENESS_ESTIMATOR kinds
 * and PATTERN_DETECTOR were not measured so (their models are the caller's, or they judge the
 * whole picture, or find the faces themselves) and judge a face at the edge on the picture's
 * pixels with black beyond them. The blocks that warp crops
 * (FACE_FITTER, FACE_DETECTOR "plain", EYE_OPENNESS_ESTIMATOR) take images of at most 32766
 * pixels a side. A block refuses a Context that lacks what it reads
 * by naming the key ("image", an NDARRAY's "blob", an object's "bbox", a named landmark), and
 * createProcessingBlock refuses a missing model file or folder by its absolute path (0x836504b4).
 * A configuration nests at most 8 cascades, one inside another: a deeper one is refused
 * (0x836504b5).
 * Every block of createProcessingBlock keeps one contract. A run that fails, whatever refuses
 * it, leaves the caller's Context as it was, no object with part of a result, and every handle
 * taken into it names what it named; a required input that is missing is refused by its key, and
 * a run inserts nothing the block does not write. A run that succeeds leaves the handles of
 * "image" and "objects" valid; those of the elements of "objects" may end with them. Objects: a
 * block that answers objects of "objects" answers those of one class and those of no "class":
 * "face" for FACE_FITTER, the age, gender, emotion, mask, glasses, eye-openness and quality
 * blocks, LIVENESS_ESTIMATOR and FACE_TEMPLATE_EXTRACTOR (the quality block "estimation" refuses
 * an object of no "class"), "body" for HUMAN_POSE_ESTIMATOR; it leaves any other object (a body
 * among faces, a face among bodies) as it came, at its place, and objects it adds follow the
 * others; given objects but none of its class, it answers nothing. Detectors write "objects"
 * anew: their answer replaces what "objects" held. Values: every value a block writes reads
 * through the Context getters below (a real through getDouble, whatever width the block stored
 * it in). Frames: a run on a Context that a run of the same block
 * left (the caller puts the next "image" or inputs in, the rest as the block left it) answers as
 * on a fresh Context, but for FACE_FITTER, which appends its points (below), and TEMPLATE_INDEX,
 * which adds to the index "template_index" holds.
 * PATTERN_DETECTOR reads "video_frames", "pattern" and "pts", each a required array, and
 * "color_value" when present; of each frame's "objects" it reads the faces alone.
 * FACE_FITTER appends the points of each run to the object's "keypoints" "points", after those
 * already there (of an earlier run or of another fitter: "fda" gives 21 points, "mesh" 470,
 * "tddfa" and "tddfa_faster" 68), and sets "keypoints" "fitter_type" ("fda", "mesh", "tddfa"):
 * the last fit's points are the last 21, 470 or 68 of "points" by "fitter_type" (mesh after fda:
 * 491 points, "mesh", the first 21 fda's), and the named landmarks of "keypoints" ("left_eye",
 * ... each with its "proj") are always the last fit's. A caller that wants one fit's points alone
 * erases "points" before the run.
 * LIVENESS_ESTIMATOR "2d_additional_check" finds the image's faces itself: one face is judged
 * ("liveness": "value" "real" or "fake", "confidence", and "info" naming the verdict unless
 * real); several get "fake", 0 and "MULTIPLE_FACE_FRAMED". Without faces of the caller ("objects"
 * absent, empty, or holding none but faces it marked itself), "objects" becomes its faces ("id", "class", "bbox", and "found_by_liveness"
 * true), the first with "liveness". A face so marked is none of the caller's: a later run on the
 * same Context answers its new image as a fresh Context, and a marked face beside the caller's
 * loses its "liveness". The caller's faces (each with a "bbox") keep every key and their order:
 * "liveness" goes into each that a face found is (their boxes overlap at least half, as
 * intersection over union) and is removed from the others, so that no verdict of an earlier run
 * stays on a face this run did not judge; a face found that is none of the caller's is reported
 * nowhere.
 * Recognition methods: the recognition blocks' "template_extractor_method" and a dynamic index's
 * "model_version" name one of the eight methods "1000_1", "100_1", "50_1", "30_1", "1000m_1",
 * "100m_1", "50m_1", "30m_1"; any other name is refused at creation (0x5be0c1a8). A template keeps
 * its method. VERIFICATION_MODULE and MATCHER_MODULE compare templates of their own method only:
 * templates, an index or queries of another method are refused, even of the same size (0x6b1c30a2
 * and 0x5bd2d742; two templates of two methods: 0xd09df48f). VERIFICATION_MODULE's "template1"
 * and "template2" and the template index block's "template" or each of "templates" are template
 * objects as the extractor writes an object's "face_template" ("template" and "uuid"); any other
 * form (the old "template" / "<method>" / "blob" among others) is refused naming its key
 * (0x4c0d78ce; the index block 0x2d6c91f6, and 0x2d6c91f7 for an object without "uuid"). The
 * template index block reads every object and checks the whole list against its index before it
 * adds one: a refused run adds nothing to the index (its own or the Context's "template_index"),
 * and the corrected list is then taken. Its "template_index" must be one a template index block
 * wrote (a dynamic index's address is refused, 0x2d6c91f8) and "templates" an array (0x2d6c91f9). */
VULTEX_API void* QELFaceAttributesEstimator_createByConfig(const char* config);
VULTEX_API void* VULTEX_FN(VultexService_ProcessingBlock_createProcessingBlock)(void* service, void* config,
                                                                               void** out_api_exception);
VULTEX_API void QELProcessingBlock_processContext(void* block, void* context, void** out_exception);
VULTEX_API char* QELProcessingBlock_processSparse(void* block, const char* json, void** out_exception);
VULTEX_API void* QELProcessingBlock_getException(void* block);
VULTEX_API void QELProcessingBlock_destroyBlock(void* block);
VULTEX_API void QELProcessingBlock_destroy(void* block);
/* Frees text the library returned (processSparse, QELContext_getKeys), once. Any other address
 * (null, text freed before, the text getStr returns, the caller's own memory) is left alone. */
VULTEX_API void qelFreeStr(char* text);

/* Error objects of the processing-block functions: message (owned by the object), code, and
 * freeing. A handle that is no error object gives null, 0, and is not freed. */
VULTEX_API const char* QELException_getMessage(void* exception);
VULTEX_API int32_t QELException_getErrorCode(void* exception);
VULTEX_API void QELException_deleteException(void* exception);

/* Processing-block Contexts. A Context handle names a Context (it is no address to read): one the
 * library made (create*, clone, RawSample_toContext; freed with QELContext_destroy) or one inside
 * such a tree (getByIndex, getByKey, getOrInsertByKey: the same handle each time, valid while the
 * tree keeps that member or element, also while its array grows; never freed). The handle of a
 * Context that is gone (its root freed, the member erased, a Context it lies in erased, cleared or
 * given another value) is refused as a wrong handle (0x4b494e44), as is any value that is no
 * Context handle; destroy leaves them alone. What remains: handles carry a serial number that comes back
 * after 262,143 further handles, so a handle kept that long after its Context is gone could name
 * a Context made since at the same place. Threads: one thread at a time uses a tree (a root and
 * every Context inside it), and destroy is a call on the tree like any other: destroying a root
 * while a call on that tree has not returned on another thread frees the tree under that call,
 * the caller's fault, which the library does not detect (it counts no Context calls). Once every
 * call on it has returned, any thread may destroy it, and its stale handles are refused as above.
 * Threads may use different trees at once. Trees nest to any depth (copy, clone, compare and
 * destroy take them all; their JSON text takes 256 levels). Every function but destroy reports
 * failures through out_exception: a null or wrong handle, a missing key (named:
 * 'the Context has no member "k"', the function's wrap code), an index past the end, a value of
 * another type. A null key, path, text, data or count address fails as a null handle does
 * (0x4e554c4c), naming the argument ("Assertion 'key' failed").
 *   create: an empty Context. createFromEncodedImage: the image (JPEG, PNG, ..., turned upright by
 *   its EXIF orientation) as an RGB NDARRAY Context: three 8-bit channels, a gray image's value in
 *   each. createFromFrame: a raw frame (format 0 gray, 1 RGB, 2 BGR, 3 NV21, 4 NV12) likewise.
 *   createFromJsonFile / saveToJsonFile: the JSON text form; each refusal names the file. Loading
 *   refuses, before reading, a path that names nothing (0x51c0e104) or cannot be opened
 *   (0x51c0e704), a folder (0x51c0e204), a file that is not a regular file (a pipe, a device:
 *   0x51c0e404) and a file of more than 64 MiB (0x51c0e504; 0x51c0e804 when it grows while read);
 *   then an empty or unreadable file (0x51c0e304), text that is not JSON (0x51c0e004, the
 *   function's wrap code, with the parser's words), text nested deeper than 256 levels
 *   (0x6a3f0c51) and an integer above 9223372036854775807 (0x6a3f0c52, naming where it lies).
 *   Saving refuses a Context whose text would lose or change a value (0x51c0e205: an image's
 *   bytes, a NaN, an empty member or element, which would read back as {}, text or a key that is
 *   not valid UTF-8, each named by its path of keys and indexes; 0x1d94b7e2: deeper
 *   than 256 levels); it replaces a regular file whole or not at all (a new file is written
 *   beside it, then renamed over it: on any failure, such as a full disk, the old file stays as
 *   it was and the write error is reported, 0x51c0e105), so a save needs a writable folder, also
 *   to replace a writable file: a folder that refuses the new file fails with 0x51c0e105 naming
 *   the folder and why. It writes a character device in place (its write errors 0x51c0e105) and
 *   refuses other files (0x51c0e305).
 *   getByIndex: element of an array (never created); getByKey: existing member; getOrInsertByKey:
 *   member, inserted empty when absent. copy: the destination becomes a deep copy of the source;
 *   clone: a new deep copy. Deep copies (also pushBack's) hold bytes of their own of every image's
 *   "blob" and every buffer of allocDataPtr they copy (the copy holds its bytes as a "blob" does,
 *   not the buffer's address): a write through one's getDataPtr reaches no other tree, and a copy
 *   keeps its bytes after freePtr of the buffer it was made from. clear: empties the Context;
 *   erase: removes a member if present; reserve: room for elements of an array. contains / empty /
 *   compare: 1 or 0 (compare: 1 when the two hold equal values; byte buffers, an image's "blob" or
 *   a buffer of allocDataPtr not yet freed, compare by their bytes, so a copy equals its source;
 *   ContextTemplates compare by method and bytes, so two extractions of one face equal; a template
 *   index a block made equals itself only, as copies share it; other data addresses compare as
 *   addresses).
 *   put*: the Context becomes that value (text; 64-bit integer; double; bool; a data address the
 *   Context never frees; a shared copy of a ContextTemplate, the caller keeps its own).
 *   allocDataPtr: `size` bytes from the library, their address stored in the Context and returned;
 *   freed with freePtr (the Context never frees them). An image's "blob" may hold them: blocks
 *   read it as any image, until freePtr (a "blob" of another address is refused, naming "blob").
 *   freePtr_v2 frees such a buffer; any other address (one freed before, an image's bytes, the
 *   caller's own memory) is refused with VULTEX_CONTEXT_NO_BUFFER_TO_FREE, naming freePtr, and
 *   nothing is freed (a null one fails as a null handle does). freePtr, the one-argument form,
 *   frees the same buffers and leaves any other address alone, reporting nothing.
 *   pushBack: appends a deep copy of the item.
 *   getLength: members or elements. getKeys: the member names of a map in one block of `count`
 *   text addresses (null after the last) followed by the texts, freed with qelFreeStr; other
 *   Contexts give null and 0. is*: 1 when the Context holds that kind (Long: an integer, of any
 *   width the library stored, that a 64-bit signed integer holds, read by getLong; Double: a real,
 *   32-bit or 64-bit, read by getDouble as a double; DataPtr: a data address or an image's
 *   "blob"). getStr: the text held (valid while the Context keeps it), getStrSize its length in
 *   bytes. getDataPtr: the data address held, or the first byte of an image's "blob"
 *   (valid while the Context keeps it). An image, given to blocks and written by them, is a map
 *   in the NDARRAY form: "format" "NDARRAY", "shape" [rows, columns, channels] (integers, read
 *   with getLong), "dtype" ("uint8_t", "float", ...) and "blob", the values row after row with the
 *   channels of a pixel side by side. getContextTemplate: a new ContextTemplate, freed with
 *   ContextTemplate_destructor. */
/* The code of freePtr_v2's refusal of an address that is no buffer of allocDataPtr not yet freed. */
enum { VULTEX_CONTEXT_NO_BUFFER_TO_FREE = 0x51c0e12c };
VULTEX_API void* QELContext_create(void** out_exception);
VULTEX_API void* QELContext_createFromEncodedImage(const unsigned char* data, uint64_t size, void** out_exception);
VULTEX_API void* QELContext_createFromFrame(const unsigned char* data, int32_t width, int32_t height, int32_t format,
                                            void** out_exception);
VULTEX_API void* QELContext_createFromJsonFile(const char* path, void** out_exception);
VULTEX_API void QELContext_saveToJsonFile(void* context, const char* path, void** out_exception);
VULTEX_API void QELContext_destroy(void* context);
VULTEX_API void* QELContext_getByIndex(void* context, int64_t index, void** out_exception);
VULTEX_API void* QELContext_getByKey(void* context, const char* key, void** out_exception);
VULTEX_API void* QELContext_getOrInsertByKey(void* context, const char* key, void** out_exception);
VULTEX_API void QELContext_copy(void* source, void* destination, void** out_exception);
VULTEX_API void* QELContext_clone(void* context, void** out_exception);
VULTEX_API void QELContext_clear(void* context, void** out_exception);
VULTEX_API void QELContext_erase(void* context, const char* key, void** out_exception);
VULTEX_API void QELContext_reserve(void* context, uint64_t count, void** out_exception);
VULTEX_API int32_t QELContext_contains(void* context, const char* key, void** out_exception);
VULTEX_API int32_t QELContext_empty(void* context, void** out_exception);
VULTEX_API int32_t QELContext_compare(void* first, void* second, void** out_exception);
VULTEX_API void QELContext_putStr(void* context, const char* text, void** out_exception);
VULTEX_API void QELContext_putLong(void* context, int64_t value, void** out_exception);
VULTEX_API void QELContext_putDouble(void* context, double value, void** out_exception);
VULTEX_API void QELContext_putBool(void* context, int32_t value, void** out_exception);
VULTEX_API unsigned char* QELContext_allocDataPtr(void* context, uint64_t size, void** out_exception);
VULTEX_API void QELContext_putDataPtr(void* context, unsigned char* data, void** out_exception);
VULTEX_API void QELContext_putConstDataPtr(void* context, const unsigned char* data, void** out_exception);
VULTEX_API void QELContext_putContextTemplate(void* context, void* context_template, void** out_exception);
VULTEX_API void QELContext_pushBack(void* context, void* item, void** out_exception);
VULTEX_API uint64_t QELContext_getLength(void* context, void** out_exception);
VULTEX_API char** QELContext_getKeys(void* context, uint64_t* count, void** out_exception);
VULTEX_API int32_t QELContext_isNone(void* context, void** out_exception);
VULTEX_API int32_t QELContext_isArray(void* context, void** out_exception);
VULTEX_API int32_t QELContext_isObject(void* context, void** out_exception);
VULTEX_API int32_t QELContext_isBool(void* context, void** out_exception);
VULTEX_API int32_t QELContext_isLong(void* context, void** out_exception);
VULTEX_API int32_t QELContext_isDouble(void* context, void** out_exception);
VULTEX_API int32_t QELContext_isString(void* context, void** out_exception);
VULTEX_API int32_t QELContext_isDataPtr(void* context, void** out_exception);
VULTEX_API int32_t QELContext_isContextTemplate(void* context, void** out_exception);
VULTEX_API const char* QELContext_getStr(void* context, void** out_exception);
VULTEX_API uint64_t QELContext_getStrSize(void* context, void** out_exception);
/* freePtr is the form of the earlier interface: it reports nothing, and an address it refuses is
 * left alone. freePtr_v2 is the same with an exception handle, through which it reports refusals. */
VULTEX_API void QELContext_freePtr(void* data);
VULTEX_API void QELContext_freePtr_v2(void* data, void** out_exception);
VULTEX_API int64_t QELContext_getLong(void* context, void** out_exception);
VULTEX_API double QELContext_getDouble(void* context, void** out_exception);
VULTEX_API int32_t QELContext_getBool(void* context, void** out_exception);
VULTEX_API unsigned char* QELContext_getDataPtr(void* context, void** out_exception);
VULTEX_API void* QELContext_getContextTemplate(void* context, void** out_exception);
VULTEX_API void QELContext_putDynamicTemplateIndex(void* context, void* index, void** out_exception);
VULTEX_API int32_t QELContext_isDynamicTemplateIndex(void* context, void** out_exception);
VULTEX_API void* QELContext_getDynamicTemplateIndex(void* context, void** out_exception);

#ifdef __cplusplus
}
#endif

#endif /* VULTEX_VULTEX_H */
