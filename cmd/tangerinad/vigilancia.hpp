#pragma once
// Keeping a raised connection working on a machine that changes under it: another network, a
// tunnel that died, DNS rewritten by another program, a resolver that restarted, a server that
// stopped answering. (Our firewall table is kept by the policy's keeper, guardiao.hpp.) One watch per
// connection, on a task of its own, started by the bring-up and stopped by whatever ends the
// connection.
//
// The watch hands each batch of news to the steps of the connection that said they follow it
// (tunel::Passo::OQueVigiar), in the list's order. Every step has
// the same kind of limiter (comum::Limitador). A reaction never sleeps: a repair that must wait
// (a tunnel that cannot be raised yet, a fight over the table) stays pending and the watch asks
// its source to wake it when the limiter allows, reading news in between. Each reaction takes
// the turn on the machine (see fila.hpp) like any operation, so it never interleaves with a
// bring-up or tear-down, and gives up as soon as a newer operation was accepted.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comum/limitador.hpp"
#include "fila.hpp"
#include "silencio.hpp"
#include "tunel/tunel.hpp"
#include "vigia/vigia.hpp"

namespace tangerinad {

class Servico;

// The home route to send the escape route through: among the main table's routes of the
// server's family, the default route with the lowest metric that has a gateway and does not go
// through the tunnel (its device, or a gateway that is one of the tunnel's own addresses).
std::optional<tunel::RotaCasa> escolherRotaDeCasa(const std::vector<vigia::Rota>& rotas,
                                                  const std::vector<std::string>& nomes,  // device of each route
                                                  const tunel::Config& conexao);

// Rewrites that another program may force on /etc/resolv.conf within `JanelaDeReescritas` before
// we stop answering them; once the window has room again, the tunnel's file goes back, so a
// burst of renewals does not leave DNS broken for the rest of the connection.
inline constexpr std::size_t ReescritasPermitidas = 5;
inline constexpr std::chrono::seconds JanelaDeReescritas{30};
// Times the table may be put back within `JanelaDeReposicoes` before we wait: two programs
// fighting over the ruleset must not make either spin.
inline constexpr std::size_t ReposicoesPermitidas = 10;
inline constexpr std::chrono::seconds JanelaDeReposicoes{10};
// The longest pause between two attempts to raise a dead tunnel again (or any other repair
// that keeps failing).
inline constexpr std::chrono::seconds PausaMaxima{60};

// How often each protection may be repaired, and how long a failed repair waits.
comum::Limitador::Regra RegraDe(tunel::Protecao qual);

class Vigilancia {
 public:
  // `geracao` is the service's count of accepted operations when the connection came up.
  Vigilancia(Servico& servico, std::uint64_t geracao, std::string servidor, std::unique_ptr<vigia::Fonte> fonte,
             const tunel::Tunel& conexao);

  // What to follow for a connection: what its steps say may undo them, and the clock.
  static vigia::Opcoes OpcoesPara(const tunel::Vigiado& vigiado);

  // The task's body: returns once stopped or overtaken.
  void Rodar();
  // From any task; idempotent.
  void Parar() { fonte_->Parar(); }
  // From any task: the exclusion's cgroup may be new, so its routing is pointed again (it is made
  // only while the cgroup exists). Returns once the watch did it, or after `limite`.
  void ExclusaoMudou(std::chrono::milliseconds limite);

 private:
  using Limitador = comum::Limitador;

  // One protection of the connection as the watch keeps it.
  struct Cuidado {
    tunel::Protecao qual;
    tunel::Vigiado vigiado;
    comum::Limitador limite;
    bool pendente = false;  // news came, or a repair must be tried again
    int tentativas = 0;     // failed attempts in a row (the interface's, for the log)
  };

  bool aoVigiar(const vigia::Ocorrencias& o);
  bool concerne(const Cuidado& c, const vigia::Ocorrencias& o) const;
  // Whether a pending protection has anything to do right now, worth a turn on the machine.
  bool podeAgir(Cuidado& c, Limitador::Instante agora);
  // Takes the turn on the machine and gives the connection's handle, unless a newer operation
  // was accepted (then nothing).
  tunel::Tunel* tomarAVez(Fila::Bilhete& vez);
  bool aindaEhMinha();
  // Each returns false when the connection is no longer this watch's.
  bool manterInterface(tunel::Tunel& t, Cuidado& c, Limitador::Instante agora);
  // The way home of one family as the main table says right now, with the routes it was
  // chosen from.
  struct CasaLida {
    std::vector<vigia::Rota> rotas;
    std::vector<std::string> nomes;  // of each route's interface
    std::optional<tunel::RotaCasa> casa;
  };
  comum::Resultado<CasaLida> lerCasa(int familia, const tunel::Config& conexao);
  // On route news: the escape route and the exclusion's table follow home's default routes.
  void manterRotasDeCasa(tunel::Tunel& t, Cuidado& c, Limitador::Instante agora);
  // True when it moved the escape route (and with it the exclusion's table).
  bool manterEscape(tunel::Tunel& t, Cuidado& c, Limitador::Instante agora, const CasaLida& lida);
  // The table of the programs run outside the tunnel follows home's default route of each
  // family (IPv4, IPv6), not only of the server's.
  void manterExclusao(tunel::Tunel& t, const std::array<std::optional<tunel::RotaCasa>, 2>& casas,
                      bool acabouDeApontar);
  // Whether our rule for the exclusion's table is missing from a family that has a way home.
  bool faltaRegraDaExclusao(const std::array<std::optional<tunel::RotaCasa>, 2>& casas);
  // After a change of network: WireGuard may have followed the tunnel's own packets into the
  // tunnel; the peer's endpoint goes back to the server's address.
  void repararEndpointDoPar(tunel::Tunel& t);
  void manterDns(tunel::Tunel& t, Cuidado& c, bool servicoReiniciou, Limitador::Instante agora);
  // Asks the source to wake the watch when the first pending repair may be tried.
  void agendar(Limitador::Instante agora);
  // One look at the counters: "conectado" <-> "com problema" when the server goes silent or
  // comes back. Takes no turn: it changes nothing on the machine.
  void vigiarSilencio();

  Servico& servico_;
  const std::uint64_t geracao_;
  const std::string servidor_;
  std::unique_ptr<vigia::Fonte> fonte_;
  std::vector<Cuidado> cuidados_;

  bool religando_ = false;  // the interface is gone and is being raised again
  std::optional<tunel::RotaCasa> ultimaRota_;
  // Home's default route of IPv4 and IPv6 when the exclusion's table was last pointed at them;
  // nothing yet: the first news points it once more.
  std::optional<std::array<std::optional<tunel::RotaCasa>, 2>> casaDaExclusao_;
  bool desistiuDoDns_ = false;  // backing off from a fight over the resolver file
  bool avisouLink_ = false;

  // ExclusaoMudou's requests, and how many the loop has handled.
  std::mutex muExclusao_;
  std::condition_variable cvExclusao_;
  std::uint64_t exclusaoPedida_ = 0;
  std::uint64_t exclusaoAtendida_ = 0;

  Silencio silencio_;
  std::optional<std::int64_t> enviadoPelaInterface_;
};

}  // namespace tangerinad
