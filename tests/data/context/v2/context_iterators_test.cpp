/*
 * Drives the iterators of Context over arrays, maps, None, scalars and leaves: walking, moving,
 * comparing, dereferencing and erasing. Value iterators (begin, cbegin, find) serve maps and
 * arrays alike, while the kv family yields key and value pairs and is refused on an array. Most
 * expectations are texts: describe gives a Context in short form, and outcome runs a step and
 * gives its result or the kind and message of its exception, then " => " and the Context as it
 * stands afterwards. A refusal check therefore also shows that the container was left as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "data/context/v2/context.h"
#include "data/context/v2/context_test_support.h"

using namespace qel::data::context::v2;
using qel::data::context::v2::testing::describe;
using qel::data::context::v2::testing::outcome;

namespace {

// The ";" after each key makes an empty key visible, as a lone ";" in the result. The argument has
// to be a map, since kvcbegin() throws for an array.
std::string keysOf(const Context& map) {
    std::string keys;
    for (auto it = map.kvcbegin(); it != map.kvcend(); ++it) keys += it.key() + ";";
    return keys;
}

TEST(ContextIterators, EmptyWalksOnNoneScalarsAndLeaves) {
    for (Context c : {Context(), Context(3), Context("text"), Context::createObject(), Context::createArray()}) {
        EXPECT_TRUE(c.begin() == c.end()) << describe(c);
        auto it = c.begin();
        // The step past the end is tried only where there is nothing to walk; there the iterator
        // still equals end() after ++. Maps and arrays are left out of this step.
        if (!c.isObject() && !c.isArray()) {
            ++it;
            EXPECT_TRUE(it == c.end()) << describe(c);
        }
    }
}

TEST(ContextIterators, MapsWalkInByteOrderOfKeys) {
    Context map = Context::createObject();
    for (const char* key : {"b", "a", "ab", "B", ""}) map[key] = 1;
    // The keys went in as b, a, ab, B and the empty one. Byte order puts the empty key first, then
    // "B" (0x42) before "a" (0x61), and "a" before "ab" because a prefix sorts ahead of the longer
    // key.
    EXPECT_EQ(keysOf(map), ";B;a;ab;b;");
    std::string viaValues;
    for (auto it = map.cbegin(); it != map.cend(); ++it) viaValues += it.key() + ";";
    EXPECT_EQ(viaValues, keysOf(map));
    EXPECT_TRUE(map.find("zz") == map.end());
    EXPECT_EQ(map.find("ab").key(), "ab");
    EXPECT_EQ(map.kvfind("a")->first, "a");
    EXPECT_TRUE(map.kvcfind("zz") == map.kvcend());
}

TEST(ContextIterators, ArraysAreRandomAccessAndMapsRefuse) {
    Context array = Context::createArray({1, 2, 3});
    auto first = array.begin();
    auto last = array.end();
    EXPECT_EQ(last - first, 3);
    EXPECT_TRUE(first < last);
    EXPECT_TRUE(last > first);
    // From index 0 the jump of 2 lands on the value 3, and the step back lands on index 1, the
    // value 2.
    first += 2;
    EXPECT_EQ(describe(*first), "i3");
    --first;
    EXPECT_EQ(first->get<int>(), 2);
    // Looking up a key in an array is no error and gives end(), but asking an array position for
    // its key() throws.
    EXPECT_TRUE(array.find("a") == array.end());
    EXPECT_EQ(outcome(array, [](Context& c) { return c.begin().key(); }),
              "runtime_error: no keys for non-associative container => [i1,i2,i3]");
    EXPECT_EQ(outcome(array, [](Context& c) { return describe(c.kvcbegin()->second); }),
              "runtime_error: kvcbegin() is not applicable for the called Context => [i1,i2,i3]");
    EXPECT_EQ(outcome(array, [](Context& c) { return describe(c.kvfind("a")->second); }),
              "runtime_error: kvfind() is not applicable for the called Context => [i1,i2,i3]");

    // Map iterators only step one at a time: distance, ordering and += throw a runtime_error that
    // has the same text for all three.
    Context map = Context::createObject({{"a", 1}, {"b", 2}});
    const std::string noRandomAccess =
        "runtime_error: no random access iterator for associative container => {a:i1,b:i2}";
    EXPECT_EQ(outcome(map, [](Context& c) { return std::to_string(c.end() - c.begin()); }), noRandomAccess);
    EXPECT_EQ(outcome(map, [](Context& c) { return std::to_string(c.begin() < c.end()); }), noRandomAccess);
    EXPECT_EQ(outcome(map, [](Context& c) { c.begin() += 1; return std::string(); }), noRandomAccess);
    // Even == throws when one side comes from a map and the other from an array; the answer is
    // bad_cast, not false.
    EXPECT_EQ(outcome(map, [&](Context& c) { return std::to_string(c.begin() == array.begin()); }),
              "bad_cast => {a:i1,b:i2}");
    EXPECT_EQ(outcome(map, [&](Context& c) { return std::to_string(c.begin() - array.begin()); }),
              "bad_cast => {a:i1,b:i2}");
}

TEST(ContextIterators, CopiedIteratorsMoveIndependently) {
    Context array = Context::createArray({1, 2});
    auto a = array.cbegin();
    // A copy carries its own position: moving b leaves a on the first element, and assigning b to
    // a brings them together again.
    auto b = a;
    ++b;
    EXPECT_EQ(a->get<int>(), 1);
    EXPECT_EQ(b->get<int>(), 2);
    a = b;
    EXPECT_TRUE(a == b);
}

TEST(ContextIterators, ErasingThroughIteratorsKeepsTheTreeConsistent) {
    Context array = Context::createArray({1, 2, 3});
    // erase returns the position after the removed element. Index 1 holds 2, so the returned
    // iterator reads 3.
    auto next = array.erase(array.begin() += 1);
    EXPECT_EQ(describe(*next), "i3");
    EXPECT_EQ(describe(array), "[i1,i3]");

    // Remove every even value while walking a large array and a large map.
    Context numbers = Context::createArray();
    Context byKey = Context::createObject();
    for (int i = 0; i < 200; ++i) {
        numbers.push_back(i);
        // Starting at 1000 gives each number four digits, so the byte order of the keys is also
        // the numeric order. The walk over the remaining members further down relies on this to
        // meet rising values.
        byKey["k" + std::to_string(1000 + i)] = Context::createObject({{"v", i}});
    }
    // An erase must hand its result back to the iterator, which already stands on the following
    // element; advancing as well would skip one. The end is asked for anew on each turn because
    // erasing moves it.
    for (auto it = numbers.begin(); it != numbers.end();) {
        if (it->get<int>() % 2 == 0) it = numbers.erase(it);
        else ++it;
    }
    for (auto it = byKey.kvbegin(); it != byKey.kvend();) {
        if (it->second["v"].get<int>() % 2 == 0) it = byKey.erase(it);
        else ++it;
    }
    ASSERT_EQ(numbers.size(), 100u);
    ASSERT_EQ(byKey.size(), 100u);
    // Of 0 to 199 the hundred odd numbers stay, so index i holds 2 * i + 1: index 0 holds 1 and
    // index 99 holds 199.
    for (std::int64_t i = 0; i < 100; ++i) EXPECT_EQ(numbers[i].get<int>(), 2 * i + 1);
    int expected = 1;
    for (const Context& member : byKey) {
        EXPECT_EQ(member.at("v").get<int>(), expected);
        expected += 2;
    }
    for (auto it = byKey.begin(); it != byKey.end();) it = byKey.erase(it);
    EXPECT_TRUE(byKey.empty());

    // The range is half open: from index 1 up to but not including index 4 removes 2, 3 and 4, and
    // the result stands on 5.
    Context range = Context::createArray({1, 2, 3, 4, 5});
    auto from = range.begin();
    from += 1;
    auto to = range.begin();
    to += 4;
    EXPECT_EQ(describe(*range.erase(from, to)), "i5");
    EXPECT_EQ(describe(range), "[i1,i5]");

    Context map = Context::createObject({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
    // The second iterator is again left out of the range: b and c go, d stays and is where the
    // returned iterator stands.
    EXPECT_EQ(map.erase(map.find("b"), map.find("d")).key(), "d");
    EXPECT_EQ(describe(map), "{a:i1,d:i4}");
    EXPECT_TRUE(map.erase(map.kvbegin(), map.kvend()) == map.kvend());
    EXPECT_TRUE(map.empty());
}

TEST(ContextIterators, ErasingWithForeignOrInvalidIteratorsIsRefused) {
    Context array = Context::createArray({1, 2});
    Context other = Context::createArray({1, 2});
    Context map = Context::createObject({{"a", 1}});
    // The other array has equal contents, so the refusal depends on which array the iterator
    // belongs to, not on its index or value.
    EXPECT_EQ(outcome(array, [&](Context& c) { c.erase(other.begin()); return std::string(); }),
              "out_of_range: vector => [i1,i2]");
    EXPECT_EQ(outcome(array, [&](Context& c) { c.erase(c.end()); return std::string(); }),
              "out_of_range: vector => [i1,i2]");
    // An iterator from the wrong kind of container gives bad_cast, while one from another
    // container of the same kind gives out_of_range. A default-constructed iterator, tried on the
    // map below, also ends in bad_cast.
    EXPECT_EQ(outcome(array, [&](Context& c) { c.erase(map.begin()); return std::string(); }),
              "bad_cast => [i1,i2]");
    EXPECT_EQ(outcome(map, [&](Context& c) { c.erase(c.end()); return std::string(); }),
              "out_of_range: map::at:  key not found => {a:i1}");
    EXPECT_EQ(outcome(map, [&](Context& c) { c.erase(Context::iterator()); return std::string(); }),
              "bad_cast => {a:i1}");
    Context leaf = "x";
    EXPECT_EQ(outcome(leaf, [&](Context& c) { c.erase(c.begin()); return std::string(); }),
              "runtime_error: erase() is not valid for the called Context => 'x'");
    EXPECT_EQ(outcome(leaf, [&](Context& c) { c.erase(c.begin(), c.end()); return std::string(); }),
              "runtime_error: erase() is not valid for for the called Context => 'x'");
    // Key and value iterators are not accepted by an array at all, hence a runtime_error here
    // where a map's value iterator gave bad_cast.
    EXPECT_EQ(outcome(array, [&](Context& c) { c.erase(map.kvbegin()); return std::string(); }),
              "runtime_error: erase() is not valid for the called Context => [i1,i2]");
}

// Positions in two arrays have no distance or order: refused like erasing through a foreign iterator.
TEST(ContextIterators, DistanceAndOrderAcrossArraysAreRefused) {
    Context array = Context::createArray({1, 2});
    Context other = Context::createArray({1, 2});
    const std::string refused = "out_of_range: vector => [i1,i2]";
    EXPECT_EQ(outcome(array, [&](Context& c) { return std::to_string(c.end() - other.begin()); }), refused);
    EXPECT_EQ(outcome(array, [&](Context& c) { return std::to_string(c.cbegin() < other.cend()); }), refused);
    EXPECT_EQ(outcome(array, [&](Context& c) { return std::to_string(c.begin() > other.begin()); }), refused);
    // Counterpart to the refusals: within one array the distance is the plain index difference, 2
    // - 0 = 2.
    EXPECT_EQ(outcome(array, [&](Context& c) { return std::to_string(c.end() - c.begin()); }), "2 => [i1,i2]");
}

}  // namespace

namespace {

TEST(ContextIterators, MapIteratorsOfAnotherMapOrOutOfOrderAreRefused) {
    const std::string notHere = "out_of_range: map::at:  key not found => {a:i1,b:i2,c:i3}";
    Context map = Context::createObject({{"a", 1}, {"b", 2}, {"c", 3}});
    Context other = Context::createObject({{"x", 1}});
    // Runs one erase on the map declared above. The same map serves all the attempts, and the
    // expected text lists its three members, so an erase that removed something would show at once
    // and in the later checks too.
    const auto refused = [&](const std::function<void(Context&)>& erase) {
        return outcome(map, [&](Context& c) { erase(c); return std::string(); });
    };
    EXPECT_EQ(refused([&](Context& c) { c.erase(other.begin()); }), notHere);
    EXPECT_EQ(refused([&](Context& c) { c.erase(other.end()); }), notHere);
    EXPECT_EQ(refused([&](Context& c) { c.erase(other.kvbegin()); }), notHere);
    EXPECT_EQ(refused([&](Context& c) { c.erase(other.kvend()); }), notHere);
    EXPECT_EQ(refused([&](Context& c) { c.erase(c.begin(), other.end()); }), notHere);
    // Both positions belong to this map but c lies after a, so the range can't be walked forwards
    // and is refused before anything is removed.
    EXPECT_EQ(refused([&](Context& c) { c.erase(c.find("c"), c.find("a")); }), notHere);
    EXPECT_EQ(refused([&](Context& c) { c.erase(c.end(), c.begin()); }), notHere);
    EXPECT_EQ(refused([&](Context& c) { c.erase(c.kvfind("b"), c.kvfind("a")); }), notHere);
    EXPECT_EQ(refused([&](Context& c) { c.erase(other.kvbegin(), c.kvend()); }), notHere);
    EXPECT_EQ(describe(other), "{x:i1}");
    // Equal positions make an empty range: nothing is removed and the given position comes back.
    EXPECT_EQ(map.erase(map.find("b"), map.find("b")).key(), "b");
    EXPECT_EQ(map.size(), 3u);
}

TEST(ContextIterators, EmptyAndEndPositionsAreNotDereferenced) {
    const std::string empty = "out_of_range: empty Context iterator => none";
    Context none;
    // On None, find and begin give an iterator bound to no container. It can be compared for
    // equality, as the empty walks do, but reading, distance and ordering throw.
    EXPECT_EQ(outcome(none, [](Context& c) { return describe(*c.find("a")); }), empty);
    EXPECT_EQ(outcome(none, [](Context& c) { return c.begin().key(); }), empty);
    EXPECT_EQ(outcome(none, [](Context& c) { return std::to_string(c.end() - c.begin()); }), empty);
    EXPECT_EQ(outcome(none, [](Context& c) { return std::to_string(c.cbegin() < c.cend()); }), empty);
    EXPECT_EQ(outcome(none, [](Context&) { return Context::kv_iterator().key(); }), empty);

    Context map = Context::createObject({{"a", 1}});
    const std::string mapEnd = "out_of_range: map::at:  key not found => {a:i1}";
    EXPECT_EQ(outcome(map, [](Context& c) { return describe(*c.end()); }), mapEnd);
    EXPECT_EQ(outcome(map, [](Context& c) { return c.cend().key(); }), mapEnd);
    EXPECT_EQ(outcome(map, [](Context& c) { return c.kvcend().key(); }), mapEnd);
    EXPECT_EQ(outcome(map, [](Context& c) { return describe((*c.kvend()).second); }), mapEnd);
    // Stepping back from the first member doesn't wrap round to the last one; the result can't be
    // read, just like end().
    EXPECT_EQ(outcome(map, [](Context& c) { return describe(*--c.begin()); }), mapEnd);

    Context array = Context::createArray({1, 2});
    const std::string arrayEnd = "out_of_range: vector => [i1,i2]";
    EXPECT_EQ(outcome(array, [](Context& c) { return describe(*c.end()); }), arrayEnd);
    EXPECT_EQ(outcome(array, [](Context& c) { return describe(*(c.begin() += 3)); }), arrayEnd);
    EXPECT_EQ(outcome(array, [](Context& c) { return describe(*(c.begin() += -1)); }), arrayEnd);
    // The iterator stands at index 1 after ++, so adding INT64_MAX naively would pass the largest
    // 64-bit value. Each of these counts has to end in the ordinary out_of_range.
    for (const std::int64_t count : {INT64_MAX, INT64_MIN, INT64_MIN + 1})  // no sum may overflow
        EXPECT_EQ(outcome(array, [count](Context& c) { return describe(*(++c.begin() += count)); }), arrayEnd);
    EXPECT_EQ(outcome(array, [](Context& c) { return describe(*--c.cbegin()); }), arrayEnd);
    // end() is index 2 and 2 - 2 = 0, so a position that can't be read itself may still be moved
    // back to a valid element.
    EXPECT_EQ(outcome(array, [](Context& c) { return describe(*(c.end() += -2)); }), "i1 => [i1,i2]");
    auto last = array.end();
    --last;
    EXPECT_EQ(last->get<int>(), 2);
}

}  // namespace
