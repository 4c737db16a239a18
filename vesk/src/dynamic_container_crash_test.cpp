// Two processes write one dynamic container at once; one of them is killed
// (SIGKILL) in the middle. Afterwards a third process finds every key that a
// writer reported written with exactly its bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/test_root.h"
#include "vesk/src/dynamic_container.h"

namespace {

void KeyOf(uint32_t n, uint8_t* key) {
    std::memset(key, 0, 16);
    const uint32_t h = n * 2654435761u + 5;
    std::memcpy(key, &h, 4);
    std::memcpy(key + 4, &n, 4);
}

uint32_t SizeOf(uint32_t n) {
    return 1 + (n * 7919u) % 16384;
}

std::vector<uint8_t> Pattern(uint32_t n) {
    std::vector<uint8_t> v(SizeOf(n));
    for (uint32_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(n * 29 + i * 3 + (i >> 9));
    return v;
}

// Writes keys first .. first + count - 1 and reports each one written.
[[noreturn]] void Writer(const std::string& dir, uint32_t first, uint32_t count, int report) {
    vskDynamicContainer* c = nullptr;
    if (vskDynamicOpen(&c, dir.c_str(), 0, {}) != vskResult_Success) ::_exit(3);
    for (uint32_t n = first; n < first + count; ++n) {
        uint8_t key[16];
        KeyOf(n, key);
        const std::vector<uint8_t> bytes = Pattern(n);
        vskDynamicWriteParams w;
        w.span = {0, static_cast<uint32_t>(bytes.size()), 0};
        w.source = bytes.data();
        if (vskDynamicReserve(c, key, w.span.size) != vskResult_Success ||
            vskDynamicWrite(c, key, w) != vskResult_Success)
            ::_exit(4);
        if (::write(report, &n, sizeof n) != sizeof n) ::_exit(5);
    }
    vskDynamicClose(c);
    ::_exit(0);
}

pid_t Start(const std::string& dir, uint32_t first, uint32_t count, int* readEnd) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        Writer(dir, first, count, fds[1]);
    }
    ::close(fds[1]);
    *readEnd = fds[0];
    return child;
}

TEST(DynamicContainerCrash, ReportedKeysSurviveAKilledWriter) {
    platform::ScopedTestRoot root("vesk_dynamic_crash");
    const std::string dir = root.str() + "/c";
    std::mt19937 random(77);
    std::set<uint32_t> reported;
    for (uint32_t round = 0; round < 3; ++round) {
        const uint32_t base = round * 10000;
        int a = -1, b = -1;
        const pid_t killed = Start(dir, base, 1500, &a);
        const pid_t survivor = Start(dir, base + 5000, 1500, &b);
        ASSERT_GT(killed, 0);
        ASSERT_GT(survivor, 0);
        const uint32_t before = 100 + random() % 1000;
        uint32_t n = 0;
        for (uint32_t i = 0; i < before && ::read(a, &n, sizeof n) == sizeof n; ++i)
            reported.insert(n);
        ::kill(killed, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(killed, &status, 0), killed);
        while (::read(a, &n, sizeof n) == sizeof n) reported.insert(n);  // reported before the kill
        while (::read(b, &n, sizeof n) == sizeof n) reported.insert(n);
        ASSERT_EQ(::waitpid(survivor, &status, 0), survivor);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ::close(a);
        ::close(b);
    }
    vskDynamicContainer* c = nullptr;
    ASSERT_EQ(vskDynamicOpen(&c, dir.c_str(), 3, {}), vskResult_Success);
    for (uint32_t n : reported) {
        uint8_t key[16];
        KeyOf(n, key);
        const std::vector<uint8_t> expected = Pattern(n);
        std::vector<uint8_t> back(expected.size());
        uint64_t id = 0;
        ASSERT_EQ(vskDynamicReadAsync(c, key, {0, static_cast<uint32_t>(back.size()), 0},
                                      back.data(), &id, nullptr, nullptr, 0),
                  vskResult_Success)
            << n;
        if (id) {
            uint32_t bytes = 0;
            ASSERT_EQ(vskDynamicCompleteRead(id, c, &bytes), vskResult_Success) << n;
            ASSERT_EQ(bytes, back.size()) << n;
        }
        ASSERT_EQ(back, expected) << "key " << n;
    }
    vskDynamicClose(c);
}

}  // namespace
