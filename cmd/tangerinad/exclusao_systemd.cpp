// Where systemd manages the cgroup hierarchy, the exclusion's cgroup is its slice
// "tangerina-fora.slice" (a unit of the package, started with the daemon), and each process goes
// into a transient scope of its own there: systemd stays the one writer of the hierarchy, and
// the daemon's unit keeps /sys/fs/cgroup read-only.

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bloqueio/bloqueio.hpp"
#include "exclusao.hpp"

namespace tangerinad {

namespace {

constexpr const char* destino = "org.freedesktop.systemd1";
constexpr const char* objeto = "/org/freedesktop/systemd1";
constexpr const char* interfaceDoGerente = "org.freedesktop.systemd1.Manager";
// The move is made by the scope's start job: a little while after the call returns.
constexpr std::chrono::seconds prazoDaMudanca{5};

struct FecharBarramento {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using Barramento = std::unique_ptr<sd_bus, FecharBarramento>;

comum::Erro erroDoBarramento(std::string_view oQue, int r, const sd_bus_error& e) {
  if (sd_bus_error_is_set(&e)) return comum::Erro(fmt::format("{}: {}", oQue, e.message ? e.message : e.name));
  return comum::Erro::Envolver(std::string(oQue), comum::ErroDoSistema(-r));
}

// systemd's own socket for root, which needs no bus daemon; the system bus otherwise.
comum::Resultado<Barramento> abrir() {
  sd_bus* b = nullptr;
  int r = sd_bus_new(&b);
  if (r >= 0) {
    Barramento privado(b);
    if (sd_bus_set_address(b, "unix:path=/run/systemd/private") >= 0 && sd_bus_start(b) >= 0) return privado;
  }
  b = nullptr;
  r = sd_bus_open_system(&b);
  if (r < 0) return comum::Falha(comum::Erro::Envolver("conectar ao systemd", comum::ErroDoSistema(-r)));
  return Barramento(b);
}

// Whether the cgroup v2 of `pid` is the scope's, as the kernel says. (systemd names a process's
// new scope as its unit a moment before it has moved it there, when the process was in the
// cgroup of no unit: only the process's own cgroup tells the move was made.)
bool estaNoEscopo(pid_t pid, const std::string& escopo) {
  std::ifstream arquivo("/proc/" + std::to_string(pid) + "/cgroup");
  std::string linha;
  while (std::getline(arquivo, linha)) {
    if (linha.starts_with("0::")) return linha.ends_with("/" + escopo);
  }
  return false;
}

}  // namespace

bool SystemdGereOsCgroups() {
  // Its runtime directory, or its own scope at the hierarchy's root: the second still tells a
  // sandbox with a /run of its own that the hierarchy is systemd's, where no directory of ours
  // may be made.
  return ::access("/run/systemd/system", F_OK) == 0 ||
         ::access((bloqueio::MontagemDoCgroup + "/init.scope").c_str(), F_OK) == 0;
}

comum::Resultado<void> ExcluirPeloSystemd(pid_t pid) {
  auto b = abrir();
  if (!b) return comum::Falha(b.error());
  const std::string escopo = fmt::format("tangerina-fora-{}.scope", pid);
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* pedido = nullptr;
  sd_bus_message* resposta = nullptr;
  int r = sd_bus_message_new_method_call(b->get(), &pedido, destino, objeto, interfaceDoGerente, "StartTransientUnit");
  // The scope lives while its processes do and is collected after, failed or not.
  if (r >= 0) r = sd_bus_message_append(pedido, "ss", escopo.c_str(), "fail");
  if (r >= 0) r = sd_bus_message_open_container(pedido, 'a', "(sv)");
  if (r >= 0) {
    r = sd_bus_message_append(pedido, "(sv)(sv)(sv)(sv)", "Slice", "s", bloqueio::FatiaDaExclusao.c_str(), "PIDs", "au",
                              1, static_cast<std::uint32_t>(pid), "Description", "s",
                              "Programa fora do túnel (tangerina-fora)", "CollectMode", "s", "inactive-or-failed");
  }
  if (r >= 0) r = sd_bus_message_close_container(pedido);
  if (r >= 0) r = sd_bus_message_append(pedido, "a(sa(sv))", 0);
  if (r >= 0) r = sd_bus_call(b->get(), pedido, 0, &e, &resposta);
  comum::Resultado<void> resultado;
  if (r < 0) resultado = comum::Falha(erroDoBarramento("criar o escopo " + escopo, r, e));
  sd_bus_message_unref(resposta);
  sd_bus_message_unref(pedido);
  sd_bus_error_free(&e);
  if (!resultado) return resultado;

  // Answered only once the process is in the scope, so nothing it starts is born outside it.
  const auto fim = std::chrono::steady_clock::now() + prazoDaMudanca;
  while (std::chrono::steady_clock::now() < fim) {
    if (estaNoEscopo(pid, escopo)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return comum::Falhar(fmt::format("o processo {} não entrou no escopo {} a tempo", pid, escopo));
}

}  // namespace tangerinad
