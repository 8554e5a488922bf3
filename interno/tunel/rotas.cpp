// The home route (how the machine reaches the internet without the tunnel) and the escape
// route: a host route to the server through the home gateway, without which the tunnel's own
// encrypted packets would be steered into the tunnel once the half routes are in place.

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "comum/registro.hpp"
#include "tunel/tunel.hpp"

namespace tunel {

Tunel Novo(std::string gateway, std::string saidaDev, comum::Caminhos caminhos, Meios meios) {
  Tunel t;
  t.exec = meios.Exec;
  t.execDns = std::move(meios.Exec);
  t.nft = std::move(meios.Nft);
  t.gateway = std::move(gateway);
  t.saidaDev = std::move(saidaDev);
  t.caminhos = std::move(caminhos);
  t.DetectarModo = std::move(meios.DetectarModo);
  t.Registrar = [](std::string_view linha) { comum::registrarLinha(linha); };
  return t;
}

Tunel Novo(std::string gateway, std::string saidaDev, comum::Caminhos caminhos) {
  Meios real{ExecutorReal, bloqueio::NftReal, [caminhos] { return sistema::DetectarDNS(caminhos).first; }};
  return Novo(std::move(gateway), std::move(saidaDev), std::move(caminhos), std::move(real));
}

comum::Resultado<RotaCasa> RotaDeCasa(const Executor& exec, comum::Familia familia) {
  auto r = familia == comum::Familia::IPv6 ? exec("", "ip", {"-6", "route", "show", "default"})
                                           : exec("", "ip", {"route", "show", "default"});
  if (!r.Ok()) return comum::Falha(comum::Erro::Envolver("ler a rota de casa", *r.erro));
  std::string_view saida = comum::Aparar(r.saida);
  std::string_view primeira = saida.substr(0, saida.find('\n'));
  RotaCasa rota;
  auto p = comum::Palavras(primeira);
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] == "via") rota.Gateway = p[i + 1];
    if (p[i] == "dev") rota.Dev = p[i + 1];
  }
  if (rota.Gateway.empty() || rota.Dev.empty()) {
    return comum::Falhar(fmt::format("não achei gateway e interface na rota de casa: {}", comum::citar(saida)));
  }
  return rota;
}

namespace {

// A host route: /32 for an IPv4 server, /128 for an IPv6 one, through the home gateway of the
// server's family (the daemon made this handle with that one).
std::string rotaDeHost(const comum::Endereco& ip) { return fmt::format("{}/{}", ip.texto, ip.Bits()); }

}  // namespace

comum::Resultado<void> Tunel::rotaEscape(const comum::Endereco& ip, bool adicionar) {
  auto r = exec("", "ip", {"route", adicionar ? "add" : "del", rotaDeHost(ip), "via", gateway, "dev", saidaDev});
  if (r.Ok()) return {};
  // Already there when adding, already gone when deleting: both are the state we wanted.
  if (r.saida.find("File exists") != std::string::npos || r.saida.find("No such process") != std::string::npos) {
    return {};
  }
  if (!adicionar) return {};
  return comum::Falha(comum::Erro::ComCausa(
      fmt::format("rota de escape para o servidor: {} ({})", r.erro->Texto(), comum::Aparar(r.saida)), *r.erro));
}

comum::Resultado<void> Tunel::ReapontarEscape(const std::string& novoGateway, const std::string& novoDev) {
  if (!aplicado || !aplicado->IPDoEndpoint) return comum::Falhar("não há conexão de pé para mudar a rota de escape");
  const comum::Endereco& ip = *aplicado->IPDoEndpoint;
  auto r = exec("", "ip", {"route", "replace", rotaDeHost(ip), "via", novoGateway, "dev", novoDev});
  if (!r.Ok()) {
    return comum::Falha(comum::Erro::ComCausa(
        fmt::format("mudar a rota de escape: {} ({})", r.erro->Texto(), comum::Aparar(r.saida)), *r.erro));
  }
  gateway = novoGateway;
  saidaDev = novoDev;
  // A userspace WireGuard keeps sending from the address and device it last heard the server
  // on, both gone with the old network, and would stay silent; giving it the endpoint again
  // makes it choose by the routes. The address, not the name: DNS may be the tunnel's.
  auto w = exec("", "wg", {"set", Interface, "peer", aplicado->ChavePublicaServidor, "endpoint",
                           ip.ComPorta(aplicado->Endpoint.porta)});
  if (!w.Ok()) return comum::Falha(comum::Erro::Envolver("renovar o endpoint do WireGuard", *w.erro));
  return {};
}

}  // namespace tunel
