// The template exports: the object interface's templates and the processing blocks' templates
// (ContextTemplate: the processing blocks' template as a public object, so that its handle's kind
// is checked as every other's; freed with ContextTemplate_destructor or apiObject_destructor).
#include <cstring>
#include <istream>
#include <memory>
#include <sstream>
#include <streambuf>

#include "api_base/frame.h"
#include "api_base/live_objects.h"
#include "api/components/context_handles.h"
#include "api/components/context_template.h"
#include "api/components/factory_frame.h"
#include "api/handle_kinds.h"
#include "api_base/streams.h"
#include "data/context/v2/context.h"
#include "data/context/v2/context_input.h"
#include "data/context/v2/ndarray.h"
#include "recognizer/block_template.h"
#include "recognizer/template.h"
#include "utils/rassert/error.h"
#include "vultex/vultex.h"

using namespace murn::vultex;

namespace {

// Exports that read, save, load and convert templates through opaque handles. Each call enters an
// error frame, turns its handle into a checked reference and only then touches the object; text
// and bytes leave through the caller's write callback wrapped as a stream. Exports that hand out a
// new object use runFactory instead of runFrame, so that the making is counted. Loading and
// converting both end in newContextTemplate, whose handles the ContextTemplate exports resolve
// with contextTemplateOf.
const Template& checkedTemplateOf(void* handle) { return fromHandle<Template>(handle, kTemplateHandle); }

TemplatesIndex& indexOf(void* handle) { return fromHandle<TemplatesIndex>(handle, kIndexHandle); }

// A read-only get area over existing bytes.
class ReadOnlyBuffer : public std::streambuf {
public:
    // The bytes are not copied, so they must outlive the buffer. The cast is needed because setg
    // takes char pointers. Since underflow is not overridden, reading past `size` ends in
    // end-of-file, and seeking fails as in the base class.
    ReadOnlyBuffer(unsigned char* data, std::size_t size) {
        char* begin = reinterpret_cast<char*>(data);
        setg(begin, begin, begin + size);
    }
};

}  // namespace

extern "C" {

VULTEX_API void VULTEX_FN(Template_getMethodName)(void* templ, void* stream, vultex_write_func write_func,
                                                  void** out) {
    runFrame(0xf97e1f1b, out, [&] {
        const Template& t = checkedTemplateOf(templ);
        FunctionalWrapOStream wrapper(stream, write_func);
        t.getMethodName(wrapper);
    });
}

VULTEX_API void VULTEX_FN(Template_save)(void* templ, void* stream, vultex_write_func write_func, void** out) {
    runFrame(0x31644799, out, [&] {
        const Template& t = checkedTemplateOf(templ);
        FunctionalWrapOStream wrapper(stream, write_func);
        t.save(wrapper);
    });
}

VULTEX_API void VULTEX_FN(TemplatesIndex_getMethodName)(void* index, void* stream, vultex_write_func write_func,
                                                        void** out) {
    runFrame(0xce9a7eea, out, [&] {
        const TemplatesIndex& i = indexOf(index);
        FunctionalWrapOStream wrapper(stream, write_func);
        i.getMethodName(wrapper);
    });
}

VULTEX_API uint64_t VULTEX_FN(TemplatesIndex_size)(void* index, void** out) {
    return runFrame<uint64_t>(0x2404444b, out, [&] { return indexOf(index).size(); });
}

VULTEX_API void* VULTEX_FN(TemplatesIndex_at)(void* index, int64_t position, void** out) {
    return runFactory(0xa58ccf7a, out, "Template", [&] { return toHandle(indexOf(index).at(position)); });
}

VULTEX_API void VULTEX_FN(TemplatesIndex_reserveSearchMemory)(void* index, int64_t queries_count, void** out) {
    runFrame(0x712949dc, out, [&] { indexOf(index).reserveSearchMemory(queries_count); });
}

VULTEX_API void VULTEX_FN(ContextTemplate_getMethodName)(void* templ, void* stream, vultex_write_func write_func,
                                                         void** out) {
    runFrame(0xa58cdf82, out, [&] {
        const qel::data::Template& t = contextTemplateOf(templ);
        FunctionalWrapOStream wrapper(stream, write_func);
        const std::string name = t.getMethodName();
        wrapper.write(name.data(), name.size());
    });
}

VULTEX_API void VULTEX_FN(ContextTemplate_save)(void* templ, void* stream, vultex_write_func write_func, void** out) {
    runFrame(0xa52cdf82, out, [&] {
        const qel::data::Template& t = contextTemplateOf(templ);
        FunctionalWrapOStream wrapper(stream, write_func);
        // The whole form is gathered in memory first, so the caller's stream gets it in one write
        // on the wrapper, and gets nothing if save throws.
        std::ostringstream bytes;
        t.save(bytes);
        const std::string form = bytes.str();
        wrapper.write(form.data(), form.size());
    });
}

VULTEX_API void* VULTEX_FN(ContextTemplate_loadTemplate)(void* stream, vultex_read_func read_func, void** out) {
    return runFactory(0xa62cdf82, out, kContextTemplateKind, [&] {
        FunctionalWrapIStream wrapper(stream, read_func);
        // The stream gives no length up front. The first four bytes are a label that selects a
        // format, and the format's table entries give the size, so just one template is requested
        // and whatever follows it stays in the caller's stream.
        std::uint32_t label = 0;
        wrapper.read(&label, sizeof label);
        const auto& index = qel::modules::templateMethodIndex();
        const std::int32_t format = index.formatOfBeginLabel(label);
        // A negative format means an unknown label and must not reach the table as an index. The
        // halving is integer division, so a format with 0 or 1 feature elements also gives 0 and
        // is refused by the same check.
        const std::int32_t largeFeatureSizeInBytes = format < 0 ? 0 : index.featureElements[format] / 2;
        QEL_ASSERT_EXPLAINED(largeFeatureSizeInBytes != 0, 0xa52cef82,
                             "Error while loading template: template labels do not match.", "");
        // Half a byte for each element of both features, plus 8. For example, 512 and 128 elements
        // give 640 / 2 + 8 = 328 bytes, of which 4 are the label already read and 324 are still to
        // come.
        const std::size_t bytes =
            static_cast<std::size_t>(index.featureElements[format] + index.smallFeatureElements[format]) / 2 + 8;
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[bytes]());
        // The label has left the stream and cannot be read again, so it is put back at the front,
        // in the byte order it arrived in, for the parser to see the complete form.
        std::memcpy(buffer.get(), &label, sizeof label);
        wrapper.read(buffer.get() + 4, bytes - 4);
        // `buffer`, `view` and `in` depend on each other in this order, and destruction runs in
        // reverse, so the bytes stay valid for as long as the stream can read them.
        ReadOnlyBuffer view(buffer.get(), bytes);
        std::istream in(&view);
        return newContextTemplate(qel::data::Template(in));
    });
}

VULTEX_API int64_t VULTEX_FN(ContextTemplate_size)(void* templ, void** out) {
    return runFrame<int64_t>(0xa69cdf82, out, [&] { return contextTemplateOf(templ).size(); });
}

VULTEX_API void* VULTEX_FN(ContextTemplate_convert)(void* context, void** out) {
    return runFactory(0xa69cdf84, out, kContextTemplateKind, [&] {
        const auto blob = qel::data::context::v2::requiredInput<std::shared_ptr<unsigned char>>(
            contextOf(context), "blob",
            "a template's bytes held by the Context (a buffer of allocDataPtr is held once the Context is "
            "copied)",
            0xa69cdf84);
        // The Context supplies only the pointer, so the length is worked out from the blob itself
        // by blobLength.
        return newContextTemplate(qel::data::Template(blob, qel::data::blobLength(blob)));
    });
}

// A handle that is no live ContextTemplate is left alone; of two concurrent releases one frees it.
VULTEX_API void VULTEX_FN(ContextTemplate_destructor)(void* templ) {
    if (!templ) return;
    // There is no `out` parameter to report through, so a handle that cannot be taken is passed
    // over silently.
    if (ContextTemplate* taken = live_objects::takeOfKind<ContextTemplate>(templ)) releaseTakenObject(*taken);
}

}  // extern "C"
