/* The archive library: reads the archive appended to a packaged executable (or to a shared
 * bundle), wraps archives in the masked envelope form and finds the running executable.
 * Plain C interface; every function and the object MAGIC are exported unmangled. */
#ifndef FERRULE_BFS_H
#define FERRULE_BFS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every archive-library symbol stays visible in the launcher's dynamic symbol table. */
#define BFS_API __attribute__((visibility("default")))

#define BFS_VERSION 2u
#define BFS_VERSION_SWAPPED 0x02000000u
#define BFS_TRAILER_SIZE 12u
#define BFS_HEADER_SIZE 32u
#define BFS_FILE_HEAD_SIZE 12u
#define BFS_SCRAMBLE_BYTE 0xB6u

/* Header flags (b_flags). */
#define B_SCRAMBLED 2u
#define B_HASHED 4u
/* File record flags (f_flags). */
#define F_COMPRESSED 1u
#define F_SCRAMBLED 2u

/* The four magic bytes ff 42 46 53 that open every plain archive and its trailer. */
BFS_API extern const unsigned char MAGIC[4];
/* Magic of an enveloped archive's trailer and of the envelope itself. */
#define BFS_ENVELOPE_TRAILER_MAGIC "\xbc\x55\x21\xab"
#define BFS_ENVELOPE_MAGIC "\x7f\x3a\x5b\xaa"

/* On-disk records, in the byte order of the writer. Read them only through the library
 * (fields may be swapped and the records may sit at any address). */
typedef struct bfs_trailer {
    unsigned char t_magic[4];
    uint32_t t_version;
    uint32_t t_size;
} bfs_trailer;

typedef struct bfs_header {
    unsigned char b_magic[4];
    uint32_t b_version;
    uint32_t b_size;
    uint32_t b_count;
    uint32_t b_flags;
    uint16_t b_dir_offset;
    uint16_t b_align_mask;
    uint32_t b_hash_offset;
    uint32_t b_hash_mask;
} bfs_header;

typedef struct bfs_hash_bucket {
    uint32_t h_dir_offset;
    uint32_t h_count;
} bfs_hash_bucket;

typedef struct bfs_file {
    uint32_t f_entity_size;
    uint32_t f_stored_size;
    uint32_t f_flags;
} bfs_file;

/* One opened archive file; reference counted. */
typedef struct bfs_handle {
    bfs_header *archive; /* usable archive: inside the mapping, or the unmasked private copy */
    char *path;          /* private copy of the path it was opened from */
    int refcount;
    int owns_copy;       /* 1 when archive is a private copy this handle frees */
    void *map_base;      /* page-aligned read-only mapping */
    size_t map_length;
    uint32_t archive_length; /* bytes of archive at `archive`: the trailer's size, or the copy's */
} bfs_handle;

/* Caller-owned cursor over directory entries; may be copied freely. */
typedef struct bfs_iter {
    const bfs_header *bfs;
    uint32_t index;
    uint32_t offset;
    uint32_t end;
    uint32_t name_length;
    uint32_t entry_length;
    const bfs_file *file;
} bfs_iter;

/* Opening and reference counting. bfs_ok reads 8 bytes: pass only pointers to 8 readable
 * bytes (or null). A handle's archive holds at least b_size >= 32 readable bytes. */
BFS_API bfs_handle *bfs_locate_in_file(const char *path);
BFS_API int bfs_ok(const bfs_header *bfs);
BFS_API bfs_handle *bfs_addref(bfs_handle *handle);
BFS_API void bfs_release(bfs_handle *handle);

/* Iteration. Every archive handed to these holds at least b_size readable bytes (the opener
 * checks it); every offset read from the archive is checked against b_size before use. An
 * entry that runs past b_size ends the walk: the iterator becomes exhausted. bfs_find_file
 * asserts bfs_ok(bfs) && name; bfs_iter_get_file asserts that the iterator has an entry. */
BFS_API void bfs_iter_init(bfs_iter *i, const bfs_header *bfs);
BFS_API void bfs_iter_init_at_offset(bfs_iter *i, const bfs_header *bfs, uint32_t dir_offset,
                                     uint32_t count);
BFS_API int bfs_iter_more(const bfs_iter *i);
BFS_API void bfs_iter_next(bfs_iter *i);
BFS_API uint32_t bfs_iter_get_name_length(const bfs_iter *i);
BFS_API char *bfs_iter_get_name(const bfs_iter *i, char *dest);
BFS_API int bfs_iter_name_eq(const bfs_iter *i, const char *name, int length);
BFS_API uint32_t bfs_iter_get_file_length(const bfs_iter *i);
BFS_API void *bfs_iter_get_file(const bfs_iter *i, void *dest);
BFS_API int bfs_find_file(const bfs_header *bfs, const char *name, int length, bfs_iter *result);

/* Envelope and executable path. */
BFS_API void *bfs_wrap_in_envelope(const bfs_header *bfs, size_t *size);
BFS_API void bfs_free_envelope(void *envelope);
BFS_API char *bfs_find_exe_file(const char *argv0, char *dest, size_t size);

#ifdef __cplusplus
}
#endif

#endif
