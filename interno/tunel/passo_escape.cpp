// The escape route step: a host route to the server through the home gateway, without which
// the tunnel's own encrypted packets would be steered into the tunnel once the half routes are
// in place.

#include <fmt/format.h>

#include "tunel/passos.hpp"

namespace tunel {

namespace {

// A host route: /32 for an IPv4 server, /128 for an IPv6 one, through the home gateway of the
// server's family (the daemon made this handle with that one).
std::string rotaDeHost(const comum::Endereco& ip) { return fmt::format("{}/{}", ip.texto, ip.Bits()); }

// Already there when adding, already gone when deleting: both are the state we wanted.
bool jaEstava(const comum::Execucao& r) {
  return r.saida.find("File exists") != std::string::npos || r.saida.find("No such process") != std::string::npos;
}

}  // namespace

comum::Resultado<void> rotaEscape(const Ambiente& amb, const std::string& gateway, const std::string& dev,
                                  const comum::Endereco& ip, bool adicionar) {
  auto r = amb.exec("", "ip", {"route", adicionar ? "add" : "del", rotaDeHost(ip), "via", gateway, "dev", dev});
  if (r.Ok() || jaEstava(r)) return {};
  return comum::Falha(comum::Erro::ComCausa(
      fmt::format("rota de escape para o servidor: {} ({})", r.erro->Texto(), comum::Aparar(r.saida)), *r.erro));
}

comum::Resultado<void> PassoEscape::Preparar(const Ambiente&, const Config& cfg) {
  if (!cfg.IPDoEndpoint) return comum::Falhar("sem o IP do servidor não há rota de escape, e o túnel se estrangularia");
  return {};
}

comum::Resultado<void> PassoEscape::Aplicar(const Ambiente& amb, const Config& cfg) {
  if (auto ok = rotaEscape(amb, gateway_, dev_, *cfg.IPDoEndpoint, true); !ok) return ok;
  adicionada_ = *cfg.IPDoEndpoint;
  ApontarExclusao(amb);
  return {};
}

void PassoEscape::Desfazer(const Ambiente& amb) {
  TirarExclusao(amb);
  if (!adicionada_) return;
  if (auto ok = rotaEscape(amb, gateway_, dev_, *adicionada_, false); !ok) {
    RegistrarDesfazerQueFalhou(amb, "a rota de escape", ok.error());
  }
  adicionada_.reset();
}

comum::Resultado<bool> PassoEscape::Presente(const Ambiente& amb) const {
  if (!adicionada_) return false;
  auto r = amb.exec("", "ip", {"route", "show", rotaDeHost(*adicionada_), "via", gateway_, "dev", dev_});
  if (!r.Ok()) return comum::Falha(comum::Erro::Envolver("ler a rota de escape", *r.erro));
  return !comum::Aparar(r.saida).empty();
}

comum::Resultado<Reafirmacao> PassoEscape::Reafirmar(const Ambiente& amb, const Config& cfg, const Momento& m) {
  // The watch has compared the kernel's routes with the way home: a Casa is a move to make.
  if (m.Casa) {
    if (auto ok = Reapontar(amb, cfg, *m.Casa); !ok) return comum::Falha(ok.error());
    return Reafirmacao::Reescrito;
  }
  if (!m.CasaDaExclusaoMudou) return Reafirmacao::Nosso;
  ApontarExclusao(amb);
  return Reafirmacao::Reescrito;
}

comum::Resultado<void> PassoEscape::Reapontar(const Ambiente& amb, const Config& cfg, const RotaCasa& casa) {
  const comum::Endereco& ip = *cfg.IPDoEndpoint;
  auto r = amb.exec("", "ip", {"route", "replace", rotaDeHost(ip), "via", casa.Gateway, "dev", casa.Dev});
  if (!r.Ok()) {
    return comum::Falha(comum::Erro::ComCausa(
        fmt::format("mudar a rota de escape: {} ({})", r.erro->Texto(), comum::Aparar(r.saida)), *r.erro));
  }
  gateway_ = casa.Gateway;
  dev_ = casa.Dev;
  adicionada_ = ip;
  ApontarExclusao(amb);
  // A userspace WireGuard keeps sending from the address and device it last heard the server
  // on, both gone with the old network, and would stay silent; giving it the endpoint again
  // makes it choose by the routes. The address, not the name: DNS may be the tunnel's. An
  // interface that is gone (being raised again) gets the endpoint from its configuration.
  if (!amb.existeEnlace(Interface)) return {};
  auto w = amb.exec("", "wg", {"set", Interface, "peer", cfg.ChavePublicaServidor, "endpoint",
                               ip.ComPorta(cfg.Endpoint.porta)});
  if (!w.Ok()) return comum::Falha(comum::Erro::Envolver("renovar o endpoint do WireGuard", *w.erro));
  return {};
}

Vigiado PassoEscape::OQueVigiar() const {
  Vigiado v;
  v.Rede = true;
  return v;
}

}  // namespace tunel
