// The connection's part in the daemon's start and stop: undoing what a crashed run left, resuming
// a connection the daemon stopped in the middle of, and taking the tunnel down before exiting.

#include <sys/stat.h>

#include <algorithm>

#include "bloqueio/bloqueio.hpp"
#include "comum/arquivos.hpp"
#include "comum/registro.hpp"
#include "servico.hpp"
#include "vigilancia.hpp"

namespace tangerinad {

namespace {

// A marker file counts when something is there, a link to nothing excepted.
bool haArquivo(const std::string& caminho) {
  struct stat st {};
  return ::stat(caminho.c_str(), &st) == 0;
}

// What the resume task needs to reconnect; the same test it makes itself.
bool vaiReconectar(const comum::Caminhos& caminhos) {
  return haArquivo(caminhos.Vontade()) && haArquivo(caminhos.Conexao());
}

protocolo::Pedido pedidoDeConectar() {
  protocolo::Pedido pedido;
  pedido.Versao = protocolo::VersaoDoProtocolo;
  pedido.Comando = protocolo::Texto(protocolo::Comando::Conectar);
  return pedido;
}

}  // namespace

void Servico::recuperarSessaoAnterior() {
  Fila::Bilhete vez = fila.Senha();
  vez.Esperar();
  const dns::Pendencia pendente = dns::ModoPendente(caminhos);
  // The firewall of a run that died is still in the kernel, which is the only record of it.
  auto bloqueado = bloqueio::Ativo(maquina.nft);
  if (!bloqueado) comum::registrar("não consegui ver se há um bloqueio de tráfego: {}", bloqueado.error().Texto());
  if (pendente.Pendente) {
    comum::registrar("havia uma conexão anterior não encerrada (DNS em modo {}); desfazendo",
                     sistema::Rotulo(pendente.Modo));
  } else if (maquina.existeEnlace(tunel::Interface)) {
    // A run that died after creating the interface but before pointing DNS at it leaves no
    // marker; left alone, the interface would make the next bring-up fail.
    comum::registrar("havia uma conexão anterior não encerrada (a interface {} ainda existe); desfazendo", tunel::Interface);
  } else if (bloqueado.value_or(false)) {
    // A table that lets no server through is the blocked policy, left by a stop while the wish
    // stood or by the early-boot rules: no connection to undo, only a block to keep or lift.
    auto servidor = bloqueio::ServidorNaTabela(maquina.nft);
    if (servidor && !*servidor) {
      if (vaiReconectar(caminhos) || bloquearAoIniciar()) {
        comum::registrar("a rede estava bloqueada sem túnel; o bloqueio continua");
      } else if (auto ok = guardiao.Por(bloqueio::Livre{}); !ok) {
        comum::registrar("não consegui tirar o bloqueio de tráfego: {}", ok.error().Texto());
      } else {
        comum::registrar("bloqueio de tráfego retirado: nenhum ajuste pede a rede bloqueada sem túnel");
      }
      return;
    }
    comum::registrar("havia uma conexão anterior não encerrada (o bloqueio de tráfego ainda está no kernel); desfazendo");
  } else {
    return;
  }
  // The situation stays "desligado" and the wish to be connected stays, so the resume task may
  // reconnect right after. Until it does, the firewall stays too: nothing leaves in the clear
  // between this start and the reconnection (or the blocked policy that replaces it).
  const bool manter = bloqueado.value_or(false) && (vaiReconectar(caminhos) || bloquearAoIniciar());
  (void)novoTunel().Descer(manter ? tunel::ManterBloqueio::Sim : tunel::ManterBloqueio::Nao);
  if (manter) comum::registrar("o bloqueio de tráfego fica até a reconexão");
}

bool Servico::bloquearAoIniciar() {
  const ajustes::Ajustes a = ajustesAgora();
  return a.BloqueioSempre || (a.ConectarAoIniciar && haArquivo(caminhos.Conexao()));
}

void Servico::retomarSeEstavaConectado() {
  const bool aoIniciar = ajustesAgora().ConectarAoIniciar && haArquivo(caminhos.Conexao());
  if (vaiReconectar(caminhos)) {
    comum::registrar("a conexão estava ligada quando o serviço parou; reconectando");
    const protocolo::Resposta r = conectar(pedidoDeConectar());
    if (r.Ok) {
      comum::registrar("reconectado ({})", r.Servidor);
      return;
    }
    comum::registrar("não consegui reconectar agora: {}", r.Erro);
    if (!aoIniciar) {
      desistirDoBloqueio();
      return;
    }
  } else if (!aoIniciar) {
    // Nothing to connect: blocked from the start when the settings ask for it.
    if (querBloqueio(false)) bloquearSeSemTunel();
    return;
  }
  conectarAoIniciar();
}

void Servico::conectarAoIniciar() {
  conectandoAoIniciar_ = true;
  std::chrono::seconds pausa{1};
  for (;;) {
    comum::registrar("ConectarAoIniciar: conectando com a conexão guardada");
    // The attempt opens the operation right after this count; any other number after it means a
    // user's operation came (a "desconectar" overtaking the attempt makes it fail), and a user's
    // request always wins over these tries.
    const std::uint64_t antes = operacoes.Travar()->geracao;
    const protocolo::Resposta r = conectar(pedidoDeConectar());
    if (r.Ok) {
      comum::registrar("conectado ao iniciar ({})", r.Servidor);
      break;
    }
    const auto desistir = [&] {
      return !conectandoAoIniciar_ || !ajustesAgora().ConectarAoIniciar || operacoes.Travar()->geracao != antes + 1;
    };
    bool desistiu = desistir();
    if (!desistiu) {
      comum::registrar("não consegui conectar ao iniciar: {}; tento de novo em {} s", r.Erro, pausa.count());
      // Woken early by a reload or a user's operation.
      std::unique_lock<std::mutex> trava(muEspera_);
      desistiu = esperaAoIniciar_.wait_for(trava, pausa, desistir);
    }
    if (desistiu) {
      conectandoAoIniciar_ = false;
      // A user's operation decided the machine's state itself.
      if (operacoes.Travar()->geracao == antes + 1) desistirDoBloqueio();
      comum::registrar("ConectarAoIniciar: deixei de tentar");
      return;
    }
    pausa = std::min(pausa * 2, std::chrono::duration_cast<std::chrono::seconds>(PausaMaxima));
  }
  conectandoAoIniciar_ = false;
}

bool Servico::vezSemOperacaoNova(Fila::Bilhete& vez, std::uint64_t& geracao) {
  {
    auto o = operacoes.Travar();
    geracao = o->geracao;
    vez = fila.Senha();
  }
  vez.Esperar();
  return operacoes.Travar()->geracao == geracao;
}

void Servico::bloquearSeSemTunel() {
  Fila::Bilhete vez;
  std::uint64_t geracao = 0;
  if (!vezSemOperacaoNova(vez, geracao)) return;
  if (const tunel::Tunel* t = tunelDaVez(vez); t != nullptr && t->Aplicado()) return;
  (void)bloquearSemTunel(vez, geracao);
}

void Servico::desistirDoBloqueio() {
  // Blocked whenever not connected: the firewall a crashed run left becomes the blocked policy.
  if (querBloqueio(false)) {
    bloquearSeSemTunel();
    return;
  }
  Fila::Bilhete vez = fila.Senha();
  vez.Esperar();
  {
    // A "conectar" that came meanwhile owns the firewall now.
    auto e = estado.Travar();
    if (e->situacao == protocolo::Situacao::Conectado || e->situacao == protocolo::Situacao::Conectando) return;
  }
  retirarBloqueio("a reconexão não aconteceu, e a máquina volta a usar a rede sem o túnel");
}

void Servico::desmontarAoSair() {
  Fila::Bilhete vez;
  {
    auto o = operacoes.Travar();
    o->PararVigilancia();
    vez = fila.Senha();
  }
  // An operation under way (and any accepted before this) ends first, so the tear-down finds the
  // machine in a whole state. The situation and the wish to be connected are left alone: a
  // daemon stopped while connected reconnects at its next start.
  vez.Esperar();
  // Nothing may start on the machine between this tear-down and the end of the process.
  vez.Reter();
  // While the wish to be connected stands (or the settings block whenever not connected), the
  // machine stays blocked until the next start: the tunnel's table is kept until the blocked
  // policy replaces it, so not one packet leaves in the clear. The package's removal asks for
  // a stop that leaves the machine as it was.
  const bool removendo = haArquivo(caminhos.SairSemBloqueio());
  const bool bloquear = !removendo && querBloqueio(true);
  (void)tomarTunel(vez).Descer(bloquear ? tunel::ManterBloqueio::Sim : tunel::ManterBloqueio::Nao);
  if (bloquear) {
    const std::uint64_t geracao = operacoes.Travar()->geracao;
    (void)bloquearSemTunel(vez, geracao, /*vigiar=*/false);
  }
  if (removendo) {
    (void)comum::RemoverSeExistir(caminhos.SairSemBloqueio());
    (void)comum::RemoverSeExistir(caminhos.BloqueioNoBoot());
  }
}

}  // namespace tangerinad
