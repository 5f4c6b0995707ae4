#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <string>

#include "server/ca_list.h"
#include "test_support.h"

namespace {

using boost::asio::ssl::context;
using probe_test::make_cert;
using probe_test::write_file;
using tamvik::server::trust_ca_list;

int certificates_in(context& ctx) {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.native_handle())));
}

TEST(CaList, ContextsTrustingOneFileShareOneParsedListUntilTheFileIsWrittenAnew) {
    probe_test::TempDir dir;
    const std::string file = dir.path() + "/cacert.pem";
    auto one = make_cert({{{"CN", "one"}}, {}, "20200101000000Z", "20991231235959Z", true}, nullptr);
    auto two = make_cert({{{"CN", "two"}}, {}, "20200101000000Z", "20991231235959Z", true}, nullptr);
    write_file(file, one.cert_pem());
    context a(context::tls_client), b(context::tls_client);
    ASSERT_FALSE(trust_ca_list(a, file));
    ASSERT_FALSE(trust_ca_list(b, file));
    EXPECT_EQ(SSL_CTX_get_cert_store(a.native_handle()), SSL_CTX_get_cert_store(b.native_handle()));
    EXPECT_EQ(certificates_in(a), 1);

    // A new file in its place (another inode, another size) is read again.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    write_file(file, one.cert_pem() + two.cert_pem());
    context c(context::tls_client);
    ASSERT_FALSE(trust_ca_list(c, file));
    EXPECT_NE(SSL_CTX_get_cert_store(c.native_handle()), SSL_CTX_get_cert_store(a.native_handle()));
    EXPECT_EQ(certificates_in(c), 2);
    EXPECT_EQ(certificates_in(a), 1);
}

TEST(CaList, AMissingOrEmptyFileIsAnErrorAndIsReadAgainOnceItIsThere) {
    probe_test::TempDir dir;
    const std::string file = dir.path() + "/cacert.pem";
    context ctx(context::tls_client);
    auto missing = trust_ca_list(ctx, file);
    EXPECT_TRUE(missing);
    EXPECT_FALSE(missing.message().empty());
    write_file(file, "no certificate here\n");
    EXPECT_TRUE(trust_ca_list(ctx, file));
    ASSERT_EQ(::unlink(file.c_str()), 0);
    write_file(
        file,
        make_cert({{{"CN", "ca"}}, {}, "20200101000000Z", "20991231235959Z", true}, nullptr).cert_pem());
    EXPECT_FALSE(trust_ca_list(ctx, file));
    EXPECT_EQ(certificates_in(ctx), 1);
}

}  // namespace
