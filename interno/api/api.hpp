#pragma once
// The client of the service's HTTP API: one call core that builds, sends and judges every
// request, the error kinds every failed answer is sorted into, the operations the client uses
// and the parser of the tunnel configuration text the service hands out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "comum/api_padrao.hpp"
#include "comum/comum.hpp"
#include "comum/tempo.hpp"

namespace api {

// The service's two hosts, chosen once: the API (shared with the daemon, which lets it through
// while the machine is blocked), and the web site whose pages the client's messages point to.
using comum::HostDaApi;
inline constexpr std::string_view HostDoSite = "www.tangerinavpn.com.br";

// The base URL used when TANGERINA_API is unset or empty.
inline const std::string UrlPadrao{comum::UrlDaApi};
inline std::string EnderecoNoSite(std::string_view caminho) {
  return "https://" + std::string(HostDoSite) + std::string(caminho);
}
inline const std::string PaginaDosPlanos = EnderecoNoSite("/pt-br/planos/");
inline const std::string PaginaDaConta = EnderecoNoSite("/pt-br/conta/");

// The error kinds of a call. Recognise them with comum::eh / comum::como, also when wrapped.
inline const comum::Erro ErrSemRede{"sem rede"};
inline const comum::Erro ErrNaoAutenticado{"não autenticado"};
inline const comum::Erro ErrCodigoInvalido{"código inválido"};
inline const comum::Erro ErrCodigoExpirado{"código expirado"};
inline const comum::Erro ErrSemAssinatura{"sem assinatura"};
inline const comum::Erro ErrExcessoDePedidos{"excesso de pedidos"};

// 409 "limite_de_aparelhos": how many devices the plan allows.
struct LimiteDeAparelhos {
  std::int64_t Limite = 0;
  std::string Texto() const;  // "limite de %d aparelhos"
};

// Any other status from 400 up.
struct ErroDaApi {
  std::int64_t Status = 0;
  std::string Codigo;
  std::string Texto() const;  // "api %d %s"
};

// The command's overall deadline; a call made after it fails with ErrSemRede.
using Prazo = std::chrono::steady_clock::time_point;
// A request body: sent as one JSON object with its members in ascending key order.
using Corpo = std::map<std::string, std::string>;

// The limit of one request, connecting and reading included.
inline constexpr std::chrono::seconds LimitePorPedido{15};
// At most this much of an answer is read.
inline constexpr std::size_t MaximoDaResposta = 1 << 20;

struct Servidor {
  std::string ID;
  std::string Pais;
  std::string Cidade;
  std::string Endereco;
  std::string Rede;
  double Peso = 0;

  // The short code users type: the first label of Endereco, else the city in lower case with
  // blanks as "-", else ID.
  std::string Codigo() const;
};
inline auto MembrosJson(comum::json::Tipo<Servidor>) {
  using comum::json::Membro;
  return std::tuple(Membro("id", &Servidor::ID), Membro("pais", &Servidor::Pais), Membro("cidade", &Servidor::Cidade),
                    Membro("endereco", &Servidor::Endereco), Membro("rede", &Servidor::Rede),
                    Membro("peso", &Servidor::Peso));
}

struct Aparelho {
  std::string ID;
  std::string Nome;
  std::string Plataforma;
  std::string Status;
  std::string Rede;
};
inline auto MembrosJson(comum::json::Tipo<Aparelho>) {
  using comum::json::Membro;
  return std::tuple(Membro("id", &Aparelho::ID), Membro("nome", &Aparelho::Nome),
                    Membro("plataforma", &Aparelho::Plataforma), Membro("status", &Aparelho::Status),
                    Membro("rede", &Aparelho::Rede));
}

// Where a tunnel configuration leads.
struct LocalDoServidor {
  std::string Pais;
  std::string Cidade;
  std::string Endereco;
};
inline auto MembrosJson(comum::json::Tipo<LocalDoServidor>) {
  using comum::json::Membro;
  return std::tuple(Membro("pais", &LocalDoServidor::Pais), Membro("cidade", &LocalDoServidor::Cidade),
                    Membro("endereco", &LocalDoServidor::Endereco));
}

struct ConfiguracaoTunel {
  std::string Conteudo;  // WireGuard-style text, read by LerConfiguracao
  LocalDoServidor Servidor;
};
inline auto MembrosJson(comum::json::Tipo<ConfiguracaoTunel>) {
  using comum::json::Membro;
  return std::tuple(Membro("conteudo", &ConfiguracaoTunel::Conteudo), Membro("servidor", &ConfiguracaoTunel::Servidor));
}

// What a successful login gives. ExpiraEm is the zero time when the API's value did not parse.
struct SessaoAberta {
  std::string Token;
  comum::Instante ExpiraEm;
};

class Cliente {
 public:
  Cliente(Cliente&&) noexcept;
  Cliente& operator=(Cliente&&) noexcept;
  ~Cliente();

  const std::string& Base() const { return base_; }
  // The stored account's token, sent as the bearer credential; empty sends none.
  void DefinirToken(std::string token) { token_ = std::move(token); }
  // While the machine is blocked no lookup of ours gets out, and the daemon hands out the
  // addresses its firewall lets through for the service at `urlDoServico`. When Base() leads to
  // that same host and port, every later call goes to `enderecos` without a lookup; otherwise
  // nothing changes. Whether the calls will use them.
  bool FixarEnderecos(std::string_view urlDoServico, const std::vector<comum::Endereco>& enderecos);
  // Where to turn when a call gets no answer at all (ErrSemRede before the deadline): asked at
  // most once for this client, and only then. When it answers true, having pinned the service's
  // addresses with FixarEnderecos, that call is made once more.
  void AoFicarSemResposta(std::function<bool(Cliente&)> plano) { semResposta_ = std::move(plano); }

  // One call: `metodo` ("GET", "POST", "DELETE") on Base() + `caminho`, with `corpo` as a JSON
  // object when given. A success status fills `saida` from a non-empty answer; a failure status
  // becomes one of the error kinds above; no answer at all is ErrSemRede.
  comum::Resultado<void> chamar(Prazo prazo, std::string_view metodo, std::string_view caminho,
                                const std::optional<Corpo>& corpo = std::nullopt);
  template <class T>
  comum::Resultado<void> chamar(Prazo prazo, std::string_view metodo, std::string_view caminho,
                                const std::optional<Corpo>& corpo, T& saida) {
    auto bytes = trocar(prazo, metodo, caminho, corpo);
    if (!bytes) return comum::Falha(bytes.error());
    if (bytes->empty()) return {};
    auto valor = comum::json::Analisar(*bytes);
    if (!valor) return comum::Falha(respostaInesperada(valor.error()));
    if (valor->tipo == comum::json::Valor::Tipo::Nulo) return {};
    T novo = saida;
    auto lido = comum::json::Conversor<T>::Ler(*valor, novo);
    if (!lido) return comum::Falha(respostaInesperada(lido.error()));
    saida = std::move(novo);
    return {};
  }

  // The operations. Each makes one call and returns its failure unchanged.
  comum::Resultado<void> PedirCodigo(Prazo prazo, const std::string& email);
  comum::Resultado<SessaoAberta> Sessao(Prazo prazo, const std::string& email, const std::string& codigo);
  comum::Resultado<void> Sair(Prazo prazo);
  comum::Resultado<std::vector<Servidor>> Servidores(Prazo prazo);
  comum::Resultado<std::vector<Aparelho>> Aparelhos(Prazo prazo);
  // Sends `aparelhoId` only when not empty; gives the id of the answer (empty when absent).
  comum::Resultado<std::string> RegistrarAparelho(Prazo prazo, const std::string& nome, const std::string& chavePublica,
                                                  const std::string& aparelhoId);
  comum::Resultado<ConfiguracaoTunel> Configuracao(Prazo prazo, const std::string& aparelhoId,
                                                   const std::string& servidorId);

 private:
  struct Conexao;
  Cliente(std::string base, std::unique_ptr<Conexao> http);
  friend Cliente Novo();

  // Sends the request and judges the status; gives the bytes of a successful answer.
  comum::Resultado<std::string> trocar(Prazo prazo, std::string_view metodo, std::string_view caminho,
                                       const std::optional<Corpo>& corpo);
  comum::Resultado<std::string> trocarUmaVez(Prazo prazo, std::string_view metodo, std::string_view caminho,
                                             const std::optional<Corpo>& corpo);
  static comum::Erro respostaInesperada(comum::Erro causa);

  std::string base_;
  std::unique_ptr<Conexao> http_;
  std::string token_;
  // The CURLOPT_RESOLVE entry of FixarEnderecos; empty: names are looked up as usual.
  std::string fixados_;
  // AoFicarSemResposta's plan, until it has been asked.
  std::function<bool(Cliente&)> semResposta_;
};

// A client for one command: base URL from TANGERINA_API (else UrlPadrao) without trailing "/",
// no token.
Cliente Novo();

// The identifier of the first device that is this computer: platform exactly "linux", name
// equal to `nome` without regard to letter case, status not "removido". Nothing when none is.
std::optional<std::string> AparelhoDestaMaquina(const std::vector<Aparelho>& aparelhos, std::string_view nome);

// The four values the connect command takes out of a tunnel configuration text.
struct ValoresDoTunel {
  std::string Endereco;      // Address, whole
  std::string DNS;           // the first entry of DNS
  std::string ChavePublica;  // PublicKey of the server
  std::string Endpoint;      // Endpoint, as written

  bool operator==(const ValoresDoTunel&) const = default;
};
// Fails with "a configuração recebida não tem ..." naming the values that are missing.
comum::Resultado<ValoresDoTunel> LerConfiguracao(std::string_view texto);

}  // namespace api
