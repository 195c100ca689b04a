// Trees of any depth are copied, compared and freed, and elements stay where they are while their
// array changes around them.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "data/context/v2/context.h"
#include "data/context/v2/ndarray.h"

using qel::data::context::v2::Context;

namespace {

// A chain of `depth` containers, maps and arrays in turn, with `value` at the bottom; each level
// also holds a scalar beside the chain.
Context chain(int depth, long long value) {
    Context bottom(value);
    for (int level = 0; level < depth; ++level) {
        Context outer;
        if (level % 2 == 0) {
            outer["side"] = level;
            outer["next"] = std::move(bottom);
        } else {
            outer.push_back(level);
            outer.push_back(std::move(bottom));
        }
        bottom = std::move(outer);
    }
    return bottom;
}

TEST(ContextTreeWalks, DeepTreesAreCopiedComparedAndFreed) {
    constexpr int kDepth = 1000000;
    const Context tree = chain(kDepth, 7);
    Context copy = tree;
    EXPECT_TRUE(copy.compare(tree));
    EXPECT_TRUE(tree.compare(copy));
    // The copy is a tree of its own: a change at its bottom tells them apart.
    Context* bottom = &copy;
    for (int level = kDepth - 1; level >= 0; --level) bottom = level % 2 == 0 ? &bottom->at("next") : &bottom->at(1);
    *bottom = 8ll;
    EXPECT_FALSE(copy.compare(tree));
    Context other = chain(kDepth, 7);
    other = std::move(copy);  // frees the other chain
    copy.push_back(tree);
    EXPECT_EQ(copy.size(), 1u);
}

TEST(ContextTreeWalks, ElementsStayWhereTheyAre) {
    Context array = Context::createArray({1, 2, 3});
    const Context* first = &array[0];
    const Context* third = &array[2];
    array.reserve(1000);
    for (int i = 0; i < 1000; ++i) array.push_back(i);
    EXPECT_EQ(&array[0], first);
    auto second = array.begin();
    second += 1;
    array.erase(second);
    EXPECT_EQ(&array[1], third);
    EXPECT_EQ(third->get<int>(), 3);
}

// Blobs of a copy get bytes of their own: of the length their maker gave them, or for another
// "blob" of an NDARRAY form, of the length the form gives.
TEST(ContextTreeWalks, CopiesOwnTheirBlobs) {
    cv::Mat image(2, 3, CV_8UC3, cv::Scalar(1, 2, 3));
    Context tree;
    qel::data::cvMatToBsm(tree["image"], image, false);
    auto foreign = std::shared_ptr<unsigned char>(new unsigned char[5]{9, 8, 7, 6, 5}, std::default_delete<unsigned char[]>());
    Context& form = tree["objects"][0]["template"];
    form["blob"] = foreign;
    form["dtype"] = std::string("uint8_t");
    form["format"] = std::string("NDARRAY");
    form["shape"].push_back(5ll);
    form["shape"].push_back(1ll);
    Context copy = tree;
    qel::data::ownBlobs(copy);
    using Blob = std::shared_ptr<unsigned char>;
    const Blob& pixels = copy["image"]["blob"].get<const Blob&>();
    const Blob& bytes = copy["objects"][0]["template"]["blob"].get<const Blob&>();
    EXPECT_NE(pixels.get(), image.data);
    EXPECT_EQ(std::memcmp(pixels.get(), image.data, 18), 0);
    EXPECT_NE(bytes.get(), foreign.get());
    EXPECT_EQ(std::memcmp(bytes.get(), foreign.get(), 5), 0);
    EXPECT_TRUE(qel::data::bsmToCvMat(copy["image"], false).data == pixels.get());

    Context loose;
    loose["bytes"] = foreign;
    EXPECT_THROW(qel::data::ownBlobs(loose), std::exception);
}

// Blobs compare by their bytes when their makers gave them a length, so a copy holding bytes of its
// own equals its source until a byte or the length differs; others compare by address.
TEST(ContextTreeWalks, BlobsCompareByTheirBytes) {
    cv::Mat image(2, 3, CV_8UC3, cv::Scalar(1, 2, 3));
    Context tree;
    qel::data::cvMatToBsm(tree["image"], image, false);
    Context copy = tree;
    qel::data::ownBlobs(copy);
    using Blob = std::shared_ptr<unsigned char>;
    ASSERT_NE(copy["image"]["blob"].get<const Blob&>().get(), image.data);
    EXPECT_TRUE(copy.compare(tree));
    EXPECT_TRUE(tree.compare(copy));

    copy["image"]["blob"].get<const Blob&>().get()[17] = 4;
    EXPECT_FALSE(copy.compare(tree));
    EXPECT_FALSE(tree.compare(copy));

    Context longer = tree;
    Blob grown = qel::data::makeOwnedBlob(19);
    std::memcpy(grown.get(), image.data, 18);
    longer["image"]["blob"] = grown;
    EXPECT_FALSE(longer.compare(tree));
    EXPECT_FALSE(tree.compare(longer));

    unsigned char bytes[3] = {1, 2, 3};
    unsigned char alike[3] = {1, 2, 3};
    Context first, second;
    first["blob"] = Blob(bytes, [](unsigned char*) {});
    second["blob"] = qel::data::borrowBlob(bytes, 3);  // the same bytes
    EXPECT_TRUE(first.compare(second));
    second["blob"] = Blob(alike, [](unsigned char*) {});  // of no known length
    EXPECT_FALSE(first.compare(second));
    EXPECT_FALSE(second.compare(first));
}

// Addresses of buffers the library handed out get bytes of their own too, wherever they lie (the
// copied tree's root included), as many as the buffer holds; other addresses stay addresses.
TEST(ContextTreeWalks, CopiesOwnLibraryBuffers) {
    using Blob = std::shared_ptr<unsigned char>;
    unsigned char* const buffer = qel::data::allocateBuffer(4);
    const unsigned char bytes[4] = {1, 2, 3, 4};
    std::memcpy(buffer, bytes, 4);
    unsigned char foreign[4] = {1, 2, 3, 4};
    Context tree;
    tree["image"]["blob"] = buffer;
    tree["list"].push_back(buffer);
    tree["address"] = static_cast<unsigned char*>(foreign);
    Context copy = tree;
    qel::data::ownBlobs(copy);
    Context root = buffer;
    qel::data::ownBlobs(root);
    for (const Context* owned : {&copy["image"]["blob"], &copy["list"][0], &root}) {
        ASSERT_TRUE(owned->is<Blob>());
        const Blob& blob = owned->get<const Blob&>();
        EXPECT_NE(blob.get(), buffer);
        EXPECT_EQ(qel::data::blobLength(blob), 4u);
        EXPECT_EQ(std::memcmp(blob.get(), bytes, 4), 0);
    }
    EXPECT_EQ(copy["address"].get<unsigned char*>(), foreign);
    EXPECT_TRUE(copy.compare(tree));
    EXPECT_TRUE(tree.compare(copy));
    buffer[3] = 5;
    EXPECT_FALSE(copy.compare(tree));
    EXPECT_FALSE(tree.compare(copy));
    EXPECT_TRUE(qel::data::freeBuffer(buffer));
}

// A buffer the library handed out compares by its bytes with blobs and other such buffers; other
// addresses compare as addresses, a freed buffer's too.
TEST(ContextTreeWalks, LibraryBuffersCompareByTheirBytes) {
    const auto filled = [](std::size_t length, unsigned char last) {
        unsigned char* const buffer = qel::data::allocateBuffer(length);
        std::memset(buffer, 7, length);
        buffer[length - 1] = last;
        return buffer;
    };
    unsigned char* const buffer = filled(3, 7);
    unsigned char* const alike = filled(3, 7);
    unsigned char* const apart = filled(3, 8);
    unsigned char* const longer = filled(4, 7);
    unsigned char* const freed = filled(3, 7);
    ASSERT_TRUE(qel::data::freeBuffer(freed));
    unsigned char foreign[3] = {7, 7, 7};
    std::shared_ptr<unsigned char> blob = qel::data::makeOwnedBlob(3);
    std::memset(blob.get(), 7, 3);
    struct Case {
        const char* name;
        Context other;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"itself", buffer, true},
        {"a buffer of alike bytes", alike, true},
        {"a blob of alike bytes", blob, true},
        {"a buffer a byte apart", apart, false},
        {"a longer buffer", longer, false},
        {"alike bytes of the caller", static_cast<unsigned char*>(foreign), false},
        {"a freed buffer", freed, false},
        {"a number", 7LL, false},
    };
    const Context mine = buffer;
    for (const Case& c : cases) {
        EXPECT_EQ(mine.compare(c.other), c.equal) << c.name;
        EXPECT_EQ(c.other.compare(mine), c.equal) << c.name;
    }
    for (unsigned char* live : {buffer, alike, apart, longer}) EXPECT_TRUE(qel::data::freeBuffer(live));
}

}  // namespace
