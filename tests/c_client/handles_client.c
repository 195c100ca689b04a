/* Releasing handles through the installed library: QELContext_destroy frees only a live root
 * Context (twice, an inner Context of a tree, a block, the service: each left alone), and
 * QELProcessingBlock_destroy only a live block (twice, a Context, the service). Whatever is left
 * alone stays whole and usable; a freed block is refused as no block, and its address names no new
 * block for many releases after. */
#include "block_functions.h"

typedef void* (*by_config_fn)(const char*);

int main(int argc, char** argv) {
    void* lib = NULL;
    struct block_functions f = {0};
    void* service = start_block_client(argc, argv, "(unused)", &lib, &f);
    if (!service) return 1;
    by_config_fn by_config = (by_config_fn)resolve(lib, "QELFaceAttributesEstimator_createByConfig");
    if (!by_config) return 1;
    void* exception = NULL;

    /* A tree {"a": {"b": 7}} and the handle of its inner Context. */
    void* root = f.context_create(&exception);
    f.put_long(f.insert(f.insert(root, "a", &exception), "b", &exception), 7, &exception);
    void* inner = f.by_key(root, "a", &exception);
    CHECK(exception == NULL && inner != NULL);
    /* A block whose construction failed keeps its error: enough to tell a live block. */
    void* block = by_config("{}");
    CHECK(block != NULL);

    f.context_destroy(inner);
    f.context_destroy(block);
    f.context_destroy(service);
    f.destroy_block(root);
    f.destroy_block(inner);
    f.destroy_block(service);
    CHECK(f.get_long(f.by_key(inner, "b", &exception), &exception) == 7 && exception == NULL);
    void* error = f.get_exception(block);
    CHECK(error != NULL);
    f.delete_exception(error);
    void* config = f.context_create(&exception);
    f.put_str(f.insert(config, "unit_type", &exception), "NO_SUCH_UNIT", &exception);
    CHECK(f.create_block(service, config, &exception) == NULL && code_of(exception) == 0x836504b1u);
    exception = NULL;

    /* Second releases. */
    void* copy = f.clone(root, &exception);
    CHECK(copy != NULL && exception == NULL);
    f.context_destroy(copy);
    f.context_destroy(copy);
    f.context_destroy(root);
    f.context_destroy(root);
    f.destroy_block(block);
    f.destroy_block(block);
    f.process(block, config, &exception);
    CHECK(code_of(exception) == 0x4b494e44u);
    CHECK(f.get_exception(block) == NULL);

    /* A freed block's address is not handed out again soon (the allocator's next block of the
     * size would take it at once): the stale handle names none of the next blocks, and destroying
     * through it again frees none of them. */
    void* freed = by_config("{}");
    f.destroy_block(freed);
    int reused = 0, still_live = 0;
    for (int k = 0; k < 100; ++k) {
        void* next = by_config("{}");
        reused += next == freed;
        f.destroy_block(freed);
        void* next_error = f.get_exception(next);
        still_live += next_error != NULL;
        f.delete_exception(next_error);
        f.destroy_block(next);
    }
    CHECK(reused == 0);
    CHECK(still_live == 100);

    f.context_destroy(config);
    destroy(service);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
