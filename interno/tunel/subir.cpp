// Raising and lowering the tunnel. Every step of the bring-up is checked and a failure undoes
// all of them, so a failed connection leaves the machine as it was; the tear-down tolerates
// every failure and needs nothing but the machine's state, so it also cleans up after a crash.

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tunel/tunel.hpp"

namespace tunel {

namespace {

bool temIPv6(const std::vector<comum::EnderecoComPrefixo>& enderecos) {
  for (const auto& e : enderecos) {
    if (e.endereco.V6()) return true;
  }
  return false;
}

}  // namespace

// Kernels and containers without the WireGuard module can still have the tunnel through the
// userspace implementation, which creates the same interface and goes to the background once
// it exists; deleting the link ends it, so undo and tear-down do not change.
comum::Resultado<void> Tunel::criarInterface() {
  auto kernel = exec("", "ip", {"link", "add", Interface, "type", "wireguard"});
  if (kernel.Ok()) {
    if (Registrar) Registrar(fmt::format("interface {} criada com o WireGuard do kernel", Interface));
    return {};
  }
  if (!comum::ProcurarNoPath("wireguard-go").empty()) {
    // The variable lets it run on kernels that could have the module.
    auto usuario = exec("", "env", {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", Interface});
    if (usuario.Ok()) {
      if (Registrar) {
        Registrar(fmt::format("o kernel não criou a interface {} ({}); usando o wireguard-go", Interface,
                              kernel.erro->Texto()));
      }
      return {};
    }
    if (Registrar) Registrar(fmt::format("o wireguard-go também falhou: {}", usuario.erro->Texto()));
  }
  return comum::Falha(comum::Erro::Envolver("criar a interface (o kernel tem WireGuard?)", *kernel.erro));
}

// The interface with its WireGuard peer, address and the half routes: what dies with the
// interface, and all that must be raised again when only the interface went away.
comum::Resultado<void> Tunel::subirInterface(const Config& cfg) {
  const bool comIPv6 = temIPv6(cfg.EnderecoInterno);
  if (auto ok = criarInterface(); !ok) return ok;
  if (auto ok = configurarWireGuard(cfg); !ok) return ok;
  if (comIPv6) {
    // The configuration file allows the peer IPv4 alone; with an IPv6 address inside the
    // tunnel the peer must take IPv6 too, or the interface would drop it.
    auto r = exec("", "wg", {"set", Interface, "peer", cfg.ChavePublicaServidor, "allowed-ips", "0.0.0.0/0,::/0"});
    if (!r.Ok()) return comum::Falha(comum::Erro::Envolver("configurar o WireGuard na interface", *r.erro));
  }
  for (const auto& endereco : cfg.EnderecoInterno) {
    auto r = exec("", "ip", {"address", "add", endereco.texto, "dev", Interface});
    if (!r.Ok()) return comum::Falha(comum::Erro::Envolver("endereço interno", *r.erro));
  }
  if (auto r = exec("", "ip", {"link", "set", Interface, "up"}); !r.Ok()) {
    return comum::Falha(comum::Erro::Envolver("subir a interface", *r.erro));
  }
  // Together the halves cover every destination and beat the default route, which stays.
  std::vector<const char*> prefixos = {"0.0.0.0/1", "128.0.0.0/1"};
  if (comIPv6) prefixos.insert(prefixos.end(), {"::/1", "8000::/1"});
  for (const char* prefixo : prefixos) {
    auto r = exec("", "ip", {"route", "add", prefixo, "dev", Interface});
    if (!r.Ok()) {
      return comum::Falha(
          comum::Erro::ComCausa(fmt::format("rota {} pelo túnel: {}", prefixo, r.erro->Texto()), *r.erro));
    }
  }
  (void)exec("", "ip", {"route", "flush", "cache"});
  return {};
}

comum::Resultado<void> Tunel::Religar(Config cfg) {
  if (!aplicado) return comum::Falhar("não há conexão de pé para religar");
  if (auto ok = subirInterface(cfg); !ok) {
    // Only what this call made goes; DNS and the escape route stay for the next attempt.
    (void)exec("", "ip", {"link", "del", Interface});
    (void)comum::RemoverSeExistir(CaminhoDaConf(caminhos));
    return ok;
  }
  cfg.ChavePrivada.clear();
  aplicado = std::move(cfg);
  return {};
}

comum::Resultado<void> Tunel::Subir(Config cfg) {
  // A failed bring-up gives the machine back without our firewall, also one that a crashed run
  // left in place for this bring-up to take over.
  auto devolver = [&](comum::Erro erro) {
    RemoverBloqueio();
    return comum::Falha(std::move(erro));
  };
  if (!cfg.IPDoEndpoint) {
    return devolver(comum::Erro("sem o IP do servidor não há rota de escape, e o túnel se estrangularia"));
  }
  auto escolhido = dns::Para(DetectarModo ? DetectarModo() : sistema::ModoDesconhecido, execDns, caminhos);
  if (!escolhido) return devolver(escolhido.error());
  dns::Aplicador* aplicador = escolhido->get();

  // The firewall comes first, before any route moves traffic, and goes last: at no moment of
  // the bring-up or the tear-down can a packet slip out around the tunnel.
  auto regras = bloqueio::Preparar(*cfg.IPDoEndpoint, cfg.Endpoint.porta, cfg.Resolvedor, Interface);
  if (!regras) return devolver(comum::Erro::Envolver("bloqueio de tráfego", regras.error()));
  if (auto ok = bloqueio::Aplicar(nft, *regras); !ok) {
    return devolver(comum::Erro::Envolver("bloqueio de tráfego", ok.error()));
  }

  if (auto ok = rotaEscape(*cfg.IPDoEndpoint, true); !ok) return devolver(ok.error());

  auto falhar = [&](comum::Erro erro) {
    desfazer(aplicador, cfg);
    return comum::Falha(std::move(erro));
  };

  if (auto ok = subirInterface(cfg); !ok) return falhar(ok.error());
  if (auto ok = aplicador->Aplicar(Interface, cfg.Resolvedor.texto); !ok) return falhar(ok.error());

  cfg.ChavePrivada.clear();
  aplicado = std::move(cfg);
  dnsAplicado = std::move(*escolhido);
  return {};
}

void Tunel::desfazer(dns::Aplicador* aplicador, const Config& cfg) {
  if (aplicador != nullptr) (void)aplicador->Reverter(Interface);
  // The half routes go with the interface.
  (void)exec("", "ip", {"link", "del", Interface});
  if (cfg.IPDoEndpoint) (void)rotaEscape(*cfg.IPDoEndpoint, false);
  (void)comum::RemoverSeExistir(CaminhoDaConf(caminhos));
  RemoverBloqueio();
}

comum::Resultado<void> Tunel::Descer(ManterBloqueio manter) {
  sistema::ModoDNS modo = DetectarModo ? DetectarModo() : sistema::ModoDesconhecido;
  // What was applied is what must be reverted, even if the machine's arrangement changed since.
  if (auto pendente = dns::ModoPendente(caminhos); pendente.Pendente) modo = pendente.Modo;
  if (auto aplicador = dns::Para(modo, execDns, caminhos)) (void)(*aplicador)->Reverter(Interface);

  (void)exec("", "ip", {"link", "del", Interface});
  if (aplicado && aplicado->IPDoEndpoint) (void)rotaEscape(*aplicado->IPDoEndpoint, false);
  (void)exec("", "ip", {"route", "flush", "cache"});
  (void)comum::RemoverSeExistir(CaminhoDaConf(caminhos));
  // A crash between writing and renaming the file leaves its temporary copy, key included.
  (void)comum::RemoverSeExistir(CaminhoDaConf(caminhos) + ".novo");
  aplicado.reset();
  dnsAplicado.reset();
  if (manter == ManterBloqueio::Nao) RemoverBloqueio();
  return {};
}

void Tunel::RemoverBloqueio() {
  // Left in place, the table keeps the machine off the network: never silent.
  if (auto ok = bloqueio::Remover(nft); !ok && Registrar) {
    Registrar(fmt::format("não consegui tirar o bloqueio de tráfego: {}", ok.error().Texto()));
  }
}

}  // namespace tunel
