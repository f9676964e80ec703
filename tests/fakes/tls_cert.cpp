// Self-signed certificates for TLS tests, made with the OpenSSL API so that no openssl program
// is needed.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "tests/fakes/fake_relay.h"

namespace orvel::fakes {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

bool addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<TlsIdentity> MakeSelfSignedCert(const std::vector<std::string>& dns_names,
                                       const std::vector<std::string>& ip_addresses) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) return Failf("make certificate: out of memory");
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  std::uint64_t s = 0;
  for (unsigned char b : serial) s = (s << 8) | b;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), s >> 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("orvel test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::string alt;
  for (const auto& d : dns_names) alt += (alt.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ip_addresses) alt += (alt.empty() ? "IP:" : ",IP:") + ip;
  if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      (!alt.empty() && !addExtension(cert.get(), NID_subject_alt_name, alt))) {
    return Failf("make certificate: bad extension");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Failf("make certificate: sign");
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(cert_bio.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return Failf("make certificate: write pem");
  }
  return TlsIdentity{bioText(cert_bio.get()), bioText(key_bio.get())};
}

}  // namespace orvel::fakes
