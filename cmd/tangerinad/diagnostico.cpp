// The "diagnostico" command: what the machine offers for WireGuard and DNS, in one line.

#include <fmt/format.h>

#include "servico.hpp"
#include "sistema/sistema.hpp"

namespace tangerinad {

protocolo::Resposta Servico::diagnostico() {
  // Only reads the machine: no lock, it may run beside anything.
  const sistema::Diagnostico d = sistema::Diagnosticar(caminhos);
  std::string texto = fmt::format("WireGuard no kernel: {} · ferramenta wg: {} · DNS: {}", d.WireGuardNoKernel,
                                  d.FerramentaWg, sistema::Rotulo(d.Modo));
  if (d.ResolvedNaoGoverna) texto += " · atenção: o systemd-resolved está instalado mas não governa o resolv.conf";
  protocolo::Resposta r;
  r.Versao = protocolo::VersaoDoProtocolo;
  r.Ok = true;
  r.ModoDNS = sistema::Texto(d.Modo);
  r.Detalhe = std::move(texto);
  return r;
}

}  // namespace tangerinad
