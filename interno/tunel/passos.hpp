#pragma once
// The four steps of a connection, declared here so that the handle and the package's tests can
// reach them. Other packages use tunel.hpp only.

#include <memory>
#include <optional>
#include <string>

#include "tunel/tunel.hpp"

namespace tunel {

// Our nftables table, replaced whole in one transaction. Right after each of its own
// transactions it lists the table, still holding the turn, so the listing it compares with is
// ours and not another program's edit made before the watch looked.
class PassoBloqueio final : public Passo {
 public:
  Protecao Qual() const override { return Protecao::Bloqueio; }
  comum::Resultado<void> Preparar(const Ambiente& amb, const Config& cfg) override;
  comum::Resultado<void> Aplicar(const Ambiente& amb, const Config& cfg) override;
  void Desfazer(const Ambiente& amb) override;
  comum::Resultado<bool> Presente(const Ambiente& amb) const override;
  Vigiado OQueVigiar() const override;
  comum::Resultado<Reafirmacao> Reafirmar(const Ambiente& amb, const Config& cfg, const Momento& m) override;

  // The kernel's listing of our table as our last transaction left it.
  const std::string& Referencia() const { return referencia_; }

 private:
  comum::Resultado<void> transacao(const Ambiente& amb, const bloqueio::Regras& regras);
  std::optional<bloqueio::Regras> regras_;
  std::string referencia_;
};

// The host route to the server through the home gateway. Its record is the route it added; with
// none (a handle made for a tear-down) there is nothing of it to undo.
class PassoEscape final : public Passo {
 public:
  PassoEscape(std::string gateway, std::string dev) : gateway_(std::move(gateway)), dev_(std::move(dev)) {}
  Protecao Qual() const override { return Protecao::Escape; }
  comum::Resultado<void> Preparar(const Ambiente& amb, const Config& cfg) override;
  comum::Resultado<void> Aplicar(const Ambiente& amb, const Config& cfg) override;
  void Desfazer(const Ambiente& amb) override;
  comum::Resultado<bool> Presente(const Ambiente& amb) const override;
  Vigiado OQueVigiar() const override;
  // Moves the route to Momento::Casa, which the watch gives when the kernel's routes differ from
  // it; points the exclusion's table again when the watch says a family's home route moved.
  comum::Resultado<Reafirmacao> Reafirmar(const Ambiente& amb, const Config& cfg, const Momento& m) override;

  comum::Resultado<void> Reapontar(const Ambiente& amb, const Config& cfg, const RotaCasa& casa);
  const std::string& Gateway() const { return gateway_; }
  const std::string& Dev() const { return dev_; }

 private:
  std::string gateway_;
  std::string dev_;
  std::optional<comum::Endereco> adicionada_;
};

// The interface with its WireGuard peer, addresses, link up and the half routes: what dies with
// the interface, and all that must be raised again when only the interface went away.
class PassoInterface final : public Passo {
 public:
  Protecao Qual() const override { return Protecao::Enlace; }
  comum::Resultado<void> Aplicar(const Ambiente& amb, const Config& cfg) override;
  void Desfazer(const Ambiente& amb) override;
  comum::Resultado<bool> Presente(const Ambiente& amb) const override;
  Vigiado OQueVigiar() const override;
  // Raises the interface again when it is gone, with the key Momento::LerChave gives; on failure
  // only what this call made is removed (the firewall, DNS and escape route stay).
  comum::Resultado<Reafirmacao> Reafirmar(const Ambiente& amb, const Config& cfg, const Momento& m) override;

 private:
  comum::Resultado<void> criar(const Ambiente& amb);
};

// DNS pointed at the tunnel's resolver, through the applier chosen for how the machine's DNS is
// governed. Undone by that applier, or with no record by the one the pending marker names.
class PassoDNS final : public Passo {
 public:
  Protecao Qual() const override { return Protecao::DNS; }
  comum::Resultado<void> Preparar(const Ambiente& amb, const Config& cfg) override;
  comum::Resultado<void> Aplicar(const Ambiente& amb, const Config& cfg) override;
  void Desfazer(const Ambiente& amb) override;
  comum::Resultado<bool> Presente(const Ambiente& amb) const override;
  Vigiado OQueVigiar() const override;
  comum::Resultado<Reafirmacao> Reafirmar(const Ambiente& amb, const Config& cfg, const Momento& m) override;

  // The applier of the bring-up, while applied.
  dns::Aplicador* Aplicador() const { return aplicado_ ? escolhido_.get() : nullptr; }

 private:
  std::shared_ptr<dns::Aplicador> escolhido_;
  bool aplicado_ = false;
};

// The escape route added or deleted; "already there" and "already gone" are what was wanted.
comum::Resultado<void> rotaEscape(const Ambiente& amb, const std::string& gateway, const std::string& dev,
                                  const comum::Endereco& ip, bool adicionar);
// The home route of the programs run outside the tunnel (rota_da_exclusao.cpp), made or moved
// with the escape route and removed with it; never fails the connection, as without it their
// packets simply stay in the tunnel.
void ApontarExclusao(const Ambiente& amb);
void TirarExclusao(const Ambiente& amb);
// Loads the private key and the one peer into the interface through the configuration file.
comum::Resultado<void> configurarWireGuard(const Ambiente& amb, const Config& cfg);

}  // namespace tunel
