// A service that forgets every link's settings when it restarts (systemd-resolved does) shows
// its restart on the system bus as a new owner of its well-known name (NameOwnerChanged),
// which the bus daemon sends the moment it happens: no checking on a timer, and no wake-up
// while nothing changes, because each match names one followed name (arg0) and the bus
// filters everything else out.

#include <systemd/sd-bus.h>

#include <fmt/format.h>

#include <algorithm>

#include "vigia/interno.hpp"

namespace vigia {

namespace {

int aoTrocarDono(sd_bus_message* m, void* dados, sd_bus_error*) {
  auto* e = static_cast<Vigia::Estado*>(dados);
  const char* nome = nullptr;
  const char* antigo = nullptr;
  const char* novo = nullptr;
  if (sd_bus_message_read(m, "sss", &nome, &antigo, &novo) < 0) return 0;
  // An owner leaving (an empty new owner) is not news: its return is.
  if (nome == nullptr || novo == nullptr || *novo == '\0') return 0;
  auto& voltaram = e->nomesQueVoltaram;
  if (std::find(voltaram.begin(), voltaram.end(), nome) == voltaram.end()) voltaram.emplace_back(nome);
  return 0;
}

}  // namespace

comum::Resultado<void> abrirBarramento(Vigia::Estado& e, const std::vector<std::string>& nomes) {
  int r = sd_bus_open_system(&e.barramento);
  if (r < 0) {
    e.barramento = nullptr;
    return comum::Falha(comum::Erro::Envolver("conectar ao barramento do sistema", comum::ErroDoSistema(-r)));
  }
  for (const auto& nome : nomes) {
    const std::string regra = fmt::format(
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='{}'",
        nome);
    sd_bus_slot* assinatura = nullptr;
    r = sd_bus_add_match(e.barramento, &assinatura, regra.c_str(), aoTrocarDono, &e);
    if (r < 0) {
      fecharBarramento(e);
      return comum::Falha(
          comum::Erro::Envolver(fmt::format("assinar o aviso de reinício de {}", nome), comum::ErroDoSistema(-r)));
    }
    e.assinaturas.push_back(assinatura);
  }
  return {};
}

void fecharBarramento(Vigia::Estado& e) {
  for (sd_bus_slot* assinatura : e.assinaturas) sd_bus_slot_unref(assinatura);
  e.assinaturas.clear();
  if (e.barramento != nullptr) e.barramento = sd_bus_flush_close_unref(e.barramento);
}

bool Vigia::lerBarramento(Ocorrencias& o) {
  if (e_->barramento == nullptr) return true;
  for (;;) {
    const int r = sd_bus_process(e_->barramento, nullptr);
    if (r < 0) {
      // The bus went away (its daemon restarted); without it those services cannot be told
      // anything either, so the watch ends here rather than spin on a dead descriptor.
      o.Avisos.push_back(fmt::format("perdi o barramento do sistema: {}", comum::ErroDoSistema(-r).Texto()));
      fecharBarramento(*e_);
      return false;
    }
    if (r == 0) break;
  }
  for (auto& nome : e_->nomesQueVoltaram) {
    if (std::find(o.NomesQueVoltaram.begin(), o.NomesQueVoltaram.end(), nome) == o.NomesQueVoltaram.end()) {
      o.NomesQueVoltaram.push_back(std::move(nome));
    }
  }
  e_->nomesQueVoltaram.clear();
  return true;
}

}  // namespace vigia
