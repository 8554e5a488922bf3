// The interface step: "wg-tg" with its WireGuard peer, addresses and the half routes.

#include <net/if.h>

#include <vector>

#include <fmt/format.h>

#include "tunel/passos.hpp"

namespace tunel {

namespace {

bool temIPv6(const std::vector<comum::EnderecoComPrefixo>& enderecos) {
  for (const auto& e : enderecos) {
    if (e.endereco.V6()) return true;
  }
  return false;
}

// `ip link del` of a link that is already gone is the state we wanted.
bool jaSumiu(const comum::Execucao& r) { return r.saida.find("Cannot find device") != std::string::npos; }

}  // namespace

bool ExisteEnlaceReal(const std::string& nome) { return ::if_nametoindex(nome.c_str()) != 0; }

// Kernels and containers without the WireGuard module can still have the tunnel through the
// userspace implementation, which creates the same interface and goes to the background once
// it exists; deleting the link ends it, so undo and tear-down do not change.
comum::Resultado<void> PassoInterface::criar(const Ambiente& amb) {
  auto kernel = amb.exec("", "ip", {"link", "add", Interface, "type", "wireguard"});
  if (kernel.Ok()) {
    if (amb.registrar) amb.registrar(fmt::format("interface {} criada com o WireGuard do kernel", Interface));
    return {};
  }
  if (!comum::ProcurarNoPath("wireguard-go").empty()) {
    // The variable lets it run on kernels that could have the module.
    auto usuario = amb.exec("", "env", {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", Interface});
    if (usuario.Ok()) {
      if (amb.registrar) {
        amb.registrar(fmt::format("o kernel não criou a interface {} ({}); usando o wireguard-go", Interface,
                                  kernel.erro->Texto()));
      }
      return {};
    }
    if (amb.registrar) amb.registrar(fmt::format("o wireguard-go também falhou: {}", usuario.erro->Texto()));
  }
  return comum::Falha(comum::Erro::Envolver("criar a interface (o kernel tem WireGuard?)", *kernel.erro));
}

comum::Resultado<void> PassoInterface::Aplicar(const Ambiente& amb, const Config& cfg) {
  const bool comIPv6 = temIPv6(cfg.EnderecoInterno);
  if (auto ok = criar(amb); !ok) return ok;
  if (auto ok = configurarWireGuard(amb, cfg); !ok) return ok;
  if (comIPv6) {
    // The configuration file allows the peer IPv4 alone; with an IPv6 address inside the
    // tunnel the peer must take IPv6 too, or the interface would drop it.
    auto r = amb.exec("", "wg", {"set", Interface, "peer", cfg.ChavePublicaServidor, "allowed-ips", "0.0.0.0/0,::/0"});
    if (!r.Ok()) return comum::Falha(comum::Erro::Envolver("configurar o WireGuard na interface", *r.erro));
  }
  for (const auto& endereco : cfg.EnderecoInterno) {
    auto r = amb.exec("", "ip", {"address", "add", endereco.texto, "dev", Interface});
    if (!r.Ok()) return comum::Falha(comum::Erro::Envolver("endereço interno", *r.erro));
  }
  if (auto r = amb.exec("", "ip", {"link", "set", Interface, "up"}); !r.Ok()) {
    return comum::Falha(comum::Erro::Envolver("subir a interface", *r.erro));
  }
  // Together the halves cover every destination and beat the default route, which stays.
  std::vector<const char*> prefixos = {"0.0.0.0/1", "128.0.0.0/1"};
  if (comIPv6) prefixos.insert(prefixos.end(), {"::/1", "8000::/1"});
  for (const char* prefixo : prefixos) {
    auto r = amb.exec("", "ip", {"route", "add", prefixo, "dev", Interface});
    if (!r.Ok()) {
      return comum::Falha(
          comum::Erro::ComCausa(fmt::format("rota {} pelo túnel: {}", prefixo, r.erro->Texto()), *r.erro));
    }
  }
  (void)amb.exec("", "ip", {"route", "flush", "cache"});
  return {};
}

void PassoInterface::Desfazer(const Ambiente& amb) {
  // The half routes go with the interface.
  if (auto r = amb.exec("", "ip", {"link", "del", Interface}); !r.Ok() && !jaSumiu(r)) {
    RegistrarDesfazerQueFalhou(amb, fmt::format("a interface {}", Interface), r);
  }
  (void)comum::RemoverSeExistir(CaminhoDaConf(amb.caminhos));
  // A crash between writing and renaming the file leaves its temporary copy, key included.
  (void)comum::RemoverSeExistir(CaminhoDaConf(amb.caminhos) + ".novo");
}

comum::Resultado<bool> PassoInterface::Presente(const Ambiente& amb) const { return amb.existeEnlace(Interface); }

comum::Resultado<Reafirmacao> PassoInterface::Reafirmar(const Ambiente& amb, const Config& cfg, const Momento& m) {
  if (amb.existeEnlace(Interface)) return Reafirmacao::Nosso;
  if (!m.LerChave) return comum::Falhar("sem a chave não há como subir a interface de novo");
  auto chave = m.LerChave();
  if (!chave) return comum::Falha(chave.error());
  Config comChave = cfg.SemChave();
  comChave.ChavePrivada = std::move(*chave);
  if (auto ok = Aplicar(amb, comChave); !ok) {
    // Only what this call made goes; DNS and the escape route stay for the next attempt.
    Desfazer(amb);
    return comum::Falha(ok.error());
  }
  return Reafirmacao::Reescrito;
}

// A lost link message still shows as news of the network, so both are followed.
Vigiado PassoInterface::OQueVigiar() const {
  Vigiado v;
  v.Rede = true;
  v.Enlaces = {Interface};
  return v;
}

}  // namespace tunel
