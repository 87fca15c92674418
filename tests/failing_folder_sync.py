"""A preloaded shim under which the folder syncs of chosen folders fail, for the tests of what a
call does when a folder's entries cannot be made durable.

The `failing_folder_sync` fixture compiles it once per session; `env(text)` gives a child's
environment in which fsync and fdatasync of a folder whose path holds `text` fail with EIO (files
and other folders sync as usual). Under the sanitizer run LD_PRELOAD already holds the sanitizer's
runtime: the shim comes after it.
"""

import os
import shutil
import subprocess
import sys

import pytest

VARIABLE = "KORVANTA_TEST_FAILING_SYNC_FOLDER"

SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int fails(int fd) {
    const char *text = getenv("%(variable)s");
    struct stat st;
    if (!text || !*text || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return 0;
    path[n] = 0;
    return strstr(path, text) != NULL;
}

#define FAILING(name)                                                        \
    int name(int fd) {                                                       \
        static int (*real)(int);                                             \
        if (fails(fd)) {                                                     \
            errno = EIO;                                                     \
            return -1;                                                       \
        }                                                                    \
        if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, #name);             \
        return real(fd);                                                     \
    }

FAILING(fsync)
FAILING(fdatasync)
""" % {"variable": VARIABLE}


class FailingFolderSync:
    def __init__(self, library):
        self.library = library

    def env(self, text, base=None):
        """A child's environment (`base`, else this process's, with the tests' import path) in
        which the syncs of folders whose path holds `text` fail."""
        env = dict(os.environ if base is None else base)
        env.setdefault("PYTHONPATH", os.pathsep.join(p for p in sys.path if p))
        preload = env.get("LD_PRELOAD", "").strip()
        env["LD_PRELOAD"] = f"{preload} {self.library}".strip()
        env[VARIABLE] = text
        return env


@pytest.fixture(scope="session")
def failing_folder_sync(tmp_path_factory):
    compiler = shutil.which("gcc") or shutil.which("cc") or shutil.which("g++")
    if not compiler:
        pytest.skip("no C compiler to build the failing-sync shim")
    folder = tmp_path_factory.mktemp("failing_sync")
    source, library = folder / "shim.c", folder / "failing_sync.so"
    source.write_text(SOURCE)
    language = ["-x", "c"] if compiler.endswith("++") else []
    subprocess.run([compiler, *language, "-shared", "-fPIC", "-O1", "-o", str(library), str(source), "-ldl"],
                   check=True, capture_output=True)
    return FailingFolderSync(library)
