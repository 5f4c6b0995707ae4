// One HTTP/HTTPS peer process per test binary (tests/peers/http_peer.py), with certificates
// made for this run: a test CA and leaves valid for 127.0.0.1 and localhost, expired,
// self-signed and for the wrong name.
#pragma once

#include <map>
#include <string>

#include "test_support.h"

namespace probe_test {

class WebPeer {
  public:
    // Started on first use; stopped when the test binary ends.
    static WebPeer& get();

    int port(const std::string& listener) const;
    const std::string& ca_file() const { return ca_file_; }         // the test CA
    const std::string& other_ca_file() const { return other_ca_; }  // a CA that signed nothing here
    const Issued& leaf(const std::string& name) const { return leaves_.at(name); }
    // Server names seen in TLS handshakes since the last call, "-" for none.
    std::vector<std::string> take_sni(const std::string& listener);

    static constexpr const char* kDefaultPortHost = "127.0.3.1";  // also listens on 443 when allowed

  private:
    WebPeer();
    TempDir dir_;
    Issued ca_;
    std::map<std::string, Issued> leaves_;
    std::string ca_file_, other_ca_, sni_log_;
    std::map<std::string, int> ports_;
    std::unique_ptr<Peer> peer_;
    std::size_t sni_read_ = 0;
};

}  // namespace probe_test
