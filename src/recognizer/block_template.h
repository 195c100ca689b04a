#pragma once
// The processing blocks' template: one immutable byte buffer in the block template form (begin
// label, 4-bit features, 4-bit small features, end label) with its sizes and format row. The
// eight formats are the saved forms of the "Method_12" methods, both sets; the format table is
// a view of those rows of the method table.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "recognizer/method_params.h"

namespace qel::modules {

// A block method name that is none of the eight.
inline constexpr std::uint32_t kUnknownBlockMethodCode = 0x5be0c1a8;

struct TemplateMethodIndex {
    static constexpr int kFormats = 8;

    std::map<std::string, std::int32_t> indexByName;  // block method name -> format row
    std::array<std::string, kFormats> names;
    std::array<std::int32_t, kFormats> featureElements;
    std::array<std::int32_t, kFormats> smallFeatureElements;
    std::array<std::uint32_t, kFormats> beginLabels;
    std::array<std::uint32_t, kFormats> endLabels;
    std::array<std::int32_t, kFormats> featureScales;
    std::array<std::int32_t, kFormats> smallFeatureScales;
    std::array<bool, kFormats> floatFeatures;
    // The method-table row of each format.
    std::array<const murn::vultex::MethodParams*, kFormats> methods;

    // The first format with this begin label, or -1.
    std::int32_t formatOfBeginLabel(std::uint32_t label) const;
    // The format row of a method name; any other name fails with kUnknownBlockMethodCode,
    // naming it and the eight.
    std::int32_t rowOfName(const std::string& name) const;
    // The row's name, "unknown" for a row outside the table.
    std::string nameOfRow(std::int32_t row) const;
    // The eight as a recognizer's configuration names them, each with its block name:
    // "method12v1000 (1000_1), ...".
    std::string methodsText() const;
};

const TemplateMethodIndex& templateMethodIndex();

}  // namespace qel::modules

namespace qel::data {

class Template {
public:
    // Reads one form (Template::load).
    explicit Template(std::istream& stream);
    // Shares `buffer`, whose first word selects the format. A label of no format fails with
    // 0x5be0c1a7; a buffer whose known length is shorter than the form fails with 0x2f6d93e4.
    Template(std::shared_ptr<unsigned char> buffer, std::optional<std::size_t> length);

    // Reads exactly one form: begin label (none of the eight: 0xc53c94c8, nothing more read),
    // then the rest in one read into a cleared buffer, then the end label check (0xc53c94c9).
    std::istream& load(std::istream& stream);
    // The whole form in one write.
    void save(std::ostream& stream) const;
    std::int64_t size() const { return std::int64_t{featuresSize} + smallFeaturesSize + 8; }
    // The format's name; "Unknown method" (standard runtime error) for a row outside the table.
    std::string getMethodName() const;

    const unsigned char* getData() const { return data.get(); }
    const unsigned char* getFeatures() const { return data.get() + 4; }
    const unsigned char* getSmallFeatures() const { return data.get() + 4 + featuresSize; }
    std::int32_t getFeaturesSize() const { return featuresSize; }
    std::int32_t getSmallFeaturesSize() const { return smallFeaturesSize; }
    std::int32_t getMethodIndex() const { return methodIndex; }
    std::uint32_t getEndLabel() const;
    // Equal when of one method with alike bytes.
    bool operator==(const Template& other) const;

private:
    std::shared_ptr<unsigned char> data;
    std::int32_t featuresSize = 0;
    std::int32_t smallFeaturesSize = 0;
    std::int32_t methodIndex = -1;
};

}  // namespace qel::data
