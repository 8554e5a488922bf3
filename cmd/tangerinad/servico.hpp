#pragma once
// The daemon's service record: the connection's situation under its lock, and the handlers
// that the request loop calls, one per command.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ajustes/ajustes.hpp"
#include "bloqueio/bloqueio.hpp"
#include "comum/caminhos.hpp"
#include "desconexoes.hpp"
#include "eventos.hpp"
#include "exclusao.hpp"
#include "fila.hpp"
#include "guardiao.hpp"
#include "guardado.hpp"
#include "maquina.hpp"
#include "protocolo/protocolo.hpp"
#include "transicoes.hpp"
#include "tunel/tunel.hpp"

namespace tangerinad {

class Vigilancia;
class VigiaDoBloqueio;

// How long one connection may take, reading, handling and answering included.
inline constexpr std::chrono::seconds PrazoDeAtendimento{120};

// The connection's situation as "status" reports it; its lock is held for a whole status
// answer, and by nothing that changes the machine.
struct Estado {
  protocolo::Situacao situacao = protocolo::Situacao::Desligado;
  std::chrono::steady_clock::time_point desde = std::chrono::steady_clock::now();
  std::string servidor;
  // The blocked policy our table holds while there is no tunnel; none otherwise.
  std::optional<bloqueio::Bloqueado> bloqueioSemTunel;

  // The move itself, for Servico::trocar: logs "situação: A -> B" and restarts `desde`.
  // "desligando" keeps the server name of the connection being taken down.
  void Trocar(protocolo::Situacao nova, const std::string& nomeDoServidor);
};

// The operations on the connection, under a lock of their own: the watch asks it on every batch
// of news and never waits behind a status answer.
struct Operacoes {
  // Counts the accepted "conectar" and "desconectar" requests: an operation that finds it moved
  // on when it ends was overtaken by a newer one and leaves the situation to it.
  std::uint64_t geracao = 0;
  // The watch that keeps the current connection working (vigilancia.hpp), if any.
  std::shared_ptr<Vigilancia> vigilancia;
  // The watch that keeps the blocked policy in place while there is no tunnel, if any.
  std::shared_ptr<VigiaDoBloqueio> vigiaDoBloqueio;
  // Stops both, and with them any attempt to raise a dead tunnel again.
  void PararVigilancia();
};

// A change of the connection's situation and what goes with it; every change passes through
// Servico::trocar.
struct Troca {
  Movimento movimento = Movimento::Desligar;
  std::string servidor = {};
  // Only while no operation newer than the one with this count was accepted.
  std::optional<std::uint64_t> seAinda = std::nullopt;
  // An operation begins: it is counted (so that any older one still running leaves the
  // situation to it), the watch of the connection before it stops, and it draws its turn on
  // the machine.
  bool abre = false;
  // The wish to be connected, written (true) or withdrawn (false) with the move.
  std::optional<bool> vontade = std::nullopt;
  // The connection this handle raised is watched from now on; the caller holds the turn.
  const tunel::Tunel* vigiar = nullptr;
};

// What came of a Troca: whether it moved; the situation and server as they are after it (for
// the answer); the count of the operation it opened, or the current one; and the opened
// operation's turn.
struct Trocada {
  bool moveu = false;
  protocolo::Situacao situacao = protocolo::Situacao::Desligado;
  std::string servidor;
  std::uint64_t geracao = 0;
  Fila::Bilhete vez;
  // The wish could not be recorded (or withdrawn): what a restart will do wrong, for the answer.
  std::string avisoDaVontade;
};

class Servico {
 public:
  explicit Servico(comum::Caminhos caminhosDoServico = {}, Maquina maquinaDoServico = MaquinaReal())
      : caminhos(std::move(caminhosDoServico)), maquina(std::move(maquinaDoServico)) {
    guardiao.AoReparar = [this](const std::vector<std::string>& quem) {
      eventos.Reparou(tunel::Protecao::Bloqueio, quem);
    };
  }

  // Where the key, the stored connection, the markers and the resolver file are; fixed for the
  // whole run.
  const comum::Caminhos caminhos;
  // What every handler, tunnel and watch of this service works on the machine through.
  const Maquina maquina;
  // The policy in force and the one watch that keeps our table holding it (guardiao.hpp):
  // everything this service puts in our table goes through it.
  Guardiao guardiao{maquina};

  // Serves the one request of an accepted connection, taking ownership of the descriptor and
  // closing it: `lido` is what the request loop already read from it, and the answer must be
  // written before `prazo`.
  void atender(int conexao, std::string lido, std::chrono::steady_clock::time_point prazo);
  // The answer for the request `leitor` brings, read, logged and handled; `socket` is the
  // connection it came on (none, -1, for an answer the request loop gives itself), asked who
  // sent it only by the command that needs to know.
  protocolo::Resposta responder(protocolo::LeitorBufferizado& leitor, int socket = -1);
  // The answer for one request that was read and accepted: the command table.
  protocolo::Resposta despachar(const protocolo::Pedido& pedido, int socket = -1);

  // Handlers of the command table; each returns a complete answer.
  protocolo::Resposta status();
  protocolo::Resposta diagnostico();
  protocolo::Resposta chavePublica();
  protocolo::Resposta conectar(const protocolo::Pedido& pedido);
  protocolo::Resposta desconectar();
  // "servico": the service our client may reach and, while blocked, where (servico_api.cpp).
  protocolo::Resposta servicoDaApi();
  // "fora": the process that asked, and no other, moved outside the tunnel (fora.cpp).
  protocolo::Resposta fora(const Par* par);
  // While the machine is blocked with no tunnel: the policy in place, with the service's
  // addresses our client must use. None while connected, connecting, or not blocked.
  std::optional<bloqueio::Bloqueado> bloqueioSemTunel();
  // The service the blocked policy lets through (the Api setting).
  ajustes::EnderecoDaApi apiLiberada();

  // For the request loop: hands the connection of a "desconectar" to a tear-down still
  // waiting, which answers it, when that needs no waiting (desconexoes.hpp); false otherwise.
  bool juntarDesconexao(int conexao, std::chrono::steady_clock::time_point prazo);

  // The steps of start-up and stop that belong to the connection's life:
  // undoes what an earlier run left applied (before the socket exists),
  void recuperarSessaoAnterior();
  // reconnects when the daemon stopped while connected (its own task, beside the accept loop),
  void retomarSeEstavaConectado();
  // and takes the tunnel down before the process ends on a signal.
  void desmontarAoSair();
  // After a resume that did not reconnect: the firewall a crashed run left, kept for the
  // reconnection, goes (unless a newer connection owns it), or becomes the blocked policy when
  // the settings ask for blocking whenever not connected.
  void desistirDoBloqueio();
  // With ConectarAoIniciar: connects with the stored connection at start, even without the
  // wish, and tries again with growing pauses while the setting holds and no other operation
  // came. Its own task.
  void conectarAoIniciar();

  // The settings (/etc/tangerinad.conf): read at start, before the recovery, and again on a
  // reload, which also puts the blocked policy in place or takes it away when there is no
  // tunnel, and rewrites the early-boot rules.
  void carregarAjustes();
  void recarregarAjustes();
  ajustes::Ajustes ajustesAgora();


  // A handle for one operation on the tunnel, over the home route as it is right now (of the
  // family given: the server's, for a bring-up). Never fails: without a home route the bring-up
  // fails later, at the escape route.
  tunel::Tunel novoTunel();
  tunel::Tunel novoTunel(comum::Familia familia);

  // The situation, reachable only while holding its lock; never held while the machine is being
  // changed.
  Guardado<Estado> estado;
  // The operations' count and the watch. When both locks are held, this one is taken first.
  Guardado<Operacoes> operacoes;
  // The event stream: told of every change where it happens, while the state's lock is held.
  Publicador eventos;

  // The one way the situation changes: checks the operation's count and the move's table, and
  // makes the move with all that goes with it in one hold of both locks (the watch, once
  // started, runs on its own).
  Trocada trocar(Troca troca);

 private:
  // The bring-up's steps on the machine, holding the turn `vez`: the tunnel raised (after taking
  // down a connection still held "com problema"), and the outcome committed to the situation,
  // the intent marker and the watch.
  // A failed bring-up keeps the firewall when `manterBloqueio` (the blocked policy replaces it).
  std::pair<tunel::Tunel, comum::Resultado<void>> subir(Fila::Bilhete& vez, tunel::Config cfg, bool manterBloqueio);
  protocolo::Resposta confirmar(Fila::Bilhete& vez, std::uint64_t minhaGeracao, tunel::Tunel t,
                                const comum::Resultado<void>& subiu, const std::string& nomeDoServidor);

  // The handle for an operation that holds the turn `vez`: the one that raised the current
  // connection (so that its tear-down also removes the escape route it added), or a new one.
  tunel::Tunel tomarTunel(Fila::Bilhete& vez);
  // Keeps the handle that raised the connection, for the operation after this one.
  void guardarTunel(Fila::Bilhete& vez, tunel::Tunel t);
  // The handle that raised the current connection, if any, for an operation that holds `vez`.
  tunel::Tunel* tunelDaVez(Fila::Bilhete& vez);
  // Waits for a turn on the machine and gives the generation it was drawn at; false when an
  // operation accepted meanwhile moved on (that one decides the machine's state itself).
  bool vezSemOperacaoNova(Fila::Bilhete& vez, std::uint64_t& geracao);

  // Starts the watch of the connection raised by operation `geracaoDaConexao`, on a task of its
  // own; the caller holds the turn and neither lock.
  void iniciarVigilancia(std::uint64_t geracaoDaConexao, const std::string& nomeDoServidor,
                         const tunel::Tunel& conexao);
  // The watch's reactions take the turn and the handle like any operation.
  friend class Vigilancia;
  friend class VigiaDoBloqueio;

  // Whether the machine is to be blocked while there is no tunnel: always with BloqueioSempre,
  // and also while the wish to be connected stands when `comVontade`.
  bool querBloqueio(bool comVontade);
  // Holding the turn `vez` for the operation counted `geracao`: puts the blocked policy in place
  // of whatever our table holds, in one transaction, and keeps it there with a watch of its own
  // unless the daemon is stopping (`vigiar` false). False when the firewall refused it.
  bool bloquearSemTunel(Fila::Bilhete& vez, std::uint64_t geracao, bool vigiar = true);
  // Holding the turn: the blocked policy goes, with its watch.
  void liberarBloqueio(Fila::Bilhete& vez);
  // Removes our table if the kernel holds it; the log line says what the machine does now.
  void retirarBloqueio(std::string_view eAgora);
  // The policy for the settings and the network as they are now, with the service's addresses
  // of the last lookup (or the address the Api setting names).
  bloqueio::Bloqueado montarBloqueio();
  // Looks the service's name up from the policy's resolvers, the one query it lets out
  // (marked), and puts the answer in it; false, logged, when the lookup failed. Nothing to look
  // up is success.
  bool consultarServico(bloqueio::Bloqueado& b);
  // Holding the turn: the policy in force, in one transaction, recorded for status and the
  // early-boot rules.
  comum::Resultado<void> aplicarBloqueio(const bloqueio::Bloqueado& b);
  // Holding the turn, for the watch: the policy made afresh (the lookup included) and put in
  // place when it differs from the one there. False when the lookup failed.
  bool renovarBloqueio();
  // A server's name that the system could not look up while our table is up: asked of the
  // network's resolvers directly, marked, as the blocked policy lets out. `resolvido` otherwise.
  comum::Resultado<comum::Endereco> servidorPelaConsultaMarcada(const comum::Endpoint& endpoint,
                                                                comum::Resultado<comum::Endereco> resolvido);
  // The early-boot rules: written while the settings ask for blocking at boot, removed otherwise.
  void atualizarArquivoDeBoot();
  // The watch of the blocked policy, started holding the turn.
  void vigiarBloqueio(std::uint64_t geracao, bool consultaPendente);

  // The connection of the start is being tried again (ConectarAoIniciar): the machine stays
  // blocked between attempts, and a reload wakes the pause to look at the setting again.
  std::atomic<bool> conectandoAoIniciar_{false};
  std::mutex muEspera_;
  std::condition_variable esperaAoIniciar_;
  // Takes the turn: the blocked policy put in place unless a tunnel is up, or an operation came.
  void bloquearSeSemTunel();
  // Whether the start keeps the machine blocked: BloqueioSempre, or a connection at start.
  bool bloquearAoIniciar();

  Guardado<ajustes::Ajustes> ajustes_;
  // The service's addresses from the last lookup that worked, for the next policy while no
  // lookup can be made (a stop while connected).
  Guardado<std::vector<comum::Endereco>> ultimosEnderecos_;

  // The turn for work on the machine (see fila.hpp); never waited for while holding a lock.
  Fila fila;
  // Reached only through tomarTunel and guardarTunel, while holding the turn.
  std::optional<tunel::Tunel> tunelAtual;

  // A burst of "desconectar" shares one tear-down (desconexoes.hpp).
  Desconexoes desconexoes;

  // Serialises the making of the device key, so two first "chave" requests make one key.
  std::mutex muChave;
};

}  // namespace tangerinad
