#include "server/ca_list.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <boost/asio/ssl/error.hpp>
#include <map>
#include <mutex>
#include <string>

namespace tamvik::server {

namespace asio = boost::asio;

boost::system::error_code trust_ca_list(asio::ssl::context& ctx, const std::string& ca_file) {
    static std::mutex mutex;
    // By path and the file's identity, so that a file written anew is read anew.
    static std::map<std::string, X509_STORE*> stores;
    std::string key = ca_file;
    struct stat st;
    if (::stat(ca_file.c_str(), &st) == 0)
        key += '\n' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
               std::to_string(st.st_size) + ':' + std::to_string(st.st_mtime);
    std::lock_guard lock(mutex);
    auto it = stores.find(key);
    if (it == stores.end()) {
        X509_STORE* store = X509_STORE_new();
        ::ERR_clear_error();
        if (!store || X509_STORE_load_file(store, ca_file.c_str()) != 1) {
            unsigned long err = ::ERR_get_error();
            X509_STORE_free(store);
            if (!err) return asio::error::invalid_argument;  // never a failure that reads as success
            return {static_cast<int>(err), asio::error::get_ssl_category()};
        }
        // Only tests go through more than a file or two. A context keeps its own reference,
        // so dropping the list's reference frees nothing that is in use.
        if (stores.size() >= 16) {
            for (auto& entry : stores)
                X509_STORE_free(entry.second);
            stores.clear();
        }
        it = stores.emplace(key, store).first;
    }
    SSL_CTX_set1_cert_store(ctx.native_handle(), it->second);
    return {};
}

}  // namespace tamvik::server
