#include "api_base/streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "api_base/lent.h"
#include "support/engine_error.h"
#include "vultex/vultex.h"
#include "utils/rassert/error.h"

using namespace murn::vultex;

namespace {

struct Calls {
    std::string bytes;
    int count = 0;
};

void record(void* stream, const void* buffer, std::uint64_t size) {
    auto* calls = static_cast<Calls*>(stream);
    calls->bytes.append(static_cast<const char*>(buffer), size);
    ++calls->count;
}

void fill(void* stream, void* buffer, std::uint64_t size) {
    auto* calls = static_cast<Calls*>(stream);
    std::memset(buffer, 'x', size);
    ++calls->count;
}

}  // namespace

TEST(CallerStreams, ConstructorChecksInOrder) {
    Calls calls;
    const std::pair<std::function<void()>, std::uint32_t> cases[] = {
        {[] { FunctionalWrapIStream(nullptr, nullptr); }, 0x1bd8dccc},
        {[] { FunctionalWrapIStream(nullptr, fill); }, 0x1bd8dccc},
        {[&] { FunctionalWrapIStream(&calls, nullptr); }, 0x1c414d47},
        {[] { FunctionalWrapOStream(nullptr, nullptr); }, 0xd3d44e52},
        {[&] { FunctionalWrapOStream(&calls, nullptr); }, 0x419bd3eb},
    };
    for (const auto& [make, code] : cases) EXPECT_EQ(vultex_test::errorOf(make), (vultex_test::EngineError{code, ""}));
    EXPECT_EQ(calls.count, 0);
}

TEST(CallerStreams, OneOperationIsOneCallback) {
    Calls calls;
    FunctionalWrapOStream out(&calls, record);
    out.write("abc", 3);
    out.write("de", 2);
    EXPECT_EQ(calls.bytes, "abcde");
    EXPECT_EQ(calls.count, 2);

    Calls reads;
    FunctionalWrapIStream in(&reads, fill);
    char buffer[5] = {};
    in.read(buffer, 4);
    EXPECT_EQ(std::string(buffer), "xxxx");
    EXPECT_EQ(reads.count, 1);
}

TEST(CallerStreams, LibraryStreamWritesIntoItsStandardStream) {
    std::ostringstream text;
    murn::stl_wraps::WrapOStreamImpl stream(&text);
    stream.write("hello", 5);
    EXPECT_EQ(text.str(), "hello");

    // A callback writes back through the export, which has no exception handle, while the stream
    // is lent to it: a null stream is ignored and a failing write is dropped.
    void* handed = nullptr;
    {
        lent::LentStream lent_stream(stream);
        handed = lent_stream.handle();
        VULTEX_FN(VideoWorker_errStreamWriteFunc)(handed, " world", 6);
        VULTEX_FN(VideoWorker_errStreamWriteFunc)(nullptr, "lost", 4);
        EXPECT_EQ(text.str(), "hello world");
        // A null buffer is refused in the stream itself: the callback's error names it.
        VULTEX_FN(VideoWorker_errStreamWriteFunc)(handed, nullptr, 4096);
        EXPECT_EQ(text.str(), "hello worldVideoWorker_errStreamWriteFunc refused a null buffer of 4096 bytes");
    }
    // Once the callback has returned, or for an address never lent (the library's own stream
    // included), nothing is written.
    const std::string written = text.str();
    VULTEX_FN(VideoWorker_errStreamWriteFunc)(handed, "late", 4);
    VULTEX_FN(VideoWorker_errStreamWriteFunc)(static_cast<murn::stl_wraps::WrapOStream*>(&stream), "foreign", 7);
    EXPECT_EQ(text.str(), written);

    std::filebuf closed;
    std::ostream failing(&closed);
    failing.exceptions(std::ios::badbit);
    murn::stl_wraps::WrapOStreamImpl broken(&failing);
    EXPECT_THROW(broken.write("x", 1), std::ios_base::failure);
    lent::LentStream lent_broken(broken);
    EXPECT_NO_THROW(VULTEX_FN(VideoWorker_errStreamWriteFunc)(lent_broken.handle(), "x", 1));
}
