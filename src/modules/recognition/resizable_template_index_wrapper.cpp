#include "modules/recognition/resizable_template_index_wrapper.h"

#include "utils/rassert/error.h"

namespace murn::vultex {

using qel::data::Template;
using qel::modules::ResizableTemplateIndex;

ResizableTemplateIndexWrapper::ResizableTemplateIndexWrapper(std::unique_ptr<ResizableTemplateIndex> wrapped_)
    : wrapped(std::move(wrapped_)) {}

ResizableTemplateIndex& ResizableTemplateIndexWrapper::index() const {
    QEL_ASSERT_EXPLAINED(wrapped != nullptr, 0x7c6e5a01,
                         "the index was concatenated into another one and may only be destroyed", "");
    return *wrapped;
}

std::int64_t ResizableTemplateIndexWrapper::add(const std::vector<Template>& templates,
                                                const std::vector<std::string>& uuids) {
    return index().add(templates, uuids);
}

std::int64_t ResizableTemplateIndexWrapper::add(const Template* const* templates, const char* const* uuids,
                                                std::int64_t count) {
    return index().add(templates, uuids, count);
}

bool ResizableTemplateIndexWrapper::remove(const std::unordered_set<std::string>& uuids,
                                           std::unordered_set<std::string>* not_found) {
    std::unordered_set<std::string> missing;
    missing.max_load_factor(1.0f);
    const bool all = index().remove(uuids, &missing);
    if (not_found) *not_found = std::move(missing);
    return all;
}

std::int64_t ResizableTemplateIndexWrapper::size() const { return index().size(); }

void ResizableTemplateIndexWrapper::concatenate(const ResizableTemplateIndex& other) {
    QEL_ASSERT_EXPLAINED(&other != this, 0x7c6e5a02, "an index cannot be concatenated with itself", "");
    const auto* otherWrapper = dynamic_cast<const ResizableTemplateIndexWrapper*>(&other);
    if (otherWrapper) {
        QEL_ASSERT_EXPLAINED(otherWrapper->wrapped.get() != wrapped.get(), 0x7c6e5a02,
                             "an index cannot be concatenated with itself", "");
        index().concatenate(otherWrapper->index());
        // The other's templates now live on here only; its handle may only be destroyed.
        const_cast<ResizableTemplateIndexWrapper*>(otherWrapper)->wrapped.reset();
        return;
    }
    index().concatenate(other);
}

std::string ResizableTemplateIndexWrapper::at(std::int64_t position) const { return index().at(position); }

std::unique_ptr<Template> ResizableTemplateIndexWrapper::at(const char* uuid) const { return index().at(uuid); }

std::unique_ptr<Template> ResizableTemplateIndexWrapper::get(std::int64_t position) const {
    return index().get(position);
}

std::int64_t ResizableTemplateIndexWrapper::capacity() const { return index().capacity(); }

std::string ResizableTemplateIndexWrapper::getMethodName() const { return index().getMethodName(); }

std::vector<unsigned char*> ResizableTemplateIndexWrapper::getFeaturePointers() const {
    return index().getFeaturePointers();
}

std::vector<unsigned char*> ResizableTemplateIndexWrapper::getSmallFeaturePointers() const {
    return index().getSmallFeaturePointers();
}

std::int32_t ResizableTemplateIndexWrapper::getMethodIndex() const { return index().getMethodIndex(); }

std::vector<qel::modules::IndexPart> ResizableTemplateIndexWrapper::getParts() { return index().getParts(); }

std::vector<std::int64_t> ResizableTemplateIndexWrapper::removedPositions(const ResizableTemplateIndex& part) const {
    return index().removedPositions(part);
}

Template ResizableTemplateIndexWrapper::getTemplate(std::int64_t position) const {
    return index().getTemplate(position);
}

}  // namespace murn::vultex
