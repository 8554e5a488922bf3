// Putting DNS back on the tunnel after another program changed it while connected.

#include <cerrno>

#include "dns/interno.hpp"

namespace dns {

std::string RegistroResolvconf(const std::string& interface) {
  return DiretorioDoResolvconf + "/" + nomeResolvconf(interface);
}

comum::Resultado<EstadoDoResolvConf> ReafirmarArquivo(const comum::Caminhos& caminhos, const std::string& resolvedor,
                                                      bool reescrever) {
  const std::string backup = caminhos.BackupDoResolvConf();
  if (comum::EhLink(caminhos.ResolvConf)) {
    // A resolver manager took over. The old file would undo its work at the tear-down, so the
    // backup goes (the marker stays, so a crash is still cleaned up).
    if (auto r = comum::RemoverSeExistir(backup); !r) return comum::Falha(r.error());
    return EstadoDoResolvConf::Link;
  }
  auto atual = comum::LerArquivo(caminhos.ResolvConf);
  if (!atual && !comum::FalhouCom(atual.error(), ENOENT)) {
    return comum::Falha(comum::Erro::Envolver("ler o resolv.conf atual", atual.error()));
  }
  if (atual) {
    if (*atual == conteudoAplicado(caminhos, resolvedor)) return EstadoDoResolvConf::Nosso;
    if (auto r = comum::CriarDiretorio(caminhos.Configuracao, 0700); !r) return comum::Falha(r.error());
    if (auto r = comum::SubstituirArquivo(backup, *atual, 0600); !r) {
      return comum::Falha(comum::Erro::Envolver("guardar o resolv.conf novo", r.error()));
    }
  }
  // A file that was only removed leaves the backup as it was: nobody wrote anything new.
  if (!reescrever) return EstadoDoResolvConf::Adotado;
  if (auto r = escreverResolvConf(caminhos, conteudoAplicado(caminhos, resolvedor)); !r) return comum::Falha(r.error());
  return EstadoDoResolvConf::Reescrito;
}

comum::Resultado<void> ReafirmarResolved(const comum::Executor& exec, const std::string& interface,
                                         const std::string& resolvedor) {
  auto dominio = exec("", "resolvectl", {"domain", interface, "~."});
  if (!dominio.Ok()) return comum::Falha(comum::Erro::Envolver("resolvectl domain", *dominio.erro));
  auto dns = exec("", "resolvectl", {"dns", interface, resolvedor});
  if (!dns.Ok()) return comum::Falha(comum::Erro::Envolver("resolvectl dns", *dns.erro));
  return {};
}

}  // namespace dns
