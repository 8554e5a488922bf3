/*
 * Builds a key and a certificate signed with that same key, entirely in memory, through OpenSSL.
 * GerarCertificado fills in the fields, then the extensions, then signs, and last turns the result
 * into PEM text. Each step that fails returns at once with the text of OpenSSL's own error, and
 * the smart pointers in Certificado release what was already made.
 */
#include "certificado.hpp"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace servicolocal {
namespace {

// Reports the oldest error in OpenSSL's per-thread queue, then empties the queue so that leftovers
// are not blamed on a later step.
comum::Erro erroOpenssl(std::string_view passo) {
  unsigned long codigo = ERR_get_error();
  char texto[256] = "erro desconhecido";
  if (codigo != 0) ERR_error_string_n(codigo, texto, sizeof texto);
  ERR_clear_error();
  return comum::Erro(fmt::format("certificado: {}: {}", passo, texto));
}

bool ehEnderecoIp(const std::string& nome) {
  unsigned char buf[16];
  return inet_pton(AF_INET, nome.c_str(), buf) == 1 || inet_pton(AF_INET6, nome.c_str(), buf) == 1;
}

// The certificate is given as both issuer and subject. The "hash" key identifier is computed from
// its public key, so the key must be set before this is called. X509_add_ext stores a copy, which
// is why ext is freed on success too.
bool acrescentarExtensao(X509* cert, int nid, const std::string& valor) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valor.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

comum::Resultado<Certificado> GerarCertificado(const std::vector<std::string>& nomes) {
  if (nomes.empty()) return comum::Falhar("certificado: nenhum nome para o certificado");
  Certificado c;
  c.chave.reset(EVP_EC_gen("P-256"));
  if (!c.chave) return comum::Falha(erroOpenssl("gerar a chave"));
  c.cert.reset(X509_new());
  if (!c.cert) return comum::Falha(erroOpenssl("criar o certificado"));
  X509* x = c.cert.get();

  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  unsigned char serie[16];
  if (RAND_bytes(serie, sizeof serie) != 1) return comum::Falha(erroOpenssl("número de série"));
  serie[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serie, sizeof serie, nullptr);
  bool serieOk = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  if (!serieOk) return comum::Falha(erroOpenssl("número de série"));
  // Starting an hour in the past tolerates a client whose clock runs a little behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  if (X509_set_pubkey(x, c.chave.get()) != 1) return comum::Falha(erroOpenssl("chave pública"));

  X509_NAME* nome = X509_get_subject_name(x);
  const std::string cn = "servico-local " + nomes.front();
  X509_NAME_add_entry_by_txt(nome, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x, nome);

  std::string san;
  for (const auto& n : nomes) {
    if (!san.empty()) san += ",";
    san += (ehEnderecoIp(n) ? "IP:" : "DNS:") + n;
  }
  // It signs itself and is the only thing clients are told to trust, so it is its own CA.
  if (!acrescentarExtensao(x, NID_basic_constraints, "critical,CA:TRUE") ||
      !acrescentarExtensao(x, NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !acrescentarExtensao(x, NID_ext_key_usage, "serverAuth") ||
      !acrescentarExtensao(x, NID_subject_key_identifier, "hash") ||
      !acrescentarExtensao(x, NID_subject_alt_name, san)) {
    return comum::Falha(erroOpenssl(fmt::format("extensões (nomes {})", comum::citar(san))));
  }
  // Signing comes after every field and extension is set, since the signature covers them all.
  if (X509_sign(x, c.chave.get(), EVP_sha256()) == 0) return comum::Falha(erroOpenssl("assinar"));

  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_X509(bio, x) != 1) {
    BIO_free(bio);
    return comum::Falha(erroOpenssl("escrever o PEM"));
  }
  char* dados = nullptr;
  // dados points into the BIO's own buffer, so the text is copied before the BIO is freed.
  long n = BIO_get_mem_data(bio, &dados);
  c.pem.assign(dados, static_cast<std::size_t>(n));
  BIO_free(bio);
  return c;
}

}  // namespace servicolocal
