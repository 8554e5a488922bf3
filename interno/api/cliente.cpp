// The call core: every request to the service is built, sent and judged here.

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "api/api.hpp"
#include "api/libcurl.hpp"
#include "api/resolucao.hpp"
#include "api/respostas.hpp"

namespace api {
namespace {

constexpr const char* AgenteDoUsuario = "Tangerina-Linux/1.0";

// The system's hashed certificate directory. OpenSSL reads from it only the certificates a
// chain asks for, where the bundle file would be parsed whole, about 150 certificates, on every
// run; both hold the same trusted roots, kept in step by the system.
constexpr const char* DiretorioDeCertificados = "/etc/ssl/certs";

// The scheme of `url` in lower case, or empty when it does not start with one.
std::string esquema(std::string_view url) {
  auto dois = url.find(':');
  if (dois == std::string_view::npos || dois == 0) return {};
  std::string s(url.substr(0, dois));
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letra = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool outro = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letra && !(i > 0 && outro)) return {};
  }
  return comum::Minusculas(s);
}

// A header value may not carry a line break or other control character: it would let the
// value write further headers.
bool valorDeCabecalhoValido(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

bool metodoValido(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

struct Recebido {
  std::string bytes;
  bool cortado = false;
  // The head of the last response arrived whole: only then did an answer come back.
  bool cabecaCompleta = false;
};

size_t cabecalho(char* dados, size_t tamanho, size_t n, void* usuario) {
  auto* r = static_cast<Recebido*>(usuario);
  std::string_view linha(dados, tamanho * n);
  // Each response (an interim one, or a redirect that is followed) starts with its status line;
  // the blank line ends its head.
  if (linha.starts_with("HTTP/")) r->cabecaCompleta = false;
  if (linha == "\r\n" || linha == "\n") r->cabecaCompleta = true;
  return tamanho * n;
}

size_t receber(char* dados, size_t tamanho, size_t n, void* usuario) {
  auto* r = static_cast<Recebido*>(usuario);
  size_t total = tamanho * n;
  size_t cabe = MaximoDaResposta - std::min(MaximoDaResposta, r->bytes.size());
  if (total > cabe) {
    // Keep what fits and stop reading: the rest of the answer is never held in memory.
    r->bytes.append(dados, cabe);
    r->cortado = true;
    return 0;
  }
  r->bytes.append(dados, total);
  return total;
}

// A list of texts handed to libcurl (headers, resolve entries), freed with it.
struct ListaCurl {
  const libcurl::Funcoes& curl;
  curl_slist* lista = nullptr;
  ~ListaCurl() { curl.slist_free_all(lista); }
  bool Acrescentar(const std::string& linha) {
    curl_slist* nova = curl.slist_append(lista, linha.c_str());
    if (nova == nullptr) return false;
    lista = nova;
    return true;
  }
};

}  // namespace

struct Cliente::Conexao {
  // libcurl's functions, or why it cannot be used.
  comum::Resultado<const libcurl::Funcoes*> curl;
  CURL* handle = nullptr;
  ~Conexao() {
    if (handle != nullptr) (*curl)->easy_cleanup(handle);
  }
};

Cliente::Cliente(std::string base, std::unique_ptr<Conexao> http) : base_(std::move(base)), http_(std::move(http)) {}
Cliente::Cliente(Cliente&&) noexcept = default;
Cliente& Cliente::operator=(Cliente&&) noexcept = default;
Cliente::~Cliente() = default;

Cliente Novo() {
  const char* env = std::getenv("TANGERINA_API");
  std::string base = env != nullptr && *env != '\0' ? std::string(env) : UrlPadrao;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto http = std::make_unique<Cliente::Conexao>();
  // Only the commands that talk to the service make a client, so only they load libcurl.
  http->curl = libcurl::Carregar();
  // One handle for every call of this client, so the calls share its connection cache.
  if (http->curl) http->handle = (*http->curl)->easy_init();
  return Cliente(std::move(base), std::move(http));
}

bool Cliente::FixarEnderecos(std::string_view urlDoServico, const std::vector<comum::Endereco>& enderecos) {
  // Without libcurl no call is made, and the call says why.
  if (!http_ || !http_->curl) return false;
  const libcurl::Funcoes& curl = **http_->curl;
  // Both read by libcurl itself, so "the same host and port" is what its own lookup would ask.
  auto meu = resolucao::DestinoDe(curl, base_);
  auto liberado = resolucao::DestinoDe(curl, urlDoServico);
  if (!meu || !liberado || *meu != *liberado) return false;
  auto entrada = resolucao::Entrada(*meu, enderecos);
  if (!entrada) return false;
  fixados_ = *std::move(entrada);
  return true;
}

std::string LimiteDeAparelhos::Texto() const {
  return fmt::format("limite de {} aparelhos", Limite);
}
std::string ErroDaApi::Texto() const {
  return fmt::format("api {} {}", Status, Codigo);
}

comum::Erro Cliente::respostaInesperada(comum::Erro causa) {
  return comum::Erro::Envolver("resposta inesperada da API", std::move(causa));
}

comum::Resultado<void> Cliente::chamar(Prazo prazo, std::string_view metodo, std::string_view caminho,
                                       const std::optional<Corpo>& corpo) {
  auto bytes = trocar(prazo, metodo, caminho, corpo);
  if (!bytes) return comum::Falha(bytes.error());
  return {};
}

comum::Resultado<std::string> Cliente::trocar(Prazo prazo, std::string_view metodo, std::string_view caminho,
                                              const std::optional<Corpo>& corpo) {
  auto bytes = trocarUmaVez(prazo, metodo, caminho, corpo);
  // A call that ran out of time would find none left to be made again.
  if (bytes || !semResposta_ || !comum::eh(bytes.error(), ErrSemRede) || std::chrono::steady_clock::now() >= prazo) {
    return bytes;
  }
  auto plano = std::exchange(semResposta_, nullptr);
  if (!plano(*this)) return bytes;
  return trocarUmaVez(prazo, metodo, caminho, corpo);
}

comum::Resultado<std::string> Cliente::trocarUmaVez(Prazo prazo, std::string_view metodo, std::string_view caminho,
                                                    const std::optional<Corpo>& corpo) {
  std::optional<std::string> enviado;
  if (corpo) enviado = comum::json::Codificar(*corpo);
  // Without a usable libcurl no call can be made; the user is told why, not "no network".
  if (!http_ || !http_->curl) return comum::Falha(http_ ? http_->curl.error() : ErrSemRede);
  const libcurl::Funcoes& curl = **http_->curl;

  std::string url = base_ + std::string(caminho);
  if (!metodoValido(metodo)) return comum::Falhar("método HTTP inválido: " + comum::citar(metodo));
  std::string protocolo = esquema(url);
  if (protocolo != "http" && protocolo != "https") return comum::Falha(ErrSemRede);
  {
    CURLU* u = curl.url();
    if (u == nullptr) return comum::Falha(ErrSemRede);
    CURLUcode rc = curl.url_set(u, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
    curl.url_cleanup(u);
    if (rc != CURLUE_OK) {
      return comum::Falhar(fmt::format("endereço da API inválido {}: {}", comum::citar(url), curl.url_strerror(rc)));
    }
  }
  // A token that could break the header line is never sent; like any failure before an
  // answer, the call simply does not happen.
  if (!valorDeCabecalhoValido(token_)) return comum::Falha(ErrSemRede);

  auto resta = std::chrono::ceil<std::chrono::milliseconds>(prazo - std::chrono::steady_clock::now());
  if (resta <= std::chrono::milliseconds::zero()) return comum::Falha(ErrSemRede);
  auto limite = std::min<std::chrono::milliseconds>(resta, LimitePorPedido);

  if (http_->handle == nullptr) return comum::Falha(ErrSemRede);
  CURL* c = http_->handle;
  // Resetting keeps the handle's open connections, so the next call reuses them.
  curl.easy_reset(c);

  ListaCurl cab{curl};
  bool ok = cab.Acrescentar("Accept:") && cab.Acrescentar("Expect:");
  if (enviado) {
    ok = ok && cab.Acrescentar("Content-Type: application/json");
  } else {
    ok = ok && cab.Acrescentar("Content-Type:");
  }
  if (!token_.empty()) ok = ok && cab.Acrescentar("Authorization: Bearer " + token_);
  ListaCurl fixados{curl};
  if (!fixados_.empty()) ok = ok && fixados.Acrescentar(fixados_);
  if (!ok) return comum::Falha(ErrSemRede);

  std::string metodoTexto(metodo);
  Recebido recebido;
  bool configurado =
      curl.easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
      curl.easy_setopt(c, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
      curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      // A redirect may not take an https call (and its bearer token) down to plain http.
      curl.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocolo == "https" ? "https" : "http,https") == CURLE_OK &&
      curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl.easy_setopt(c, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
      curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limite.count())) == CURLE_OK &&
      curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      // Every reset brings back the bundle file; the directory alone is the same trust.
      curl.easy_setopt(c, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
      curl.easy_setopt(c, CURLOPT_CAPATH, DiretorioDeCertificados) == CURLE_OK &&
      curl.easy_setopt(c, CURLOPT_PROXY_CAINFO, nullptr) == CURLE_OK &&
      curl.easy_setopt(c, CURLOPT_PROXY_CAPATH, DiretorioDeCertificados) == CURLE_OK &&
      curl.easy_setopt(c, CURLOPT_USERAGENT, AgenteDoUsuario) == CURLE_OK &&
      curl.easy_setopt(c, CURLOPT_HTTPHEADER, cab.lista) == CURLE_OK &&
      curl.easy_setopt(c, CURLOPT_RESOLVE, fixados.lista) == CURLE_OK &&
      curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, &receber) == CURLE_OK &&
      curl.easy_setopt(c, CURLOPT_WRITEDATA, &recebido) == CURLE_OK &&
      curl.easy_setopt(c, CURLOPT_HEADERFUNCTION, &cabecalho) == CURLE_OK &&
      curl.easy_setopt(c, CURLOPT_HEADERDATA, &recebido) == CURLE_OK;
  if (configurado) {
    if (enviado) {
      configurado =
          curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(enviado->size())) == CURLE_OK &&
          curl.easy_setopt(c, CURLOPT_COPYPOSTFIELDS, enviado->c_str()) == CURLE_OK &&
          (metodo == "POST" || curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, metodoTexto.c_str()) == CURLE_OK);
    } else if (metodo == "GET") {
      configurado = curl.easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    } else {
      configurado = curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, metodoTexto.c_str()) == CURLE_OK;
    }
  }
  if (!configurado) return comum::Falha(ErrSemRede);

  CURLcode resultado = curl.easy_perform(c);
  long status = 0;
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The handle keeps pointers to our header list and buffer; drop them before they go away.
  curl.easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl.easy_setopt(c, CURLOPT_RESOLVE, nullptr);
  curl.easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl.easy_setopt(c, CURLOPT_HEADERDATA, nullptr);

  // A status line whose head never ended (the connection dropped or the time ran out first) is
  // no answer either.
  if (status == 0 || !recebido.cabecaCompleta) return comum::Falha(ErrSemRede);
  // A success whose body stopped arriving (the connection dropped, or the time ran out, as when
  // another connection's firewall comes up mid-answer) is no answer either: judged on what
  // arrived, a configuration cut short would read as one the service sent without its values.
  // The same holds for a redirect that could not be followed to its end. Only a body cut here,
  // at the size limit, is judged as it is.
  if (resultado != CURLE_OK && !recebido.cortado && status < 400) return comum::Falha(ErrSemRede);
  // A failure status is judged on what arrived of its body, which is only a hint.
  if (status < 400) return std::move(recebido.bytes);
  return comum::Falha(respostas::ErroDoStatus(status, recebido.bytes));
}

namespace respostas {

comum::Erro ErroDoStatus(std::int64_t status, std::string_view corpo) {
  // The body is only a hint: members that are missing or of another type leave the code empty
  // and the limit zero, and the server's own text never reaches the user.
  std::string erro;
  std::int64_t limite = 0;
  if (auto valor = comum::json::Analisar(corpo); valor && valor->tipo == comum::json::Valor::Tipo::Objeto) {
    for (const auto& [nome, item] : valor->membros) {
      if (comum::json::NomesIguais("erro", nome) && item.tipo == comum::json::Valor::Tipo::Texto) erro = item.texto;
      if (comum::json::NomesIguais("limite", nome) && item.tipo == comum::json::Valor::Tipo::Inteiro) {
        limite = item.inteiro;
      }
    }
  }
  if (status == 401) {
    if (erro == "codigo_expirado") return ErrCodigoExpirado;
    if (erro.starts_with("codigo")) return ErrCodigoInvalido;
    return ErrNaoAutenticado;
  }
  if (status == 402) return ErrSemAssinatura;
  if (status == 409 && erro == "limite_de_aparelhos") return comum::Erro::De(LimiteDeAparelhos{limite});
  if (status == 429) return ErrExcessoDePedidos;
  return comum::Erro::De(ErroDaApi{status, erro});
}

}  // namespace respostas

}  // namespace api
