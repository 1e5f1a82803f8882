// OpenSSL's libcrypto and libssl, loaded on the first call into either instead of at process
// start. A service that never hashes a bundle, checks a signature or opens a TLS connection
// maps neither library, nor pays for their relocations, constructors and pages.
//
// Every OpenSSL function this project's code (and the Asio TLS layer it instantiates) calls is
// defined here under its own name, with the exact type the OpenSSL headers declare (the compiler
// checks each definition against the declaration), and forwards to the library's function,
// looked up once. The definitions are hidden: they serve the program or shared object they are
// linked into and are never exported, so no other library (libcurl, opened on demand and linking
// libssl itself) binds to them. Whoever opens the libraries later gets the same copy: the
// dynamic loader opens each soname once per process.
//
// A call into a function missing from this list fails the program's link, never its run.

#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The sonames of the ABI the headers above describe.
constexpr const char* kCryptoSoname = "libcrypto.so.3";
constexpr const char* kSslSoname = "libssl.so.3";

enum class Library { Crypto, Ssl };

// The libraries are part of the installation the program depends on; one that cannot be opened
// or lacks a function it exports is a broken installation, which stops the program loudly.
[[noreturn]] void fail(const char* what, const char* name) {
  const char* reason = dlerror();
  std::fprintf(stderr, "%s could not be loaded: %s (%s)\n", what, name, reason ? reason : "unknown error");
  std::fflush(stderr);
  std::abort();
}

void* open_library(const char* soname) {
  // RTLD_LOCAL: the library's symbols are reached through the lookups below only.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) fail("OpenSSL", soname);
  return handle;
}

void* handle_of(Library library) {
  if (library == Library::Ssl) {
    static void* const ssl = open_library(kSslSoname);
    return ssl;
  }
  static void* const crypto = open_library(kCryptoSoname);
  return crypto;
}

template <typename F>
F resolve(Library library, const char* name) {
  void* symbol = dlsym(handle_of(library), name);
  if (!symbol) fail(library == Library::Ssl ? kSslSoname : kCryptoSoname, name);
  return reinterpret_cast<F>(symbol);
}

}  // namespace

// One function: its name, result, parameters and the arguments it passes on.
#define SCRIVANTA_OPENSSL_FORWARD(library, result, name, params, args)            \
  result name params {                                                            \
    static const auto real = resolve<decltype(&::name)>(Library::library, #name); \
    return real args;                                                             \
  }

extern "C" {

// Errors.
SCRIVANTA_OPENSSL_FORWARD(Crypto, unsigned long, ERR_get_error, (void), ())
SCRIVANTA_OPENSSL_FORWARD(Crypto, void, ERR_clear_error, (void), ())
SCRIVANTA_OPENSSL_FORWARD(Crypto, void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))
SCRIVANTA_OPENSSL_FORWARD(Crypto, const char*, ERR_reason_error_string, (unsigned long e), (e))
SCRIVANTA_OPENSSL_FORWARD(Crypto, const char*, ERR_lib_error_string, (unsigned long e), (e))

// Digests, HMAC and signature checks.
SCRIVANTA_OPENSSL_FORWARD(Crypto, const EVP_MD*, EVP_sha256, (void), ())
SCRIVANTA_OPENSSL_FORWARD(Crypto, const EVP_MD*, EVP_blake2b512, (void), ())
SCRIVANTA_OPENSSL_FORWARD(Crypto, EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
SCRIVANTA_OPENSSL_FORWARD(Crypto, void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
SCRIVANTA_OPENSSL_FORWARD(Crypto, int, EVP_Digest,
                          (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
                           ENGINE* impl),
                          (data, count, md, size, type, impl))
SCRIVANTA_OPENSSL_FORWARD(Crypto, int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),
                          (ctx, type, impl))
SCRIVANTA_OPENSSL_FORWARD(Crypto, int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))
SCRIVANTA_OPENSSL_FORWARD(Crypto, int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s),
                          (ctx, md, s))
SCRIVANTA_OPENSSL_FORWARD(Crypto, int, EVP_DigestVerifyInit,
                          (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey),
                          (ctx, pctx, type, e, pkey))
SCRIVANTA_OPENSSL_FORWARD(Crypto, int, EVP_DigestVerify,
                          (EVP_MD_CTX * ctx, const unsigned char* sigret, size_t siglen, const unsigned char* tbs,
                           size_t tbslen),
                          (ctx, sigret, siglen, tbs, tbslen))
SCRIVANTA_OPENSSL_FORWARD(Crypto, EVP_PKEY*, EVP_PKEY_new_raw_public_key,
                          (int type, ENGINE* e, const unsigned char* pub, size_t len), (type, e, pub, len))
SCRIVANTA_OPENSSL_FORWARD(Crypto, void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
SCRIVANTA_OPENSSL_FORWARD(Crypto, unsigned char*, HMAC,
                          (const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data,
                           size_t data_len, unsigned char* md, unsigned int* md_len),
                          (evp_md, key, key_len, data, data_len, md, md_len))
SCRIVANTA_OPENSSL_FORWARD(Crypto, void, OPENSSL_cleanse, (void* ptr, size_t len), (ptr, len))
SCRIVANTA_OPENSSL_FORWARD(Crypto, void, CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))

// The memory pair the TLS engine reads and writes through.
SCRIVANTA_OPENSSL_FORWARD(Crypto, int, BIO_new_bio_pair, (BIO * *bio1, size_t writebuf1, BIO** bio2, size_t writebuf2),
                          (bio1, writebuf1, bio2, writebuf2))
SCRIVANTA_OPENSSL_FORWARD(Crypto, int, BIO_free, (BIO * a), (a))
SCRIVANTA_OPENSSL_FORWARD(Crypto, long, BIO_ctrl, (BIO * bp, int cmd, long larg, void* parg), (bp, cmd, larg, parg))
SCRIVANTA_OPENSSL_FORWARD(Crypto, size_t, BIO_ctrl_pending, (BIO * b), (b))
SCRIVANTA_OPENSSL_FORWARD(Crypto, int, BIO_read, (BIO * b, void* data, int dlen), (b, data, dlen))
SCRIVANTA_OPENSSL_FORWARD(Crypto, int, BIO_write, (BIO * b, const void* data, int dlen), (b, data, dlen))

// The peer certificate's check against the host name.
SCRIVANTA_OPENSSL_FORWARD(Crypto, X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx))
SCRIVANTA_OPENSSL_FORWARD(Crypto, int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx))
SCRIVANTA_OPENSSL_FORWARD(Crypto, void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx))
SCRIVANTA_OPENSSL_FORWARD(Crypto, int, X509_check_host,
                          (X509 * x, const char* chk, size_t chklen, unsigned int flags, char** peername),
                          (x, chk, chklen, flags, peername))
SCRIVANTA_OPENSSL_FORWARD(Crypto, int, X509_check_ip_asc, (X509 * x, const char* ipasc, unsigned int flags),
                          (x, ipasc, flags))

// TLS contexts and connections.
SCRIVANTA_OPENSSL_FORWARD(Ssl, const SSL_METHOD*, TLS_method, (void), ())
SCRIVANTA_OPENSSL_FORWARD(Ssl, const SSL_METHOD*, TLS_client_method, (void), ())
SCRIVANTA_OPENSSL_FORWARD(Ssl, const SSL_METHOD*, TLS_server_method, (void), ())
SCRIVANTA_OPENSSL_FORWARD(Ssl, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))
SCRIVANTA_OPENSSL_FORWARD(Ssl, void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))
SCRIVANTA_OPENSSL_FORWARD(Ssl, long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg),
                          (ctx, cmd, larg, parg))
SCRIVANTA_OPENSSL_FORWARD(Ssl, uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op))
SCRIVANTA_OPENSSL_FORWARD(Ssl, void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback),
                          (ctx, mode, callback))
SCRIVANTA_OPENSSL_FORWARD(Ssl, SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx))
SCRIVANTA_OPENSSL_FORWARD(Ssl, int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx))
SCRIVANTA_OPENSSL_FORWARD(Ssl, int, SSL_CTX_load_verify_locations,
                          (SSL_CTX * ctx, const char* CAfile, const char* CApath), (ctx, CAfile, CApath))
SCRIVANTA_OPENSSL_FORWARD(Ssl, void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx))
SCRIVANTA_OPENSSL_FORWARD(Ssl, void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))
SCRIVANTA_OPENSSL_FORWARD(Ssl, void*, SSL_CTX_get_ex_data, (const SSL_CTX* ssl, int idx), (ssl, idx))
SCRIVANTA_OPENSSL_FORWARD(Ssl, int, SSL_CTX_set_ex_data, (SSL_CTX * ssl, int idx, void* data), (ssl, idx, data))
SCRIVANTA_OPENSSL_FORWARD(Ssl, SSL*, SSL_new, (SSL_CTX * ctx), (ctx))
SCRIVANTA_OPENSSL_FORWARD(Ssl, void, SSL_free, (SSL * ssl), (ssl))
SCRIVANTA_OPENSSL_FORWARD(Ssl, long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))
SCRIVANTA_OPENSSL_FORWARD(Ssl, void, SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
SCRIVANTA_OPENSSL_FORWARD(Ssl, void, SSL_set_verify, (SSL * s, int mode, SSL_verify_cb callback), (s, mode, callback))
SCRIVANTA_OPENSSL_FORWARD(Ssl, int, SSL_get_verify_mode, (const SSL* s), (s))
SCRIVANTA_OPENSSL_FORWARD(Ssl, int, SSL_set_ex_data, (SSL * ssl, int idx, void* data), (ssl, idx, data))
SCRIVANTA_OPENSSL_FORWARD(Ssl, void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx))
SCRIVANTA_OPENSSL_FORWARD(Ssl, int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())
SCRIVANTA_OPENSSL_FORWARD(Ssl, int, SSL_connect, (SSL * ssl), (ssl))
SCRIVANTA_OPENSSL_FORWARD(Ssl, int, SSL_accept, (SSL * ssl), (ssl))
SCRIVANTA_OPENSSL_FORWARD(Ssl, int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num))
SCRIVANTA_OPENSSL_FORWARD(Ssl, int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num))
SCRIVANTA_OPENSSL_FORWARD(Ssl, int, SSL_shutdown, (SSL * s), (s))
SCRIVANTA_OPENSSL_FORWARD(Ssl, int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))
SCRIVANTA_OPENSSL_FORWARD(Ssl, int, SSL_get_shutdown, (const SSL* ssl), (ssl))

}  // extern "C"
