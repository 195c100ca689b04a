// The processing blocks' Context and error functions of the C interface: handles of each kind,
// values, keys, images and the JSON file form.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "api_base/api_object.h"
#include "data/context/v2/context.h"
#include "api/components/context_handles.h"
#include "processing_block/processing_block.h"
#include "support/caller_context.h"
#include "support/reported_error.h"
#include "support/temp_path.h"
#include "vultex/vultex.h"

namespace {

using namespace murn::vultex;
using qel::data::context::v2::Context;
using vultex_test::takeCode;

// Expected for a null handle in the table of functions below, and for null image bytes passed with
// a non-zero length.
constexpr std::uint32_t kNull = 0x4e554c4c;
// Expected for an address that is not null but is no live object of the wanted kind: a stack
// object, a live handle of another kind, or a block already freed.
constexpr std::uint32_t kWrongKind = 0x4b494e44;

// Runs `call` with a fresh exception slot; gives the reported code (0 for none).
std::uint32_t codeOf(const std::function<void(void**)>& call) {
    // The slot has to start as null, because a call that succeeds may leave it alone and an
    // uninitialised pointer would then be taken for an error object.
    void* exception = nullptr;
    call(&exception);
    return takeCode(exception);
}

// The smallest block that can be instantiated. Its process does nothing, so a code reported by
// processContext comes from the handling around the block and not from the block's own work.
class NoOpBlock : public qel::modules::ProcessingBlock {
public:
    void process(Context&) override {}
};

// A table drives this test: each function is called with null and then with handles of other
// kinds, always with valid values in its other arguments, so the reported code can only be about
// the handle under test. Exact messages and the functions without an exception slot follow.
TEST(ContextExports, HandlesOfEachKind) {
    qel::ProcessingBlockHandle block;  // a block handle the library never handed out
    auto made = std::make_unique<qel::ProcessingBlockHandle>();
    made->block = std::make_unique<NoOpBlock>();
    // Ownership moves to the library with the unique_ptr. What comes back is the address the C
    // functions accept, and it stays valid until the QELProcessingBlock_destroy at the end of the
    // test.
    void* const runnable = handOutBlock(std::move(made));
    // Freed by QELException_deleteException further down, not by a delete here. Until then it also
    // serves as a live handle that is neither a block nor a service.
    auto* error = new apiException(7, "an error");
    void* const error_handle = toHandle(error);
    // Supplies a good Context for functions that take two handles, so that copy, compare and
    // pushBack can fail only over the other one.
    const vultex_test::CallerContext caller;
    void* const context = caller.handle();
    // In each entry h stands in the argument under test. The names are more than labels: the loop
    // below looks for the prefixes "process" and "create" to pick the wrong handle, so renaming an
    // entry can change what it is called with.
    const std::vector<std::pair<const char*, std::function<void(void*, void**)>>> functions = {
        {"saveToJsonFile", [](void* h, void** e) { QELContext_saveToJsonFile(h, "/nonexistent/x.json", e); }},
        {"getByIndex", [](void* h, void** e) { QELContext_getByIndex(h, 0, e); }},
        {"getByKey", [](void* h, void** e) { QELContext_getByKey(h, "k", e); }},
        {"getOrInsertByKey", [](void* h, void** e) { QELContext_getOrInsertByKey(h, "k", e); }},
        {"copy from", [&](void* h, void** e) { QELContext_copy(h, context, e); }},
        {"copy to", [&](void* h, void** e) { QELContext_copy(context, h, e); }},
        {"clone", [](void* h, void** e) { QELContext_clone(h, e); }},
        {"clear", [](void* h, void** e) { QELContext_clear(h, e); }},
        {"erase", [](void* h, void** e) { QELContext_erase(h, "k", e); }},
        {"reserve", [](void* h, void** e) { QELContext_reserve(h, 1, e); }},
        {"contains", [](void* h, void** e) { QELContext_contains(h, "k", e); }},
        {"empty", [](void* h, void** e) { QELContext_empty(h, e); }},
        {"compare", [&](void* h, void** e) { QELContext_compare(context, h, e); }},
        {"putStr", [](void* h, void** e) { QELContext_putStr(h, "s", e); }},
        {"putLong", [](void* h, void** e) { QELContext_putLong(h, 1, e); }},
        {"putDouble", [](void* h, void** e) { QELContext_putDouble(h, 1, e); }},
        {"putBool", [](void* h, void** e) { QELContext_putBool(h, 1, e); }},
        {"allocDataPtr", [](void* h, void** e) { QELContext_allocDataPtr(h, 4, e); }},
        {"putDataPtr", [](void* h, void** e) { QELContext_putDataPtr(h, nullptr, e); }},
        {"putConstDataPtr", [](void* h, void** e) { QELContext_putConstDataPtr(h, nullptr, e); }},
        {"pushBack item", [&](void* h, void** e) { QELContext_pushBack(context, h, e); }},
        {"getLength", [](void* h, void** e) { QELContext_getLength(h, e); }},
        {"getKeys", [](void* h, void** e) {
             // The count is an output of getKeys and needs a real address even though the call is
             // expected to fail.
             std::uint64_t count = 0;
             QELContext_getKeys(h, &count, e);
         }},
        {"isNone", [](void* h, void** e) { QELContext_isNone(h, e); }},
        {"isContextTemplate", [](void* h, void** e) { QELContext_isContextTemplate(h, e); }},
        {"getStr", [](void* h, void** e) { QELContext_getStr(h, e); }},
        {"getStrSize", [](void* h, void** e) { QELContext_getStrSize(h, e); }},
        {"getLong", [](void* h, void** e) { QELContext_getLong(h, e); }},
        {"getDouble", [](void* h, void** e) { QELContext_getDouble(h, e); }},
        {"getBool", [](void* h, void** e) { QELContext_getBool(h, e); }},
        {"getDataPtr", [](void* h, void** e) { QELContext_getDataPtr(h, e); }},
        {"getContextTemplate", [](void* h, void** e) { QELContext_getContextTemplate(h, e); }},
        {"Context of processContext", [&](void* h, void** e) { QELProcessingBlock_processContext(runnable, h, e); }},
        {"processContext's block", [&](void* h, void** e) { QELProcessingBlock_processContext(h, context, e); }},
        {"processSparse's block", [](void* h, void** e) { QELProcessingBlock_processSparse(h, "{}", e); }},
        {"createProcessingBlock's service",
         [&](void* h, void** e) { VULTEX_FN(VultexService_ProcessingBlock_createProcessingBlock)(h, context, e); }},
    };
    for (const auto& function : functions) {
        const auto& name = function.first;
        const auto& call = function.second;
        SCOPED_TRACE(name);
        EXPECT_EQ(codeOf([&](void** e) { call(nullptr, e); }), kNull);
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        // "processSparse's block" matches, while "Context of processContext" does not and is
        // therefore treated as a function that wants a Context and given the stack block.
        const bool block_function = std::string(name).rfind("process", 0) == 0;
        // A block where a Context is due, an error object where a block or service is due.
        void* wrong = block_function || std::string(name).rfind("create", 0) == 0 ? error_handle : &block;
        EXPECT_EQ(codeOf([&](void** e) { call(wrong, e); }), kWrongKind);
        // Block functions get a second wrong handle, a live Context. Being a valid handle of some
        // kind must not be enough to be run as a block.
        if (block_function) {
            EXPECT_EQ(codeOf([&](void** e) { call(context, e); }), kWrongKind);
        }
    }
    // The wrong-kind errors name the kind that was due.
    const auto messageOf = [](const std::function<void(void**)>& call) {
        // Same steps as codeOf, but the text of the error is kept and the code dropped.
        void* exception = nullptr;
        call(&exception);
        std::string message;
        takeCode(exception, &message);
        return message;
    };
    // The messages are compared whole, including the space before the closing bracket, the wrap
    // code, which differs between the three functions, and the version. A change to any of these
    // has to be made here too.
    EXPECT_EQ(messageOf([&](void** e) { QELContext_getLength(&block, e); }),
              "Assertion failed (the handle is not a Context ), error code: 0x4b494e44. wrap code: 0x51c0e01a. sdk "
              "version: 3.25.0.");
    EXPECT_EQ(messageOf([&](void** e) { QELProcessingBlock_processContext(context, context, e); }),
              "Assertion failed (the handle is not a processing block ), error code: 0x4b494e44. wrap code: "
              "0x5a1c7e03. sdk version: 3.25.0.");
    // The second argument is a valid Context, so the message can only be about the first, where a
    // service is due.
    EXPECT_EQ(messageOf([&](void** e) {
                  VULTEX_FN(VultexService_ProcessingBlock_createProcessingBlock)(context, context, e);
              }),
              "Assertion failed (the handle is not a service ), error code: 0x4b494e44. wrap code: 0x836504a0. sdk "
              "version: 3.25.0.");
    // The functions without an exception handle ignore what they cannot use.
    EXPECT_EQ(codeOf([&](void** e) { QELProcessingBlock_processContext(&block, context, e); }), kWrongKind);
    EXPECT_EQ(QELProcessingBlock_getException(context), nullptr);
    // Neither this call nor the next may free its argument: the Context is held by `caller`, and
    // the error object is read again a few lines below.
    QELProcessingBlock_destroy(context);
    QELProcessingBlock_destroyBlock(error_handle);
    EXPECT_EQ(QELException_getMessage(&block), nullptr);
    EXPECT_EQ(QELException_getErrorCode(nullptr), 0);
    QELException_deleteException(context);
    // The text and the code 7 are still those given at construction, so the attempts to use this
    // object as a block, a Context and a service left it whole.
    EXPECT_STREQ(QELException_getMessage(error_handle), "an error");
    EXPECT_EQ(QELException_getErrorCode(error_handle), 7);
    QELException_deleteException(error_handle);
    // A freed error object is no error object any more: nothing of it is read.
    EXPECT_EQ(QELException_getMessage(error_handle), nullptr);
    // Reads 0, the same answer as for a null handle above.
    EXPECT_EQ(QELException_getErrorCode(error_handle), 0);
    // The second deletion of the same address must be harmless, as must freeing a null string on
    // the next line.
    QELException_deleteException(error_handle);
    qelFreeStr(nullptr);
    QELProcessingBlock_destroy(runnable);
}

// Only what the library handed out is freed, once; every other address is left alone.
TEST(ContextExports, OnlyLiveRootsAndBlocksAreFreed) {
    void* e = nullptr;
    void* root = QELContext_create(&e);
    // Builds {"a":{"b":7}}. Each getOrInsertByKey gives a handle to the member inside the tree,
    // which is why the calls can be nested and why only the root has to be destroyed.
    QELContext_putLong(QELContext_getOrInsertByKey(QELContext_getOrInsertByKey(root, "a", &e), "b", &e), 7, &e);
    // A handle to a part of the tree that `root` owns. Freeing it by itself would leave the root
    // with a destroyed member, so QELContext_destroy has to tell it from a root.
    void* inner = QELContext_getByKey(root, "a", &e);
    auto made = std::make_unique<qel::ProcessingBlockHandle>();
    made->block = std::make_unique<NoOpBlock>();
    void* const block = handOutBlock(std::move(made));
    void* const error = toHandle(new apiException(7, "an error"));
    // A real Context, but in automatic storage and never handed out. Deleting its address would be
    // undefined behaviour.
    Context on_stack;
    for (void* other : {inner, block, error, static_cast<void*>(&on_stack), static_cast<void*>(nullptr)})
        QELContext_destroy(other);
    // Here `root` is among the wrong handles: it is live and could be freed, but not by the
    // function that destroys blocks.
    for (void* other : {root, inner, error, static_cast<void*>(&on_stack)}) QELProcessingBlock_destroy(other);
    // The tree, the block and the error object are whole.
    EXPECT_EQ(QELContext_getLong(QELContext_getByKey(inner, "b", &e), &e), 7);
    // The code 0 needs both the block and the root to have survived the two loops, and NoOpBlock
    // adds no error of its own.
    EXPECT_EQ(codeOf([&](void** x) { QELProcessingBlock_processContext(block, root, x); }), 0u);
    EXPECT_EQ(QELException_getErrorCode(error), 7);
    QELException_deleteException(error);

    // A second release of a root or a block finds nothing to free; a freed block is no block.
    void* copy = QELContext_clone(root, &e);
    // The clone is a root in its own right and is released apart from the original, even after the
    // original is gone. `inner` dangles from here on and must not be used again.
    for (void* twice : {root, root, copy, copy}) QELContext_destroy(twice);
    QELProcessingBlock_destroy(block);
    QELProcessingBlock_destroyBlock(block);
    // The address is not null, so a freed block is answered as the wrong kind and not as a null
    // handle.
    EXPECT_EQ(codeOf([&](void** x) { QELProcessingBlock_processContext(block, &on_stack, x); }), kWrongKind);
    EXPECT_EQ(QELProcessingBlock_getException(block), nullptr);
}

// Each case writes one kind of value into a member of its own under one root. The member is then
// held against eight type questions and, where the case has one, its own check of the content.
TEST(ContextExports, ValuesAndKeys) {
    void* e = nullptr;
    void* root = QELContext_create(&e);
    ASSERT_NE(root, nullptr);
    struct Case {
        const char* name;
        // Receives a member that was just inserted and is still empty. Whatever this function
        // stores decides the kind.
        std::function<void(void*, void**)> put;
        // The order has to match the array `is` further down, because kinds[k] is compared with
        // the answer of is[k].
        std::vector<int> kinds;  // isNone, isArray, isObject, isBool, isLong, isDouble, isString, isDataPtr
        // May be null, as for "none", where the type questions already say everything. The loop
        // tests for that before calling.
        std::function<void(void*)> check;
    };
    // The two cases that put a data address expect this very address back, so the array has to
    // outlive them.
    unsigned char bytes[4] = {1, 2, 3, 4};
    const std::vector<Case> cases = {
        {"none", [](void*, void**) {}, {1, 0, 0, 0, 0, 0, 0, 0}, nullptr},
        {"text", [](void* c, void** x) { QELContext_putStr(c, "text", x); }, {0, 0, 0, 0, 0, 0, 1, 0},
         [](void* c) {
             // The size counts the characters without the terminating zero: 4 for "text". Reading
             // the text as an integer must fail and not convert.
             void* x = nullptr;
             EXPECT_STREQ(QELContext_getStr(c, &x), "text");
             EXPECT_EQ(QELContext_getStrSize(c, &x), 4u);
             EXPECT_EQ(codeOf([&](void** y) { QELContext_getLong(c, y); }) != 0, true);  // type mismatch
         }},
        {"long", [](void* c, void** x) { QELContext_putLong(c, -5, x); }, {0, 0, 0, 0, 1, 0, 0, 0},
         [](void* c) {
             // An integer is not offered as a real either: getDouble on -5 reports an error and
             // does not give -5.0.
             void* x = nullptr;
             EXPECT_EQ(QELContext_getLong(c, &x), -5);
             EXPECT_NE(codeOf([&](void** y) { QELContext_getDouble(c, y); }), 0u);
         }},
        {"double", [](void* c, void** x) { QELContext_putDouble(c, 0.25, x); }, {0, 0, 0, 0, 0, 1, 0, 0},
         [](void* c) {
             // 0.25 has an exact binary form, so plain equality is right here.
             void* x = nullptr;
             EXPECT_EQ(QELContext_getDouble(c, &x), 0.25);
         }},
        {"bool", [](void* c, void** x) { QELContext_putBool(c, 2, x); }, {0, 0, 0, 1, 0, 0, 0, 0},
         [](void* c) {
             // The value put was 2 and the value read is 1: any other non-zero form would break
             // callers that compare with 1.
             void* x = nullptr;
             EXPECT_EQ(QELContext_getBool(c, &x), 1);
         }},
        {"data address", [&](void* c, void** x) { QELContext_putDataPtr(c, bytes, x); }, {0, 0, 0, 0, 0, 0, 0, 1},
         [&](void* c) {
             void* x = nullptr;
             EXPECT_EQ(QELContext_getDataPtr(c, &x), bytes);
         }},
        {"constant data address", [&](void* c, void** x) { QELContext_putConstDataPtr(c, bytes, x); },
         {0, 0, 0, 0, 0, 0, 0, 1},
         [&](void* c) {
             void* x = nullptr;
             EXPECT_EQ(QELContext_getDataPtr(c, &x), bytes);
         }},
        {"library memory", [](void* c, void** x) { QELContext_allocDataPtr(c, 16, x)[15] = 9; },
         {0, 0, 0, 0, 0, 0, 0, 1},
         [](void* c) {
             // Index 15 is the last of the 16 bytes asked for, so finding the 9 there shows that
             // the stored memory reaches to its end.
             void* x = nullptr;
             unsigned char* data = QELContext_getDataPtr(c, &x);
             EXPECT_EQ(data[15], 9);
             QELContext_freePtr_v2(data, &x);
             EXPECT_EQ(x, nullptr);
         }},
        {"array", [](void* c, void** x) {
             // A separate root that is destroyed at the end of this step. The check still reads 3
             // from the array afterwards, so pushBack must not leave the array depending on
             // `item`.
             void* item = QELContext_create(x);
             QELContext_putLong(item, 3, x);
             QELContext_pushBack(c, item, x);
             // The source lies inside the array being extended. Growing may move the elements, so
             // the value must not be read from its old place after that. The check expects 3 at
             // index 1.
             QELContext_pushBack(c, QELContext_getByIndex(c, 0, x), x);  // its own element
             QELContext_destroy(item);
         },
         {0, 1, 0, 0, 0, 0, 0, 0},
         [](void* c) {
             // With two elements the valid indexes are 0 and 1. Both 2 and -1 are refused, and the
             // length read last shows that the refused reads did not extend the array.
             void* x = nullptr;
             EXPECT_EQ(QELContext_getLength(c, &x), 2u);
             EXPECT_EQ(QELContext_getLong(QELContext_getByIndex(c, 1, &x), &x), 3);
             EXPECT_NE(codeOf([&](void** y) { QELContext_getByIndex(c, 2, y); }), 0u);
             EXPECT_NE(codeOf([&](void** y) { QELContext_getByIndex(c, -1, y); }), 0u);
             EXPECT_EQ(QELContext_getLength(c, &x), 2u);
         }},
        {"map", [](void* c, void** x) {
             // The tree becomes {"a":{"in":"s"},"b":2,"self":...}, with "b" inserted before "a" so
             // that the key order can be told from the insertion order.
             QELContext_putLong(QELContext_getOrInsertByKey(c, "b", x), 2, x);
             QELContext_putStr(QELContext_getOrInsertByKey(QELContext_getOrInsertByKey(c, "a", x), "in", x), "s", x);
             // The argument is evaluated first, so "self" already exists, empty, when the copy
             // starts. The source contains the destination, and the copy must not chase its own
             // growing result.
             QELContext_copy(c, QELContext_getOrInsertByKey(c, "self", x), x);  // into its own member
         },
         {0, 0, 1, 0, 0, 0, 0, 0},
         [](void* c) {
             void* x = nullptr;
             std::uint64_t count = 0;
             // The keys come back sorted, not in order of insertion: "a", "b", "self". A null
             // pointer follows the last one, so keys[3] may be read although the count is 3.
             char** keys = QELContext_getKeys(c, &count, &x);
             ASSERT_EQ(count, 3u);
             EXPECT_STREQ(keys[0], "a");
             EXPECT_STREQ(keys[2], "self");
             EXPECT_EQ(keys[3], nullptr);
             // One call releases the result. The individual strings are not freed, and must not be
             // read after this.
             qelFreeStr(reinterpret_cast<char*>(keys));
             EXPECT_EQ(QELContext_contains(c, "b", &x), 1);
             EXPECT_EQ(QELContext_getLong(QELContext_getByKey(QELContext_getByKey(c, "self", &x), "b", &x), &x), 2);
             EXPECT_NE(codeOf([&](void** y) { QELContext_getByKey(c, "missing", y); }), 0u);
             EXPECT_EQ(QELContext_contains(c, "missing", &x), 0);  // getByKey inserted nothing
             // The clone starts equal and then loses "b", which makes it differ from the original.
             // This also shows the two are independent, since a shared tree would still compare
             // equal.
             void* copy = QELContext_clone(c, &x);
             EXPECT_EQ(QELContext_compare(c, copy, &x), 1);
             QELContext_erase(copy, "b", &x);
             EXPECT_EQ(QELContext_compare(c, copy, &x), 0);
             QELContext_clear(copy, &x);
             EXPECT_EQ(QELContext_isNone(copy, &x), 1);
             QELContext_destroy(copy);
             // The slot served all the calls of this check that should succeed, so one look at the
             // end covers them.
             EXPECT_EQ(x, nullptr);
         }},
    };
    using Is = int32_t (*)(void*, void**);
    // Same order as the `kinds` of each case. A question added here needs a column in every case.
    const Is is[] = {QELContext_isNone, QELContext_isArray, QELContext_isObject, QELContext_isBool,
                     QELContext_isLong, QELContext_isDouble, QELContext_isString, QELContext_isDataPtr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name is also the key, so names must be unique or a later case would start from
        // the value of an earlier one.
        void* value = QELContext_getOrInsertByKey(root, c.name, &e);
        c.put(value, &e);
        // Stops before the type questions, whose answers would mean nothing if the value had not
        // been stored.
        ASSERT_EQ(e, nullptr) << takeCode(e);
        for (std::size_t k = 0; k < c.kinds.size(); ++k) EXPECT_EQ(is[k](value, &e), c.kinds[k]) << k;
        if (c.check) c.check(value);
    }
    QELContext_destroy(root);
}

// Numbers the engine stored in another width than the C functions put read as the integers and
// reals they are: a block's 32-bit score is a double to the caller.
TEST(ContextExports, NumbersOfEveryWidthTheEngineStores) {
    // This is 2^63, 9223372036854775808, the smallest value a signed 64-bit integer cannot hold.
    // The conversion to unsigned comes before the addition because adding 1 to the signed maximum
    // would overflow.
    constexpr auto kBeyond = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + 1;
    const struct {
        const char* name;
        Context value;
        // These flags are used twice: as the expected answers of isLong and isDouble, and as
        // whether getLong and getDouble may succeed.
        int is_long, is_double;
        double read;  // through getLong or getDouble, whichever applies
    } cases[] = {
        {"32-bit real", Context(0.375f), 0, 1, 0.375},
        {"32-bit integer", Context(-7), 1, 0, -7},
        {"unsigned 32-bit integer", Context(7u), 1, 0, 7},
        {"unsigned 64-bit integer", Context(9ull), 1, 0, 9},
        {"unsigned beyond 64-bit signed", Context(kBeyond), 0, 0, 0},
        {"bool", Context(true), 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const vultex_test::CallerContext held(c.value);
        void* e = nullptr;
        EXPECT_EQ(QELContext_isLong(held.handle(), &e), c.is_long);
        EXPECT_EQ(QELContext_isDouble(held.handle(), &e), c.is_double);
        ASSERT_EQ(e, nullptr);
        // The value is compared only where the read should succeed, as a refused read promises
        // nothing about what it returns.
        const std::uint32_t long_code = codeOf([&](void** x) {
            const std::int64_t read = QELContext_getLong(held.handle(), x);
            if (c.is_long) {
                EXPECT_EQ(double(read), c.read);
            }
        });
        const std::uint32_t double_code = codeOf([&](void** x) {
            const double read = QELContext_getDouble(held.handle(), x);
            if (c.is_double) {
                EXPECT_EQ(read, c.read);
            }
        });
        // Question and getter must agree in both directions. For 2^63 and for the bool both flags
        // are 0, so both getters have to report an error and not wrap or convert.
        EXPECT_EQ(long_code == 0, c.is_long == 1) << std::hex << long_code;
        EXPECT_EQ(double_code == 0, c.is_double == 1) << std::hex << double_code;
    }
}

TEST(ContextExports, ImagesAndJsonFiles) {
    // Two rows of three pixels. OpenCV keeps the channels as blue, green, red, so the first value
    // of 255 is the blue one.
    cv::Mat bgr(2, 3, CV_8UC3, cv::Scalar(255, 0, 0));  // blue
    std::vector<unsigned char> png;
    cv::imencode(".png", bgr, png);
    void* e = nullptr;
    // The same picture arrives once as an encoded file and once as raw pixels, and both must end
    // in the same form. Both handles are made before the loop body first runs.
    for (void* image : {QELContext_createFromEncodedImage(png.data(), png.size(), &e),
                        QELContext_createFromFrame(bgr.data, 3, 2, 2, &e)}) {
        ASSERT_NE(image, nullptr) << takeCode(e);
        const Context& form = contextOf(image);
        EXPECT_EQ(form.at("format").get<std::string>(), "NDARRAY");
        EXPECT_EQ(form.at("shape")[2].get<long long>(), 3);
        // A pixel goes in as 255, 0, 0 in blue-green-red order and must be stored as 0, 0, 255.
        // Byte 0 is then 0 and byte 2 is 255; without the swap the two checks would fail.
        const auto& blob = form.at("blob").get<const std::shared_ptr<unsigned char>&>();
        EXPECT_EQ(blob.get()[0], 0);  // red first
        EXPECT_EQ(blob.get()[2], 255);
        QELContext_destroy(image);
    }
    // Five bytes do not even cover the eight-byte PNG signature, so nothing can be decoded.
    EXPECT_NE(codeOf([&](void** x) { QELContext_createFromEncodedImage(png.data(), 5, x); }), 0u);
    EXPECT_EQ(codeOf([&](void** x) { QELContext_createFromEncodedImage(nullptr, 5, x); }), kNull);

    const std::string path = test_support::uniqueTempPath("context.json");
    // The text mixes an integer, a real, a string and a bool at two depths. It is compared again
    // after writing and reading, so a 1 that came back as 1.0 would show.
    void* const tree = handOutContext(std::make_unique<Context>(Context::fromJsonString(R"({"a":[1,2.5,"x"],"b":{"c":true}})")));
    QELContext_saveToJsonFile(tree, path.c_str(), &e);
    QELContext_destroy(tree);
    void* read = QELContext_createFromJsonFile(path.c_str(), &e);
    ASSERT_NE(read, nullptr) << takeCode(e);
    EXPECT_EQ(Context::toJsonString(contextOf(read)), R"({"a":[1,2.5,"x"],"b":{"c":true}})");
    QELContext_destroy(read);
    EXPECT_NE(codeOf([](void** x) { QELContext_createFromJsonFile("/nonexistent/context.json", x); }), 0u);
}

// A file that holds no JSON text is an error, and so is a tree whose text would lose a value: the
// message names the file or the value, and a refused tree leaves no file.
TEST(ContextExports, JsonFilesThatLoseNothing) {
    // Opening and closing the stream at once leaves a file of zero bytes: it can be read but holds
    // no JSON text, unlike the folder below, which exists but is no file. The two have different
    // codes.
    const std::string empty = test_support::uniqueTempPath("empty.json");
    std::ofstream(empty).close();
    const std::string folder = test_support::uniqueTempPath("folder");
    std::filesystem::create_directory(folder);
    for (const auto& [path, code] : {std::pair{empty, 0x51c0e304u}, std::pair{folder, 0x51c0e204u}}) {
        void* e = nullptr;
        EXPECT_EQ(QELContext_createFromJsonFile(path.c_str(), &e), nullptr);
        std::string message;
        EXPECT_EQ(takeCode(e, &message), code);
        EXPECT_NE(message.find(path), std::string::npos) << message;
    }
    std::filesystem::remove(folder);
    std::filesystem::remove(empty);

    cv::Mat pixels(2, 3, CV_8UC3, cv::Scalar(1, 2, 3));
    std::vector<unsigned char> png;
    cv::imencode(".png", pixels, png);
    void* e = nullptr;
    void* image = QELContext_createFromEncodedImage(png.data(), png.size(), &e);
    // The value that is not a number sits under a key, a list position and a key, so the message
    // has to name the whole path a/1/c.
    const vultex_test::CallerContext lists(Context::fromJsonString(R"({"a":[{"b":1},{"c":2}]})"));
    (*lists)["a"][1]["c"] = std::numeric_limits<double>::quiet_NaN();
    // Here the root itself is the bad value. There is no path to give, and the message speaks of
    // the Context.
    const vultex_test::CallerContext infinite(Context(-std::numeric_limits<double>::infinity()));
    // The push puts an empty value at index 2. The empty object under "b" is legitimate and must
    // not be the one named, although the empty value would read back looking just like it.
    const vultex_test::CallerContext holes(Context::fromJsonString(R"({"a":[1,2],"b":{}})"));
    (*holes)["a"].push_back(Context());
    const vultex_test::CallerContext member(Context::fromJsonString(R"({"b":1})"));
    (*member)["a"];
    // Text the JSON form cannot write: a lone continuation byte, a cut sequence, a key.
    const vultex_test::CallerContext badText(Context::fromJsonString(R"({"a":{"ok":"é"},"b":[1]})"));
    (*badText)["a"]["name"] = std::string("caf\xc3");
    // A byte 0x80 can only continue a UTF-8 sequence, never start one. The text before it is fine,
    // so the message must point at index 1.
    const vultex_test::CallerContext badElement(Context::fromJsonString(R"({"b":["x"]})"));
    (*badElement)["b"].push_back(Context(std::string("\x80")));
    // The byte 0xff occurs nowhere in UTF-8. As the key itself cannot be written, the message
    // names the map that holds it.
    const vultex_test::CallerContext badKey(Context::fromJsonString(R"({"a":{}})"));
    (*badKey)["a"][std::string("k\xff")] = 1;
    const std::pair<void*, const char*> lossy[] = {
        {image, "\"blob\" has no JSON form"},
        {lists.handle(), "\"a/1/c\" is not a finite number"},
        {infinite.handle(), "the Context is not a finite number"},
        {holes.handle(), "\"a/2\" is empty, and would read back as {}"},
        {member.handle(), "\"a\" is empty"},
        {badText.handle(), "\"a/name\" holds text that is not valid UTF-8"},
        {badElement.handle(), "\"b/1\" holds text that is not valid UTF-8"},
        {badKey.handle(), "\"a\" holds a key that is not valid UTF-8"},
    };
    // All the refusals share one code, so only the text tells them apart. Each tree gets a fresh
    // path, which makes the check for a missing file at the end meaningful.
    for (const auto& [tree, named] : lossy) {
        SCOPED_TRACE(named);
        const std::string path = test_support::uniqueTempPath("lossy.json");
        QELContext_saveToJsonFile(tree, path.c_str(), &e);
        std::string message;
        EXPECT_EQ(takeCode(e, &message), 0x51c0e205u);
        EXPECT_NE(message.find(named), std::string::npos) << message;
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    QELContext_destroy(image);
}

}  // namespace
