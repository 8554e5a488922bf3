// Making a handle, with its list of steps, and reading the home route (how the machine reaches
// the internet without the tunnel).

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "comum/registro.hpp"
#include "tunel/passos.hpp"

namespace tunel {

// Builds a handle from the seams it is given and fills its list of steps; the shorter overload
// supplies the real machine's seams and forwards to the longer one. Nothing is run here: the steps
// run once the handle is asked to raise or lower. RotaDeCasa stands apart from the handle and goes
// through whatever executor its caller passes.
Tunel Novo(std::string gateway, std::string saidaDev, comum::Caminhos caminhos, Meios meios) {
  Tunel t;
  // Copied here and moved on the next line, so both runners are the same callable; swapping the
  // two lines would leave exec empty.
  t.exec = meios.Exec;
  t.execDns = std::move(meios.Exec);
  t.nft = std::move(meios.Nft);
  t.caminhos = std::move(caminhos);
  t.existeEnlace = meios.ExisteEnlace ? std::move(meios.ExisteEnlace) : ExisteEnlaceReal;
  t.DetectarModo = std::move(meios.DetectarModo);
  t.porPolitica = std::move(meios.PorPolitica);
  t.Registrar = [](std::string_view linha) { comum::registrarLinha(linha); };
  // The order of the bring-up; the tear-down walks it backwards.
  t.passos.push_back(std::make_unique<PassoBloqueio>());
  t.passos.push_back(std::make_unique<PassoEscape>(std::move(gateway), std::move(saidaDev)));
  t.passos.push_back(std::make_unique<PassoInterface>());
  t.passos.push_back(std::make_unique<PassoDNS>());
  return t;
}

Tunel Novo(std::string gateway, std::string saidaDev, comum::Caminhos caminhos) {
  // The lambda keeps its own copy of caminhos, because the parameter is moved away on the next
  // line and DNS detection runs later.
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
  // With "default via G dev D" both fields are filled; a link without a gateway ("default dev D")
  // or an empty listing fails here.
  if (rota.Gateway.empty() || rota.Dev.empty()) {
    return comum::Falhar(fmt::format("não achei gateway e interface na rota de casa: {}", comum::citar(saida)));
  }
  return rota;
}

}  // namespace tunel
