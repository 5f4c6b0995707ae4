#include "server/ca_list.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <boost/asio/ssl/error.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tamvik::server {

namespace asio = boost::asio;

boost::system::error_code trust_ca_list(asio::ssl::context& ctx, const std::string& ca_file) {
    struct Free {
        void operator()(X509_STORE* store) const { X509_STORE_free(store); }
    };
    static std::mutex mutex;
    // By path and the file's identity, so that a file written anew is read anew. Every
    // context holds a reference of its own: dropping the list's frees nothing in use.
    static std::map<std::string, std::unique_ptr<X509_STORE, Free>> stores;
    std::string key = ca_file;
    struct stat st;
    if (::stat(ca_file.c_str(), &st) == 0)
        key += '\n' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
               std::to_string(st.st_size) + ':' + std::to_string(st.st_mtime);
    std::lock_guard lock(mutex);
    auto it = stores.find(key);
    if (it == stores.end()) {
        std::unique_ptr<X509_STORE, Free> store(X509_STORE_new());
        ::ERR_clear_error();
        if (!store || X509_STORE_load_file(store.get(), ca_file.c_str()) != 1) {
            unsigned long err = ::ERR_get_error();
            if (!err) return asio::error::invalid_argument;  // never a failure that reads as success
            return {static_cast<int>(err), asio::error::get_ssl_category()};
        }
        if (stores.size() >= 16) stores.clear();  // only tests go through more than a file or two
        it = stores.emplace(key, std::move(store)).first;
    }
    SSL_CTX_set1_cert_store(ctx.native_handle(), it->second.get());
    return {};
}

}  // namespace tamvik::server
