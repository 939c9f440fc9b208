// The runtime's messages to standard error, its reporting allocation and an environment
// helper.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "messages.h"

extern "C" void print_message(const char *format, ...) {
    char buffer[4000];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (length < 0) length = 0;
    // A longer message is cut at the buffer's end; it still ends in the newline.
    size_t shown = static_cast<size_t>(length) < sizeof buffer ? static_cast<size_t>(length)
                                                               : sizeof buffer - 1;
    fwrite(buffer, 1, shown, stderr);
    fputc('\n', stderr);
    fflush(stderr);
}

int debug_steps = 0;

extern "C" void debug_step(const char *format, ...) {
    if (!debug_steps) return;
    char buffer[4000];
    va_list arguments;
    va_start(arguments, format);
    const int length = vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    fprintf(stderr, "ferrule: %s\n", buffer);
    fflush(stderr);
}

extern "C" void *malloc_or_warn(uint64_t size, const char *label) {
    void *block = malloc(size);
    if (block == nullptr) {
        print_message("Panic: Can't alloc %lu bytes for %s", static_cast<unsigned long>(size),
                      label);
    }
    return block;
}

extern "C" void remove_env_entry(char *entry) {
    if (entry == nullptr) return;
    size_t length = strlen(entry);
    if (length > 0) {
        entry[length - 1] = '\0';  // the '=' that ends the name
        unsetenv(entry);
    }
    free(entry);
}
