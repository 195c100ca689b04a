/*
 * Checks the conversion between Context and JSON in both directions, as text (fromJsonString,
 * toJsonString) and as nlohmann::json values (fromJson, toJson). Tables of fixed inputs pin down
 * the number types read, the form written and which kinds are left out. Randomly built trees are
 * then written directly and compared with the library's dump of the value toJson gives. Refusals
 * have their own tests: integers above long long, malformed text, invalid UTF-8, and nesting
 * deeper than 256 levels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "data/context/v2/context.h"
#include "data/context/v2/context_test_support.h"
#include "utils/rassert/error.h"

using namespace qel::data::context::v2;
using qel::data::context::v2::testing::describe;

namespace {

std::string roundTrip(const std::string& text) { return Context::toJsonString(Context::fromJsonString(text)); }

TEST(ContextJson, TextRoundTripsByteForByte) {
    // These texts are already in the form the writer produces: no spaces, keys in byte order, a
    // decimal point kept on reals. "5" and "5.0" stay distinct because the first is read as long
    // long and the second as double.
    const char* same[] = {
        "null", "{}", "[]", "5", "-5", "5.0", "0.1", "true", "false", "\"x\"", "\"\"",
        "{\"a\":1,\"b\":[true,\"x\"]}", "[1,{},2]", "{\"a\":{}}", "[[[[]]]]",
        "{\"B\":1,\"a\":2,\"ab\":3}", "{\"\":1,\"a\":{\"\":[2]}}",
        "-9223372036854775808", "9223372036854775807", "1.7976931348623157e+308", "5e-324",
        "\"\xc3\xa9\xe2\x82\xac\"", "\"\\n\\\"\\\\\\u0001\"", "[0.5,-0.0,1e+100]",
    };
    for (const char* text : same) EXPECT_EQ(roundTrip(text), text);

    // Each pair is the input and what it becomes. A null inside a container is read as None and
    // written as {}; the last of two equal keys wins; 18446744073709551616 is 2^64, which fits no
    // 64-bit integer and so becomes a real.
    const std::pair<const char*, const char*> changed[] = {
        {"{\"a\":null}", "{\"a\":{}}"},
        {"[1,null,2]", "[1,{},2]"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}"},
        {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
        {" [ 1 ,\n2 ] ", "[1,2]"},
        {"1E2", "100.0"},
        {"\"\\u00e9\"", "\"\xc3\xa9\""},
    };
    for (const auto& [text, expected] : changed) EXPECT_EQ(roundTrip(text), expected) << text;
}

TEST(ContextJson, ReadingGivesLongLongDoubleBoolAndStrings) {
    // Empty text counts as None, but a single space is a parse error, as the test of malformed
    // texts shows.
    EXPECT_TRUE(Context::fromJsonString("").isNone());
    EXPECT_TRUE(Context::fromJsonString("null").isNone());
    EXPECT_TRUE(Context::fromJsonString("5").is<long long>());
    EXPECT_EQ(Context::fromJsonString("5.0").get<double>(), 5.0);
    EXPECT_TRUE(Context::fromJsonString("true").get<bool>());
    EXPECT_EQ(Context::fromJsonString("\"s\"").get<std::string>(), "s");
    EXPECT_TRUE(Context::fromJsonString("{}").isObject());
    EXPECT_TRUE(Context::fromJsonString("[]").isArray());
    // describe marks a long long with x and an int with i, so x1 also shows the type that was
    // read.
    EXPECT_EQ(describe(Context::fromJsonString("{\"a\":null,\"b\":[1,null]}")), "{a:none,b:[x1,none]}");

    // A member with the empty key is an ordinary member: it never replaces the map being built.
    const Context withEmptyKey = Context::fromJsonString("{\"a\":1,\"\":{\"x\":2},\"b\":3}");
    EXPECT_EQ(describe(withEmptyKey), "{:{x:x2},a:x1,b:x3}");

    // The number has to be 7LL for the comparison to hold: compare takes the type into account and
    // integers are read back as long long.
    const Context source = Context::createObject({{"n", 7LL}, {"list", Context::createArray({"s", true})}});
    EXPECT_TRUE(Context::fromJsonString(Context::toJsonString(source)).compare(source));
    nlohmann::json value;
    Context::toJson(source, value);
    EXPECT_EQ(value.dump(), "{\"list\":[\"s\",true],\"n\":7}");
    EXPECT_TRUE(Context::fromJson(value).compare(source));
    // The library stores a parsed non-negative integer as unsigned, so this checks that the
    // largest long long still passes by that way.
    EXPECT_EQ(describe(Context::fromJson(nlohmann::json::parse("{\"\":null,\"u\":9223372036854775807}"))),
              "{:none,u:x9223372036854775807}");
}

// An integer above the largest long long would change its value: refused, naming where it lies.
TEST(ContextJson, IntegersAboveLongLongAreRefusedNamingWhere) {
    // The second text is a piece of the message. The place is a path of keys and array indices
    // joined by "/": "a/1/b" is member b of the element at index 1 of member a.
    const std::pair<const char*, const char*> cases[] = {
        {"18446744073709551615", "the integer 18446744073709551615 at the top "},
        {"[9223372036854775808]", "the integer 9223372036854775808 at \"0\" "},
        {"{\"a\":[1,{\"b\":9223372036854775808}]}", "at \"a/1/b\" "},
        {"{\"a\":{\"c\":[]},\"b\":[[0,18446744073709551615]]}", "at \"b/0/1\" "},
    };
    for (const auto& [text, named] : cases) {
        // The same input goes in once as text and once as a value the library has parsed; both
        // ways must give the same error code and name the same place.
        for (const bool parsed : {false, true}) {
            try {
                if (parsed) Context::fromJson(nlohmann::json::parse(text));
                else Context::fromJsonString(text);
                ADD_FAILURE() << text << " was read";
            } catch (const qel::utils::rassert::Error& e) {
                EXPECT_EQ(e.code, 0x6a3f0c52) << text;
                EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
            }
        }
    }
}

TEST(ContextJson, WritingWidensFloatsAndLeavesOutKindsWithoutAForm) {
    struct Case {
        Context value;
        const char* expected;
    };
    // A writable array becomes a char* Context, unlike a string literal, which becomes a text.
    // That makes it one of the kinds without a JSON form.
    char buffer[] = "p";
    Context mixed = Context::createObject();
    mixed["b"] = cv::Mat(2, 2, CV_8UC1);
    mixed["a"] = 1;
    // The vector in the middle is left out on writing, so the elements after it move up: three
    // elements come out as ["s",true].
    mixed["c"] = Context::createArray({"s", std::vector<float>{1.f}, true});
    mixed["p"] = buffer;
    // Floats are widened to double before writing, so 0.1f shows the digits of its exact value. A
    // char is written as its number ('A' as 65), NaN and infinities as null. A kind without a form
    // vanishes inside a container but is null at the top. The largest unsigned long long can be
    // written although reading it back is refused.
    const Case cases[] = {
        {Context(), "null"},
        {Context::createObject({{"f", 0.1f}}), "{\"f\":0.10000000149011612}"},
        {Context::createObject({{"u", static_cast<unsigned char>(200)}, {"c", 'A'}, {"s", static_cast<short>(-3)}}),
         "{\"c\":65,\"s\":-3,\"u\":200}"},
        {Context::createArray({std::numeric_limits<unsigned long long>::max(), 7u, 8ul,
                               static_cast<unsigned short>(9), 10L}),
         "[18446744073709551615,7,8,9,10]"},
        {Context::createArray({std::nan(""), HUGE_VAL, -HUGE_VALF}), "[null,null,null]"},
        {Context::createObject({{"", 1}, {"a", Context()}}), "{\"\":1,\"a\":{}}"},
        {mixed, "{\"a\":1,\"c\":[\"s\",true]}"},
        {Context(cv::Mat()), "null"},
        {Context(2.0), "2.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(Context::toJsonString(c.value), c.expected);
    EXPECT_EQ(Context::toJsonString(Context::createObject({{"a", Context::createArray({1})}}), 1, '\t'),
              "{\n\t\"a\": [\n\t\t1\n\t]\n}");
    EXPECT_EQ(Context::toJsonString(Context("\xc3\xa9"), -1, ' ', true), "\"\\u00e9\"");
    // NaN does not survive the round trip: it is written as null, which is read as None.
    EXPECT_TRUE(Context::fromJsonString(Context::toJsonString(Context(std::nan("")))).isNone());
}

TEST(ContextJson, MalformedTextFailsWithTheParserMessage) {
    const char* malformed[] = {" ", "{", "[1,]", "1 2", "// c\n1", "{\"a\" 1}", "\"\xff\"", "1e500", "nul", "[1}"};
    for (const char* text : malformed) {
        try {
            Context::fromJsonString(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::runtime_error& e) {
            // rfind from position 0 tests whether the message starts with the prefix. The
            // library's parse errors don't derive from std::runtime_error, so the catch also pins
            // the type in which the parser's message reaches the caller.
            EXPECT_EQ(std::string(e.what()).rfind("[json.exception.", 0), 0u) << e.what();
        }
    }
    try {
        Context::fromJsonString(" ");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
                     "value - unexpected end of input; expected '[', '{', or a literal");
    }
}

TEST(ContextJson, InvalidUtf8FailsWithTheLibraryTypeError) {
    // The "a" is valid at index 0 and the byte 0xff can't occur in UTF-8, hence index 1 in the
    // message. On writing, the library's own type_error reaches the caller.
    const Context bad = Context::createObject({{"k", "a\xff"}});
    try {
        Context::toJsonString(bad);
        ADD_FAILURE() << "invalid UTF-8 was written";
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("invalid UTF-8 byte at index 1"), std::string::npos) << e.what();
    }
}

// Random trees of every written kind: scalars of every inline type (floats from random bits, so
// NaN, infinities and subnormals too), strings needing escapes or holding UTF-8, None, and
// kinds without a JSON form.
class RandomTree {
public:
    // The generator's sequence is fixed by its seed, so a failing round can be repeated.
    explicit RandomTree(unsigned seed) : random_(seed) {}

    Context make(int depth) {
        // Choices 17 (map) and 18 (array) are drawn only while depth is above 0. At depth 0 the
        // draw ends at 16, which stops the recursion.
        switch (pick(depth > 0 ? 19 : 17)) {
            case 0: return Context();
            case 1: return bits<double>();
            case 2: return bits<float>();
            case 3: return static_cast<long long>(random_());
            case 4: return static_cast<long>(random_());
            case 5: return static_cast<int>(random_());
            case 6: return static_cast<short>(random_());
            case 7: return static_cast<char>(random_());
            case 8: return static_cast<unsigned long long>(random_());
            case 9: return static_cast<unsigned long>(random_());
            case 10: return static_cast<unsigned int>(random_());
            case 11: return static_cast<unsigned short>(random_());
            case 12: return static_cast<unsigned char>(random_());
            case 13: return pick(2) == 1;
            case 14: return pick(2) ? static_cast<double>(pick(1000)) / 8 : std::ldexp(1.0, pick(200) - 100);
            // Either an eighth-step value from 0 to 124.875 or a power of two from 2^-100 to 2^99,
            // all exact in a double.
            case 15: return text();
            case 16: return pick(2) ? Context(std::vector<float>{1.f}) : Context(&unnamed_);
            case 17: {
                Context object = Context::createObject();
                // Up to four members are drawn. Keys may repeat or be empty, so the map can end up
                // smaller than the number of draws.
                for (int i = pick(5); i > 0; --i) object[text()] = make(depth - 1);
                return object;
            }
            default: {
                Context array = Context::createArray();
                for (int i = pick(5); i > 0; --i) array.push_back(make(depth - 1));
                return array;
            }
        }
    }

private:
    // Gives 0 to count - 1. The count must be above 0, since the remainder by zero is undefined.
    int pick(int count) { return static_cast<int>(random_() % static_cast<unsigned>(count)); }
    template <class T>
    T bits() {
        // Copies the first sizeof(T) bytes of a random word, so T may be at most 8 bytes wide and
        // must be trivially copyable.
        std::uint64_t word = random_();
        T value;
        std::memcpy(&value, &word, sizeof(T));
        return value;
    }
    std::string text() {
        static const char* const pieces[] = {"a", "Z", " ", "~", "\"", "\\", "/", "\n", "\x01", "\x1f",
                                             "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
        std::string out;
        // Two times in three the piece comes from the four plain ones at the front, otherwise from
        // all 14. Each piece is a complete character, so any sequence of them is valid UTF-8. A
        // new piece has to keep this and be counted in the 14.
        for (int i = pick(6); i > 0; --i) out += pieces[pick(pick(3) ? 4 : 14)];
        return out;
    }

    std::mt19937_64 random_;
    char unnamed_ = 0;
};

TEST(ContextJson, CompactTextIsTheLibrarysDumpOfTheSameValue) {
    RandomTree trees(20240611);
    for (int round = 0; round < 300; ++round) {
        // The depth limit cycles through 0 to 4, so scalars at the top are covered as well as
        // nested trees.
        const Context tree = trees.make(round % 5);
        nlohmann::json value;
        Context::toJson(tree, value);
        for (const bool ascii : {false, true})
            ASSERT_EQ(Context::toJsonString(tree, -1, ' ', ascii),
                      value.dump(-1, ' ', ascii, nlohmann::json::error_handler_t::strict))
                << "round " << round;
    }
}

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ContextJson, NestingIsBoundedInBothDirections) {
    EXPECT_EQ(roundTrip(nested(256)), nested(256));
    EXPECT_THROW(Context::fromJsonString(nested(257)), qel::utils::rassert::Error);
    EXPECT_THROW(Context::fromJsonString(std::string(1000000, '[')), qel::utils::rassert::Error);
    EXPECT_THROW(Context::fromJson(nlohmann::json::parse(nested(300))), qel::utils::rassert::Error);

    Context deep = Context::createArray();
    Context* inner = &deep;
    // The outer array is level 1 and the loop adds 256 more, which makes 257, one above the limit.
    // Each array gets a single element, so the pointer to it stays valid while the next level is
    // added.
    for (int level = 1; level < 257; ++level) {
        inner->push_back(Context::createArray());
        inner = &(*inner)[0];
    }
    EXPECT_THROW(Context::toJsonString(deep), qel::utils::rassert::Error);

    // A None is written as {}, a level of its own: inside the deepest container it is refused too.
    Context atLimit = Context::createArray();
    inner = &atLimit;
    // Here the loop adds 255, so the tree has exactly 256 levels and is still written.
    for (int level = 1; level < 256; ++level) {
        inner->push_back(Context::createArray());
        inner = &(*inner)[0];
    }
    EXPECT_EQ(Context::toJsonString(atLimit), nested(256));
    inner->push_back(Context());
    for (const int indent : {-1, 2}) EXPECT_THROW(Context::toJsonString(atLimit, indent), qel::utils::rassert::Error);
    // That this text throws is asserted above, so only the message is looked at here.
    try {
        Context::fromJsonString(nested(257));
    } catch (const qel::utils::rassert::Error& e) {
        EXPECT_NE(std::string(e.what()).find("JSON text nests deeper than 256 levels"), std::string::npos);
    }
}

}  // namespace
