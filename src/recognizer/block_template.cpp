/*
 * Turns raw template bytes into a typed view and back. The first four bytes are a begin label that
 * selects a format row, and that row gives the byte sizes of both feature sections and so the
 * position of the end label. The rows come from a table built once out of the method table and
 * shared by both ways of constructing a template. Sizes and row must therefore be set before
 * anything that relies on size() or getEndLabel().
 */
#include "recognizer/block_template.h"

#include <cstring>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace qel::modules {

namespace {

// Row order matters: the position in kRows becomes the format number that a Template keeps as its
// methodIndex, and it indexes all the parallel arrays.
TemplateMethodIndex makeIndex() {
    // Format rows in order, by their selection names in the method table.
    static const char* const kRows[TemplateMethodIndex::kFormats][2] = {
        {"1000_1", "method12v1000"}, {"100_1", "method12v100"}, {"50_1", "method12v50"},
        {"30_1", "method12v30"},     {"1000m_1", "method12v1000m"}, {"100m_1", "method12v100m"},
        {"50m_1", "method12v50m"},   {"30m_1", "method12v30m"},
    };
    TemplateMethodIndex index;
    for (int i = 0; i < TemplateMethodIndex::kFormats; ++i) {
        const murn::vultex::MethodParams* m = murn::vultex::findMethod(kRows[i][1]);
        index.indexByName[kRows[i][0]] = i;
        index.names[i] = kRows[i][0];
        index.methods[i] = m;
        index.featureElements[i] = static_cast<std::int32_t>(m->feature_size);
        index.smallFeatureElements[i] = static_cast<std::int32_t>(m->small_feature_size);
        index.beginLabels[i] = m->begin_label;
        index.endLabels[i] = m->end_label;
        index.featureScales[i] = m->feature_scale;
        index.smallFeatureScales[i] = m->small_feature_scale;
        index.floatFeatures[i] = false;
    }
    return index;
}

}  // namespace

std::int32_t TemplateMethodIndex::formatOfBeginLabel(std::uint32_t label) const {
    // Rows are scanned in ascending order, so the lowest one wins if two share a label.
    for (int i = 0; i < kFormats; ++i) {
        if (beginLabels[i] == label) return i;
    }
    return -1;
}

std::int32_t TemplateMethodIndex::rowOfName(const std::string& name) const {
    const auto found = indexByName.find(name);
    if (found == indexByName.end()) {
        std::string known;
        for (const std::string& one : names) known += (known.empty() ? "" : ", ") + one;
        utils::rassert::failWithText("unknown recognition method \"" + name + "\": the methods are " + known,
                                     kUnknownBlockMethodCode);
    }
    return found->second;
}

std::string TemplateMethodIndex::nameOfRow(std::int32_t row) const {
    // The range test runs before the array access, so -1, the index of an unmatched label, gives
    // "unknown".
    return row >= 0 && row < kFormats ? names[row] : std::string("unknown");
}

std::string TemplateMethodIndex::methodsText() const {
    std::string text;
    for (int i = 0; i < kFormats; ++i)
        text += std::string(i == 0 ? "" : ", ") + methods[i]->impl_name + " (" + names[i] + ")";
    return text;
}

const TemplateMethodIndex& templateMethodIndex() {
    // The function-local static is built on the first call, and concurrent first callers wait for
    // it to finish.
    static const qel::utils::NeverDestroyed<const TemplateMethodIndex> index(makeIndex());
    return *index;
}

}  // namespace qel::modules

namespace qel::data {

namespace {

std::shared_ptr<unsigned char> newBuffer(std::size_t bytes) {
    // The trailing () zeroes the bytes. The array deleter is needed because a shared_ptr<unsigned
    // char> would otherwise release the array with plain delete.
    return std::shared_ptr<unsigned char>(new unsigned char[bytes](), std::default_delete<unsigned char[]>());
}

}  // namespace

Template::Template(std::istream& stream) { load(stream); }

Template::Template(std::shared_ptr<unsigned char> buffer, std::optional<std::size_t> length) : data(std::move(buffer)) {
    // Four bytes must be present before the label can be read. Without a length neither size check
    // applies, so the caller must guarantee that the buffer holds the whole form.
    QEL_ASSERT_EXPLAINED(data && (!length || *length >= 4), 0x2f6d93e4, "template blob is shorter than its form", "");
    std::uint32_t label = 0;
    std::memcpy(&label, data.get(), sizeof label);
    const auto& index = modules::templateMethodIndex();
    const std::int32_t format = index.formatOfBeginLabel(label);
    QEL_ASSERT_EXPLAINED(format >= 0, 0x5be0c1a7, "template blob has no known begin label", "");
    // Elements are 4 bits wide, two to a byte. For example, 512 features and 128 small features
    // take 256 and 64 bytes, and size() is then 256 + 64 + 8 = 328.
    featuresSize = index.featureElements[format] / 2;
    smallFeaturesSize = index.smallFeatureElements[format] / 2;
    methodIndex = format;
    // This check has to follow the assignments above, since size() is computed from them.
    QEL_ASSERT_EXPLAINED(!length || *length >= static_cast<std::size_t>(size()), 0x2f6d93e4,
                         "template blob is shorter than its form", "");
}

std::istream& Template::load(std::istream& stream) {
    featuresSize = 0;
    smallFeaturesSize = 0;
    std::uint32_t label = 0;
    stream.read(reinterpret_cast<char*>(&label), sizeof label);
    const auto& index = modules::templateMethodIndex();
    const std::int32_t format = index.formatOfBeginLabel(label);
    bool validHashLabel = format >= 0;
    QEL_ASSERT_EXPLAINED(validHashLabel, 0xc53c94c8, "Wrong template begin hash label", "");
    featuresSize = index.featureElements[format] / 2;
    smallFeaturesSize = index.smallFeatureElements[format] / 2;
    methodIndex = format;
    std::shared_ptr<unsigned char> buffer = newBuffer(static_cast<std::size_t>(size()));
    // The label has already left the stream, so it is copied in to make the buffer a complete form
    // that save() can write unchanged.
    std::memcpy(buffer.get(), &label, sizeof label);
    // If the stream ends early, the unread tail stays zero, so the end label check below compares
    // defined bytes.
    stream.read(reinterpret_cast<char*>(buffer.get()) + 4, size() - 4);
    // getEndLabel() reads through data, so the buffer is installed before the check; after a
    // mismatch the object already holds the new bytes.
    data = std::move(buffer);
    validHashLabel = getEndLabel() == index.endLabels[format];
    QEL_ASSERT_EXPLAINED(validHashLabel, 0xc53c94c9, "Wrong template end hash label", "");
    return stream;
}

void Template::save(std::ostream& stream) const {
    stream.write(reinterpret_cast<const char*>(data.get()), size());
}

std::string Template::getMethodName() const {
    // The map is keyed by name, so the row is found by a linear search over its values.
    for (const auto& [name, index] : modules::templateMethodIndex().indexByName) {
        if (index == methodIndex) return name;
    }
    throw std::runtime_error("Unknown method");
}

std::uint32_t Template::getEndLabel() const {
    std::uint32_t label = 0;
    // With sections of 256 and 64 bytes the label starts at offset 4 + 256 + 64 = 324. Copying
    // with memcpy avoids any alignment demand on that address.
    std::memcpy(&label, data.get() + 4 + featuresSize + smallFeaturesSize, sizeof label);
    return label;
}

bool Template::operator==(const Template& other) const {
    if (methodIndex != other.methodIndex) return false;
    // Equal rows imply equal sizes, so one size() serves both buffers. Templates sharing a buffer
    // skip the byte comparison.
    return data == other.data || std::memcmp(data.get(), other.data.get(), static_cast<std::size_t>(size())) == 0;
}

}  // namespace qel::data
