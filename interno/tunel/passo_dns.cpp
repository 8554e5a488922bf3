// The DNS step: an adapter over the applier that dns::Para chooses.

#include "tunel/passos.hpp"

namespace tunel {

comum::Resultado<void> PassoDNS::Preparar(const Ambiente& amb, const Config&) {
  auto escolhido = dns::Para(amb.detectarModo ? amb.detectarModo() : sistema::ModoDesconhecido, amb.execDns,
                             amb.caminhos);
  if (!escolhido) return comum::Falha(escolhido.error());
  escolhido_ = std::move(*escolhido);
  aplicado_ = false;
  return {};
}

comum::Resultado<void> PassoDNS::Aplicar(const Ambiente&, const Config& cfg) {
  if (auto ok = escolhido_->Aplicar(Interface, cfg.Resolvedor.texto); !ok) return ok;
  aplicado_ = true;
  return {};
}

void PassoDNS::Desfazer(const Ambiente& amb) {
  std::shared_ptr<dns::Aplicador> aplicador = std::move(escolhido_);
  aplicado_ = false;
  if (!aplicador) {
    // No record: what was applied is what must be reverted, even if the machine's arrangement
    // changed since, and the marker says what that was.
    sistema::ModoDNS modo = amb.detectarModo ? amb.detectarModo() : sistema::ModoDesconhecido;
    if (auto pendente = dns::ModoPendente(amb.caminhos); pendente.Pendente) modo = pendente.Modo;
    auto doModo = dns::Para(modo, amb.execDns, amb.caminhos);
    if (!doModo) return;
    aplicador = std::move(*doModo);
  }
  if (auto ok = aplicador->Reverter(Interface); !ok) RegistrarDesfazerQueFalhou(amb, "o DNS do túnel", ok.error());
}

comum::Resultado<bool> PassoDNS::Presente(const Ambiente& amb) const { return dns::ModoPendente(amb.caminhos).Pendente; }

Vigiado PassoDNS::OQueVigiar() const {
  if (!aplicado_) return {};
  dns::Vigiado d = escolhido_->OQueVigiar(Interface);
  Vigiado v;
  v.Arquivos = std::move(d.Arquivos);
  v.NomesNoBarramento = std::move(d.NomesNoBarramento);
  return v;
}

comum::Resultado<Reafirmacao> PassoDNS::Reafirmar(const Ambiente&, const Config& cfg, const Momento& m) {
  if (!aplicado_) return Reafirmacao::Nosso;
  return escolhido_->Reafirmar(Interface, cfg.Resolvedor.texto, m.Reescrever);
}

}  // namespace tunel
