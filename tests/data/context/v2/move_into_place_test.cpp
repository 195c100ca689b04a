// A value moved into a Context in place: the target ends equal to the value, and its own members
// and elements stay the same objects wherever the value has them too.
#include <gtest/gtest.h>

#include <string>

#include "data/context/v2/context.h"
#include "data/context/v2/move_into_place.h"

using qel::data::context::v2::Context;
using qel::data::context::v2::moveIntoPlace;

namespace {

Context box(double x1, double y1, double x2, double y2) { return Context::createArray({x1, y1, x2, y2}); }

Context face(double x1, double score) {
    return Context::createObject({{"bbox", box(x1, 0.1, x1 + 0.2, 0.3)}, {"confidence", score}});
}

// The addresses of nodes at several depths are recorded first, then the value is changed in each
// way a merge must handle: members added, removed or changed in kind, and an array that gets
// shorter.
TEST(MoveIntoPlace, KeptMembersAndElementsStayTheSameObjects) {
    Context target = Context::createObject(
        {{"image", Context::createObject({{"format", "NDARRAY"}, {"dtype", "uint8_t"}})},
         {"objects", Context::createArray({face(0.1, 0.9), face(0.5, 0.8), face(0.7, 0.7)})},
         {"gone", 1},
         {"becomes text", Context::createObject({{"inner", 2}})}});
    const Context* image = &target["image"];
    const Context* objects = &target["objects"];
    const Context* first = &target["objects"][0];
    const Context* firstBox = &target["objects"][0]["bbox"];
    const Context* firstX = &target["objects"][0]["bbox"][0];
    const Context* second = &target["objects"][1];
    const Context* becomesText = &target["becomes text"];

    Context value = target;
    value["image"]["shape"] = Context::createArray({2LL, 3LL, 3LL});
    value["objects"][0]["bbox"][0] = 0.15;
    value["objects"][0]["keypoints"] = Context::createArray({1, 2});
    // The box turns from an array into a number, while the face that holds it must keep its
    // address.
    value["objects"][1]["bbox"] = 7;
    // Rebuilding the array with two faces forces the target to drop its third element and keep the
    // first two in place.
    Context shorter = Context::createArray();
    shorter.push_back(value["objects"][0]);
    shorter.push_back(value["objects"][1]);
    value["objects"] = std::move(shorter);
    value.erase("gone");
    value["becomes text"] = std::string("text");
    value["new"] = Context::createArray({3});
    // Taken before the move, since value can't be relied on afterwards.
    const Context expected = value;

    moveIntoPlace(target, std::move(value));
    EXPECT_TRUE(target.compare(expected));
    EXPECT_EQ(&target["image"], image);
    EXPECT_EQ(&target["objects"], objects);
    EXPECT_EQ(&target["objects"][0], first);
    EXPECT_EQ(&target["objects"][0]["bbox"], firstBox);
    EXPECT_EQ(&target["objects"][0]["bbox"][0], firstX);
    EXPECT_EQ(&target["objects"][1], second);
    // This node changed from an object to a string, yet it is still the same object: only its
    // content was replaced.
    EXPECT_EQ(&target["becomes text"], becomesText);
    EXPECT_EQ(target["objects"][0]["bbox"][0].get<double>(), 0.15);
    EXPECT_EQ(target["objects"].size(), 2u);
    EXPECT_FALSE(target.contains("gone"));
}

TEST(MoveIntoPlace, ElementsComeAndGoAtTheEnd) {
    Context target = Context::createArray({1, 2});
    const Context* second = &target[1];
    moveIntoPlace(target, Context::createArray({4, 5, 6, 7}));
    // Growing from two to four elements must not relocate those already there, or pointers held to
    // them would dangle.
    EXPECT_EQ(&target[1], second);
    EXPECT_TRUE(target.compare(Context::createArray({4, 5, 6, 7})));
    moveIntoPlace(target, Context::createArray({8}));
    EXPECT_TRUE(target.compare(Context::createArray({8})));
    // A value of another kind replaces the whole content, and an empty Context clears the target
    // to none.
    moveIntoPlace(target, Context(std::string("not an array")));
    EXPECT_EQ(target.get<std::string>(), "not an array");
    moveIntoPlace(target, Context());
    EXPECT_TRUE(target.isNone());
}

TEST(MoveIntoPlace, DeepTreesAreWalkedWithoutTheStack) {
    // At this depth one stack frame per level would overflow a usual stack. Copying the tree and
    // destroying both trees at the end of the test go through the same depth.
    constexpr int kDepth = 200000;
    Context target;
    Context* at = &target;
    // Indexing creates each missing level on the way down, so the loop builds a chain of nested
    // objects with the number at its end.
    for (int level = 0; level < kDepth; ++level) at = &(*at)["k"];
    *at = 1;
    Context value = target;
    at = &value;
    for (int level = 0; level < kDepth; ++level) at = &(*at)["k"];
    *at = 2;
    // Points at the target's innermost node before the move. Reading 2 through it afterwards shows
    // both that the move reached the bottom and that the node stayed in place.
    const Context* bottom = &target;
    for (int level = 0; level < kDepth; ++level) bottom = &bottom->at("k");
    moveIntoPlace(target, std::move(value));
    EXPECT_EQ(bottom->get<int>(), 2);
}

}  // namespace
