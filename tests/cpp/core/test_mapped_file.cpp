// The mapping guard: a mapped file cut short under a read is read on as
// zeros and reported, never a SIGBUS; faults elsewhere reach the handler
// that was there before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/mapped_file.hpp"
#include "error.hpp"

namespace fs = std::filesystem;
using korvanta::files::MappedFile;
namespace guard = korvanta::files::mapping_guard;

namespace {

const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
constexpr size_t kPages = 16;

class MappedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kv_mapped_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A file of `kPages` pages, page k filled with the byte 'a' + k.
    std::string write_pages(const std::string& name) const {
        const std::string p = (dir_ / name).string();
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        for (size_t k = 0; k < kPages; ++k) {
            const std::string page(kPage, static_cast<char>('a' + k));
            EXPECT_EQ(::write(fd, page.data(), page.size()), static_cast<ssize_t>(page.size()));
        }
        ::close(fd);
        return p;
    }

    static MappedFile map_file(const std::string& p) {
        const int fd = ::open(p.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        MappedFile map;
        EXPECT_EQ(map.map(fd, kPages * kPage, p), 0);
        ::close(fd);
        return map;
    }

    static void cut_to(const std::string& p, size_t bytes) { ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(bytes)), 0); }

    // The sum of every byte, touching every page in order (volatile reads:
    // a sum nobody uses must still touch the pages).
    static uint64_t byte_sum(const MappedFile& map) {
        const volatile uint8_t* p = map.bytes().data();
        uint64_t sum = 0;
        for (size_t i = 0; i < map.bytes().size(); ++i) sum += p[i];
        return sum;
    }
    static uint8_t byte_at(const MappedFile& map, size_t i) {
        return static_cast<const volatile uint8_t*>(map.bytes().data())[i];
    }

    static uint64_t sum_of_first_pages(size_t pages) {
        uint64_t sum = 0;
        for (size_t k = 0; k < pages; ++k) sum += kPage * static_cast<uint64_t>('a' + k);
        return sum;
    }

    fs::path dir_;
};

TEST_F(MappedFileTest, AnUnchangedFileReadsWholeAndReturnsItsResult) {
    const std::string p = write_pages("f");
    const MappedFile map = map_file(p);
    EXPECT_EQ(map.read([&] { return byte_sum(map); }), sum_of_first_pages(kPages));
    EXPECT_FALSE(map.changed());
}

// The pages past the new end read as zeros, the pages before it as they are.
TEST_F(MappedFileTest, AFileCutShortReadsOnAsZerosAndIsMarkedChanged) {
    const std::string p = write_pages("f");
    const MappedFile map = map_file(p);
    cut_to(p, 3 * kPage + 100);
    EXPECT_EQ(byte_sum(map), sum_of_first_pages(3) + 100 * uint64_t{'a' + 3});
    EXPECT_TRUE(map.changed());
}

TEST_F(MappedFileTest, AReadOfAFileCutShortRaisesOSErrorNamingTheFile) {
    const std::string p = write_pages("f");
    const MappedFile map = map_file(p);
    cut_to(p, 0);
    try {
        (void)map.read([&] { return byte_sum(map); });
        FAIL() << "no error";
    } catch (const korvanta::Error& e) {
        EXPECT_EQ(e.kind(), korvanta::ErrorKind::IO);
        EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("changed during the read"), std::string::npos) << e.what();
    }
}

// What a reader raises on the zeros it read is replaced by the change.
TEST_F(MappedFileTest, AnErrorRaisedOnTheZerosBecomesTheChange) {
    const std::string p = write_pages("f");
    const MappedFile map = map_file(p);
    cut_to(p, kPage);
    try {
        map.read([&] {
            if (byte_at(map, 5 * kPage) == 0) korvanta::throw_value("damaged");
        });
        FAIL() << "no error";
    } catch (const korvanta::Error& e) {
        EXPECT_EQ(e.kind(), korvanta::ErrorKind::IO) << e.what();
    }
    // An error of the reader's own, with the file whole, stays what it is.
    const std::string q = write_pages("g");
    const MappedFile whole = map_file(q);
    try {
        whole.read([] { korvanta::throw_value("damaged"); });
        FAIL() << "no error";
    } catch (const korvanta::Error& e) {
        EXPECT_EQ(e.kind(), korvanta::ErrorKind::Value) << e.what();
    }
}

// A file made longer again after its cut still reads as changed.
TEST_F(MappedFileTest, AFileRewrittenAfterItsCutStaysChanged) {
    const std::string p = write_pages("f");
    const MappedFile map = map_file(p);
    cut_to(p, 0);
    (void)byte_at(map, 7 * kPage);
    (void)write_pages("f");
    EXPECT_TRUE(map.changed());
    EXPECT_THROW(map.check_unchanged(), korvanta::Error);
}

TEST_F(MappedFileTest, OnlyTheMappingThatFaultedIsMarked) {
    const std::string p = write_pages("f"), q = write_pages("g");
    const MappedFile cut = map_file(p), other = map_file(q), same_file = map_file(p);
    cut_to(p, kPage);
    (void)byte_sum(cut);
    EXPECT_TRUE(cut.changed());
    EXPECT_FALSE(other.changed());
    EXPECT_FALSE(same_file.changed());  // it never touched a page past the end
    EXPECT_EQ(byte_sum(other), sum_of_first_pages(kPages));
}

TEST_F(MappedFileTest, AMovedMappingKeepsItsGuard) {
    const std::string p = write_pages("f");
    MappedFile first = map_file(p);
    MappedFile moved = std::move(first);
    MappedFile assigned;
    assigned = std::move(moved);
    cut_to(p, kPage);
    EXPECT_EQ(byte_sum(assigned), sum_of_first_pages(1));
    EXPECT_TRUE(assigned.changed());
}

// The threads of a pool fault on the same mapping at once.
TEST_F(MappedFileTest, ThreadsFaultingTogetherAllReadOn) {
    const std::string p = write_pages("f");
    const MappedFile map = map_file(p);
    cut_to(p, 2 * kPage);
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    std::vector<uint64_t> sums(8);
    for (size_t t = 0; t < sums.size(); ++t)
        threads.emplace_back([&, t] {
            go.fetch_add(1);
            while (go.load() < static_cast<int>(sums.size())) {
            }
            // Each thread starts at another page, so the faults land apart.
            uint64_t sum = 0;
            for (size_t k = 0; k < kPages; ++k)
                sum += byte_at(map, ((k + t) % kPages) * kPage + 1);
            sums[t] = sum;
        });
    for (auto& t : threads) t.join();
    for (const uint64_t s : sums) EXPECT_EQ(s, uint64_t{'a'} + uint64_t{'b'});
    EXPECT_TRUE(map.changed());
}

// Mappings made and dropped while another thread cuts and rewrites the
// file: every read ends, whole or marked.
TEST_F(MappedFileTest, MappingsComeAndGoWhileTheFileIsCutAndRewritten) {
    const std::string p = write_pages("f");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done.load()) {
            (void)::truncate(p.c_str(), static_cast<off_t>(kPage));
            (void)::truncate(p.c_str(), static_cast<off_t>(kPages * kPage));
        }
    });
    std::vector<std::thread> readers;
    std::atomic<int> marked{0};
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const MappedFile map = map_file(p);
                (void)byte_sum(map);
                if (map.changed()) marked.fetch_add(1);
            }
        });
    for (auto& t : readers) t.join();
    done.store(true);
    writer.join();
    SUCCEED() << marked.load() << " reads marked";
}

// A mapping made while the registry is full is a copy of the file: what it
// read stays, whatever happens to the file.
// Every slot of the registry taken by a one-page mapping of `fd`.
std::vector<MappedFile> fill_registry(int fd, const std::string& p) {
    std::vector<MappedFile> held(guard::capacity());
    for (MappedFile& m : held) EXPECT_EQ(m.map(fd, kPage, p), 0);
    return held;
}

TEST_F(MappedFileTest, AMappingBeyondTheRegistryIsACopy) {
    const std::string p = write_pages("f");
    const int fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<MappedFile> held = fill_registry(fd, p);
    MappedFile copy;
    ASSERT_EQ(copy.map(fd, kPages * kPage, p), 0);
    ::close(fd);
    cut_to(p, 0);
    EXPECT_EQ(byte_sum(copy), sum_of_first_pages(kPages));
    EXPECT_FALSE(copy.changed());
    held.clear();
    // The slots are free again: a new mapping is guarded.
    const MappedFile guarded = map_file(p);
    (void)byte_sum(guarded);
    EXPECT_TRUE(guarded.changed());
}

// A copy that finds the file shorter than the size it was asked for (cut
// between the caller's measure and the copy) is changed: its read raises.
TEST_F(MappedFileTest, ACopyOfAFileCutBeforeItIsReadIsChanged) {
    const std::string p = write_pages("f");
    const int fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const std::vector<MappedFile> held = fill_registry(fd, p);
    cut_to(p, 2 * kPage);
    MappedFile copy;
    ASSERT_EQ(copy.map(fd, kPages * kPage, p), 0);
    ::close(fd);
    EXPECT_TRUE(copy.changed());
    EXPECT_THROW(copy.read([] { return 0; }), korvanta::Error);
}

TEST_F(MappedFileTest, AnEmptyMappingIsNeverChanged) {
    const std::string p = write_pages("f");
    const int fd = ::open(p.c_str(), O_RDONLY);
    MappedFile map;
    ASSERT_EQ(map.map(fd, 0, p), 0);
    ::close(fd);
    EXPECT_TRUE(map.bytes().empty());
    EXPECT_EQ(map.read([] { return 7; }), 7);
}

// ---- other faults and other handlers (each in a child of its own) ---------------------------

// Touches a page past the end of a file mapped without the guard.
void fault_outside_the_guard(const std::string& p) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    void* raw = ::mmap(nullptr, kPages * kPage, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    (void)::truncate(p.c_str(), 0);
    (void)*static_cast<volatile const uint8_t*>(static_cast<uint8_t*>(raw) + 5 * kPage);
}

void exit_42(int) { ::_exit(42); }

// A stand-in for the interpreter's fault handler: puts back what was there
// before it and raises the signal again.
struct sigaction g_before_stand_in;
void stand_in_handler(int signal_number) {
    ::sigaction(signal_number, &g_before_stand_in, nullptr);
    ::raise(signal_number);
}
void install_stand_in() {
    struct sigaction a {};
    a.sa_handler = stand_in_handler;
    a.sa_flags = SA_NODEFER;
    sigemptyset(&a.sa_mask);
    ::sigaction(SIGBUS, &a, &g_before_stand_in);
}

void install_default() { ::signal(SIGBUS, SIG_DFL); }

class MappedFileDeathTest : public MappedFileTest {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        MappedFileTest::SetUp();
    }
};

TEST_F(MappedFileDeathTest, AFaultOutsideEveryMappingGoesToTheHandlerBefore) {
    const std::string p = write_pages("f"), q = write_pages("g");
    EXPECT_EXIT(
        {
            ::signal(SIGBUS, exit_42);
            const MappedFile map = map_file(q);  // the guard goes in front
            fault_outside_the_guard(p);
        },
        ::testing::ExitedWithCode(42), "");
}

TEST_F(MappedFileDeathTest, ASignalSentByAProcessGoesToTheHandlerBefore) {
    const std::string q = write_pages("g");
    EXPECT_EXIT(
        {
            ::signal(SIGBUS, exit_42);
            const MappedFile map = map_file(q);
            ::raise(SIGBUS);
        },
        ::testing::ExitedWithCode(42), "");
}

TEST_F(MappedFileDeathTest, AFaultOutsideEveryMappingKeepsTheDefaultAction) {
    const std::string p = write_pages("f"), q = write_pages("g");
    EXPECT_EXIT(
        {
            install_default();
            const MappedFile map = map_file(q);
            fault_outside_the_guard(p);
        },
        ::testing::KilledBySignal(SIGBUS), "");
}

// A handler put in after the guard (the interpreter's fault handler enabled
// late) does not keep it from the next map's reads: the guard goes in front
// again. A fault that is not the guard's still ends the process, even though
// that handler hands the signal back to the guard.
TEST_F(MappedFileDeathTest, TheGuardGoesInFrontOfAHandlerPutInAfterIt) {
    const std::string p = write_pages("f"), q = write_pages("g");
    EXPECT_EXIT(
        {
            install_default();
            { const MappedFile first = map_file(q); }
            install_stand_in();  // it hands back to the guard
            const MappedFile map = map_file(q);
            ::truncate(q.c_str(), 0);
            (void)byte_sum(map);
            if (!map.changed()) ::_exit(3);
            fault_outside_the_guard(p);
            ::_exit(4);
        },
        ::testing::KilledBySignal(SIGBUS), "");
}

TEST_F(MappedFileDeathTest, AReadPutsTheGuardInFrontOfAHandlerPutInSinceTheMap) {
    const std::string q = write_pages("g");
    EXPECT_EXIT(
        {
            install_default();
            const MappedFile map = map_file(q);
            install_stand_in();
            ::truncate(q.c_str(), 0);
            try {
                (void)map.read([&] { return byte_sum(map); });
            } catch (const korvanta::Error&) {
                ::_exit(5);
            }
            ::_exit(6);
        },
        ::testing::ExitedWithCode(5), "");
}

// ---- a handler before the guard with a mapping of its own (a runtime, a storage engine) ----

// The mapping of the earlier handler: two pages of a file cut to nothing.
std::atomic<uintptr_t> g_own_begin{0}, g_own_end{0};
std::atomic<int> g_own_faults{0};
struct sigaction g_before_neighbour;
std::atomic<int> g_blocked_seen{-1};  // bit 0: SIGUSR1 blocked in the handler, bit 1: SIGBUS blocked

// Answers a fault in its own mapping with a zero page; hands any other back
// by putting back what was there before it, as many such handlers do.
void neighbour_handler(int signal_number, siginfo_t* info, void*) {
    const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    if (at >= g_own_begin.load() && at < g_own_end.load()) {
        sigset_t now;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
        g_blocked_seen.store((sigismember(&now, SIGUSR1) == 1 ? 1 : 0) | (sigismember(&now, SIGBUS) == 1 ? 2 : 0));
        ::mmap(reinterpret_cast<void*>(at & ~(kPage - 1)), kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
               -1, 0);
        g_own_faults.fetch_add(1);
        return;
    }
    ::sigaction(signal_number, &g_before_neighbour, nullptr);
}

void install_neighbour(int flags, int also_blocked = 0) {
    struct sigaction a {};
    a.sa_sigaction = neighbour_handler;
    a.sa_flags = SA_SIGINFO | flags;
    sigemptyset(&a.sa_mask);
    if (also_blocked) sigaddset(&a.sa_mask, also_blocked);
    ::sigaction(SIGBUS, &a, &g_before_neighbour);
}

// One fault in the earlier handler's own mapping of `p`.
void fault_in_own_mapping(const std::string& p) {
    const int fd = ::open(p.c_str(), O_RDWR);
    void* raw = ::mmap(nullptr, 2 * kPage, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    g_own_begin.store(reinterpret_cast<uintptr_t>(raw));
    g_own_end.store(reinterpret_cast<uintptr_t>(raw) + 2 * kPage);
    (void)::truncate(p.c_str(), 0);
    (void)*static_cast<volatile const uint8_t*>(static_cast<uint8_t*>(raw) + kPage);
    g_own_end.store(0);
    ::munmap(raw, 2 * kPage);
    (void)::truncate(p.c_str(), static_cast<off_t>(2 * kPage));
}

bool neighbour_in_front() {
    struct sigaction now {};
    ::sigaction(SIGBUS, nullptr, &now);
    return (now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == neighbour_handler;
}

// The earlier handler gets its own fault through the guard, and the guard
// stays in front: a mapping of the guard cut afterwards reads on as zeros.
TEST_F(MappedFileDeathTest, AHandlerBeforeTheGuardGetsItsOwnFaultsWhileTheGuardStaysInFront) {
    const std::string own = write_pages("own"), q = write_pages("g");
    EXPECT_EXIT(
        {
            install_default();
            install_neighbour(0);
            const MappedFile map = map_file(q);
            fault_in_own_mapping(own);
            if (g_own_faults.load() != 1) ::_exit(3);
            if (neighbour_in_front()) ::_exit(4);
            ::truncate(q.c_str(), 0);
            (void)byte_sum(map);
            ::_exit(map.changed() ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

// The earlier handler runs with its own mask added and, unless SA_NODEFER,
// the signal blocked, as the kernel would have called it.
TEST_F(MappedFileDeathTest, AHandlerBeforeTheGuardRunsUnderItsOwnMask) {
    const std::string own = write_pages("own"), q = write_pages("g");
    for (const int flags : {0, SA_NODEFER}) {
        EXPECT_EXIT(
            {
                install_default();
                install_neighbour(flags, SIGUSR1);
                const MappedFile map = map_file(q);
                fault_in_own_mapping(own);
                ::_exit(g_blocked_seen.load());
            },
            ::testing::ExitedWithCode(flags == SA_NODEFER ? 1 : 3), "");
    }
}

// SA_RESETHAND: the earlier handler gets one fault; the next is the default's.
TEST_F(MappedFileDeathTest, AHandlerBeforeTheGuardWithResetHandGetsOneFault) {
    const std::string own = write_pages("own"), q = write_pages("g");
    EXPECT_EXIT(
        {
            install_default();
            install_neighbour(SA_RESETHAND);
            const MappedFile map = map_file(q);
            fault_in_own_mapping(own);
            if (g_own_faults.load() != 1) ::_exit(3);
            std::fprintf(stderr, "first answered\n");
            fault_in_own_mapping(own);
            ::_exit(4);
        },
        ::testing::KilledBySignal(SIGBUS), "first answered");
}

// An ignored SIGBUS: one sent by a process stays ignored; a fault outside
// every mapping ends the process, as it would without the guard.
TEST_F(MappedFileDeathTest, AnIgnoredSignalBeforeTheGuardStaysIgnoredWhenSent) {
    const std::string p = write_pages("f"), q = write_pages("g");
    EXPECT_EXIT(
        {
            ::signal(SIGBUS, SIG_IGN);
            const MappedFile map = map_file(q);
            ::raise(SIGBUS);
            std::fprintf(stderr, "sent and ignored\n");
            fault_outside_the_guard(p);
            ::_exit(4);
        },
        ::testing::KilledBySignal(SIGBUS), "sent and ignored");
}

}  // namespace
