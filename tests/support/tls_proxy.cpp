#include "support/tls_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "support/loopback_server.h"

namespace oxel::test {

namespace {

// Deleters that let unique_ptr free OpenSSL objects with OpenSSL's own free functions.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Each OpenSSL failure becomes a runtime_error naming the step.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the issuer so that the key identifier extensions can be computed from it;
  // for the self-signed authority, issuer and subject are the same certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `common_name` with `key`, signed by `issuer_key` (itself when no issuer).
X509Ptr new_certificate(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                        long serial, bool authority) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Version value 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago until one day ahead, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  // For a self-signed certificate the issuer name is its own subject name.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  if (authority) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // "keyid" copies the issuer's subject key identifier, so the authority must be made first with
    // its "hash" identifier.
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes after every extension, because the signature covers them.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::unique_ptr<BIO, BioFree> open_bio(const std::filesystem::path& path) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "w"));
  check(bio != nullptr, "cannot write a PEM file");
  return bio;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE. Partial sends
    // continue with the rest, and a zero or failed send returns false.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// 127.0.0.1 or localhost with a port, from "host:port"; 0 for any other target.
int loopback_port(const std::string& target) {
  // The port is taken after the last colon; "localhost:8443" gives 8443, while "[::1]:443" has
  // host "[::1]" and gives 0. stoi throws on missing digits or overflow, and the catch turns that
  // into 0.
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return 0;
  const std::string host = target.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return 0;
  try {
    const int port = std::stoi(target.substr(colon + 1));
    return port > 0 && port < 65536 ? port : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

TestCertificates write_test_certificates(const std::filesystem::path& dir) {
  const KeyPtr ca_key = new_key();
  const X509Ptr ca = new_certificate("OXEL test authority", ca_key.get(), nullptr, ca_key.get(), 1, true);
  const KeyPtr server_key = new_key();
  const X509Ptr server = new_certificate("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), 2, false);
  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  // Each BIO is a temporary freed at the end of its statement, which closes the file before the
  // next one is written.
  check(PEM_write_bio_X509(open_bio(out.ca).get(), ca.get()) == 1, "writing the authority");
  check(PEM_write_bio_X509(open_bio(out.cert).get(), server.get()) == 1, "writing the certificate");
  check(PEM_write_bio_PrivateKey(open_bio(out.key).get(), server_key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr) == 1,
        "writing the key");
  return out;
}

LoopbackTlsServer::LoopbackTlsServer() : certs_(write_test_certificates(dir_.path())) {
  server_ = std::make_unique<httplib::SSLServer>(certs_.cert.c_str(), certs_.key.c_str());
  if (!server_->is_valid()) throw std::runtime_error("TLS server: certificate not accepted");
  // Binding happens before the thread starts, so port_ is known when the constructor returns, and
  // the thread only runs the accept loop.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

LoopbackTlsServer::~LoopbackTlsServer() {
  // stop ends listen_after_bind, which lets the join return.
  server_->stop();
  thread_.join();
}

ConnectProxy::ConnectProxy() {
  // The stop pipe must exist before any thread polls it.
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("proxy: pipe");
  listener_ = listen_loopback(16, port_);
  if (listener_ < 0) throw std::runtime_error("proxy: cannot listen");
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  // One byte makes stop_[0] readable. Nobody reads it, so it stays readable for the acceptor and
  // every connection thread at once.
  const char byte = 0;
  (void)!::write(stop_[1], &byte, 1);
  // The acceptor is joined first, so connections_ can no longer grow while its threads are joined.
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void ConnectProxy::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, just polls again.
    if (::poll(fds, 2, -1) < 0) continue;
    // The stop pipe is checked before the listener, so a stop wins over a waiting client.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    // Each client gets its own thread, kept so the destructor can join it; the mutex guards the
    // vector.
    connections_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client) {
  // The request head, read until its blank line.
  std::string head;
  char buf[16384];
  // Reads until the blank line or until at least 8192 bytes are in. Bytes past the head stay in
  // `head` and are forwarded later.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    pollfd fds[2] = {{client, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[1].revents) break;
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  const auto end = head.find("\r\n\r\n");
  int upstream = -1;
  if (end != std::string::npos && head.rfind("CONNECT ", 0) == 0) {
    const auto space = head.find(' ', 8);
    if (const int port = loopback_port(head.substr(8, space - 8)); port != 0)
      upstream = connect_loopback(port);
  }
  // A head with no blank line, any method other than CONNECT, a target off loopback or a failed
  // upstream connection all get the 403.
  if (upstream < 0) {
    static constexpr char kRefused[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    write_all(client, kRefused, sizeof kRefused - 1);
    ::close(client);
    return;
  }
  // A header in the proxy's own answer shows whether it leaks into the server's.
  static constexpr char kEstablished[] =
      "HTTP/1.1 200 Connection established\r\nVia: 1.1 oxel-test-proxy\r\n\r\n";
  // Counts every tunnel whose upstream connected, even when the client leaves right away.
  ++tunnels_;
  bool open = write_all(client, kEstablished, sizeof kEstablished - 1);
  // Bytes the client sent after the head in the same reads go upstream first, so none are lost.
  const std::string early = head.substr(end + 4);
  if (open && !early.empty()) open = write_all(upstream, early.data(), early.size());
  while (open) {
    // Relays whichever side is readable to the other one. End of file or an error on either side,
    // or a stop, ends the loop and closes both sockets.
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 || fds[2].revents) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (!fds[i].revents) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      open = n > 0 && write_all(fds[1 - i].fd, buf, static_cast<size_t>(n));
    }
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace oxel::test
