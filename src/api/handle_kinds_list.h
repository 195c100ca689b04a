/* The kinds of object the C interface hands out, listed once: the library makes each kind's
 * wrong-handle check from it (api/handle_kinds.h), and the contract suite of the C clients
 * (tests/c_client/contracts_client.c) walks it, so that a kind added here fails that suite until
 * every contract holds for it. Plain preprocessor text, read by C and C++ alike.
 *
 * VULTEX_HANDLE_KINDS(CHECKED, UNCHECKED) expands to one entry a kind:
 *   CHECKED(Id, "name", expression, "explanation", code): a kind whose functions refuse a handle of
 *     no live object of the kind through the error frame, with the message "Assertion
 *     '<expression>' failed (<explanation> ), ..." (VULTEX_NO_EXPRESSION: "Assertion failed
 *     (<explanation> ), ...") and `code` (kWrongHandleCode for the kinds without a code of their
 *     own);
 *   UNCHECKED(Id, "name"): a kind whose functions take no exception handle and answer a wrong
 *     handle with nothing. */
#ifndef VULTEX_HANDLE_KINDS_LIST_H
#define VULTEX_HANDLE_KINDS_LIST_H

#define VULTEX_HANDLE_KINDS(CHECKED, UNCHECKED)                                                                    \
    CHECKED(Service, "service", "service", "not a VultexService object", 0x9fe2b567)                                \
    CHECKED(Sample, "sample", "ptr2", "wrong sample", 0x6001ae69)                                                  \
    CHECKED(Capturer, "capturer", "capturer", "wrong capturer", 0x1fb41270)                                        \
    CHECKED(Template, "template", "template", "not a Template object", 0x2b086de7)                                 \
    CHECKED(Index, "templates index", "templates_index_ptr", "cast error: got wrong TemplatesIndex", 0x610f8926)   \
    CHECKED(Recognizer, "recognizer", "recognizer", "not a Recognizer object", 0x3b9e6d16)                         \
    CHECKED(Calibrator, "camera calibrator", "calibrator", "not a CameraCalibrator object", 0xa7f5e603)            \
    CHECKED(VideoWorker, "video worker", "worker", "wrong video worker", 0x3f5a9c61)                               \
    CHECKED(Record, "video worker record", "record", "not a StructStorage object", kWrongHandleCode)               \
    CHECKED(ContextTemplate, "ContextTemplate", "templ", "not a ContextTemplate object", kWrongHandleCode)         \
    CHECKED(DynamicIndex, "dynamic template index", "index", "not a DynamicTemplateIndex object", kWrongHandleCode) \
    CHECKED(Block, "processing block", VULTEX_NO_EXPRESSION, "the handle is not a processing block",               \
            kWrongHandleCode)                                                                                      \
    CHECKED(Context, "Context", VULTEX_NO_EXPRESSION, "the handle is not a Context", kWrongHandleCode)             \
    CHECKED(AgeGender, "age-gender estimator", "estimator", "not an AgeGenderEstimator object", kWrongHandleCode)  \
    CHECKED(Emotions, "emotions estimator", "estimator", "not an EmotionsEstimator object", kWrongHandleCode)      \
    CHECKED(Quality, "quality estimator", "estimator", "not a QualityEstimator object", kWrongHandleCode)          \
    CHECKED(FaceQuality, "face quality estimator", "estimator", "not a FaceQualityEstimator object",               \
            kWrongHandleCode)                                                                                      \
    CHECKED(FaceAttributes, "face-attributes estimator", "estimator", "not a FaceAttributesEstimator object",      \
            kWrongHandleCode)                                                                                      \
    CHECKED(DepthLiveness, "depth liveness estimator", "estimator", "not a DepthLivenessEstimator object",         \
            kWrongHandleCode)                                                                                      \
    CHECKED(IRLiveness, "IR liveness estimator", "estimator", "not an IRLivenessEstimator object",                 \
            kWrongHandleCode)                                                                                      \
    CHECKED(Liveness2D, "2D liveness estimator", "estimator", "not a Liveness2DEstimator object", kWrongHandleCode) \
    CHECKED(Liveness, "tracked liveness estimator", "estimator", "not a LivenessEstimator object",                 \
            kWrongHandleCode)                                                                                      \
    UNCHECKED(ErrorObject, "error object")

#endif
