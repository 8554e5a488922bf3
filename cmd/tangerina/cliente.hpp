#pragma once
// The command-line client: argument scan and dispatch, the commands, text and JSON output, and
// the one table that turns every failure into a message for the user.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/api.hpp"
#include "comum/comum.hpp"
#include "conta/conta.hpp"
#include "protocolo/protocolo.hpp"

namespace tangerina {

// Set once by the argument scan, only read afterwards.
extern bool modoJson;
extern std::string pedidoServidor;

// Made from the table of commands (comandos.hpp).
const std::string& textoDeAjuda();

// What the arguments asked for.
struct Varredura {
  bool ajuda = false;
  bool json = false;
  std::string servidor;
  std::string comando;
};
Varredura varrer(const std::vector<std::string>& args);

// Scans the arguments, runs the command and gives the exit status: 0 done, 1 failed (already
// reported), 2 unknown command.
int principal(const std::vector<std::string>& args);

// What every command prints in JSON mode.
struct saidaJson {
  bool Ok = true;
  std::string Situacao;
  std::string Servidor;
  std::int64_t DesdeSegundos = 0;
  std::int64_t RecebidoBytes = 0;
  std::string Email;
  std::string Erro;
  // "status": the machine is blocked with no tunnel; left out otherwise.
  bool Bloqueado = false;
};
inline auto MembrosJson(comum::json::Tipo<saidaJson>) {
  using namespace comum::json;
  return std::tuple(Membro("ok", &saidaJson::Ok), Membro("situacao", &saidaJson::Situacao, OmitirVazio),
                    Membro("servidor", &saidaJson::Servidor, OmitirVazio),
                    Membro("desde_segundos", &saidaJson::DesdeSegundos, OmitirVazio),
                    Membro("recebido_bytes", &saidaJson::RecebidoBytes, OmitirVazio),
                    Membro("email", &saidaJson::Email, OmitirVazio), Membro("erro", &saidaJson::Erro, OmitirVazio),
                    Membro("bloqueado", &saidaJson::Bloqueado, OmitirVazio));
}

// Standard output (a failed write is the caller's failure) and standard error.
comum::Resultado<void> escreverSaida(std::string_view texto);
// Text for people on standard output. Only JSON, which scripts depend on, turns a failed write
// into the command's failure; a line the user cannot see must not undo or fail the work itself.
void imprimir(std::string_view texto);
void escreverErro(std::string_view texto);
// One compact line of JSON on standard output.
comum::Resultado<void> escreverJson(const saidaJson& saida);

inline const comum::Erro errSemPermissaoNoSocket{"sem permissão no socket"};
inline const comum::Erro errServicoNaoEstaRodando{"serviço não está rodando"};

// The message the user sees for a failure.
std::string mensagemPara(const comum::Erro& erro);
// Prints that message: on standard error, or as JSON on standard output.
void reportar(const comum::Erro& erro);
// The login name of the user running the client, for the message that tells how to join the group.
std::string usuarioAtual();

// A connection to the daemon's socket, or the failure the user is told about.
comum::Resultado<protocolo::ConexaoUnix> conectarAoServico(std::chrono::milliseconds limite);
// One request to the daemon: 5 seconds to connect, then 90 seconds for the whole exchange.
// A daemon answer with "ok" false and a text fails with that text.
comum::Resultado<protocolo::Resposta> pedir(protocolo::Pedido pedido);
// The same within other limits.
comum::Resultado<protocolo::Resposta> pedir(protocolo::Pedido pedido, std::chrono::milliseconds paraConectar,
                                            std::chrono::milliseconds daTroca);
// The daemon's status, for the commands that go on either way: nothing when it cannot be had.
std::optional<protocolo::Resposta> statusDoDaemon();
inline bool conectado(const protocolo::Resposta& status) {
  return protocolo::SituacaoDoTexto(status.Situacao) == protocolo::Situacao::Conectado;
}

// When a command asks the daemon where the service is. That costs a request every command would
// otherwise not make, so it is asked only with reason to think the machine is blocked.
enum class PerguntaAoDaemon {
  Agora,         // the daemon's status said blocked
  SeFaltarRede,  // once, after a call that got no answer; the call is then made again
  Nunca,
};
// A client of the service's API for one command. While the machine is blocked, it calls the
// service at the addresses the daemon lets through; a daemon that cannot tell leaves it as
// api::Novo() makes it, without a word.
api::Cliente clienteDaApi(PerguntaAoDaemon quando);

// "45s", "2min", "1h01".
std::string duracao(std::int64_t segundos);
// "1023 B", "1 kB", "1,5 MB", "1,0 GB".
std::string tamanho(std::int64_t bytes);

// The server the user named (by code, id or city), or the heaviest of the preferred tier.
comum::Resultado<api::Servidor> escolherServidor(const std::vector<api::Servidor>& lista, std::string_view desejo);
// "cheio" or "no ar".
std::string situacao(const api::Servidor& servidor);
// The text table of servidores, heading included.
std::string tabelaDeServidores(const std::vector<api::Servidor>& lista);

// Standard input, line by line, through one buffer shared by every prompt.
inline const comum::Erro errEntradaTerminou{"a entrada terminou antes do fim da linha"};
class LeitorDeLinhas {
 public:
  LeitorDeLinhas(int descritor, std::size_t tamanho);
  // The next line with its line feed; errEntradaTerminou when the input ends before one.
  comum::Resultado<std::string> LerLinha();

 private:
  int fd_;
  std::string buffer_;
  std::size_t inicio_ = 0;
  std::size_t fim_ = 0;
};

// The commands.
comum::Resultado<void> entrar(api::Prazo prazo);
comum::Resultado<void> sair(api::Prazo prazo);
comum::Resultado<void> conectar(api::Prazo prazo, std::string_view desejo);
comum::Resultado<void> servidores(api::Prazo prazo);
comum::Resultado<void> status();
comum::Resultado<void> desconectar();
// Until interrupted; fails when the daemon goes away.
comum::Resultado<void> eventos();

}  // namespace tangerina
