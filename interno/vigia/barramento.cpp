// systemd-resolved forgets every link's settings when it restarts. Its restart shows on the
// system bus as a new owner of its well-known name (NameOwnerChanged), which the bus daemon
// sends the moment it happens: no checking on a timer, and no wake-up while nothing changes,
// because the match names resolved's name (arg0) and the bus filters everything else out.

#include <systemd/sd-bus.h>

#include <fmt/format.h>

#include <cstring>

#include "vigia/interno.hpp"

namespace vigia {

namespace {

int aoTrocarDono(sd_bus_message* m, void* dados, sd_bus_error*) {
  auto* e = static_cast<Vigia::Estado*>(dados);
  const char* nome = nullptr;
  const char* antigo = nullptr;
  const char* novo = nullptr;
  if (sd_bus_message_read(m, "sss", &nome, &antigo, &novo) < 0) return 0;
  if (nome != nullptr && std::strcmp(nome, NomeDoResolved) == 0 && novo != nullptr && *novo != '\0') {
    e->resolvedVoltou = true;
  }
  return 0;
}

}  // namespace

comum::Resultado<void> abrirBarramento(Vigia::Estado& e) {
  int r = sd_bus_open_system(&e.barramento);
  if (r < 0) {
    e.barramento = nullptr;
    return comum::Falha(comum::Erro::Envolver("conectar ao barramento do sistema", comum::ErroDoSistema(-r)));
  }
  const std::string regra = fmt::format(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='{}'",
      NomeDoResolved);
  r = sd_bus_add_match(e.barramento, &e.assinatura, regra.c_str(), aoTrocarDono, &e);
  if (r < 0) {
    fecharBarramento(e);
    return comum::Falha(comum::Erro::Envolver("assinar o aviso de reinício do systemd-resolved",
                                              comum::ErroDoSistema(-r)));
  }
  return {};
}

void fecharBarramento(Vigia::Estado& e) {
  if (e.assinatura != nullptr) e.assinatura = sd_bus_slot_unref(e.assinatura);
  if (e.barramento != nullptr) e.barramento = sd_bus_flush_close_unref(e.barramento);
}

bool Vigia::lerBarramento(Ocorrencias& o) {
  if (e_->barramento == nullptr) return true;
  for (;;) {
    const int r = sd_bus_process(e_->barramento, nullptr);
    if (r < 0) {
      // The bus went away (its daemon restarted); without it resolved cannot be told anything
      // either, so the watch ends here rather than spin on a dead descriptor.
      o.Avisos.push_back(fmt::format("perdi o barramento do sistema: {}", comum::ErroDoSistema(-r).Texto()));
      fecharBarramento(*e_);
      return false;
    }
    if (r == 0) break;
  }
  if (e_->resolvedVoltou) {
    e_->resolvedVoltou = false;
    o.ResolvedReiniciou = true;
  }
  return true;
}

}  // namespace vigia
