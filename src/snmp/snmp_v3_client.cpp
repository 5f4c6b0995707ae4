#include "snmp/snmp_v3_client.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace tamvik::snmp {

namespace {

void cleanse(Bytes& b) {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

std::string report_text(const SnmpV3Pdu& report) {
    if (report.varbinds.empty()) return "the device sent an empty report";
    const std::string& oid = report.varbinds.front().oid;
    if (oid == SNMP_USM_UNKNOWN_USER_NAMES) return "unknown user name";
    if (oid == SNMP_USM_WRONG_DIGESTS) return "wrong authentication key or protocol";
    if (oid == SNMP_USM_DECRYPTION_ERRORS) return "wrong privacy key or protocol";
    if (oid == SNMP_USM_UNSUPPORTED_SEC_LEVELS) return "security level not supported for this user";
    if (oid == SNMP_USM_NOT_IN_TIME_WINDOWS) return "not in the engine's time window";
    if (oid == SNMP_USM_UNKNOWN_ENGINE_IDS) return "unknown engine id";
    return "the device reported " + oid;
}

}  // namespace

SnmpV3Client::SnmpV3Client(const std::string& address, int port, const SnmpV3Credentials& credentials,
                           Clock::time_point deadline)
    : deadline_(deadline) {
    if (!credentials.username) throw SnmpV3Failure("no SNMPv3 user name");
    user_ = *credentials.username;
    if (credentials.auth) {
        // Without a name the client's customary defaults apply: MD5, and DES for privacy.
        auth_ = _snmp_auth_protocol(credentials.auth->protocol.value_or("MD5"));
        if (!auth_) throw SnmpV3Failure("unknown authentication protocol");
        if (credentials.auth->key.empty()) throw SnmpV3Failure("empty authentication key");
        if (credentials.priv) {
            priv_ = _snmp_priv_protocol(credentials.priv->protocol.value_or("DES"));
            if (!priv_) throw SnmpV3Failure("unknown privacy protocol");
            if (credentials.priv->key.empty()) throw SnmpV3Failure("empty privacy key");
        }
    }
    // Privacy needs authentication; a privacy key on its own is not used.
    if (port < 0 || port > 65535) throw SnmpV3Failure("port out of range");
    auto peer = _snmp_resolve_ipv4(address, static_cast<std::uint16_t>(port));
    if (!peer) throw SnmpV3Failure("address does not resolve");
    peer_ = *peer;
    socket_ = SnmpUdpSocket::open();
    if (!socket_) throw SnmpV3Failure("no UDP socket");
    if (auth_) {
        auth_pass_ = credentials.auth->key;
        if (priv_) priv_pass_ = credentials.priv->key;
    }
}

SnmpV3Client::~SnmpV3Client() {
    cleanse(auth_pass_);
    cleanse(priv_pass_);
    cleanse(keys_.auth_key);
    cleanse(keys_.priv_key);
}

SnmpV3EngineView SnmpV3Client::engine_view() const {
    SnmpV3EngineView v{keys_.engine_id, boots_, time_};
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - time_at_).count();
    v.time = static_cast<std::uint32_t>(std::min<std::int64_t>(std::int64_t{time_} + elapsed, 0x7FFFFFFF));
    return v;
}

void SnmpV3Client::discover() {
    const std::int64_t msg_id = _snmp_new_request_id();
    const std::int64_t request_id = _snmp_new_request_id();
    Bytes probe = _snmp_v3_build_request(msg_id, SNMP_PDU_GET_REQUEST, request_id, {}, {}, {}, nullptr);
    SnmpV3Received r = exchange(probe, msg_id, request_id, nullptr);
    if (r.envelope.engine_id.empty()) throw SnmpV3Failure("the device names no engine id");
    keys_.engine_id = r.envelope.engine_id;
    boots_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(r.envelope.boots, 0, 0x7FFFFFFF));
    time_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(r.envelope.time, 0, 0x7FFFFFFF));
    time_at_ = Clock::now();
    keys_.user = user_;
    keys_.auth = auth_;
    keys_.priv = priv_;
    if (auth_) {
        keys_.auth_key = _snmp_localized_key_cached(*auth_, auth_pass_, keys_.engine_id);
        if (priv_) {
            // The privacy key is derived with the authentication protocol's hash.
            Bytes localized = _snmp_localized_key_cached(*auth_, priv_pass_, keys_.engine_id);
            keys_.priv_key = _snmp_priv_key(*auth_, *priv_, localized);
            cleanse(localized);
        }
    }
    discovered_ = true;
}

SnmpV3Pdu SnmpV3Client::request(std::uint8_t pdu_type, const std::vector<std::string>& oids) {
    if (!discovered_) discover();
    for (int attempt = 0;; ++attempt) {
        const std::int64_t msg_id = _snmp_new_request_id();
        const std::int64_t request_id = _snmp_new_request_id();
        Bytes message =
            _snmp_v3_build_request(msg_id, pdu_type, request_id, oids, engine_view(), user_, &keys_);
        SnmpV3Received r = exchange(message, msg_id, request_id, &keys_);
        if (r.pdu.type == SNMP_PDU_GET_RESPONSE) return std::move(r.pdu);
        // A report. Only an authenticated notInTimeWindow may move our idea of the engine's
        // clock; anyone could forge the unauthenticated ones.
        const bool time_report =
            !r.pdu.varbinds.empty() && r.pdu.varbinds.front().oid == SNMP_USM_NOT_IN_TIME_WINDOWS;
        if (time_report && r.authenticated && attempt == 0) {
            boots_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(r.envelope.boots, 0, 0x7FFFFFFF));
            time_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(r.envelope.time, 0, 0x7FFFFFFF));
            time_at_ = Clock::now();
            continue;
        }
        throw SnmpV3Failure(report_text(r.pdu));
    }
}

SnmpV3Received SnmpV3Client::exchange(const Bytes& message, std::int64_t msg_id, std::int64_t request_id,
                                      const SnmpV3Keys* keys) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(peer_.address);
    to.sin_port = htons(peer_.port);
    auto send = [&] {
        if (platform::send_bytes_to(socket_->fd(), message.data(), message.size(),
                                    reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
            throw SnmpV3Failure("send failed");
    };
    const bool want_auth = keys && keys->auth;
    const bool want_priv = want_auth && keys->priv;
    const auto retransmit =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(SNMP_V3_RETRANSMIT_S));

    send();
    int sends = 1;
    auto next_send = Clock::now() + retransmit;
    Bytes buf(65536, '\0');
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline_) throw SnmpV3Failure("no answer in time");
        if (now >= next_send) {
            if (sends >= SNMP_V3_SENDS) throw SnmpV3Failure("no answer");
            send();
            ++sends;
            next_send = now + retransmit;
        }
        const auto wake = std::min(deadline_, next_send);
        const double left_ms = std::chrono::duration<double, std::milli>(wake - Clock::now()).count();
        pollfd p{socket_->fd(), POLLIN, 0};
        int ready = platform::poll_sockets(&p, 1, std::max(0, static_cast<int>(std::ceil(left_ms))));
        if (ready < 0) {
            if (platform::error_is_interrupt(platform::socket_error())) continue;
            throw SnmpV3Failure("poll failed");
        }
        if (ready == 0) continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        long n = platform::recv_bytes_from(socket_->fd(), buf.data(), buf.size(),
                                           reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            int err = platform::socket_error();
            if (platform::error_is_interrupt(err) || platform::error_is_would_block(err)) continue;
            // ICMP port unreachable surfaces here as ECONNREFUSED on some systems; it is no
            // answer either, so keep waiting until the retries run out.
            if (platform::error_is_refused(err)) continue;
            throw SnmpV3Failure("receive failed");
        }
        if (from_len < static_cast<socklen_t>(sizeof(sockaddr_in)) || from.sin_family != AF_INET) continue;
        std::string_view datagram(buf.data(), static_cast<std::size_t>(n));
        if (!_snmp_v3_may_be_reply({ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}, peer_, datagram,
                                   msg_id))
            continue;
        SnmpV3Received r;
        try {
            r = _snmp_v3_process_incoming(datagram, keys);
        } catch (const SnmpError&) {
            continue;  // not ours, forged or broken: the genuine reply may still come
        }
        if (r.pdu.type == SNMP_PDU_REPORT) return r;
        if (r.pdu.type != SNMP_PDU_GET_RESPONSE || r.pdu.request_id != request_id) continue;
        // A response must come at the level we asked for; a weaker one is not believed.
        if (want_auth && !r.authenticated) continue;
        if (want_priv && !(r.envelope.flags & SNMP_V3_FLAG_PRIV)) continue;
        return r;
    }
}

}  // namespace tamvik::snmp
