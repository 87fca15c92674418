/* A library with a SIGBUS handler of its own over its own mapping, as
 * runtimes and storage engines have, for the tests of the mapping guard.
 *
 * A fault in its mapping is answered with a zero page. Any other fault is
 * not its own: it puts back the action that was there before it and returns,
 * so that the fault comes again under that action (for the default action:
 * the process ends). Its thread waits until a file it watches is mapped
 * (by the reader under test), faults on its own mapping, cuts the watched
 * file to one page, and goes on faulting on its own mapping for a while.
 * A caller may also fault once on its own thread and ask whose handler is
 * installed.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static struct sigaction before;
static _Atomic(uintptr_t) region_begin, region_end;
static atomic_long own_faults;
static pthread_t thread;

static void on_sigbus(int signal_number, siginfo_t* info, void* context) {
    (void)context;
    const uintptr_t at = (uintptr_t)info->si_addr;
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    if (at >= atomic_load(&region_begin) && at < atomic_load(&region_end)) {
        mmap((void*)(at & ~(page - 1)), page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        atomic_fetch_add(&own_faults, 1);
        return;
    }
    sigaction(signal_number, &before, NULL);
}

int neighbour_install(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, &before);
}

static int mapped_now(const char* path) {
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) return 0;
    char line[4096];
    int found = 0;
    while (!found && fgets(line, sizeof line, maps)) found = strstr(line, path) != NULL;
    fclose(maps);
    return found;
}

/* One fault on a fresh mapping of `own`, cut to nothing under it. */
static void fault_on_own(const char* own) {
    const long page = sysconf(_SC_PAGESIZE);
    const int fd = open(own, O_RDWR | O_CREAT, 0600);
    if (fd < 0) return;
    if (ftruncate(fd, 2 * page) != 0) {
        close(fd);
        return;
    }
    char* p = mmap(NULL, 2 * page, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return;
    }
    atomic_store(&region_begin, (uintptr_t)p);
    atomic_store(&region_end, (uintptr_t)p + 2 * page);
    if (ftruncate(fd, 0) == 0) (void)*(volatile const char*)(p + page);
    atomic_store(&region_end, 0);
    munmap(p, 2 * page);
    close(fd);
}

struct job {
    char own[1024], watched[1024];
    long rounds;
    int cut_done;
};
static struct job job;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void* run(void* arg) {
    (void)arg;
    const double give_up = now() + 20;
    while (!mapped_now(job.watched))
        if (now() > give_up) return NULL;
    fault_on_own(job.own);
    job.cut_done = truncate(job.watched, sysconf(_SC_PAGESIZE)) == 0;
    for (long i = 0; i < job.rounds; ++i) fault_on_own(job.own);
    return NULL;
}

int neighbour_start(const char* own, const char* watched, long rounds) {
    snprintf(job.own, sizeof job.own, "%s", own);
    snprintf(job.watched, sizeof job.watched, "%s", watched);
    job.rounds = rounds;
    job.cut_done = 0;
    return pthread_create(&thread, NULL, run, NULL);
}

/* Waits for the thread; returns whether it cut the watched file. */
int neighbour_join(void) {
    pthread_join(thread, NULL);
    return job.cut_done;
}

long neighbour_own_faults(void) { return atomic_load(&own_faults); }

/* One fault in its own mapping of `own`, on the calling thread. */
void neighbour_fault_once(const char* own) { fault_on_own(own); }

/* Whether its handler is the one installed for SIGBUS now. */
int neighbour_in_front(void) {
    struct sigaction now;
    if (sigaction(SIGBUS, NULL, &now) != 0) return -1;
    return (now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == on_sigbus;
}
