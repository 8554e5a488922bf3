// The applier selection, the marker, the pending mode and the two appliers that work through a
// system program.

#include <fmt/format.h>
#include <sys/stat.h>

#include "dns/interno.hpp"

namespace dns {

comum::Resultado<void> marcar(const comum::Caminhos& caminhos, sistema::ModoDNS modo) {
  if (auto r = comum::CriarDiretorio(caminhos.Execucao, 0700); !r) return r;
  // Written beside and renamed into place, so a crash leaves the old marker or the new one,
  // never a half-written mode.
  return comum::SubstituirArquivo(caminhos.MarcadorDoDNS(), sistema::Texto(modo), 0600);
}

comum::Resultado<void> desmarcar(const comum::Caminhos& caminhos) {
  return comum::RemoverSeExistir(caminhos.MarcadorDoDNS());
}

comum::Resultado<void> desfeito(std::string_view programa, const comum::Execucao& r) {
  if (r.Ok()) return {};
  const std::string_view saida = comum::Aparar(r.saida);
  return comum::Falha(comum::Erro::ComCausa(saida.empty() ? fmt::format("{}: {}", programa, r.erro->Texto())
                                                          : fmt::format("{}: {} ({})", programa, r.erro->Texto(), saida),
                                            *r.erro));
}

std::string nomeResolvconf(const std::string& interface) {
  return "tun." + interface;
}

comum::Resultado<void> resolved::Aplicar(const std::string& interface, const std::string& resolvedor) {
  auto dns = exec_("", "resolvectl", {"dns", interface, resolvedor});
  if (!dns.Ok()) return comum::Falha(comum::Erro::Envolver("resolvectl dns", *dns.erro));
  // "~." makes this interface's server the one asked for every name, not only for its own domains.
  auto dominio = exec_("", "resolvectl", {"domain", interface, "~."});
  if (!dominio.Ok()) {
    // Do not leave the server set without the routing domain: undo the first step at once.
    (void)exec_("", "resolvectl", {"revert", interface});
    return comum::Falha(comum::Erro::Envolver("resolvectl domain (o que manda TODO o DNS pelo túnel)", *dominio.erro));
  }
  return marcar(caminhos_, sistema::ModoResolved);
}

comum::Resultado<void> resolved::Reverter(const std::string& interface) {
  auto r = exec_("", "resolvectl", {"revert", interface});
  if (auto ok = desmarcar(caminhos_); !ok) return ok;
  return desfeito("resolvectl revert", r);
}

comum::Resultado<void> resolvconf::Aplicar(const std::string& interface, const std::string& resolvedor) {
  std::string entrada = "nameserver " + resolvedor + "\n";
  // Metric 0 and -x: our record comes first and is used exclusively.
  auto r = exec_(entrada, "resolvconf", {"-a", nomeResolvconf(interface), "-m", "0", "-x"});
  if (!r.Ok()) {
    return comum::Falha(
        comum::Erro::ComCausa(fmt::format("resolvconf -a: {} ({})", r.erro->Texto(), comum::Aparar(r.saida)), *r.erro));
  }
  return marcar(caminhos_, sistema::ModoResolvconf);
}

comum::Resultado<void> resolvconf::Reverter(const std::string& interface) {
  auto r = exec_("", "resolvconf", {"-d", nomeResolvconf(interface)});
  if (auto ok = desmarcar(caminhos_); !ok) return ok;
  return desfeito("resolvconf -d", r);
}

comum::Resultado<std::unique_ptr<Aplicador>> Para(sistema::ModoDNS modo, comum::Executor exec,
                                                  const comum::Caminhos& caminhos) {
  switch (modo) {
    case sistema::ModoResolvconf: return std::make_unique<resolvconf>(std::move(exec), caminhos);
    case sistema::ModoResolved: return std::make_unique<resolved>(std::move(exec), caminhos);
    case sistema::ModoArquivo: return std::make_unique<arquivo>(caminhos);
    case sistema::ModoDesconhecido: break;
  }
  return comum::Falha(ErrModoNaoReconhecido);
}

Pendencia ModoPendente(const comum::Caminhos& caminhos) {
  if (auto marcador = comum::LerArquivo(caminhos.MarcadorDoDNS())) {
    // Any other text (damaged, or from a version with more modes) undoes nothing: the
    // unknown mode has no applier.
    return {sistema::ModoDoTexto(comum::Aparar(*marcador)).value_or(sistema::ModoDesconhecido), true};
  }
  // A backup without a marker: stopped between saving the file and writing the marker, so
  // the resolver file may already be replaced.
  struct stat st {};
  if (::stat(caminhos.BackupDoResolvConf().c_str(), &st) == 0) return {sistema::ModoArquivo, true};
  return {};
}

}  // namespace dns
