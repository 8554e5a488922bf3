// The "desconectar" command: the whole tear-down, also when nothing seems connected, which
// clears what an earlier run may have left.

#include <optional>
#include <variant>

#include "comum/registro.hpp"

#include "servico.hpp"

namespace tangerinad {

bool Servico::juntarDesconexao(int conexao, std::chrono::steady_clock::time_point prazo) {
  const auto geracaoAtual = [this]() -> std::optional<std::uint64_t> {
    // The loop never waits for a lock: an operation's count is read only when it is free.
    auto o = operacoes.TentarTravar();
    if (!o) return std::nullopt;
    return (*o)->geracao;
  };
  if (!desconexoes.JuntarConexao(geracaoAtual, conexao, prazo)) return false;
  comum::registrar("comando {}", comum::citar(protocolo::Texto(protocolo::Comando::Desconectar)));
  return true;
}

protocolo::Resposta Servico::desconectar() {
  // The wish is withdrawn before anything waits, and the watch ends, with it any attempt to
  // raise a dead tunnel again. A tear-down already waiting, with nothing accepted since, is
  // joined instead.
  Trocada aberta;
  auto vez = desconexoes.JuntarOuAbrir([this] { return operacoes.Travar()->geracao; },
                                       [&] {
                                         aberta = trocar({.movimento = Movimento::Desconectar,
                                                          .abre = true,
                                                          .vontade = false});
                                         return aberta.geracao;
                                       });
  if (auto* compartilhada = std::get_if<std::shared_future<protocolo::Resposta>>(&vez)) return compartilhada->get();
  auto& propria = std::get<Desconexoes::Propria>(vez);
  // A bring-up under way finishes first and is then torn down here.
  aberta.vez.Esperar();
  propria.Comecar();

  // Blocked whenever not connected: the tunnel's table stays until the blocked policy replaces
  // it in one transaction.
  // A user's "desconectar" also ends the tries of the connection at start, and the block that
  // went with them.
  {
    // Under the pause's mutex, so the tries cannot miss it between their check and their wait.
    std::lock_guard<std::mutex> trava(muEspera_);
    conectandoAoIniciar_ = false;
  }
  esperaAoIniciar_.notify_all();
  const bool bloquear = querBloqueio(false);
  (void)tomarTunel(aberta.vez).Descer(bloquear ? tunel::ManterBloqueio::Sim : tunel::ManterBloqueio::Nao);
  if (bloquear) (void)bloquearSemTunel(aberta.vez, aberta.geracao);

  // A "conectar" accepted during the tear-down owns the situation now.
  trocar({.movimento = Movimento::Desligar, .seAinda = aberta.geracao});
  protocolo::Resposta r;
  r.Versao = protocolo::VersaoDoProtocolo;
  r.Ok = true;
  r.Situacao = protocolo::Texto(protocolo::Situacao::Desligado);
  propria.Terminar(r);
  return r;
}

}  // namespace tangerinad
