#pragma once
// A self-signed certificate made at start-up, so the stand-in speaks real HTTPS without any
// key material kept in the repository. Only the certificate (public) is ever written to disk;
// the private key stays in memory.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "comum/comum.hpp"

namespace servicolocal {

struct Certificado {
  std::unique_ptr<X509, void (*)(X509*)> cert{nullptr, X509_free};
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> chave{nullptr, EVP_PKEY_free};
  std::string pem;  // the certificate in PEM form, for clients to trust
};

// A P-256 key and a certificate valid from an hour ago for 30 days, naming every entry of
// `nomes` as a subject alternative name: IPv4/IPv6 literals as IP entries, the rest as DNS.
comum::Resultado<Certificado> GerarCertificado(const std::vector<std::string>& nomes);

}  // namespace servicolocal
