/* A preloaded stand-in for open(): the first open of a path that ends with
   PAUSE_OPEN_NAME (or holds it anywhere, with PAUSE_OPEN_WITHIN set: a name
   with a random end) sleeps PAUSE_OPEN_SECONDS first, after it has put a line
   in the file PAUSE_OPEN_MARK (so that the test knows the process is paused
   there). Every other open goes straight to the C library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);

static int paused;

static int ends_with(const char *path, const char *name) {
    size_t n = strlen(path), m = strlen(name);
    return m > 0 && n >= m && strcmp(path + n - m, name) == 0;
}

static int named(const char *path, const char *name) {
    return getenv("PAUSE_OPEN_WITHIN") ? *name && strstr(path, name) != NULL : ends_with(path, name);
}

static void pause_before(const char *path) {
    const char *name = getenv("PAUSE_OPEN_NAME");
    if (paused || !name || !path || !named(path, name)) return;
    paused = 1;
    const char *mark = getenv("PAUSE_OPEN_MARK");
    if (mark) {
        open_fn real = (open_fn)dlsym(RTLD_NEXT, "open");
        int fd = real(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!write(fd, "paused\n", 7);
            close(fd);
        }
    }
    const char *text = getenv("PAUSE_OPEN_SECONDS");
    double seconds = text ? atof(text) : 1.0;
    struct timespec ts = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

static mode_t mode_of(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

#define OPEN_LIKE(fn)                                              \
    int fn(const char *path, int flags, ...) {                     \
        va_list ap;                                                \
        va_start(ap, flags);                                       \
        mode_t mode = mode_of(flags, ap);                          \
        va_end(ap);                                                \
        pause_before(path);                                        \
        static open_fn real;                                       \
        if (!real) real = (open_fn)dlsym(RTLD_NEXT, #fn);          \
        return real(path, flags, mode);                            \
    }

#define OPENAT_LIKE(fn)                                            \
    int fn(int dir, const char *path, int flags, ...) {            \
        va_list ap;                                                \
        va_start(ap, flags);                                       \
        mode_t mode = mode_of(flags, ap);                          \
        va_end(ap);                                                \
        pause_before(path);                                        \
        static openat_fn real;                                     \
        if (!real) real = (openat_fn)dlsym(RTLD_NEXT, #fn);        \
        return real(dir, path, flags, mode);                       \
    }

OPEN_LIKE(open)
OPEN_LIKE(open64)
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)
