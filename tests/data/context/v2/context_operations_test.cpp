/*
 * Pins down what each Context operation does in each of five states, and then looks closer at
 * indices, storage, typed reads, copies, moves and comparison. The heart is a table: each row has
 * an operation and five expected texts, and the test runs it on a freshly made Context per state.
 * A text from outcome holds the result or the exception, then " => " and the Context afterwards,
 * so results and side effects are checked together. The later tests use the same texts but build
 * their own Contexts.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "data/context/v2/context.h"
#include "data/context/v2/context_test_support.h"

using namespace qel::data::context::v2;
using qel::data::context::v2::testing::describe;
using qel::data::context::v2::testing::outcome;

namespace context_test {
// A class type a Context can be asked for.
struct Probe {
    // The Context has no words of its own for this type, which the storage test uses to reach the
    // general refusal text.
    int n = 0;
};
}  // namespace context_test

namespace {

// The order of the states is shared by kStateNames, makeState and the expected texts of each row.
// A new state has to be added to all of them at the same position.
constexpr std::size_t kStates = 5;
const std::array<const char*, kStates> kStateNames = {"none", "scalar", "map", "array", "leaf"};

// The five states: None, scalar int 5, map {a: 1}, array [1, 2, 3], string leaf "s".
Context makeState(std::size_t state) {
    // Any number from 4 up gives the string leaf, so a state added without its own case would
    // silently repeat the leaf.
    switch (state) {
        case 0: return Context();
        case 1: return Context(5);
        case 2: return Context::createObject({{"a", 1}});
        case 3: return Context::createArray({1, 2, 3});
        default: return Context(std::string("s"));
    }
}

// The text get gives when the held type is not exactly the one asked for. The name is the wording
// for the wanted type, for example "a 32-bit integer" for int; what the Context holds is not
// named.
std::string mismatch(const char* name) { return "runtime_error: Context type mismatch: " + std::string(name) + " was requested"; }
const std::string kBad = "runtime_error: (retype_as): Bad conversion error!";
const std::string kSize = "runtime_error: size() is not applicable for the scalar Context";
// Builds the refusal shared by the operations that need a certain container, such as push_back,
// contains and kvbegin. Erasing and size() have texts of their own.
std::string refused(const char* op) { return "runtime_error: " + std::string(op) + "() is not applicable for the called Context"; }

struct Row {
    const char* operation;
    // Gets the Context by mutable reference, so an operation may change it and the change shows in
    // the text after " => ".
    std::function<std::string(Context&)> run;
    // Indexed by state in the order none, scalar, map, array, leaf, so the third text is what the
    // operation gives on the map {a: 1}.
    std::array<std::string, kStates> expected;
};

std::string yes(bool value) { return value ? "true" : "false"; }

// None is where operations differ most. Writing with a key turns it into a map, {z:none}; index 0,
// push_back and reserve turn it into an array, while index 1 is refused. The other lookups, at()
// and get(), leave it None and throw. The scalar and the leaf never turn into a container, and
// clear() brings each state back to None.
std::vector<Row> operationsTable() {
    // Endings for a state that the operation left unchanged. Where a row spells out another
    // ending, the operation changed the Context: push_back on the array ends in [i1,i2,i3,i9].
    // None has no short form here and is written out as " => none".
    const std::string S5 = " => i5", M = " => {a:i1}", A = " => [i1,i2,i3]", L = " => 's'";
    return {
        {"operator[] key", [](Context& c) { return describe(c["z"]); },
         {"none => {z:none}", "runtime_error: Context has no item z" + S5, "none => {a:i1,z:none}",
          "runtime_error: no item: z" + A, "runtime_error: no item: z" + L}},
        {"operator[] key read-only", [](Context& c) { return describe(static_cast<const Context&>(c)["z"]); },
         {"runtime_error: Context has no item z => none", "runtime_error: Context has no item z" + S5,
          "none => {a:i1,z:none}", "runtime_error: no item: z" + A, "runtime_error: no item: z" + L}},
        {"operator[] index 0", [](Context& c) { return describe(c[0]); },
         {"none => [none]", "runtime_error: Context has no index 0" + S5, "runtime_error: no index: 0" + M,
          "i1" + A, "runtime_error: no index: 0" + L}},
        {"operator[] index 1", [](Context& c) { return describe(c[1]); },
         {"runtime_error: Context has no index 1 => none", "runtime_error: Context has no index 1" + S5,
          "runtime_error: no index: 1" + M, "i2" + A, "runtime_error: no index: 1" + L}},
        {"operator[] index read-only", [](Context& c) { return describe(static_cast<const Context&>(c)[0]); },
         {"runtime_error: Context has no index 0 => none", "runtime_error: Context has no index 0" + S5,
          "runtime_error: no index: 0" + M, "i1" + A, "runtime_error: no index: 0" + L}},
        {"at key", [](Context& c) { return describe(c.at("z")); },
         {"runtime_error: Context has no item z => none", "runtime_error: Context has no item z" + S5,
          "out_of_range: Context has no item z" + M, "runtime_error: no item: z" + A,
          "runtime_error: no item: z" + L}},
        {"at key read-only", [](Context& c) { return describe(static_cast<const Context&>(c).at("a")); },
         {"runtime_error: Context has no item a => none", "runtime_error: Context has no item a" + S5, "i1" + M,
          "runtime_error: no item: a" + A, "runtime_error: no item: a" + L}},
        {"at index", [](Context& c) { return describe(c.at(-1)); },
         {"runtime_error: Context has no index -1 => none", "runtime_error: Context has no index -1" + S5,
          "runtime_error: no index: -1" + M, "i3" + A, "runtime_error: no index: -1" + L}},
        {"get<int>", [](Context& c) { return std::to_string(c.get<int>()); },
         {mismatch("a 32-bit integer") + " => none", "5" + S5, mismatch("a 32-bit integer") + M,
          mismatch("a 32-bit integer") + A, mismatch("a 32-bit integer") + L}},
        {"get<std::string>", [](Context& c) { return c.get<std::string>(); },
         {mismatch("a text") + " => none", mismatch("a text") + S5,
          mismatch("a text") + M, mismatch("a text") + A, "s" + L}},
        {"get<std::string&>", [](Context& c) { return c.get<std::string&>() += "t"; },
         {mismatch("a text") + " => none", mismatch("a text") + S5,
          mismatch("a text") + M, mismatch("a text") + A, "st => 'st'"}},
        {"is<int>, is<std::string>", [](Context& c) { return yes(c.is<int>()) + "," + yes(c.is<std::string>()); },
         {"false,false => none", "true,false" + S5, "false,false" + M, "false,false" + A, "false,true" + L}},
        {"retype_as<double>", [](Context& c) { return std::to_string(c.retype_as<double>()); },
         {kBad + " => none", "5.000000" + S5, kBad + M, kBad + A, kBad + L}},
        {"get<int> with default", [](Context& c) { return std::to_string(c.get<int>("a", 7)); },
         {"7 => none", "7" + S5, "1" + M, "7" + A, "7" + L}},
        {"getRetypedOrDefault<double>",
         [](Context& c) { return std::to_string(c.getRetypedOrDefault<double>("a", 7.5)); },
         {"7.500000 => none", "7.500000" + S5, "1.000000" + M, "7.500000" + A, "7.500000" + L}},
        {"push_back", [](Context& c) { c.push_back(9); return std::string("ok"); },
         {"ok => [i9]", refused("push_back") + S5, refused("push_back") + M, "ok => [i1,i2,i3,i9]",
          refused("push_back") + L}},
        {"reserve", [](Context& c) { c.reserve(10); return std::string("ok"); },
         {"ok => []", refused("reserve") + S5, refused("reserve") + M, "ok" + A, refused("reserve") + L}},
        {"erase key", [](Context& c) { return std::to_string(c.erase("a")); },
         {"runtime_error: erase() is not valid for for the called Context => none",
          "runtime_error: erase() is not valid for for the called Context" + S5, "1 => {}",
          "runtime_error: erase() is not valid for the called Context" + A,
          "runtime_error: erase() is not valid for the called Context" + L}},
        {"contains", [](Context& c) { return yes(c.contains("a")); },
         {"false => none", refused("contains") + S5, "true" + M, refused("contains") + A, refused("contains") + L}},
        {"count", [](Context& c) { return std::to_string(c.count("a")); },
         {"0 => none", refused("count") + S5, "1" + M, refused("count") + A, refused("count") + L}},
        {"size", [](Context& c) { return std::to_string(c.size()); },
         {"0 => none", kSize + S5, "1" + M, "3" + A, kSize + L}},
        {"empty", [](Context& c) { return yes(c.empty()); },
         {"true => none", "false" + S5, "false" + M, "false" + A, "false" + L}},
        {"clear", [](Context& c) { c.clear(); return std::string("ok"); },
         {"ok => none", "ok => none", "ok => none", "ok => none", "ok => none"}},
        {"isNone, isObject, isArray",
         [](Context& c) { return yes(c.isNone()) + "," + yes(c.isObject()) + "," + yes(c.isArray()); },
         {"true,false,false => none", "false,false,false" + S5, "false,true,false" + M, "false,false,true" + A,
          "false,false,false" + L}},
        {"begin == end", [](Context& c) { return yes(c.begin() == c.end()) + "," + yes(c.cbegin() == c.cend()); },
         {"true,true => none", "true,true" + S5, "false,false" + M, "false,false" + A, "true,true" + L}},
        {"find", [](Context& c) { auto it = c.find("a"); return it == c.end() ? std::string("end") : describe(*it); },
         {"end => none", "end" + S5, "i1" + M, "end" + A, "end" + L}},
        {"cfind", [](Context& c) { auto it = c.cfind("q"); return yes(it == c.cend()); },
         {"true => none", "true" + S5, "true" + M, "true" + A, "true" + L}},
        {"kvbegin", [](Context& c) { return c.kvbegin()->first; },
         {refused("kvbegin") + " => none", refused("kvbegin") + S5, "a" + M, refused("kvbegin") + A,
          refused("kvbegin") + L}},
        {"kvcend", [](Context& c) { return yes(c.kvcend() == c.kvcend()); },
         {refused("kvcend") + " => none", refused("kvcend") + S5, "true" + M, refused("kvcend") + A,
          refused("kvcend") + L}},
        {"compare with a copy", [](Context& c) { return yes(c.compare(Context(c))); },
         {"true => none", "true" + S5, "true" + M, "true" + A, "true" + L}},
        {"compare with None", [](Context& c) { return yes(c.compare(Context())); },
         {"true => none", "false" + S5, "false" + M, "false" + A, "false" + L}},
    };
}

TEST(ContextOperations, EveryOperationInEveryState) {
    for (const Row& row : operationsTable()) {
        for (std::size_t state = 0; state < kStates; ++state) {
            // Made anew for each cell, because operations such as clear, erase or push_back would
            // otherwise alter what the next one sees.
            Context c = makeState(state);
            EXPECT_EQ(outcome(c, row.run), row.expected[state])
                << row.operation << " on " << kStateNames[state];
        }
    }
}

TEST(ContextOperations, ArrayIndicesCountFromTheEnd) {
    Context c = Context::createArray({1, 2, 3});
    // A negative index has the size added: with three elements -1 becomes 2 and -3 becomes 0,
    // while -4 becomes -1 and is out of range. Index 3 is one past the last element and is refused
    // too.
    const std::array<std::pair<std::int64_t, const char*>, 5> cases = {
        {{-1, "i3 => [i1,i2,i3]"}, {-3, "i1 => [i1,i2,i3]"}, {-4, "out_of_range: vector => [i1,i2,i3]"},
         {3, "out_of_range: vector => [i1,i2,i3]"}, {2, "i3 => [i1,i2,i3]"}}};
    for (const auto& [at, expected] : cases) {
        const std::int64_t index = at;  // lambdas capture variables, not bindings
        EXPECT_EQ(outcome(c, [&](Context& h) { return describe(h[index]); }), expected) << index;
        // Operator [] and at() must agree on an array; neither makes it grow.
        EXPECT_EQ(outcome(c, [&](Context& h) { return describe(h.at(index)); }), expected) << index;
    }
    Context empty = Context::createArray();
    // An empty array refuses index 0, unlike None, which becomes an array of one element at that
    // index.
    EXPECT_EQ(outcome(empty, [](Context& h) { return describe(h[0]); }), "out_of_range: vector => []");
}

TEST(ContextOperations, NodeReadOnlyLookupsRefuseWithContextTexts) {
    Context array = Context::createArray({1});
    // The reference leads to the node inside the array's storage, so it is good only while that
    // Context lives and keeps its node.
    const ContextBase& node = *array.storage().node();
    // The node words its refusals differently: the Context itself says "no item: k" for a key
    // asked of an array.
    EXPECT_EQ(outcome(array, [&](Context&) { return describe(node.at("k")); }),
              "runtime_error: Context has no item k => [i1]");
    EXPECT_EQ(outcome(array, [&](Context&) { return describe(node["k"]); }),
              "runtime_error: Context has no item k => [i1]");
    Context map = Context::createObject({{"a", 1}});
    const ContextBase& mapNode = *map.storage().node();
    EXPECT_EQ(outcome(map, [&](Context&) { return describe(mapNode[7]); }),
              "runtime_error: Context has no index 7 => {a:i1}");
    // A missing key read through the node throws and adds nothing: the map is still {a:i1}.
    EXPECT_EQ(outcome(map, [&](Context&) { return describe(mapNode["b"]); }),
              "out_of_range: Context has no item b => {a:i1}");
    EXPECT_EQ(outcome(map, [&](Context&) { return yes(mapNode.compare(map)); }), "true => {a:i1}");
}

TEST(ContextOperations, ReservationBeyondTheMaximumFailsAsVector) {
    Context c;
    // None has already become an array when the reservation fails, so the exception leaves []
    // behind instead of None.
    EXPECT_EQ(outcome(c, [](Context& h) { h.reserve(std::numeric_limits<std::size_t>::max()); return std::string(); }),
              "length_error: vector => []");
}

TEST(ContextOperations, StorageStatesAndInlineTypes) {
    Context zero = 0;
    EXPECT_FALSE(zero.isNone());
    // The number 0 and None can't be told apart by the word alone; it is the manager that marks a
    // value as present.
    EXPECT_NE(zero.storage().manager, nullptr);
    EXPECT_EQ(zero.storage().word, 0u);
    EXPECT_TRUE(Context(nullptr).isNone());

    // A string literal is stored as a text in a node, so it reads back as std::string and not as a
    // character pointer.
    Context literal = "NDARRAY";
    EXPECT_TRUE(literal.storage().holdsNode());
    EXPECT_EQ(literal.get<std::string>(), "NDARRAY");
    char buffer[] = "x";
    // An array that is not const keeps its address instead: the Context holds a char* to the
    // buffer and copies no characters, so the buffer has to outlive any use of the pointer.
    Context pointer = buffer;
    EXPECT_TRUE(pointer.is<char*>());
    EXPECT_EQ(pointer.get<char*>(), buffer);
    EXPECT_EQ(outcome(pointer, [](Context& h) { return std::to_string(h.get<long>()); }),
              mismatch("a 64-bit integer (long)") + " => scalar");
    EXPECT_EQ(outcome(literal, [](Context& h) { return std::string(h.get<char*>()); }),
              mismatch("a pointer to characters") + " => 'NDARRAY'");
    // A type without wording of its own is called "another kind of value", so no C++ type name
    // gets into the message.
    EXPECT_EQ(outcome(literal, [](Context& h) { return std::to_string(h.get<context_test::Probe>().n); }),
              mismatch("another kind of value") + " => 'NDARRAY'");

    // Equality needs the same type as well as the same value: an int 1 and a long long 1 differ.
    EXPECT_FALSE(Context(1).compare(Context(1LL)));
    EXPECT_TRUE(Context(1LL).compare(Context(1LL)));
    EXPECT_FALSE(Context(1.5f).compare(Context(2.5f)));
    // When a key is given twice the later value wins.
    EXPECT_EQ(Context::createObject({{"a", 1}, {"a", 2}}).at("a").get<int>(), 2);
}

TEST(ContextOperations, TypedReadsAreExactAndRetypeConverts) {
    Context f = 0.1f;
    // get never converts, not even from float to double where nothing would be lost; retype_as is
    // the way to do that.
    EXPECT_EQ(outcome(f, [](Context& h) { return std::to_string(h.get<double>()); }),
              mismatch("a 64-bit real") + " => scalar");
    EXPECT_EQ(f.retype_as<double>(), static_cast<double>(0.1f));

    struct Case {
        Context value;
        std::string expected;
        std::function<std::string(const Context&)> convert;
    };
    auto toBool = [](const Context& c) { return yes(c.retype_as<bool>()); };
    // Integers that don't fit wrap round: 300 as unsigned char is 300 - 256 = 44, and -1 becomes
    // the largest unsigned long. Reals lose their fraction towards zero, so -2.9 gives -2, and
    // stop at the nearest limit: 1e30 gives 2147483647 and -1e30 gives 0 for an unsigned int. NaN
    // gives 0. A bool converts to bool but not to a number, and texts and maps don't convert.
    const Case cases[] = {
        {true, kBad, [](const Context& c) { return std::to_string(c.retype_as<long long>()); }},
        {true, "true", toBool},
        {0.5, "true", toBool},
        {0.0, "false", toBool},
        {-1, "18446744073709551615", [](const Context& c) { return std::to_string(c.retype_as<unsigned long>()); }},
        {300LL, "44", [](const Context& c) { return std::to_string(c.retype_as<unsigned char>()); }},
        {-2.9, "-2", [](const Context& c) { return std::to_string(c.retype_as<int>()); }},
        {1e30, "2147483647", [](const Context& c) { return std::to_string(c.retype_as<int>()); }},
        {-1e30, "0", [](const Context& c) { return std::to_string(c.retype_as<unsigned int>()); }},
        {std::numeric_limits<double>::quiet_NaN(), "0", [](const Context& c) { return std::to_string(c.retype_as<long>()); }},
        {static_cast<char>('A'), "65.000000", [](const Context& c) { return std::to_string(c.retype_as<float>()); }},
        {std::string("1"), kBad, [](const Context& c) { return std::to_string(c.retype_as<double>()); }},
        {Context::createObject(), kBad, [](const Context& c) { return std::to_string(c.retype_as<double>()); }},
    };
    for (const Case& c : cases) {
        Context value = c.value;
        std::string got;
        // Only runtime_error is turned into a text to compare; an exception of another kind would
        // end the test as a failure.
        try {
            got = c.convert(value);
        } catch (const std::runtime_error& e) {
            got = std::string("runtime_error: ") + e.what();
        }
        EXPECT_EQ(got, c.expected) << describe(c.value);
    }
}

TEST(ContextOperations, ReadingWithADefaultNeverInserts) {
    Context map = Context::createObject({{"n", 5LL}, {"none", Context()}});
    EXPECT_EQ(map.get<int>("k", 3), 3);
    EXPECT_FALSE(map.contains("k"));
    // The default stands in for a missing key only. Here the key exists with a long long, so
    // asking for an int throws; a key that holds None throws as well.
    EXPECT_EQ(outcome(map, [](Context& h) { return std::to_string(h.get<int>("n", 3)); }),
              mismatch("a 32-bit integer") + " => {n:x5,none:none}");
    EXPECT_EQ(outcome(map, [](Context& h) { return std::to_string(h.get<int>("none", 3)); }),
              mismatch("a 32-bit integer") + " => {n:x5,none:none}");
    // This form converts what it finds, so the stored 5LL comes back as an unsigned long instead
    // of being refused.
    EXPECT_EQ(map.getRetypedOrDefault<unsigned long>("n", 1), 5u);
}

TEST(ContextOperations, CopiesAreDeepAndIndependent) {
    Context source;
    // Two None values change kind in one line: source becomes a map through the key, and its new
    // member becomes an array through push_back.
    source["list"].push_back(Context::createObject({{"x", 1}}));
    source["list"].push_back(Context::createObject({{"x", 2}}));
    source["name"] = "a";
    Context copy = source;
    EXPECT_TRUE(copy.compare(source));
    // The change lies three levels down, in a map inside an array inside a map, so a copy that
    // shared any level would alter the source too.
    copy["list"][1]["x"] = 20;
    copy["name"].get<std::string&>() = "b";
    EXPECT_EQ(describe(source), "{list:[{x:i1},{x:i2}],name:'a'}");
    EXPECT_EQ(describe(copy), "{list:[{x:i1},{x:i20}],name:'b'}");
    EXPECT_FALSE(copy.compare(source));

    Context assigned = 7;
    assigned = source;
    EXPECT_TRUE(assigned.compare(source));
    // For a tree the word identifies its node. Different words with equal contents show that
    // assignment made a node of its own.
    EXPECT_NE(assigned.storage().word, source.storage().word);

    auto shared = std::make_shared<Context>(Context(1));
    Context holder = shared;
    // The deep copy stops at a shared pointer: both holders point to one Context, so the 2 written
    // through the copy is read back through the first pointer.
    Context holderCopy = holder;
    EXPECT_TRUE(holderCopy.compare(holder));
    *holderCopy.get<std::shared_ptr<Context>>() = 2;
    EXPECT_EQ(shared->get<int>(), 2);
    // The values are equal by now, but shared Contexts compare by pointer, and these are two
    // separate objects.
    EXPECT_FALSE(holder.compare(Context(std::make_shared<Context>(Context(2)))));
}

TEST(ContextOperations, MovesLeaveTheSourceNone) {
    Context a = Context::createObject({{"k", "v"}});
    // Remembered so that the move can be shown to hand over the same node: nothing is copied, and
    // the source is left None.
    const std::uint64_t node = a.storage().word;
    Context b = std::move(a);
    EXPECT_TRUE(a.isNone());
    EXPECT_EQ(b.storage().word, node);
    Context c = 3;
    // Move assignment replaces the number 3 already held by c and empties b in the same way.
    c = std::move(b);
    EXPECT_TRUE(b.isNone());
    EXPECT_EQ(describe(c), "{k:'v'}");

    // Through the reference both sides are the same object. Copying or moving onto itself must
    // keep the tree, so the target can't be released before the source is taken.
    Context& self = c;
    c = self;
    EXPECT_EQ(describe(c), "{k:'v'}");
    c = std::move(self);
    EXPECT_EQ(describe(c), "{k:'v'}");

    Context element = 4;
    Context array = Context::createArray();
    // Moving an element into an array empties the source too, even for a number stored without a
    // node.
    array.push_back(std::move(element));
    EXPECT_TRUE(element.isNone());

    // A member assigned over its own tree is taken before the tree is released.
    Context tree = Context::createObject({{"inner", Context::createObject({{"x", 1}})}});
    tree = tree["inner"];
    EXPECT_EQ(describe(tree), "{x:i1}");
    tree = std::move(tree["x"]);
    EXPECT_EQ(describe(tree), "i1");
}

TEST(ContextOperations, MapsCompareByKeysAndValues) {
    Context ab = Context::createObject();
    ab["a"] = 1;
    ab["b"] = "t";
    Context ba = Context::createObject();
    ba["b"] = "t";
    ba["a"] = 1;
    // The two maps were filled in opposite order. Order of insertion plays no part in the
    // comparison.
    EXPECT_TRUE(ab.compare(ba));
    // The value is still 1 but now a long long, and that type difference inside a member is enough
    // to make the maps unequal.
    ba["a"] = 1LL;
    EXPECT_FALSE(ab.compare(ba));
    // An empty map and an empty array are different kinds and so unequal, although neither holds
    // anything. For arrays the position counts, so [1,2] and [2,1] differ.
    EXPECT_FALSE(Context::createObject().compare(Context::createArray()));
    EXPECT_TRUE(Context::createArray({Context(), 1}).compare(Context::createArray({Context(), 1})));
    EXPECT_FALSE(Context::createArray({1, 2}).compare(Context::createArray({2, 1})));
}

}  // namespace
