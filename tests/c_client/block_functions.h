/* The processing blocks' and Contexts' C functions of the block clients, resolved from the
 * loaded library by their plain names (the service's block creation by its full name). */
#pragma once
#include "c_check.h"

/* Gives block clients a table of typed function pointers into the loaded library, plus helpers
   that open a service and build blocks by name. start_block_client comes first: it checks the
   arguments, loads the library, fills the table and opens the service, stopping at the first step
   that fails. The other helpers call through the table without testing its pointers, so they need
   it completely filled. Failures are counted by the shared check counters as well as shown by NULL
   results. */
typedef void* (*create_block_fn)(void*, void*, void**);
typedef void (*process_fn)(void*, void*, void**);
typedef char* (*sparse_fn)(void*, const char*, void**);
/* This type and the four after it have no void** parameter, so such calls cannot hand back an
   exception; their results are all the caller gets. */
typedef void* (*handle_fn)(void*);
typedef void (*free_fn)(void*);
typedef void (*free_text_fn)(char*);
typedef const char* (*message_fn)(void*);
typedef int32_t (*error_code_fn)(void*);
typedef void* (*context_fn)(void**);
typedef void* (*from_path_fn)(const char*, void**);
/* Encoded data is passed as a pointer with an explicit byte count, so it needs no terminator. */
typedef void* (*from_encoded_fn)(const unsigned char*, uint64_t, void**);
typedef void* (*by_key_fn)(void*, const char*, void**);
typedef void* (*by_index_fn)(void*, int64_t, void**);
typedef void (*copy_fn)(void*, void*, void**);
typedef void* (*clone_fn)(void*, void**);
typedef int32_t (*compare_fn)(void*, void*, void**);
typedef int64_t (*context_long_fn)(void*, void**);
typedef void (*put_str_fn)(void*, const char*, void**);
typedef void (*put_long_fn)(void*, int64_t, void**);
typedef void (*save_fn)(void*, const char*, void**);
typedef int32_t (*context_int_fn)(void*, void**);
typedef uint64_t (*context_length_fn)(void*, void**);
typedef double (*context_double_fn)(void*, void**);
typedef const char* (*get_str_fn)(void*, void**);
typedef int32_t (*contains_fn)(void*, const char*, void**);
typedef void (*put_double_fn)(void*, double, void**);
typedef void (*push_back_fn)(void*, void*, void**);
/* The keys come back as an array of strings, with their number written through the uint64_t
   address. */
typedef char** (*get_keys_fn)(void*, uint64_t*, void**);

/* Filled by resolve_block_functions. The pointers lead into the loaded library, so they hold only
   while it stays loaded. */
struct block_functions {
    create_block_fn create_block;
    process_fn process;
    sparse_fn sparse;
    handle_fn get_exception;
    /* Shares its type with delete_exception and context_destroy, so the compiler will not notice a
       handle given to the wrong one of the three. */
    free_fn destroy_block;
    /* Takes the plain char* that sparse returns; message and get_str return const char* instead. */
    free_text_fn free_text;
    message_fn message;
    error_code_fn error_code;
    free_fn delete_exception;
    context_fn context_create;
    from_path_fn from_json_file;
    from_encoded_fn from_encoded_image;
    free_fn context_destroy;
    /* Has the same signature as by_key, so only the symbol name tells the two apart; swapping them
       would still compile. */
    by_key_fn insert;
    by_key_fn by_key;
    by_index_fn by_index;
    copy_fn copy;
    clone_fn clone;
    compare_fn compare;
    put_str_fn put_str;
    put_long_fn put_long;
    save_fn save;
    context_int_fn get_bool;
    context_length_fn length;
    context_double_fn get_double;
    context_long_fn get_long;
    get_str_fn get_str;
    contains_fn contains;
    put_double_fn put_double;
    push_back_fn push_back;
    get_keys_fn get_keys;
};

/* 1 when every function resolved (each missing one is a failed check). */
static inline int resolve_block_functions(void* lib, struct block_functions* f) {
    /* Each cast alone fixes the signature used for the call. Nothing compares it with the library,
       so a typedef that differs from the real function would compile and then misbehave when
       called. */
    f->create_block = (create_block_fn)resolve(lib, VULTEX_FN_NAME(VultexService_ProcessingBlock_createProcessingBlock));
    f->process = (process_fn)resolve(lib, "QELProcessingBlock_processContext");
    f->sparse = (sparse_fn)resolve(lib, "QELProcessingBlock_processSparse");
    f->get_exception = (handle_fn)resolve(lib, "QELProcessingBlock_getException");
    f->destroy_block = (free_fn)resolve(lib, "QELProcessingBlock_destroy");
    f->free_text = (free_text_fn)resolve(lib, "qelFreeStr");
    f->message = (message_fn)resolve(lib, "QELException_getMessage");
    f->error_code = (error_code_fn)resolve(lib, "QELException_getErrorCode");
    f->delete_exception = (free_fn)resolve(lib, "QELException_deleteException");
    f->context_create = (context_fn)resolve(lib, "QELContext_create");
    f->from_json_file = (from_path_fn)resolve(lib, "QELContext_createFromJsonFile");
    f->from_encoded_image = (from_encoded_fn)resolve(lib, "QELContext_createFromEncodedImage");
    f->context_destroy = (free_fn)resolve(lib, "QELContext_destroy");
    f->insert = (by_key_fn)resolve(lib, "QELContext_getOrInsertByKey");
    f->by_key = (by_key_fn)resolve(lib, "QELContext_getByKey");
    f->by_index = (by_index_fn)resolve(lib, "QELContext_getByIndex");
    f->copy = (copy_fn)resolve(lib, "QELContext_copy");
    f->clone = (clone_fn)resolve(lib, "QELContext_clone");
    f->compare = (compare_fn)resolve(lib, "QELContext_compare");
    f->put_str = (put_str_fn)resolve(lib, "QELContext_putStr");
    f->put_long = (put_long_fn)resolve(lib, "QELContext_putLong");
    f->save = (save_fn)resolve(lib, "QELContext_saveToJsonFile");
    f->get_bool = (context_int_fn)resolve(lib, "QELContext_getBool");
    f->length = (context_length_fn)resolve(lib, "QELContext_getLength");
    f->get_double = (context_double_fn)resolve(lib, "QELContext_getDouble");
    f->get_long = (context_long_fn)resolve(lib, "QELContext_getLong");
    f->get_str = (get_str_fn)resolve(lib, "QELContext_getStr");
    f->contains = (contains_fn)resolve(lib, "QELContext_contains");
    f->put_double = (put_double_fn)resolve(lib, "QELContext_putDouble");
    f->push_back = (push_back_fn)resolve(lib, "QELContext_pushBack");
    f->get_keys = (get_keys_fn)resolve(lib, "QELContext_getKeys");
    /* failed is the running count of the whole program, not of this function: a check that failed
       earlier also makes this return 0, even when every name here resolved. */
    return failed == 0;
}

typedef void* (*service_ctor_fn)(const char*, const char*, const char*, void**);

/* The service of the installation at `prefix` (its conf/vultex), or NULL (a failed check). */
static inline void* open_block_service(void* lib, const char* prefix) {
    /* The constructor is not in the table; it is needed only here, so it is resolved on the spot. */
    service_ctor_fn make_service = (service_ctor_fn)resolve(lib, VULTEX_FN_NAME(VultexService_constructor2));
    /* Returning here avoids a call through a null pointer. */
    if (!make_service) return NULL;
    char conf_dir[2048];
    /* A prefix of /opt/x gives /opt/x/conf/vultex. snprintf cuts a result longer than 2047
       characters, which would name a different directory. */
    snprintf(conf_dir, sizeof conf_dir, "%s/conf/vultex", prefix);
    void* exception = NULL;
    void* service = make_service(conf_dir, NULL, NULL, &exception);
    CHECK(service != NULL && exception == NULL);
    /* After a failed check the service may be NULL, and it is returned as it is for the caller to
       test. */
    return service;
}

/* The configuration Context of the block of `unit` and `modification`. */
static inline void* named_block_config(struct block_functions* f, const char* unit, const char* modification) {
    void* exception = NULL;
    void* config = f->context_create(&exception);
    /* insert returns the handle of the entry for the key, and put_str stores the text in that
       entry. For unit A and modification B the Context ends up with unit_type A and modification
       B. */
    f->put_str(f->insert(config, "unit_type", &exception), unit, &exception);
    f->put_str(f->insert(config, "modification", &exception), modification, &exception);
    /* One check covers the creation, both inserts and both writes, since they all report to the
       same variable. */
    CHECK(config != NULL && exception == NULL);
    /* Not destroyed here: the Context passes to the caller, which releases it with
       context_destroy. */
    return config;
}

/* The block of `unit` and `modification` made by the service; its configuration in `*config`. */
static inline void* create_named_block(struct block_functions* f, void* service, const char* unit,
                                       const char* modification, void** config) {
    *config = named_block_config(f, unit, modification);
    void* exception = NULL;
    /* *config is already set at this point, so the caller has the configuration to release even
       when no block comes back. */
    void* block = f->create_block(service, *config, &exception);
    CHECK(block != NULL && exception == NULL);
    if (exception) fprintf(stderr, "no %s %s block: %s\n", unit, modification, exc_what(exception));
    return block;
}

/* A block client's start: three arguments (library, installation prefix, `third`), the library
 * loaded, the block functions resolved and the installation's service opened; NULL on failure. */
static inline void* start_block_client(int argc, char** argv, const char* third, void** lib,
                                       struct block_functions* f) {
    /* The program name and three arguments make four. Returning here leaves *lib and the table
       unwritten, so a caller that looks at them after a NULL result has to initialise them itself. */
    if (argc != 4) {
        fprintf(stderr, "usage: %s path/to/libvultex.so installation-prefix %s\n", argv[0], third);
        return NULL;
    }
    *lib = open_library(argv[1]);
    /* The order matters: names are looked up only in a library that opened, and the service is
       made only once all of them resolved. *lib stays set if resolving or the service fails. */
    if (!*lib || !resolve_block_functions(*lib, f)) return NULL;
    /* Only the first two arguments are used here; argv[3] is left to the client, and `third`
       merely labels it in the usage line. */
    return open_block_service(*lib, argv[2]);
}
