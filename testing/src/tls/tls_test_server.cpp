/*
 * Runs an HTTPS server on the loopback address inside the test program. The constructor makes a
 * test CA and a server certificate signed by it, binds a free port and starts one thread, which
 * takes connections one after another and answers by the path asked for. Tests fill the route
 * table from their own thread, so a mutex guards it, while the stop flag and the request count are
 * atomic. The destructor ends the thread before it releases what the thread uses.
 */
#include "velk/testing/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velk::testing {
namespace {

struct Route {
  std::string response;
  std::chrono::milliseconds delay{0};
};

EVP_PKEY* new_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) throw std::runtime_error("test key");
  return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("test certificate extension");
  // X509_add_ext stores a copy at the end of the list, so the extension made here must still be
  // freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer gives a self-signed certificate: its own name becomes the issuer name, and the
// caller passes its own key as issuer_key. The names count for a server certificate alone and use
// OpenSSL's syntax, such as DNS:localhost,IP:127.0.0.1.
X509* new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca,
               const std::string& names = {}) {
  X509* c = X509_new();
  // Versions count from zero: 2 means X.509 v3, the version that carries extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago until a day from now, in seconds relative to the current time.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : c;
  if (ca) {
    add_ext(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, signer, NID_subject_alt_name, names.c_str());
    add_ext(c, signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers everything set above; a later change would
  // make it invalid.
  X509_sign(c, issuer_key, EVP_sha256());
  return c;
}

std::string pem_of(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace

struct TlsTestServer::Impl {
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  std::uint16_t port = 0;
  std::string ca_pem;
  std::mutex mu;
  std::map<std::string, Route> routes;
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  std::thread thread;

  // Takes over fd and closes it on every path. A connection whose handshake fails is neither
  // counted nor answered.
  void serve_one(int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      // The size is checked before each read, so the head can grow to 65535 + 4096 bytes at most.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      ++requests;
      const auto sp1 = head.find(' ');
      const auto sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4
      // on, "/a". A query string stays part of it. A head without two spaces gives an empty path.
      const std::string path = sp2 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
      Route route{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", {}};
      {
        std::lock_guard g(mu);
        // The route is copied so that the lock is not held through the delay and the writing;
        // tests can change routes meanwhile.
        if (auto it = routes.find(path); it != routes.end()) route = it->second;
      }
      const auto until = std::chrono::steady_clock::now() + route.delay;
      // Waiting in steps of 10 ms lets the destructor cut a long delay short. Other clients wait
      // too, as one thread serves them all.
      while (!stop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::size_t off = 0;
      while (off < route.response.size()) {
        // One call gets at most 1 MiB, which keeps the length within an int; off moves on by what
        // was really written.
        const int n = SSL_write(ssl, route.response.data() + off,
                                static_cast<int>(std::min<std::size_t>(route.response.size() - off, 1 << 20)));
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  void run() {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      // The 50 ms limit brings the loop back to the stop flag when no client comes. A timeout and
      // an error are both just another round.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      serve_one(fd);
    }
  }
};

TlsTestServer::TlsTestServer(const std::string& names) : impl_(std::make_unique<Impl>()) {
  // A client that stops reading must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, "VELK test CA", nullptr, ca_key, 1, true);
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, "localhost", ca, ca_key, 2, false, names);
  impl_->ca_pem = pem_of(ca);
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(impl_->ctx, cert);
  SSL_CTX_use_PrivateKey(impl_->ctx, key);
  // The context holds its own references to the certificate and key, so these can go.
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);

  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the system choose a free one; getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 16) != 0)
    throw std::runtime_error("test TLS server could not listen");
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  // Started last, because the thread reads the context and the listener without a lock.
  impl_->thread = std::thread([this] { impl_->run(); });
}

TlsTestServer::~TlsTestServer() {
  // The thread must be joined before the listener and the context go, since it may still be using
  // both.
  impl_->stop = true;
  impl_->thread.join();
  ::close(impl_->listener);
  SSL_CTX_free(impl_->ctx);
}

std::uint16_t TlsTestServer::port() const { return impl_->port; }
std::string TlsTestServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}
const std::string& TlsTestServer::ca_pem() const { return impl_->ca_pem; }
int TlsTestServer::requests() const { return impl_->requests; }

void TlsTestServer::serve(const std::string& path, std::string body) {
  serve_slowly(path, std::move(body), std::chrono::milliseconds(0));
}

// The length is taken from the body's bytes, so binary content with zeros is served whole. A
// second call for the same path replaces the first.
void TlsTestServer::serve_slowly(const std::string& path, std::string body, std::chrono::milliseconds delay) {
  std::string r = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::lock_guard g(impl_->mu);
  impl_->routes[path] = Route{std::move(r), delay};
}

void TlsTestServer::redirect(const std::string& path, const std::string& location) {
  std::string r = "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::lock_guard g(impl_->mu);
  impl_->routes[path] = Route{std::move(r), {}};
}

}  // namespace velk::testing
