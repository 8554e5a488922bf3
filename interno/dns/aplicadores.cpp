// The applier selection, the marker, the pending mode and the two appliers that work through a
// system program.

#include <fmt/format.h>
#include <sys/stat.h>

#include "dns/interno.hpp"

namespace dns {

comum::Resultado<void> marcar(sistema::ModoDNS modo) {
  if (auto r = comum::CriarDiretorio(DiretorioDoMarcador, 0700); !r) return r;
  // Written beside and renamed into place, so a crash leaves the old marker or the new one,
  // never a half-written mode.
  return comum::SubstituirArquivo(CaminhoDoMarcador, sistema::Texto(modo), 0600);
}

comum::Resultado<void> desmarcar() {
  return comum::RemoverSeExistir(CaminhoDoMarcador);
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
  return marcar(sistema::ModoResolved);
}

comum::Resultado<void> resolved::Reverter(const std::string& interface) {
  (void)exec_("", "resolvectl", {"revert", interface});
  return desmarcar();
}

comum::Resultado<void> resolvconf::Aplicar(const std::string& interface, const std::string& resolvedor) {
  std::string entrada = "nameserver " + resolvedor + "\n";
  // Metric 0 and -x: our record comes first and is used exclusively.
  auto r = exec_(entrada, "resolvconf", {"-a", nomeResolvconf(interface), "-m", "0", "-x"});
  if (!r.Ok()) {
    return comum::Falha(
        comum::Erro::ComCausa(fmt::format("resolvconf -a: {} ({})", r.erro->Texto(), comum::Aparar(r.saida)), *r.erro));
  }
  return marcar(sistema::ModoResolvconf);
}

comum::Resultado<void> resolvconf::Reverter(const std::string& interface) {
  (void)exec_("", "resolvconf", {"-d", nomeResolvconf(interface)});
  return desmarcar();
}

comum::Resultado<std::unique_ptr<Aplicador>> Para(sistema::ModoDNS modo, comum::Executor exec) {
  switch (modo) {
    case sistema::ModoResolvconf: return std::make_unique<resolvconf>(std::move(exec));
    case sistema::ModoResolved: return std::make_unique<resolved>(std::move(exec));
    case sistema::ModoArquivo: return std::make_unique<arquivo>();
    case sistema::ModoDesconhecido: break;
  }
  return comum::Falha(ErrModoNaoReconhecido);
}

Pendencia ModoPendente() {
  if (auto marcador = comum::LerArquivo(CaminhoDoMarcador)) {
    // Any other text (damaged, or from a version with more modes) undoes nothing: the
    // unknown mode has no applier.
    return {sistema::ModoDoTexto(comum::Aparar(*marcador)).value_or(sistema::ModoDesconhecido), true};
  }
  // A backup without a marker: stopped between saving the file and writing the marker, so
  // /etc/resolv.conf may already be replaced.
  struct stat st {};
  if (::stat(CaminhoDoBackup.c_str(), &st) == 0) return {sistema::ModoArquivo, true};
  return {};
}

}  // namespace dns
