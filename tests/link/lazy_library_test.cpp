// The stubs that load a shared library on its first call (src/link), over a
// probe library this test executable is not linked with.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
long probe_ints(long, long, long, long, long, long, long, long);
double probe_doubles(double, double, double, double, double, double, double, double, double, int);
double probe_variadic(int count, ...);
int probe_thread_0(int);
int probe_thread_1(int);
int probe_thread_2(int);
int probe_thread_3(int);
int probe_thread_4(int);
int probe_thread_5(int);
int probe_thread_6(int);
int probe_thread_7(int);
int probe_added_later(void);
int probe_absent(void);
}

namespace {

bool probe_loaded() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("liblazy_probe.so") != std::string::npos) return true;
    }
    return false;
}

// Each case runs in a process of its own (ctest), so the library is not
// loaded before its first call here.
TEST(LazyLibrary, LoadsTheLibraryAtTheFirstCallAndPassesArgumentsThrough) {
    EXPECT_FALSE(probe_loaded());
    EXPECT_EQ(probe_ints(1, 2, 3, 4, 5, 6, 7, 8), 1 + 4 + 9 + 16 + 25 + 36 + 49 + 64);
    EXPECT_TRUE(probe_loaded());
    // The second call goes straight through the bound slot.
    EXPECT_EQ(probe_ints(-1, 0, 0, 0, 0, 0, 0, 1), -1 + 8);
    EXPECT_DOUBLE_EQ(probe_doubles(1, 1, 1, 1, 1, 1, 1, 1, 0.5, 2), (36 + 4.5) * 2);
    // Variadic: the count of vector registers in %al survives the binding.
    EXPECT_DOUBLE_EQ(probe_variadic(3, 1, 0.5, 2, 0.25, 4, 0.125), 0.5 + 0.5 + 0.5);
}

TEST(LazyLibrary, ThreadsCallingFirstAtOnceAllGetTheFunction) {
    using Fn = int (*)(int);
    const Fn fns[] = {probe_thread_0, probe_thread_1, probe_thread_2, probe_thread_3,
                      probe_thread_4, probe_thread_5, probe_thread_6, probe_thread_7};
    std::vector<int> got(8, -1);
    {
        std::vector<std::jthread> threads;
        for (int k = 0; k < 8; ++k) {
            threads.emplace_back([&, k] {
                for (int round = 0; round < 1000; ++round) got[k] = fns[k](round);
            });
        }
    }
    for (int k = 0; k < 8; ++k) EXPECT_EQ(got[k], 999 * 100 + k);
}

TEST(LazyLibraryDeathTest, AFunctionTheLibraryLacksEndsTheProgramNamingIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(probe_added_later(), testing::ExitedWithCode(127), "cannot find probe_added_later");
}

TEST(LazyLibraryDeathTest, AMissingLibraryEndsTheProgramNamingIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(probe_absent(), testing::ExitedWithCode(127),
                "cannot load .*/nowhere/liblazy_absent\\.so.*\n.*Install the package that provides it");
}

}  // namespace
