/* The recognition blocks through the installed library on the portrait: "uld" and "mesh" find
 * and fit the face, FACE_TEMPLATE_EXTRACTOR "1000" writes its template, all made by the
 * service's createProcessingBlock. The template read by QELContext_getContextTemplate is 296
 * bytes and saves and loads back byte for byte; TEMPLATE_INDEX indexes it and MATCHER_MODULE
 * finds it at distance 0 under its uuid; put back by QELContext_putContextTemplate after the
 * round trip, it verifies against the extractor's at distance 0; and a dynamic template index
 * made from it by createDynamicTemplateIndex_1 and put by QELContext_putDynamicTemplateIndex
 * is searched by the matcher with the same answer. A second extraction of the face, and the
 * loaded template put into a Context, compare equal to the first extraction's template. The older
 * form of "use_old_specification" is cloned, copied and pushed back, each copy equal to it. */
#include "block_functions.h"

typedef void* (*get_template_fn)(void*, void**);
typedef void (*put_template_fn)(void*, void*, void**);
typedef int64_t (*template_size_fn)(void*, void**);
typedef void (*template_save_fn)(void*, void*, vultex_write_func, void**);
typedef void* (*template_load_fn)(void*, vultex_read_func, void**);
/* Takes the templates and their uuids as parallel arrays sharing one count, then a configuration
   Context. */
typedef void* (*dynamic_index_fn)(void*, void**, const char**, uint64_t, void*, void**);
typedef void (*put_index_fn)(void*, void*, void**);

/* The nearest entry of the matcher's "results" for `queries` in `index_key` of `data`. */
static void nearest(struct block_functions* f, void* matcher, void* data, double* distance, char* uuid, size_t size) {
    void* exception = NULL;
    /* Written into the caller's Context, which therefore keeps "knn" and "results" after the call.
       With 1 neighbour asked for, entry 0 is the answer. */
    f->put_long(f->insert(data, "knn", &exception), 1, &exception);
    f->process(matcher, data, &exception);
    CHECK(exception == NULL);
    /* On failure distance and uuid keep the caller's values, so callers preset them to something
       no correct match gives. */
    if (exception) {
        fprintf(stderr, "matcher: %s\n", exc_what(exception));
        return;
    }
    void* first = f->by_index(f->by_key(data, "results", &exception), 0, &exception);
    *distance = f->get_double(f->by_key(first, "distance", &exception), &exception);
    snprintf(uuid, size, "%s", f->get_str(f->by_key(first, "uuid", &exception), &exception));
    CHECK(exception == NULL);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s path/to/libvultex.so installation-prefix portrait.jpg\n", argv[0]);
        return 2;
    }
    char part[2048];
    /* This model part serves as the probe for the whole descriptor. It is tested before the
       library is opened, and exit status 77 is the one Automake's test driver, for example, counts
       as skipped rather than failed. */
    snprintf(part, sizeof part, "%s/share/processing_block/face_template_extractor/1000/1/part1.enc", argv[2]);
    FILE* made = fopen(part, "rb");
    if (!made) {
        printf("skipped: no %s (the model set was made without the face descriptor)\n", part);
        return 77;
    }
    fclose(made);
    void* lib = open_library(argv[1]);
    struct block_functions f = {0};
    if (!lib || !resolve_block_functions(lib, &f)) return 1;
    const get_template_fn get_template = (get_template_fn)resolve(lib, "QELContext_getContextTemplate");
    const put_template_fn put_template = (put_template_fn)resolve(lib, "QELContext_putContextTemplate");
    const put_index_fn put_index = (put_index_fn)resolve(lib, "QELContext_putDynamicTemplateIndex");
    const template_size_fn template_size = (template_size_fn)resolve(lib, VULTEX_FN_NAME(ContextTemplate_size));
    const template_save_fn template_save = (template_save_fn)resolve(lib, VULTEX_FN_NAME(ContextTemplate_save));
    const template_load_fn template_load = (template_load_fn)resolve(lib, VULTEX_FN_NAME(ContextTemplate_loadTemplate));
    const free_fn template_free = (free_fn)resolve(lib, VULTEX_FN_NAME(ContextTemplate_destructor));
    const dynamic_index_fn make_index =
        (dynamic_index_fn)resolve(lib, VULTEX_FN_NAME(VultexService_createDynamicTemplateIndex_1));
    const free_fn index_free = (free_fn)resolve(lib, VULTEX_FN_NAME(DynamicTemplateIndex_destructor));
    /* Nothing is called through the pointers above if a check has failed by now. */
    if (failed) return 1;
    void* service = open_block_service(lib, argv[2]);
    if (!service) return 1;
    /* Each block's configuration Context is handed back through its slot and kept until the blocks
       are destroyed at the end. */
    void *configs[6] = {NULL, NULL, NULL, NULL, NULL, NULL};
    void* detector = create_named_block(&f, service, "FACE_DETECTOR", "uld", &configs[0]);
    void* fitter = create_named_block(&f, service, "FACE_FITTER", "mesh", &configs[1]);
    void* extractor = create_named_block(&f, service, "FACE_TEMPLATE_EXTRACTOR", "1000", &configs[2]);
    void* indexer = create_named_block(&f, service, "TEMPLATE_INDEX", "1000", &configs[3]);
    void* matcher = create_named_block(&f, service, "MATCHER_MODULE", "1000", &configs[4]);
    void* verifier = create_named_block(&f, service, "VERIFICATION_MODULE", "1000", &configs[5]);
    if (!detector || !fitter || !extractor || !indexer || !matcher || !verifier) return 1;

    void* exception = NULL;
    struct bytes photo = read_file(argv[3]);
    void* image = f.from_encoded_image(photo.data, photo.size, &exception);
    void* context = f.context_create(&exception);
    f.copy(image, f.insert(context, "image", &exception), &exception);
    f.process(detector, context, &exception);
    f.process(fitter, context, &exception);
    /* Cloned after fitting and before extraction, so both extractor runs start from the same
       detected and fitted face, and a difference between their templates can only come from the
       extraction. */
    void* second_run = f.clone(context, &exception);
    f.process(extractor, context, &exception);
    f.process(extractor, second_run, &exception);
    CHECK(exception == NULL);
    if (exception) fprintf(stderr, "extract: %s\n", exc_what(exception));
    void* objects = f.by_key(context, "objects", &exception);
    /* Exactly one face is required, since everything below works on entry 0. */
    CHECK(f.length(objects, &exception) == 1);
    void* face_template = f.by_key(f.by_index(objects, 0, &exception), "face_template", &exception);
    char uuid[64];
    /* Kept in a local buffer as the value both searches must return. The length of 36 is the text
       form of a UUID: 32 hex digits and 4 hyphens. */
    snprintf(uuid, sizeof uuid, "%s", f.get_str(f.by_key(face_template, "uuid", &exception), &exception));
    CHECK(exception == NULL && strlen(uuid) == 36);

    /* The template out of the Context, saved and loaded back. */
    void* templ = get_template(f.by_key(face_template, "template", &exception), &exception);
    CHECK(templ != NULL && exception == NULL && template_size(templ, &exception) == 296);
    /* Starts empty and is filled by write_bytes; the data is freed at the end. */
    struct bytes saved = {NULL, 0, 0};
    template_save(templ, &saved, write_bytes, &exception);
    CHECK(exception == NULL && saved.size == 296);
    void* loaded = template_load(&saved, read_bytes, &exception);
    /* A position of 296 shows that loading consumed the whole saved template, leaving no bytes
       unread. */
    CHECK(loaded != NULL && exception == NULL && saved.position == 296);
    struct bytes again = {NULL, 0, 0};
    template_save(loaded, &again, write_bytes, &exception);
    /* The size and both pointers are tested first, so memcmp runs only when the second save has
       its 296 bytes. */
    CHECK(again.size == 296 && saved.data && again.data && memcmp(saved.data, again.data, 296) == 0);

    /* Equal templates compare equal: a second extraction, and the loaded one put into a Context. */
    void* template_leaf = f.by_key(face_template, "template", &exception);
    void* second_leaf = f.by_key(f.by_key(f.by_index(f.by_key(second_run, "objects", &exception), 0, &exception),
                                          "face_template", &exception),
                                 "template", &exception);
    /* The template is put at the root of this Context, not under a key, so put_back itself is what
       gets compared with the extractor's "template" entry. */
    void* put_back = f.context_create(&exception);
    put_template(put_back, loaded, &exception);
    CHECK(exception == NULL);
    /* A result of 1 means equal. */
    CHECK(f.compare(template_leaf, second_leaf, &exception) == 1 && f.compare(put_back, template_leaf, &exception) == 1);
    CHECK(exception == NULL);
    f.context_destroy(put_back);
    f.context_destroy(second_run);

    /* Indexed by the block and searched: itself at distance 0. */
    void* gallery = f.context_create(&exception);
    /* "templates" is a list, built with push_back. The whole face_template entry goes in, uuid
       included, and this is how the index learns the uuid the search must return. */
    void* list = f.insert(gallery, "templates", &exception);
    f.push_back(list, face_template, &exception);
    f.process(indexer, gallery, &exception);
    CHECK(exception == NULL);
    void* search = f.context_create(&exception);
    /* The matcher expects the index and the queries in one Context, so the index is copied out of
       the gallery under the same key. */
    f.copy(f.by_key(gallery, "template_index", &exception), f.insert(search, "template_index", &exception), &exception);
    /* The query is the loaded template alone, without a uuid, so the uuid in the results has to
       come from the index. */
    put_template(f.insert(search, "queries", &exception), loaded, &exception);
    /* Presets that fail the check below if the search gives no answer: the distance must be 0 and
       the uuid the extractor's. */
    double distance = -1;
    char found[64] = "";
    nearest(&f, matcher, search, &distance, found, sizeof found);
    CHECK(distance == 0 && strcmp(found, uuid) == 0);

    /* The loaded copy verifies against the extractor's template at distance 0. */
    void* pair = f.context_create(&exception);
    /* The loaded template has no surrounding entry, so "template1" is built by hand with its
       "template" key inside. "template2" is a copy of face_template, which already has that shape. */
    put_template(f.insert(f.insert(pair, "template1", &exception), "template", &exception), loaded, &exception);
    f.copy(face_template, f.insert(pair, "template2", &exception), &exception);
    f.process(verifier, pair, &exception);
    CHECK(exception == NULL);
    void* result = f.by_key(pair, "result", &exception);
    /* The distance is compared with 0 exactly: the two templates hold the same bytes, so no
       tolerance is needed. */
    CHECK(f.get_double(f.by_key(result, "distance", &exception), &exception) == 0 && exception == NULL);

    /* A dynamic template index of the template, searched through the Context's address. */
    const char* uuids[1] = {uuid};
    void* index_config = f.context_create(&exception);
    /* &templ serves as an array of one template, matching uuids[0] and the count 1. The
       configuration Context is left empty. */
    void* dynamic = make_index(service, &templ, uuids, 1, index_config, &exception);
    CHECK(dynamic != NULL && exception == NULL);
    if (exception) fprintf(stderr, "dynamic index: %s\n", exc_what(exception));
    void* by_address = f.context_create(&exception);
    /* The dynamic index takes the place of the block-made one under the same key, so nearest
       searches it without any change. */
    put_index(f.insert(by_address, "template_index", &exception), dynamic, &exception);
    put_template(f.insert(by_address, "queries", &exception), loaded, &exception);
    CHECK(exception == NULL);
    /* Reset, or the first search's answer would pass the check even if this search failed. */
    distance = -1;
    found[0] = 0;
    nearest(&f, matcher, by_address, &distance, found, sizeof found);
    CHECK(distance == 0 && strcmp(found, uuid) == 0);
    printf("template of %d bytes, uuid %s\n", (int)template_size(templ, &exception), uuid);

    /* The older form ("use_old_specification"): clone, copy and pushBack copy its bytes. */
    typedef void (*put_bool_fn)(void*, int32_t, void**);
    const put_bool_fn put_bool = (put_bool_fn)resolve(lib, "QELContext_putBool");
    void* old_config = f.context_create(&exception);
    f.put_str(f.insert(old_config, "unit_type", &exception), "FACE_TEMPLATE_EXTRACTOR", &exception);
    f.put_str(f.insert(old_config, "modification", &exception), "1000", &exception);
    /* Selects the older form; apart from this flag the configuration names the same unit and
       modification as the first extractor. */
    if (put_bool) put_bool(f.insert(old_config, "use_old_specification", &exception), 1, &exception);
    void* old_extractor = f.create_block(service, old_config, &exception);
    CHECK(old_extractor != NULL && exception == NULL);
    /* Extraction runs on a clone, so the first extractor's results in context stay untouched. */
    void* old_context = f.clone(context, &exception);
    f.process(old_extractor, old_context, &exception);
    CHECK(exception == NULL);
    /* The older form sits directly under the object's "template" key, whereas the first
       extractor's is at "face_template", then "template". */
    void* old_form = f.by_key(f.by_index(f.by_key(old_context, "objects", &exception), 0, &exception), "template",
                              &exception);
    CHECK(exception == NULL);
    void* old_clone = f.clone(old_form, &exception);
    CHECK(old_clone != NULL && exception == NULL);
    if (exception) fprintf(stderr, "clone of the older form: %s\n", exc_what(exception));
    code_of(exception);
    /* Cleared so that the copy and the push below are judged on their own, not by a failed clone. */
    exception = NULL;
    void* old_copy = f.context_create(&exception);
    /* The copy replaces the root of a new Context, while push_back below turns another new Context
       into a list whose entry 0 is the copy. */
    f.copy(old_form, old_copy, &exception);
    void* old_list = f.context_create(&exception);
    f.push_back(old_list, old_form, &exception);
    CHECK(exception == NULL);
    code_of(exception);
    exception = NULL;
    /* Each of the three ways of copying is compared with the original separately, so a failure of
       push_back is told apart from one of clone or copy. */
    CHECK(f.compare(old_form, old_clone, &exception) == 1 && f.compare(old_form, old_copy, &exception) == 1);
    CHECK(f.compare(old_form, f.by_index(old_list, 0, &exception), &exception) == 1 && exception == NULL);
    f.context_destroy(old_list);
    f.context_destroy(old_copy);
    f.context_destroy(old_clone);
    f.context_destroy(old_context);
    f.destroy_block(old_extractor);
    f.context_destroy(old_config);

    /* The Context holding the dynamic index goes before the index itself, which is freed
       separately by its own destructor. */
    f.context_destroy(by_address);
    f.context_destroy(index_config);
    index_free(dynamic);
    f.context_destroy(pair);
    f.context_destroy(search);
    f.context_destroy(gallery);
    free(again.data);
    free(saved.data);
    /* Both templates are freed through the library's destructor, after the index and the Contexts
       they were put into. */
    template_free(loaded);
    template_free(templ);
    f.context_destroy(context);
    f.context_destroy(image);
    /* Blocks go first, then their configurations, and last the service that made them. */
    f.destroy_block(verifier);
    f.destroy_block(matcher);
    f.destroy_block(indexer);
    f.destroy_block(extractor);
    f.destroy_block(fitter);
    f.destroy_block(detector);
    for (int k = 0; k < 6; ++k) f.context_destroy(configs[k]);
    destroy(service);
    free(photo.data);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
