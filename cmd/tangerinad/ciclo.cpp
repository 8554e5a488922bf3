// The connection's part in the daemon's start and stop: undoing what a crashed run left, resuming
// a connection the daemon stopped in the middle of, and taking the tunnel down before exiting.

#include <sys/stat.h>

#include "bloqueio/bloqueio.hpp"
#include "comum/registro.hpp"
#include "servico.hpp"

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
    comum::registrar("havia uma conexão anterior não encerrada (o bloqueio de tráfego ainda está no kernel); desfazendo");
  } else {
    return;
  }
  // The situation stays "desligado" and the wish to be connected stays, so the resume task may
  // reconnect right after. Until it does, the firewall stays too: nothing leaves in the clear
  // between this start and the reconnection.
  const bool manter = bloqueado.value_or(false) && vaiReconectar(caminhos);
  (void)novoTunel().Descer(manter ? tunel::ManterBloqueio::Sim : tunel::ManterBloqueio::Nao);
  if (manter) comum::registrar("o bloqueio de tráfego fica até a reconexão");
}

void Servico::retomarSeEstavaConectado() {
  if (!vaiReconectar(caminhos)) return;
  comum::registrar("a conexão estava ligada quando o serviço parou; reconectando");
  protocolo::Pedido pedido;
  pedido.Versao = protocolo::VersaoDoProtocolo;
  pedido.Comando = protocolo::Texto(protocolo::Comando::Conectar);
  const protocolo::Resposta r = conectar(pedido);
  if (r.Ok) {
    comum::registrar("reconectado ({})", r.Servidor);
  } else {
    comum::registrar("não consegui reconectar agora: {}", r.Erro);
    desistirDoBloqueio();
  }
}

void Servico::desistirDoBloqueio() {
  Fila::Bilhete vez = fila.Senha();
  vez.Esperar();
  {
    // A "conectar" that came meanwhile owns the firewall now.
    auto e = estado.Travar();
    if (e->situacao == protocolo::Situacao::Conectado || e->situacao == protocolo::Situacao::Conectando) return;
  }
  if (!bloqueio::Ativo(maquina.nft).value_or(true)) return;
  if (auto ok = bloqueio::Remover(maquina.nft); !ok) {
    comum::registrar("não consegui tirar o bloqueio de tráfego: {}", ok.error().Texto());
    return;
  }
  comum::registrar("bloqueio de tráfego retirado: a reconexão não aconteceu, e a máquina volta a usar a rede sem o túnel");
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
  (void)tomarTunel(vez).Descer();
}

}  // namespace tangerinad
