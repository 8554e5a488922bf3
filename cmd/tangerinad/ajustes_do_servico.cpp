// The settings in the daemon's life: read at start and on reload, and what a reload changes on
// the machine at once (the blocked policy while there is no tunnel, the early-boot rules).

#include "comum/registro.hpp"
#include "servico.hpp"

namespace tangerinad {

namespace {

const char* simOuNao(bool valor) { return valor ? "sim" : "nao"; }

// One line when anything differs from the defaults: a machine without settings logs as before.
void registrarAjustes(const ajustes::Ajustes& a) {
  if (a == ajustes::Ajustes{}) return;
  comum::registrar("ajustes: BloqueioSempre={} ConectarAoIniciar={} Api={}", simOuNao(a.BloqueioSempre),
                   simOuNao(a.ConectarAoIniciar), a.Api.Url);
}

}  // namespace

void Servico::carregarAjustes() {
  const ajustes::Ajustes lidos = ajustes::Carregar(ajustes::Caminho, std::nullopt);
  *ajustes_.Travar() = lidos;
  registrarAjustes(lidos);
  // Rules left for a boot that no setting asks for any more go at once; new ones are written
  // when the policy is first put in place, with the service's addresses looked up.
  if (!lidos.BloqueioNoBoot()) atualizarArquivoDeBoot();
}

void Servico::recarregarAjustes() {
  const ajustes::Ajustes antes = ajustesAgora();
  const ajustes::Ajustes lidos = ajustes::Carregar(ajustes::Caminho, antes);
  {
    // Under the pause's mutex, so the start's tries cannot miss the new settings between their
    // check and their wait.
    std::lock_guard<std::mutex> trava(muEspera_);
    *ajustes_.Travar() = lidos;
  }
  comum::registrar("ajustes relidos");
  eventos.AjustesRelidos();
  registrarAjustes(lidos);
  esperaAoIniciar_.notify_all();

  Fila::Bilhete vez;
  std::uint64_t geracao = 0;
  // An operation accepted meanwhile decides the machine's state itself, with these settings.
  if (vezSemOperacaoNova(vez, geracao)) {
    const tunel::Tunel* t = tunelDaVez(vez);
    const bool semTunel = t == nullptr || !t->Aplicado();
    if (semTunel) {
      if (querBloqueio(false)) {
        if (antes != lidos || !bloqueioSemTunel()) (void)bloquearSemTunel(vez, geracao);
      } else if (bloqueioSemTunel()) {
        liberarBloqueio(vez);
      }
    }
  }
  atualizarArquivoDeBoot();
}

}  // namespace tangerinad
