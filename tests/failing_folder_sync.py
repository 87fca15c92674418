"""A preloaded shim under which chosen syncs fail, for the tests of what a call does when a
folder's entries or a file's bytes cannot be made durable.

The `failing_folder_sync` fixture compiles it once per session; `env(text)` gives a child's
environment in which fsync and fdatasync of a folder whose path holds `text` fail with EIO (files
and other folders sync as usual). `env(text, from_nth=n)` fails the syncs of every file or folder
whose path holds `text` (a folder's path fails the syncs of its files and of itself), the first
n - 1 of them passing: the shim counts them while `text` stays the same, and a child may read the
count with `counted_syncs()` and set the two variables (PATH_VARIABLE, FROM_VARIABLE) itself
between its calls (n = 0: every sync passes, only counted). With KILL_VARIABLE set, the process
kills itself (SIGKILL) at the first sync that would fail instead. Under the sanitizer run LD_PRELOAD
already holds the sanitizer's runtime: the shim comes after it.
"""

import os
import shutil
import subprocess
import sys

import pytest

VARIABLE = "KORVANTA_TEST_FAILING_SYNC_FOLDER"
PATH_VARIABLE = "KORVANTA_TEST_FAILING_SYNC_PATH"
FROM_VARIABLE = "KORVANTA_TEST_FAILING_SYNC_FROM"
KILL_VARIABLE = "KORVANTA_TEST_FAILING_SYNC_KILL"

SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int holds(int fd, const char *text, int folders_only) {
    struct stat st;
    if (!text || !*text || fstat(fd, &st) != 0 || (folders_only && !S_ISDIR(st.st_mode))) return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return 0;
    path[n] = 0;
    return strstr(path, text) != NULL;
}

static pthread_mutex_t counting = PTHREAD_MUTEX_INITIALIZER;
static char counted_for[4096];
static unsigned long counted;

/* The syncs of paths holding the current text of the path variable. */
unsigned long korvanta_test_counted_syncs(void) {
    pthread_mutex_lock(&counting);
    const unsigned long n = counted;
    pthread_mutex_unlock(&counting);
    return n;
}

static int fails(int fd) {
    if (holds(fd, getenv("%(variable)s"), 1)) return 1;
    const char *text = getenv("%(path_variable)s");
    if (!holds(fd, text, 0)) return 0;
    const char *from = getenv("%(from_variable)s");
    const unsigned long first = from && *from ? strtoul(from, NULL, 10) : 1;
    pthread_mutex_lock(&counting);
    if (strncmp(counted_for, text, sizeof counted_for - 1) != 0) {
        snprintf(counted_for, sizeof counted_for, "%%s", text);
        counted = 0;
    }
    const unsigned long n = ++counted;
    pthread_mutex_unlock(&counting);
    return first != 0 && n >= first;
}

#define FAILING(name)                                                        \
    int name(int fd) {                                                       \
        static int (*real)(int);                                             \
        if (fails(fd)) {                                                     \
            const char *kill = getenv("%(kill_variable)s");                  \
            if (kill && *kill) raise(SIGKILL);                               \
            errno = EIO;                                                     \
            return -1;                                                       \
        }                                                                    \
        if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, #name);             \
        return real(fd);                                                     \
    }

FAILING(fsync)
FAILING(fdatasync)
""" % {"variable": VARIABLE, "path_variable": PATH_VARIABLE, "from_variable": FROM_VARIABLE,
       "kill_variable": KILL_VARIABLE}


class FailingFolderSync:
    def __init__(self, library):
        self.library = library

    def env(self, text, base=None, from_nth=None):
        """A child's environment (`base`, else this process's, with the tests' import path) in
        which the syncs of folders whose path holds `text` fail, or with `from_nth` those of
        every file or folder whose path holds it, from the from_nth-th on (0: none)."""
        env = dict(os.environ if base is None else base)
        env.setdefault("PYTHONPATH", os.pathsep.join(p for p in sys.path if p))
        preload = env.get("LD_PRELOAD", "").strip()
        env["LD_PRELOAD"] = f"{preload} {self.library}".strip()
        if from_nth is None:
            env[VARIABLE] = text
        else:
            env[PATH_VARIABLE], env[FROM_VARIABLE] = text, str(from_nth)
        return env


def counted_syncs():
    """In a child under the shim: the syncs of paths holding the path variable's current text."""
    import ctypes
    count = ctypes.CDLL(None).korvanta_test_counted_syncs
    count.restype = ctypes.c_ulong
    return count()


@pytest.fixture(scope="session")
def failing_folder_sync(tmp_path_factory):
    compiler = shutil.which("gcc") or shutil.which("cc") or shutil.which("g++")
    if not compiler:
        pytest.skip("no C compiler to build the failing-sync shim")
    folder = tmp_path_factory.mktemp("failing_sync")
    source, library = folder / "shim.c", folder / "failing_sync.so"
    source.write_text(SOURCE)
    language = ["-x", "c"] if compiler.endswith("++") else []
    subprocess.run([compiler, *language, "-shared", "-fPIC", "-O1", "-o", str(library), str(source), "-ldl",
                    "-pthread"],
                   check=True, capture_output=True)
    return FailingFolderSync(library)
