/*
 * Checks Contexts that hold a C++ object as a leaf: vectors, tuples, OpenCV types and shared
 * pointers. One template puts each type through the same reads and refusals, and the caller says
 * whether a copy counts as equal. Further tests cover equality through shared pointers and what a
 * copied Context still shares with its source.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context/v2/context.h"
#include "data/context/v2/context_test_support.h"

using namespace qel::data::context::v2;
using qel::data::context::v2::testing::outcome;

namespace {

// A leaf of T: typed reads, the size and conversion refusals, no JSON form but for text, and
// whether a deep copy compares equal to its source.
template <class T>
void checkLeaf(const T& value, bool equalToCopy) {
    Context leaf = value;
    SCOPED_TRACE(typeid(T).name());
    EXPECT_TRUE(leaf.is<T>());
    EXPECT_FALSE(leaf.is<int>());
    EXPECT_EQ(leaf.storage().node()->typeHash(), typeid(T).hash_code());
    EXPECT_EQ(outcome(leaf, [](Context& c) { return std::to_string(c.size()); }),
              "runtime_error: size() is not applicable for the scalar Context => leaf");
    EXPECT_EQ(outcome(leaf, [](Context& c) { return std::to_string(c.retype_as<double>()); }),
              "runtime_error: (retype_as): Bad conversion error! => leaf");
    // As a map member the leaf is simply left out of the JSON, so the map is written empty.
    EXPECT_EQ(Context::toJsonString(Context::createObject({{"v", leaf}})), "{}");
    const Context copy = leaf;
    EXPECT_EQ(copy.compare(leaf), equalToCopy);
    // A type without an equality is unequal even to itself, so the flag holds for the very same
    // object as well as for the copy.
    EXPECT_EQ(leaf.compare(leaf), equalToCopy);
    EXPECT_FALSE(leaf.compare(Context()));
    EXPECT_FALSE(leaf.compare(Context::createObject()));
}

TEST(ContextLeafTypes, EqualityAndRefusalsPerType) {
    checkLeaf(std::vector<int>{1, 2}, true);
    checkLeaf(std::vector<float>{0.5f}, true);
    checkLeaf(std::vector<std::vector<float>>{{1.f}, {2.f, 3.f}}, true);
    checkLeaf(std::vector<std::vector<long long>>{{1, 3, 224, 224}}, true);
    checkLeaf(std::vector<std::vector<cv::Point2f>>{{{1.f, 2.f}}}, true);
    checkLeaf(std::tuple<int, int, double>{3, 4, 0.5}, true);
    checkLeaf(cv::Point3f(1.f, 2.f, 3.f), true);
    // The rotated rectangle and the images are the types here whose leaves never compare equal.
    checkLeaf(cv::RotatedRect(cv::Point2f(1, 1), cv::Size2f(2, 2), 0), false);
    checkLeaf(cv::Mat(2, 2, CV_8UC1, cv::Scalar(0)), false);
    checkLeaf(cv::Mat_<float>(2, 3, 0.f), false);
    checkLeaf(std::make_shared<unsigned char>(1), true);
    checkLeaf(std::make_shared<Context>(Context(1)), true);
    checkLeaf(std::make_shared<std::future<Context>>(), true);

    // The element type counts before the values do: {1} as int and {1.f} as float differ.
    EXPECT_FALSE(Context(std::vector<int>{1}).compare(Context(std::vector<float>{1.f})));
    EXPECT_FALSE(Context(std::vector<int>{1}).compare(Context(std::vector<int>{2})));
    EXPECT_TRUE(Context("t").compare(Context(std::string("t"))));
    EXPECT_EQ(Context::toJsonString(Context::createObject({{"v", "t"}})), "{\"v\":\"t\"}");
}

// A leaf holding an object through a shared pointer compares the objects when their type has an
// equality, else the pointers (a shared Context or future is state its holders share).
TEST(ContextLeafTypes, SharedObjectsCompareByTheirTypesEquality) {
    // One pointer is used for both sides of a case below, against two separate Contexts of equal
    // value, which must differ.
    const auto shared = std::make_shared<Context>(Context(1));
    struct Case {
        const char* name;
        Context first, second;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"equal numbers", std::make_shared<int>(1), std::make_shared<int>(1), true},
        {"other numbers", std::make_shared<int>(1), std::make_shared<int>(2), false},
        {"a number and none", std::make_shared<int>(1), std::shared_ptr<int>(), false},
        {"none and none", std::shared_ptr<int>(), std::shared_ptr<int>(), true},
        {"one shared Context", shared, shared, true},
        {"two alike Contexts", shared, std::make_shared<Context>(Context(1)), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.first.compare(c.second), c.equal) << c.name;
        // The comparison is made both ways round, since a number against an empty pointer must
        // give the same answer from either side.
        EXPECT_EQ(c.second.compare(c.first), c.equal) << c.name;
    }
}

TEST(ContextLeafTypes, CopiesShareImagesButNotVectors) {
    Context source = Context::createObject();
    source["img_blob"] = cv::Mat(2, 2, CV_8UC1, cv::Scalar(0));
    source["weights"] = std::vector<float>{1.f, 2.f};
    // One image inside is enough to make the whole map unequal to itself.
    EXPECT_FALSE(source.compare(source));
    Context copy = source;
    // Copying a cv::Mat copies its header and shares the pixels, so the 9 written through the copy
    // appears in the source. The vector is duplicated, and the source keeps 1.f.
    copy["img_blob"].get<cv::Mat&>().at<unsigned char>(0, 0) = 9;
    copy["weights"].get<std::vector<float>&>()[0] = 5.f;
    EXPECT_EQ(source["img_blob"].get<const cv::Mat&>().at<unsigned char>(0, 0), 9);
    EXPECT_EQ(source["weights"].get<std::vector<float>>()[0], 1.f);

    const Context textual = Context::createObject({{"a", "x"}, {"b", std::vector<int>{1}}});
    EXPECT_TRUE(Context(textual).compare(textual));
}

}  // namespace
