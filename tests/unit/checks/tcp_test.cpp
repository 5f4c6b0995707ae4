#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "checks/probes.h"
#include "test_support.h"

using namespace tamvik::checks;
using probe_test::Listener;

namespace {

using probe_test::expect_down;

void expect_up(const ProbeResult& r, const std::string& what) {
    probe_test::expect_up(r, what, 1000.0);
}

int closed_port() {
    // Bound but not listening: a connect is refused, and no one else can take the port meanwhile.
    static int fd = -1;
    static int port = 0;
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    return port;
}

}  // namespace

TEST(Tcp, ListenerIsUpClosedPortIsNot) {
    Listener l;
    expect_up(check_tcp("127.0.0.1", l.port()), "listener");
    expect_up(check_telnet("127.0.0.1", l.port()), "listener under telnet");
    expect_down(check_tcp("127.0.0.1", closed_port()), "closed port");
    expect_down(check_telnet("127.0.0.1", closed_port()), "closed port under telnet");
}

TEST(Tcp, BadPortsAreNotUp) {
    for (int port : {-1, 65536, 100000})
        expect_down(check_tcp("127.0.0.1", port), std::to_string(port));
}

TEST(Tcp, ConnectThatHangsEndsAtTheTimeOut) {
    // A listener whose queue is full drops further SYNs: the connect neither succeeds nor fails.
    Listener l("127.0.0.1", 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(l.port()));
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    ::usleep(100000);
    auto start = probe_test::Clock::now();
    auto r = check_tcp("127.0.0.1", l.port(), 1);
    double took = probe_test::seconds_since(start);
    for (int fd : fillers)
        ::close(fd);
    expect_down(r, "full accept queue");
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1.6);
}
