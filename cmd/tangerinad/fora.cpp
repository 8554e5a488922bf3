// The "fora" command: the process at the other end of the socket (never one the request names)
// goes into the exclusion's cgroup, and its later children are born there. Reaching the socket
// already took membership of the group, as for every request.

#include <fmt/format.h>

#include "comum/registro.hpp"
#include "servico.hpp"
#include "vigilancia.hpp"

namespace tangerinad {

protocolo::Resposta Servico::fora(const Par* par) {
  protocolo::Resposta r;
  r.Versao = protocolo::VersaoDoProtocolo;
  const std::optional<pid_t> pid = par ? par->Pid() : std::nullopt;
  if (!pid) {
    r.Erro = "não consegui saber qual processo pediu";
    return r;
  }
  if (!maquina.excluir) {
    r.Erro = "programas fora do túnel não estão disponíveis";
    return r;
  }
  if (auto ok = maquina.excluir(*pid); !ok) {
    comum::registrar("não consegui pôr o processo {} fora do túnel: {}", *pid, ok.error().Texto());
    r.Erro = fmt::format("não consegui pôr o processo fora do túnel: {}", ok.error().Texto());
    return r;
  }
  // Still the same process: had it ended, the number moved could be another's by now.
  if (par->Pid() != pid) {
    r.Erro = "o processo que pediu terminou";
    return r;
  }
  // The cgroup may have been made just now (systemd makes the slice's with its first scope, and
  // again after it emptied and went): the firewall must name the one there now, and while
  // connected its routing must exist, before the program runs.
  guardiao.ExclusaoTalvezMudou();
  if (auto v = operacoes.Travar()->vigilancia) v->ExclusaoMudou(std::chrono::seconds(2));
  comum::registrar("processo {} (uid {}) fora do túnel", *pid, par->Uid());
  r.Ok = true;
  return r;
}

}  // namespace tangerinad
