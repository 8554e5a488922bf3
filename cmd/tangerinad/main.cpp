// tangerinad: the privileged half of Tangerina. Start-up, the accept loop and the orderly stop.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

#include "conexao_guardada.hpp"
#include "escutar.hpp"
#include "laco.hpp"
#include "comum/registro.hpp"
#include "servico.hpp"
#include "tarefas.hpp"

using namespace tangerinad;

namespace {

// Many clients at once each hold a descriptor; allow as many as the administrator does.
void elevarLimiteDeDescritores() {
  rlimit limite{};
  if (::getrlimit(RLIMIT_NOFILE, &limite) == 0 && limite.rlim_cur < limite.rlim_max) {
    limite.rlim_cur = limite.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limite);
  }
}

const char* nomeDoSinal(int sinal) {
  switch (sinal) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    default: return "signal";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Opcoes opcoes = lerLinhaDeComando(argc, argv);
  // Blocked before anything else happens, so every task inherits the mask and a stop that
  // arrives during the recovery, or between the readiness notice and the signal task, waits
  // for that task instead of killing the process with the socket (or a half-undone tunnel)
  // in place. Programs this daemon runs start with an empty mask of their own.
  sigset_t sinais;
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGTERM);
  sigaddset(&sinais, SIGINT);
  // A reload (systemctl reload) rereads the settings; it must never end the process.
  sigaddset(&sinais, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);
  // Writes to a client that vanished, or to a log reader that went away, report an error
  // instead of killing the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  elevarLimiteDeDescritores();
  // Handler threads come and go; left alone, glibc gives threads that overlap arenas of their
  // own, and a daemon that runs for months creeps upward in steps. Two arenas keep the
  // handlers from queueing on one lock and the memory flat. An administrator's own setting
  // (MALLOC_ARENA_MAX in the unit's environment) is left to rule.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);

  // Made once and never freed: every task keeps a reference until the process ends.
  static Servico& servico = *new Servico(opcoes.caminhos);
  // Before anything is read from it, the resume's stored connection included.
  apertarConfiguracao(opcoes.caminhos);
  // The recovery keeps or lifts a block by them.
  servico.carregarAjustes();
  // Before any policy reaches the firewall, which names the cgroup only once it exists.
  if (auto ok = servico.maquina.prepararExclusao(); !ok) {
    comum::registrar("programas fora do túnel indisponíveis: {}", ok.error().Texto());
  }
  servico.recuperarSessaoAnterior();

  auto ouvinte = escutar(opcoes.caminhos.Socket);
  if (!ouvinte) {
    comum::registrar("não consegui abrir o socket: {}", ouvinte.error().Texto());
    return 1;
  }
  static Ouvinte& escuta = **ouvinte;
  avisarSystemdPronto();
  comum::registrar("escutando em {}", opcoes.caminhos.Socket);

  if (auto r = iniciarTarefa([] { servico.retomarSeEstavaConectado(); }); !r) {
    comum::registrar("não consegui iniciar a retomada: {}", r.error().Texto());
    servico.desistirDoBloqueio();
  }
  static std::atomic<bool> parandoPorSinal{false};
  auto sinal = iniciarTarefa([sinais] {
    int recebido = 0;
    for (;;) {
      if (sigwait(&sinais, &recebido) != 0) continue;
      if (recebido != SIGHUP) break;
      // On a task of its own: a stop that comes during the reload is still seen at once.
      if (auto r = iniciarTarefa([] { servico.recarregarAjustes(); }); !r) {
        comum::registrar("não consegui reler os ajustes: {}", r.error().Texto());
      }
    }
    parandoPorSinal = true;
    comum::registrar("recebi {}; desconectando antes de sair", nomeDoSinal(recebido));
    servico.desmontarAoSair();
    // Watchers get the last changes, then the end of the stream.
    servico.eventos.Encerrar(std::chrono::seconds(1));
    escuta.Fechar();
    (void)comum::RemoverSeExistir(escuta.Caminho());
    // Connections still being served and the resume task are not waited for.
    std::_Exit(0);
  });
  if (!sinal) {
    // Without the signal task a stop would never be noticed; let signals act by default.
    comum::registrar("não consegui iniciar a tarefa de sinais: {}", sinal.error().Texto());
    pthread_sigmask(SIG_UNBLOCK, &sinais, nullptr);
  }

  lacoDeAceitacao(servico, escuta);
  // A stop on a signal belongs to the signal task, which ends the process itself once the
  // socket is gone; returning from here would race it to the exit.
  while (parandoPorSinal) ::pause();
  ouvinte->reset();
  return 0;
}
