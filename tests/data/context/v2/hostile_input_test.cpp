// Truncated, mutated and deeply nested JSON and malformed NDARRAY forms must end in clean errors.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>

#include <opencv2/core.hpp>

#include "data/context/v2/context.h"
#include "data/context/v2/context_test_support.h"
#include "data/context/v2/ndarray.h"
#include "utils/rassert/error.h"

using namespace qel::data;
using qel::data::context::v2::Context;
using qel::data::context::v2::testing::outcome;

namespace {

// One document mixes the forms a parser treats differently: an empty key, an integer at the top of
// the 64-bit range, exponents, nulls, a Unicode escape, an escaped quote and arrays nested four
// deep. The tests below cut and edit copies of it.
const std::string kDocument =
    "{\"image\":{\"format\":\"NDARRAY\",\"shape\":[2,3,1]},\"objects\":[{\"bbox\":[0.1,0.2,0.3,0.4],"
    "\"class\":\"face\",\"id\":9223372036854775807,\"keypoints\":{\"\":[1e-3,-2E+5,null]},\"x\":\"\\u00e9\\\"\"}],"
    "\"deep\":[[[[{\"a\":[true,false,null]}]]]]}";

// Parsing succeeds or fails with a parser message or the engine's error; nothing else.
void expectCleanParse(const std::string& text) {
    try {
        const Context parsed = Context::fromJsonString(text);
        // The parsed value is also written back, so a failure to serialize is held to the same
        // rule as a failure to parse.
        Context::toJsonString(parsed);
    } catch (const std::runtime_error& e) {
        // rfind with start 0 can match only at the very beginning, so it returns 0 for a message
        // with this prefix and npos for others. Exceptions of further types leave the function and
        // fail the calling test.
        EXPECT_EQ(std::string(e.what()).rfind("[json.exception.", 0), 0u) << e.what();
    } catch (const qel::utils::rassert::Error&) {
    }
}

TEST(HostileInput, TruncatedAndMutatedJson) {
    // The undamaged document has to parse, otherwise the failures provoked below would say nothing
    // about the damage.
    ASSERT_NO_THROW(Context::fromJsonString(kDocument));
    // Covers each proper prefix, from the empty text to the document without its last byte.
    for (std::size_t length = 0; length < kDocument.size(); ++length) expectCleanParse(kDocument.substr(0, length));

    // The fixed seed repeats the same edits on each run, so a failing text can be reproduced.
    std::mt19937 random(20240611);
    // Drawn mostly from JSON's own punctuation, literals and number characters, so that many edits
    // stay close to valid JSON. The bytes 0xff, which never occurs in UTF-8, and 0xc3, which needs
    // a continuation byte, produce broken encoding.
    const std::string alphabet = "{}[]\":,\\nulltruefalse0123456789.eE+-\xff\xc3 ";
    for (int round = 0; round < 3000; ++round) {
        std::string text = kDocument;
        // One to four edits are made on a fresh copy, so damage does not build up over the rounds
        // and the text never gets empty, which would make the modulus below zero.
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = random() % text.size();
            const char c = alphabet[random() % alphabet.size()];
            // Overwrites, inserts or deletes one byte, so the length can stay, grow or shrink.
            switch (random() % 3) {
                case 0: text[at] = c; break;
                case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                default: text.erase(at, 1); break;
            }
        }
        expectCleanParse(text);
    }
}

// Nesting far beyond real data has to end in the engine's Error instead of exhausting the stack.
TEST(HostileInput, DeeplyNestedJson) {
    std::string objects;
    for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
    EXPECT_THROW(Context::fromJsonString(objects), qel::utils::rassert::Error);
    // This text is balanced and valid JSON, so its depth is the only reason to refuse it.
    EXPECT_THROW(Context::fromJsonString(std::string(200000, '[') + "1" + std::string(200000, ']')),
                 qel::utils::rassert::Error);
    std::string mixed;
    // Even levels open an object with an empty key and odd levels an array, so a limit that
    // counted just one kind of container would see 2500 levels instead of 5000.
    for (int i = 0; i < 5000; ++i) mixed += i % 2 ? "[" : "{\"\":";
    EXPECT_THROW(Context::fromJsonString(mixed), qel::utils::rassert::Error);
}

// The starting point for the damaged forms: shape [4,5,3] with dtype uint8_t, hence a blob of 60
// bytes. The pixels are copied because the source Mat is a temporary.
Context validForm() {
    Context form;
    cvMatToBsm(form, cv::Mat(4, 5, CV_8UC3, cv::Scalar(1, 2, 3)), true);
    return form;
}

// Entries are stored as long long because the reader asks for 64-bit integers; the "shape entry
// int" case shows that plain int entries are refused.
Context shapeOf(std::initializer_list<long long> entries) {
    Context shape = Context::createArray();
    for (long long entry : entries) shape.push_back(entry);
    return shape;
}

// Each case spoils a fresh valid form and names the start of the expected outcome. The engine
// cases include the error code, so a form refused by a different check than the intended one fails
// too.
TEST(HostileInput, MalformedNdarrayForms) {
    const std::string engine = "engine error";
    const std::string mismatchPrefix = "runtime_error: Context type mismatch: ";
    struct Case {
        const char* what;
        std::function<void(Context&)> spoil;
        std::string expected;  // outcome prefix
    };
    // Held as long long so that big + 1 is 2147483648 and not an int overflow.
    const long long big = INT_MAX;
    // The size cases are measured against the 60-byte blob: [5,5,3] needs 75 bytes, and int32_t
    // with the original shape needs 240. In the wrapping case 2^30 * 2^30 * 16 is 2^64, which
    // becomes 0 in 64-bit arithmetic and would seem to fit if the product were not checked for
    // overflow.
    const Case cases[] = {
        {"missing blob", [](Context& c) { c.erase("blob"); }, engine + " 0x2b7e15a1"},
        {"None form", [](Context& c) { c = Context(); }, engine + " 0x2b7e15a1"},
        {"array form", [](Context& c) { c = Context::createArray(); }, engine + " 0x2b7e15a1"},
        {"blob as text", [](Context& c) { c["blob"] = "bytes"; }, engine + " 0x2b7e15a9"},
        {"missing dtype", [](Context& c) { c.erase("dtype"); }, engine + " 0x2b7e15a2"},
        {"unknown dtype", [](Context& c) { c["dtype"] = "float64"; }, engine + " 0x2b7e15a4"},
        {"dtype as number", [](Context& c) { c["dtype"] = 5; }, mismatchPrefix},
        {"shape as scalar", [](Context& c) { c["shape"] = 3LL; },
         "runtime_error: size() is not applicable for the scalar Context"},
        {"shape entry int", [](Context& c) { c["shape"] = Context::createArray({4, 5, 3}); },
         mismatchPrefix + "a 64-bit integer was requested"},
        {"shape missing", [](Context& c) { c.erase("shape"); }, engine + " 0x2b7e15a3"},
        {"shape empty", [](Context& c) { c["shape"] = Context::createArray(); }, engine + " 0x2b7e15a0"},
        {"shape None", [](Context& c) { c["shape"] = nullptr; }, engine + " 0x2b7e15a0"},
        {"only channels", [](Context& c) { c["shape"] = shapeOf({3}); }, engine + " 0x2b7e15a0"},
        {"33 dimensions", [](Context& c) {
             Context s = Context::createArray();
             // The last entry is the channel count, so 34 entries mean 33 dimensions, one more
             // than the 32 a cv::Mat can have.
             for (int i = 0; i < 34; ++i) s.push_back(1LL);
             c["shape"] = s;
         }, engine + " 0x2b7e15a0"},
        {"negative size", [](Context& c) { c["shape"] = shapeOf({-4, 5, 3}); }, engine + " 0x5c0f9e73"},
        {"size above int", [](Context& c) { c["shape"] = shapeOf({big + 1, 1, 1}); }, engine + " 0x5c0f9e73"},
        {"no channels", [](Context& c) { c["shape"] = shapeOf({4, 5, 0}); }, engine + " 0x7d3a41c8"},
        {"513 channels", [](Context& c) { c["shape"] = shapeOf({1, 1, 513}); }, engine + " 0x7d3a41c8"},
        {"overflowing count", [&](Context& c) { c["dtype"] = "double"; c["shape"] = shapeOf({big, big, big, 512}); }, engine + " 0x0e6b92d4"},
        {"count wrapping to 0 bytes", [](Context& c) { c["shape"] = shapeOf({1LL << 30, 1LL << 30, 16, 1}); },
         engine + " 0x0e6b92d4"},
        {"longer than blob", [](Context& c) { c["shape"] = shapeOf({5, 5, 3}); }, engine + " 0x3f58a6e9"},
        {"wider dtype than blob", [](Context& c) { c["dtype"] = "int32_t"; }, engine + " 0x3f58a6e9"},
        {"null blob", [](Context& c) { c["blob"] = std::shared_ptr<unsigned char>(); }, engine + " 0x93c4d815"},
    };
    for (const Case& c : cases) {
        // Both ways of reading, borrowing and copying, must refuse the form alike.
        for (bool copy : {false, true}) {
            Context form = validForm();
            c.spoil(form);
            std::string got;
            try {
                const cv::Mat m = bsmToCvMat(form, copy);
                // No expected prefix begins with "read", so a form that is accepted by mistake
                // fails the comparison and shows its element count.
                got = "read " + std::to_string(m.total());
            } catch (const qel::utils::rassert::Error& e) {
                got = engine + " " + qel::utils::rassert::formatCode(e.code);
            } catch (...) {
                // Other exceptions are turned into text by repeating the read inside outcome(),
                // which appends the handle's description; that is why only the prefix is compared
                // below.
                got = outcome(form, [&](Context& h) { bsmToCvMat(h, copy); return std::string(); });
            }
            EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.what << ": " << got;
        }
    }
}

// Random combinations of blob length, dtype and shape must either be refused or yield a Mat that
// fits inside the blob.
TEST(HostileInput, RandomShapesNeverReadPastTheBlob) {
    std::mt19937 random(7);
    const char* dtypes[] = {"uint8_t", "int8_t", "uint16_t", "int16_t", "int32_t", "float", "double"};
    for (int round = 0; round < 2000; ++round) {
        Context form = validForm();
        // Blobs of 0 to 127 bytes are small enough that random shapes fall on both sides of the
        // limit.
        form["blob"] = makeOwnedBlob(random() % 128);
        form["dtype"] = dtypes[random() % 7];
        Context shape = Context::createArray();
        const int entries = static_cast<int>(random() % 5);
        // Sizes run from -1 to 7, so negative and zero entries occur. The cast comes before the
        // subtraction because 0 - 1 would wrap in the generator's unsigned type.
        for (int i = 0; i < entries; ++i) shape.push_back(static_cast<long long>(random() % 9) - 1);
        form["shape"] = shape;
        try {
            // Even rounds copy, odd rounds borrow.
            const cv::Mat m = bsmToCvMat(form, round % 2 == 0);
            // Touch every byte: the sanitizer build catches any read past the blob.
            unsigned sum = 0;
            const std::size_t bytes = m.total() * m.elemSize();
            for (std::size_t i = 0; i < bytes; ++i) sum += m.data[i];
            (void)sum;
            // In copying rounds the loop above touches only the copy, so the size is compared with
            // the blob's recorded length as well.
            EXPECT_LE(bytes, *blobLength(form.at("blob").get<std::shared_ptr<unsigned char>>()));
        } catch (const qel::utils::rassert::Error&) {
        }
    }
}

}  // namespace

namespace {

TEST(HostileInput, BlobViewsAreCheckedAgainstTheBytesLeftAfterThem) {
    Context form;
    // The blob holds 4 * 5 * 1 = 20 bytes, all of them 7.
    cvMatToBsm(form, cv::Mat(4, 5, CV_8UC1, cv::Scalar(7)), true);
    const auto blob = form.at("blob").get<std::shared_ptr<unsigned char>>();
    // A view sharing the blob's ownership but starting 15 bytes in leaves 5 bytes.
    form["blob"] = std::shared_ptr<unsigned char>(blob, blob.get() + 15);
    // Five bytes fit the view exactly; element (0,4) is the blob's last byte, at offset 19.
    form["shape"] = shapeOf({1, 5, 1});
    EXPECT_EQ(bsmToCvMat(form, true).at<unsigned char>(0, 4), 7);
    // Ten bytes would fit the whole blob of 20 but not the 5 left after the view's start.
    form["shape"] = shapeOf({2, 5, 1});
    EXPECT_THROW(bsmToCvMat(form, true), qel::utils::rassert::Error);
    // With the smallest possible shape, only the position of the view can be the reason for
    // refusal.
    form["shape"] = shapeOf({1, 1, 1});
    // Offset 21 lies beyond the end address of the 20 bytes and -1 before their start. Both
    // pointers still share the blob's ownership, so sharing it must not be enough to be accepted.
    for (const std::ptrdiff_t outside : {21, -1}) {
        form["blob"] = std::shared_ptr<unsigned char>(blob, blob.get() + outside);
        EXPECT_THROW(bsmToCvMat(form, false), qel::utils::rassert::Error) << outside;
    }
}

}  // namespace
