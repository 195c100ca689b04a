// The dynamic template index exports: the service's two makers, the index's operations, and the
// Context functions that store an index's address. A DynamicTemplateIndex handle is the address
// of an index handed out (handed_out_indexes.h; no public object); every export checks it first.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/components/context_handles.h"
#include "api/components/context_template.h"
#include "api/components/factory_frame.h"
#include "api/handle_kinds.h"
#include "api/service.h"
#include "api_base/frame.h"
#include "api_base/streams.h"
#include "data/context/v2/context.h"
#include "modules/recognition/async_resizable_template_index.h"
#include "modules/recognition/handed_out_indexes.h"
#include "modules/recognition/resizable_template_index_wrapper.h"
#include "modules/recognition/sync_resizable_template_index.h"
#include "recognizer/block_template.h"
#include "recognizer/template.h"
#include "utils/rassert/error.h"
#include "vultex/vultex.h"

using namespace murn::vultex;
using qel::data::context::v2::Context;
using qel::modules::ResizableTemplateIndex;

namespace {

// Runs `operation` on the index behind `handle` as one call in progress: the index is not freed
// before the call leaves. A null handle fails with kNullHandleCode, one of no live index as a wrong
// handle. No caller's code runs inside the call (a destroy from there would wait for itself).
template <class Operation>
auto onIndex(void* handle, Operation&& operation) {
    // The plain auto return type strips references, so a result leaves by value and callers never
    // hold a reference into an index that may be freed once the call has left. Two types are named
    // because a handle is the address as a ResizableTemplateIndex, while the operation works on
    // the ResizableTemplateIndexWrapper.
    return onLive<ResizableTemplateIndexWrapper, ResizableTemplateIndex>(handedOutIndexes(), handle,
                                                                          kDynamicIndexHandle, operation);
}

// An object-interface template of one of the eight block formats, saved and read back; a
// template of another method is refused naming it and the eight.
qel::data::Template blockTemplateOf(void* handle) {
    // The source is only borrowed from its handle: it is read through save and getMethodName, and
    // stays the caller's.
    const Template& source = fromHandle<Template>(handle, kTemplateHandle);
    std::stringstream bytes, method;
    murn::stl_wraps::WrapOStreamImpl wrapper(&bytes), method_wrapper(&method);
    source.save(wrapper);
    std::uint32_t label = 0;
    // The saved form opens with a 32-bit label that tells the block formats apart, so four bytes
    // are enough to decide before anything is parsed.
    bytes.read(reinterpret_cast<char*>(&label), sizeof label);
    // Rewind to the start: the Template constructor below reads the label again as part of the
    // saved bytes and would begin four bytes too late without this.
    bytes.seekg(0);
    const auto& formats = qel::modules::templateMethodIndex();
    // A negative format number means that no block format begins with this label. The method name
    // is fetched only on this path, for the error text.
    if (formats.formatOfBeginLabel(label) < 0) {
        source.getMethodName(method_wrapper);
        qel::utils::rassert::failWithText("the template is of method " + method.str() +
                                              ": a dynamic index takes templates of recognizers of the block "
                                              "methods " + formats.methodsText(),
                                          0xc53c94c8);
    }
    // The result is built from the saved bytes and not from the source object, so later changes to
    // the source do not reach it.
    return qel::data::Template(bytes);
}

// The caller's array of `count` uuids: a null array or uuid fails naming it ("uuids[2]").
void checkUuids(const char* const* uuids, uint64_t count) {
    // A null array is accepted when count is 0, so an empty batch needs no array at all.
    if (count > 0 && !uuids) failNullArgument("uuids");
    for (uint64_t k = 0; k < count; ++k) {
        if (!uuids[k]) failNullArgument("uuids[" + std::to_string(k) + "]");
    }
}

// The same for an array of template handles beside them, before any template is read.
void checkArrays(void* const* templates, const char* const* uuids, uint64_t count) {
    // Templates are checked as a whole before the uuids: with templates[1] and uuids[0] both null,
    // the error names templates[1].
    if (count > 0 && !templates) failNullArgument("templates");
    for (uint64_t k = 0; k < count; ++k) {
        if (!templates[k]) failNullArgument("templates[" + std::to_string(k) + "]");
    }
    checkUuids(uuids, count);
}

// The length is passed along with the text, so zero bytes inside it would not cut it short and no
// terminating zero is written.
void writeText(const std::string& text, void* stream, vultex_write_func write_func) {
    FunctionalWrapOStream wrapper(stream, write_func);
    wrapper.write(text.data(), text.size());
}

}  // namespace

extern "C" {

// Builds an index already filled with `count` templates, where templates[i] goes with uuids[i].
// The handles are Context templates, as in add_3 and add_4, not the object-interface templates of
// add_1 and add_2.
VULTEX_API void* VULTEX_FN(VultexService_createDynamicTemplateIndex_1)(void* service, void** templates,
                                                                       const char** uuids, uint64_t count,
                                                                       void* config, void** out) {
    return runFactory(0xdcf87630, out, "DynamicTemplateIndex", [&] {
        // The result is dropped: the index is built from the arrays and the config alone.
        serviceOf(service);
        // Without an "async" member the index is the synchronous one.
        const bool async = contextOf(config).get<bool>("async", false);
        std::vector<const qel::data::Template*> list;
        // Must come before the loop below, which reads templates[i] and would otherwise go through
        // a null array.
        checkArrays(templates, uuids, count);
        // The list holds addresses of the templates behind the handles, not copies, so the caller
        // must keep those handles alive until this function returns.
        for (uint64_t i = 0; i < count; ++i) list.push_back(&contextTemplateOf(templates[i]));
        const auto n = static_cast<std::int64_t>(count);
        if (async) {
            return handOutIndex(std::make_unique<qel::modules::AsyncResizableTemplateIndex>(list.data(), uuids, n));
        }
        return handOutIndex(std::make_unique<qel::modules::SyncResizableTemplateIndex>(list.data(), uuids, n));
    });
}

// Makes an index from settings alone, with no templates given: "capacity" is the room to reserve
// and "model_version" names the template method, which the other maker is not told.
VULTEX_API void* VULTEX_FN(VultexService_createDynamicTemplateIndex_2)(void* service, void* config, void** out) {
    return runFactory(0xdcf87638, out, "DynamicTemplateIndex", [&] {
        serviceOf(service);
        const Context& c = contextOf(config);
        const bool async = c.get<bool>("async", false);
        const double capacity = c.getRetypedOrDefault<double>("capacity", 1000);
        // Keeps the cast below defined: the bound lies just under 2^63 (about 9.223e18), the limit
        // of int64. A NaN fails both comparisons and is refused too, while 0 is a valid capacity.
        QEL_ASSERT_EXPLAINED(capacity >= 0 && capacity < 9.2e18, 0xdcf87639, "capacity must be a count", "");
        const std::string method = c.get<std::string>("model_version", "1000_1");
        // The cast drops a fraction: a capacity of 2.7 reserves 2.
        const auto reserve = static_cast<std::int64_t>(capacity);
        if (async) return handOutIndex(std::make_unique<qel::modules::AsyncResizableTemplateIndex>(reserve, method));
        return handOutIndex(std::make_unique<qel::modules::SyncResizableTemplateIndex>(reserve, method));
    });
}

// Takes an object-interface template and converts it with blockTemplateOf. Arguments are examined
// in the order index, uuid, template, so the first bad one in that order is the one reported.
VULTEX_API void VULTEX_FN(DynamicTemplateIndex_add_1)(void* index, void* templ, const char* uuid, void** out) {
    runFrame(0xa58ccf82, out, [&] {
        onIndex(index, [&](ResizableTemplateIndexWrapper& i) {
            if (!uuid) failNullArgument("uuid");
            i.add(blockTemplateOf(templ), std::string(uuid));
        });
    });
}

// The batch form of add_1. Every template is converted before the index is touched, so one
// template of a wrong method refuses the whole batch and leaves the index as it was.
VULTEX_API void VULTEX_FN(DynamicTemplateIndex_add_2)(void* index, void** templates, const char** uuids,
                                                      uint64_t count, void** out) {
    runFrame(0xa58ccf81, out, [&] {
        onIndex(index, [&](ResizableTemplateIndexWrapper& i) {
            checkArrays(templates, uuids, count);
            std::vector<qel::data::Template> list;
            std::vector<std::string> ids;
            // Room for the full batch up front, so that the converted templates are not moved
            // about as the vector grows.
            list.reserve(count);
            ids.reserve(count);
            for (uint64_t k = 0; k < count; ++k) {
                list.push_back(blockTemplateOf(templates[k]));
                // Filled in the same pass as the templates, so that list[k] and ids[k] stay a
                // pair.
                ids.emplace_back(uuids[k]);
            }
            i.add(list, ids);
        });
    });
}

// Takes a Context template, which is already in the form the index uses: unlike add_1 there is no
// saving and reading back.
VULTEX_API void VULTEX_FN(DynamicTemplateIndex_add_3)(void* index, void* templ, const char* uuid, void** out) {
    runFrame(0xa58ccf89, out, [&] {
        onIndex(index, [&](ResizableTemplateIndexWrapper& i) {
            if (!uuid) failNullArgument("uuid");
            i.add(contextTemplateOf(templ), std::string(uuid));
        });
    });
}

VULTEX_API void VULTEX_FN(DynamicTemplateIndex_add_4)(void* index, void** templates, const char** uuids,
                                                      uint64_t count, void** out) {
    runFrame(0xa58cdf89, out, [&] {
        onIndex(index, [&](ResizableTemplateIndexWrapper& i) {
            checkArrays(templates, uuids, count);
            std::vector<const qel::data::Template*> list;
            // A wrong handle fails here, before add is called, so the index is not left with part
            // of the batch.
            for (uint64_t k = 0; k < count; ++k) list.push_back(&contextTemplateOf(templates[k]));
            // Passes the caller's own uuid array and the template addresses; both must stay
            // unchanged until the call returns.
            i.add(list.data(), uuids, static_cast<std::int64_t>(count));
        });
    });
}

VULTEX_API void VULTEX_FN(DynamicTemplateIndex_remove_1)(void* index, const char* uuid, void** out) {
    runFrame(0xa58ccf80, out, [&] {
        onIndex(index, [&](ResizableTemplateIndexWrapper& i) {
            // This test has to precede the std::string below, since building one from a null
            // pointer is undefined.
            if (!uuid) failNullArgument("uuid");
            i.remove(std::string(uuid));
        });
    });
}

VULTEX_API void VULTEX_FN(DynamicTemplateIndex_remove_2)(void* index, const char** uuids, uint64_t count,
                                                         void** out) {
    runFrame(0xa58ccf7f, out, [&] {
        onIndex(index, [&](ResizableTemplateIndexWrapper& i) {
            checkUuids(uuids, count);
            // The set folds repeated uuids: "a", "b", "a" asks for the removal of two entries, not
            // three.
            std::unordered_set<std::string> set;
            for (uint64_t k = 0; k < count; ++k) set.emplace(uuids[k]);
            i.remove(set, nullptr);
        });
    });
}

// Both indexes are held as calls in progress for the whole operation, so neither can be freed
// midway. `index` is the one that concatenate is called on, and a bad `other` fails before that
// call.
VULTEX_API void VULTEX_FN(DynamicTemplateIndex_concatenate)(void* index, void* other, void** out) {
    runFrame(0xa58ccf7e, out, [&] {
        onIndex(index, [&](ResizableTemplateIndexWrapper& i) {
            onIndex(other, [&](ResizableTemplateIndexWrapper& o) { i.concatenate(o); });
        });
    });
}

VULTEX_API int64_t VULTEX_FN(DynamicTemplateIndex_size)(void* index, void** out) {
    return runFrame<int64_t>(0xa58cff7e, out,
                             [&] { return onIndex(index, [](ResizableTemplateIndexWrapper& i) { return i.size(); }); });
}

VULTEX_API int64_t VULTEX_FN(DynamicTemplateIndex_capacity)(void* index, void** out) {
    return runFrame<int64_t>(
        0xa58ccf7d, out, [&] { return onIndex(index, [](ResizableTemplateIndexWrapper& i) { return i.capacity(); }); });
}

// The new template handle is made inside the call on the index, while the index that the found
// template comes from cannot be freed.
VULTEX_API void* VULTEX_FN(DynamicTemplateIndex_at_by_uuid)(void* index, const char* uuid, void** out) {
    return runFactory(0xa58ccf7b, out, kContextTemplateKind, [&] {
        return onIndex(index, [&](ResizableTemplateIndexWrapper& i) {
            if (!uuid) failNullArgument("uuid");
            return newContextTemplate(*i.at(uuid));
        });
    });
}

// Gives the template at a position as a new handle, whereas at_by_index writes text for a
// position. The position goes to the index as given, with no range test here.
VULTEX_API void* VULTEX_FN(DynamicTemplateIndex_get)(void* index, int64_t position, void** out) {
    return runFactory(0xa78ccf7c, out, kContextTemplateKind, [&] {
        return onIndex(index, [&](ResizableTemplateIndexWrapper& i) { return newContextTemplate(*i.get(position)); });
    });
}

// The text is written after the call on the index has left: the caller's write_func may destroy
// the index.
VULTEX_API void VULTEX_FN(DynamicTemplateIndex_at_by_index)(void* index, int64_t position, void* stream,
                                                            vultex_write_func write_func, void** out) {
    runFrame(0xa58ccf7c, out, [&] {
        const std::string text = onIndex(index, [&](ResizableTemplateIndexWrapper& i) {
            FunctionalWrapOStream checked(stream, write_func);
            return i.at(position);
        });
        writeText(text, stream, write_func);
    });
}

VULTEX_API void VULTEX_FN(DynamicTemplateIndex_getMethodName)(void* index, void* stream, vultex_write_func write_func,
                                                              void** out) {
    runFrame(0xa58caf82, out, [&] {
        // The name is kept in a local string, so it outlives the index should write_func destroy
        // it, as in at_by_index.
        const std::string text = onIndex(index, [&](ResizableTemplateIndexWrapper& i) {
            FunctionalWrapOStream checked(stream, write_func);
            return i.getMethodName();
        });
        writeText(text, stream, write_func);
    });
}

// Only a live index is freed, once the calls in progress on it (a matcher block's search
// included) have left.
VULTEX_API void VULTEX_FN(DynamicTemplateIndex_destructor)(void* index) { releaseHandedOutIndex(index); }

VULTEX_API void QELContext_putDynamicTemplateIndex(void* context, void* index, void** out) {
    runFrame(0x51c0e030, out, [&] {
        Context& c = contextOf(context);
        // The cast fixes the type under which the Context stores the address:
        // isDynamicTemplateIndex and getDynamicTemplateIndex ask for exactly
        // ResizableTemplateIndex*. Only a raw address is stored, so the Context does not keep the
        // index alive. A bad index handle fails before the assignment and leaves the old value in
        // place.
        c = onIndex(index, [](ResizableTemplateIndexWrapper& i) { return static_cast<ResizableTemplateIndex*>(&i); });
    });
}

VULTEX_API int32_t QELContext_isDynamicTemplateIndex(void* context, void** out) {
    return runFrame<int32_t>(0x51c0e031, out,
                             [&] { return int32_t(contextOf(context).is<ResizableTemplateIndex*>()); });
}

// Uses runFrame and not runFactory because nothing is created: the caller gets the handle that was
// stored, not a second one to destroy. The address is returned without passing through onIndex, so
// whether the index is still live is checked by the export that next receives it.
VULTEX_API void* QELContext_getDynamicTemplateIndex(void* context, void** out) {
    return runFrame<void*>(0x51c0e032, out, [&] {
        ResizableTemplateIndex* const index = contextOf(context).get<ResizableTemplateIndex*>();
        return static_cast<void*>(index);
    });
}

}  // extern "C"
