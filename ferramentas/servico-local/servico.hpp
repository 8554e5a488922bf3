#pragma once
// The local stand-in of the service's API: every endpoint the client calls, with the state
// behind it (login codes, sessions, devices, tunnel addresses), a real WireGuard server as the
// peer of every tunnel configuration it hands out, and failures that tests can script.
// State lives in memory only; a restart is a fresh service.

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "comum/comum.hpp"

namespace servicolocal {

struct Opcoes {
  // Where "e-mailed" login codes go: one JSON line per message, appended.
  std::string caixaDeSaida;
  // The WireGuard interface whose peers are the registered devices. Empty: no peer is touched
  // (for tests that have no WireGuard).
  std::string wgInterface;
  // The command that `set IFACE peer ...` is appended to, e.g. {"wg"} or
  // {"ip", "netns", "exec", "servidor", "wg"}.
  std::vector<std::string> wgComando{"wg"};
  // The server's WireGuard public key and endpoint (host:port) written into configurations.
  std::string chavePublicaServidor;
  std::string endpoint;
  // Tunnel network: the server holds the first address, devices get the following ones.
  std::string redeTunel = "10.78.0.0/24";
  // Resolver written into configurations; empty means the server's tunnel address.
  std::string dns;
  std::int64_t limiteAparelhos = 3;
  std::chrono::seconds validadeCodigo{600};
  std::chrono::seconds validadeSessao{30L * 24 * 3600};
  // Accounts that exist but have no subscription (status 402 on the VPN endpoints).
  std::set<std::string> semAssinatura;
  // Secret for the /_admin endpoints (header X-Tangerina-Admin). Empty: they do not exist.
  std::string tokenAdmin;
};

// One scripted failure: requests matching `metodo` (empty: any) and `caminho` (exact path,
// without query) wait `atrasoMs`, then get `status` with {"erro": erro[, "limite": limite]}
// or the raw `corpo` when given. Status 0 only delays. `vezes` 0 means for ever.
struct FalhaRoteirizada {
  std::string metodo;
  std::string caminho;
  int status = 0;
  std::string erro;
  std::int64_t limite = 0;
  std::string corpo;
  std::int64_t atrasoMs = 0;
  std::int64_t vezes = 1;
};

class Servico {
 public:
  using Registro = std::function<void(const std::string&)>;
  static comum::Resultado<std::unique_ptr<Servico>> Novo(Opcoes opcoes, comum::Executor executor, Registro registro);

  // Installs the routes, the failure hook and the request log on `servidor`.
  void Instalar(httplib::Server& servidor);

  // For tests and the admin endpoint: scripted failures and a clock that can be moved ahead.
  void AcrescentarFalha(FalhaRoteirizada falha);
  void LimparFalhas();
  void AvancarRelogio(std::chrono::seconds quanto);

 private:
  struct CodigoPendente {
    std::string codigo;
    std::chrono::steady_clock::time_point expira;
    int tentativasErradas = 0;
  };
  struct Sessao {
    std::string email;
    std::chrono::steady_clock::time_point expira;
  };
  struct Aparelho {
    std::string id, email, nome, plataforma, status, chave;
    std::uint32_t endereco = 0;
  };
  struct Servidor {
    std::string id, pais, cidade, endereco, rede;
    double peso = 0;
    std::string paisDaLista;
  };

  Servico(Opcoes opcoes, comum::Executor executor, Registro registro, std::uint32_t rede, int prefixo);

  std::chrono::steady_clock::time_point agora() const;
  std::chrono::system_clock::time_point agoraParede() const;
  void registrar(const std::string& texto) const;

  // Handlers run under `mu_`; each fills `res` completely.
  void pedirCodigo(const httplib::Request& req, httplib::Response& res);
  void abrirSessao(const httplib::Request& req, httplib::Response& res);
  void fecharSessao(const httplib::Request& req, httplib::Response& res);
  void listarServidores(const httplib::Request& req, httplib::Response& res);
  void listarAparelhos(const httplib::Request& req, httplib::Response& res);
  void registrarAparelho(const httplib::Request& req, httplib::Response& res);
  void configuracao(const httplib::Request& req, httplib::Response& res);

  // The session's e-mail, or nothing after answering 401.
  std::optional<std::string> autenticar(const httplib::Request& req, httplib::Response& res);
  // For the VPN endpoints: authenticated and subscribed, or nothing after answering.
  std::optional<std::string> assinante(const httplib::Request& req, httplib::Response& res);

  std::optional<std::uint32_t> proximoEndereco() const;
  comum::Resultado<void> wgPeer(const std::string& chave, std::optional<std::uint32_t> endereco);
  std::string textoEndereco(std::uint32_t e) const;
  bool aplicarFalha(const httplib::Request& req, httplib::Response& res);
  void rotasAdmin(httplib::Server& servidor);

  Opcoes opcoes_;
  comum::Executor executor_;
  Registro registro_;
  std::uint32_t rede_;
  int prefixo_;

  mutable std::mutex mu_;
  std::chrono::seconds deslocamento_{0};
  std::map<std::string, CodigoPendente> codigos_;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> pedidosDeCodigo_;
  std::map<std::string, Sessao> sessoes_;  // by token
  std::vector<Aparelho> aparelhos_;
  std::vector<Servidor> servidores_;
  std::vector<FalhaRoteirizada> falhas_;
};

// A random lower-case hex text of `bytes` random bytes (tokens, identifiers).
std::string Aleatorio(std::size_t bytes);

}  // namespace servicolocal
