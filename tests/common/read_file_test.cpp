#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/read_file.hpp"

namespace {

using namespace std::chrono_literals;

class ReadWholeFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("velmorad-read-file-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(ReadWholeFile, NamesTheStepThatFailedAndItsErrorNumber) {
    const struct {
        std::string path;
        std::string op;
        int err;
    } cases[] = {
        {(dir_ / "missing").string(), "open", ENOENT},
        {"", "open", ENOENT},
        {dir_.string(), "read", EISDIR},  // a directory opens for reading; reading it fails
    };
    for (const auto& c : cases) {
        auto got = velmorad::ReadWholeFile(c.path);
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(std::string(got.error().op), c.op) << c.path;
        EXPECT_EQ(got.error().err, c.err) << c.path;
    }
}

void ignore(int) {}

// A pipe hands the reader what has been written so far, one short read at a time, and a signal that
// arrives while the reader waits for the rest interrupts the read. The reader must go on reading after
// both and return every byte.
TEST_F(ReadWholeFile, ContinuesAfterShortReadsAndInterruptedReads) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // No SA_RESTART: the kernel would otherwise restart the read itself and the test would prove nothing.
    struct sigaction action {};
    action.sa_handler = ignore;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    // A reader that gave up has closed its end; the write then fails instead of ending the test program.
    struct sigaction ignorePipe {};
    ignorePipe.sa_handler = SIG_IGN;
    struct sigaction previousPipe {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignorePipe, &previousPipe), 0);

    std::promise<pthread_t> readerThread;
    auto reader = std::async(std::launch::async, [&] {
        readerThread.set_value(::pthread_self());
        return velmorad::ReadWholeFile(fifo);
    });
    const pthread_t readerId = readerThread.get_future().get();

    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader to open its end
    ASSERT_GE(fd, 0);
    const std::string first(5000, 'a');
    const std::string second = "the rest";
    ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(50ms);  // the reader has taken the first part and waits in read
        ASSERT_EQ(::pthread_kill(readerId, SIGUSR1), 0);
    }
    std::this_thread::sleep_for(50ms);
    const ssize_t written = ::write(fd, second.data(), second.size());
    ::close(fd);

    auto got = reader.get();
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::sigaction(SIGPIPE, &previousPipe, nullptr);
    ASSERT_TRUE(got) << got.error().op << " failed with errno " << got.error().err;
    EXPECT_EQ(written, static_cast<ssize_t>(second.size()));
    EXPECT_EQ(*got, first + second);
}

}  // namespace
