#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace tamvik::platform {
namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/tamvik-files-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

bool is_dir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void write(const std::string& p, const std::string& text) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

TEST(Files, CreateDirectoriesMakesEveryMissingParentAndRefusesAFileInTheWay) {
    TempDir t;
    for (std::string p : {t.path + "/a/b/c", t.path + "/a/b/c", t.path + "/x//y/", t.path + "/a"}) {
        EXPECT_NO_THROW(create_directories(p)) << p;
        EXPECT_TRUE(is_dir(p)) << p;
    }
    write(t.path + "/file", "x");
    for (std::string p : {t.path + "/file", t.path + "/file/sub"}) {
        try {
            create_directories(p);
            ADD_FAILURE() << p << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Could not create folder " + p + ": Not a directory");
        }
    }
}

TEST(Files, ReadFileReturnsEveryByteAndThrowsForWhatCannotBeRead) {
    TempDir t;
    std::string text(20000, 'x');
    text[5] = '\0';
    text.back() = '\n';
    write(t.path + "/big", text);
    EXPECT_EQ(read_file(t.path + "/big"), text);
    write(t.path + "/empty", "");
    EXPECT_EQ(read_file(t.path + "/empty"), "");
    EXPECT_THROW(read_file(t.path + "/missing"), std::system_error);
    EXPECT_THROW(read_file(t.path), std::system_error);  // a folder
}

TEST(Files, StdinLinesKeepALastLineWithoutLineFeedAndEndAtEndOfInput) {
    int saved = ::dup(STDIN_FILENO);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string input = "first line\n\nlast";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    std::optional<std::string> a = read_stdin_line(), b = read_stdin_line(), c = read_stdin_line(),
                               d = read_stdin_line();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    EXPECT_EQ(a, "first line");
    EXPECT_EQ(b, "");
    EXPECT_EQ(c, "last");
    EXPECT_EQ(d, std::nullopt);
}

}  // namespace
}  // namespace tamvik::platform
