#include "desconexoes.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace tangerinad {

Desconexoes::Propria::Propria(Desconexoes& dono, std::uint64_t geracao) : dono_(&dono), geracao_(geracao) {}

Desconexoes::Propria::Propria(Propria&& outra) noexcept
    : dono_(std::exchange(outra.dono_, nullptr)),
      geracao_(outra.geracao_),
      promessa_(std::move(outra.promessa_)),
      juntadas_(std::move(outra.juntadas_)) {}

Desconexoes::Propria::~Propria() {
  Comecar();
  // Never answered: the joined connections close without one, as their own handler's would.
  if (juntadas_) {
    for (const Juntada& j : *juntadas_) ::close(j.conexao);
  }
}

void Desconexoes::Propria::Comecar() {
  if (dono_ == nullptr) return;
  std::lock_guard trava(dono_->mu_);
  if (dono_->esperando_ && dono_->esperando_->geracao == geracao_) dono_->esperando_.reset();
}

void Desconexoes::Propria::Terminar(const protocolo::Resposta& resposta) {
  Comecar();
  promessa_.set_value(resposta);
  // No one joins after Comecar. A short answer to a connection that has written nothing back
  // fits its socket at once; a client that still will not take it is not waited for long.
  const auto agora = std::chrono::steady_clock::now();
  for (const Juntada& j : *juntadas_) {
    protocolo::ConexaoUnix conexao(j.conexao);
    conexao.DefinirPrazo(std::min(j.prazo, agora + std::chrono::milliseconds(100)));
    (void)protocolo::Escrever(conexao, resposta);
  }
  juntadas_.reset();
}

std::variant<std::shared_future<protocolo::Resposta>, Desconexoes::Propria> Desconexoes::JuntarOuAbrir(
    const std::function<std::uint64_t()>& geracaoAtual, const std::function<std::uint64_t()>& abrir) {
  std::lock_guard trava(mu_);
  if (esperando_ && esperando_->geracao == geracaoAtual()) return esperando_->resposta;
  Propria propria(*this, abrir());
  esperando_ = Esperando{propria.geracao_, propria.promessa_.get_future().share(), propria.juntadas_};
  return std::variant<std::shared_future<protocolo::Resposta>, Propria>(std::move(propria));
}

bool Desconexoes::JuntarConexao(const std::function<std::optional<std::uint64_t>()>& geracaoAtual, int conexao,
                                std::chrono::steady_clock::time_point prazo) {
  std::unique_lock trava(mu_, std::try_to_lock);
  if (!trava.owns_lock() || !esperando_) return false;
  const auto geracao = geracaoAtual();
  if (geracao != esperando_->geracao) return false;
  esperando_->juntadas->push_back({conexao, prazo});
  return true;
}

}  // namespace tangerinad
