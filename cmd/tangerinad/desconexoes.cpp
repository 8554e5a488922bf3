#include "desconexoes.hpp"

#include <utility>

namespace tangerinad {

Desconexoes::Propria::Propria(Desconexoes& dono, std::uint64_t geracao) : dono_(&dono), geracao_(geracao) {}

Desconexoes::Propria::Propria(Propria&& outra) noexcept
    : dono_(std::exchange(outra.dono_, nullptr)), geracao_(outra.geracao_), promessa_(std::move(outra.promessa_)) {}

Desconexoes::Propria::~Propria() {
  Comecar();
}

void Desconexoes::Propria::Comecar() {
  if (dono_ == nullptr) return;
  std::lock_guard trava(dono_->mu_);
  if (dono_->esperando_ && dono_->esperando_->geracao == geracao_) dono_->esperando_.reset();
}

void Desconexoes::Propria::Terminar(const protocolo::Resposta& resposta) {
  Comecar();
  promessa_.set_value(resposta);
}

std::variant<std::shared_future<protocolo::Resposta>, Desconexoes::Propria> Desconexoes::JuntarOuAbrir(
    const std::function<std::uint64_t()>& geracaoAtual, const std::function<std::uint64_t()>& abrir) {
  std::lock_guard trava(mu_);
  if (esperando_ && esperando_->geracao == geracaoAtual()) return esperando_->resposta;
  Propria propria(*this, abrir());
  esperando_ = Esperando{propria.geracao_, propria.promessa_.get_future().share()};
  return propria;
}

}  // namespace tangerinad
