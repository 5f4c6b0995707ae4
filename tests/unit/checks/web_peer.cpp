#include "web_peer.h"

#include <sstream>
#include <stdexcept>

namespace probe_test {

WebPeer& WebPeer::get() {
    static WebPeer peer;
    return peer;
}

int WebPeer::port(const std::string& listener) const {
    return ports_.at(listener);
}

WebPeer::WebPeer() {
    ca_ = make_cert({{{"O", "Example Trust Services"}, {"CN", "Example TLS CA"}},
                     {},
                     "20200101000000Z",
                     "20991231235959Z",
                     true},
                    nullptr);
    ca_file_ = ca_.write(dir_.path(), "ca").first;
    Issued other =
        make_cert({{{"O", "Unrelated CA"}}, {}, "20200101000000Z", "20991231235959Z", true}, nullptr);
    other_ca_ = other.write(dir_.path(), "other_ca").first;

    const std::vector<std::string> good_names = {"IP:127.0.0.1", "DNS:localhost", "IP:127.0.3.1"};
    leaves_.emplace(
        "valid", make_cert({{{"CN", "127.0.0.1"}}, good_names, "20200101000000Z", "20991231235959Z"}, &ca_));
    leaves_.emplace(
        "expired",
        make_cert({{{"CN", "127.0.0.1"}}, good_names, "20200101000000Z", "20210630120000Z"}, &ca_));
    leaves_.emplace("self", make_cert({{{"O", "Self Signed Device"}, {"CN", "127.0.0.1"}},
                                       good_names,
                                       "20200101000000Z",
                                       "20400229101112Z"},
                                      nullptr));
    leaves_.emplace("valid6",
                    make_cert({{{"CN", "::1"}}, {"IP:::1"}, "20200101000000Z", "20991231235959Z"}, &ca_));
    leaves_.emplace(
        "wrongname",
        make_cert({{{"CN", "wrong.example"}}, {"DNS:wrong.example"}, "20200101000000Z", "20991231235959Z"},
                  &ca_));

    sni_log_ = dir_.file("sni.log");
    std::ostringstream cfg;
    cfg << "{\"sni_log\": \"" << sni_log_ << "\", \"listeners\": [";
    auto plain = [&](const std::string& name, int status, double delay = 0,
                     const std::string& host = "127.0.0.1",
                     const std::string& location = "http://127.0.0.1:1/") {
        cfg << "{\"name\": \"" << name << "\", \"kind\": \"http\", \"status\": " << status
            << ", \"delay\": " << delay << ", \"host\": \"" << host << "\", \"location\": \"" << location
            << "\"},";
    };
    auto tls = [&](const std::string& name, const std::string& leaf, const std::string& host = "127.0.0.1",
                   int port = 0, double handshake_delay = 0) {
        auto [crt, key] = leaves_.at(leaf).write(dir_.path(), leaf);
        cfg << "{\"name\": \"" << name << "\", \"kind\": \"http\", \"status\": 200, \"host\": \"" << host
            << "\", \"port\": " << port << ", \"cert\": \"" << crt << "\", \"key\": \"" << key
            << "\", \"handshake_delay\": " << handshake_delay << "},";
    };
    plain("200", 200);
    plain("404", 404);
    plain("500", 500);
    plain("302", 302);
    plain("slow", 200, 0.3);
    tls("valid", "valid");
    tls("expired", "expired");
    tls("self", "self");
    tls("wrongname", "wrongname");
    tls("default443", "valid", kDefaultPortHost, 443);
    // A redirect to itself: a client that followed it would never get an answer.
    plain("loop", 302, 0, "127.0.0.1", "/again");
    plain("v6", 404, 0, "::1");
    tls("valid6", "valid6", "::1");
    tls("v4cert6", "valid", "::1");
    tls("slowhandshake", "valid", "127.0.0.1", 0, 0.6);
    for (auto kind : {"stall", "garbage", "stream", "trickle"})
        cfg << "{\"name\": \"" << kind << "\", \"kind\": \"" << kind << "\"},";
    std::string text = cfg.str();
    text.back() = ']';
    text += "}";
    write_file(dir_.file("peer.json"), text);

    peer_ = std::make_unique<Peer>(
        std::vector<std::string>{"/usr/bin/python3", source_dir() + "/tests/peers/http_peer.py",
                                 dir_.file("peer.json")},
        dir_.file("peer.err"));
    for (;;) {
        auto line = peer_->read_line(std::chrono::seconds(15));
        if (!line)
            throw std::runtime_error("http_peer.py did not start: " + read_file(dir_.file("peer.err")));
        if (*line == "ready") break;
        auto sp = line->find(' ');
        ports_[line->substr(0, sp)] = std::stoi(line->substr(sp + 1));
    }
}

std::vector<std::string> WebPeer::take_sni(const std::string& listener) {
    std::string log = read_file(sni_log_);
    std::vector<std::string> out;
    std::istringstream in(log.substr(std::min(sni_read_, log.size())));
    sni_read_ = log.size();
    for (std::string name, sni; in >> name >> sni;)
        if (name == listener) out.push_back(sni);
    return out;
}

}  // namespace probe_test
