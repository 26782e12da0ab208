/*
 * Owning handles for GnuTLS and ngtcp2 objects and for file descriptors, so each is freed exactly
 * once when its owner is destroyed or reset. Each unique_ptr alias pairs a library type with a
 * stateless deleter that calls that library's matching free function. UniqueFd does the same for a
 * descriptor: moves pass ownership on and copies are not allowed.
 */
#pragma once

#include <memory>
#include <type_traits>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <unistd.h>

// Owning handles for the C objects of the network library: one alias per kind, each a unique_ptr
// with a stateless deleter.
namespace vexa_remote_net {

struct GnutlsSessionDeleter {
  // The GnuTLS handle types are pointers, so remove_pointer_t names the struct they point to, and
  // the unique_ptr holds exactly the pointer the library returns.
  void operator()(std::remove_pointer_t<gnutls_session_t>* session) const { gnutls_deinit(session); }
};
using GnutlsSession = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, GnutlsSessionDeleter>;

struct CertificateCredentialsDeleter {
  void operator()(std::remove_pointer_t<gnutls_certificate_credentials_t>* cred) const {
    gnutls_certificate_free_credentials(cred);
  }
};
using CertificateCredentials =
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CertificateCredentialsDeleter>;

struct X509CertificateDeleter {
  void operator()(std::remove_pointer_t<gnutls_x509_crt_t>* crt) const { gnutls_x509_crt_deinit(crt); }
};
using X509Certificate = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, X509CertificateDeleter>;

struct X509PrivateKeyDeleter {
  void operator()(std::remove_pointer_t<gnutls_x509_privkey_t>* key) const { gnutls_x509_privkey_deinit(key); }
};
using X509PrivateKey = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, X509PrivateKeyDeleter>;

struct PublicKeyDeleter {
  void operator()(std::remove_pointer_t<gnutls_pubkey_t>* key) const { gnutls_pubkey_deinit(key); }
};
using PublicKey = std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, PublicKeyDeleter>;

// Memory that GnuTLS allocated for an output datum.
struct GnutlsFreeDeleter {
  // Bytes that GnuTLS allocated must go back through gnutls_free, not delete.
  void operator()(unsigned char* data) const { gnutls_free(data); }
};
using GnutlsBytes = std::unique_ptr<unsigned char, GnutlsFreeDeleter>;

struct NgtcpConnDeleter {
  void operator()(ngtcp2_conn* conn) const { ngtcp2_conn_del(conn); }
};
using NgtcpConn = std::unique_ptr<ngtcp2_conn, NgtcpConnDeleter>;

// A file descriptor; -1 is empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  // release() leaves the source at -1, so only one object ever closes the descriptor.
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // The self-move check keeps reset from closing the descriptor this object still holds.
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  // Descriptor 0 counts as held; only negative values mean empty.
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor to the caller without closing it; this object is left empty.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace vexa_remote_net
