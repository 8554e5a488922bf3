// bloqueio: what the firewall costs a connection. Raises and lowers the real tunnel (ip, wg,
// wireguard-go when the kernel has no WireGuard) with and without the firewall step, turn
// about, and times the firewall's own batches against the kernel; prints medians.
//
// It changes links, routes and the firewall: run it only inside the sandbox, as root:
//   tests/caixa/caixa build/bench/bench/custo-do-bloqueio [-rodadas N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bloqueio/bloqueio.hpp"
#include "tunel/tunel.hpp"

namespace tunel {
// The tests' own way in; here only to take the firewall out of one handle's bring-up.
struct AcessoDeTeste {
  static void SemBloqueio(Tunel& t) {
    t.nft = [](const std::string&) -> comum::Resultado<std::string> { return std::string(); };
  }
};
}  // namespace tunel

namespace {

using Relogio = std::chrono::steady_clock;

double ms(Relogio::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void rodar(const std::string& programa, const std::vector<std::string>& args) {
  auto r = comum::ExecutorReal("", programa, args);
  if (!r.Ok()) {
    std::fprintf(stderr, "bloqueio: %s falhou: %s\n%s", programa.c_str(), r.erro->Texto().c_str(), r.saida.c_str());
    std::exit(1);
  }
}

std::string apararSaida(const std::string& programa, const std::vector<std::string>& args, std::string_view entrada) {
  auto r = comum::ExecutorReal(entrada, programa, args);
  return std::string(comum::Aparar(r.saida));
}

}  // namespace

int main(int argc, char** argv) {
  int rodadas = 15;
  if (argc == 3 && std::string(argv[1]) == "-rodadas") rodadas = std::atoi(argv[2]);
  const char* caixa = std::getenv("TANGERINA_CAIXA_BASE");
  if (caixa == nullptr || *caixa == '\0') {
    std::fprintf(stderr, "bloqueio: muda rotas e o firewall; rode-o com tests/caixa/caixa\n");
    return 2;
  }

  // Home's network: a veth pair to a namespace that plays the router.
  rodar("ip", {"link", "set", "lo", "up"});
  rodar("ip", {"netns", "add", "tg-roteador"});
  rodar("ip", {"link", "add", "veth-casa", "type", "veth", "peer", "name", "veth-rot", "netns", "tg-roteador"});
  rodar("ip", {"address", "add", "192.0.2.1/24", "dev", "veth-casa"});
  rodar("ip", {"link", "set", "veth-casa", "up"});
  rodar("ip", {"-n", "tg-roteador", "address", "add", "192.0.2.2/24", "dev", "veth-rot"});
  rodar("ip", {"-n", "tg-roteador", "link", "set", "veth-rot", "up"});
  rodar("ip", {"route", "add", "default", "via", "192.0.2.2", "dev", "veth-casa"});

  tunel::Config cfg;
  const comum::Segredo chave(apararSaida("wg", {"genkey"}, ""));
  cfg.ChavePublicaServidor = apararSaida("wg", {"pubkey"}, apararSaida("wg", {"genkey"}, "") + "\n");
  cfg.Endpoint = *comum::LerEndpoint("vpn-sp.exemplo.test:51820");
  cfg.EnderecoInterno = *comum::LerListaDeEnderecos("10.66.0.2/32");
  cfg.Resolvedor = *comum::LerEndereco("10.66.0.1");
  cfg.IPDoEndpoint = *comum::LerEndereco("198.51.100.7");
  (void)comum::EscreverArquivoNovo("/etc/resolv.conf", "nameserver 192.0.2.2\n", 0644, comum::Durabilidade::Passageiro);

  std::vector<double> com, sem, aplicar, remover;
  for (int i = 0; i < rodadas * 2; ++i) {
    const bool comBloqueio = i % 2 == 0;
    auto t = tunel::Novo("192.0.2.2", "veth-casa", comum::Caminhos{});
    t.DetectarModo = [] { return sistema::ModoArquivo; };
    t.Registrar = [](std::string_view) {};
    if (!comBloqueio) tunel::AcessoDeTeste::SemBloqueio(t);
    const auto inicio = Relogio::now();
    tunel::Config esta = cfg.SemChave();
    esta.ChavePrivada = comum::Segredo(std::string(chave.Ver()));
    auto r = t.Subir(std::move(esta));
    const auto fim = Relogio::now();
    if (!r) {
      std::fprintf(stderr, "bloqueio: a subida falhou: %s\n", r.error().Texto().c_str());
      return 1;
    }
    (comBloqueio ? com : sem).push_back(ms(fim - inicio));
    (void)t.Descer();
  }

  // The firewall's own batches, against the kernel.
  auto regras = bloqueio::Preparar(*cfg.IPDoEndpoint, cfg.Endpoint.porta, cfg.Resolvedor, tunel::Interface);
  for (int i = 0; i < rodadas * 2; ++i) {
    auto inicio = Relogio::now();
    if (!bloqueio::Aplicar(bloqueio::NftReal, *regras)) return 1;
    aplicar.push_back(ms(Relogio::now() - inicio));
    inicio = Relogio::now();
    if (!bloqueio::Remover(bloqueio::NftReal)) return 1;
    remover.push_back(ms(Relogio::now() - inicio));
  }

  (void)comum::ExecutorReal("", "ip", {"link", "del", "veth-casa"});
  (void)comum::ExecutorReal("", "ip", {"netns", "del", "tg-roteador"});

  std::printf("%s\n", fmt::format("subida com bloqueio: mediana {:.1f} ms ({} rodadas)", mediana(com), com.size()).c_str());
  std::printf("%s\n", fmt::format("subida sem bloqueio: mediana {:.1f} ms ({} rodadas)", mediana(sem), sem.size()).c_str());
  std::printf("%s\n", fmt::format("diferença das medianas: {:.1f} ms", mediana(com) - mediana(sem)).c_str());
  std::printf("%s\n", fmt::format("aplicar o bloqueio (um lote no kernel): mediana {:.2f} ms", mediana(aplicar)).c_str());
  std::printf("%s\n", fmt::format("tirar o bloqueio: mediana {:.2f} ms", mediana(remover)).c_str());
  return 0;
}
