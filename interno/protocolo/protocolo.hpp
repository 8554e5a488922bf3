#pragma once
// The control protocol between the client and the daemon: one JSON object per line, one request
// and one answer per connection. Both programs link this package, so they always agree on the
// format.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "comum/comum.hpp"

namespace protocolo {

inline constexpr std::int64_t VersaoDoProtocolo = 1;
// A line, line feed included, may be at most this long.
inline constexpr std::size_t TamanhoMaximoDaLinha = 65536;
// Both sides read through a buffer of this size.
inline constexpr std::size_t TamanhoDoBuffer = 65536;

// The records below carry these as their text on the wire, so that a command or situation this
// version does not know still reaches the code that answers it.
// "fora" moves the caller itself (by the socket's peer credentials) outside the tunnel.
enum class Comando { Status, Diagnostico, Chave, Conectar, Desconectar, Servico, Fora };
// The text of "comando" in a request.
std::string Texto(Comando comando);
// The command named by a request's text (exact); none for an unknown one.
std::optional<Comando> ComandoDoTexto(std::string_view texto);

enum class Situacao { Desligado, Conectando, Conectado, Desligando, ComProblema };
// The text of "situacao" in an answer.
std::string Texto(Situacao situacao);
// The situation named by an answer's text (exact); none for an unknown one.
std::optional<Situacao> SituacaoDoTexto(std::string_view texto);

// The parameters of one WireGuard connection.
struct Conexao {
  std::string ChavePublicaServidor;
  std::string Endpoint;  // host:port, a literal IPv6 host in square brackets
  std::string EnderecoInterno;
  std::string Resolvedor;
  std::string Servidor;  // display name
};

struct Pedido {
  std::int64_t Versao = 0;
  std::string Comando;   // Texto(Comando)
  std::string Token;     // carried by the record, unused in this system
  std::string Servidor;  // carried by the record, unused in this system
  std::optional<protocolo::Conexao> Conexao;
};

struct Resposta {
  std::int64_t Versao = 0;
  bool Ok = false;
  std::string Erro;
  std::string Situacao;  // Texto(Situacao)
  std::string Servidor;
  std::string ModoDNS;
  std::int64_t DesdeSegundos = 0;
  std::string Detalhe;
  std::string ChavePublica;
  std::int64_t RecebidoBytes = 0;
  // "servico": the service's URL the blocked policy lets through, and, only while the machine
  // is blocked with no tunnel, the addresses our client must reach it at.
  std::string Api;
  std::vector<std::string> Enderecos;
  // "status": present, true, only while the machine is blocked with no tunnel.
  bool Bloqueado = false;
};

inline auto MembrosJson(comum::json::Tipo<Conexao>) {
  using namespace comum::json;
  return std::tuple(Membro("chave_publica_servidor", &Conexao::ChavePublicaServidor),
                    Membro("endpoint", &Conexao::Endpoint), Membro("endereco_interno", &Conexao::EnderecoInterno),
                    Membro("resolvedor", &Conexao::Resolvedor), Membro("servidor", &Conexao::Servidor, OmitirVazio));
}

inline auto MembrosJson(comum::json::Tipo<Pedido>) {
  using namespace comum::json;
  return std::tuple(Membro("versao", &Pedido::Versao), Membro("comando", &Pedido::Comando),
                    Membro("token", &Pedido::Token, OmitirVazio), Membro("servidor", &Pedido::Servidor, OmitirVazio),
                    Membro("conexao", &Pedido::Conexao, OmitirVazio));
}

inline auto MembrosJson(comum::json::Tipo<Resposta>) {
  using namespace comum::json;
  return std::tuple(
      Membro("versao", &Resposta::Versao), Membro("ok", &Resposta::Ok), Membro("erro", &Resposta::Erro, OmitirVazio),
      Membro("situacao", &Resposta::Situacao, OmitirVazio), Membro("servidor", &Resposta::Servidor, OmitirVazio),
      Membro("modo_dns", &Resposta::ModoDNS, OmitirVazio),
      Membro("desde_segundos", &Resposta::DesdeSegundos, OmitirVazio),
      Membro("detalhe", &Resposta::Detalhe, OmitirVazio), Membro("chave_publica", &Resposta::ChavePublica, OmitirVazio),
      Membro("recebido_bytes", &Resposta::RecebidoBytes, OmitirVazio), Membro("api", &Resposta::Api, OmitirVazio),
      Membro("enderecos", &Resposta::Enderecos, OmitirVazio), Membro("bloqueado", &Resposta::Bloqueado, OmitirVazio));
}

// ---- The event stream ---------------------------------------------------------------------

// A request naming this command turns its connection into a stream of events, one Evento per
// line, until either side closes it: no command of the table, which answers once and closes.
inline constexpr std::string_view ComandoAcompanhar = "acompanhar";

// One line of the stream. "evento" says which members it has (tangerinad(8) lists them): the
// whole state ("estado", the first line and the one after "atrasado"), or one change. Every
// line but "atrasado" has a number, one more than the line before it; "estado" has the number
// of the last change it includes.
struct Evento {
  std::optional<std::uint64_t> Numero;  // none only on "atrasado"
  std::string Tipo;
  std::int64_t Quando = 0;  // seconds since the Unix epoch
  std::string Situacao;     // Texto(Situacao)
  std::string Anterior;
  std::string Movimento;
  std::string Servidor;
  std::int64_t Desde = 0;  // seconds since the Unix epoch
  std::optional<bool> Bloqueado;
  std::string Problema;
  std::string ModoDNS;
  std::string Protecao;
  std::vector<std::string> Quem;
  std::string Saida;
  std::string Gateway;
  std::uint64_t Perdidos = 0;
};

inline auto MembrosJson(comum::json::Tipo<Evento>) {
  using namespace comum::json;
  return std::tuple(
      Membro("numero", &Evento::Numero, OmitirVazio), Membro("evento", &Evento::Tipo),
      Membro("quando", &Evento::Quando, OmitirVazio), Membro("situacao", &Evento::Situacao, OmitirVazio),
      Membro("anterior", &Evento::Anterior, OmitirVazio), Membro("movimento", &Evento::Movimento, OmitirVazio),
      Membro("servidor", &Evento::Servidor, OmitirVazio), Membro("desde", &Evento::Desde, OmitirVazio),
      Membro("bloqueado", &Evento::Bloqueado, OmitirVazio), Membro("problema", &Evento::Problema, OmitirVazio),
      Membro("modo_dns", &Evento::ModoDNS, OmitirVazio), Membro("protecao", &Evento::Protecao, OmitirVazio),
      Membro("quem", &Evento::Quem, OmitirVazio), Membro("saida", &Evento::Saida, OmitirVazio),
      Membro("gateway", &Evento::Gateway, OmitirVazio), Membro("perdidos", &Evento::Perdidos, OmitirVazio));
}

// ---- Byte streams -------------------------------------------------------------------------

// The peer ended the stream (its text is the one the client shows for a daemon that hung up).
inline const comum::Erro ErrFimDoFluxo{"EOF"};
// A read or write did not finish before the connection's deadline.
inline const comum::Erro ErrPrazoEsgotado{"tempo esgotado na conexão"};
// The connection was closed on this side.
inline const comum::Erro ErrConexaoFechada{"conexão fechada"};

// Where bytes come from. Ler returns at least one byte, or an error (ErrFimDoFluxo at the end).
class Fonte {
 public:
  virtual ~Fonte() = default;
  virtual comum::Resultado<std::size_t> Ler(std::span<char> destino) = 0;
};

// Where bytes go. Escrever writes everything or fails.
class Escritor {
 public:
  virtual ~Escritor() = default;
  virtual comum::Resultado<void> Escrever(std::string_view dados) = 0;
};

// A fixed-size buffer in front of a Fonte.
class LeitorBufferizado {
 public:
  explicit LeitorBufferizado(Fonte& fonte, std::size_t tamanho = TamanhoDoBuffer);

  // The buffered bytes not consumed yet.
  std::string_view Disponivel() const { return {buffer_.get() + inicio_, fim_ - inicio_}; }
  void Consumir(std::size_t n) { inicio_ += n; }
  // Reads more from the source when the buffer is empty; an error once the source fails.
  comum::Resultado<void> Encher();

 private:
  Fonte& fonte_;
  // Left uninitialised: a connection that sends a short request touches one page of it.
  std::unique_ptr<char[]> buffer_;
  std::size_t tamanho_;
  std::size_t inicio_ = 0;
  std::size_t fim_ = 0;
};

// A connected Unix stream socket with one deadline for every read and write. Owns the
// descriptor; closing it is the destructor's job (or Fechar's).
class ConexaoUnix : public Fonte, public Escritor {
 public:
  using Relogio = std::chrono::steady_clock;

  // Takes ownership of `descritor` and makes it non-blocking.
  explicit ConexaoUnix(int descritor);
  ConexaoUnix(ConexaoUnix&& outra) noexcept;
  ConexaoUnix& operator=(ConexaoUnix&& outra) noexcept;
  ConexaoUnix(const ConexaoUnix&) = delete;
  ConexaoUnix& operator=(const ConexaoUnix&) = delete;
  ~ConexaoUnix() override;

  // Connects to the socket at `caminho`, giving up after `limite`. A failure carries the
  // system's error code (comum::FalhouCom), or is ErrPrazoEsgotado when the time ran out.
  static comum::Resultado<ConexaoUnix> Conectar(const std::string& caminho, std::chrono::milliseconds limite);

  // Every later read and write fails with ErrPrazoEsgotado once `prazo` has passed.
  void DefinirPrazo(Relogio::time_point prazo) { prazo_ = prazo; }

  comum::Resultado<std::size_t> Ler(std::span<char> destino) override;
  // Never raises SIGPIPE: a vanished peer is an error like any other.
  comum::Resultado<void> Escrever(std::string_view dados) override;

  void Fechar();
  int Descritor() const { return fd_; }

 private:
  // Waits until the descriptor is ready for `eventos` or the deadline passes.
  comum::Resultado<void> esperar(short eventos);

  int fd_ = -1;
  Relogio::time_point prazo_ = Relogio::time_point::max();
};

// ---- The four functions of the protocol ---------------------------------------------------

// Encodes the record, appends a line feed and hands the whole line to `escritor` in one call.
comum::Resultado<void> Escrever(Escritor& escritor, const Pedido& pedido);
comum::Resultado<void> Escrever(Escritor& escritor, const Resposta& resposta);
comum::Resultado<void> Escrever(Escritor& escritor, const Evento& evento);

// Daemon side: one line, decoded and checked for the protocol version.
comum::Resultado<Pedido> LerPedido(LeitorBufferizado& leitor);
// Client side: one line, decoded; its version is not checked.
comum::Resultado<Resposta> LerResposta(LeitorBufferizado& leitor);
// Watcher side: one line of the stream. A refusal (an answer with "erro" instead of the first
// state) fails with the daemon's text; the end of the stream is ErrFimDoFluxo.
comum::Resultado<Evento> LerEvento(LeitorBufferizado& leitor);
// The same for one line already read, for a watcher with a reading loop of its own.
comum::Resultado<Evento> EventoDaLinha(std::string_view linha);

}  // namespace protocolo
